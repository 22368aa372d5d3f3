/*
 * Locates data pages and rows for the time index and changes them in place. Every lookup
 * binary-searches the sorted time entries of one index page to pick the entry that locates a time.
 * Search, Delete and Update then read that entry's data page through a DataPageView and make
 * changes through DataPage::Edit. Insert appends to the located page when the row fits; otherwise
 * it starts a page, writes the page's id just past the last entry, and answers errNeedNewEntry so
 * the caller adds the entry. Delete removes an entry and frees its page once the page keeps no
 * live row.
 */
#include "core/index/timedatapage/time_data_page.h"

#include <cstring>

namespace vyke::core {
// A row shorter than the offset plus timeLen yields nullopt, so callers skip it instead of reading
// past its end.
std::optional<ConstByteSpan> rowTime(ConstByteSpan storedRow, std::size_t timeLen) {
  if (storedRow.size() < kFirstFieldOffset + timeLen) return std::nullopt;
  return storedRow.subspan(kFirstFieldOffset, timeLen);
}

// Upper-bound binary search comparing time_len bytes: for times 10, 20, 20, 30 and key 20 it
// returns 3, and for key 5 it returns 0.
std::size_t entriesNotAfter(ConstByteSpan entries, std::size_t entryLen, std::size_t n,
                            ConstByteSpan key) {
  const std::size_t time_len = entryLen - kTimePageIdLen;
  std::size_t left = 0, right = n;
  while (left < right) {
    std::size_t mid = left + (right - left) / 2;
    if (compareEntryKeys(entryTime(entries.data() + mid * entryLen, entryLen), key, time_len) <=
        0) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  return left;
}

std::optional<std::size_t> findEntryByTime(ConstByteSpan entries, std::size_t entryLen,
                                           std::size_t n, ConstByteSpan key) {
  if (n == 0) return std::nullopt;
  std::size_t upto = entriesNotAfter(entries, entryLen, n, key);
  // Every entry is after the key, so the earliest entry takes it; Insert may then lower that
  // entry's time.
  if (upto == 0) return 0;
  // New entries go before equal ones, so the first of the equal times names the newest page:
  // rows of one time then fill that page instead of opening a page each.
  const std::size_t time_len = entryLen - kTimePageIdLen;
  // For times 10, 20, 20, 30 and key 25, upto is 3, t is 20, and pos steps from 2 back to 1, the
  // first of the equal times.
  ConstByteSpan t = entryTime(entries.data() + (upto - 1) * entryLen, entryLen);
  std::size_t pos = upto - 1;
  while (pos > 0 && compareEntryKeys(entryTime(entries.data() + (pos - 1) * entryLen, entryLen), t,
                                     time_len) == 0) {
    --pos;
  }
  return pos;
}

PageId findDataPageByTime(ConstByteSpan entries, std::size_t entryLen, std::size_t n,
                          ConstByteSpan key) {
  auto pos = findEntryByTime(entries, entryLen, n, key);
  // 0 when there are no entries, which callers treat as not found.
  return pos ? entryDataPage(entries.data() + *pos * entryLen, entryLen) : 0;
}

std::optional<std::uint32_t> findTimeRow(const DataPageReader& page, ConstByteSpan key,
                                         std::uint64_t pkID) {
  if (pkID != 0) {
    // The row key bounds reject a page that cannot hold pkID before the record search; an empty
    // page is rejected first.
    if (page.Count() == 0 || pkID < page.MinPK() || pkID > page.MaxPK()) return std::nullopt;
    return page.FindRecordByPK(pkID, /*stopAtGreater=*/false);
  }
  // pkID 0: a linear scan of the live rows; the callback returns false to stop at the first row
  // whose time matches.
  std::optional<std::uint32_t> found;
  page.ForEachLiveRow([&](ConstByteSpan row, std::uint32_t off) {
    auto t = rowTime(row, key.size());
    if (t && std::memcmp(t->data(), key.data(), key.size()) == 0) {
      found = off;
      return false;
    }
    return true;
  });
  return found;
}

bool fitsDataPage(std::size_t storedLen) {
  // Strict: header, stored row and one record word together must stay below the page size.
  return kDataHdrSize + storedLen + kRecordWordSize < kPageSize;
}

Result<PageId> newTimeDataPage(HandleDb& h, std::uint64_t pkID, ConstByteSpan rowData) {
  // 8 is the big-endian row key that heads every stored row.
  if (!fitsDataPage(8 + rowData.size())) return Error(errRowTooLarge);
  DataPage page = DataPage::New(h);
  VYKE_TRY(page.AppendRowParts(RowKeyBE(pkID).span(), rowData));
  page.Save();
  return page.PageID();
}

Result<PageId> TimeDataPage::CreateDataPage(HandleDb& h, ConstByteSpan, std::uint64_t pkID,
                                            ConstByteSpan rowData) {
  return newTimeDataPage(h, pkID, rowData);
}

Status TimeDataPage::Insert(HandleDb& h, ByteSpan indexEntries, int entryLen, int count,
                            ConstByteSpan key, std::uint64_t pkID, ConstByteSpan rowData) {
  if (entryLen < static_cast<int>(kMinTimeEntry) || count < 0) return Error(errBadEntryPage);
  const std::size_t len = static_cast<std::size_t>(entryLen);
  const std::size_t n = static_cast<std::size_t>(count);
  const std::size_t time_len = len - kTimePageIdLen;
  if (key.size() < time_len) return Error(errShortIndexKey);
  if (indexEntries.size() < n * len + kTimePageIdLen) return Error(errBadEntryPage);
  const std::size_t stored_len = 8 + rowData.size();
  if (!fitsDataPage(stored_len)) return Error(errRowTooLarge);

  if (auto pos = findEntryByTime(indexEntries, len, n, key)) {
    std::byte* entry = indexEntries.data() + *pos * len;
    PageId d = entryDataPage(entry, len);
    bool fits = false;
    // An entry naming no page counts as full, so a new page is started.
    if (d != 0) {
      VYKE_ASSIGN_OR_RETURN(DataPageView view, DataPageView::View(h, d));
      fits = !view.IsFull(static_cast<std::uint32_t>(stored_len));
    }
    if (fits) {
      VYKE_ASSIGN_OR_RETURN(DataPage page, DataPage::Edit(h, d));
      VYKE_TRY(page.AppendRowParts(RowKeyBE(pkID).span(), rowData));
      page.Save();
      // Only entry 0 can be after the key (chosen when every entry is after it), so only that
      // entry's time is ever lowered here.
      if (compareEntryKeys(entryTime(entry, len), key, time_len) > 0) {
        std::memcpy(entry, key.data(), time_len);  // keeps every row at or after its entry
      }
      return OkStatus();
    }
  }
  // Reached with no entries or a full page; the id lands in the slot after entry n-1.
  VYKE_ASSIGN_OR_RETURN(PageId fresh, newTimeDataPage(h, pkID, rowData));
  StoreBE32(indexEntries.data() + n * len, fresh);
  return Error(errNeedNewEntry);
}

std::optional<Bytes> TimeDataPage::Search(HandleDb& h, ConstByteSpan indexEntries, int entryLen,
                                          ConstByteSpan key) {
  if (entryLen < static_cast<int>(kMinTimeEntry)) return std::nullopt;
  const std::size_t len = static_cast<std::size_t>(entryLen);
  const std::size_t time_len = len - kTimePageIdLen;
  if (key.size() < time_len) return std::nullopt;
  // The entry count is taken from the area's size, so the area must hold entries only.
  PageId d = findDataPageByTime(indexEntries, len, indexEntries.size() / len, key);
  if (d == 0) return std::nullopt;
  auto view = DataPageView::View(h, d);
  if (!view) return std::nullopt;
  // Only the located page is searched; rows placed elsewhere are not found here.
  auto off = findTimeRow(*view, key.first(time_len), 0);
  if (!off) return std::nullopt;
  ConstByteSpan row = view->RowAt(*off);
  return Bytes(row.begin(), row.end());
}

Result<bool> TimeDataPage::Delete(HandleDb& h, ByteSpan indexEntries, int entryLen,
                                  ConstByteSpan key, std::uint64_t pkID) {
  if (entryLen < static_cast<int>(kMinTimeEntry)) return Error(errRowNotFound);
  const std::size_t len = static_cast<std::size_t>(entryLen);
  const std::size_t time_len = len - kTimePageIdLen;
  const std::size_t n = indexEntries.size() / len;
  if (key.size() < time_len) return Error(errRowNotFound);
  auto pos = findEntryByTime(indexEntries, len, n, key);
  if (!pos) return Error(errRowNotFound);
  PageId d = entryDataPage(indexEntries.data() + *pos * len, len);
  if (d == 0) return Error(errRowNotFound);
  std::optional<std::uint32_t> off;
  {
    // The view ends with this block, before the page is opened for editing.
    VYKE_ASSIGN_OR_RETURN(DataPageView view, DataPageView::View(h, d));
    off = findTimeRow(view, key.first(time_len), pkID);
  }
  if (!off) return Error(errRowNotFound);
  VYKE_ASSIGN_OR_RETURN(DataPage page, DataPage::Edit(h, d));
  page.MarkDeleted(*off);
  // false: the page still has live rows and the entries stay as they are.
  if (!page.AllDeleted()) return false;
  // The emptied page is given back, and with it the entry that names it, so no entry can lead to
  // a page that may be handed out again.
  std::byte* slot = indexEntries.data() + *pos * len;
  // Later entries shift down one slot; with n 4 and pos 1, two entries move and slot 3 is zeroed.
  std::memmove(slot, slot + len, (n - *pos - 1) * len);
  std::memset(indexEntries.data() + (n - 1) * len, 0, len);
  // The page is freed only after no entry names it.
  h.FreePage(d);
  return true;
}

Status TimeDataPage::Update(HandleDb& h, ByteSpan indexEntries, int entryLen, ConstByteSpan key,
                            std::uint64_t pkID, ConstByteSpan rowData) {
  if (entryLen < static_cast<int>(kMinTimeEntry)) return Error(errRowNotFound);
  const std::size_t len = static_cast<std::size_t>(entryLen);
  const std::size_t time_len = len - kTimePageIdLen;
  if (key.size() < time_len) return Error(errRowNotFound);
  PageId d = findDataPageByTime(indexEntries, len, indexEntries.size() / len, key);
  if (d == 0) return Error(errRowNotFound);
  std::optional<std::uint32_t> off;
  std::uint64_t pk = 0;
  {
    // The view is dropped before the edit, so the edit need not copy the page.
    VYKE_ASSIGN_OR_RETURN(DataPageView view, DataPageView::View(h, d));
    off = findTimeRow(view, key.first(time_len), pkID);
    if (!off) return Error(errRowNotFound);
    ConstByteSpan old = view.RowAt(*off);
    // The new stored row (row key plus image) may not be longer than the old one, because it is
    // written over the old record.
    if (8 + rowData.size() > old.size()) return Error(errRowTooLarge);
    auto old_time = rowTime(old, time_len);
    // The new image's time starts at its second byte. A short image or a different time gives
    // errTimeChanged, which leaves the move to the handler.
    if (!old_time || rowData.size() < 1 + time_len ||
        std::memcmp(old_time->data(), rowData.data() + 1, time_len) != 0) {
      return Error(errTimeChanged);
    }
    // The row key is taken from the stored row, so a lookup by time (pkID 0) keeps the row's own
    // key.
    pk = LoadBE64(old.data());
  }
  VYKE_ASSIGN_OR_RETURN(DataPage page, DataPage::Edit(h, d));
  return page.UpdateAt(*off, RowKeyBE(pk).span(), rowData);
}

}  // namespace vyke::core
