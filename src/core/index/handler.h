// The index handler contract: every index kind is reached through `IndexHandler`, looked up by
// its index type code in the registry. Handlers keep no state; all state is in the pages reached
// through the handle, and in the index's entry page (root or first page), which operations that
// can change it take by reference.
//
// What each kind gives back:
//   kind (types)             Search / RangeScan items        GetDataPageIDs / ReadDataPageRows
//   PrimaryHandler (2)       stored rows, in key order       data pages in key order / live rows
//   TimeIndexHandler (1)     stored rows, page by page       pages named by entries / live rows
//   BTreeHandler (3, 5)      8-byte row keys, in key order   empty / empty
//   ComposeChainHandler (4)  8-byte row keys                 empty / empty
// A stored row is the 8-byte big-endian row key followed by the row image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/page/page.h"

namespace vyke::core {

// Receives one item of a scan. The span is valid only during the call (it may point into a
// cached page). Return false to stop the scan; the scan then reports success.
using ScanFn = std::function<bool(ConstByteSpan item)>;

// An index kind whose pages are never released by ReleasePages (it is never built in steps).
inline constexpr ErrorKind ErrReleaseUnsupported{"index kind cannot release its pages"};

class IndexHandler {
 public:
  virtual ~IndexHandler() = default;

  // Removes the entry of the row with key `indexKey` (the first `keyLen` bytes) and row key
  // `pkID`. Kinds that hold one entry per key value (secondary trees with equal keys) use `pkID`
  // to remove exactly this row's entry; 0 means "any entry with this key". ErrNotFound when there
  // is none.
  virtual Status Delete(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, int keyLen,
                        std::uint64_t pkID) = 0;
  // Data pages of the index in its order (empty for kinds that hold no rows).
  virtual std::vector<PageId> GetDataPageIDs(HandleDb& h, PageId entryPage) = 0;
  // Adds the row; returns the entry page after the insert (also stored in `entryPage`).
  virtual Result<PageId> Insert(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey,
                                std::uint64_t pkID, ConstByteSpan rowData, int keyLen) = 0;
  // Items with startKey <= key <= endKey (each bound optional, inclusive or not), ascending, or
  // descending when `reverse`.
  virtual Status RangeScan(HandleDb& h, PageId entryPage, std::optional<ConstByteSpan> startKey,
                           std::optional<ConstByteSpan> endKey, bool startInclusive,
                           bool endInclusive, bool reverse, const ScanFn& fn) = 0;
  // All live stored rows of one data page (empty for kinds that hold no rows, or on a read error).
  virtual std::vector<Bytes> ReadDataPageRows(HandleDb& h, PageId dpID) = 0;
  // Streams the live stored rows of one data page without copying them; same rows as
  // ReadDataPageRows.
  virtual Status ForEachDataPageRow(HandleDb& h, PageId dpID, const ScanFn& fn) {
    for (const Bytes& row : ReadDataPageRows(h, dpID)) {
      if (!fn(row)) break;
    }
    return OkStatus();
  }
  // The item for `indexKey`, or nullopt when absent (page read errors read as absent).
  virtual std::optional<Bytes> Search(HandleDb& h, PageId entryPage, ConstByteSpan indexKey,
                                      int keyLen) = 0;
  // Replaces the row `pkID`, whose old key was `oldKey`, by `rowData` (secondary kinds: old entry
  // out, new entry in, the new key taken by the caller from the new row and passed in
  // `newKey`).
  virtual Status Update(HandleDb& h, PageId& entryPage, ConstByteSpan oldKey, ConstByteSpan newKey,
                        ConstByteSpan rowData, std::uint64_t pkID, int keyLen) = 0;
  // Frees some of the index's pages, about `maxPages` (at least one) when it has that many, and
  // returns the entry page of the pages that remain (0 once none do). What remains is no index a
  // reader may use any more, only the input of the next call: an index given up half-built is
  // released in steps small enough for each to be committed on its own, and a crash between
  // steps leaves an entry page from which the next call carries on. A page that is not of the
  // index's kind is not freed: the call fails with ErrReleaseUnsupported or the read error.
  virtual Result<PageId> ReleasePages(HandleDb& h, PageId entryPage, std::size_t maxPages) {
    if (entryPage == 0) return PageId{0};
    return Error(ErrReleaseUnsupported);
  }
};

}  // namespace vyke::core
