#include "core/index/time_index.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/index/chain_memo.h"

namespace vyke::core {
namespace {

TimeDataPage& sharedTimePage() {
  static TimeDataPage page;
  return page;
}

// The index pages of a chain, viewed without copies. Reading stops at the first page that cannot
// be read (or is malformed); `error` then says why.
struct Chain {
  std::vector<ChainPage> pages;
  std::size_t entry_len = 0;   // of every page (the first page's, checked on the others)
  PageId last = 0;             // the last page read
  PageId first_with_room = 0;  // the first page with room for one more entry
  std::optional<Error> error;

  std::size_t time_len() const { return entry_len - kTimePageIdLen; }
};

Chain readChain(HandleDb& h, PageId entryPage) {
  Chain c;
  ChainGuard guard;  // a looping chain (a damaged file) ends where it loops
  for (PageId id = entryPage; id != 0 && guard.Step(id);) {
    auto page = ViewChainPage(h, id, kMinTimeEntry);
    if (page && c.entry_len != 0 && page->entry_len() != c.entry_len) {
      page = Error(errBadEntryPage, "time index page " + std::to_string(id) +
                                        " has another entry length than its chain");
    }
    if (!page) {
      c.error = std::move(page).error();
      break;
    }
    if (c.entry_len == 0) c.entry_len = page->entry_len();
    if (c.first_with_room == 0 && page->HasRoom()) c.first_with_room = id;
    c.last = id;
    id = NextPageOf(page->image->data());
    c.pages.push_back(std::move(*page));
  }
  return c;
}

// The time index's in-memory map (chain_memo.h): for each data page, bounds of the row keys and
// times its rows can have. A lookup reads only the data pages whose bounds admit the row sought
// (rows resolved by row key, rows sought by a time, missing times included), instead of every
// page that the index pages alone leave possible. Bounds only ever widen while the map lives (a
// delete keeps them), so they stay true of every row a page holds; a page the map has no bounds
// for is read.
class TimeMemo final : public ChainMemo {
 public:
  struct Bounds {
    std::uint64_t min_pk = 0, max_pk = 0;  // the page's MinPK and MaxPK
    bool has_times = false;                // min_time/max_time hold the times of its rows
    Bytes min_time, max_time;
  };

  // Reads every data page of the chain once; nullptr when one cannot be read.
  static std::unique_ptr<TimeMemo> Build(HandleDb& h, const Chain& c) {
    auto memo = std::make_unique<TimeMemo>();
    memo->time_len_ = c.time_len();
    for (const ChainPage& p : c.pages) {
      for (std::size_t pos = 0; pos < p.count(); ++pos) {
        const PageId d = entryDataPage(p.entry(pos).data(), c.entry_len);
        if (d == 0 || memo->pages_.count(d) != 0) continue;
        auto view = DataPageView::View(h, d);
        if (!view) return nullptr;
        Bounds& b = memo->pages_[d];
        b.min_pk = view->MinPK();
        b.max_pk = view->MaxPK();
        view->ForEachLiveRow([&](ConstByteSpan row, std::uint32_t) {
          memo->Widen(b, rowTime(row, memo->time_len_));
          return true;
        });
      }
    }
    return memo;
  }

  std::size_t time_len() const { return time_len_; }

  // False only when the bounds rule out that data page `d` holds the row that findRow seeks:
  // row `pkID`, or (pkID 0) a row whose time is `key`.
  bool MayHold(PageId d, ConstByteSpan key, std::uint64_t pkID) const {
    auto it = pages_.find(d);
    if (it == pages_.end()) return true;
    const Bounds& b = it->second;
    if (pkID != 0) return b.min_pk <= pkID && pkID <= b.max_pk;
    if (key.size() != time_len_) return true;
    return b.has_times && std::memcmp(b.min_time.data(), key.data(), time_len_) <= 0 &&
           std::memcmp(key.data(), b.max_time.data(), time_len_) <= 0;
  }
  // False when every row of `d` lies outside the bounds of a range scan (compared as RangeScan
  // compares them).
  bool MayMeet(PageId d, std::optional<ConstByteSpan> start, std::optional<ConstByteSpan> end,
               bool startInclusive, bool endInclusive) const {
    auto it = pages_.find(d);
    if (it == pages_.end() || !it->second.has_times) return it == pages_.end();
    const Bounds& b = it->second;
    if (start) {
      const int c = composeCmp(b.max_time, *start);
      if (c < 0 || (c == 0 && !startInclusive)) return false;
    }
    if (end) {
      const int c = composeCmp(b.min_time, *end);
      if (c > 0 || (c == 0 && !endInclusive)) return false;
    }
    return true;
  }

  // Row `pkID` with image `rowData` was appended to data page `d` (`fresh`: a new page).
  void Appended(PageId d, bool fresh, std::uint64_t pkID, ConstByteSpan rowData) {
    spans_valid_ = false;
    if (fresh) pages_.erase(d);
    auto [it, added] = pages_.try_emplace(d);
    Bounds& b = it->second;
    if (added) {
      b.min_pk = b.max_pk = pkID;
    } else {
      b.min_pk = std::min(b.min_pk, pkID);
      b.max_pk = std::max(b.max_pk, pkID);
    }
    std::optional<ConstByteSpan> time;
    if (rowData.size() >= 1 + time_len_) time = rowData.subspan(1, time_len_);
    if (!time) {
      pages_.erase(d);  // a row without a time: the page is read from now on
      return;
    }
    Widen(b, time);
  }
  // Data page `d` was given back.
  void Released(PageId d) {
    pages_.erase(d);
    spans_valid_ = false;
  }

  // One data page's row key bounds, with the position of its entry in the chain.
  struct Span {
    std::uint64_t min_pk, max_pk;
    PageId page;
    std::size_t order;
  };
  // The spans of every data page, sorted by row key bounds, from the chain `c` (whose pages this
  // map describes); false when a page has no bounds here (it must be read to be ruled out). They
  // are kept until a page is added, widened or given back.
  bool SpansReady() const { return spans_valid_; }
  bool BuildSpans(const Chain& c) {
    spans_.clear();
    reach_.clear();
    std::size_t order = 0;
    for (const ChainPage& p : c.pages) {
      for (std::size_t pos = 0; pos < p.count(); ++pos, ++order) {
        const PageId d = entryDataPage(p.entry(pos).data(), c.entry_len);
        if (d == 0) continue;
        auto it = pages_.find(d);
        if (it == pages_.end()) return false;
        spans_.push_back(Span{it->second.min_pk, it->second.max_pk, d, order});
      }
    }
    std::sort(spans_.begin(), spans_.end(),
              [](const Span& a, const Span& b) { return a.min_pk < b.min_pk; });
    std::uint64_t reach = 0;
    for (const Span& sp : spans_) {
      reach = std::max(reach, sp.max_pk);
      reach_.push_back(reach);
    }
    spans_valid_ = true;
    return true;
  }
  // The data pages whose row key bounds take in `pk`, in chain order, into `out` (replaced), as
  // (chain position, page). Only after BuildSpans succeeded with nothing changed since.
  void PagesFor(std::uint64_t pk, std::vector<std::pair<std::size_t, PageId>>& out) const {
    out.clear();
    // Spans sorted by min_pk, with reach_[i] the largest max_pk of spans 0..i: walking down from
    // the last span starting at or before pk, none further down can hold it once reach_ < pk.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), pk,
                               [](std::uint64_t k, const Span& s) { return k < s.min_pk; });
    for (std::size_t i = static_cast<std::size_t>(it - spans_.begin()); i-- > 0;) {
      if (reach_[i] < pk) break;
      if (spans_[i].max_pk >= pk) out.emplace_back(spans_[i].order, spans_[i].page);
    }
    if (out.size() > 1) std::sort(out.begin(), out.end());
  }

 private:
  void Widen(Bounds& b, std::optional<ConstByteSpan> time) const {
    if (!time) return;
    if (!b.has_times) {
      b.min_time.assign(time->begin(), time->end());
      b.max_time = b.min_time;
      b.has_times = true;
      return;
    }
    if (std::memcmp(time->data(), b.min_time.data(), time_len_) < 0) {
      b.min_time.assign(time->begin(), time->end());
    }
    if (std::memcmp(time->data(), b.max_time.data(), time_len_) > 0) {
      b.max_time.assign(time->begin(), time->end());
    }
  }

  std::size_t time_len_ = 0;
  std::unordered_map<PageId, Bounds> pages_;
  bool spans_valid_ = false;
  std::vector<Span> spans_;
  std::vector<std::uint64_t> reach_;
};

// The map of an enrolled index, built on first use from the chain `c` already read; nullptr
// when the index is not enrolled or a data page cannot be read.
TimeMemo* memoFor(HandleDb& h, PageId entryPage, const Chain& c) {
  MemoSlot* slot = FindMemoSlot(h, entryPage);
  if (slot == nullptr || c.pages.empty() || c.error) return nullptr;
  auto* memo = dynamic_cast<TimeMemo*>(slot->memo.get());
  if (memo != nullptr && memo->time_len() != c.time_len()) memo = nullptr;
  if (memo == nullptr) {
    std::unique_ptr<TimeMemo> built = TimeMemo::Build(h, c);
    memo = built.get();
    slot->memo = std::move(built);
  }
  return memo;
}

// One entry of the chain: index page (position in Chain::pages), entry position, data page.
struct Slot {
  std::size_t page = 0;
  std::size_t pos = 0;
  PageId data_page = 0;
};

Slot slotAt(const Chain& c, std::size_t page, std::size_t pos) {
  return Slot{page, pos, entryDataPage(c.pages[page].entry(pos).data(), c.entry_len)};
}

// The entry whose data page takes a row of time `key`: the latest time not after the key over
// the whole chain (on a tie, the later page); else the earliest entry (`before_all`).
struct Located {
  Slot slot;
  bool before_all = false;
};

std::optional<Located> locate(const Chain& c, ConstByteSpan key) {
  const std::size_t len = c.entry_len, time_len = c.time_len();
  std::optional<Slot> best, earliest;
  for (std::size_t i = 0; i < c.pages.size(); ++i) {
    const ChainPage& p = c.pages[i];
    if (p.count() == 0) continue;
    if (entriesNotAfter(p.entries(), len, p.count(), key) > 0) {
      std::size_t pos = *findEntryByTime(p.entries(), len, p.count(), key);
      if (!best || compareEntryKeys(entryTime(p.entry(pos).data(), len),
                                    entryTime(c.pages[best->page].entry(best->pos).data(), len),
                                    time_len) >= 0) {
        best = slotAt(c, i, pos);
      }
    }
    if (!earliest ||
        compareEntryKeys(entryTime(p.entry(0).data(), len),
                         entryTime(c.pages[earliest->page].entry(0).data(), len), time_len) < 0) {
      earliest = slotAt(c, i, 0);
    }
  }
  if (best) return Located{*best, false};
  if (earliest) return Located{*earliest, true};
  return std::nullopt;
}

struct RowRef {
  Slot slot;
  PageId index_page = 0;
  std::uint32_t record = 0;
};

// Finds the live row `pkID` (0: the first row whose time equals `key`). `key` is a time of the
// chain's time length, or empty when the caller has none. Pages are tried in this order: the one
// each index page locates for the key; every other page whose entry is not after the key (the
// only pages that can hold rows of that time); and, when looking for a row key, all the rest.
std::optional<RowRef> findRow(HandleDb& h, const Chain& c, ConstByteSpan key, std::uint64_t pkID,
                              const TimeMemo* memo) {
  const std::size_t len = c.entry_len;
  const bool have_key = !key.empty();
  if (!have_key && pkID == 0) return std::nullopt;
  std::unordered_set<PageId> tried;
  std::optional<RowRef> found;
  auto attempt = [&](std::size_t page, std::size_t pos) {
    Slot s = slotAt(c, page, pos);
    if (s.data_page == 0 || !tried.insert(s.data_page).second) return false;
    if (memo != nullptr && !memo->MayHold(s.data_page, key, pkID)) return false;
    auto view = DataPageView::View(h, s.data_page);
    if (!view) return false;
    auto off = findTimeRow(*view, key, pkID);
    if (!off) return false;
    found = RowRef{s, c.pages[page].id, *off};
    return true;
  };
  if (have_key) {
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      const ChainPage& p = c.pages[i];
      std::size_t upto = entriesNotAfter(p.entries(), len, p.count(), key);
      if (upto > 0 && attempt(i, *findEntryByTime(p.entries(), len, p.count(), key))) {
        return found;
      }
    }
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      const ChainPage& p = c.pages[i];
      for (std::size_t pos = entriesNotAfter(p.entries(), len, p.count(), key); pos-- > 0;) {
        if (attempt(i, pos)) return found;
      }
    }
  }
  if (pkID != 0) {
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      for (std::size_t pos = 0; pos < c.pages[i].count(); ++pos) {
        if (attempt(i, pos)) return found;
      }
    }
  }
  return std::nullopt;
}

// Removes the entry naming `dataPage` from index page `indexPage`.
Status removeEntry(HandleDb& h, PageId indexPage, PageId dataPage) {
  VYKE_ASSIGN_OR_RETURN(PagePtr image, h.EditPage(indexPage));
  std::byte* p = image->data();
  IndexHead head = IndexHead::Read(p);
  const std::size_t len = head.EntryLen, n = head.Count;
  if (len < kMinTimeEntry || kIndexHeadSize + n * len > kIndexPageSize) {
    return Error(errBadEntryPage);
  }
  std::byte* area = p + kIndexHeadSize;
  for (std::size_t pos = 0; pos < n; ++pos) {
    if (entryDataPage(area + pos * len, len) != dataPage) continue;
    std::memmove(area + pos * len, area + (pos + 1) * len, (n - pos - 1) * len);
    std::memset(area + (n - 1) * len, 0, len);
    StoreLE32(p + kIdxCountOff, static_cast<std::uint32_t>(n - 1));
    SetUseSize(p, static_cast<std::uint32_t>(kIndexHeadSize + (n - 1) * len));
    return OkStatus();
  }
  return Error(errRowNotFound);
}

// Marks the record deleted; a page left without live rows loses its entry and is given back
// (kept, when the entry cannot be removed, so that no entry names a released page).
Status deleteRecord(HandleDb& h, PageId indexPage, PageId dataPage, std::uint32_t record,
                    TimeMemo* memo) {
  VYKE_ASSIGN_OR_RETURN(DataPage page, DataPage::Edit(h, dataPage));
  page.MarkDeleted(record);
  if (page.AllDeleted() && removeEntry(h, indexPage, dataPage)) {
    h.FreePage(dataPage);
    if (memo != nullptr) memo->Released(dataPage);
  }
  return OkStatus();
}

ConstByteSpan usableKey(const Chain& c, ConstByteSpan key) {
  return key.size() >= c.time_len() ? key.first(c.time_len()) : ConstByteSpan();
}

}  // namespace

IDateEntry& IndexTimeEntry::DataEntry() { return sharedTimePage(); }

IDateEntry& TimeIndexHandler::getDataEntry() { return sharedTimePage(); }

Result<PageId> TimeIndexHandler::Insert(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey,
                                        std::uint64_t pkID, ConstByteSpan rowData, int keyLen) {
  if (keyLen <= 0 || indexKey.size() < static_cast<std::size_t>(keyLen)) {
    return Error(errShortIndexKey);
  }
  const std::size_t stored_len = 8 + rowData.size();
  if (!fitsDataPage(stored_len)) return Error(errRowTooLarge);

  if (entryPage == 0) {
    VYKE_ASSIGN_OR_RETURN(PageId fresh, newTimeDataPage(h, pkID, rowData));
    const std::size_t klen = static_cast<std::size_t>(keyLen);
    Bytes entry(klen + kTimePageIdLen);
    std::memcpy(entry.data(), indexKey.data(), klen);
    StoreBE32(entry.data() + klen, fresh);
    Status st = writeToNewIndexPage(h, entryPage, entry, 0);
    if (!st) {
      h.FreePage(fresh);
      return std::move(st).error();
    }
    return entryPage;
  }

  Chain c = readChain(h, entryPage);
  if (c.error) return *std::move(c.error);
  const std::size_t len = c.entry_len, time_len = c.time_len();
  if (indexKey.size() < time_len) return Error(errShortIndexKey);
  ConstByteSpan key = indexKey.first(time_len);
  TimeMemo* memo = memoFor(h, entryPage, c);

  if (auto loc = locate(c, key); loc && loc->slot.data_page != 0) {
    const PageId d = loc->slot.data_page;
    bool fits;
    {
      VYKE_ASSIGN_OR_RETURN(DataPageView view, DataPageView::View(h, d));
      fits = !view.IsFull(static_cast<std::uint32_t>(stored_len));
    }
    if (fits) {
      if (loc->before_all) {
        // The row is earlier than every entry: lower the earliest entry's time to the row's, so
        // that every row stays at or after the entry naming its page.
        PageId ip = c.pages[loc->slot.page].id;
        std::size_t off = kIndexHeadSize + loc->slot.pos * len;
        c.pages.clear();
        VYKE_ASSIGN_OR_RETURN(PagePtr image, h.EditPage(ip));
        std::memcpy(image->data() + off, key.data(), time_len);
      }
      VYKE_ASSIGN_OR_RETURN(DataPage page, DataPage::Edit(h, d));
      VYKE_TRY(page.AppendRowParts(RowKeyBE(pkID).span(), rowData));
      page.Save();
      if (memo != nullptr) memo->Appended(d, false, pkID, rowData);
      return entryPage;
    }
  }

  // A new data page, and an entry naming it.
  VYKE_ASSIGN_OR_RETURN(PageId fresh, newTimeDataPage(h, pkID, rowData));
  Bytes entry(len);
  std::memcpy(entry.data(), key.data(), time_len);
  StoreBE32(entry.data() + time_len, fresh);
  const PageId room = c.first_with_room, last = c.last;
  c.pages.clear();  // no views are held while index pages change
  Status st = OkStatus();
  if (room != 0) {
    auto image = h.EditPage(room);
    if (image) {
      IndexHead head = IndexHead::Read((*image)->data());
      insertEntrySorted(**image, head, entry);
    } else {
      st = std::move(image).error();
    }
  } else {
    st = writeToNewIndexPage(h, entryPage, entry, last);
  }
  if (!st) {
    h.FreePage(fresh);
    return std::move(st).error();
  }
  if (memo != nullptr) memo->Appended(fresh, true, pkID, rowData);
  return entryPage;
}

std::optional<Bytes> TimeIndexHandler::Search(HandleDb& h, PageId entryPage, ConstByteSpan indexKey,
                                              int) {
  Chain c = readChain(h, entryPage);
  if (c.pages.empty()) return std::nullopt;
  ConstByteSpan key = usableKey(c, indexKey);
  if (key.empty()) return std::nullopt;
  auto row = findRow(h, c, key, 0, memoFor(h, entryPage, c));
  if (!row) return std::nullopt;
  auto view = DataPageView::View(h, row->slot.data_page);
  if (!view) return std::nullopt;
  ConstByteSpan stored = view->RowAt(row->record);
  return Bytes(stored.begin(), stored.end());
}

std::optional<Bytes> TimeIndexHandler::FindByPK(HandleDb& h, PageId entryPage, std::uint64_t pkID,
                                                ConstByteSpan timeHint) {
  Chain c = readChain(h, entryPage);
  if (c.pages.empty() || pkID == 0) return std::nullopt;
  auto row = findRow(h, c, usableKey(c, timeHint), pkID, memoFor(h, entryPage, c));
  if (!row) return std::nullopt;
  auto view = DataPageView::View(h, row->slot.data_page);
  if (!view) return std::nullopt;
  ConstByteSpan stored = view->RowAt(row->record);
  return Bytes(stored.begin(), stored.end());
}

void TimePKLookup::Reset() {
  no_map_ = false;
  page_.reset();
  page_id_ = 0;
}

std::optional<ConstByteSpan> TimePKLookup::Find(TimeIndexHandler& handler, PageId entryPage,
                                                std::uint64_t pk) {
  if (entryPage == 0 || pk == 0) return std::nullopt;
  TimeMemo* memo = nullptr;
  if (!no_map_) {
    // The map is looked up on every call: an undone operation may have dropped it.
    MemoSlot* slot = FindMemoSlot(*h_, entryPage);
    memo = slot == nullptr ? nullptr : dynamic_cast<TimeMemo*>(slot->memo.get());
    if (memo == nullptr || !memo->SpansReady()) {
      // Built while the chain's pages are at hand; later lookups read no index page.
      Chain c = readChain(*h_, entryPage);
      memo = memoFor(*h_, entryPage, c);
      if (memo != nullptr && !memo->BuildSpans(c)) memo = nullptr;
    }
    no_map_ = memo == nullptr;
  }
  if (memo == nullptr) {
    // No map of the pages: the lookup of the index itself, which reads the chain every time.
    copy_ = handler.FindByPK(*h_, entryPage, pk);
    if (!copy_) return std::nullopt;
    return ConstByteSpan(*copy_);
  }
  memo->PagesFor(pk, candidates_);
  for (const auto& [order, page] : candidates_) {
    if (page_id_ != page || !page_) {
      page_.reset();
      Result<DataPageView> view = DataPageView::View(*h_, page);
      if (!view) continue;
      page_.emplace(std::move(*view));
      page_id_ = page;
    }
    const std::optional<std::uint32_t> off = findTimeRow(*page_, {}, pk);
    if (off) return page_->RowAt(*off);
  }
  return std::nullopt;
}

std::optional<TimeRangeSize> TimeIndexHandler::EstimateRange(HandleDb& h, PageId entryPage,
                                                             std::optional<ConstByteSpan> startKey,
                                                             std::optional<ConstByteSpan> endKey,
                                                             bool startInclusive,
                                                             bool endInclusive) {
  Chain c = readChain(h, entryPage);
  if (c.error) return std::nullopt;
  TimeRangeSize out;
  // A page holds rows from its entry's time up to the next entry's (and, out of order, later
  // ones): the pages of the entries within the bounds, and the one before the start.
  bool before_start = false;
  for (const ChainPage& p : c.pages) {
    for (std::size_t pos = 0; pos < p.count(); ++pos) {
      const std::byte* e = p.entry(pos).data();
      if (entryDataPage(e, c.entry_len) == 0) continue;
      ++out.pages;
      const ConstByteSpan t = entryTime(e, c.entry_len);
      if (startKey) {
        const int s = composeCmp(t, *startKey);
        if (s < 0 || (s == 0 && !startInclusive)) {
          before_start = true;
          continue;
        }
      }
      if (endKey) {
        const int en = composeCmp(t, *endKey);
        if (en > 0 || (en == 0 && !endInclusive)) continue;
      }
      ++out.in_range;
    }
  }
  if (before_start) ++out.in_range;
  out.in_range = std::min(out.in_range, out.pages);
  return out;
}

Status TimeIndexHandler::Delete(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, int keyLen,
                                std::uint64_t pkID) {
  if (keyLen > 0 && indexKey.size() > static_cast<std::size_t>(keyLen)) {
    indexKey = indexKey.first(static_cast<std::size_t>(keyLen));
  }
  Chain c = readChain(h, entryPage);
  if (c.error) return *std::move(c.error);
  if (c.pages.empty()) return Error(ErrNotFound);
  TimeMemo* memo = memoFor(h, entryPage, c);
  auto row = findRow(h, c, usableKey(c, indexKey), pkID, memo);
  if (!row) return Error(ErrNotFound);
  c.pages.clear();
  return deleteRecord(h, row->index_page, row->slot.data_page, row->record, memo);
}

Status TimeIndexHandler::DeleteByPK(HandleDb& h, PageId entryPage, std::uint64_t pkID) {
  if (pkID == 0) return Error(ErrNotFound);
  return Delete(h, entryPage, {}, 0, pkID);
}

Status TimeIndexHandler::Update(HandleDb& h, PageId& entryPage, ConstByteSpan oldKey, ConstByteSpan,
                                ConstByteSpan rowData, std::uint64_t pkID, int) {
  Chain c = readChain(h, entryPage);
  if (c.error) return *std::move(c.error);
  if (c.pages.empty()) return Error(ErrNotFound);
  const std::size_t time_len = c.time_len();
  TimeMemo* memo = memoFor(h, entryPage, c);
  auto row = findRow(h, c, usableKey(c, oldKey), pkID, memo);
  if (!row) return Error(ErrNotFound);
  c.pages.clear();

  const std::size_t stored_len = 8 + rowData.size();
  std::uint64_t pk;
  bool in_place;
  {
    VYKE_ASSIGN_OR_RETURN(DataPageView view, DataPageView::View(h, row->slot.data_page));
    ConstByteSpan old = view.RowAt(row->record);
    pk = LoadBE64(old.data());  // found rows are at least 8 bytes long (they carry a key)
    auto old_time = rowTime(old, time_len);
    in_place = stored_len <= old.size() && old_time && rowData.size() >= 1 + time_len &&
               std::memcmp(old_time->data(), rowData.data() + 1, time_len) == 0;
  }
  if (in_place) {
    VYKE_ASSIGN_OR_RETURN(DataPage page, DataPage::Edit(h, row->slot.data_page));
    return page.UpdateAt(row->record, RowKeyBE(pk).span(), rowData);
  }
  // The row moves: stored anew where its (new) time belongs, then the old record deleted, so a
  // failure leaves the old row as it was.
  if (rowData.size() < 1 + time_len) return Error(errShortIndexKey);
  if (!fitsDataPage(stored_len)) return Error(errRowTooLarge);
  VYKE_TRY(
      Insert(h, entryPage, rowData.subspan(1, time_len), pk, rowData, static_cast<int>(time_len)));
  // The insert kept the same map current (it lives in the index's slot, not in the chain).
  return deleteRecord(h, row->index_page, row->slot.data_page, row->record, memo);
}

std::vector<PageId> TimeIndexHandler::GetDataPageIDs(HandleDb& h, PageId entryPage) {
  std::vector<PageId> ids;
  Chain c = readChain(h, entryPage);
  for (const ChainPage& p : c.pages) {
    for (std::size_t pos = 0; pos < p.count(); ++pos) {
      PageId d = entryDataPage(p.entry(pos).data(), c.entry_len);
      if (d != 0) ids.push_back(d);
    }
  }
  return ids;
}

std::vector<Bytes> TimeIndexHandler::ReadDataPageRows(HandleDb& h, PageId dpID) {
  auto view = DataPageView::View(h, dpID);
  if (!view) return {};
  return view->GetAllRows();
}

Status TimeIndexHandler::ForEachDataPageRow(HandleDb& h, PageId dpID, const ScanFn& fn) {
  VYKE_ASSIGN_OR_RETURN(DataPageView view, DataPageView::View(h, dpID));
  view.ForEachLiveRow([&](ConstByteSpan row, std::uint32_t) { return fn(row); });
  return OkStatus();
}

Status TimeIndexHandler::RangeScan(HandleDb& h, PageId entryPage,
                                   std::optional<ConstByteSpan> startKey,
                                   std::optional<ConstByteSpan> endKey, bool startInclusive,
                                   bool endInclusive, bool reverse, const ScanFn& fn) {
  if (entryPage == 0) return OkStatus();
  Chain c = readChain(h, entryPage);
  if (c.pages.empty()) return OkStatus();
  const std::size_t len = c.entry_len, time_len = c.time_len();
  const TimeMemo* memo = memoFor(h, entryPage, c);

  // Entries of all index pages in time order. Every row lies at or after its entry's time, so
  // pages whose entry is past the end bound hold no row in range; any page may hold rows past
  // the next entry's time (out-of-order arrivals), so rows are filtered one by one.
  struct Named {
    ConstByteSpan time;
    PageId data_page;
  };
  std::vector<Named> entries;
  for (const ChainPage& p : c.pages) {
    for (std::size_t pos = 0; pos < p.count(); ++pos) {
      const std::byte* e = p.entry(pos).data();
      entries.push_back(Named{entryTime(e, len), entryDataPage(e, len)});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Named& a, const Named& b) { return composeCmp(a.time, b.time) < 0; });

  auto in_range = [&](ConstByteSpan t) {
    if (startKey) {
      int s = composeCmp(t, *startKey);
      if (s < 0 || (s == 0 && !startInclusive)) return false;
    }
    if (endKey) {
      int e = composeCmp(t, *endKey);
      if (e > 0 || (e == 0 && !endInclusive)) return false;
    }
    return true;
  };
  auto row_time = [&](ConstByteSpan row) { return row.subspan(kFirstFieldOffset, time_len); };
  std::unordered_set<PageId> visited;
  // Entries are in time order: from the first past the range's end on, none can meet it.
  auto past_end = [&](const Named& e) {
    if (!endKey) return false;
    const int past = composeCmp(e.time, *endKey);
    return past > 0 || (past == 0 && !endInclusive);
  };
  // The data page of entry `e`, unless it was read before or cannot hold a row of the range. A
  // page that cannot be read is skipped here, but its failed read fails the operation.
  auto page_of = [&](const Named& e) -> std::optional<DataPageView> {
    if (e.data_page == 0 || !visited.insert(e.data_page).second) return std::nullopt;
    if (memo != nullptr &&
        !memo->MayMeet(e.data_page, startKey, endKey, startInclusive, endInclusive)) {
      return std::nullopt;
    }
    auto view = DataPageView::View(h, e.data_page);
    if (!view) return std::nullopt;
    return std::move(*view);
  };
  if (reverse) {
    // Rows of any page may lie after every later entry's time: the whole range is gathered
    // before the last row is known.
    std::vector<DataPageView> views;  // keep the rows' pages alive until delivered
    std::vector<ConstByteSpan> rows;
    for (const Named& e : entries) {
      if (past_end(e)) break;
      auto view = page_of(e);
      if (!view) continue;
      view->ForEachLiveRow([&](ConstByteSpan row, std::uint32_t) {
        auto t = rowTime(row, time_len);
        if (t && in_range(*t)) rows.push_back(row);
        return true;
      });
      views.push_back(std::move(*view));
    }
    auto earlier = [&](ConstByteSpan a, ConstByteSpan b) {
      return std::memcmp(row_time(a).data(), row_time(b).data(), time_len) < 0;
    };
    std::stable_sort(rows.begin(), rows.end(), earlier);
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (!fn(*it)) break;
    }
    return OkStatus();
  }

  // Forward, streaming: every row of a page lies at or after its entry's time, so once the pages
  // of the entries up to one time have been read, the rows gathered that are not after the next
  // entry's time come before every row still unread. They go out then, in time order (rows of
  // equal time in the order gathered: page by page, record by record), and a page is let go once
  // none of its rows waits. Rows in time order therefore hold a page or two; only rows that
  // arrived out of order wait, with their pages, for the entries of their time.
  struct Waiting {
    ConstByteSpan row;
    std::uint64_t seq;  // the order gathered
    std::size_t view;   // its page in `views` (counted from the first page ever held)
  };
  auto later = [&](const Waiting& a, const Waiting& b) {  // heap order: the earliest on top
    const int c = std::memcmp(row_time(a.row).data(), row_time(b.row).data(), time_len);
    return c != 0 ? c > 0 : a.seq > b.seq;
  };
  std::vector<Waiting> heap;
  std::deque<std::optional<DataPageView>> views;
  std::deque<std::size_t> waiting;  // per held page: its rows not yet handed over
  std::size_t dropped = 0;          // pages let go from the front of `views`
  std::uint64_t seq = 0;
  // Hands over the waiting rows whose time is not after `bound` (all of them without one).
  auto release = [&](std::optional<ConstByteSpan> bound) {
    while (!heap.empty()) {
      const Waiting& top = heap.front();
      if (bound && std::memcmp(row_time(top.row).data(), bound->data(), time_len) > 0) break;
      if (!fn(top.row)) return false;
      const std::size_t v = top.view - dropped;
      std::pop_heap(heap.begin(), heap.end(), later);
      heap.pop_back();
      if (--waiting[v] == 0) views[v].reset();
    }
    while (!views.empty() && !views.front()) {
      views.pop_front();
      waiting.pop_front();
      ++dropped;
    }
    return true;
  };
  std::vector<ConstByteSpan> fresh;  // the rows in range of the page just read
  auto in_order = [&] {
    for (std::size_t k = 1; k < fresh.size(); ++k) {
      if (std::memcmp(row_time(fresh[k - 1]).data(), row_time(fresh[k]).data(), time_len) > 0) {
        return false;
      }
    }
    return true;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Named& e = entries[i];
    if (past_end(e)) break;
    auto view = page_of(e);
    if (!view) continue;
    fresh.clear();
    view->ForEachLiveRow([&](ConstByteSpan row, std::uint32_t) {
      auto t = rowTime(row, time_len);
      if (t && in_range(*t)) fresh.push_back(row);
      return true;
    });
    if (fresh.empty()) continue;
    const bool last = i + 1 == entries.size();
    const bool bounded = !last && time_len <= entries[i + 1].time.size();
    // The entries are in time order: the next one's time is not after any row still unread.
    // With no row waiting, rows of this page that are in time order and not after that time
    // would leave the heap at once, in page order: they go out directly (the common case of
    // rows that arrived in time order).
    if (heap.empty() && (last || bounded) && in_order() &&
        (last || std::memcmp(row_time(fresh.back()).data(), entries[i + 1].time.data(),
                             time_len) <= 0)) {
      for (ConstByteSpan row : fresh) {
        if (!fn(row)) return OkStatus();
      }
      continue;
    }
    const std::size_t at = dropped + views.size();
    for (ConstByteSpan row : fresh) {
      heap.push_back(Waiting{row, seq++, at});
      std::push_heap(heap.begin(), heap.end(), later);
    }
    views.emplace_back(std::move(*view));
    waiting.push_back(fresh.size());
    if (bounded) {
      if (!release(entries[i + 1].time.first(time_len))) return OkStatus();
    }
  }
  release(std::nullopt);
  return OkStatus();
}

}  // namespace vyke::core
