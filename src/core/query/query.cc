// Query execution: access paths, streaming with offset and limit, sorting, Find and Count.
#include "core/query/query.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <typeinfo>
#include <unordered_set>

#include "core/catalog/table.h"
#include "core/index/btree/bt_lookup.h"
#include "core/index/btree/bt_scan.h"
#include "core/index/btree/bt_tree.h"
#include "core/index/btree/sbt_tree.h"
#include "core/index/btree_handler.h"
#include "core/index/primary_handler.h"
#include "core/index/registry.h"
#include "core/index/time_index.h"
#include "core/query/query_sort.h"

namespace vyke::core {
namespace {

bool IsRowIndex(std::uint8_t type) { return type == IndexTypePrimary || type == IndexTypeTime; }

// The table's first live row index (the one whose rows ResolveByPK reads), or null.
const IndexMeta* FirstRowIndex(const Table& table) {
  for (const IndexMeta& meta : table.indexMeta().metas()) {
    if (!meta.IsDead() && IsRowIndex(meta.IndexType)) return &meta;
  }
  return nullptr;
}

// The rows of a run of row keys, each as IndexMetaPage::ResolveByPK gives it. Where the rows live
// in a primary tree, the lookups keep the tree's path and the last data page between them
// (BTreePKLookup), and everything is looked at afresh once the table has changed.
class RowFetch {
 public:
  explicit RowFetch(Table& table)
      : table_(&table), lookup_(table.handle()), time_lookup_(table.handle()) {}

  // The stored row (row key, then image; at least 8 bytes), valid until the next call; nullopt
  // when ResolveByPK has none.
  std::optional<ConstByteSpan> Get(std::uint64_t key) {
    if (!ready_ || table_->changeCount() != seen_) {
      ready_ = true;
      seen_ = table_->changeCount();
      lookup_.Reset();
      time_lookup_.Reset();
      const IndexMeta* rows = FirstRowIndex(*table_);
      IndexHandler* handler = rows == nullptr ? nullptr : Compose().GetHandler(rows->IndexType);
      const bool tree = rows != nullptr && rows->IndexType == IndexTypePrimary &&
                        dynamic_cast<PrimaryHandler*>(handler);
      primary_ = tree ? rows : nullptr;
      time_handler_ = rows != nullptr && rows->IndexType == IndexTypeTime
                          ? dynamic_cast<TimeIndexHandler*>(handler)
                          : nullptr;
      time_ = time_handler_ != nullptr ? rows : nullptr;
    }
    if (primary_ != nullptr) {
      const std::optional<ConstByteSpan> row = lookup_.Find(primary_->EntryPage, key);
      if (!row || row->size() < 8 || LoadBE64(row->data()) != key) return std::nullopt;
      return row;
    }
    if (time_ != nullptr) {
      const std::optional<ConstByteSpan> row =
          time_lookup_.Find(*time_handler_, time_->EntryPage, key);
      if (!row || row->size() < 8 || LoadBE64(row->data()) != key) return std::nullopt;
      return row;
    }
    copy_ = table_->indexMeta().ResolveByPK(key);
    if (!copy_) return std::nullopt;
    return ConstByteSpan(*copy_);
  }

 private:
  Table* table_;
  BTreePKLookup lookup_;
  TimePKLookup time_lookup_;
  bool ready_ = false;
  std::uint64_t seen_ = 0;              // the table's changeCount when last looked at
  const IndexMeta* primary_ = nullptr;  // the primary tree the rows live in, or null
  const IndexMeta* time_ = nullptr;     // else the time index they live in, or null
  TimeIndexHandler* time_handler_ = nullptr;
  std::optional<Bytes> copy_;           // the last row of ResolveByPK
};

}  // namespace

// ---- Building.

Query& Query::Where(CondPtr cond) {
  where_ = std::move(cond);
  return *this;
}
Query& Query::OrderBy(SortField key) {
  order_bys_.push_back(std::move(key));
  return *this;
}
Query& Query::OrderBy(std::string field, bool descending) {
  order_bys_.push_back(SortField{std::move(field), descending});
  return *this;
}
Query& Query::Limit(std::int64_t n) {
  limit_ = n;
  return *this;
}
Query& Query::WeighCosts(bool on) {
  weigh_costs_ = on;
  return *this;
}
Query& Query::SortMemory(std::size_t bytes) {
  sort_memory_ = bytes;
  return *this;
}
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
  for (const FieldValue& v : row) {
    if (v.FieldName == field) return &v.Value;
  }
  return nullptr;
}

int compareFieldValues(const TypedValue& a, const TypedValue& b) {
  if (a.index() != b.index()) return 0;
  switch (KindOf(a)) {
    case ValueKind::kU8:
      return ThreeWay(std::get<std::uint8_t>(a), std::get<std::uint8_t>(b));
    case ValueKind::kI16:
      return ThreeWay(std::get<std::int16_t>(a), std::get<std::int16_t>(b));
    case ValueKind::kI32:
      return ThreeWay(std::get<std::int32_t>(a), std::get<std::int32_t>(b));
    case ValueKind::kU64:
      return ThreeWay(std::get<std::uint64_t>(a), std::get<std::uint64_t>(b));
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
  const std::vector<std::size_t> order = SortOrder(rows, table, keys);
  std::vector<ResultRow> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

namespace {

// The rows of primary index `meta` within the bounds, resumed after a change (see the top), for
// any bool(ConstByteSpan) callable. The rows of a PrimaryHandler's tree come from the tree's scan
// template, so a row reaches `fn` without a call through std::function; other handlers scan
// through their RangeScan.
template <typename Fn>
Status WalkPrimary(Table& table, const Condition* where, const IndexMeta& meta,
                   IndexHandler& handler, std::optional<Bytes> start, std::optional<Bytes> end,
                   bool startInclusive, bool endInclusive, bool reverse, Fn& fn) {
  HandleDb& h = table.handle();
  const bool tree = typeid(handler) == typeid(PrimaryHandler);
  std::array<std::byte, 8> last{};
  while (true) {
    const std::uint64_t before = table.changeCount();
    const RowFilter filter(where, table);
    bool changed = false;
    std::optional<ConstByteSpan> s, e;
    if (start) s = ConstByteSpan(*start);
    if (end) e = ConstByteSpan(*end);
    // Inlined into the tree's scan loop, filter and all: it runs once per row.
    auto visit = [&](ConstByteSpan stored) __attribute__((always_inline)) {
      if (stored.size() < 8) return true;
      if (!filter.Match(stored.subspan(8))) return true;
      std::copy_n(stored.begin(), 8, last.begin());
      if (!fn(stored)) return false;
      changed = table.changeCount() != before;
      return !changed;
    };
    // meta.EntryPage is read afresh for every round: the callback may have given the tree a new
    // root.
    VYKE_TRY(tree ? BTreePKScanRows(meta.EntryPage, h, s, e, startInclusive, endInclusive, reverse,
                                    visit)
                  : handler.RangeScan(h, meta.EntryPage, s, e, startInclusive, endInclusive,
                                      reverse, visit));
    if (!changed) return OkStatus();
    // Rows keep their row key for life, so the rest of the walk is the rows past the last one
    // seen: a tighter bound than the one it replaces.
    if (reverse) {
      end = Bytes(last.begin(), last.end());
      endInclusive = false;
    } else {
      start = Bytes(last.begin(), last.end());
      startInclusive = false;
    }
  }
}

}  // namespace

// ---- Access paths.

bool WithinOneSign(const Table& table, const scanPlan& plan) {
  const FieldType type = fieldTypeFromMeta(table, *plan.meta) & 0x7F;
  if (type != FieldType_1byte && type != FieldType_8byte) return true;
  const bool low_top = plan.startKey && !plan.startKey->empty()
                           ? (static_cast<std::uint8_t>((*plan.startKey)[0]) & 0x80) != 0
                           : false;
  const bool high_top = plan.endKey && !plan.endKey->empty()
                            ? (static_cast<std::uint8_t>((*plan.endKey)[0]) & 0x80) != 0
                            : true;
  return low_top == high_top;
}

bool CountsByEntries(const Table& table, const scanPlan& plan) {
  // The whole filter is on the index's keys, a number column's stored bits, which order and
  // compare as the filter does: each entry in range is one qualifying row.
  if (plan.isUnion() || !plan.exact || plan.isPrimary) return false;
  if (!plan.keys.empty() && typeid(*plan.handler) != typeid(BTreeHandler)) return false;
  const FieldType type = fieldTypeFromMeta(table, *plan.meta) & 0x7F;
  return type >= FieldType_1byte && type <= FieldType_8byte;
}

bool Query::singleKeyOnPlanField(const scanPlan& plan) const {
  return order_bys_.size() == 1 && order_bys_[0].Field == fieldNameFromMeta(*table_, *plan.meta);
}

bool Query::needsSort(const std::optional<scanPlan>& plan) const {
  if (order_bys_.empty()) return false;
  if (!plan || plan->isUnion() || !singleKeyOnPlanField(*plan)) return true;
  // Keys order numbers unsigned: the signed order only within one sign, or read sign by sign.
  if (order_bys_[0].Signed && !plan->signedSplit && !WithinOneSign(*table_, *plan)) return true;
  // Only the B+trees yield rows in key order (compose chains and time indexes do not promise it),
  // and key order is the sort order except for 2- and 4-byte numbers, whose keys order by bit
  // pattern while results sort by signed value.
  const std::uint8_t kind = plan->meta->IndexType;
  const bool tree = kind == IndexTypePrimary || kind == IndexTypeStr || kind == IndexTypeBTree;
  const FieldType type = fieldTypeFromMeta(*table_, *plan->meta) & 0x7F;
  if (!tree) return true;
  return (type == FieldType_2byte || type == FieldType_4byte) && !order_bys_[0].Unsigned;
}

Status Query::executeScan(const ImageCallback& fn, const std::optional<scanPlan>& plan) const {
  return scanStored(plan, [&](ConstByteSpan stored) { return fn(stored.subspan(8)); });
}

Status Query::indexScan(const scanPlan& plan, const ImageCallback& fn) const {
  return executeScan(fn, plan);
}

Status Query::fullTableScan(const ImageCallback& fn) const { return executeScan(fn, std::nullopt); }

template <typename Fn>
Status Query::scanStored(const std::optional<scanPlan>& plan, Fn&& fn) const {
  // The walks of a primary tree take `fn` as it is; the other paths through a ScanFn.
  if (plan) {
    if (!plan->isUnion() && plan->meta->IndexType == IndexTypePrimary) {
      const bool reverse = singleKeyOnPlanField(*plan) && order_bys_[0].Descending;
      return WalkPrimary(*table_, where_.get(), *plan->meta, *plan->handler, plan->startKey,
                         plan->endKey, plan->startInclusive, plan->endInclusive, reverse, fn);
    }
    return otherIndexStored(*plan, ScanFn(std::ref(fn)));
  }
  // A full scan walks the table's first live row index.
  const IndexMeta* rows = FirstRowIndex(*table_);
  if (rows == nullptr) return OkStatus();
  IndexHandler* handler = Compose().GetHandler(rows->IndexType);
  if (handler == nullptr) return OkStatus();
  if (rows->IndexType == IndexTypePrimary) {
    return WalkPrimary(*table_, where_.get(), *rows, *handler, std::nullopt, std::nullopt, true,
                       true, false, fn);
  }
  return walkDataPages(*rows, *handler, ScanFn(std::ref(fn)));
}

Status Query::otherIndexStored(const scanPlan& plan, const ScanFn& fn) const {
  if (plan.isUnion()) return unionStored(plan, fn);
  const bool reverse = singleKeyOnPlanField(plan) && order_bys_[0].Descending;
  const RowFilter filter(where_.get(), *table_);
  std::optional<ConstByteSpan> start, end;
  if (plan.startKey) start = ConstByteSpan(*plan.startKey);
  if (plan.endKey) end = ConstByteSpan(*plan.endKey);
  HandleDb& h = table_->handle();
  IndexMetaPage& dir = table_->indexMeta();
  if (plan.isPrimary) {
    // A time index hands over rows from the pages it viewed before the first callback: once the
    // table has changed, each row is read again as it is now (and left out when it is gone).
    const std::uint64_t before = table_->changeCount();
    return plan.handler->RangeScan(h, plan.meta->EntryPage, start, end, plan.startInclusive,
                                   plan.endInclusive, reverse, [&](ConstByteSpan stored) {
                                     if (stored.size() < 8) return true;
                                     std::optional<Bytes> now;
                                     if (table_->changeCount() != before) {
                                       now = dir.RefreshRow(*table_, LoadBE64(stored.data()),
                                                            stored.subspan(8));
                                       if (!now || now->size() < 8) return true;
                                       stored = *now;
                                     }
                                     return !filter.Match(stored.subspan(8)) || fn(stored);
                                   });
  }
  RowFetch rows(*table_);
  // One row named by an entry: read by row key and tested against the whole filter.
  auto deliver = [&](std::uint64_t pk) {
    const std::optional<ConstByteSpan> stored = rows.Get(pk);
    if (!stored || stored->size() < 8) return true;
    return !filter.Match(stored->subspan(8)) || fn(*stored);
  };
  if (typeid(*plan.handler) != typeid(BTreeHandler)) {
    return plan.handler->RangeScan(h, plan.meta->EntryPage, start, end, plan.startInclusive,
                                   plan.endInclusive, reverse, [&](ConstByteSpan entry) {
                                     if (entry.size() < 8) return true;
                                     return deliver(LoadBE64(entry.data()));
                                   });
  }
  // A B-tree's entries hold the key: one outside the filter's key set names a row that is not
  // read. Backwards, rows of one key still come in row key order (ties keep the order of a full
  // scan): at the first entry of each key met, that key's entries are read forwards.
  const PageId root = plan.meta->EntryPage;
  const auto key_of = [](ConstByteSpan entry) { return entry.first(entry.size() - 8); };
  bool stopped = false;
  // The entries within one pair of bounds, in the direction of the scan.
  const auto walk = [&](std::optional<ConstByteSpan> lo, bool lo_inc, std::optional<ConstByteSpan> hi,
                        bool hi_inc) -> Status {
    if (!reverse) {
      return SBTRangeScanEntries(root, h, lo, hi, lo_inc, hi_inc, false, [&](ConstByteSpan entry) {
        if (entry.size() < 8) return true;
        if (!plan.keys.empty() && !KeyInSet(key_of(entry), plan.keys)) return true;
        if (deliver(LoadBE64(entry.data() + entry.size() - 8))) return true;
        stopped = true;
        return false;
      });
    }
    Bytes current;
    bool any = false;
    Status inner = OkStatus();
    VYKE_TRY(SBTRangeScanEntries(root, h, lo, hi, lo_inc, hi_inc, true, [&](ConstByteSpan entry) {
      if (entry.size() < 8) return true;
      const ConstByteSpan key = key_of(entry);
      if (any && std::ranges::equal(key, ConstByteSpan(current))) return true;
      any = true;
      current.assign(key.begin(), key.end());
      if (!plan.keys.empty() && !KeyInSet(key, plan.keys)) return true;
      inner = SBTRangeScan(root, h, ConstByteSpan(current), ConstByteSpan(current), true, true,
                           false, [&](ConstByteSpan pk) {
                             if (pk.size() < 8) return true;
                             if (deliver(LoadBE64(pk.data()))) return true;
                             stopped = true;
                             return false;
                           });
      return inner.has_value() && !stopped;
    }));
    return inner;
  };
  if (!plan.signedSplit) return walk(start, plan.startInclusive, end, plan.endInclusive);
  // A signed order over keys of both signs: the keys with the top bit set (the negative numbers)
  // come first in ascending order, last in descending order.
  const std::size_t width = GetSize(fieldTypeFromMeta(*table_, *plan.meta) & 0x7F);
  Bytes neg_lo(width, std::byte{0}), pos_hi(width, std::byte{0xFF});
  neg_lo[0] = std::byte{0x80};
  pos_hi[0] = std::byte{0x7F};
  const auto before = [](ConstByteSpan a, ConstByteSpan b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  // Negative half: from max(start, 0x80..) to end; positive half: from start to min(end, 0x7F..).
  const bool neg_lo_wins = !start || before(*start, neg_lo);
  const bool pos_hi_wins = !end || before(pos_hi, *end);
  const bool has_neg = !end || !before(*end, neg_lo);
  const bool has_pos = !start || !before(pos_hi, *start);
  const auto negative = [&]() -> Status {
    if (!has_neg) return OkStatus();
    return walk(neg_lo_wins ? std::optional<ConstByteSpan>(neg_lo) : start,
                neg_lo_wins || plan.startInclusive, end, plan.endInclusive);
  };
  const auto positive = [&]() -> Status {
    if (!has_pos) return OkStatus();
    return walk(start, plan.startInclusive,
                pos_hi_wins ? std::optional<ConstByteSpan>(pos_hi) : end,
                pos_hi_wins || plan.endInclusive);
  };
  VYKE_TRY(reverse ? positive() : negative());
  if (stopped) return OkStatus();
  return reverse ? negative() : positive();
}

Status Query::unionStored(const scanPlan& plan, const ScanFn& fn) const {
  HandleDb& h = table_->handle();
  // Primary trees hand over stored rows, other indexes entries; both begin with the row key.
  std::vector<std::uint64_t> keys;
  for (const scanPlan& side : plan.unionOf) {
    std::optional<ConstByteSpan> start, end;
    if (side.startKey) start = ConstByteSpan(*side.startKey);
    if (side.endKey) end = ConstByteSpan(*side.endKey);
    VYKE_TRY(side.handler->RangeScan(h, side.meta->EntryPage, start, end, side.startInclusive,
                                     side.endInclusive, false, [&](ConstByteSpan item) {
                                       if (item.size() >= 8) keys.push_back(LoadBE64(item.data()));
                                       return true;
                                     }));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Each row is read by its key when its turn comes: as it is then, and not at all once deleted.
  RowFetch rows(*table_);
  std::uint64_t seen_changes = table_->changeCount();
  std::optional<RowFilter> filter(std::in_place, where_.get(), *table_);
  for (const std::uint64_t key : keys) {
    if (table_->changeCount() != seen_changes) {
      // A column added by a callback is not in the filter's positions yet.
      seen_changes = table_->changeCount();
      filter.emplace(where_.get(), *table_);
    }
    const std::optional<ConstByteSpan> stored = rows.Get(key);
    if (!stored || stored->size() < 8) continue;
    if (!filter->Match(stored->subspan(8))) continue;
    if (!fn(*stored)) return OkStatus();
  }
  return OkStatus();
}

Status Query::walkDataPages(const IndexMeta& meta, IndexHandler& handler, const ScanFn& fn) const {
  HandleDb& h = table_->handle();
  std::vector<PageId> pages = handler.GetDataPageIDs(h, meta.EntryPage);
  std::unordered_set<PageId> finished;  // pages read to their end
  // Row keys met on the page being read: those before the last change (sorted, for lookup) and
  // those since. Only a page read again after a change needs them.
  std::vector<std::uint64_t> met_before, met_since;
  std::size_t i = 0;
  while (i < pages.size()) {
    const PageId page = pages[i];
    if (finished.count(page) != 0) {
      ++i;
      continue;
    }
    const std::uint64_t before = table_->changeCount();
    const RowFilter filter(where_.get(), *table_);
    bool changed = false, stopped = false;
    VYKE_TRY(handler.ForEachDataPageRow(h, page, [&](ConstByteSpan stored) {
      if (stored.size() < 8) return true;
      const std::uint64_t pk = LoadBE64(stored.data());
      if (std::binary_search(met_before.begin(), met_before.end(), pk)) return true;
      met_since.push_back(pk);
      if (!filter.Match(stored.subspan(8))) return true;
      if (!fn(stored)) {
        stopped = true;
        return false;
      }
      changed = table_->changeCount() != before;
      return !changed;
    }));
    if (stopped) return OkStatus();
    if (!changed) {
      finished.insert(page);
      met_before.clear();
      met_since.clear();
      ++i;
      continue;
    }
    // Pages may have been given back, added or emptied. Data pages keep their order in the list
    // (entries never move to another index page), so the walk goes on in the current list from
    // the first page that was still ahead of it, the current one included.
    std::vector<PageId> now = handler.GetDataPageIDs(h, meta.EntryPage);
    const std::unordered_set<PageId> ahead(pages.begin() + static_cast<std::ptrdiff_t>(i),
                                           pages.end());
    std::size_t from = now.size();
    for (std::size_t k = 0; k < now.size(); ++k) {
      if (ahead.count(now[k]) != 0) {
        from = k;
        break;
      }
    }
    pages.assign(now.begin() + static_cast<std::ptrdiff_t>(from), now.end());
    i = 0;
    met_before.insert(met_before.end(), met_since.begin(), met_since.end());
    met_since.clear();
    std::sort(met_before.begin(), met_before.end());
  }
  return OkStatus();
}

// ---- Runs.

Status Query::scanRows(const RowCallback& fn, const ImageCallback* image_fn) const {
  // The whole run, callbacks included, is one operation: no commit runs in the middle of it, and
  // row operations called from a callback join it (the walks find their place again after them).
  OpScope scope(table_->opGate());
  VYKE_TRY(checkColumns());
  if (limit_ == 0) return OkStatus();
  const std::optional<scanPlan> plan = buildScanPlan();
  if (needsSort(plan)) {
    const std::size_t begin = offset_ > 0 ? static_cast<std::size_t>(offset_) : 0;
    // Once a callback has changed the table, each row still to come is read again as it is now:
    // one deleted since is left out, one changed since is tested again and handed over as it is.
    const std::uint64_t before = table_->changeCount();
    std::size_t at = 0;  // position in the sorted order
    auto deliver = [&](std::uint64_t row_key, ResultRow& row) {
      if (at++ < begin) return true;
      if (table_->changeCount() != before) {
        const std::optional<Bytes> now = table_->indexMeta().RefreshRow(*table_, row_key, {});
        if (!now || now->size() < 8) return true;
        const ConstByteSpan image = ConstByteSpan(*now).subspan(8);
        if (!RowFilter(where_.get(), *table_).Match(image)) return true;
        table_->deserializeRowInto(image, row);
      }
      return fn(row);
    };
    if (limit_ > 0) {
      // Only the rows up to offset + limit can be returned: keep those, not the whole result.
      const std::size_t limit = static_cast<std::size_t>(limit_);
      const std::size_t keep = limit > SIZE_MAX - begin ? SIZE_MAX : begin + limit;
      const SortKeys keys(*table_, order_bys_);
      TopRows top(keys, keep);
      VYKE_TRY(scanStored(plan, [&](ConstByteSpan stored) {
        top.Offer(*table_, stored);
        return true;
      }));
      std::vector<ResultRow> rows;
      std::vector<std::uint64_t> row_keys;  // parallel to rows
      top.Take(rows, row_keys);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!deliver(row_keys[i], rows[i])) break;
      }
      return OkStatus();
    }
    // Every row: sorted in bounded memory, spilling runs to a scratch file when they are many.
    OpGate* gate = table_->opGate();
    SpillSort sort(*table_, order_bys_,
                   gate != nullptr ? SpillSort::ScratchOpener([gate] { return gate->OpenScratch(); })
                                   : SpillSort::ScratchOpener(),
                   sort_memory_);
    Status added = OkStatus();
    VYKE_TRY(scanStored(plan, [&](ConstByteSpan stored) {
      added = sort.Add(stored);
      return added.has_value();
    }));
    VYKE_TRY(added);
    return sort.Finish(deliver);
  }
  // Streaming: rows skipped by the offset are not decoded; the limit stops the walk.
  const std::int64_t skip = std::max<std::int64_t>(offset_, 0);
  std::int64_t seen = 0;
  ResultRow row;
  return scanStored(plan, [&](ConstByteSpan stored) {
    if (seen < skip) {
      ++seen;
      return true;
    }
    ++seen;
    if (image_fn != nullptr) {
      if (!(*image_fn)(stored.subspan(8))) return false;
    } else {
      table_->deserializeRowInto(stored.subspan(8), row);
      if (!fn(row)) return false;
    }
    return !(limit_ > 0 && seen - skip >= limit_);
  });
}

// Scan, Find and Count hold the scope around the whole run so that a page that could not be read,
// wherever the index code below took it for an absent entry, fails the query instead of leaving
// rows out of a successful answer.
Status Query::Scan(const RowCallback& fn) const {
  OpScope scope(table_->opGate());
  return scope.Keep(scanRows(fn, nullptr));
}

Status Query::ScanImages(const ImageCallback& image_fn, const RowCallback& row_fn) const {
  OpScope scope(table_->opGate());
  return scope.Keep(scanRows(row_fn, &image_fn));
}

Result<std::vector<ResultRow>> Query::Find() const {
  OpScope scope(table_->opGate());
  std::vector<ResultRow> rows;
  VYKE_TRY(scope.Keep(scanRows(
      [&](ResultRow& row) {
        rows.push_back(std::move(row));
        return true;
      },
      nullptr)));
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
  // A filter its index decides is counted on the index's entries, whatever reading the rows
  // would cost.
  std::optional<scanPlan> plan = filterPlan(true);
  const bool by_entries = plan && CountsByEntries(*table_, *plan);
  if (!by_entries) plan = buildScanPlan(true);
  const std::int64_t skip = std::max<std::int64_t>(offset_, 0);
  std::int64_t seen = 0;
  const IndexMeta* rows = FirstRowIndex(*table_);
  if (!plan && where_ == nullptr && limit_ < 0 && rows != nullptr &&
      rows->IndexType == IndexTypePrimary &&
      dynamic_cast<PrimaryHandler*>(Compose().GetHandler(rows->IndexType)) != nullptr) {
    // Every row of a primary tree, with no filter and no limit that would end the walk early:
    // the walk of a full scan, counting rows instead of handing them over.
    VYKE_ASSIGN_OR_RETURN(const std::uint64_t n, BTreePKCount(rows->EntryPage, table_->handle()));
    seen = static_cast<std::int64_t>(n);
  } else if (by_entries) {
    std::optional<ConstByteSpan> start, end;
    if (plan->startKey) start = ConstByteSpan(*plan->startKey);
    if (plan->endKey) end = ConstByteSpan(*plan->endKey);
    auto count = [&](ConstByteSpan entry) {
      if (entry.size() < 8) return true;
      if (!plan->keys.empty() && !KeyInSet(entry.first(entry.size() - 8), plan->keys)) return true;
      ++seen;
      return !(limit_ > 0 && seen > skip && seen - skip >= limit_);
    };
    HandleDb& h = table_->handle();
    VYKE_TRY(plan->keys.empty()
                 ? plan->handler->RangeScan(h, plan->meta->EntryPage, start, end,
                                            plan->startInclusive, plan->endInclusive, false, count)
                 : SBTRangeScanEntries(plan->meta->EntryPage, h, start, end, plan->startInclusive,
                                       plan->endInclusive, false, count));
  } else {
    VYKE_TRY(scanStored(plan, [&](ConstByteSpan) {
      ++seen;
      return !(limit_ > 0 && seen > skip && seen - skip >= limit_);
    }));
  }
  std::int64_t n = std::max<std::int64_t>(seen - skip, 0);
  if (limit_ > 0) n = std::min(n, limit_);
  return scope.Keep(Result<std::int64_t>(n));
}

Query Table::Query() { return core::Query(*this); }

}  // namespace vyke::core
