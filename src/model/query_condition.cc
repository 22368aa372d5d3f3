#include <array>
#include <utility>

#include "core/condition.h"
#include "core/table.h"
#include "model/table.h"
#include "model/value_convert.h"

namespace vyke::model_detail {
namespace {

enum class Op { kEq, kNe, kGt, kGe, kLt, kLe, kLike };

struct OpWord {
  std::string_view word;
  Op op;
};
constexpr std::array<OpWord, 16> kOpWords{{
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

// The operator a clause names; the words compare in any letter case ("LIKE" is "like").
std::optional<Op> parseOp(std::string_view word) {
  for (const OpWord& w : kOpWords) {
    if (equalsIgnoreCase(word, w.word)) return w.op;
  }
  return std::nullopt;
}

// A live column of the table called `name`.
bool hasColumn(const core::Table& table, std::string_view name) {
  return table.GetActiveFieldType(name).has_value();
}

}  // namespace

void QueryCore::addWhere(std::string field, std::string op, Value value) {
  wheres_.push_back(whereClause{std::move(field), std::move(op), std::move(value)});
}

std::string QueryCore::columnFor(std::string_view field) const {
  if (hasColumn(table_->coreTable(), field)) return std::string(field);
  for (const FieldDef& fd : table_->model().AllFields) {
    if (fd.Name == field) return fd.ColName;
  }
  return std::string(field);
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
  core::FieldType ft = findFieldType(column);
  if (*op == Op::kLike) {
    const auto* pattern = std::get_if<std::string>(&clause.value.storage());
    if (pattern == nullptr) {
      return Error(ErrLikeNeedsText, "vyke: like on " + clause.field +
                                         " needs a text pattern, got " +
                                         std::string(clause.value.KindName()));
    }
    return core::Like(std::move(column), *pattern);
  }
  VYKE_ASSIGN_OR_RETURN(core::TypedValue v, normalizeCondValue(clause.value, ft));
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
    case Op::kLike:
      break;
  }
  return Error(ErrUnknownOperator, "vyke: unknown operator \"" + clause.op + "\"");
}

}  // namespace vyke::model_detail
