// Primary tree: range scans in both directions.
#include <algorithm>
#include <string>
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
  // The row with row key `key` on page `dp`; nullopt when the page holds no such live row, the
  // page's read error when it cannot be read. The span lives until the next call.
  Result<std::optional<ConstByteSpan>> Find(HandleDb& handle, PageId dp, std::uint64_t key) {
    if (dp != id_ || !view_) VYKE_TRY(load(handle, dp));
    // Leaf entries mostly name the rows of a page in page order: try the row after the last one
    // found before searching.
    if (next_ < rows_.size() && rows_[next_].first == key) {
      return std::optional<ConstByteSpan>(view_->RowAt(rows_[next_++].second));
    }
    auto it = std::lower_bound(rows_.begin(), rows_.end(), std::pair(key, std::uint32_t{0}));
    if (it == rows_.end() || it->first != key) return std::optional<ConstByteSpan>();
    next_ = static_cast<std::size_t>(it - rows_.begin()) + 1;
    return std::optional<ConstByteSpan>(view_->RowAt(it->second));
  }

 private:
  Status load(HandleDb& handle, PageId dp) {
    id_ = dp;
    view_.reset();
    rows_.clear();
    next_ = 0;
    VYKE_ASSIGN_OR_RETURN(DataPageView v, DataPageView::View(handle, dp));
    view_.emplace(std::move(v));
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
    return OkStatus();
  }

  PageId id_ = 0;
  std::size_t next_ = 0;  // position in rows_ after the row found last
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
  Status failed = OkStatus();
  // Visits one leaf entry; false ends the scan (with `failed` set when a data page could not be
  // read: rows missing from a scan that reports success would pass for rows that do not exist).
  auto visit = [&](const btNodeView& leaf, std::uint32_t i) {
    Result<std::optional<ConstByteSpan>> row =
        page.Find(handle, leaf.pid(i), LoadBE64(leaf.entryPtr(i)));
    if (!row) {
      failed = Status(std::move(row).error());
      return false;
    }
    return !*row || callback(**row);
  };
  auto unreadable = [](PageId pid) {
    return Error(errLoadFailed, "primary tree node " + std::to_string(pid) + " cannot be read");
  };

  // An absent start compares like an empty key and so leads to entry 0 all the way down.
  PageId pid = !reverse ? RouteToLeaf(handle, rootPID, startKey.value_or(ConstByteSpan{}))
               : endKey ? RouteToLeaf(handle, rootPID, *endKey)
                        : BTreeFindRightmostLeaf(rootPID, handle);
  if (pid == 0) return unreadable(rootPID);
  ChainGuard guard;
  while (pid != 0) {
    if (!guard.Step(pid)) return Error(ErrChainCycle);
    std::optional<btNodeView> leaf = btLoad(handle, pid);
    if (!leaf) return unreadable(pid);
    const std::uint32_t n = leaf->count();
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint32_t i = reverse ? n - 1 - j : j;
      ConstByteSpan k = leaf->key(i);
      if (reverse ? b.beforeStart(k) : b.pastEnd(k)) return OkStatus();
      if (reverse ? b.pastEnd(k) : b.beforeStart(k)) continue;
      if (!visit(*leaf, i)) return failed;
    }
    pid = reverse ? leaf->prePage() : leaf->nextPage();
  }
  return OkStatus();
}

}  // namespace vyke::core
