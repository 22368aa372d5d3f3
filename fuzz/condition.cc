// Conditions against row images, checked against a plain evaluation written here. The input is
//   N (1) | N column bytes | V (1) | V version masks | condition tree | row image (the rest)
// A column byte is its type code (low four bits, 1..10 and two unknown codes) and a dropped flag
// (bit 4); column i is named "c<i>". Version i (numbered i + 1; the last one is active) holds the
// columns whose bit is set in its mask. The tree is read as cond_input.h says.
//
// The plain evaluation finds a column by walking the row's version itself, reads numbers as
// big-endian bits and byte strings without trailing zeros, and matches `%` patterns with a
// dynamic-programming matcher. Condition::Match and RowFilter must both give its answer; the one
// case it does not decide is a case-insensitive pattern over bytes outside ASCII, where only the
// two engine answers are compared.
#include "core/query/condition.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cond_input.h"
#include "core/catalog/schema.h"
#include "core/catalog/table.h"
#include "fuzz_input.h"
#include "support/mem_handle.h"

namespace vyke::fuzz {
namespace {

using namespace vyke::core;

std::string ColumnName(std::size_t i) { return "c" + std::to_string(i); }

// ---- The plain evaluation.

std::string_view TrimZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// -1, 0, 1 for a before, equal to, after b, bytes taken as unsigned.
int CompareBytes(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// `%` matches any run of bytes, every other byte itself.
bool PlainLike(std::string_view s, std::string_view p) {
  std::vector<bool> row(s.size() + 1, false);  // row[j]: p[0..i) matches s[0..j)
  row[0] = true;
  for (char c : p) {
    std::vector<bool> next(s.size() + 1, false);
    for (std::size_t j = 0; j <= s.size(); ++j) {
      if (c == '%') {
        next[j] = row[j] || (j > 0 && next[j - 1]);
      } else {
        next[j] = j > 0 && row[j - 1] && s[j - 1] == c;
      }
    }
    row = std::move(next);
  }
  return row[s.size()];
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::uint64_t LoadBigEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

struct Plain {
  const Schema& schema;
  std::string_view row;

  // Where column `master` lies in the row: its version's columns, in order, at their stored
  // widths after the version byte.
  std::optional<std::size_t> Offset(int master) const {
    if (master < 0 || row.empty()) return std::nullopt;
    const auto version = static_cast<std::uint8_t>(row[0]);
    for (const SchemaVersion& v : schema.versions) {
      if (v.Version != version) continue;
      std::size_t off = 1;
      for (std::uint8_t idx : v.FieldIndices) {
        if (idx == master) return off;
        const FieldType code = schema.Field[idx].Type & 0x7F;
        off += code == FieldType_Dynamicbyte ? 12 : GetSize(code);
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  int Master(const std::string& name) const {
    for (std::size_t i = 0; i < schema.Field.size(); ++i) {
      if (schema.Field[i].FieldName == name) return static_cast<int>(i);
    }
    return -1;
  }

  // The column's bytes at `width`, or nullopt when it is not in the row.
  std::optional<std::string_view> Bytes(const std::string& name, std::size_t width) const {
    const auto off = Offset(Master(name));
    if (!off || width == 0 || *off > row.size() || row.size() - *off < width) return std::nullopt;
    return row.substr(*off, width);
  }

  std::optional<int> Order(const CompareCondition& c) const {
    const FieldType code = c.Type & 0x7F;
    const auto stored = Bytes(c.Field, GetSize(code));
    if (!stored) return std::nullopt;
    std::optional<std::uint64_t> want;
    switch (code) {
      case FieldType_1byte:
        if (auto* v = std::get_if<std::uint8_t>(&c.Value)) want = *v;
        break;
      case FieldType_2byte:
        if (auto* v = std::get_if<std::int16_t>(&c.Value)) want = static_cast<std::uint16_t>(*v);
        break;
      case FieldType_4byte:
        if (auto* v = std::get_if<std::int32_t>(&c.Value)) want = static_cast<std::uint32_t>(*v);
        break;
      case FieldType_8byte:
        if (auto* v = std::get_if<std::uint64_t>(&c.Value)) want = *v;
        break;
      default: {
        std::string_view text;
        if (auto* b = std::get_if<ByteString>(&c.Value)) {
          text = TrimZeros(b->bytes);
        } else if (auto* t = std::get_if<std::string>(&c.Value)) {
          text = *t;
        } else {
          return std::nullopt;
        }
        return CompareBytes(TrimZeros(*stored), text);
      }
    }
    if (!want) return std::nullopt;
    const std::uint64_t have = LoadBigEndian(*stored);
    return have == *want ? 0 : (have < *want ? -1 : 1);
  }

  // nullopt: not decided here (a case-insensitive pattern outside ASCII).
  std::optional<bool> Eval(const Condition* c) const {
    if (c == nullptr) return true;
    switch (c->kind()) {
      case CondKind::kEq:
      case CondKind::kGe:
      case CondKind::kGt:
      case CondKind::kLe:
      case CondKind::kLt: {
        const auto o = Order(static_cast<const CompareCondition&>(*c));
        if (!o) return false;
        switch (c->kind()) {
          case CondKind::kEq:
            return *o == 0;
          case CondKind::kGe:
            return *o >= 0;
          case CondKind::kGt:
            return *o > 0;
          case CondKind::kLe:
            return *o <= 0;
          default:
            return *o < 0;
        }
      }
      case CondKind::kLike: {
        const auto& like = static_cast<const LikeCondition&>(*c);
        const int master = Master(like.Field);
        const std::size_t width = master < 0 ? 0 : GetSize(schema.Field[master].Type);
        const auto stored = Bytes(like.Field, width);
        if (!stored) return false;
        const std::string_view text = TrimZeros(*stored);
        if (like.CaseSensitive) return PlainLike(text, like.Pattern);
        if (!IsAscii(text) || !IsAscii(like.Pattern)) return std::nullopt;
        return PlainLike(LowerAscii(text), LowerAscii(like.Pattern));
      }
      case CondKind::kNot: {
        const auto inner = Eval(static_cast<const NotCondition&>(*c).Cond.get());
        if (!inner) return std::nullopt;
        return !*inner;
      }
      case CondKind::kAnd:
      case CondKind::kOr: {
        const bool all = c->kind() == CondKind::kAnd;
        const auto& children = all ? static_cast<const AndCondition&>(*c).Conditions
                                   : static_cast<const OrCondition&>(*c).Conditions;
        bool undecided = false;
        for (const CondPtr& child : children) {
          const auto r = Eval(child.get());
          if (!r) {
            undecided = true;
          } else if (*r != all) {
            return !all;  // a false child decides a conjunction, a true one a disjunction
          }
        }
        if (undecided) return std::nullopt;
        return all;
      }
    }
    return std::nullopt;
  }
};

void Run(Input& in) {
  Schema schema;
  const std::uint8_t columns = in.U8() % 9;
  for (std::uint8_t i = 0; i < columns; ++i) {
    const std::uint8_t b = in.U8();
    const FieldType code = static_cast<FieldType>((b & 0x0F) % 12);
    schema.Field.push_back(
        {static_cast<FieldType>(code | ((b & 0x10) ? kDroppedBit : 0)), ColumnName(i)});
  }
  const std::uint8_t versions = 1 + in.U8() % 3;
  for (std::uint8_t v = 0; v < versions; ++v) {
    const std::uint8_t mask = in.U8();
    SchemaVersion sv{static_cast<std::uint8_t>(v + 1), {}};
    for (std::uint8_t i = 0; i < columns; ++i) {
      if (mask & (1u << i)) sv.FieldIndices.push_back(i);
    }
    schema.versions.push_back(std::move(sv));
  }
  schema.activeVersion = versions;

  testing::MemHandle handle;
  const Table table(handle, TableInfo{}, schema, 0, 0);
  std::vector<std::string> names;
  for (std::uint8_t i = 0; i < columns; ++i) names.push_back(ColumnName(i));
  const CondPtr cond = ReadTree(in, names);
  const ConstByteSpan image = in.Rest();

  const bool direct = cond == nullptr || cond->Match(image, table);
  const RowFilter filter(cond.get(), table);
  if (filter.Match(image) != direct) __builtin_trap();
  const Plain plain{schema, AsChars(image)};
  const std::optional<bool> want = plain.Eval(cond.get());
  if (want.has_value() && *want != direct) __builtin_trap();
}

// Seeds: a table of an 8-byte, a 2-byte, a 16-byte and a dynamic column in two versions (the
// second without the 2-byte one), a row of each version, and trees of each kind of node.
void WriteSeeds(const char* dir) {
  const auto header = [](Bytes& out) {
    PutU8(out, 4);
    for (FieldType t :
         {FieldType_8byte, FieldType_2byte, FieldType_16byte, FieldType_Dynamicbyte}) {
      PutU8(out, t);
    }
    PutU8(out, 1);  // two versions
    PutU8(out, 0x0F);
    PutU8(out, 0x0D);
  };
  const auto cmp = [](Bytes& out, std::uint8_t kind, std::uint8_t column, FieldType type) {
    PutU8(out, kind), PutU8(out, column), PutU8(out, type), PutU8(out, 7);
  };
  const auto text = [](Bytes& out, std::string_view s) {
    PutU8(out, static_cast<std::uint8_t>(s.size()));
    PutBytes(out, AsBytes(s));
  };
  const auto row = [](Bytes& out, std::uint8_t version, std::string_view name) {
    PutU8(out, version);
    for (int i = 0; i < 7; ++i) PutU8(out, 0);
    PutU8(out, 42);  // the 8-byte column holds 42
    if (version == 1) PutU16(out, 0x0180);
    std::string padded(name);
    padded.resize(16, '\0');
    PutBytes(out, AsBytes(padded));
    PutBytes(out, AsBytes(std::string_view("dyn\0\0\0\0\0\0\0\0\0", 12)));
  };
  for (std::uint8_t version : {1, 2}) {
    // Or(And(Ge c0 40, Like c2 "Ab%"), Not(Lt c1 0x8001), ILike c3 "D%N")
    Bytes out;
    header(out);
    PutU8(out, 9), PutU8(out, 3);
    PutU8(out, 8), PutU8(out, 2);
    cmp(out, 1, 0, FieldType_8byte);
    for (int i = 0; i < 8; ++i) PutU8(out, i == 7 ? 40 : 0);
    PutU8(out, 5), PutU8(out, 2);
    text(out, "Ab%");
    PutU8(out, 7);
    cmp(out, 4, 1, FieldType_2byte);
    PutU8(out, 0x80), PutU8(out, 0x01);
    PutU8(out, 6), PutU8(out, 3);
    text(out, "D%N");
    row(out, version, "Abba");
    WriteSeed(dir, "tree_v" + std::to_string(version), out);
  }
  // Eq on the 16-byte column with a byte string padded by zeros; a null entry in a conjunction.
  Bytes out;
  header(out);
  PutU8(out, 8), PutU8(out, 2);
  cmp(out, 0, 2, FieldType_16byte);
  text(out, std::string_view("Abba\0\0", 6));
  PutU8(out, 10);
  row(out, 2, "Abba");
  WriteSeed(dir, "eq_bytes", out);

  // One column, one node, one row: patterns at the edges of prefix, suffix and overlap, and
  // numbers whose stored bits order differently from their signed values.
  const auto single = [](FieldType column, std::string_view stored, const Bytes& node) {
    Bytes b;
    PutU8(b, 1), PutU8(b, column), PutU8(b, 0), PutU8(b, 1);
    PutBytes(b, node);
    PutU8(b, 1);
    PutBytes(b, AsBytes(stored));
    return b;
  };
  const auto like = [&text](bool sensitive, std::string_view pattern) {
    Bytes b;
    PutU8(b, sensitive ? 5 : 6), PutU8(b, 0);
    text(b, pattern);
    return b;
  };
  struct LikeCase {
    std::string_view name, pattern, stored;
    bool sensitive;
  };
  const LikeCase likes[] = {
      {"like_overlap", "ab%bc", "abc", true},
      {"like_same_ends", "a%a", "a", true},
      {"like_suffix", "%b", "abc", true},
      {"like_middle", "a%c%c", "abcabc", true},
      {"like_no_suffix", "a%b", "abc", true},
      {"ilike_ascii", "A%C", "abC", false},
      {"ilike_utf8", "\xC3\x84%", "\xC3\xA4x", false},
  };
  for (const LikeCase& c : likes) {
    std::string padded(c.stored);
    padded.resize(16, '\0');
    WriteSeed(dir, std::string(c.name),
              single(FieldType_16byte, padded, like(c.sensitive, c.pattern)));
  }
  // Lt with the column's own kind: a negative stored number against a positive value, and the
  // reverse, for 2- and 4-byte columns.
  const auto lt = [](FieldType type, std::uint32_t value) {
    Bytes b;
    PutU8(b, 4), PutU8(b, 0), PutU8(b, type), PutU8(b, 7);
    if (type == FieldType_2byte) {
      PutU16(b, static_cast<std::uint16_t>(value));
    } else {
      PutU32(b, value);
    }
    return b;
  };
  WriteSeed(dir, "lt_i16_negative_row",
            single(FieldType_2byte, "\x80\x01", lt(FieldType_2byte, 1)));
  WriteSeed(dir, "lt_i16_negative_value",
            single(FieldType_2byte, std::string_view("\x00\x01", 2), lt(FieldType_2byte, 0x8001)));
  WriteSeed(
      dir, "lt_i32_negative_row",
      single(FieldType_4byte, std::string_view("\xff\x00\x00\x00", 4), lt(FieldType_4byte, 5)));
}

}  // namespace
}  // namespace vyke::fuzz

VYKE_FUZZ_ENTRY_POINTS(vyke::fuzz::WriteSeeds, vyke::fuzz::Run)
