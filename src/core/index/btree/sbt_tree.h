// Secondary B+tree operations: insert with splitting and promotion, search, exact-entry lookup,
// delete by (key, row key) and range scans in both directions. Node layout and primitives:
// sbt_node.h.
//
// The tree is a set of stateless functions over a root page id and the page callbacks. An empty
// tree is root 0; the root changes only when it splits, and insert returns the root to keep.
// Delete never merges or rebalances, but a leaf it empties leaves the tree (its page is freed, and
// so are parents left without entries), so scans after mass deletes do not walk over emptied
// leaves. Only the tree's last leaf stays when emptied, and a leaf emptied in a tree whose equal
// keys stand in arrival order (written by an earlier version) may stay too; scans pass over it.
//
// Every entry of one tree has the same length EL (index key + 8-byte row key). Exact lookups
// (search, contains, delete) take keys of exactly EL - 8 bytes and report any other length as not
// found; range bounds may be shorter (a bound equals every key it is a prefix of).
//
// Runs of equal keys may span leaves (a leaf splits in the middle whatever the keys). Search,
// delete and the start of a range scan therefore descend to the leaf where the run begins (the
// last separator strictly below the key) and walk right along the leaf chain, so the whole run is
// always reached, not only its part right of the last separator equal to the key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/index/btree/sbt_node.h"

namespace vyke::core {

// One inner node passed on the way down: its id and the index of the entry followed.
struct SbtPathEntry {
  PageId nodePID = 0;
  int childIdx = 0;
};
// The path from the root down to (excluding) a leaf; fixed capacity, no allocation.
struct SbtPath {
  std::array<SbtPathEntry, kSbtMaxDepth> items;
  std::size_t size = 0;
};

// Receives the 8-byte big-endian row key of one entry, as a view into the node valid during the
// call. Return false to stop; the scan then reports success.
using SbtScanFn = std::function<bool(ConstByteSpan pk)>;

// Adds `entry` (index key followed by the 8-byte big-endian row key) in order of key, then row
// key (so equal keys stand in row-key order; in a run written in another order, somewhere within
// the run). Returns the root to keep (a new one when the root split).
// Errors: ErrSbtKeyLength when the entry's length differs from the tree's EntryLen or is outside
// 8..kSbtMaxEntryLen (nothing written); ErrSbtLoadFailed ("sbt load failed") when a node on the
// way down cannot be read (nothing written); ErrSbtParentLoadFailed ("sbt parent load failed")
// when a split's parent cannot be read (the halves are written and chained, the parent lacks the
// new node's entry; keys moved there are reached by range scans only).
Result<PageId> SBTInsert(PageId rootPID, ConstByteSpan entry, HandleDb& h);

// Inserts the entry for a new right sibling `rightPID` of `leftPID` into the parent named by the
// path's last element, splitting upwards as needed; a new root when the path is empty. Returns the
// root to keep, or ErrSbtParentLoadFailed.
Result<PageId> sbtPromote(HandleDb& h, PageId rootPID, SbtPath& path, PageId leftPID,
                          ConstByteSpan promoKey, PageId rightPID, std::size_t el);

// Among the children of inner node `node` that the run of `entry`'s key spans (from the last
// separator below the key to the last one not above it), the last whose subtree starts with an
// entry not after `entry` (key, then row key, byte by byte): where the entry is, or goes, when
// equal keys stand in row-key order. Probes the first leaf of a child (an empty one takes the
// entry), the last child first: new rows carry the largest row keys. Every child of that span keeps the
// ordering invariant, so in a tree whose equal keys stand in another order (written before they
// were kept in row-key order) the answer is only a worse guess, never a wrong place. With
// `child`, the chosen child's node goes there when the probes viewed it (the descent then need
// not view it again); it stays empty otherwise.
std::uint32_t sbtChildForEntry(HandleDb& h, const SbtNode& node, ConstByteSpan entry,
                               std::optional<SbtNode>* child = nullptr);

// The row key of the first entry (in tree order) whose key equals `key`; nullopt when there is
// none, the tree is empty, a node cannot be read or the key's length is not the tree's.
std::optional<std::uint64_t> SBTSearch(PageId rootPID, ConstByteSpan key, HandleDb& h);

// True when the tree holds the entry (key, pkID).
bool SBTContains(PageId rootPID, ConstByteSpan key, std::uint64_t pkID, HandleDb& h);

// Removes the entry (key, pkID), wherever in the run of equal keys it lies: found by descending
// to it (sbtChildForEntry) when the run is in row-key order, else by walking the run. A leaf left
// without entries is unlinked from the chain and its parent and freed (see above). Returns the
// root (unchanged). ErrNotFound when the tree is empty, a node cannot be read, the key's length is not
// the tree's, or no such entry exists; nothing is written then.
Result<PageId> SBTDeleteWithPKID(PageId rootPID, ConstByteSpan key, std::uint64_t pkID,
                                 HandleDb& h);

// Calls `fn` with the row key of each entry whose key lies within the bounds, in key order
// (tree order among equal keys: row-key order, for entries placed by this version's insert), or the reverse of that when `reverse`. An absent bound is
// unbounded; a present one is compared with sbtCmp, so a shorter bound covers every key it is a
// prefix of and an empty one equals every key. An unreadable node ends the scan; a leaf chain
// that loops (a damaged file) fails with ErrChainCycle.
Status SBTRangeScan(PageId rootPID, HandleDb& h, std::optional<ConstByteSpan> startKey,
                    std::optional<ConstByteSpan> endKey, bool startInc, bool endInc, bool reverse,
                    const SbtScanFn& fn);

// SBTRangeScan handing `fn` each whole leaf entry (index key, then the 8-byte row key).
Status SBTRangeScanEntries(PageId rootPID, HandleDb& h, std::optional<ConstByteSpan> startKey,
                           std::optional<ConstByteSpan> endKey, bool startInc, bool endInc,
                           bool reverse, const SbtScanFn& fn);

// Where `key` lies in the tree's entries, as a share of them in 0..1: before the first entry whose
// key compares >= key, or with `after` > key. Found by one descent, each node taken as holding an
// equal share of the entries below its parent: an estimate for the planner, exact for a tree of
// one leaf. nullopt for an empty tree or a node that cannot be read.
std::optional<double> SBTPositionOf(PageId rootPID, HandleDb& h, ConstByteSpan key, bool after);

// Frees pages of the tree for IndexHandler::ReleasePages. A tree with inner nodes loses all of
// them at once (a small share of its pages), which leaves its leaf chain, named by its first
// leaf; a leaf (a chain) loses up to `maxPages` leaves from its start, which leaves the chain
// from the next one. Returns what remains (0: nothing). Fails with ErrSbtLoadFailed, freeing
// nothing, when a page on the way is no tree node (or an inner level mixes leaves in), and with
// ErrChainCycle for a leaf chain that loops.
Result<PageId> SBTReleasePages(PageId rootPID, std::size_t maxPages, HandleDb& h);

}  // namespace vyke::core
