// Aggregates computed in the engine: counts, sums, minima, maxima and averages over the rows a
// query matches, for the whole result or one row per group (Query::GroupBy in vyke.h and
// vyke/engine.h).
//
// Arithmetic is exact. Numbers are read as the column holds them: 2- and 4-byte columns signed,
// 1- and 8-byte columns unsigned at the engine level, and in the record layer as the record
// member's C++ type says (an std::int64_t member makes its 8-byte column signed). A sum is kept
// in 128 bits and must fit 64 bits at the end, std::int64_t for signed numbers and std::uint64_t
// for unsigned ones: otherwise the aggregate fails with ErrSumOverflow, never wraps. (So a sum
// whose running total leaves 64 bits on the way but ends inside them is returned.)
//
// Results (AggValue):
//   Count            std::int64_t, the rows (of the group); 0 over no rows
//   Sum              std::int64_t or std::uint64_t as above; empty (std::monostate) over no rows
//   Min, Max         the column's number as Sum's type, or for a byte-string column its text
//                    (std::string, trailing zero bytes removed, compared bytewise); empty over no
//                    rows
//   Avg              double: the exact sum divided by the count, computed as q + r / count from
//                    the integer quotient q and remainder r, each converted to the nearest double;
//                    exact when the result is a double, else within one unit in the last place.
//                    Empty over no rows.
// Sum and Avg of a byte-string column fail with ErrAggregateOnText. A row stored before its table
// had a column counts that column as 0 (or empty).
//
// Groups. Rows are grouped by the values of the group columns (numbers by value, byte strings by
// their bytes); each group gives one AggRow, in ascending order of its group values. Memory grows
// with the number of groups, not rows: at most kMaxGroups groups, past which the aggregate fails
// with ErrTooManyGroups. Without group columns there is one row, also over no rows.
//
// Which rows. The aggregates take the rows Find would return: the conditions, then offset and
// limit (sort keys matter only with those). The rows are read through the query's plan and
// folded one by one; none is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vyke/result.h"

namespace vyke {

using AggValue = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string>;

enum class AggFn : std::uint8_t { kCount, kSum, kMin, kMax, kAvg };

// One aggregate: a function and its column (none for Count, which counts rows).
struct Agg {
  AggFn fn = AggFn::kCount;
  std::string column;
  static Agg Count() { return {AggFn::kCount, ""}; }
  static Agg Sum(std::string column) { return {AggFn::kSum, std::move(column)}; }
  static Agg Min(std::string column) { return {AggFn::kMin, std::move(column)}; }
  static Agg Max(std::string column) { return {AggFn::kMax, std::move(column)}; }
  static Agg Avg(std::string column) { return {AggFn::kAvg, std::move(column)}; }
};

// One result row: the group's values (one per group column, as Min would give them), then one
// value per aggregate asked for, in that order.
struct AggRow {
  std::vector<AggValue> group;
  std::vector<AggValue> values;
};

// Groups one aggregate run may hold.
inline constexpr std::size_t kMaxGroups = 100000;

// A sum that does not fit 64 bits.
inline constexpr ErrorKind ErrSumOverflow{"vyke: sum overflows 64 bits"};
// Sum or Avg of a byte-string column.
inline constexpr ErrorKind ErrAggregateOnText{"vyke: sum or average of a text column"};
// More groups than kMaxGroups.
inline constexpr ErrorKind ErrTooManyGroups{"vyke: too many groups"};

}  // namespace vyke
