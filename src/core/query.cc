// Query execution: access paths, streaming with offset and limit, sorting, Find and Count.
#include "core/query.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/index/registry.h"
#include "core/table.h"

namespace vyke::core {
namespace {

template <typename T>
int Three(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool IsRowIndex(std::uint8_t type) { return type == IndexTypePrimary || type == IndexTypeTime; }

}  // namespace

// ---- Building.

Query& Query::Where(CondPtr cond) {
  where_ = std::move(cond);
  return *this;
}
Query& Query::OrderBy(std::string field, bool descending) {
  order_bys_.push_back(SortField{std::move(field), descending});
  return *this;
}
// A limit of 0 makes scanRows and Count return before planning, so no row is read; a negative
// limit means no limit, since every limit check is `limit_ > 0`.
Query& Query::Limit(std::int64_t n) {
  limit_ = n;
  return *this;
}
// A negative offset counts as 0: the runs clamp it with std::max before skipping.
Query& Query::Offset(std::int64_t n) {
  offset_ = n;
  return *this;
}
Query& Query::Select(std::vector<std::string> cols) {
  select_cols_ = std::move(cols);
  return *this;
}

// ---- Values and sorting.

const TypedValue* findFieldValue(std::span<const FieldValue> row, std::string_view field) {
  // Linear search by column name: the first match wins, and a row without the column gives
  // nullptr.
  for (const FieldValue& v : row) {
    if (v.FieldName == field) return &v.Value;
  }
  return nullptr;
}

int compareFieldValues(const TypedValue& a, const TypedValue& b) {
  // Values of different kinds, and kinds without a case below, compare equal, so such a key never
  // decides the order and the next key is tried.
  if (a.index() != b.index()) return 0;
  switch (KindOf(a)) {
    case ValueKind::kU8:
      return Three(std::get<std::uint8_t>(a), std::get<std::uint8_t>(b));
    case ValueKind::kI16:
      return Three(std::get<std::int16_t>(a), std::get<std::int16_t>(b));
    case ValueKind::kI32:
      return Three(std::get<std::int32_t>(a), std::get<std::int32_t>(b));
    case ValueKind::kU64:
      return Three(std::get<std::uint64_t>(a), std::get<std::uint64_t>(b));
    case ValueKind::kBytes: {
      // std::string compares its chars as unsigned bytes (char_traits<char>::compare).
      const int c = std::get<ByteString>(a).bytes.compare(std::get<ByteString>(b).bytes);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default:
      return 0;
  }
}

void sortResults(std::vector<ResultRow>& rows, const Table& table,
                 std::span<const SortField> keys) {
  // Keys that name no column of the table are dropped, so they cannot decide any order.
  std::vector<const SortField*> used;
  for (const SortField& k : keys) {
    if (table.findFieldIndex(k.Field) >= 0) used.push_back(&k);
  }
  if (used.empty() || rows.size() < 2) return;
  // Each row's sort values are looked up once, into one flat table, rather than by name at every
  // comparison.
  const std::size_t nk = used.size();
  std::vector<const TypedValue*> values(rows.size() * nk);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < nk; ++k)
      values[r * nk + k] = findFieldValue(rows[r], used[k]->Field);
  }
  // Sorts a permutation of row positions, so stable_sort moves plain indices; each row is then
  // moved once into its sorted place.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < nk; ++k) {
      const TypedValue* va = values[a * nk + k];
      const TypedValue* vb = values[b * nk + k];
      // A row lacking this key's value ties with every row on this key, and the next key decides.
      if (va == nullptr || vb == nullptr) continue;
      const int c = compareFieldValues(*va, *vb);
      if (c != 0) return used[k]->Descending ? c > 0 : c < 0;
    }
    // Ties on every key return false, and stable_sort then keeps the scan order.
    return false;
  });
  std::vector<ResultRow> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// ---- Access paths.

bool Query::singleKeyOnPlanField(const scanPlan& plan) const {
  // True only when there is exactly one order key and it is the column of the plan's index.
  return order_bys_.size() == 1 && order_bys_[0].Field == fieldNameFromMeta(*table_, *plan.meta);
}

bool Query::needsSort(const std::optional<scanPlan>& plan) const {
  if (order_bys_.empty()) return false;
  if (!plan || !singleKeyOnPlanField(*plan)) return true;
  // Only the B+trees yield rows in key order (compose chains and time indexes do not promise it),
  // and key order is the sort order except for 2- and 4-byte numbers, whose keys order by bit
  // pattern while results sort by signed value.
  const std::uint8_t kind = plan->meta->IndexType;
  const bool tree = kind == IndexTypePrimary || kind == IndexTypeStr || kind == IndexTypeBTree;
  const FieldType type = fieldTypeFromMeta(*table_, *plan->meta) & 0x7F;
  return !tree || type == FieldType_2byte || type == FieldType_4byte;
}

Status Query::executeScan(const ImageCallback& fn, const std::optional<scanPlan>& plan) const {
  return plan ? indexScan(*plan, fn) : fullTableScan(fn);
}

Status Query::indexScan(const scanPlan& plan, const ImageCallback& fn) const {
  // A descending sort on the index column walks the index backwards, so rows arrive already in the
  // wanted order.
  const bool reverse = singleKeyOnPlanField(plan) && order_bys_[0].Descending;
  const RowFilter filter(plan.remainingCond.get(), *table_);
  std::optional<ConstByteSpan> start, end;
  if (plan.startKey) start = ConstByteSpan(*plan.startKey);
  if (plan.endKey) end = ConstByteSpan(*plan.endKey);
  auto deliver = [&](ConstByteSpan stored) {
    // Stored records carry an 8-byte prefix ahead of the row image; records shorter than that are
    // skipped, and scanning goes on.
    if (stored.size() < 8) return true;
    const ConstByteSpan image = stored.subspan(8);
    // A row the residual filter rejects returns true, so the walk goes on; otherwise the caller's
    // return decides whether to stop.
    return !filter.Match(image) || fn(image);
  };
  HandleDb& h = table_->handle();
  IndexMetaPage& dir = table_->indexMeta();
  if (plan.isPrimary) {
    return plan.handler->RangeScan(h, plan.meta->EntryPage, start, end, plan.startInclusive,
                                   plan.endInclusive, reverse, deliver);
  }
  // Entries of a secondary index start with an 8-byte big-endian primary key, which is resolved to
  // the stored row through the index directory.
  return plan.handler->RangeScan(h, plan.meta->EntryPage, start, end, plan.startInclusive,
                                 plan.endInclusive, reverse, [&](ConstByteSpan entry) {
                                   if (entry.size() < 8) return true;
                                   const std::optional<Bytes> stored =
                                       dir.ResolveByPK(LoadBE64(entry.data()));
                                   // A key that resolves to no row is skipped, and scanning goes
                                   // on.
                                   return !stored || deliver(*stored);
                                 });
}

Status Query::fullTableScan(const ImageCallback& fn) const {
  // Walks the first live primary or time index in directory order; without one, or without a
  // handler for it, the table reads as empty and the status is ok.
  const IndexMeta* primary = nullptr;
  for (const IndexMeta& meta : table_->indexMeta().metas()) {
    if (!meta.IsDead() && IsRowIndex(meta.IndexType)) {
      primary = &meta;
      break;
    }
  }
  if (primary == nullptr) return OkStatus();
  IndexHandler* handler = Compose().GetHandler(primary->IndexType);
  if (handler == nullptr) return OkStatus();
  HandleDb& h = table_->handle();
  const RowFilter filter(where_.get(), *table_);
  // Carries the caller's stop out of the per-page walk, so the loop over pages ends too.
  bool stopped = false;
  const ScanFn visit = [&](ConstByteSpan stored) {
    if (stored.size() < 8) return true;
    const ConstByteSpan image = stored.subspan(8);
    if (!filter.Match(image)) return true;
    stopped = !fn(image);
    return !stopped;
  };
  for (PageId page : handler->GetDataPageIDs(h, primary->EntryPage)) {
    VYKE_TRY(handler->ForEachDataPageRow(h, page, visit));
    if (stopped) break;
  }
  return OkStatus();
}

// ---- Runs.

Status Query::scanRows(const RowCallback& fn) const {
  // The whole run, callbacks included, is one operation: no commit runs in the middle of it, and
  // row operations called from a callback join it.
  OpScope scope(table_->opGate());
  VYKE_TRY(checkColumns());
  if (limit_ == 0) return OkStatus();
  const std::optional<scanPlan> plan = buildScanPlan();
  if (needsSort(plan)) {
    std::vector<ResultRow> rows;
    VYKE_TRY(executeScan(
        [&](ConstByteSpan image) {
          table_->deserializeRowInto(image, rows.emplace_back());
          return true;
        },
        plan));
    sortResults(rows, *table_, order_bys_);
    // Sorted runs slice after sorting. With 10 rows, offset 3 and limit 5, rows 3 through 7 are
    // delivered; with offset 12 nothing is.
    const std::size_t begin = offset_ > 0 ? static_cast<std::size_t>(offset_) : 0;
    if (begin >= rows.size()) return OkStatus();
    std::size_t end = rows.size();
    if (limit_ > 0 && static_cast<std::size_t>(limit_) < end - begin) {
      end = begin + static_cast<std::size_t>(limit_);
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (!fn(rows[i])) break;
    }
    return OkStatus();
  }
  // Streaming: rows skipped by the offset are not decoded; the limit stops the walk.
  const std::int64_t skip = std::max<std::int64_t>(offset_, 0);
  std::int64_t seen = 0;
  // One row is reused for every callback, so a callback that keeps a row must move it out (Find
  // does).
  ResultRow row;
  return executeScan(
      [&](ConstByteSpan image) {
        if (seen < skip) {
          ++seen;
          return true;
        }
        ++seen;
        table_->deserializeRowInto(image, row);
        if (!fn(row)) return false;
        // With offset 2 and limit 3, rows 1 and 2 are counted without being decoded and rows 3 to
        // 5 are delivered; after row 5, seen - skip is 3 and the walk stops.
        return !(limit_ > 0 && seen - skip >= limit_);
      },
      plan);
}

Status Query::Scan(const RowCallback& fn) const { return scanRows(fn); }

Result<std::vector<ResultRow>> Query::Find() const {
  std::vector<ResultRow> rows;
  VYKE_TRY(scanRows([&](ResultRow& row) {
    rows.push_back(std::move(row));
    return true;
  }));
  // The projection is applied after the whole run, so the filter and the sort keys still see every
  // column; an empty selection keeps them all.
  if (!select_cols_.empty()) {
    for (ResultRow& row : rows) {
      std::erase_if(row, [&](const FieldValue& v) {
        return std::find(select_cols_.begin(), select_cols_.end(), v.FieldName) ==
               select_cols_.end();
      });
    }
  }
  return rows;
}

Result<std::int64_t> Query::Count() const {
  // Order does not change how many rows offset and limit leave, so Count never sorts or decodes.
  OpScope scope(table_->opGate());
  VYKE_TRY(checkColumns());
  if (limit_ == 0) return std::int64_t{0};
  const std::optional<scanPlan> plan = buildScanPlan();
  const std::int64_t skip = std::max<std::int64_t>(offset_, 0);
  std::int64_t seen = 0;
  VYKE_TRY(executeScan(
      [&](ConstByteSpan) {
        ++seen;
        // Stops once the limit past the offset is reached. With offset 2 and limit 3, the walk
        // ends at the fifth row.
        return !(limit_ > 0 && seen > skip && seen - skip >= limit_);
      },
      plan));
  // Fewer rows than the offset give 0. The min keeps the count within the limit even when the scan
  // ended exactly at it.
  std::int64_t n = std::max<std::int64_t>(seen - skip, 0);
  if (limit_ > 0) n = std::min(n, limit_);
  return n;
}

// The name is qualified because the member function Query hides the class name inside Table.
Query Table::Query() { return core::Query(*this); }

}  // namespace vyke::core
