#include "core/query/condition.h"

#include <utf8proc.h>

#include <array>

#include "core/catalog/compare.h"
#include "core/catalog/table.h"

namespace vyke::core {
namespace {

std::string_view TrimZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// The text of the pattern column `master` in `row`: its full width without trailing zeros, or
// nullopt when the column has no width (a dropped column carries bit 7 in its type code and so has
// no registry entry) or does not fit the image.
std::optional<std::string_view> ColumnText(ConstByteSpan row, const Table& table, int master,
                                           std::size_t offset) {
  const std::uint16_t width = GetSize(table.Field()[static_cast<std::size_t>(master)].Type);
  if (width == 0 || offset > row.size() || row.size() - offset < width) return std::nullopt;
  return TrimZeros(AsChars(row.subspan(offset, width)));
}

// The unsigned stored bits of a number `value` compared with a column of number type `code`, as
// CompareColumn orders them; nullopt for other codes and for a value of another kind (which
// CompareColumn matches with nothing).
std::optional<std::uint64_t> NumberBits(FieldType code, const TypedValue& value) {
  switch (code & 0x7F) {
    case FieldType_1byte:
      if (const auto* v = std::get_if<std::uint8_t>(&value)) return *v;
      break;
    case FieldType_2byte:
      if (const auto* v = std::get_if<std::int16_t>(&value)) return static_cast<std::uint16_t>(*v);
      break;
    case FieldType_4byte:
      if (const auto* v = std::get_if<std::int32_t>(&value)) return static_cast<std::uint32_t>(*v);
      break;
    case FieldType_8byte:
      if (const auto* v = std::get_if<std::uint64_t>(&value)) return *v;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> OffsetOf(ConstByteSpan row, const Table& table, int master) {
  if (master < 0) return std::nullopt;
  return table.getVersionedOffset(row, master);
}

// Zero bytes standing for a column a row does not hold (see ReadsAsZero); as wide as the widest
// column.
constexpr std::array<std::byte, MaxFieldSize> kZeroColumn{};

}  // namespace

bool ReadsAsZero(ConstByteSpan row, const Table& table, int master) {
  if (row.empty() || master < 0 || static_cast<std::size_t>(master) >= table.Field().size()) {
    return false;
  }
  return !IsHighBitSet(table.Field()[static_cast<std::size_t>(master)].Type) &&
         table.getVersion(static_cast<std::uint8_t>(row[0])) != nullptr &&
         !table.getVersionedOffset(row, master);
}

// ---- Comparisons.

bool CompareCondition::TestAt(ConstByteSpan row, std::size_t offset) const {
  switch (kind_) {
    case CondKind::kEq:
      return compareValue(row, offset, Type, Value);
    case CondKind::kGe:
      return compareGreaterOrEqual(row, offset, Type, Value);
    case CondKind::kGt:
      return compareGreater(row, offset, Type, Value);
    case CondKind::kLe:
      return compareLessOrEqual(row, offset, Type, Value);
    case CondKind::kLt:
      return compareLess(row, offset, Type, Value);
    default:
      return false;
  }
}

bool CompareCondition::Match(ConstByteSpan row, const Table& table) const {
  const int master = table.findFieldIndex(Field);
  const auto off = OffsetOf(row, table, master);
  if (off) return TestAt(row, *off);
  return ReadsAsZero(row, table, master) && TestAt(kZeroColumn, 0);
}

// ---- Patterns.

bool likeMatch(std::string_view str, std::string_view pattern) {
  std::size_t cut = pattern.find('%');
  if (cut == std::string_view::npos) return str == pattern;
  const std::string_view first = pattern.substr(0, cut);
  const std::string_view last = pattern.substr(pattern.rfind('%') + 1);
  if (!str.starts_with(first) || !str.ends_with(last)) return false;
  // Every part after the first, the last one included, is searched in what is left of the text
  // after the previous part: the parts never overlap one another or the prefix.
  std::string_view rest = str.substr(first.size());
  while (cut != std::string_view::npos) {
    const std::size_t next = pattern.find('%', cut + 1);
    const std::string_view part = pattern.substr(
        cut + 1, next == std::string_view::npos ? std::string_view::npos : next - cut - 1);
    const std::size_t at = rest.find(part);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + part.size());
    cut = next;
  }
  return true;
}

void LowerUtf8(std::string_view text, std::string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    if (*p < 0x80) {  // ASCII: the common case, without a decode
      out.push_back(static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + ('a' - 'A') : *p));
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
    if (n <= 0) {  // not UTF-8: the byte stands for itself
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

LikeCondition::LikeCondition(std::string field, std::string pattern, bool caseSensitive)
    : Field(std::move(field)), Pattern(std::move(pattern)), CaseSensitive(caseSensitive) {
  if (!CaseSensitive) LowerUtf8(Pattern, folded_pattern_);
}

bool LikeCondition::TestText(std::string_view text) const {
  if (CaseSensitive) return likeMatch(text, Pattern);
  // One buffer per thread keeps the scan of many rows free of allocations once it has grown.
  thread_local std::string folded;
  LowerUtf8(text, folded);
  return likeMatch(folded, folded_pattern_);
}

bool LikeCondition::Match(ConstByteSpan row, const Table& table) const {
  const int master = table.findFieldIndex(Field);
  const auto off = OffsetOf(row, table, master);
  if (!off) return ReadsAsZero(row, table, master) && TestText({});
  const auto text = ColumnText(row, table, master, *off);
  return text.has_value() && TestText(*text);
}

// ---- Conjunction, disjunction and negation.

namespace {

std::vector<std::string> FieldsOf(const std::vector<CondPtr>& conditions) {
  std::vector<std::string> out;
  for (const CondPtr& c : conditions) {
    if (c == nullptr) continue;
    for (std::string& f : c->Fields()) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::vector<std::string> AndCondition::Fields() const { return FieldsOf(Conditions); }

bool AndCondition::Match(ConstByteSpan row, const Table& table) const {
  for (const CondPtr& c : Conditions) {
    if (c != nullptr && !c->Match(row, table)) return false;
  }
  return true;
}

std::vector<std::string> OrCondition::Fields() const { return FieldsOf(Conditions); }

bool OrCondition::Match(ConstByteSpan row, const Table& table) const {
  for (const CondPtr& c : Conditions) {
    if (c == nullptr || c->Match(row, table)) return true;
  }
  return false;
}

std::vector<std::string> NotCondition::Fields() const {
  return Cond == nullptr ? std::vector<std::string>{} : Cond->Fields();
}

bool NotCondition::Match(ConstByteSpan row, const Table& table) const {
  return Cond != nullptr && !Cond->Match(row, table);
}

// ---- Constructors.

CondPtr Eq(std::string field, TypedValue value, FieldType type) {
  return std::make_shared<EqCondition>(std::move(field), std::move(value), type);
}
CondPtr Ge(std::string field, TypedValue value, FieldType type) {
  return std::make_shared<GeCondition>(std::move(field), std::move(value), type);
}
CondPtr Gt(std::string field, TypedValue value, FieldType type) {
  return std::make_shared<GtCondition>(std::move(field), std::move(value), type);
}
CondPtr Le(std::string field, TypedValue value, FieldType type) {
  return std::make_shared<LeCondition>(std::move(field), std::move(value), type);
}
CondPtr Lt(std::string field, TypedValue value, FieldType type) {
  return std::make_shared<LtCondition>(std::move(field), std::move(value), type);
}
CondPtr Like(std::string field, std::string pattern) {
  return std::make_shared<LikeCondition>(std::move(field), std::move(pattern), true);
}
CondPtr ILike(std::string field, std::string pattern) {
  return std::make_shared<LikeCondition>(std::move(field), std::move(pattern), false);
}
CondPtr NotLike(std::string field, std::string pattern) {
  return Not(Like(std::move(field), std::move(pattern)));
}
CondPtr Not(CondPtr cond) { return std::make_shared<NotCondition>(std::move(cond)); }
CondPtr And(std::vector<CondPtr> conditions) {
  return std::make_shared<AndCondition>(std::move(conditions));
}
CondPtr Or(std::vector<CondPtr> conditions) {
  return std::make_shared<OrCondition>(std::move(conditions));
}

// ---- Bound filter.

RowFilter::RowFilter(const Condition* cond, const Table& table) : table_(&table) {
  if (cond != nullptr) Add(cond);
}

void RowFilter::Add(const Condition* cond) {
  const std::size_t at = nodes_.size();
  Node node;
  node.cond = cond;
  node.kind = cond->kind();
  node.end = 0;
  node.master = -1;
  nodes_.push_back(std::move(node));
  switch (cond->kind()) {
    case CondKind::kAnd:
      for (const CondPtr& c : static_cast<const AndCondition*>(cond)->Conditions) {
        if (c != nullptr) Add(c.get());
      }
      break;
    case CondKind::kOr:
      // A null entry matches every row: the disjunction is then true whatever the others say.
      for (const CondPtr& c : static_cast<const OrCondition*>(cond)->Conditions) {
        if (c == nullptr) nodes_[at].always = true;
      }
      for (const CondPtr& c : static_cast<const OrCondition*>(cond)->Conditions) {
        if (c != nullptr) Add(c.get());
      }
      break;
    case CondKind::kNot:
      if (const CondPtr& c = static_cast<const NotCondition*>(cond)->Cond; c != nullptr) {
        Add(c.get());
      }
      break;
    case CondKind::kLike:
      nodes_[at].master = table_->findFieldIndex(static_cast<const LikeCondition*>(cond)->Field);
      BindColumn(nodes_[at]);
      break;
    default: {
      const auto* c = static_cast<const CompareCondition*>(cond);
      Node& n = nodes_[at];
      n.master = table_->findFieldIndex(c->Field);
      BindColumn(n);
      const std::optional<std::uint64_t> bits = NumberBits(c->Type, c->Value);
      if (bits) {
        n.number_width = static_cast<std::uint8_t>(GetSize(c->Type & 0x7F));
        n.number = *bits;
      }
      break;
    }
  }
  nodes_[at].end = static_cast<std::uint32_t>(nodes_.size());
}

void RowFilter::BindColumn(Node& n) const {
  if (n.master < 0) return;  // no column: no offset in any version
  n.offset_of.assign(256, kNoOffset);
  // Table::columnOffset answers for the first version of each number; later duplicates are
  // skipped so as to keep that answer.
  for (const SchemaVersion& v : table_->versions()) {
    if (n.offset_of[v.Version] != kNoOffset) continue;
    if (const auto off = table_->columnOffset(v.Version, n.master)) n.offset_of[v.Version] = *off;
  }
}

std::optional<std::uint16_t> RowFilter::OffsetInTable(const Node& n, std::uint8_t version) const {
  return table_->columnOffset(version, n.master);
}

bool RowFilter::ReadsZero(const Node& n, ConstByteSpan row) const {
  return ReadsAsZero(row, *table_, n.master);
}

bool RowFilter::Eval(std::size_t i, ConstByteSpan row) const {
  const Node& n = nodes_[i];
  switch (n.kind) {
    case CondKind::kAnd:
      for (std::size_t j = i + 1; j < n.end; j = nodes_[j].end) {
        if (!Eval(j, row)) return false;
      }
      return true;
    case CondKind::kOr:
      if (n.always) return true;
      for (std::size_t j = i + 1; j < n.end; j = nodes_[j].end) {
        if (Eval(j, row)) return true;
      }
      return false;
    case CondKind::kNot:
      // A negation of nothing (a null condition, which matches every row) matches nothing.
      return i + 1 < n.end && !Eval(i + 1, row);
    case CondKind::kLike: {
      const auto off = OffsetIn(n, row);
      if (!off) {
        return ReadsZero(n, row) && static_cast<const LikeCondition*>(n.cond)->TestText({});
      }
      const auto text = ColumnText(row, *table_, n.master, *off);
      return text.has_value() && static_cast<const LikeCondition*>(n.cond)->TestText(*text);
    }
    default: {
      if (n.number_width != 0) return MatchNumber(n, row);
      const auto off = OffsetIn(n, row);
      const auto* c = static_cast<const CompareCondition*>(n.cond);
      if (off) return c->TestAt(row, *off);
      return ReadsZero(n, row) && c->TestAt(kZeroColumn, 0);
    }
  }
}

}  // namespace vyke::core
