/*
 * Checks a secondary tree by walking it depth-first from the root and then checking the leaf
 * links. Node checks one page's head and key order, then recurses into each child from left to
 * right. Each child gets key bounds taken from its parent's separators, so an order violation
 * anywhere is caught against the nearest enclosing separators. While walking, Node records the
 * entry length and leaf depth of the first node and leaf it sees, marks every page visited so a
 * cycle or shared child fails, and collects the leaves in key order. Chain needs that leaf list,
 * so SBTCheck runs it only after Node has succeeded.
 */
#include "core/index/btree/sbt_check.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "core/index/btree/sbt_tree.h"

namespace vyke::core {

namespace {

class Checker {
 public:
  explicit Checker(HandleDb& h) : h_(h) {}

  Status Node(PageId pid, std::uint32_t depth, std::optional<ConstByteSpan> lo,
              std::optional<ConstByteSpan> hi);
  Status Chain();
  SbtStats stats;

 private:
  Error Fail(PageId pid, const std::string& what) {
    return Error::Msg("sbt check: page " + std::to_string(pid) + ": " + what);
  }
  // True when key lies within [lo, hi] (absent bounds are open).
  static bool Within(ConstByteSpan key, std::optional<ConstByteSpan> lo,
                     std::optional<ConstByteSpan> hi) {
    return (!lo || sbtCmp(key, *lo) >= 0) && (!hi || sbtCmp(key, *hi) <= 0);
  }

  HandleDb& h_;
  // 0 means not yet set; the root is loaded first and fixes it, because a valid entry length is at
  // least 8.
  std::size_t el_ = 0;
  // 0 means not yet set, since depths start at 1; the first leaf reached fixes the depth every
  // other leaf must share.
  std::uint32_t leaf_depth_ = 0;
  std::unordered_set<PageId> seen_;
  // Children are visited left to right, so this list holds the leaves in key order.
  std::vector<PageId> leaves_;
};

Status Checker::Node(PageId pid, std::uint32_t depth, std::optional<ConstByteSpan> lo,
                     std::optional<ConstByteSpan> hi) {
  // Tested before loading, so this also bounds the recursion on a damaged tree.
  if (depth > kSbtMaxDepth) return Fail(pid, "tree deeper than any real tree");
  // A page is recorded before it is read, so a cycle or a child named twice fails here instead of
  // looping.
  if (!seen_.insert(pid).second) return Fail(pid, "reached twice");
  std::optional<SbtNode> node = sbtLoad(h_, pid);
  if (!node) return Fail(pid, "does not load as a secondary tree node");
  const std::byte* p = node->data();
  if (PageIdOf(p) != pid) return Fail(pid, "PageID is " + std::to_string(PageIdOf(p)));
  // These offsets are the gaps between the head fields of the node layout.
  for (std::size_t off : {1, 2, 3, 21, 29, 30, 31}) {
    if (p[off] != std::byte{0}) return Fail(pid, "reserved head byte " + std::to_string(off));
  }
  if (el_ == 0) el_ = node->entryLen();
  if (node->entryLen() != el_) return Fail(pid, "EntryLen differs from the root's");
  const std::uint32_t n = node->count();
  // For example, EntryLen 16 and Count 3 need UseSize 32 + 48 = 80.
  if (node->useSize() != kIndexHeadSize + n * el_) return Fail(pid, "UseSize is not 32 + Count*EL");
  if (depth > stats.depth) stats.depth = depth;

  if (node->isLeaf()) {
    if (leaf_depth_ == 0) leaf_depth_ = depth;
    if (depth != leaf_depth_) return Fail(pid, "leaf at another depth");
    ++stats.leaves;
    stats.entries += n;
    leaves_.push_back(pid);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Only a strict decrease fails, so equal neighbouring keys pass.
      if (i > 0 && sbtCmp(node->leafKey(i - 1), node->leafKey(i)) > 0) {
        return Fail(pid, "keys out of order at entry " + std::to_string(i));
      }
      if (!Within(node->leafKey(i), lo, hi)) {
        return Fail(pid, "key of entry " + std::to_string(i) + " outside its parent's range");
      }
    }
    return OkStatus();
  }

  ++stats.inner;
  if (n == 0) return Fail(pid, "inner node without entries");
  if (node->prePage() != 0 || node->nextPage() != 0) return Fail(pid, "inner node with links");
  for (std::uint32_t i = 0; i < n; ++i) {
    ConstByteSpan sep = node->sep(i);
    for (std::byte b : sep.last(kSbtChildLen)) {
      if (b != std::byte{0}) return Fail(pid, "separator " + std::to_string(i) + " not 0-padded");
    }
    // Entry 0's separator stands for minus infinity and may exceed entry 1's (keys below it
    // arrived after it was made), so order is checked from entry 1 on.
    if (i > 1 && sbtCmp(node->sep(i - 1), sep) > 0) {
      return Fail(pid, "separators out of order at entry " + std::to_string(i));
    }
    // Entry 0's separator is not tested against the bounds, because routing reads it as minus
    // infinity.
    if (i > 0 && !Within(sep, lo, hi)) {
      return Fail(pid, "separator " + std::to_string(i) + " outside its parent's range");
    }
  }
  // The subtree of entry i lies between separator i (entry 0: minus infinity, or what bounds this
  // node from above) and separator i + 1. The node's view stays held for the spans below.
  for (std::uint32_t i = 0; i < n; ++i) {
    // For example, with three entries, separators B and D at entries 1 and 2, and bounds (lo, hi):
    // child 0 gets [lo, B], child 1 gets [B, D] and child 2 gets [D, hi].
    std::optional<ConstByteSpan> child_lo = i == 0 ? lo : std::optional(node->sep(i));
    std::optional<ConstByteSpan> child_hi = i + 1 < n ? std::optional(node->sep(i + 1)) : hi;
    // The first error ends the whole walk and is passed up unchanged.
    VYKE_TRY(Node(node->child(i), depth + 1, child_lo, child_hi));
  }
  return OkStatus();
}

Status Checker::Chain() {
  for (std::size_t i = 0; i < leaves_.size(); ++i) {
    std::optional<SbtNode> leaf = sbtLoad(h_, leaves_[i]);
    if (!leaf) return Fail(leaves_[i], "does not load");
    // A lone leaf root must therefore have both links 0.
    PageId want_pre = i == 0 ? 0 : leaves_[i - 1];
    PageId want_next = i + 1 == leaves_.size() ? 0 : leaves_[i + 1];
    if (leaf->prePage() != want_pre) {
      return Fail(leaves_[i], "PrePage " + std::to_string(leaf->prePage()) + ", want " +
                                  std::to_string(want_pre));
    }
    if (leaf->nextPage() != want_next) {
      return Fail(leaves_[i], "NextPage " + std::to_string(leaf->nextPage()) + ", want " +
                                  std::to_string(want_next));
    }
  }
  return OkStatus();
}

}  // namespace

Result<SbtStats> SBTCheck(PageId rootPID, HandleDb& h) {
  // An empty tree gives all-zero counts, including depth 0.
  if (rootPID == 0) return SbtStats{};
  Checker c(h);
  VYKE_TRY(c.Node(rootPID, 1, std::nullopt, std::nullopt));
  VYKE_TRY(c.Chain());
  return c.stats;
}

}  // namespace vyke::core
