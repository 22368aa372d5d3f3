// Secondary tree lookups, delete and range scans.
#include "core/index/btree/sbt_tree.h"

namespace vyke::core {

namespace {

// How a descent picks the child of an inner node.
enum class Descent {
  kFirst,      // entry 0: the leftmost leaf
  kLast,       // the last entry: the rightmost leaf
  kAtOrBelow,  // last separator <= key: where the keys equal to key end (and new ones go)
  kBelow,      // last separator < key: where the keys equal to key begin
};

// The leaf reached from the root; nullopt when a node cannot be read or the tree is damaged (an
// inner node without entries, a path deeper than any real tree).
std::optional<SbtNode> sbtDescend(HandleDb& h, PageId root, ConstByteSpan key, Descent how) {
  PageId pid = root;
  for (std::size_t depth = 0; depth <= kSbtMaxDepth; ++depth) {
    std::optional<SbtNode> node = sbtLoad(h, pid);
    if (!node) return std::nullopt;
    if (node->isLeaf()) return node;
    const std::uint32_t n = node->count();
    if (n == 0) return std::nullopt;
    std::uint32_t ci = 0;
    switch (how) {
      case Descent::kFirst:
        ci = 0;
        break;
      case Descent::kLast:
        ci = n - 1;
        break;
      case Descent::kAtOrBelow:
        ci = sbtChildIdx(*node, key);
        break;
      case Descent::kBelow:
        ci = sbtChildIdxBelow(*node, key);
        break;
    }
    pid = node->child(ci);
  }
  return std::nullopt;
}

// Calls visit(leaf, index) for each entry whose key equals `key`, in order, from the start of the
// run (which may lie several leaves left of the last separator equal to the key) to its end.
// Stops and returns true as soon as visit does; false when the run ends first. Keys whose length
// is not the tree's match nothing.
template <typename Visit>
bool sbtWalkRun(HandleDb& h, PageId root, ConstByteSpan key, Visit&& visit) {
  if (root == 0) return false;
  const std::size_t el = key.size() + kSbtPKLen;
  std::optional<SbtNode> leaf = sbtDescend(h, root, key, Descent::kBelow);
  if (!leaf || leaf->entryLen() != el) return false;
  std::uint32_t i = sbtLeafFind(*leaf, key).first;
  ChainGuard guard;  // a looping leaf chain (a damaged file) ends the walk
  for (;;) {
    const std::uint32_t n = leaf->count();
    for (; i < n; ++i) {
      int c = sbtCmp(leaf->leafKey(i), key);
      if (c > 0) return false;
      if (c == 0 && visit(*leaf, i)) return true;
    }
    // The run may continue in the next leaf; empty leaves are passed over.
    if (!guard.Step(leaf->nextPage())) return false;
    leaf = sbtLoad(h, leaf->nextPage());
    if (!leaf || leaf->entryLen() != el) return false;
    i = 0;
  }
}

}  // namespace

std::optional<std::uint64_t> SBTSearch(PageId rootPID, ConstByteSpan key, HandleDb& h) {
  std::optional<std::uint64_t> found;
  sbtWalkRun(h, rootPID, key, [&](const SbtNode& leaf, std::uint32_t i) {
    found = leaf.pkid(i);
    return true;
  });
  return found;
}

bool SBTContains(PageId rootPID, ConstByteSpan key, std::uint64_t pkID, HandleDb& h) {
  return sbtWalkRun(h, rootPID, key,
                    [&](const SbtNode& leaf, std::uint32_t i) { return leaf.pkid(i) == pkID; });
}

Result<PageId> SBTDeleteWithPKID(PageId rootPID, ConstByteSpan key, std::uint64_t pkID,
                                 HandleDb& h) {
  PageId leaf_pid = 0;
  std::uint32_t index = 0;
  bool found = sbtWalkRun(h, rootPID, key, [&](const SbtNode& leaf, std::uint32_t i) {
    if (leaf.pkid(i) != pkID) return false;
    leaf_pid = leaf.pageID();
    index = i;
    return true;
  });
  if (!found) return Error(ErrNotFound);
  // The walk's views are gone, so the edit works on the cached image without a copy.
  std::optional<SbtMutNode> leaf = sbtEdit(h, leaf_pid);
  if (!leaf || index >= leaf->count() || leaf->pkid(index) != pkID) return Error(ErrNotFound);
  sbtRmEntry(*leaf, index);
  return rootPID;
}

Status SBTRangeScan(PageId rootPID, HandleDb& h, std::optional<ConstByteSpan> startKey,
                    std::optional<ConstByteSpan> endKey, bool startInc, bool endInc, bool reverse,
                    const SbtScanFn& fn) {
  if (rootPID == 0) return OkStatus();
  auto past_end = [&](ConstByteSpan k) {
    if (!endKey) return false;
    int c = sbtCmp(k, *endKey);
    return c > 0 || (c == 0 && !endInc);
  };
  auto before_start = [&](ConstByteSpan k) {
    if (!startKey) return false;
    int c = sbtCmp(k, *startKey);
    return c < 0 || (c == 0 && !startInc);
  };
  // Entries are sorted, so once one entry passes the bound at the scan's start, all later ones
  // do: each walk tests that bound only until then.
  bool started = false;

  if (!reverse) {
    // An inclusive start must reach the first key equal to it, which may lie left of the last
    // separator equal to it; an exclusive start only needs the first key above it.
    Descent how = !startKey ? Descent::kFirst : startInc ? Descent::kBelow : Descent::kAtOrBelow;
    std::optional<SbtNode> leaf = sbtDescend(h, rootPID, startKey.value_or(ConstByteSpan{}), how);
    if (!leaf) return OkStatus();
    std::uint32_t i = 0;
    if (startKey) i = startInc ? sbtLeafFind(*leaf, *startKey).first : sbtLeafPos(*leaf, *startKey);
    ChainGuard guard;
    for (;;) {
      const std::uint32_t n = leaf->count();
      for (; i < n; ++i) {
        ConstByteSpan k = leaf->leafKey(i);
        if (past_end(k)) return OkStatus();
        if (!started) {
          if (before_start(k)) continue;
          started = true;
        }
        if (!fn(sbtPKBytes(leaf->entry(i)))) return OkStatus();
      }
      if (!guard.Step(leaf->nextPage())) return Error(ErrChainCycle);
      leaf = sbtLoad(h, leaf->nextPage());
      if (!leaf) return OkStatus();
      i = 0;
    }
  }

  // Reverse: an inclusive end must reach the last key equal to it (right of the last separator
  // <= it); an exclusive end only needs the last key below it.
  Descent how = !endKey ? Descent::kLast : endInc ? Descent::kAtOrBelow : Descent::kBelow;
  std::optional<SbtNode> leaf = sbtDescend(h, rootPID, endKey.value_or(ConstByteSpan{}), how);
  if (!leaf) return OkStatus();
  std::uint32_t i = leaf->count();  // one past the next entry to visit
  if (endKey) i = endInc ? sbtLeafPos(*leaf, *endKey) : sbtLeafFind(*leaf, *endKey).first;
  ChainGuard guard;
  for (;;) {
    for (; i > 0; --i) {
      ConstByteSpan k = leaf->leafKey(i - 1);
      if (before_start(k)) return OkStatus();
      if (!started) {
        if (past_end(k)) continue;
        started = true;
      }
      if (!fn(sbtPKBytes(leaf->entry(i - 1)))) return OkStatus();
    }
    if (!guard.Step(leaf->prePage())) return Error(ErrChainCycle);
    leaf = sbtLoad(h, leaf->prePage());
    if (!leaf) return OkStatus();
    i = leaf->count();
  }
}

}  // namespace vyke::core
