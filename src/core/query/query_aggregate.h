// Aggregates over a query's rows (vyke/aggregate.h has the contract the public layers give):
// the rows the query's Scan delivers are folded one by one into per-group accumulators, so memory
// grows with the groups, never with the rows.
//
// This works on the decoded row stream of any plan. Where the filter and the aggregated column
// lie in one index, the aggregate could read index entries alone (a Min or Max one entry); that
// is left for the planner to offer.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/query/query.h"
#include "vyke/aggregate.h"
#include "vyke/result.h"

namespace vyke::core {

// A column an aggregate or a group reads, and how its numbers are read (signed or unsigned, of
// the column's width). Byte-string columns ignore the flag.
struct AggColumn {
  std::string name;
  bool signed_numbers = false;
  // The number's width in bits when narrower than the column's (a record member of 32 bits in an
  // 8-byte column): the stored bits are read at that width. 0: the column's width.
  unsigned bits = 0;
};

struct AggSpec {
  AggFn fn = AggFn::kCount;
  AggColumn column;  // unused for kCount
};

// Hands rows of `table` to `fn` (each valid during the call) until `fn` returns false.
using AggRowFn = std::function<bool(std::span<const FieldValue> row)>;
using AggRowSource = std::function<Status(const AggRowFn& fn)>;

// The aggregates of the rows `rows` delivers, per group of `groups` values (one row without
// groups). Errors: ErrUnknownColumn (a group or aggregate column that is no live column of
// `table`), ErrAggregateOnText, ErrSumOverflow, ErrTooManyGroups (more than `max_groups`), and
// every error of `rows`.
Result<std::vector<AggRow>> Aggregate(const Table& table, const AggRowSource& rows,
                                      std::span<const AggColumn> groups,
                                      std::span<const AggSpec> aggs,
                                      std::size_t max_groups = kMaxGroups);
// The same over the rows query.Scan delivers.
Result<std::vector<AggRow>> Aggregate(const Query& query, std::span<const AggColumn> groups,
                                      std::span<const AggSpec> aggs,
                                      std::size_t max_groups = kMaxGroups);

}  // namespace vyke::core
