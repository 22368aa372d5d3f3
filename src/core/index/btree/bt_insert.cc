// Primary tree: search, insert with leaf splits, and promotion into the parents.
#include <algorithm>
#include <cstring>

#include "core/index/btree/bt_tree.h"

namespace vyke::core {

std::optional<PageId> BTreePKSearch(PageId rootPID, ConstByteSpan key, HandleDb& handle) {
  PageId pid = rootPID;
  for (int depth = 0; depth < kBtMaxDepth; ++depth) {
    std::optional<btNodeView> node = btLoad(handle, pid);
    if (!node) return std::nullopt;
    if (!node->isLeaf()) {
      pid = btRoute(*node, key);
      continue;
    }
    std::optional<std::uint32_t> i = btLeafFind(*node, key);
    if (!i) return std::nullopt;
    return node->pid(*i);
  }
  return std::nullopt;
}

PageId BTreeFindRightmostLeaf(PageId rootPID, HandleDb& handle) {
  PageId pid = rootPID;
  for (int depth = 0; depth < kBtMaxDepth; ++depth) {
    std::optional<btNodeView> node = btLoad(handle, pid);
    if (!node) return 0;
    if (node->isLeaf()) return pid;
    if (node->count() == 0) return 0;
    pid = node->pid(node->count() - 1);
  }
  return 0;
}

namespace {

// Fills the new right leaf with entries mid..c of the sequence "the leaf's entries with `e` put in
// at `pos`", and cuts the leaf down to entries 0..mid-1 of it, in place.
void SplitLeafEntries(btNode& leaf, btNode& right, const btEntryBytes& e, std::uint32_t pos,
                      std::uint32_t mid) {
  std::uint32_t c = leaf.count();
  if (pos < mid) {
    right.appendEntries(leaf.entryPtr(mid - 1), c - (mid - 1));
    leaf.setCount(mid - 1);
    btInsEntry(leaf, e, pos);
  } else {
    right.appendEntries(leaf.entryPtr(mid), pos - mid);
    btInsEntry(right, e, right.count());
    right.appendEntries(leaf.entryPtr(pos), c - pos);
    leaf.setCount(mid);
  }
}

}  // namespace

Status btFindInsertPoint(HandleDb& handle, PageId rootPID, ConstByteSpan key, btInsertPoint& at) {
  at.leafID = rootPID;
  std::optional<btNodeView> node = btLoad(handle, at.leafID);
  while (node && !node->isLeaf()) {
    if (at.path.size == kBtMaxDepth) return Error(errLoadFailed);
    std::uint32_t ci = btChildIdx(*node, key);
    at.path.items[at.path.size++] = btPathEntry{at.leafID, static_cast<int>(ci)};
    at.leafID = node->pid(ci);
    node = btLoad(handle, at.leafID);
  }
  if (!node) return Error(errLoadFailed);
  at.pos = btLeafPos(*node, key);
  if (at.pos < node->count() && btCmp(node->key(at.pos), key) == 0) {
    at.keyPresent = true;
    at.presentDP = node->pid(at.pos);
  }
  if (node->count() != 0) at.lastDP = node->pid(node->count() - 1);
  return OkStatus();
}

Result<BTreeInsertResult> BTreePKInsert(PageId rootPID, ConstByteSpan key, PageId dpID,
                                        HandleDb& handle) {
  // The tree stores the key padded or cut to 8 bytes; compare in that form too, so that a short
  // key is found again and never entered twice.
  const btEntryBytes e = btMakeEntry(key, dpID);
  if (rootPID == 0) return btInsertAt(handle, 0, btInsertPoint{}, e);
  btInsertPoint at;
  VYKE_TRY(btFindInsertPoint(handle, rootPID, ConstByteSpan(e.data(), kBtKeyLen), at));
  if (at.keyPresent) return BTreeInsertResult{rootPID, at.presentDP, true};
  return btInsertAt(handle, rootPID, at, e);
}

Result<BTreeInsertResult> btInsertAt(HandleDb& handle, PageId rootPID, const btInsertPoint& at,
                                     const btEntryBytes& e) {
  if (rootPID == 0) {
    btNode leaf = btNew(handle, /*isLeaf=*/true);
    btInsEntry(leaf, e, 0);
    btSave(handle, leaf);
    return BTreeInsertResult{leaf.pageID(), 0, false};
  }
  const PageId leafID = at.leafID;
  const std::uint32_t pos = at.pos;
  // Every change of the leaf is named first: an insert that fits moves only the entries from
  // `pos` on, so undoing it keeps those bytes and the two size fields instead of the page.
  // The descent loaded the leaf and found it sound, and nothing changed it since.
  std::optional<btNode> leaf = btEditLoaded(handle, leafID);
  if (!leaf) return Error(errLoadFailed);

  const std::uint32_t c = leaf->count();
  // The point must still describe this leaf (nothing changes the tree between the descent and
  // here); a leaf that does not match is refused rather than changed in the wrong place.
  if (pos > c) return Error(errLoadFailed);
  if (kIndexHeadSize + kBtEntryLen * (c + 1) <= btSplitThreshold()) {
    // UseSize (16..19) and Count (24..27) in one range, then the entries that move.
    const PageRange changed[] = {{kHdrUseSizeOff, kIdxCountOff + 4 - kHdrUseSizeOff},
                                 {kIndexHeadSize + kBtEntryLen * pos, kBtEntryLen * (c + 1 - pos)}};
    handle.NoteChanges(leafID, changed);
    btInsEntry(*leaf, e, pos);
    return BTreeInsertResult{rootPID, 0, false};
  }
  handle.NoteChange(leafID, 0, kPageSize);  // a split rewrites most of the leaf

  // Split at the middle of the c + 1 entries; equal keys (which a sound tree never holds) would
  // move the split point right so that they never straddle it.
  auto seqKey = [&](std::uint32_t i) -> const std::byte* {
    if (i < pos) return leaf->entryPtr(i);
    if (i == pos) return e.data();
    return leaf->entryPtr(i - 1);
  };
  std::uint32_t mid = (c + 1) / 2;
  while (mid < c && std::memcmp(seqKey(mid - 1), seqKey(mid), kBtKeyLen) >= 0) ++mid;

  btNode right = btNew(handle, /*isLeaf=*/true);
  SplitLeafEntries(*leaf, right, e, pos, mid);
  right.setNextPage(leaf->nextPage());
  right.setPrePage(leafID);
  leaf->setNextPage(right.pageID());
  // Write order: the left leaf (changed in place above), the right leaf, the old neighbour.
  btSave(handle, right);
  if (right.nextPage() != 0) {
    if (std::optional<btNode> next = btEdit(handle, right.nextPage())) {
      next->setPrePage(right.pageID());
    }
  }
  btKeyBytes promo;
  std::memcpy(promo.data(), right.entryPtr(0), kBtKeyLen);
  VYKE_ASSIGN_OR_RETURN(PageId root,
                        btPromote(handle, rootPID, at.path, leafID, promo, right.pageID()));
  return BTreeInsertResult{root, 0, false};
}

Result<PageId> btPromote(HandleDb& handle, PageId rootPID, const btPath& path, PageId leftPID,
                         ConstByteSpan promoKey, PageId rightPID) {
  btKeyBytes held;  // the promoted key of an upper level, once promoKey's bytes are used up
  for (int depth = path.size;;) {
    if (depth == 0) {
      // The node that split was the root: a new root above the two halves.
      btNode nr = btNew(handle, /*isLeaf=*/false);
      std::optional<btKeyBytes> leftKey = btLeftmostKey(handle, leftPID);
      btEntryBytes e0 = btMakeEntry(leftKey ? ConstByteSpan(*leftKey) : ConstByteSpan{}, leftPID);
      btEntryBytes e1 = btMakeEntry(promoKey, rightPID);
      btInsEntry(nr, e0, 0);
      btInsEntry(nr, e1, 1);
      btSave(handle, nr);
      return nr.pageID();
    }
    const btPathEntry last = path.items[depth - 1];
    std::optional<btNode> parent = btEdit(handle, last.nodePID);
    // A parent already at the node capacity cannot take an entry; a sound tree splits every node
    // before it gets there, so only a damaged page can be in that state.
    if (!parent || parent->count() >= kBtMaxEntries) return Error(errParentLoadFailed);
    const std::uint32_t ci = static_cast<std::uint32_t>(last.childIdx);
    if (ci < parent->count()) parent->setPID(ci, leftPID);
    std::uint32_t newPos = ci + 1;
    while (newPos < parent->count() && btCmp(parent->key(newPos), promoKey) < 0) ++newPos;
    newPos = std::min(newPos, parent->count());
    btInsEntry(*parent, btMakeEntry(promoKey, rightPID), newPos);

    const std::uint32_t c = parent->count();
    if (kIndexHeadSize + kBtEntryLen * (c + 1) <= btSplitThreshold()) return rootPID;

    // Split the parent in halves; the right half's first key goes one level up.
    const std::uint32_t mid = c / 2;
    btNode rn = btNew(handle, /*isLeaf=*/false);
    rn.appendEntries(parent->entryPtr(mid), c - mid);
    parent->setCount(mid);
    btSave(handle, rn);
    std::memcpy(held.data(), rn.entryPtr(0), kBtKeyLen);
    --depth;
    leftPID = last.nodePID;
    promoKey = ConstByteSpan(held);
    rightPID = rn.pageID();
  }
}

}  // namespace vyke::core
