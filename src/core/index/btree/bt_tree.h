// The primary-key B+tree: stateless operations over a root page id and the page callbacks. An
// empty tree is root 0. Only an insert that splits the root changes the root id; deletes never do
// (the tree never loses height, and a leaf root may become empty).
//
// Keys are row keys, 8 bytes big-endian; they are compared as the caller gives them (btCmp), and
// stored padded or cut to 8 bytes. Each leaf entry names the data page that holds the live row of
// its key; rows are matched on their 8-byte row-key prefix.
#pragma once

#include <optional>
#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/index/handler.h"

namespace vyke::core {

// The data page of `key`; nullopt when the key is absent or a node cannot be read.
std::optional<PageId> BTreePKSearch(PageId rootPID, ConstByteSpan key, HandleDb& handle);
// The last leaf, reached through each node's last entry; 0 when a node cannot be read.
PageId BTreeFindRightmostLeaf(PageId rootPID, HandleDb& handle);

struct BTreeInsertResult {
  PageId root = 0;        // the root to keep from now on
  PageId existingDP = 0;  // when existed: the data page the present key names
  bool existed = false;   // the key was present; nothing was written
};
// Inserts (key, dpID). Splits a full leaf at (c + 1) / 2 into a left half that keeps its page and
// a new right leaf, and promotes the right leaf's first key upwards (btPromote); a root split
// makes a new root. Errors: "load failed" when a node on the way down cannot be read (nothing
// changed); "parent load failed" when a parent cannot be read during promotion (the split halves
// are already written; the keys moved right are reachable by scans only). On error the root is
// unchanged.
Result<BTreeInsertResult> BTreePKInsert(PageId rootPID, ConstByteSpan key, PageId dpID,
                                        HandleDb& handle);
// BTreePKInsert in two steps, for a caller that decides something between the descent and the
// insert (the primary index picks the data page for the row there). Nothing may change the tree
// in between.
struct btInsertPoint {
  btPath path;             // the nodes above the leaf
  PageId leafID = 0;
  std::uint32_t pos = 0;   // the first entry whose key is >= the key
  bool keyPresent = false;
  PageId presentDP = 0;    // when keyPresent: the data page that entry names
  PageId lastDP = 0;       // the data page the leaf's last entry names; 0 for an empty leaf
};
// The descent for `key` (8 bytes, as stored), into `at` (a default-made point). "load failed"
// when a node cannot be read.
Status btFindInsertPoint(HandleDb& handle, PageId rootPID, ConstByteSpan key, btInsertPoint& at);
// Inserts `entry` at the point found for its key, which must be absent; as BTreePKInsert. A root
// of 0 makes a one-leaf tree (the point is then unused).
Result<BTreeInsertResult> btInsertAt(HandleDb& handle, PageId rootPID, const btInsertPoint& at,
                                     const btEntryBytes& entry);
// Inserts the entry (promoKey, rightPID) for a new right sibling of leftPID into the parent named
// by path.back(), splitting upwards as needed; an empty path makes a new root. Returns the root.
Result<PageId> btPromote(HandleDb& handle, PageId rootPID, const btPath& path, PageId leftPID,
                         ConstByteSpan promoKey, PageId rightPID);

// Calls `callback` with each live stored row whose key lies within the bounds, in key order
// (descending when `reverse`). An absent bound is unbounded; a callback answering false ends the
// scan. The row span is valid during the call only. A node or data page that cannot be read ends
// the scan with an error (errLoadFailed, or the page's read error); a row its entry names but the
// page lacks is skipped; a leaf chain that loops (a damaged file) fails with ErrChainCycle.
// Consecutive entries naming the same data page reuse one view of it. The tree must not change
// during the scan: a caller whose callback changes it stops the scan and starts a new one after
// the last key it saw.
Status BTreePKRangeScan(PageId rootPID, HandleDb& handle, std::optional<ConstByteSpan> startKey,
                        std::optional<ConstByteSpan> endKey, bool startInc, bool endInc,
                        bool reverse, const ScanFn& callback);

// The number of rows BTreePKRangeScan without bounds would hand over, with its errors: every
// data page a leaf entry names is read.
Result<std::uint64_t> BTreePKCount(PageId rootPID, HandleDb& handle);

struct BTreeDeleteResult {
  PageId root = 0;  // always the root given
  PageId dp = 0;    // the data page the removed entry named
};
// Removes `key`. ErrNotFound (nothing written) when it is absent, the tree is empty or a node on
// the way down cannot be read; "reload node failed" when an internal node cannot be read again
// after the removal below it (the removal is kept). A leaf that lost an entry merges with a
// neighbour when both fit in one node; an emptied leaf borrows from a neighbour or joins it.
// Leaves merged away are freed.
Result<BTreeDeleteResult> BTreePKDelete(PageId rootPID, ConstByteSpan key, HandleDb& handle);
// Delete internals, exposed for tests.
Result<PageId> btDeleteRec(PageId nodePID, ConstByteSpan key, btPath& path, HandleDb& handle);
void btTryMerge(HandleDb& handle, const btPath& path, PageId nodePID);
void btHandleUnderflow(PageId parentPID, std::uint32_t childIdx, HandleDb& handle);
void btMergeChildren(HandleDb& handle, PageId parentPID, std::uint32_t sepIdx);

// The data page named by the last entry of the leaf `key` routes to, when it has room for
// `rowSize` more bytes (IsFull(rowSize) false); nullopt otherwise (empty leaf, unreadable page).
std::optional<PageId> FindLastLeafDP(HandleDb& handle, PageId rootPID, std::uint32_t rowSize,
                                     ConstByteSpan key);
// Every data page named by the leaves, once each, in key order of the first entry naming it. A
// leaf that cannot be read ends the list.
std::vector<PageId> GetDataPageIDs(HandleDb& handle, PageId rootPID);

// Fallback scans over every leaf entry, for when the direct route through a key lookup failed.
// ErrNotFound when no row is hit. On a hit the row is marked deleted, the page is saved, and the
// tree entry of the deleted row's own key is removed when there is one (so no entry is left
// without its row); an error of that removal other than ErrNotFound is returned.
//   ScanAndDelete: a live row whose first field (stored bytes 9..16) equals indexKey, else one
//   whose row key equals pkKeyBE.
Status ScanAndDelete(PageId rootPID, HandleDb& handle, ConstByteSpan indexKey,
                     ConstByteSpan pkKeyBE);
//   ScanAndDeleteByPK: a live row whose row key equals pkKeyBE.
Status ScanAndDeleteByPK(PageId rootPID, HandleDb& handle, ConstByteSpan pkKeyBE);
// Overwrites the first live row whose row key equals pkKeyBE on a page where the new row fits;
// ErrNotFound when there is none (a row longer than every match counts as no hit).
Status ScanAndUpdate(PageId rootPID, HandleDb& handle, ConstByteSpan pkKeyBE,
                     ConstByteSpan storeRowData);

}  // namespace vyke::core
