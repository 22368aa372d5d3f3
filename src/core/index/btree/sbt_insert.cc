// Secondary tree insert: leaf insert, leaf split, and promotion of the new node's separator.
#include <algorithm>

#include "core/index/btree/sbt_tree.h"

namespace vyke::core {

namespace {

// Builds an inner entry: the first min(|key|, el - 4) bytes of key, zero-padded to el - 4, then
// the child id big-endian.
void makeInnerEntry(std::array<std::byte, kSbtMaxEntryLen>& out, ConstByteSpan key, PageId child,
                    std::size_t el) {
  std::size_t sep_len = el - kSbtChildLen;
  std::size_t n = std::min(key.size(), sep_len);
  std::memcpy(out.data(), key.data(), n);
  std::memset(out.data() + n, 0, sep_len - n);
  StoreBE32(out.data() + sep_len, child);
}

}  // namespace

Result<PageId> SBTInsert(PageId rootPID, ConstByteSpan entry, HandleDb& h) {
  const std::size_t el = entry.size();
  if (el < kSbtPKLen || el > kSbtMaxEntryLen) return Error(ErrSbtKeyLength);
  if (rootPID == 0) {
    SbtMutNode leaf = sbtNew(h, /*isLeaf=*/true, el);
    sbtInsEntry(leaf, entry, 0);
    sbtSave(h, leaf);
    return leaf.pageID();
  }

  SbtPath path;
  PageId pid = rootPID;
  std::optional<SbtNode> probed;  // the node `pid`, when choosing it viewed it already
  for (;;) {
    std::optional<SbtNode> node = probed ? std::move(probed) : sbtLoad(h, pid);
    probed.reset();
    if (!node) return Error(ErrSbtLoadFailed);
    if (node->entryLen() != el) {
      // At the root this is the caller's key of the wrong length; below it, a damaged tree.
      return Error(path.size == 0 ? ErrSbtKeyLength : ErrSbtLoadFailed);
    }
    if (node->isLeaf()) break;
    if (node->count() == 0 || path.size == kSbtMaxDepth) return Error(ErrSbtLoadFailed);
    std::uint32_t ci = sbtChildForEntry(h, *node, entry, &probed);
    path.items[path.size++] = {pid, static_cast<int>(ci)};
    pid = node->child(ci);
  }

  // The leaf's view is released above, so editing it does not copy the page.
  std::optional<SbtMutNode> leaf = sbtEdit(h, pid);
  if (!leaf) return Error(ErrSbtLoadFailed);
  const std::uint32_t c = leaf->count();
  // Behind the entries not after it (key, then row key): equal keys in row-key order.
  std::uint32_t pos = 0;
  const SbtEntries at(leaf->data());
  for (std::uint32_t hi = c; pos < hi;) {
    const std::uint32_t mid = pos + (hi - pos) / 2;
    if (sbtCmp(at.entry(mid), entry) <= 0) {
      pos = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (kIndexHeadSize + (c + 1) * el <= sbtSplitThreshold()) {
    sbtInsEntry(*leaf, entry, pos);
    return rootPID;
  }

  // Split. Of the c + 1 entries in key order (the leaf's entries with the new one at pos), the
  // left leaf keeps the first (c + 1) / 2 and a new right leaf takes the rest. The point is not
  // moved for equal keys: a run may straddle the two leaves, which lookups allow for (sbt_tree.h).
  const std::uint32_t mid = (c + 1) / 2;
  SbtMutNode right = sbtNew(h, /*isLeaf=*/true, el);
  std::byte* rb = right.mdata() + kIndexHeadSize;
  const std::byte* lb = leaf->data() + kIndexHeadSize;
  if (pos < mid) {
    // The right half is the leaf's entries mid-1..c-1; the new entry goes into the left half.
    std::memcpy(rb, lb + el * (mid - 1), el * (c - mid + 1));
    leaf->setCount(mid - 1);
    sbtInsEntry(*leaf, entry, pos);
  } else {
    std::size_t before = pos - mid;
    std::memcpy(rb, lb + el * mid, el * before);
    std::memcpy(rb + el * before, entry.data(), el);
    std::memcpy(rb + el * (before + 1), lb + el * pos, el * (c - pos));
    leaf->setCount(mid);
  }
  right.setCount(c + 1 - mid);
  right.setNextPage(leaf->nextPage());
  right.setPrePage(leaf->pageID());
  leaf->setNextPage(right.pageID());
  const PageId left_pid = leaf->pageID();
  const PageId right_pid = right.pageID();
  const PageId after = right.nextPage();
  leaf.reset();
  sbtSave(h, right);
  if (after != 0) {
    if (std::optional<SbtMutNode> next = sbtEdit(h, after)) next->setPrePage(right_pid);
  }
  SbtSepKey promo = sbtSepFromLeafKey(right.leafKey(0));
  return sbtPromote(h, rootPID, path, left_pid, promo.span(), right_pid, el);
}

Result<PageId> sbtPromote(HandleDb& h, PageId rootPID, SbtPath& path, PageId leftPID,
                          ConstByteSpan promoKey, PageId rightPID, std::size_t el) {
  std::array<std::byte, kSbtMaxEntryLen> e;
  if (path.size == 0) {
    // The node that split was the root: a new root above both halves.
    SbtSepKey left_key = sbtLeftmostKey(h, leftPID, el);
    SbtMutNode root = sbtNew(h, /*isLeaf=*/false, el);
    makeInnerEntry(e, left_key.span(), leftPID, el);
    sbtInsEntry(root, {e.data(), el}, 0);
    makeInnerEntry(e, promoKey, rightPID, el);
    sbtInsEntry(root, {e.data(), el}, 1);
    sbtSave(h, root);
    return root.pageID();
  }

  const SbtPathEntry at = path.items[--path.size];
  std::optional<SbtMutNode> parent = sbtEdit(h, at.nodePID);
  if (!parent || parent->isLeaf() || parent->entryLen() != el ||
      kIndexHeadSize + (parent->count() + 1) * el > kPageSize) {
    return Error(ErrSbtParentLoadFailed);
  }
  const std::uint32_t n = parent->count();
  std::uint32_t new_pos = std::min<std::uint32_t>(static_cast<std::uint32_t>(at.childIdx) + 1, n);
  while (new_pos < n && sbtCmp(parent->sep(new_pos), promoKey) < 0) ++new_pos;
  makeInnerEntry(e, promoKey, rightPID, el);
  sbtInsEntry(*parent, {e.data(), el}, new_pos);

  const std::uint32_t c = n + 1;
  if (kIndexHeadSize + c * el + el <= sbtSplitThreshold()) return rootPID;

  // The inner node is full: the upper half moves to a new node whose first separator goes up.
  const std::uint32_t mid = c / 2;
  SbtMutNode rn = sbtNew(h, /*isLeaf=*/false, el);
  std::memcpy(rn.mdata() + kIndexHeadSize, parent->data() + kIndexHeadSize + el * mid,
              el * (c - mid));
  rn.setCount(c - mid);
  parent->setCount(mid);
  const PageId parent_pid = parent->pageID();
  parent.reset();
  sbtSave(h, rn);
  SbtSepKey pk2;
  pk2.len = el - kSbtChildLen;
  std::memcpy(pk2.buf.data(), rn.sep(0).data(), pk2.len);
  return sbtPromote(h, rootPID, path, parent_pid, pk2.span(), rn.pageID(), el);
}

}  // namespace vyke::core
