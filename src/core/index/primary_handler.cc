#include "core/index/primary_handler.h"

#include "core/index/btree/bt_tree.h"
#include "core/index/datapage/data_page.h"

namespace vyke::core {
namespace {

using RowKey = std::array<std::byte, 8>;

RowKey RowKeyBytes(std::uint64_t pkID) {
  RowKey k;
  StoreBE64(k.data(), pkID);
  return k;
}

}  // namespace

Result<PageId> PrimaryHandler::Insert(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey,
                                      std::uint64_t pkID, ConstByteSpan rowData, int keyLen) {
  const RowKey pkBuf = RowKeyBytes(pkID);
  return insertParts(h, entryPage, pkBuf, pkBuf, rowData);
}

Result<PageId> PrimaryHandler::insertPrebuilt(HandleDb& h, PageId& entryPage,
                                              ConstByteSpan indexKey, ConstByteSpan storeRowData) {
  return insertParts(h, entryPage, indexKey, storeRowData, {});
}

Result<PageId> PrimaryHandler::insertParts(HandleDb& h, PageId& entryPage, ConstByteSpan key,
                                           ConstByteSpan head, ConstByteSpan tail) {
  const std::uint64_t len = std::uint64_t{head.size()} + tail.size();
  if (len > kMaxStoredRowSize) return Error(errRowTooLarge);
  btEntryBytes entry = btMakeEntry(key, 0);  // the key as the tree stores it
  const ConstByteSpan k(entry.data(), kBtKeyLen);
  const PageId root = entryPage;

  // One descent serves both steps: the data page for the row, then the leaf for its entry (the
  // data page's changes leave the tree as it was).
  btInsertPoint at;
  std::optional<DataPage> page;
  if (root != 0) {
    VYKE_TRY(btFindInsertPoint(h, root, k, at));
    if (at.keyPresent) return Error(ErrDuplicateRowKey);
    // The page that took the latest row of this key range, when it has room: rows with rising
    // keys fill one data page after the other.
    bool room = false;
    if (at.lastDP != 0) {
      // The view ends here: one held while editing would make the edit copy the page.
      Result<DataPageView> view = DataPageView::View(h, at.lastDP);
      room = view && !view->IsFull(static_cast<std::uint32_t>(len + kRecordWordSize));
    }
    if (room) {
      if (Result<DataPage> p = DataPage::Edit(h, at.lastDP)) page.emplace(std::move(*p));
    }
  }
  const bool fresh = !page;
  if (fresh) page.emplace(DataPage::New(h));
  const std::uint32_t off = page->DataEnd();
  VYKE_TRY(page->AppendRowParts(head, tail));
  page->Save();
  const PageId dp = page->PageID();
  StoreBE32(entry.data() + kBtKeyLen, dp);

  Result<BTreeInsertResult> r = btInsertAt(h, root, at, entry);
  if (!r) {
    // Keep the row only when its key names it (a split whose parent could not be read still
    // entered the key); otherwise take it back, so that no row lives without its entry.
    if (BTreePKSearch(root, k, h) != std::optional<PageId>(dp)) {
      if (fresh) {
        page.reset();
        h.FreePage(dp);
      } else {
        page->MarkDeleted(off);
        page->Save();
      }
    }
    return std::move(r).error();
  }
  entryPage = r->root;
  return r->root;
}

Status PrimaryHandler::Delete(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, int keyLen,
                              std::uint64_t pkID) {
  if (pkID != 0) return DeleteByPK(h, entryPage, pkID);
  return deleteRow(h, entryPage, indexKey);
}

Status PrimaryHandler::DeleteByPK(HandleDb& h, PageId& entryPage, std::uint64_t pkID) {
  const RowKey k = RowKeyBytes(pkID);
  return deleteRow(h, entryPage, k);
}

Status PrimaryHandler::deleteRow(HandleDb& h, PageId& entryPage, ConstByteSpan pkKeyBE) {
  if (entryPage == 0) return Error(ErrNotFound);
  const std::optional<std::uint64_t> pk = KeyNumber(pkKeyBE);
  if (!pk) return Error(ErrNotFound);
  const RowKey k = RowKeyBytes(*pk);
  const PageId root = entryPage;

  if (std::optional<PageId> dp = BTreePKSearch(root, k, h)) {
    std::optional<std::uint32_t> off;
    if (Result<DataPageView> view = DataPageView::View(h, *dp)) {
      off = view->FindRecordByPK(*pk, /*stopAtGreater=*/false);
    }
    if (off) {
      if (Result<DataPage> page = DataPage::Edit(h, *dp)) {
        page->MarkDeleted(*off);
        const bool emptied = page->AllDeleted();
        page->Save();
        // Every row's entry goes with the row, so once the page's last row is gone no entry
        // names it and it can be released.
        VYKE_ASSIGN_OR_RETURN(BTreeDeleteResult d, BTreePKDelete(root, k, h));
        entryPage = d.root;
        if (emptied) h.FreePage(*dp);
        return OkStatus();
      }
    }
  }
  // The entry is missing or names a page without the row: look through every page of the tree.
  return ScanAndDeleteByPK(root, h, k);
}

std::vector<PageId> PrimaryHandler::GetDataPageIDs(HandleDb& h, PageId entryPage) {
  return ::vyke::core::GetDataPageIDs(h, entryPage);
}

Status PrimaryHandler::RangeScan(HandleDb& h, PageId entryPage,
                                 std::optional<ConstByteSpan> startKey,
                                 std::optional<ConstByteSpan> endKey, bool startInclusive,
                                 bool endInclusive, bool reverse, const ScanFn& fn) {
  return BTreePKRangeScan(entryPage, h, startKey, endKey, startInclusive, endInclusive, reverse,
                          fn);
}

std::vector<Bytes> PrimaryHandler::ReadDataPageRows(HandleDb& h, PageId dpID) {
  Result<DataPageView> page = DataPageView::View(h, dpID);
  if (!page) return {};
  return page->GetAllRows();
}

Status PrimaryHandler::ForEachDataPageRow(HandleDb& h, PageId dpID, const ScanFn& fn) {
  VYKE_ASSIGN_OR_RETURN(DataPageView page, DataPageView::View(h, dpID));
  page.ForEachLiveRow([&](ConstByteSpan row, std::uint32_t) { return fn(row); });
  return OkStatus();
}

std::optional<Bytes> PrimaryHandler::Search(HandleDb& h, PageId entryPage, ConstByteSpan indexKey,
                                            int keyLen) {
  if (entryPage == 0) return std::nullopt;
  const std::optional<std::uint64_t> pk = KeyNumber(indexKey);
  if (!pk) return std::nullopt;
  std::optional<PageId> dp = BTreePKSearch(entryPage, indexKey.first(8), h);
  if (!dp) return std::nullopt;
  Result<DataPageView> page = DataPageView::View(h, *dp);
  if (!page) return std::nullopt;
  std::optional<std::uint32_t> off = page->FindRecordByIndexKey(*pk, kRowKeyOffset);
  if (!off) return std::nullopt;
  ConstByteSpan row = page->RowAt(*off);
  return Bytes(row.begin(), row.end());
}

Status PrimaryHandler::Update(HandleDb& h, PageId& entryPage, ConstByteSpan oldKey,
                              ConstByteSpan newKey, ConstByteSpan rowData, std::uint64_t pkID,
                              int keyLen) {
  if (entryPage == 0) return Error(ErrNotFound);
  const RowKey k = RowKeyBytes(pkID);
  if (std::optional<PageId> dp = BTreePKSearch(entryPage, k, h)) {
    std::optional<std::uint32_t> off;
    if (Result<DataPageView> view = DataPageView::View(h, *dp)) {
      off = view->FindRecordByPK(pkID, /*stopAtGreater=*/false);
      // Found but longer than the stored row: say so, rather than searching every page for a
      // row that is not there and answering "key not found".
      if (off && view->RowAt(*off).size() < k.size() + rowData.size()) {
        return Error(errRowTooLarge);
      }
    }
    if (off) {
      if (Result<DataPage> page = DataPage::Edit(h, *dp)) return page->UpdateAt(*off, k, rowData);
    }
  }
  Bytes stored(k.begin(), k.end());
  stored.insert(stored.end(), rowData.begin(), rowData.end());
  return ScanAndUpdate(entryPage, h, k, stored);
}

}  // namespace vyke::core
