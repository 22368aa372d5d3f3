// Queries on one open table: a filter condition, sort keys, a row limit and a row offset; the
// planner that turns comparisons on the first column of an index into a key range; and the
// execution that reads rows through that range or through every data page of the table.
//
// Planning. For each live index in directory order, the filter is read as the set of keys of the
// index's first column it admits: comparisons give intervals, a conjunction their intersection, a
// disjunction their union, a negation the complement of a set that is exact (one that says which
// rows the condition admits, not only a bound on them). "x < b" on a signed member arrives as a
// negated interval, and still ends the range. The set's hull gives the range's start and end;
// a set of several pieces is kept with the plan, and index entries outside it are skipped before
// their rows are read (B-trees). A primary or time index that yields a range is taken at once;
// among secondary ones the cheapest (directory order on a tie). An index is left out when its
// column has been dropped, when no handler is registered for its kind, or (primary-key trees,
// which are keyed by row key) when its column is not an 8-byte number.
//
// Costs, in page views. A row read by row key through a secondary index costs a view of its own;
// rows read in place a share of their page; each row tested a little. The rows a range holds are
// estimated: B-trees by the position of the bounds on one descent each, time indexes by the data
// pages their entries name, compose chains by counting entries up to where a full scan is cheaper
// anyway. A secondary range or union that costs more than a full scan (of a table of at least 1000
// rows) gives way to the full scan. With one sort key and a limit, a B-tree or primary index on
// that column (whose key order is the sort order) may be read in order instead, within the keys
// the filter admits on it, stopping after offset + limit rows: taken when the rows it is expected
// to read before then cost less than the other plan. WeighCosts(false) takes the filter's own
// plan without weighing anything.
//
// A disjunction gives no range of its own. When no single range bounds the filter, a filter that
// is a disjunction, or a conjunction with a disjunction among its parts, is planned as a union:
// every side of the disjunction must be bounded by a range (a side that is itself a disjunction
// may be a union of its own), else the table is scanned whole. The union reads the row keys of
// every range, hands each row over once, in row key order, which is the order of a full scan of a
// primary tree; sort keys, offset and limit then apply as to any other access path. A table whose
// rows live in a time index (whose scan order is not row key order) never gets a union.
//
// Key order and filter order agree: index keys are the column's stored bytes (numbers big-endian),
// compared as unsigned bytes, which is the order conditions use (core/compare.h). A comparison
// gives a bound only when its key stands exactly for its value: the value must be of the kind the
// column's type requires, and the comparison's type must be the column's; a byte-string value
// longer than the column still gives a (widened) bound but stays in the residual filter. Rows
// that an access path hands over beyond its bounds (a time index) are tested against the whole
// filter, so every plan delivers exactly the rows a full scan would. Execution tests every row of
// every plan against the whole filter, not only the residual: an index that disagrees with its
// rows (a damaged file, where a row's key column differs from its row key) or a row changed by a
// callback never yields a row that fails the condition.
//
// Execution. Without sorting, rows stream from the access path to the callback: the offset skips
// rows without decoding them, the limit stops the page or index walk. With sorting, qualifying rows
// are decoded and sorted (2- and 4-byte numbers by their signed value, 1- and 8-byte ones unsigned
// or, for a signed sort key, signed; byte strings bytewise); under a limit only the first offset +
// limit are held (a heap), else all. Rows that sort equal come in row key order on every plan. The
// sort is skipped when the only sort key is the plan's column and the index yields rows in that
// order (primary and secondary B+trees on columns that are not 2- or 4-byte numbers, a signed key
// only within one sign); a descending key then scans the index backwards, reading the entries of
// each key forwards so that equal keys still come in row key order.
//
// Rows are tested on their stored image and decoded only when they qualify; a full scan reads the
// rows in place, without copying a page or allocating for a row that does not qualify. A full
// scan of a table whose rows live in a primary index walks its tree, in row key order; one of a
// time-series table walks the data pages of its time index. Rows that a secondary index or a
// union names are read by row key from the primary tree in place too, through one lookup that
// keeps its path and data page from row to row (BTreePKLookup): row keys of one index key come
// in ascending order, so most rows need no descent and no page read of their own. Rows of a
// time-series table are found by row key through the sorted row key bounds of the time index's
// data pages (TimePKLookup): one data page view a row. A count whose whole filter a secondary
// index on a number column decides counts the index's entries and reads no row. Counting every
// row of a primary tree without a filter or limit walks it the same way without handing rows over.
//
// Changes from the callback. A row callback may insert, update and delete rows of the table (it
// runs inside the query's operation). The scan still meets every row that was live when it
// started and is still live when reached, never hands over a row deleted before it was reached,
// and hands over a row changed before it was reached as it is then (tested against the filter
// again). After each callback that changed the table (Table::changeCount) the walk finds its
// place again: in a primary tree after the last row key seen (row keys never change, so no row
// comes twice); in a time index's data pages at the first page still ahead, leaving out the rows
// of that page met before; through a time index plan, a secondary index or a sorted result, each
// row is read again by row key. A union reads every row by row key when its turn comes, and its
// row keys are gathered before the first callback: no row comes twice, and a row that comes to
// qualify through a callback's change is met only if its key was in one of the ranges before.
// Rows inserted by the callback may or may not be met; a row whose indexed column the callback
// changes may be met again at its new place in a secondary B+tree or time index.
//
// A Query keeps a pointer to its table (which must outlive it) and holds no state between runs:
// each run plans afresh. Queries run on the database's calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/query/condition.h"
#include "core/index/handler.h"
#include "core/catalog/index_meta.h"
#include "core/types/field_type.h"
#include "vyke/result.h"

namespace vyke::core {

class Table;

// One sort key: a column name and its direction.
struct SortField {
  std::string Field;
  bool Descending = false;
  // 1- and 8-byte numbers sort by their signed value (two's complement) instead of unsigned.
  bool Signed = false;
  // 2- and 4-byte numbers sort by their unsigned value instead of signed.
  bool Unsigned = false;
};

// A result row: the row's live columns of its own schema version, in that version's order. Names
// are views of the table's column names (valid while the table is open).
using ResultRow = std::vector<FieldValue>;
// Receives one result row; returns false to stop the scan. The callee may take the row's values
// (move from it): the row is not used again.
using RowCallback = std::function<bool(ResultRow& row)>;
// Receives the image (version byte first, no row-key prefix) of one qualifying row; the span is
// valid only during the call.
using ImageCallback = std::function<bool(ConstByteSpan image)>;

// What `condToRange` makes of a condition for one column.
struct KeyRange {
  std::optional<Bytes> startKey;  // none = open below
  std::optional<Bytes> endKey;    // none = open above
  bool startInclusive = false;
  bool endInclusive = false;
  CondPtr remaining;  // still to test on each row of the range; null = nothing
  bool HasBound() const { return startKey.has_value() || endKey.has_value(); }
};

// An interval of index keys: none = open on that side.
struct KeyInterval {
  std::optional<Bytes> lo, hi;
  bool loInclusive = true, hiInclusive = true;
};

// The access path chosen for one run.
struct scanPlan {
  const IndexMeta* meta = nullptr;  // the index's record in the table's directory
  IndexHandler* handler = nullptr;
  std::optional<Bytes> startKey;
  std::optional<Bytes> endKey;
  bool startInclusive = false;
  bool endInclusive = false;
  bool isPrimary = false;  // primary or time index: the range yields stored rows
  CondPtr remainingCond;   // null = every row of the range qualifies
  // The keys the filter admits on the index column, as disjoint intervals in key order, when
  // there are several (the bounds above are their hull): an index entry whose key lies in none
  // names a row the filter refuses, which is then not read. Empty: the bounds say all.
  std::vector<KeyInterval> keys;
  // The filter holds for a row exactly when its key lies in the range (and in `keys`): counting
  // entries counts the rows (a secondary index), no row need be read.
  bool exact = false;
  // Rows the range holds, estimated (see the top); negative when unknown.
  double estimate = -1;
  // Taken to give the sort order under a limit, not to bound the filter (see the top).
  bool ordered = false;
  // An ordered B-tree plan for a signed 1- or 8-byte sort key over keys of both signs: the keys
  // with the top bit set (negative numbers) are read before the others (after them, backwards).
  bool signedSplit = false;
  // Not empty: the plan is the union of these ranges (each a plan of one index, none a union),
  // and meta and handler are null.
  std::vector<scanPlan> unionOf;
  bool isUnion() const { return !unionOf.empty(); }
};

// A condition, sort key or selected column naming no column of the table: Find, Scan and Count
// fail with it, naming the column. (A dropped column is still a column of the table: a condition
// on it matches the rows written while it was live, none of the others.)
inline constexpr ErrorKind ErrUnknownColumn{"unknown column"};
// A pattern test (`Like`) on a column that holds numbers: Find, Scan and Count fail with it.
inline constexpr ErrorKind ErrLikeOnNumber{"like on a number column"};

// The index key of `value` for a column of type `type` (the code with bit 7 clear): the column's
// width of bytes, zero-filled; numbers big-endian (2- and 4-byte ones as their bit pattern),
// byte strings copied from the start and cut to the width. nullopt when the value is not of the
// kind the type requires (text is not a key for a byte-string column) or the type is unknown.
std::optional<Bytes> encodeIndexKey(const TypedValue& value, FieldType type);

// The range that `cond` gives on the index column `fieldName` of type `type`:
//   comparison on the column      its key as bound(s) (an equality both), no residual
//   anything else                 no bound, residual = the condition
//   conjunction                   the tightest start and end over its parts (of two equal keys
//                                 the exclusive one); residual = the parts that give no bound,
//                                 one part as itself, several as a conjunction; a conjunction
//                                 giving no bound stays whole as the residual
//   disjunction, negation,        no bound, residual = the condition
//   pattern
// A comparison whose value cannot be an exact key for the column stays in the residual (see the
// file comment). An inclusive flag without its key has no meaning.
KeyRange condToRange(const CondPtr& cond, std::string_view fieldName, FieldType type);

// Name and stored type code (dropped bit included) of the table column at the index's first
// field position; "" and 0 when the position lies beyond the table's columns.
std::string_view fieldNameFromMeta(const Table& table, const IndexMeta& meta);
FieldType fieldTypeFromMeta(const Table& table, const IndexMeta& meta);

// The name of an index kind, by its stored type code ("primary", "b-tree", ...).
const char* IndexKindName(std::uint8_t index_type);

// The value of the first entry of `row` named `field`, or nullptr.
const TypedValue* findFieldValue(std::span<const FieldValue> row, std::string_view field);
// -1, 0 or 1 by the kind of `a`: unsigned for 8- and 64-bit numbers, signed for 16- and 32-bit
// ones, bytewise for byte strings (a proper prefix first); 0 for other kinds and for a `b` of
// another kind.
int compareFieldValues(const TypedValue& a, const TypedValue& b);
// Stable sort of `rows` by `keys` (most significant first). Keys naming no column of the table
// are ignored; a row without a value for a key leaves that key undecided.
void sortResults(std::vector<ResultRow>& rows, const Table& table, std::span<const SortField> keys);

class Query {
 public:
  // A query on `table` (must outlive it): no filter, no sort keys, no limit, no offset, all
  // columns. Table::Query() makes the same.
  explicit Query(Table& table) : table_(&table) {}

  // Sets the filter (replacing an earlier one); null selects every row.
  Query& Where(CondPtr cond);
  // Appends a sort key behind the earlier ones.
  Query& OrderBy(std::string field, bool descending = false);
  Query& OrderBy(SortField key);
  // At most `n` rows: 0 gives none; less than 0 (the default) means no limit.
  Query& Limit(std::int64_t n);
  // Skips the first `n` qualifying rows; 0 or less skips none.
  Query& Offset(std::int64_t n);
  // With false, the plan is the filter's own (the first row index range, else the first secondary
  // range in directory order, else a union) and no cost is weighed: for tests that must reach
  // one access path on a small table. On by default.
  Query& WeighCosts(bool on);
  // Bytes of stored rows a sort without a limit holds in memory before it writes a sorted run to
  // a scratch file (see query_sort.h); 4 MiB unless set. Sorting a run decodes its rows, which
  // takes a few times their stored size for a moment.
  Query& SortMemory(std::size_t bytes);
  // Keeps only these columns in Find's rows (membership: a row keeps its own order); empty keeps
  // all.
  Query& Select(std::vector<std::string> cols);

  // All result rows (cut to the selected columns). On an error no rows. Find, Scan and Count fail
  // with ErrUnknownColumn or ErrLikeOnNumber (checkColumns) before reading any row.
  Result<std::vector<ResultRow>> Find() const;
  // Delivers the result rows in order to `fn` until it returns false.
  Status Scan(const RowCallback& fn) const;
  // Scan for a caller that decodes row images itself: the same rows in the same order, those that
  // stream from the access path handed to `image_fn` as their image (version byte first, valid
  // during the call only), those that had to be decoded to be sorted handed to `row_fn`.
  Status ScanImages(const ImageCallback& image_fn, const RowCallback& row_fn) const;
  // The number of rows Scan would deliver (offset and limit applied); decodes no row.
  Result<std::int64_t> Count() const;

  // ---- Planning and execution steps (each run calls them in this order).
  // Whether every column the filter, the sort keys and the selected columns name is a column of
  // the table, and no pattern tests a number column. Errors: ErrUnknownColumn, ErrLikeOnNumber.
  Status checkColumns() const;
  // The plan of the run: the cheapest of the filter's plan, an index read in sort order under a
  // limit, and a full scan (see the top). `counting`: for Count, which needs no row order.
  std::optional<scanPlan> buildScanPlan(bool counting = false) const;
  // The plan reading the index of the only sort key in its order, within the keys the filter
  // admits on that column, for a query with a limit; nullopt when no index gives that order.
  std::optional<scanPlan> orderedPlan() const;
  // The plan for the filter alone: one range or a union (see the top), before costs are weighed.
  // A union on a time-series table only when the rows' order does not matter: they are sorted
  // afterwards, or only counted (`counting`).
  std::optional<scanPlan> filterPlan(bool counting = false) const;
  // The cost of a full scan, in page views (see the top).
  double fullScanCost() const;
  // Sets plan.estimate: the rows the range of one index plan holds, estimated.
  void estimateRange(scanPlan& plan) const;
  // Whether the rows of `plan` (or of a full scan) must be gathered and sorted.
  bool needsSort(const std::optional<scanPlan>& plan) const;
  // The qualifying rows' images: indexScan with a plan, else fullTableScan.
  Status executeScan(const ImageCallback& fn, const std::optional<scanPlan>& plan) const;
  // The rows of the plan's range that pass the filter; backwards when the only sort key is the
  // plan's column, descending. A union hands over the rows of all its ranges once each, in row
  // key order. Returns the index's scan error.
  Status indexScan(const scanPlan& plan, const ImageCallback& fn) const;
  // Every row of the table's first live primary or time index that passes the filter (primary:
  // in row key order; time: data page by data page). No such index or no handler for it:
  // nothing, success. A page that cannot be read ends the scan with its error.
  Status fullTableScan(const ImageCallback& fn) const;

  Table& table() const { return *table_; }
  const CondPtr& whereCond() const { return where_; }
  const std::vector<SortField>& orderBys() const { return order_bys_; }
  std::int64_t limit() const { return limit_; }
  std::int64_t offset() const { return offset_; }
  const std::vector<std::string>& selectCols() const { return select_cols_; }

 private:
  // Scan's run; rows that stream go to `image_fn` undecoded when it is given.
  Status scanRows(const RowCallback& fn, const ImageCallback* image_fn) const;
  // The plan of one index range for `cond` (see the top), or nullopt.
  std::optional<scanPlan> rangePlan(const CondPtr& cond) const;
  // Appends to `out` ranges whose rows include every row `cond` matches: one range, or one per
  // side of a disjunction (found in `cond` or among the parts of a conjunction). False when there
  // are none.
  bool unionRanges(const CondPtr& cond, std::vector<scanPlan>& out) const;
  Status unionStored(const scanPlan& plan, const ScanFn& fn) const;
  bool singleKeyOnPlanField(const scanPlan& plan) const;
  // The access paths above, handing over stored rows (row key, then image) that pass the filter.
  // `fn` is a bool(ConstByteSpan) callable (a template: see query.cc).
  template <typename Fn>
  Status scanStored(const std::optional<scanPlan>& plan, Fn&& fn) const;
  // The rows of an index range that is not a primary tree's: a union, a time index, a secondary
  // index (whose entries name the rows by key).
  Status otherIndexStored(const scanPlan& plan, const ScanFn& fn) const;
  // The rows of the data pages of row index `meta`, resumed after a change (see the top).
  Status walkDataPages(const IndexMeta& meta, IndexHandler& handler, const ScanFn& fn) const;

  Table* table_;  // must outlive the query
  std::vector<std::string> select_cols_;
  CondPtr where_;
  std::vector<SortField> order_bys_;
  std::int64_t limit_ = -1;
  std::int64_t offset_ = 0;
  bool weigh_costs_ = true;
  std::size_t sort_memory_ = std::size_t{4} << 20;
};

// One line saying how `query` reads its table: the plan buildScanPlan chooses, as
// "plan: index NAME (KIND) on COLUMN, range LOW <= COLUMN <= HIGH", "plan: union of N ranges
// (...)" or "plan: full scan of NAME", with ", then sorted" when the rows are sorted after the
// scan. Range ends are printed as the column's numbers (8-byte ones signed when `signed_8byte`)
// or as quoted text. Meaningful only for a query whose checkColumns succeeds.
// With `count`, the plan Count uses, which may count index entries instead.
std::string DescribePlan(const Query& query, bool signed_8byte, bool count = false);

// Whether the keys of a plan's range on a 1- or 8-byte number column all have the same top bit
// (the sign of a signed number), so that key order is signed order too; true for other columns.
bool WithinOneSign(const Table& table, const scanPlan& plan);

// Whether Count counts the rows of `plan` (a plan of the filter alone) on its index's entries,
// reading no row: a secondary index range that decides the whole filter on a number column.
bool CountsByEntries(const Table& table, const scanPlan& plan);

// Whether `key` lies in one of the intervals (sorted, disjoint).
bool KeyInSet(ConstByteSpan key, std::span<const KeyInterval> set);

}  // namespace vyke::core
