// The primary index handler (index type 2): rows stored in data pages behind the primary-key
// B+tree. The tree maps each row's 8-byte big-endian row key to the data page holding the row;
// the entry page is the tree's root (0 = empty). The tree is always keyed by the row key: index
// keys given to Search, Delete and RangeScan are row keys (8 bytes big-endian), and rows are
// matched on their 8-byte row-key prefix, whatever the table's first column holds.
//
// Invariant kept by every operation: each live row has exactly one tree entry, naming the page
// that holds it, and no entry outlives its row. Deleting a row removes its entry; a data page is
// released once its last row is deleted, when no entry names it any more.
#pragma once

#include "core/index/handler.h"

namespace vyke::core {

// An insert whose row key already names a live row; nothing is written.
inline constexpr ErrorKind ErrDuplicateRowKey{"row key already exists"};

class PrimaryHandler final : public IndexHandler {
 public:
  // Removes the row with row key `pkID`, or, when pkID is 0, with the row key in the first 8
  // bytes of `indexKey`. ErrNotFound when there is none (also for an empty tree or a key shorter
  // than 8 bytes).
  Status Delete(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, int keyLen,
                std::uint64_t pkID) override;
  // The data pages named by the tree, in key order, each once.
  std::vector<PageId> GetDataPageIDs(HandleDb& h, PageId entryPage) override;
  // Stores pkID (8 bytes big-endian) followed by `rowData`; `indexKey` and `keyLen` are not used.
  Result<PageId> Insert(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, std::uint64_t pkID,
                        ConstByteSpan rowData, int keyLen) override;
  // Stored rows with row keys in range, in key order (descending when `reverse`).
  Status RangeScan(HandleDb& h, PageId entryPage, std::optional<ConstByteSpan> startKey,
                   std::optional<ConstByteSpan> endKey, bool startInclusive, bool endInclusive,
                   bool reverse, const ScanFn& fn) override;
  // Copies of the live stored rows of a data page; empty when it cannot be read.
  std::vector<Bytes> ReadDataPageRows(HandleDb& h, PageId dpID) override;
  // The live stored rows of a data page, straight from the cached page. The page's read error is
  // returned (ReadDataPageRows would give an empty list).
  Status ForEachDataPageRow(HandleDb& h, PageId dpID, const ScanFn& fn) override;
  // The stored row whose row key is the first 8 bytes of `indexKey`.
  std::optional<Bytes> Search(HandleDb& h, PageId entryPage, ConstByteSpan indexKey,
                              int keyLen) override;
  // Replaces the stored row of `pkID` in place by pkID + rowData; `oldKey`, `newKey` and `keyLen`
  // are not used and the entry page never changes. ErrNotFound when the tree or the row is absent;
  // errRowTooLarge (nothing changed) when the new row is longer than the stored one.
  Status Update(HandleDb& h, PageId& entryPage, ConstByteSpan oldKey, ConstByteSpan newKey,
                ConstByteSpan rowData, std::uint64_t pkID, int keyLen) override;

  // Appends the stored row `storeRowData` (its row key first) to the data page named by the last
  // entry of the leaf `indexKey` routes to when that page has room for it, else to a new data
  // page, and enters `indexKey` into the tree. Returns the new root, also stored in `entryPage`.
  // Errors, with nothing written: errRowTooLarge when the row cannot fit even on an empty page;
  // ErrDuplicateRowKey when the key is already in the tree. A tree error is returned as is; the
  // row is then kept only if its key made it into the tree.
  Result<PageId> insertPrebuilt(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey,
                                ConstByteSpan storeRowData);
  // Delete of the row with row key `pkID`.
  Status DeleteByPK(HandleDb& h, PageId& entryPage, std::uint64_t pkID);

 private:
  Result<PageId> insertParts(HandleDb& h, PageId& entryPage, ConstByteSpan key, ConstByteSpan head,
                             ConstByteSpan tail);
  Status deleteRow(HandleDb& h, PageId& entryPage, ConstByteSpan pkKeyBE);
};

}  // namespace vyke::core
