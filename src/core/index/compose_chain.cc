#include "core/index/compose_chain.h"

#include <algorithm>
#include <cstring>

namespace vyke::core {
namespace {

// Shortest entry of a compose page: one key byte and the row key.
constexpr std::size_t kMinComposeEntry = pkIDLen + 1;

ComposeEntryPage& sharedEntryPage() {
  static ComposeEntryPage page;
  return page;
}

ConstByteSpan keyPart(ConstByteSpan entry) { return entry.first(entry.size() - pkIDLen); }

// First entry of `page` for which `past(keyPart)` holds; `past` must be monotone over the page's
// ascending entries.
template <typename Pred>
std::size_t partitionPoint(const ChainPage& page, Pred past) {
  std::size_t left = 0, right = page.count();
  while (left < right) {
    std::size_t mid = left + (right - left) / 2;
    if (past(keyPart(page.entry(mid)))) {
      right = mid;
    } else {
      left = mid + 1;
    }
  }
  return left;
}

}  // namespace

IDateEntry& ComposeEntry::DataEntry() { return sharedEntryPage(); }

IDateEntry& ComposeChainHandler::getDataEntry() { return sharedEntryPage(); }

Result<PageId> ComposeChainHandler::Insert(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey,
                                           std::uint64_t pkID, ConstByteSpan, int keyLen) {
  if (keyLen <= 0) return Error(errShortIndexKey);
  const std::size_t key_len = static_cast<std::size_t>(keyLen);
  if (indexKey.size() < key_len) return Error(errShortIndexKey);

  PageId last = 0;
  ChainGuard guard;  // a looping chain (a damaged file) ends where it loops
  for (PageId id = entryPage; id != 0 && guard.Step(id);) {
    PageId target = 0;
    std::size_t len = 0, count = 0;
    {
      VYKE_ASSIGN_OR_RETURN(ChainPage page, ViewChainPage(h, id, kMinComposeEntry));
      if (page.HasRoom()) {
        target = id;
        len = page.entry_len();
        count = page.count();
      }
      last = id;
      id = NextPageOf(page.image->data());
    }  // the view is dropped before the edit, so the edit need not copy the page
    if (target == 0) continue;
    if (indexKey.size() < len - pkIDLen) return Error(errShortIndexKey);
    VYKE_ASSIGN_OR_RETURN(PagePtr image, h.EditPage(target));
    std::byte* p = image->data();
    ByteSpan area(p + kIndexHeadSize, (count + 1) * len);
    VYKE_TRY(sharedEntryPage().Insert(h, area, static_cast<int>(len), static_cast<int>(count),
                                      indexKey, pkID, {}));
    StoreLE32(p + kIdxCountOff, static_cast<std::uint32_t>(count + 1));
    SetUseSize(p, static_cast<std::uint32_t>(kIndexHeadSize + (count + 1) * len));
    return entryPage;
  }

  Bytes entry(key_len + pkIDLen);
  std::memcpy(entry.data(), indexKey.data(), key_len);
  StoreBE64(entry.data() + key_len, pkID);
  VYKE_TRY(writeToNewIndexPage(h, entryPage, entry, last));
  return entryPage;
}

std::optional<Bytes> ComposeChainHandler::Search(HandleDb& h, PageId entryPage,
                                                 ConstByteSpan indexKey, int) {
  ChainGuard guard;  // a looping chain (a damaged file) ends where it loops
  for (PageId id = entryPage; id != 0 && guard.Step(id);) {
    auto page = ViewChainPage(h, id, kMinComposeEntry);
    if (!page) return std::nullopt;
    auto hit =
        sharedEntryPage().Search(h, page->entries(), static_cast<int>(page->entry_len()), indexKey);
    if (hit) return hit;
    id = NextPageOf(page->image->data());
  }
  return std::nullopt;
}

Status ComposeChainHandler::deleteEntry(HandleDb& h, PageId entryPage, ConstByteSpan indexKey,
                                        std::uint64_t pkID) {
  ChainGuard guard;  // a looping chain (a damaged file) ends where it loops
  for (PageId id = entryPage; id != 0 && guard.Step(id);) {
    std::optional<std::size_t> pos;
    std::size_t len = 0, count = 0;
    {
      VYKE_ASSIGN_OR_RETURN(ChainPage page, ViewChainPage(h, id, kMinComposeEntry));
      len = page.entry_len();
      count = page.count();
      pos = composeFindEntry(page.entries(), len, count, indexKey, pkID);
      if (!pos) id = NextPageOf(page.image->data());
    }
    if (!pos) continue;
    // Only the page that holds the entry is edited (and so becomes dirty).
    VYKE_ASSIGN_OR_RETURN(PagePtr image, h.EditPage(id));
    std::byte* p = image->data();
    composeRemoveEntry(ByteSpan(p + kIndexHeadSize, count * len), len, count, *pos);
    StoreLE32(p + kIdxCountOff, static_cast<std::uint32_t>(count - 1));
    SetUseSize(p, static_cast<std::uint32_t>(kIndexHeadSize + (count - 1) * len));
    return OkStatus();
  }
  return Error(ErrNotFound);
}

Status ComposeChainHandler::Delete(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey,
                                   int keyLen, std::uint64_t pkID) {
  if (keyLen > 0 && indexKey.size() > static_cast<std::size_t>(keyLen)) {
    indexKey = indexKey.first(static_cast<std::size_t>(keyLen));
  }
  return deleteEntry(h, entryPage, indexKey, pkID);
}

Status ComposeChainHandler::Update(HandleDb& h, PageId& entryPage, ConstByteSpan oldKey,
                                   ConstByteSpan newKey, ConstByteSpan rowData, std::uint64_t pkID,
                                   int keyLen) {
  const std::size_t n = keyLen > 0 ? static_cast<std::size_t>(keyLen) : 0;
  if (n > 0 && oldKey.size() >= n && newKey.size() >= n &&
      std::memcmp(oldKey.data(), newKey.data(), n) == 0) {
    // The entry stays as it is; it must exist all the same.
    ChainGuard guard;  // a looping chain (a damaged file) ends where it loops
    for (PageId id = entryPage; id != 0 && guard.Step(id);) {
      VYKE_ASSIGN_OR_RETURN(ChainPage page, ViewChainPage(h, id, kMinComposeEntry));
      if (composeFindEntry(page.entries(), page.entry_len(), page.count(), oldKey, pkID)) {
        return OkStatus();
      }
      id = NextPageOf(page.image->data());
    }
    return Error(ErrNotFound);
  }
  VYKE_TRY(Delete(h, entryPage, oldKey, keyLen, pkID));
  VYKE_TRY(Insert(h, entryPage, newKey, pkID, rowData, keyLen));
  return OkStatus();
}

std::vector<PageId> ComposeChainHandler::GetDataPageIDs(HandleDb&, PageId) { return {}; }

std::vector<Bytes> ComposeChainHandler::ReadDataPageRows(HandleDb&, PageId) { return {}; }

Status ComposeChainHandler::RangeScan(HandleDb& h, PageId entryPage,
                                      std::optional<ConstByteSpan> startKey,
                                      std::optional<ConstByteSpan> endKey, bool startInclusive,
                                      bool endInclusive, bool reverse, const ScanFn& fn) {
  // The chain is filled first-fit, so later pages may hold smaller keys: every page is read and
  // the pages' sorted runs are merged. Each run is cut to the bounds first.
  struct Run {
    std::size_t page;
    std::size_t lo, hi;  // entries [lo, hi) lie within the bounds; the cursor moves inside
  };
  std::vector<ChainPage> pages;
  std::vector<Run> runs;
  ChainGuard guard;  // a looping chain (a damaged file) ends where it loops
  for (PageId id = entryPage; id != 0 && guard.Step(id);) {
    auto page = ViewChainPage(h, id, kMinComposeEntry);
    if (!page) break;
    id = NextPageOf(page->image->data());
    std::size_t lo = 0, hi = page->count();
    if (startKey) {
      lo = partitionPoint(*page, [&](ConstByteSpan k) {
        int c = composeCmp(k, *startKey);
        return startInclusive ? c >= 0 : c > 0;
      });
    }
    if (endKey) {
      hi = partitionPoint(*page, [&](ConstByteSpan k) {
        int c = composeCmp(k, *endKey);
        return endInclusive ? c > 0 : c >= 0;
      });
    }
    if (lo < hi) runs.push_back(Run{pages.size(), lo, hi});
    pages.push_back(std::move(*page));
  }

  auto head = [&](const Run& r) { return keyPart(pages[r.page].entry(reverse ? r.hi - 1 : r.lo)); };
  // Heap order: the run whose head comes next is at the front; equal keys go in chain order.
  auto later = [&](const Run& a, const Run& b) {
    int c = composeCmp(head(a), head(b));
    if (reverse) c = -c;
    if (c != 0) return c > 0;
    return reverse ? a.page < b.page : a.page > b.page;
  };
  std::make_heap(runs.begin(), runs.end(), later);
  while (!runs.empty()) {
    std::pop_heap(runs.begin(), runs.end(), later);
    Run& r = runs.back();
    ConstByteSpan entry = pages[r.page].entry(reverse ? r.hi - 1 : r.lo);
    if (!fn(entry.last(pkIDLen))) return OkStatus();
    if (reverse) {
      --r.hi;
    } else {
      ++r.lo;
    }
    if (r.lo < r.hi) {
      std::push_heap(runs.begin(), runs.end(), later);
    } else {
      runs.pop_back();
    }
  }
  return OkStatus();
}

}  // namespace vyke::core
