#include "core/query/query_aggregate.h"

#include <utility>
#include <vector>

#include "core/catalog/table.h"
#include "model/table.h"
#include "model/value_convert.h"
#include "vyke/vyke.h"

namespace vyke::model_detail {
namespace {

// The bits a number of `range` needs: a signed range -2^(b-1) .. 2^(b-1)-1, an unsigned one
// 0 .. 2^b-1.
unsigned BitsOf(const NumberRange& range) {
  __int128 span = range.lo < 0 ? -range.lo : range.hi + 1;
  unsigned bits = range.lo < 0 ? 1 : 0;
  while (span > 1) {
    span >>= 1;
    ++bits;
  }
  return bits;
}

}  // namespace

Result<std::vector<AggRow>> QueryCore::Aggregate(std::span<const Agg> aggs) const {
  VYKE_TRY(table_->checkOpen());
  // Numbers are read as the record member holding them reads them (vyke/aggregate.h).
  auto column = [&](const std::string& field) -> Result<core::AggColumn> {
    std::string col = columnFor(field);
    std::optional<core::FieldType> t = table_->coreTable().GetActiveFieldType(col);
    if (!t) {
      return Error(ErrUnknownColumn,
                   "vyke: aggregate: table " + table_->name() + " has no column " + field);
    }
    core::AggColumn c{std::move(col), false, 0};
    const NumberRange r = columnRange(*t, memberKind(c.name));
    if (r.lo <= r.hi) {
      c.signed_numbers = r.lo < 0;
      c.bits = BitsOf(r);
    }
    return c;
  };
  std::vector<core::AggColumn> groups;
  for (const std::string& g : groups_) {
    VYKE_ASSIGN_OR_RETURN(core::AggColumn c, column(g));
    groups.push_back(std::move(c));
  }
  std::vector<core::AggSpec> specs;
  for (const Agg& a : aggs) {
    core::AggSpec s{a.fn, {}};
    if (a.fn != AggFn::kCount) {
      VYKE_ASSIGN_OR_RETURN(s.column, column(a.column));
    }
    specs.push_back(std::move(s));
  }
  // The rows are those Find returns. Their order matters only to an offset or a limit: without
  // one the sort keys are dropped, so that nothing is gathered to be sorted; with one the rows
  // come as Scan orders them (by the record members' signedness).
  QueryCore rows = *this;
  if (limit_ < 0 && offset_ <= 0) rows.orders_.clear();
  const core::AggRowSource source = [&](const core::AggRowFn& fn) {
    auto each = [&](std::span<const core::FieldValue> row) { return fn(row); };
    return rows.Scan(RowFn::Of(each));
  };
  return core::Aggregate(table_->coreTable(), source, groups, specs);
}

Result<AggValue> QueryCore::AggregateOne(Agg agg) const {
  QueryCore whole = *this;
  whole.groups_.clear();
  VYKE_ASSIGN_OR_RETURN(std::vector<AggRow> rows, whole.Aggregate(std::span<const Agg>(&agg, 1)));
  return std::move(rows.front().values.front());
}

}  // namespace vyke::model_detail
