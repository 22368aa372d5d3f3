#include "core/query.h"

#include <utility>

#include "core/condition.h"
#include "core/table.h"
#include "model/table.h"

namespace vyke::model_detail {

Result<core::Query> QueryCore::buildCoreQuery() const {
  core::Query q(table_->coreTable());
  if (!wheres_.empty()) {
    VYKE_ASSIGN_OR_RETURN(core::CondPtr cond, buildCondition(wheres_[0]));
    for (std::size_t i = 1; i < wheres_.size(); ++i) {
      VYKE_ASSIGN_OR_RETURN(core::CondPtr next, buildCondition(wheres_[i]));
      cond = core::And(std::move(cond), std::move(next));
    }
    q.Where(std::move(cond));
  }
  for (const orderClause& o : orders_) {
    std::string column = columnFor(o.field);
    // An unknown sort key would leave the order undecided without a word.
    if (!table_->coreTable().GetActiveFieldType(column)) {
      return Error(ErrUnknownColumn,
                   "vyke: order by: table " + table_->name() + " has no column " + o.field);
    }
    q.OrderBy(std::move(column), o.desc);
  }
  if (limit_ >= 0) q.Limit(limit_);
  if (offset_ > 0) q.Offset(offset_);
  return q;
}

Status QueryCore::Scan(RowFn fn) const {
  VYKE_ASSIGN_OR_RETURN(core::Query q, buildCoreQuery());
  return q.Scan([&](core::ResultRow& row) { return fn.fn(fn.obj, row); });
}

Result<std::int64_t> QueryCore::Count() const {
  VYKE_ASSIGN_OR_RETURN(core::Query q, buildCoreQuery());
  return q.Count();
}

}  // namespace vyke::model_detail
