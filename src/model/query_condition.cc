#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/query/condition.h"
#include "core/catalog/table.h"
#include "model/table.h"
#include "model/value_convert.h"

namespace vyke::model_detail {
namespace {

enum class Op { kEq, kNe, kGt, kGe, kLt, kLe, kLike, kILike, kNotLike, kNotILike };

bool isPattern(Op op) {
  return op == Op::kLike || op == Op::kILike || op == Op::kNotLike || op == Op::kNotILike;
}

struct OpWord {
  std::string_view word;
  Op op;
};
constexpr std::array<OpWord, 19> kOpWords{{
    {"=", Op::kEq},
    {"==", Op::kEq},
    {"eq", Op::kEq},
    {"!=", Op::kNe},
    {"<>", Op::kNe},
    {">", Op::kGt},
    {"gt", Op::kGt},
    {">=", Op::kGe},
    {"gte", Op::kGe},
    {"ge", Op::kGe},
    {"<", Op::kLt},
    {"lt", Op::kLt},
    {"<=", Op::kLe},
    {"lte", Op::kLe},
    {"le", Op::kLe},
    {"like", Op::kLike},
    {"ilike", Op::kILike},
    {"not like", Op::kNotLike},
    {"not ilike", Op::kNotILike},
}};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The operator a clause names; the words compare in any letter case ("LIKE" is "like"), and the
// blanks between two words ("not  like") count as one space.
std::optional<Op> parseOp(std::string_view word) {
  std::string words;
  for (char c : word) {
    const bool blank = c == ' ' || c == '\t';
    if (blank && (words.empty() || words.back() == ' ')) continue;
    words += blank ? ' ' : c;
  }
  if (!words.empty() && words.back() == ' ') words.pop_back();
  for (const OpWord& w : kOpWords) {
    if (equalsIgnoreCase(words, w.word)) return w.op;
  }
  return std::nullopt;
}

// A live column of the table called `name`.
bool hasColumn(const core::Table& table, std::string_view name) {
  return table.GetActiveFieldType(name).has_value();
}

using Int = __int128;

// The whole numbers next to a condition value: `floor` and `ceil` (equal for a whole number).
// nullopt for NaN, which equals and orders against nothing.
struct Around {
  Int floor, ceil;
};
std::optional<Around> around(const ValueView& v) {
  if (const auto* x = std::get_if<double>(&v)) {
    if (std::isnan(*x)) return std::nullopt;
    // Beyond 2^65 in size every column's range is passed; the clamp keeps the cast defined.
    constexpr double kFar = 36893488147419103232.0;  // 2^65
    const double c = std::clamp(*x, -kFar, kFar);
    return Around{static_cast<Int>(std::floor(c)), static_cast<Int>(std::ceil(c))};
  }
  Int n = 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) n = *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) n = *u;
  if (const auto* b = std::get_if<bool>(&v)) n = *b ? 1 : 0;
  return Around{n, n};
}

// The condition selecting the rows whose number in `column` lies in [a, b], for a column of type
// `ft` whose stored numbers are those of `range` (columnRange). Comparisons order a number column
// by its stored bits, unsigned; a member's value goes in as its low bits, so non-negative values
// order among themselves as numbers, and negative ones likewise but above every non-negative one.
// An interval of one sign is therefore one range of bits; an interval around 0 is the complement
// of one range of bits (the values outside it), written as "any value, but not that range" so an
// index on the column still bounds the scan.
core::CondPtr intervalCondition(const std::string& column, core::FieldType ft,
                                const NumberRange& range, Int a, Int b) {
  const core::TypedValue zero = numberForColumn(0, ft);
  a = std::max(a, range.lo);
  b = std::min(b, range.hi);
  // Every stored number orders at or above the bits 0; none below them.
  if (a > b) return core::Lt(column, zero, ft);
  if (a == range.lo && b == range.hi) return core::Ge(column, zero, ft);
  const auto bits = [&](Int n) { return numberForColumn(n, ft); };
  if (a == b) return core::Eq(column, bits(a), ft);
  if (a < 0 && b >= 0) {
    // Not in (b, a) in bit order: the numbers above b, then (wrapping) those below a.
    return core::And(
        core::Ge(column, zero, ft),
        core::Not(core::And(core::Ge(column, bits(b + 1), ft), core::Le(column, bits(a - 1), ft))));
  }
  // Which ends need a bound: none at the lowest bits of the interval's class (0 for non-negative
  // numbers and for an unsigned column), none at the highest (the column's top for an unsigned
  // column, the bits of -1 for negative numbers); a non-negative interval of a signed column always
  // needs its top, the negative numbers lying above it.
  bool need_low, need_high;
  if (range.lo >= 0) {
    need_low = a > range.lo;
    need_high = b < range.hi;
  } else if (a >= 0) {
    need_low = a > 0;
    need_high = true;
  } else {
    need_low = true;
    need_high = b < -1;
  }
  std::vector<core::CondPtr> parts;
  if (need_low) parts.push_back(core::Ge(column, bits(a), ft));
  if (need_high) parts.push_back(core::Le(column, bits(b), ft));
  if (parts.empty()) return core::Ge(column, zero, ft);
  if (parts.size() == 1) return parts.front();
  return core::And(std::move(parts));
}

}  // namespace

void QueryCore::addWhere(std::string field, std::string op, Value value) {
  wheres_.push_back(whereClause{std::move(field), std::move(op), std::move(value)});
}

void QueryCore::addOrWhere(std::string field, std::string op, Value value) {
  wheres_.push_back(whereClause{std::move(field), std::move(op), std::move(value), true});
}

std::string QueryCore::columnFor(std::string_view field) const {
  if (hasColumn(table_->coreTable(), field)) return std::string(field);
  for (const FieldDef& fd : table_->model().AllFields) {
    if (fd.Name == field) return fd.ColName;
  }
  return std::string(field);
}

ValueKind QueryCore::memberKind(std::string_view column) const {
  for (const FieldDef& fd : table_->model().AllFields) {
    if (fd.ColName == column) return fd.Member.found() ? fd.Member.kind : fd.ValueKind;
  }
  return ValueKind::kOther;
}

core::FieldType QueryCore::findFieldType(std::string_view name) const {
  if (auto ft = table_->coreTable().GetActiveFieldType(name)) return *ft;
  for (const FieldDef& fd : table_->model().AllFields) {
    if (fd.ColName == name || fd.Name == name) return fd.FieldType;
  }
  return core::FieldType_8byte;
}

Result<core::CondPtr> QueryCore::buildCondition(const whereClause& clause) const {
  std::optional<Op> op = parseOp(clause.op);
  if (!op) {
    return Error(ErrUnknownOperator,
                 "vyke: unknown operator \"" + clause.op + "\" in where on " + clause.field);
  }
  // A clause may name a record member whose column is called differently; the condition must
  // name the column, or it would match no row.
  std::string column = columnFor(clause.field);
  if (!hasColumn(table_->coreTable(), column)) {
    return Error(ErrUnknownColumn,
                 "vyke: where: table " + table_->name() + " has no column " + clause.field);
  }
  core::FieldType ft = findFieldType(column);
  const bool numeric = ft >= core::FieldType_1byte && ft <= core::FieldType_8byte;
  if (isPattern(*op) && numeric) {
    return Error(ErrLikeOnNumber, "vyke: " + clause.op + " on " + clause.field +
                                      ": the column holds numbers, not text");
  }
  if (isPattern(*op)) {
    const auto* pattern = std::get_if<std::string>(&clause.value.storage());
    if (pattern == nullptr) {
      return Error(ErrLikeNeedsText, "vyke: " + clause.op + " on " + clause.field +
                                         " needs a text pattern, got " +
                                         std::string(clause.value.KindName()));
    }
    const bool case_sensitive = *op == Op::kLike || *op == Op::kNotLike;
    core::CondPtr like =
        std::make_shared<core::LikeCondition>(std::move(column), *pattern, case_sensitive);
    return *op == Op::kLike || *op == Op::kILike ? like : core::Not(std::move(like));
  }
  if (numeric) {
    // Numbers compare as numbers: the value is not cut to the column first, so a value the column
    // cannot hold equals nothing, and bounds outside the column's range take in all rows or none.
    VYKE_ASSIGN_OR_RETURN(ValueView number, conditionNumber(clause.value));
    const NumberRange range = columnRange(ft, memberKind(column));
    const std::optional<Around> x = around(number);
    const Int lo = range.lo, hi = range.hi;
    switch (*op) {
      case Op::kEq:
      case Op::kNe: {
        core::CondPtr eq = x && x->floor == x->ceil
                               ? intervalCondition(column, ft, range, x->floor, x->floor)
                               : intervalCondition(column, ft, range, 1, 0);
        return *op == Op::kEq ? eq : core::Not(std::move(eq));
      }
      case Op::kGe:
        return x ? intervalCondition(column, ft, range, x->ceil, hi)
                 : intervalCondition(column, ft, range, 1, 0);
      case Op::kGt:
        return x ? intervalCondition(column, ft, range, x->floor + 1, hi)
                 : intervalCondition(column, ft, range, 1, 0);
      case Op::kLe:
        return x ? intervalCondition(column, ft, range, lo, x->floor)
                 : intervalCondition(column, ft, range, 1, 0);
      case Op::kLt:
        return x ? intervalCondition(column, ft, range, lo, x->ceil - 1)
                 : intervalCondition(column, ft, range, 1, 0);
      default:  // the patterns, handled above
        break;
    }
  }
  core::TypedValue v = conditionBytes(clause.value, ft);
  switch (*op) {
    case Op::kEq:
      return core::Eq(std::move(column), std::move(v), ft);
    case Op::kNe:
      return core::Not(core::Eq(std::move(column), std::move(v), ft));
    case Op::kGt:
      return core::Gt(std::move(column), std::move(v), ft);
    case Op::kGe:
      return core::Ge(std::move(column), std::move(v), ft);
    case Op::kLt:
      return core::Lt(std::move(column), std::move(v), ft);
    case Op::kLe:
      return core::Le(std::move(column), std::move(v), ft);
    default:  // the patterns, handled above
      break;
  }
  return Error(ErrUnknownOperator, "vyke: unknown operator \"" + clause.op + "\"");
}

}  // namespace vyke::model_detail
