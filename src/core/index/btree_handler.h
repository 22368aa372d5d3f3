// The handler of secondary B+tree indexes (index types 3 and 5): one tree entry per indexed row,
// the index key followed by the row's 8-byte big-endian row key; the entry page is the tree's
// root. Search and RangeScan give 8-byte big-endian row keys; the handler holds no rows, so
// GetDataPageIDs and ReadDataPageRows are empty. Stateless: one instance serves every index.
//
// Keys: the tree key of an index is the first `keyLen` bytes of the key passed in, zero-filled
// when the key is shorter (Insert, Search, Delete and Update build it the same way, so a row is
// found with the key it was inserted with). A keyLen outside 0..kSbtMaxKeyLen, or one that is not
// the tree's, makes Insert fail with ErrSbtKeyLength and lookups report not found; no key is ever
// read past its end.
//
// Equal keys: many rows may share a key; they stand in row-key order, so Delete and Update, which
// name the row by its row key, descend straight to that row's entry (in a run written in arrival
// order by an earlier version, they walk the run to it).
#pragma once

#include "core/index/btree/sbt_tree.h"
#include "core/index/handler.h"

namespace vyke::core {

class BTreeHandler final : public IndexHandler {
 public:
  // Removes the entry (key, pkID); pkID 0 removes the first entry with the key. ErrNotFound when
  // the tree is empty or holds no such entry. entryPage keeps the root (delete never changes it).
  Status Delete(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, int keyLen,
                std::uint64_t pkID) override;
  std::vector<PageId> GetDataPageIDs(HandleDb& h, PageId entryPage) override;
  // Adds (key, pkID) among the entries with the same key, in row-key order; stores and returns the root. On error
  // entryPage is unchanged (errors: see SBTInsert).
  Result<PageId> Insert(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, std::uint64_t pkID,
                        ConstByteSpan rowData, int keyLen) override;
  // The row keys of the entries within the bounds (SBTRangeScan), 8 bytes each.
  Status RangeScan(HandleDb& h, PageId entryPage, std::optional<ConstByteSpan> startKey,
                   std::optional<ConstByteSpan> endKey, bool startInclusive, bool endInclusive,
                   bool reverse, const ScanFn& fn) override;
  std::vector<Bytes> ReadDataPageRows(HandleDb& h, PageId dpID) override;
  // The row key (8 bytes big-endian) of the first row, in tree order (row-key order), with the key. An entry
  // page of 0 is not found without reading any page.
  std::optional<Bytes> Search(HandleDb& h, PageId entryPage, ConstByteSpan indexKey,
                              int keyLen) override;
  // Moves row pkID from oldKey to newKey: its old entry out, the new one in. When the two keys are
  // equal nothing is written (the entry must exist). ErrNotFound, with nothing inserted, when the
  // row has no entry under oldKey.
  Status Update(HandleDb& h, PageId& entryPage, ConstByteSpan oldKey, ConstByteSpan newKey,
                ConstByteSpan rowData, std::uint64_t pkID, int keyLen) override;
  // SBTReleasePages.
  Result<PageId> ReleasePages(HandleDb& h, PageId entryPage, std::size_t maxPages) override;
};

}  // namespace vyke::core
