// The primary tree's range scan as a template over its callback (BTreePKRangeScan in
// bt_tree.h is this with a std::function), for callers that run it once per row.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/index/btree/bt_tree.h"
#include "core/index/datapage/data_page.h"

namespace vyke::core {
namespace bt_scan_detail {

// The data page a scan is reading. Leaf entries mostly name a page's rows in page order (rows
// with rising keys fill one page after the other), so the page is first read along with the
// entries, one record after the other, at no cost beyond the row itself. At the first entry that
// does not name the next live row, its live rows are listed sorted by row key once, and looked
// up from then on; consecutive entries naming the same page never view it again.
class ScanPage {
 public:
  // The row with row key `key` on page `dp`; nullopt when the page holds no such live row or
  // cannot be read (then `error` holds the read error). The span lives until the next call.
  // Inlined into the scan loop: it runs once per row (the compiler would not on its own inside
  // the scan template, and the call cost a sixth of a filtered scan).
  [[gnu::always_inline]] std::optional<ConstByteSpan> Find(HandleDb& handle, PageId dp,
                                                           std::uint64_t key) {
    if (dp != id_ || !view_) {
      if (!load(handle, dp)) return std::nullopt;
    }
    if (!listed_) {
      while (index_ < view_->Count()) {
        const std::optional<std::pair<std::uint32_t, bool>> rec = view_->RecordAt(cur_);
        if (!rec) break;
        const std::uint32_t off = cur_;
        cur_ += kRecordWordSize + rec->first;
        ++index_;
        if (rec->second) continue;
        const ConstByteSpan row = view_->RowAt(off);
        if (row.size() >= 8 && LoadBE64(row.data()) == key) return row;
        break;
      }
      list();
    }
    // After one row, its successor in key order is the likely next.
    if (next_ < rows_.size() && rows_[next_].first == key)
      return view_->RowAt(rows_[next_++].second);
    auto it = std::lower_bound(rows_.begin(), rows_.end(), std::pair(key, std::uint32_t{0}));
    if (it == rows_.end() || it->first != key) return std::nullopt;
    next_ = static_cast<std::size_t>(it - rows_.begin()) + 1;
    return view_->RowAt(it->second);
  }

  std::optional<Error> error;  // the read error of the page Find could not view
  PageId id() const { return id_; }

 private:
  bool load(HandleDb& handle, PageId dp) {
    id_ = dp;
    view_.reset();
    rows_.clear();
    listed_ = false;
    cur_ = kDataHdrSize;
    index_ = 0;
    next_ = 0;
    Result<DataPageView> v = DataPageView::View(handle, dp);
    if (!v) {
      error = std::move(v).error();
      return false;
    }
    view_.emplace(std::move(*v));
    return true;
  }

  void list() {
    listed_ = true;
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
  bool listed_ = false;      // rows_ holds the page's live rows
  std::uint32_t cur_ = 0;    // page order: the next record's offset
  std::uint32_t index_ = 0;  // page order: the next record's number
  std::size_t next_ = 0;     // listed: position in rows_ after the row found last
  std::vector<std::pair<std::uint64_t, std::uint32_t>> rows_;
};

// The most data pages one leaf's read-ahead names.
inline constexpr std::size_t kScanReadAhead = 32;

struct Bounds {
  std::optional<ConstByteSpan> start, end;
  bool startInc, endInc;

  // Inlined: they run once per leaf entry.
  [[gnu::always_inline]] bool pastEnd(ConstByteSpan k) const {
    if (!end) return false;
    int c = btCmp(k, *end);
    return c > 0 || (c == 0 && !endInc);
  }
  [[gnu::always_inline]] bool beforeStart(ConstByteSpan k) const {
    if (!start) return false;
    int c = btCmp(k, *start);
    return c < 0 || (c == 0 && !startInc);
  }
};

// The leaf that `key` routes to from the root; 0 when a node cannot be read.
inline PageId RouteToLeaf(HandleDb& handle, PageId rootPID, ConstByteSpan key) {
  PageId pid = rootPID;
  for (int depth = 0; depth < kBtMaxDepth; ++depth) {
    std::optional<btNodeView> node = btLoad(handle, pid);
    if (!node) return 0;
    if (node->isLeaf()) return pid;
    pid = btRoute(*node, key);
  }
  return 0;
}

}  // namespace bt_scan_detail

// BTreePKRangeScan, handing each row to `callback` (a bool(ConstByteSpan) callable) directly: the
// count and the query's walk of a primary tree take the rows without a call through std::function
// per row.
template <typename Callback>
Status BTreePKScanRows(PageId rootPID, HandleDb& handle, std::optional<ConstByteSpan> startKey,
                       std::optional<ConstByteSpan> endKey, bool startInc, bool endInc,
                       bool reverse, Callback&& callback) {
  if (rootPID == 0) return OkStatus();
  using namespace bt_scan_detail;
  const Bounds b{startKey, endKey, startInc, endInc};
  ScanPage page;
  Status failed = OkStatus();
  // Visits one leaf entry; false ends the scan (with `failed` set when a data page could not be
  // read: rows missing from a scan that reports success would pass for rows that do not exist).
  auto visit = [&](const btNodeView& leaf, std::uint32_t i) __attribute__((always_inline)) {
    std::optional<ConstByteSpan> row = page.Find(handle, leaf.pid(i), LoadBE64(leaf.entryPtr(i)));
    if (row) return callback(*row);
    if (!page.error) return true;
    failed = Status(*std::move(page.error));
    return false;
  };
  auto unreadable = [](PageId pid) {
    return Error(errLoadFailed, "primary tree node " + std::to_string(pid) + " cannot be read");
  };

  // An absent start compares like an empty key and so leads to entry 0 all the way down.
  PageId pid = !reverse ? RouteToLeaf(handle, rootPID, startKey.value_or(ConstByteSpan{}))
               : endKey ? RouteToLeaf(handle, rootPID, *endKey)
                        : BTreeFindRightmostLeaf(rootPID, handle);
  if (pid == 0) return unreadable(rootPID);
  // Data pages are read ahead a leaf at a time (neighbouring pages with one read of the file),
  // once the scan has gone on to its second data page, so that a scan stopped after a few rows
  // reads nothing extra, and only when the rest of the leaf is inside the range.
  std::size_t pages_seen = 0;
  auto read_ahead = [&](const btNodeView& leaf, std::uint32_t j, std::uint32_t n) {
    const ConstByteSpan far = leaf.key(reverse ? 0 : n - 1);
    if (reverse ? b.beforeStart(far) : b.pastEnd(far)) return;
    PageId ids[kScanReadAhead];
    std::size_t m = 0;
    for (; j < n && m < kScanReadAhead; ++j) {
      const PageId dp = leaf.pid(reverse ? n - 1 - j : j);
      if (m == 0 || ids[m - 1] != dp) ids[m++] = dp;
    }
    handle.Prefetch(std::span<const PageId>(ids, m));
  };
  ChainGuard guard;
  while (pid != 0) {
    if (!guard.Step(pid)) return Error(ErrChainCycle);
    std::optional<btNodeView> leaf = btLoad(handle, pid);
    if (!leaf) return unreadable(pid);
    const std::uint32_t n = leaf->count();
    bool read_ahead_done = false;
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint32_t i = reverse ? n - 1 - j : j;
      ConstByteSpan k = leaf->key(i);
      if (reverse ? b.beforeStart(k) : b.pastEnd(k)) return OkStatus();
      if (reverse ? b.pastEnd(k) : b.beforeStart(k)) continue;
      if (leaf->pid(i) != page.id() && ++pages_seen >= 2 && !read_ahead_done) {
        read_ahead_done = true;
        read_ahead(*leaf, j, n);
      }
      if (!visit(*leaf, i)) return failed;
    }
    pid = reverse ? leaf->prePage() : leaf->nextPage();
  }
  return OkStatus();
}

}  // namespace vyke::core
