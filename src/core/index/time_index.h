// The time index (index type 1): the primary index of a time-series table. It stores the rows
// itself, in row data pages, and keeps a chain of index pages whose entries map a start time to
// the data page holding the rows from that time on (layouts in
// core/index/timedatapage/time_data_page.h). `entryPage` is the chain's first page (0 = empty
// index); it is set by the first insert and never changes afterwards.
//
// Placement: a new row goes to the data page of the entry with the latest time not after the
// row's, over the whole chain (the earliest entry for a row earlier than all of them); when that
// page is full, a new data page is started and its entry (keyed by the row's time) goes in order
// into the first index page with room, or onto a new index page linked after the last one.
// Rows arrive roughly in time order, so lookups by time find a row on the page its time locates;
// rows placed otherwise (out of order, or moved by an update) are still found by a fallback over
// the pages whose entries are not after the time sought.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "core/index/chain.h"
#include "core/index/handler.h"
#include "core/index/timedatapage/time_data_page.h"

namespace vyke::core {

// The registry's entry object for time indexes.
class IndexTimeEntry final : public IEntry {
 public:
  IDateEntry& DataEntry() override;
};

// How many data pages a time range reaches, of how many the index has (an estimate: a page is
// counted by its entry's time).
struct TimeRangeSize {
  std::size_t in_range = 0;
  std::size_t pages = 0;
};

class TimeIndexHandler;

// Row lookups by row key in a time index, one after another (a query reading the rows that a
// secondary index names). Each answers what TimeIndexHandler::FindByPK answers without a time
// hint: the first live row with that key, data pages tried in chain order. Through the index's
// in-memory map (chain_memo.h) the pages whose row key bounds take in the key are found by a
// binary search over the bounds, sorted once per change of the pages, so a lookup reads the
// chain's index pages only on its first call and views one data page (kept for the next lookup):
// rows stored in arrival order, as a time series stores them, have row key bounds that do not
// overlap. Without a map every lookup is FindByPK's.
//
// The kept views are of pages as they were: whoever changes the index calls Reset before the
// next lookup.
class TimePKLookup {
 public:
  // `handle` must outlive the lookup.
  explicit TimePKLookup(HandleDb& handle) : h_(&handle) {}
  // The stored row (row key, then image) with row key `pk`, valid until the next call or Reset.
  std::optional<ConstByteSpan> Find(TimeIndexHandler& handler, PageId entryPage, std::uint64_t pk);
  void Reset();

 private:
  HandleDb* h_;
  bool no_map_ = false;  // since the last Reset, the map could not serve a lookup
  std::vector<std::pair<std::size_t, PageId>> candidates_;  // chain position, data page
  std::optional<DataPageView> page_;
  PageId page_id_ = 0;
  std::optional<Bytes> copy_;
};

class TimeIndexHandler final : public IndexHandler {
 public:
  // Deletes the row `pkID` (0 = the first row whose time is the first keyLen bytes of
  // `indexKey`). A data page left without live rows is given back and its entry removed.
  // ErrNotFound when no page has the row; an index page read error is returned.
  Status Delete(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, int keyLen,
                std::uint64_t pkID) override;
  // The data pages named by the entries, page by page and entry by entry.
  std::vector<PageId> GetDataPageIDs(HandleDb& h, PageId entryPage) override;
  // Stores the row (`pkID` big-endian, then `rowData`) as described above; `indexKey` is the
  // row's time (keyLen bytes). errRowTooLarge for a row that fits no data page, errShortIndexKey
  // for a key shorter than keyLen or than the chain's time keys; nothing is written then.
  Result<PageId> Insert(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, std::uint64_t pkID,
                        ConstByteSpan rowData, int keyLen) override;
  // Hands `fn` every live stored row whose time (compared byte by byte with the bounds, a proper
  // prefix first) lies within the bounds, in time order (descending when `reverse`; rows of equal
  // time in storage order). Rows too short to hold a time are left out.
  Status RangeScan(HandleDb& h, PageId entryPage, std::optional<ConstByteSpan> startKey,
                   std::optional<ConstByteSpan> endKey, bool startInclusive, bool endInclusive,
                   bool reverse, const ScanFn& fn) override;
  // Copies of the live stored rows of one data page; empty when it cannot be read.
  std::vector<Bytes> ReadDataPageRows(HandleDb& h, PageId dpID) override;
  // The same rows without copying them; a read error is returned.
  Status ForEachDataPageRow(HandleDb& h, PageId dpID, const ScanFn& fn) override;
  // A copy of the first live stored row whose time equals the first keyLen bytes of `indexKey`.
  std::optional<Bytes> Search(HandleDb& h, PageId entryPage, ConstByteSpan indexKey,
                              int keyLen) override;
  // Replaces the row `pkID` by `rowData`. In place when the new row keeps the row's time and is
  // not longer; otherwise the row moves (stored anew, then the old record deleted) so that every
  // lookup still finds it. `oldKey` (the row's time) only speeds up finding the row. ErrNotFound
  // when there is no row `pkID`; errRowTooLarge when the new row fits no data page (nothing
  // changes then).
  Status Update(HandleDb& h, PageId& entryPage, ConstByteSpan oldKey, ConstByteSpan newKey,
                ConstByteSpan rowData, std::uint64_t pkID, int keyLen) override;

  // By row key, for the index directory: a copy of the stored row `pkID`, and its deletion
  // (a data page left empty is given back and its entry removed; ErrNotFound when absent).
  // `timeHint`, when given, is the time the row had when last seen: the pages that time locates
  // are tried first, then every page.
  std::optional<Bytes> FindByPK(HandleDb& h, PageId entryPage, std::uint64_t pkID,
                                ConstByteSpan timeHint = {});
  Status DeleteByPK(HandleDb& h, PageId entryPage, std::uint64_t pkID);

  // The data pages a range of times reaches (by the index pages alone); nullopt when an index
  // page cannot be read.
  std::optional<TimeRangeSize> EstimateRange(HandleDb& h, PageId entryPage,
                                             std::optional<ConstByteSpan> startKey,
                                             std::optional<ConstByteSpan> endKey,
                                             bool startInclusive, bool endInclusive);

  // The page-level half (TimeDataPage).
  IDateEntry& getDataEntry();
};

}  // namespace vyke::core
