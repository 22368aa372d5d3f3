// Primary tree: operations over the leaves as a whole (the data page for an append, the list of
// data pages) and the fallback scans that delete or update a row by visiting every leaf entry.
#include <unordered_set>

#include "core/index/btree/bt_tree.h"
#include "core/index/datapage/data_page.h"

namespace vyke::core {
namespace {

// The leftmost leaf, reached through entry 0's children; nullopt when a node cannot be read.
std::optional<PageId> LeftmostLeaf(HandleDb& handle, PageId rootPID) {
  PageId pid = rootPID;
  for (int depth = 0; depth < kBtMaxDepth; ++depth) {
    std::optional<btNodeView> node = btLoad(handle, pid);
    if (!node) return std::nullopt;
    if (node->isLeaf()) return pid;
    pid = node->pid(0);
  }
  return std::nullopt;
}

// Offers each data page named by the leaf entries, in leaf order, to `onPage(dp)`, which answers
// nullopt for a miss or the scan's result for a hit. A page that missed is not offered again:
// nothing changes on it during the scan, so it would miss again.
template <typename OnPage>
Status ScanLeafPages(PageId rootPID, HandleDb& handle, OnPage&& onPage) {
  if (rootPID == 0) return Error(ErrNotFound);
  std::optional<PageId> pid = LeftmostLeaf(handle, rootPID);
  if (!pid) return Error(ErrNotFound);
  std::unordered_set<PageId> missed;
  PageId lastMiss = 0;
  ChainGuard guard;
  while (*pid != 0) {
    if (!guard.Step(*pid)) return Error(ErrChainCycle);
    std::optional<btNodeView> leaf = btLoad(handle, *pid);
    if (!leaf) break;
    for (std::uint32_t i = 0; i < leaf->count(); ++i) {
      const PageId dp = leaf->pid(i);
      // Neighbouring entries mostly name the same page; skip the set for them.
      if (dp == lastMiss || !missed.insert(dp).second) continue;
      if (std::optional<Status> hit = onPage(dp)) return std::move(*hit);
      lastMiss = dp;
    }
    pid = leaf->nextPage();
  }
  return Error(ErrNotFound);
}

// After the row with key `rowKey` on page `dp` was deleted by a scan: removes the tree entry of
// that key when it names `dp`, or names a page that holds no live row of that key (an entry left
// without its row). Another live row of the key keeps its entry.
Status RemoveEntryOfDeletedRow(PageId rootPID, HandleDb& handle, std::uint64_t rowKey, PageId dp) {
  std::byte k[8];
  StoreBE64(k, rowKey);
  std::optional<PageId> named = BTreePKSearch(rootPID, k, handle);
  if (!named) return OkStatus();
  if (*named != dp) {
    Result<DataPageView> other = DataPageView::View(handle, *named);
    if (other && other->FindRecordByPK(rowKey, /*stopAtGreater=*/false)) return OkStatus();
  }
  Result<BTreeDeleteResult> r = BTreePKDelete(rootPID, k, handle);
  if (!r && !r.error().Is(ErrNotFound)) return std::move(r).error();
  return OkStatus();
}

// Marks the record at `off` of page `dp` deleted, saves the page and removes the row's entry.
Status DeleteFoundRow(PageId rootPID, HandleDb& handle, PageId dp, std::uint32_t off) {
  Result<DataPage> page = DataPage::Edit(handle, dp);
  if (!page) return std::move(page).error();
  const std::uint64_t rowKey = LoadBE64(page->RowAt(off).data());
  page->MarkDeleted(off);
  page->Save();
  return RemoveEntryOfDeletedRow(rootPID, handle, rowKey, dp);
}

}  // namespace

std::optional<PageId> FindLastLeafDP(HandleDb& handle, PageId rootPID, std::uint32_t rowSize,
                                     ConstByteSpan key) {
  if (rootPID == 0) return std::nullopt;
  const btEntryBytes e = btMakeEntry(key, 0);
  btInsertPoint at;
  if (!btFindInsertPoint(handle, rootPID, ConstByteSpan(e.data(), kBtKeyLen), at) ||
      at.lastDP == 0) {
    return std::nullopt;
  }
  Result<DataPageView> page = DataPageView::View(handle, at.lastDP);
  if (!page || page->IsFull(rowSize)) return std::nullopt;
  return at.lastDP;
}

std::vector<PageId> GetDataPageIDs(HandleDb& handle, PageId rootPID) {
  std::vector<PageId> out;
  if (rootPID == 0) return out;
  std::optional<PageId> pid = LeftmostLeaf(handle, rootPID);
  if (!pid) return out;
  std::unordered_set<PageId> seen;
  ChainGuard guard;
  // A looping leaf chain (a damaged file) ends the list where it loops.
  while (*pid != 0 && guard.Step(*pid)) {
    std::optional<btNodeView> leaf = btLoad(handle, *pid);
    if (!leaf) break;
    for (std::uint32_t i = 0; i < leaf->count(); ++i) {
      const PageId dp = leaf->pid(i);
      // Neighbouring entries mostly name the same page; skip the set for them.
      if (!out.empty() && out.back() == dp) continue;
      if (seen.insert(dp).second) out.push_back(dp);
    }
    pid = leaf->nextPage();
  }
  return out;
}

Status ScanAndDelete(PageId rootPID, HandleDb& handle, ConstByteSpan indexKey,
                     ConstByteSpan pkKeyBE) {
  const std::optional<std::uint64_t> ik = KeyNumber(indexKey);
  const std::optional<std::uint64_t> pk = KeyNumber(pkKeyBE);
  return ScanLeafPages(rootPID, handle, [&](PageId dp) -> std::optional<Status> {
    std::optional<std::uint32_t> off;
    {
      Result<DataPageView> page = DataPageView::View(handle, dp);
      if (!page) return std::nullopt;
      if (ik) off = page->FindRecordByIndexKey(*ik, kFirstFieldOffset);
      if (!off && pk) off = page->FindRecordByPK(*pk, /*stopAtGreater=*/false);
    }
    if (!off) return std::nullopt;
    return DeleteFoundRow(rootPID, handle, dp, *off);
  });
}

Status ScanAndDeleteByPK(PageId rootPID, HandleDb& handle, ConstByteSpan pkKeyBE) {
  const std::optional<std::uint64_t> pk = KeyNumber(pkKeyBE);
  if (!pk) return Error(ErrNotFound);
  return ScanLeafPages(rootPID, handle, [&](PageId dp) -> std::optional<Status> {
    std::optional<std::uint32_t> off;
    {
      Result<DataPageView> page = DataPageView::View(handle, dp);
      if (!page) return std::nullopt;
      off = page->FindRecordByPK(*pk, /*stopAtGreater=*/false);
    }
    if (!off) return std::nullopt;
    return DeleteFoundRow(rootPID, handle, dp, *off);
  });
}

Status ScanAndUpdate(PageId rootPID, HandleDb& handle, ConstByteSpan pkKeyBE,
                     ConstByteSpan storeRowData) {
  const std::optional<std::uint64_t> pk = KeyNumber(pkKeyBE);
  if (!pk) return Error(ErrNotFound);
  return ScanLeafPages(rootPID, handle, [&](PageId dp) -> std::optional<Status> {
    std::optional<std::uint32_t> off;
    {
      Result<DataPageView> page = DataPageView::View(handle, dp);
      if (!page) return std::nullopt;
      off = page->FindRecordByPK(*pk, /*stopAtGreater=*/false);
      // A row too short for the new one counts as no hit.
      if (off && page->RowAt(*off).size() < storeRowData.size()) return std::nullopt;
    }
    if (!off) return std::nullopt;
    Result<DataPage> page = DataPage::Edit(handle, dp);
    if (!page) return std::nullopt;
    return page->UpdateAt(*off, storeRowData, {});
  });
}

}  // namespace vyke::core
