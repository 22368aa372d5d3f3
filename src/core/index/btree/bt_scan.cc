// Primary tree: range scans in both directions.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/index/btree/bt_tree.h"
#include "core/index/datapage/data_page.h"

namespace vyke::core {
namespace {

// The data page a scan is reading, with its live rows sorted by row key. Built once per page, so
// that consecutive leaf entries naming the same page neither view it again nor walk it from the
// start for each row. Pages filled in key order are sorted already and cost no sort.
class ScanPage {
 public:
  // The row with row key `key` on page `dp`; nullopt when the page cannot be read or holds no
  // such live row. The span lives until the next call.
  std::optional<ConstByteSpan> Find(HandleDb& handle, PageId dp, std::uint64_t key) {
    if (dp != id_) load(handle, dp);
    if (!view_) return std::nullopt;
    auto it = std::lower_bound(rows_.begin(), rows_.end(), std::pair(key, std::uint32_t{0}));
    if (it == rows_.end() || it->first != key) return std::nullopt;
    return view_->RowAt(it->second);
  }

 private:
  void load(HandleDb& handle, PageId dp) {
    id_ = dp;
    view_.reset();
    rows_.clear();
    Result<DataPageView> v = DataPageView::View(handle, dp);
    if (!v) return;
    view_.emplace(std::move(*v));
    bool sorted = true;
    view_->ForEachLiveRow([&](ConstByteSpan row, std::uint32_t off) {
      if (row.size() < 8) return true;
      std::uint64_t k = LoadBE64(row.data());
      if (!rows_.empty() && rows_.back().first >= k) sorted = false;
      rows_.emplace_back(k, off);
      return true;
    });
    // Ties keep page order (offsets ascend), so the first live row of a key wins.
    if (!sorted) std::sort(rows_.begin(), rows_.end());
  }

  PageId id_ = 0;
  std::optional<DataPageView> view_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> rows_;
};

struct Bounds {
  std::optional<ConstByteSpan> start, end;
  bool startInc, endInc;

  bool pastEnd(ConstByteSpan k) const {
    if (!end) return false;
    int c = btCmp(k, *end);
    return c > 0 || (c == 0 && !endInc);
  }
  bool beforeStart(ConstByteSpan k) const {
    if (!start) return false;
    int c = btCmp(k, *start);
    return c < 0 || (c == 0 && !startInc);
  }
};

// The leaf that `key` routes to from the root; 0 when a node cannot be read.
PageId RouteToLeaf(HandleDb& handle, PageId rootPID, ConstByteSpan key) {
  PageId pid = rootPID;
  for (int depth = 0; depth < kBtMaxDepth; ++depth) {
    std::optional<btNodeView> node = btLoad(handle, pid);
    if (!node) return 0;
    if (node->isLeaf()) return pid;
    pid = btRoute(*node, key);
  }
  return 0;
}

}  // namespace

Status BTreePKRangeScan(PageId rootPID, HandleDb& handle, std::optional<ConstByteSpan> startKey,
                        std::optional<ConstByteSpan> endKey, bool startInc, bool endInc,
                        bool reverse, const ScanFn& callback) {
  if (rootPID == 0) return OkStatus();
  const Bounds b{startKey, endKey, startInc, endInc};
  ScanPage page;
  // Visits one leaf entry; false ends the scan.
  auto visit = [&](const btNodeView& leaf, std::uint32_t i) {
    std::optional<ConstByteSpan> row = page.Find(handle, leaf.pid(i), LoadBE64(leaf.entryPtr(i)));
    return !row || callback(*row);
  };

  if (!reverse) {
    // An absent start compares like an empty key and so leads to entry 0 all the way down.
    PageId pid = RouteToLeaf(handle, rootPID, startKey.value_or(ConstByteSpan{}));
    ChainGuard guard;
    while (pid != 0) {
      if (!guard.Step(pid)) return Error(ErrChainCycle);
      std::optional<btNodeView> leaf = btLoad(handle, pid);
      if (!leaf) break;
      for (std::uint32_t i = 0; i < leaf->count(); ++i) {
        ConstByteSpan k = leaf->key(i);
        if (b.pastEnd(k)) return OkStatus();
        if (b.beforeStart(k)) continue;
        if (!visit(*leaf, i)) return OkStatus();
      }
      pid = leaf->nextPage();
    }
    return OkStatus();
  }

  PageId pid =
      endKey ? RouteToLeaf(handle, rootPID, *endKey) : BTreeFindRightmostLeaf(rootPID, handle);
  ChainGuard guard;
  while (pid != 0) {
    if (!guard.Step(pid)) return Error(ErrChainCycle);
    std::optional<btNodeView> leaf = btLoad(handle, pid);
    if (!leaf) break;
    for (std::uint32_t i = leaf->count(); i-- > 0;) {
      ConstByteSpan k = leaf->key(i);
      if (b.beforeStart(k)) return OkStatus();
      if (b.pastEnd(k)) continue;
      if (!visit(*leaf, i)) return OkStatus();
    }
    pid = leaf->prePage();
  }
  return OkStatus();
}

}  // namespace vyke::core
