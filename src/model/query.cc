#include "core/query/query.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/catalog/table.h"
#include "core/query/condition.h"
#include "model/table.h"
#include "model/table_image_reader.h"
#include "model/value_convert.h"

namespace vyke::model_detail {

Result<core::Query> QueryCore::buildCoreQuery() const {
  core::Query q(table_->coreTable());
  // Clauses joined by "or" form one group; the groups are joined by "and".
  core::CondPtr cond;
  for (std::size_t i = 0; i < wheres_.size();) {
    std::vector<core::CondPtr> group;
    do {
      VYKE_ASSIGN_OR_RETURN(core::CondPtr c, buildCondition(wheres_[i]));
      group.push_back(std::move(c));
      ++i;
    } while (i < wheres_.size() && wheres_[i].orWithPrevious);
    core::CondPtr next = group.size() == 1 ? std::move(group.front()) : core::Or(std::move(group));
    cond = cond == nullptr ? std::move(next) : core::And(std::move(cond), std::move(next));
  }
  if (cond != nullptr) q.Where(std::move(cond));
  for (const orderClause& o : orders_) {
    std::string column = columnFor(o.field);
    // An unknown sort key would leave the order undecided without a word.
    if (!table_->coreTable().GetActiveFieldType(column)) {
      return Error(ErrUnknownColumn,
                   "vyke: order by: table " + table_->name() + " has no column " + o.field);
    }
    // Numbers sort by the value their member holds: the engine is told the member's signedness
    // where it differs from the column's own order (1- and 8-byte columns unsigned, 2- and 4-byte
    // ones signed).
    const core::FieldType ft = findFieldType(column);
    core::SortField key{column, o.desc};
    if (ft >= core::FieldType_1byte && ft <= core::FieldType_8byte) {
      const NumberRange range = columnRange(ft, memberKind(column));
      const bool member_signed = range.lo < 0 && range.lo <= range.hi;
      const bool column_signed = ft == core::FieldType_2byte || ft == core::FieldType_4byte;
      key.Signed = member_signed && !column_signed;
      key.Unsigned = !member_signed && column_signed && range.lo <= range.hi;
    }
    q.OrderBy(std::move(key));
  }
  if (limit_ >= 0) q.Limit(limit_);
  if (offset_ > 0) q.Offset(offset_);
  return q;
}

Status QueryCore::Scan(RowFn fn) const { return scanWith(fn, nullptr); }

Status QueryCore::ScanRecords(RecordFn fn) const {
  TableCore& t = *table_;
  auto from_row = [&](std::span<const core::FieldValue> row) {
    return !t.Fill(row, fn.fresh(fn.obj)) || fn.take(fn.obj);
  };
  return scanWith(RowFn::Of(from_row), &fn);
}

Status QueryCore::scanWith(RowFn fn, const RecordFn* records) const {
  VYKE_TRY(table_->checkOpen());
  VYKE_ASSIGN_OR_RETURN(core::Query q, buildCoreQuery());
  // The engine's own order: rows stream from the engine (read from their images when records are
  // wanted) or come sorted by it.
  auto engine_scan = [&]() -> Status {
    const core::RowCallback rows = [&](core::ResultRow& row) { return fn.fn(fn.obj, row); };
    if (records == nullptr) return q.Scan(rows);
    ImageReader reader(table_->coreTable(), table_->model());
    return q.ScanImages(
        [&](core::ConstByteSpan image) {
          return !reader.Fill(image, records->fresh(records->obj)) || records->take(records->obj);
        },
        rows);
  };
  // The engine sorts numbers as their members hold them (buildCoreQuery tells it how), and
  // keeps only the rows a limit may return.
  return engine_scan();
}

Result<std::int64_t> QueryCore::Count() const {
  VYKE_TRY(table_->checkOpen());
  VYKE_ASSIGN_OR_RETURN(core::Query q, buildCoreQuery());
  return q.Count();
}

}  // namespace vyke::model_detail
