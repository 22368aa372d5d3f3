// The import's path from CSV bytes to stored rows. The input is
//   flags (1: bit 0 --empty-as-zero, bit 1 --ignore-id) | C (1) | C bytes of --columns | CSV text
// The text goes through the import's own steps (CsvBody, CsvReader, MapHeader, ConvertCell,
// CreateImportTable, InsertRow); records with a bad cell or the wrong number of fields are left
// out as under --skip-bad, and a record the reader cannot read ends the input with nothing
// imported, as in the import.
//
// Checks:
//   - the reader: it returns the records of a plain reading of the grammar written here, and fails
//     where that reading finds the text breaks the grammar; every record, written back as quoted
//     CSV, reads back the same; it never goes back in the text or in its line numbers;
//   - each cell's conversion against a plain one written here: a number cell is taken exactly
//     when it is a whole number within its column's range (1byte 0..255, the others signed),
//     a byte-string cell exactly when its bytes (text, \x and hex, or a doubled backslash) fit
//     the column;
//   - the rows stored: they get consecutive keys, and after a commit, close and reopen each
//     reads back as its cells (numbers printed back in decimal equal the cell without a '+' or
//     leading zeros; bytes equal up to the zeros that pad a column), and the table counts them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/query/query.h"
#include "csv.h"
#include "fuzz_input.h"
#include "import_rows.h"
#include "support/mem_fs.h"

namespace vyke::fuzz {
namespace {

using namespace vyke::core;
using cli::ColumnSpec;

constexpr const char* kPath = "import.db";
constexpr std::size_t kMaxRows = 200;

std::string_view TrimZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// The decimal text of a whole number cell without '+' and leading zeros ("-0" is "0"), or
// nullopt when the cell is not [+-]digits.
std::optional<std::string> CanonicalNumber(std::string_view cell) {
  bool negative = false;
  if (!cell.empty() && (cell[0] == '+' || cell[0] == '-')) {
    negative = cell[0] == '-';
    cell.remove_prefix(1);
  }
  if (cell.empty() || cell.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  while (cell.size() > 1 && cell[0] == '0') cell.remove_prefix(1);
  if (cell == "0") negative = false;
  return (negative ? "-" : "") + std::string(cell);
}

// Whether a canonical number lies in [lo, hi].
bool InRange(const std::string& n, std::int64_t lo, std::int64_t hi) {
  if (n.size() > 20) return false;  // beyond any 64-bit number
  __int128 v = 0;
  for (char c : std::string_view(n).substr(n[0] == '-')) v = v * 10 + (c - '0');
  if (n[0] == '-') v = -v;
  return v >= lo && v <= hi;
}

// The bytes a byte-string cell stands for, or nullopt for a malformed \x form.
std::optional<std::string> CellBytes(std::string_view cell) {
  if (cell.size() >= 2 && cell[0] == '\\' && cell[1] == 'x') {
    std::string out;
    const std::string_view hex = cell.substr(2);
    if (hex.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      int v = 0;
      for (char c : hex.substr(i, 2)) {
        const char* digits = "0123456789abcdef0123456789ABCDEF";
        const char* at = std::char_traits<char>::find(digits, 32, c);
        if (at == nullptr) return std::nullopt;
        v = v * 16 + static_cast<int>((at - digits) % 16);
      }
      out.push_back(static_cast<char>(v));
    }
    return out;
  }
  if (cell.size() >= 2 && cell[0] == '\\' && cell[1] == '\\') return std::string(cell.substr(1));
  return std::string(cell);
}

// The stored number of a value read back, in decimal, as the tool reads each column's numbers.
std::string NumberText(const TypedValue& v) {
  if (auto* x = std::get_if<std::uint8_t>(&v)) return std::to_string(*x);
  if (auto* x = std::get_if<std::int16_t>(&v)) return std::to_string(*x);
  if (auto* x = std::get_if<std::int32_t>(&v)) return std::to_string(*x);
  if (auto* x = std::get_if<std::uint64_t>(&v))
    return std::to_string(static_cast<std::int64_t>(*x));
  return "?";
}

// The cell's conversion must agree with the plain one; returns whether it was taken.
bool CheckCell(std::string_view cell, FieldType type, bool empty_as_zero) {
  const Result<TypedValue> v = cli::ConvertCell(cell, type, empty_as_zero);
  if (!v && v.error().message().empty()) __builtin_trap();
  // The import converts into the values of the row before (byte strings keep their buffers):
  // that must give the same value, and leave the old one when it fails.
  static TypedValue reused;
  const TypedValue before = reused;
  const Status into = cli::ConvertCellInto(cell, type, empty_as_zero, reused);
  if (static_cast<bool>(into) != v.has_value()) __builtin_trap();
  if (v ? !(reused == *v) : !(reused == before)) __builtin_trap();
  bool want;
  if (type <= FieldType_8byte) {
    static constexpr std::int64_t kMin[] = {0, 0, INT16_MIN, INT32_MIN, INT64_MIN};
    static constexpr std::int64_t kMax[] = {0, UINT8_MAX, INT16_MAX, INT32_MAX, INT64_MAX};
    const auto n = CanonicalNumber(cell.empty() && empty_as_zero ? "0" : cell);
    want = n.has_value() && InRange(*n, kMin[type], kMax[type]);
    if (want && v.has_value() && NumberText(*v) != *n) __builtin_trap();
  } else {
    const auto bytes = CellBytes(cell);
    want = bytes.has_value() && bytes->size() <= GetSize(type);
    const auto* got = v ? std::get_if<ByteString>(&*v) : nullptr;
    if (want && v.has_value() && (got == nullptr || got->bytes != *bytes)) __builtin_trap();
  }
  if (want != v.has_value()) __builtin_trap();
  return want;
}

// The records of `text` read by the grammar written out plainly: records end at LF, CRLF, or a CR
// that ends the text; a field in double quotes runs to a quote not followed by another (a doubled
// quote is one quote), and must be followed by a comma or a record's end; any other field runs to
// a comma or a record's end and holds no quote. `complete` is false when the text breaks the
// grammar after the records returned.
struct PlainCsv {
  std::vector<std::vector<std::string>> records;
  bool complete = true;
};
PlainCsv ReadPlainCsv(std::string_view text) {
  PlainCsv out;
  const auto broken = [&out] {
    out.complete = false;
    return out;
  };
  std::size_t i = 0;
  const auto record_end = [&](std::size_t at) {  // the length of a record's end at `at`, or 0
    if (at < text.size() && text[at] == '\n') return std::size_t{1};
    if (at < text.size() && text[at] == '\r') {
      if (at + 1 == text.size()) return std::size_t{1};
      if (text[at + 1] == '\n') return std::size_t{2};
    }
    return std::size_t{0};
  };
  while (i < text.size()) {
    std::vector<std::string> fields;
    while (true) {
      std::string field;
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (true) {
          if (i >= text.size()) return broken();
          if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
          } else if (text[i] == '"') {
            ++i;
            break;
          } else {
            field += text[i++];
          }
        }
        if (i < text.size() && text[i] != ',' && record_end(i) == 0) {
          return broken();
        }
      } else {
        while (i < text.size() && text[i] != ',' && record_end(i) == 0) {
          if (text[i] == '"') return broken();
          field += text[i++];
        }
      }
      fields.push_back(std::move(field));
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      i += record_end(i);
      break;
    }
    out.records.push_back(std::move(fields));
  }
  return out;
}

std::string Quoted(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : fields[i]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out;
}

// A stored value read back equals the cell it came from.
bool SameAsCell(const TypedValue& stored, const TypedValue& cell) {
  const auto* a = std::get_if<ByteString>(&stored);
  const auto* b = std::get_if<ByteString>(&cell);
  if (a != nullptr && b != nullptr) return TrimZeros(a->bytes) == TrimZeros(b->bytes);
  return stored == cell;
}

void Run(Input& in) {
  const std::uint8_t flags = in.U8();
  const bool empty_as_zero = (flags & 1) != 0, ignore_id = (flags & 2) != 0;
  const Result<std::vector<ColumnSpec>> cols = cli::ParseColumns(in.Str());
  const std::span<const std::byte> rest = in.Rest();
  if (!cols) return;
  const std::string_view body = cli::CsvBody(AsChars(rest));

  // The reader, against the plain reading and through a second reading of what it returned.
  std::vector<std::vector<std::string>> records;
  {
    const PlainCsv plain = ReadPlainCsv(body);
    cli::CsvReader r(body);
    std::vector<std::string> fields;
    std::size_t pos = 0, line = 0;
    while (true) {
      const Result<bool> more = r.Next(fields);
      if (!more) {
        if (more.error().message().empty()) __builtin_trap();
        // It fails exactly where the plain reading does.
        if (plain.complete || plain.records.size() != records.size()) __builtin_trap();
        return;  // the import stops here, importing nothing
      }
      if (*more &&
          (records.size() >= plain.records.size() || plain.records[records.size()] != fields)) {
        __builtin_trap();
      }
      if (!*more) break;
      if (r.pos() <= pos && !body.empty()) __builtin_trap();
      if (r.line() < line) __builtin_trap();
      pos = r.pos(), line = r.line();
      records.push_back(fields);
    }
    if (!plain.complete || plain.records.size() != records.size()) __builtin_trap();
    std::string again;
    for (std::size_t i = 0; i < records.size(); ++i)
      again += (i > 0 ? "\n" : "") + Quoted(records[i]);
    cli::CsvReader r2(again);
    for (const auto& want : records) {
      const Result<bool> more = r2.Next(fields);
      if (!more || !*more || fields != want) __builtin_trap();
    }
    const Result<bool> end = r2.Next(fields);
    if (!end || *end) __builtin_trap();
  }
  if (records.empty()) return;  // no header line
  const Result<cli::HeaderMap> header = cli::MapHeader(records[0], *cols, ignore_id);
  if (!header) return;

  // The good records, converted.
  std::vector<std::vector<FieldValue>> rows;
  for (std::size_t i = 1; i < records.size() && rows.size() < kMaxRows; ++i) {
    const std::vector<std::string>& fields = records[i];
    if (fields.size() != header->column_of.size()) continue;
    std::vector<FieldValue> values;
    bool good = true;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const int c = header->column_of[f];
      if (c < 0) continue;  // _id: the keys come from the engine
      const ColumnSpec& col = (*cols)[static_cast<std::size_t>(c)];
      if (!CheckCell(fields[f], col.type, empty_as_zero)) {
        good = false;
        continue;  // every cell is still checked
      }
      values.push_back({col.name, *cli::ConvertCell(fields[f], col.type, empty_as_zero)});
    }
    if (good) rows.push_back(std::move(values));
  }

  testing::MemFileSystem fs;
  const DBOptions options{.fs = &fs, .cache_capacity = 64, .dirty_threshold = 0};
  auto db = DB::Open(kPath, options);
  if (!db) __builtin_trap();
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  Result<Table*> table = cli::CreateImportTable(**db, "t", *cols);
  if (!table) __builtin_trap();  // columns that ParseColumns takes make a table
  (*table)->SetOpGate((*db)->gate());
  std::vector<std::uint64_t> keys;
  for (const auto& values : rows) {
    Result<std::uint64_t> key = (*table)->InsertRow(values);
    if (!key) __builtin_trap();  // every value passed the import's checks
    if (!keys.empty() && *key != keys.back() + 1) __builtin_trap();
    keys.push_back(*key);
  }
  if (!(*db)->Close()) __builtin_trap();

  db = DB::Open(kPath, options);
  if (!db) __builtin_trap();
  Table* t = (*db)->FindTable("t");
  if (t == nullptr) __builtin_trap();
  t->SetOpGate((*db)->gate());
  if (t->TotalRows() != rows.size()) __builtin_trap();
  const Result<std::int64_t> count = Query(*t).Count();
  if (!count || *count != static_cast<std::int64_t>(rows.size())) __builtin_trap();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Bytes key(8);
    StoreBE64(key.data(), keys[i]);
    const Result<std::vector<FieldValue>> got = t->SearchByIndex("pk_t", key);
    if (!got) __builtin_trap();
    for (const FieldValue& want : rows[i]) {
      const FieldValue* have = nullptr;
      for (const FieldValue& g : *got) {
        if (g.FieldName == want.FieldName) have = &g;
      }
      if (have == nullptr || !SameAsCell(have->Value, want.Value)) __builtin_trap();
    }
  }
  if (!(*db)->Close()) __builtin_trap();
}

void WriteSeeds(const char* dir) {
  struct Seed {
    const char* name;
    std::uint8_t flags;
    std::string_view columns, csv;
  };
  const Seed seeds[] = {
      {"shop", 0, "name:32byte,price:int64",
       "name,price\r\napple,120\r\n\"pear, green\",+80\r\nplum,-0150\r\n\r\n"},
      {"types", 1, "a:1byte,b:2byte,c:4byte,d:dynamic,e:16byte",
       "\xEF\xBB\xBF"
       "e,d,c,b,a\n\\x41ff00,\"multi\nline\",-2147483648,32767,255\n,,,,\n"
       "\\\\x,\"q\"\"uote\",2147483648,-32769,256\n"},
      {"ids", 2, "v:8byte", "_id,v\n1,9223372036854775807\n2,-9223372036854775808\n3,x\n"},
  };
  for (const Seed& s : seeds) {
    Bytes out;
    PutU8(out, s.flags);
    PutU8(out, static_cast<std::uint8_t>(s.columns.size()));
    PutBytes(out, AsBytes(s.columns));
    PutBytes(out, AsBytes(s.csv));
    WriteSeed(dir, s.name, out);
  }
}

}  // namespace
}  // namespace vyke::fuzz

VYKE_FUZZ_ENTRY_POINTS(vyke::fuzz::WriteSeeds, vyke::fuzz::Run)
