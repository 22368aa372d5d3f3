// Secondary tree lookups, delete and range scans.
#include "core/index/btree/sbt_tree.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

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

// Copies into `out` the first entry of the subtree under `pid` (its leftmost leaf's first). False
// when that leaf is empty (an emptied leaf: the place that a new entry of the run fills again) or
// a node cannot be read.
// `top` (optional) receives the node `pid` when it could be viewed.
bool sbtFirstEntry(HandleDb& h, PageId pid, std::size_t el,
                   std::array<std::byte, kSbtMaxEntryLen>& out,
                   std::optional<SbtNode>* top = nullptr) {
  std::optional<SbtNode> node = sbtLoad(h, pid);
  if (top != nullptr) *top = node;
  for (std::size_t depth = 0; node && !node->isLeaf(); ++depth) {
    if (node->count() == 0 || depth == kSbtMaxDepth) return false;
    node = sbtLoad(h, node->child(0));
  }
  if (!node || node->count() == 0 || node->entryLen() != el) return false;
  std::memcpy(out.data(), node->entry(0).data(), el);
  return true;
}

// After the last entry of leaf `leafPID` was removed: takes the leaf out of the tree. `path`
// leads from the root to it. The leaf goes out of the leaf chain, and out of the lowest node on
// the path that keeps another entry; the nodes below that one, each left with no entry, are freed
// with the leaf. A leaf that is the tree's only one stays (the tree keeps its root). Every page
// is read before any is changed: when one cannot be, the empty leaf stays where it is, which is
// valid (scans pass over it).
void sbtDropEmptyLeaf(HandleDb& h, const SbtPath& path, PageId leafPID) {
  std::vector<PageId> emptied;  // inner nodes whose only entry leads to the leaf
  std::size_t at = path.size;   // the node on the path that loses an entry
  while (at > 0) {
    std::optional<SbtNode> node = sbtLoad(h, path.items[at - 1].nodePID);
    if (!node) return;
    if (node->count() > 1) break;
    emptied.push_back(path.items[at - 1].nodePID);
    --at;
  }
  if (at == 0) return;
  const SbtPathEntry& keeper = path.items[at - 1];
  const PageId below = at < path.size ? path.items[at].nodePID : leafPID;
  PageId prev = 0, next = 0;
  {
    std::optional<SbtNode> leaf = sbtLoad(h, leafPID);
    if (!leaf || leaf->count() != 0) return;
    prev = leaf->prePage();
    next = leaf->nextPage();
  }
  std::optional<SbtMutNode> prev_node, next_node;
  if (prev != 0 && !(prev_node = sbtEdit(h, prev))) return;
  if (next != 0 && !(next_node = sbtEdit(h, next))) return;
  std::optional<SbtMutNode> parent = sbtEdit(h, keeper.nodePID);
  if (!parent || static_cast<std::uint32_t>(keeper.childIdx) >= parent->count() ||
      parent->child(static_cast<std::uint32_t>(keeper.childIdx)) != below) {
    return;
  }
  if (prev_node) prev_node->setNextPage(next);
  if (next_node) next_node->setPrePage(prev);
  // Separators only widen: the child before the removed one now reaches up to the next
  // separator, and a removed entry 0 makes entry 1 the node's minus infinity.
  sbtRmEntry(*parent, static_cast<std::uint32_t>(keeper.childIdx));
  prev_node.reset();
  next_node.reset();
  parent.reset();
  h.FreePage(leafPID);
  for (PageId pid : emptied) h.FreePage(pid);
}

}  // namespace

std::uint32_t sbtChildForEntry(HandleDb& h, const SbtNode& node, ConstByteSpan entry,
                               std::optional<SbtNode>* child) {
  const std::size_t el = entry.size();
  const ConstByteSpan key = sbtLeafKey(entry);
  const std::uint32_t hi = sbtChildIdx(node, key);
  const std::uint32_t lo = sbtChildIdxBelow(node, key);
  if (lo >= hi) return hi;
  std::array<std::byte, kSbtMaxEntryLen> first;
  if (child != nullptr) {
    const bool before = !sbtFirstEntry(h, node.child(hi), el, first, child) ||
                        sbtCmp(ConstByteSpan(first.data(), el), entry) <= 0;
    if (before) return hi;
    child->reset();
  }
  // Child c starts at or before the entry (an unknown start counts as before: any child of the
  // span is a valid place).
  auto startsBefore = [&](std::uint32_t c) {
    return !sbtFirstEntry(h, node.child(c), el, first) ||
           sbtCmp(ConstByteSpan(first.data(), el), entry) <= 0;
  };
  if (child == nullptr && startsBefore(hi)) return hi;
  // The last child in (lo, hi) that starts before the entry; lo when none does.
  std::uint32_t left = lo + 1, right = hi;  // children [left, right) are undecided
  while (left < right) {
    const std::uint32_t mid = left + (right - left) / 2;
    if (startsBefore(mid)) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  return left - 1;
}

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
  bool found = false;
  SbtPath path;             // the way down to the entry, when found by descending
  bool have_path = false;
  const std::size_t el = key.size() + kSbtPKLen;
  if (rootPID != 0 && el <= kSbtMaxEntryLen) {
    // Straight to the entry, as the run is in row-key order in trees this version wrote.
    std::array<std::byte, kSbtMaxEntryLen> buf;
    if (!key.empty()) std::memcpy(buf.data(), key.data(), key.size());  // an empty key may be null
    StoreBE64(buf.data() + key.size(), pkID);
    const ConstByteSpan entry(buf.data(), el);
    std::optional<SbtNode> node = sbtLoad(h, rootPID);
    for (std::size_t depth = 0; node && node->entryLen() == el && !node->isLeaf(); ++depth) {
      if (node->count() == 0 || depth == kSbtMaxDepth) {
        node.reset();
        break;
      }
      const std::uint32_t ci = sbtChildForEntry(h, *node, entry);
      path.items[path.size++] = {node->pageID(), static_cast<int>(ci)};
      node = sbtLoad(h, node->child(ci));
    }
    if (node && node->isLeaf() && node->entryLen() == el) {
      std::uint32_t lo = 0, hi = node->count();
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (sbtCmp(node->entry(mid), entry) < 0) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo < node->count() && std::memcmp(node->entry(lo).data(), entry.data(), el) == 0) {
        found = true;
        have_path = true;
        leaf_pid = node->pageID();
        index = lo;
      }
    }
  }
  // Otherwise the run is walked (a tree written with equal keys in arrival order).
  if (!found)
    found = sbtWalkRun(h, rootPID, key, [&](const SbtNode& leaf, std::uint32_t i) {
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
  // An emptied leaf leaves the tree, so that scans never walk over it. (Found by walking a run,
  // its path is unknown: it stays, as empty leaves always may.)
  if (leaf->count() == 0 && have_path) {
    leaf.reset();
    sbtDropEmptyLeaf(h, path, leaf_pid);
  }
  return rootPID;
}

namespace {

// The range scan of SBTRangeScan, handing `fn` the whole leaf entry (`entries`) or its row key.
Status sbtScan(PageId rootPID, HandleDb& h, std::optional<ConstByteSpan> startKey,
               std::optional<ConstByteSpan> endKey, bool startInc, bool endInc, bool reverse,
               bool entries, const SbtScanFn& fn) {
  if (rootPID == 0) return OkStatus();
  auto item = [&](ConstByteSpan entry) { return entries ? entry : sbtPKBytes(entry); };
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
        if (!fn(item(leaf->entry(i)))) return OkStatus();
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
      if (!fn(item(leaf->entry(i - 1)))) return OkStatus();
    }
    if (!guard.Step(leaf->prePage())) return Error(ErrChainCycle);
    leaf = sbtLoad(h, leaf->prePage());
    if (!leaf) return OkStatus();
    i = leaf->count();
  }
}

}  // namespace

Status SBTRangeScan(PageId rootPID, HandleDb& h, std::optional<ConstByteSpan> startKey,
                    std::optional<ConstByteSpan> endKey, bool startInc, bool endInc, bool reverse,
                    const SbtScanFn& fn) {
  return sbtScan(rootPID, h, startKey, endKey, startInc, endInc, reverse, false, fn);
}

Status SBTRangeScanEntries(PageId rootPID, HandleDb& h, std::optional<ConstByteSpan> startKey,
                           std::optional<ConstByteSpan> endKey, bool startInc, bool endInc,
                           bool reverse, const SbtScanFn& fn) {
  return sbtScan(rootPID, h, startKey, endKey, startInc, endInc, reverse, true, fn);
}

std::optional<double> SBTPositionOf(PageId rootPID, HandleDb& h, ConstByteSpan key, bool after) {
  if (rootPID == 0) return std::nullopt;
  double at = 0, scale = 1;
  PageId pid = rootPID;
  for (std::size_t depth = 0; depth <= kSbtMaxDepth; ++depth) {
    std::optional<SbtNode> node = sbtLoad(h, pid);
    if (!node) return std::nullopt;
    const std::uint32_t n = node->count();
    if (node->isLeaf()) {
      if (n == 0) return at;
      const std::uint32_t pos = after ? sbtLeafPos(*node, key) : sbtLeafFind(*node, key).first;
      return at + scale * pos / n;
    }
    if (n == 0) return std::nullopt;
    const std::uint32_t ci = after ? sbtChildIdx(*node, key) : sbtChildIdxBelow(*node, key);
    at += scale * ci / n;
    scale /= n;
    pid = node->child(ci);
  }
  return std::nullopt;
}

Result<PageId> SBTReleasePages(PageId rootPID, std::size_t maxPages, HandleDb& h) {
  if (rootPID == 0) return PageId{0};
  std::optional<SbtNode> root = sbtLoad(h, rootPID);
  if (!root) return Error(ErrSbtLoadFailed);
  if (root->isLeaf()) {
    root.reset();
    PageId pid = rootPID;
    ChainGuard guard;
    for (std::size_t freed = 0; pid != 0 && freed < std::max<std::size_t>(maxPages, 1); ++freed) {
      std::optional<SbtNode> leaf = sbtLoad(h, pid);
      if (!leaf || !leaf->isLeaf()) return Error(ErrSbtLoadFailed);
      const PageId next = leaf->nextPage();
      if (!guard.Step(next)) return Error(ErrChainCycle);
      leaf.reset();
      h.FreePage(pid);
      pid = next;
    }
    return pid;
  }
  root.reset();
  // Level by level down to the leaves: every inner node is read before any is freed, so a
  // damaged tree fails the call with nothing freed.
  std::vector<PageId> inner;
  std::vector<PageId> level = {rootPID};
  std::unordered_set<PageId> seen = {rootPID};
  for (std::size_t depth = 0;; ++depth) {
    if (level.empty() || depth > kSbtMaxDepth) return Error(ErrSbtLoadFailed);
    std::optional<SbtNode> first = sbtLoad(h, level.front());
    if (!first) return Error(ErrSbtLoadFailed);
    if (first->isLeaf()) break;
    std::vector<PageId> below;
    for (PageId pid : level) {
      std::optional<SbtNode> node = sbtLoad(h, pid);
      if (!node || node->isLeaf() || node->count() == 0) return Error(ErrSbtLoadFailed);
      for (std::uint32_t i = 0; i < node->count(); ++i) {
        if (!seen.insert(node->child(i)).second) return Error(ErrSbtLoadFailed);
        below.push_back(node->child(i));
      }
      inner.push_back(pid);
    }
    level = std::move(below);
  }
  for (PageId pid : inner) h.FreePage(pid);
  return level.front();
}

}  // namespace vyke::core
