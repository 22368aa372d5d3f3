// Primary tree: deletion with merging of neighbour leaves and borrowing for emptied leaves.
//
// Only leaves ever become empty: all children of a node lie at the same depth, and an internal
// node loses an entry only when two of its children merge (it then keeps at least one). The root
// id never changes and the tree never loses height; a leaf root may become empty. Leaves merged
// away are no longer referenced by any parent entry or leaf link and are given back to the free
// chain.
#include <cstring>

#include "core/index/btree/bt_tree.h"

namespace vyke::core {

Result<BTreeDeleteResult> BTreePKDelete(PageId rootPID, ConstByteSpan key, HandleDb& handle) {
  if (rootPID == 0) return Error(ErrNotFound);
  btPath path;
  VYKE_ASSIGN_OR_RETURN(PageId dp, btDeleteRec(rootPID, key, path, handle));
  return BTreeDeleteResult{rootPID, dp};
}

Result<PageId> btDeleteRec(PageId nodePID, ConstByteSpan key, btPath& path, HandleDb& handle) {
  std::optional<btNodeView> node = btLoad(handle, nodePID);
  if (!node) return Error(ErrNotFound);

  if (node->isLeaf()) {
    std::optional<std::uint32_t> at = btLeafFind(*node, key);
    if (!at) return Error(ErrNotFound);
    const PageId dp = node->pid(*at);
    node.reset();
    std::optional<btNode> leaf = btEdit(handle, nodePID);
    if (!leaf) return Error(ErrNotFound);
    btRmEntry(*leaf, *at);
    const bool holdsEntries = leaf->count() > 0;
    leaf.reset();
    if (!path.empty() && holdsEntries) btTryMerge(handle, path, nodePID);
    return dp;
  }

  if (path.size == kBtMaxDepth) return Error(ErrNotFound);
  const std::uint32_t ci = btChildIdx(*node, key);
  const PageId child = node->pid(ci);
  node.reset();
  path.items[path.size++] = btPathEntry{nodePID, static_cast<int>(ci)};
  Result<PageId> dp = btDeleteRec(child, key, path, handle);
  path.size--;
  if (!dp) return dp;

  // A merge below may have changed this node: look at it afresh.
  node = btLoad(handle, nodePID);
  if (!node) return Error(errReloadNodeFailed);
  if (node->count() > 0) {
    const std::uint32_t ci2 = btChildIdx(*node, key);
    std::optional<btNodeView> c = btLoad(handle, node->pid(ci2));
    if (c && c->count() == 0) {
      c.reset();
      node.reset();
      btHandleUnderflow(nodePID, ci2, handle);
    }
  }
  return dp;
}

void btTryMerge(HandleDb& handle, const btPath& path, PageId nodePID) {
  const PageId parentID = path.back().nodePID;
  std::optional<btNodeView> parent = btLoad(handle, parentID);
  if (!parent) return;
  std::uint32_t pos = 0;
  while (pos < parent->count() && parent->pid(pos) != nodePID) ++pos;
  if (pos == parent->count()) return;
  std::optional<btNodeView> node = btLoad(handle, nodePID);
  if (!node) return;
  const std::uint32_t threshold = btSplitThreshold();
  auto fitsWith = [&](const btNodeView& other) {
    return kIndexHeadSize + kBtEntryLen * (node->count() + other.count()) <= threshold;
  };

  // Appends `from`'s entries to node `intoID`, takes over `from`'s right link, removes parent
  // entry `parentEntry` and frees `fromID`.
  auto merge = [&](PageId intoID, PageId fromID, std::uint32_t parentEntry) {
    std::optional<btNodeView> from = btLoad(handle, fromID);
    if (!from) return;
    const PageId next = from->nextPage();
    if (std::optional<btNode> into = btEdit(handle, intoID)) {
      into->appendEntries(from->entryPtr(0), from->count());
      into->setNextPage(next);
    } else {
      return;
    }
    from.reset();
    if (next != 0) {
      if (std::optional<btNode> n = btEdit(handle, next)) n->setPrePage(intoID);
    }
    if (std::optional<btNode> p = btEdit(handle, parentID)) btRmEntry(*p, parentEntry);
    handle.FreePage(fromID);
  };

  if (pos > 0) {
    const PageId leftID = parent->pid(pos - 1);
    std::optional<btNodeView> left = btLoad(handle, leftID);
    if (left && leftID != nodePID && left->isLeaf() && fitsWith(*left)) {
      left.reset();
      node.reset();
      parent.reset();
      merge(leftID, nodePID, pos);
      return;
    }
  }
  if (pos + 1 < parent->count()) {
    const PageId rightID = parent->pid(pos + 1);
    std::optional<btNodeView> right = btLoad(handle, rightID);
    if (right && rightID != nodePID && right->isLeaf() && fitsWith(*right)) {
      right.reset();
      node.reset();
      parent.reset();
      merge(nodePID, rightID, pos + 1);
    }
  }
}

void btHandleUnderflow(PageId parentPID, std::uint32_t childIdx, HandleDb& handle) {
  std::optional<btNodeView> parent = btLoad(handle, parentPID);
  if (!parent || childIdx >= parent->count()) return;
  const std::uint32_t pc = parent->count();
  const PageId childID = parent->pid(childIdx);
  if (!btLoad(handle, childID)) return;

  // Borrow the left sibling's last entry; the parent's key for the child becomes that key.
  if (childIdx > 0) {
    const PageId leftID = parent->pid(childIdx - 1);
    std::optional<btNodeView> left = btLoad(handle, leftID);
    if (left && leftID != childID && left->count() > 1) {
      btEntryBytes e;
      std::memcpy(e.data(), left->entryPtr(left->count() - 1), kBtEntryLen);
      left.reset();
      parent.reset();
      std::optional<btNode> l = btEdit(handle, leftID);
      std::optional<btNode> c = btEdit(handle, childID);
      std::optional<btNode> p = btEdit(handle, parentPID);
      if (!l || !c || !p) return;
      btRmEntry(*l, l->count() - 1);
      btInsEntry(*c, e, 0);
      p->setKey(childIdx, ConstByteSpan(e.data(), kBtKeyLen));
      return;
    }
  }
  // Borrow the right sibling's first entry; the parent's key for the sibling becomes its new
  // first key.
  if (childIdx + 1 < pc) {
    const PageId rightID = parent->pid(childIdx + 1);
    std::optional<btNodeView> right = btLoad(handle, rightID);
    if (right && rightID != childID && right->count() > 1) {
      btEntryBytes e;
      std::memcpy(e.data(), right->entryPtr(0), kBtEntryLen);
      right.reset();
      parent.reset();
      std::optional<btNode> r = btEdit(handle, rightID);
      std::optional<btNode> c = btEdit(handle, childID);
      std::optional<btNode> p = btEdit(handle, parentPID);
      if (!r || !c || !p) return;
      btRmEntry(*r, 0);
      btInsEntry(*c, e, c->count());
      p->setKey(childIdx + 1, r->key(0));
      return;
    }
  }
  parent.reset();
  // Neither sibling can lend (each holds at most one entry): join one of them.
  if (childIdx > 0) {
    btMergeChildren(handle, parentPID, childIdx - 1);
  } else if (childIdx + 1 < pc) {
    btMergeChildren(handle, parentPID, childIdx);
  }
}

void btMergeChildren(HandleDb& handle, PageId parentPID, std::uint32_t sepIdx) {
  std::optional<btNodeView> parent = btLoad(handle, parentPID);
  if (!parent || sepIdx + 1 >= parent->count()) return;
  const PageId leftID = parent->pid(sepIdx);
  const PageId rightID = parent->pid(sepIdx + 1);
  parent.reset();
  if (leftID == rightID) return;
  std::optional<btNodeView> right = btLoad(handle, rightID);
  std::optional<btNodeView> leftView = btLoad(handle, leftID);
  if (!right || !leftView || leftView->count() + right->count() > kBtMaxEntries) return;
  leftView.reset();
  const PageId next = right->nextPage();
  {
    std::optional<btNode> left = btEdit(handle, leftID);
    if (!left) return;
    left->appendEntries(right->entryPtr(0), right->count());
    left->setNextPage(next);
  }
  right.reset();
  if (next != 0) {
    if (std::optional<btNode> n = btEdit(handle, next)) n->setPrePage(leftID);
  }
  if (std::optional<btNode> p = btEdit(handle, parentPID)) btRmEntry(*p, sepIdx + 1);
  handle.FreePage(rightID);
}

}  // namespace vyke::core
