#include "core/index/btree/bt_lookup.h"

#include <algorithm>

namespace vyke::core {

void BTreePKLookup::Reset() {
  path_.clear();
  page_ = Page{};
  ahead_leaf_ = 0;
  ahead_done_ = 0;
}

void BTreePKLookup::readAhead() {
  const auto& [leaf_id, leaf] = path_.back();
  const std::uint32_t i = leaf_at_;
  if (!page_.view || leaf_id == ahead_done_ || (leaf_id == ahead_leaf_ && i < ahead_to_)) {
    return;  // not walking pages, or read ahead already
  }
  // Only onto the page the leaf names right after the page of the last lookup: the entries
  // before this one name this page back to the first of its run, and the entry before that run
  // names the last lookup's page.
  const PageId dp = leaf.pid(i);
  std::uint32_t run = i;
  while (run > 0 && leaf.pid(run - 1) == dp) --run;
  if (run == 0 || leaf.pid(run - 1) != page_.id) return;
  // The data pages of the rest of the leaf, then of the next leaf, up to kReadAhead of them.
  PageId ids[kReadAhead];
  std::size_t m = 0;
  auto take = [&](const btNodeView& node, std::uint32_t j) {
    for (const std::uint32_t n = node.count(); j < n; ++j) {
      const PageId p = node.pid(j);
      if (m > 0 && ids[m - 1] == p) continue;
      if (m == kReadAhead) break;
      ids[m++] = p;
    }
    return j;
  };
  ahead_leaf_ = leaf_id;
  ahead_to_ = take(leaf, i);
  if (ahead_to_ == leaf.count() && m < kReadAhead && leaf.nextPage() != 0) {
    if (std::optional<btNodeView> next = btLoad(*handle_, leaf.nextPage())) {
      ahead_done_ = leaf_id;
      ahead_leaf_ = leaf.nextPage();
      ahead_to_ = take(*next, 0);
    }
  }
  if (m > 1) handle_->Prefetch(std::span<const PageId>(ids, m));
}

std::optional<PageId> BTreePKLookup::leafEntry(PageId root, ConstByteSpan key) {
  // BTreePKSearch's descent; a node is loaded only where the route leaves the kept path (the
  // same page id at the same depth is the same node: nothing changed it since).
  PageId pid = root;
  for (std::size_t depth = 0; depth < static_cast<std::size_t>(kBtMaxDepth); ++depth) {
    if (depth >= path_.size() || path_[depth].first != pid) {
      path_.erase(path_.begin() + static_cast<std::ptrdiff_t>(depth), path_.end());
      std::optional<btNodeView> node = btLoad(*handle_, pid);
      if (!node) return std::nullopt;
      path_.emplace_back(pid, std::move(*node));
    }
    const btNodeView& node = path_[depth].second;
    if (!node.isLeaf()) {
      pid = btRoute(node, key);
      continue;
    }
    const std::optional<std::uint32_t> i = btLeafFind(node, key);
    if (!i) return std::nullopt;
    leaf_at_ = *i;
    return node.pid(*i);
  }
  return std::nullopt;
}

std::optional<ConstByteSpan> BTreePKLookup::findOnPage(std::uint64_t key) {
  Page& p = page_;
  if (p.any && key <= p.last) {
    const std::optional<std::uint32_t> off = p.view->FindRecordByIndexKey(key, kRowKeyOffset);
    if (!off) return std::nullopt;
    return p.view->RowAt(*off);
  }
  // Every live row walked so far has a smaller key, so none of them is the row: the walk goes on
  // from where it stopped.
  if (p.walked) return std::nullopt;
  std::optional<std::uint32_t> found;
  const DataPageView& view = *p.view;
  p.walked = view.WalkFrom(p.next, p.index, [&](std::uint32_t off, std::uint32_t n, bool deleted) {
    if (deleted || n < 8) return true;
    const std::uint64_t k = LoadBE64(view.RowAt(off).data());
    p.last = p.any ? std::max(p.last, k) : k;
    p.any = true;
    if (k != key) return true;
    found = off;
    return false;
  });
  if (!found) return std::nullopt;
  return view.RowAt(*found);
}

std::optional<ConstByteSpan> BTreePKLookup::Find(PageId root, std::uint64_t key) {
  if (root == 0) return std::nullopt;
  std::array<std::byte, 8> k;
  StoreBE64(k.data(), key);
  const std::optional<PageId> dp = leafEntry(root, k);
  if (!dp) return std::nullopt;
  if (!page_.view || page_.id != *dp) {
    readAhead();
    page_ = Page{};
    Result<DataPageView> view = DataPageView::View(*handle_, *dp);
    if (!view) return std::nullopt;
    page_.id = *dp;
    page_.view.emplace(std::move(*view));
    page_.next = kDataHdrSize;
  }
  return findOnPage(key);
}

}  // namespace vyke::core
