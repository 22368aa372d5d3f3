#include "core/index/compose_chain.h"

#include <algorithm>
#include <cstring>

#include "core/index/compose_chain_memo.h"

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

// The map of an enrolled chain, built on first use; `Drop` forgets it when a page disagrees with
// it (the operation then reads the pages as if there were none).
struct MemoRef {
  MemoSlot* slot = nullptr;
  ComposeMemo* memo = nullptr;

  explicit operator bool() const { return memo != nullptr; }
  ComposeMemo* operator->() const { return memo; }
  void Drop() {
    slot->memo.reset();
    memo = nullptr;
  }
};

MemoRef memoFor(HandleDb& h, PageId entryPage) {
  MemoRef ref;
  ref.slot = FindMemoSlot(h, entryPage);
  if (ref.slot == nullptr) return ref;
  ref.memo = dynamic_cast<ComposeMemo*>(ref.slot->memo.get());
  if (ref.memo == nullptr) {
    std::unique_ptr<ComposeMemo> built = ComposeMemo::Build(h, entryPage);
    ref.memo = built.get();
    ref.slot->memo = std::move(built);
  }
  return ref;
}

// Views chain position `pos` of the map; nullopt (the map dropped) when the page disagrees with
// it or cannot be read.
std::optional<ChainPage> viewMapped(HandleDb& h, MemoRef& m, std::size_t pos) {
  auto page = ViewChainPage(h, m->pages()[pos].id, kMinComposeEntry);
  if (!page || !m->Matches(pos, *page)) {
    m.Drop();
    return std::nullopt;
  }
  return std::move(*page);
}

// An entry page image holding `count` entries copied from `entries`, linked to `next`.
PagePtr newEntryPage(PageId id, std::size_t len, const std::byte* entries, std::size_t count,
                     PageId next) {
  PagePtr image = NewPageImage();
  IndexHead head;
  head.Hdr = PageHdr{IndexDataIndex, id, 0, next,
                     static_cast<std::uint32_t>(kIndexHeadSize + count * len)};
  head.EntryLen = static_cast<std::uint16_t>(len);
  head.Count = static_cast<std::uint32_t>(count);
  head.IsLeaf = 1;
  head.Write(image->data());
  std::memcpy(image->data() + kIndexHeadSize, entries, count * len);
  return image;
}

// Sets the page's Count and UseSize to `count` entries of `len` bytes and zeroes the bytes past
// them.
void setEntryCount(std::byte* p, std::size_t len, std::size_t count) {
  StoreLE32(p + kIdxCountOff, static_cast<std::uint32_t>(count));
  SetUseSize(p, static_cast<std::uint32_t>(kIndexHeadSize + count * len));
  std::memset(p + kIndexHeadSize + count * len, 0, kIndexPageSize - kIndexHeadSize - count * len);
}

// Adds `entry` in order (before equal keys) to the page image `p` holding `count` entries, and
// raises Count and UseSize. The caller made sure of the room.
void insertComposeEntry(HandleDb& h, std::byte* p, std::size_t len, std::size_t count,
                        ConstByteSpan entry) {
  ByteSpan area(p + kIndexHeadSize, (count + 1) * len);
  IgnoreError(sharedEntryPage().Insert(h, area, static_cast<int>(len), static_cast<int>(count),
                                       entry, LoadBE64(entry.data() + len - pkIDLen), {}),
              "the entry has the page's length and the area the room");
  StoreLE32(p + kIdxCountOff, static_cast<std::uint32_t>(count + 1));
  SetUseSize(p, static_cast<std::uint32_t>(kIndexHeadSize + (count + 1) * len));
}

// Puts `entry` into the full page at chain position `pos` of an ordered chain by moving part of
// its entries to another page: an empty page of the chain, else a new page linked right after
// it. A key past either end of the page goes alone to the other page (keys that arrive in order
// leave full pages behind); otherwise the upper half of the entries moves. Either way each page
// stays sorted and the chain ordered. nullopt when the map disagrees with the pages (dropped).
std::optional<Status> splitInsert(HandleDb& h, MemoRef& m, std::size_t pos, ConstByteSpan entry) {
  const std::size_t len = m->entry_len(), kl = m->key_len();
  const PageId target = m->pages()[pos].id;
  {
    std::optional<ChainPage> view = viewMapped(h, m, pos);
    if (!view) return std::nullopt;
  }
  std::optional<std::size_t> spare = m->EmptyPage();
  if (spare) {
    std::optional<ChainPage> view = viewMapped(h, m, *spare);
    if (!view) return std::nullopt;
  }
  auto edited = h.EditPage(target);
  if (!edited) return Status(std::move(edited).error());
  std::byte* p = (*edited)->data();
  std::byte* area = p + kIndexHeadSize;
  const std::size_t c = m->pages()[pos].count;
  const std::size_t at = composeLowerBound(ConstByteSpan(area, c * len), len, c, entry);

  // Entries [from, c) of the page move; `alone`: only the new entry goes to the other page.
  const bool alone = at == c || (at == 0 && compareComposeKey(entry.data(), area, kl) < 0);
  const std::size_t from = alone ? c : c / 2;
  Bytes moved(area + from * len, area + c * len);
  if (!alone && at >= from) {
    // The new entry belongs to the upper half: it goes in with the entries that move.
    const std::size_t i = at - from;
    moved.insert(moved.begin() + static_cast<std::ptrdiff_t>(i * len), entry.begin(), entry.end());
  }
  if (alone) moved.assign(entry.begin(), entry.end());
  const std::size_t moved_count = moved.size() / len;

  PageId other;
  PagePtr other_image;
  if (spare) {
    other = m->pages()[*spare].id;
    auto e = h.EditPage(other);
    if (!e) return Status(std::move(e).error());
    other_image = std::move(*e);
    std::memcpy(other_image->data() + kIndexHeadSize, moved.data(), moved.size());
    setEntryCount(other_image->data(), len, moved_count);
  } else {
    other = h.NewPage();
    other_image = newEntryPage(other, len, moved.data(), moved_count, NextPageOf(p));
    SetNextPage(p, other);
  }
  setEntryCount(p, len, from);
  if (!alone && at < from) insertComposeEntry(h, p, len, from, entry);
  m->Note(pos, p);  // first: the other page's arrival reindexes with the page's new range
  if (spare) {
    m->Note(*spare, other_image->data());
  } else {
    Status put = h.PutPage(other, other_image);
    if (!put) return put;
    m->Insert(pos, other, other_image->data());
  }
  return OkStatus();
}

// Insert through the map: the page Place names, split when full; a first-fit chain whose pages
// are all full grows by a page at its end. nullopt when the map disagrees with the pages.
std::optional<Status> mappedInsert(HandleDb& h, MemoRef& m, PageId& entryPage, ConstByteSpan key,
                                   std::uint64_t pkID) {
  const std::size_t len = m->entry_len(), kl = m->key_len();
  Bytes entry(len);
  std::memcpy(entry.data(), key.data(), kl);
  StoreBE64(entry.data() + kl, pkID);
  std::optional<ComposeMemo::Target> target = m->Place(key);
  if (!target) {
    // Linked behind the last page, which must still end the chain.
    const std::size_t last = m->pages().size() - 1;
    {
      std::optional<ChainPage> view = viewMapped(h, m, last);
      if (!view) return std::nullopt;
      if (NextPageOf(view->image->data()) != 0) {
        m.Drop();
        return std::nullopt;
      }
    }
    auto tail = h.EditPage(m->pages()[last].id);
    if (!tail) return Status(std::move(tail).error());
    const PageId fresh = h.NewPage();
    PagePtr image = newEntryPage(fresh, len, entry.data(), 1, 0);
    SetNextPage((*tail)->data(), fresh);
    Status put = h.PutPage(fresh, image);
    if (!put) return put;
    m->Insert(last, fresh, image->data());
    return OkStatus();
  }
  if (!target->has_room) return splitInsert(h, m, target->pos, entry);
  {
    std::optional<ChainPage> view = viewMapped(h, m, target->pos);
    if (!view) return std::nullopt;
  }
  auto edited = h.EditPage(m->pages()[target->pos].id);
  if (!edited) return Status(std::move(edited).error());
  insertComposeEntry(h, (*edited)->data(), len, m->pages()[target->pos].count, entry);
  m->Note(target->pos, (*edited)->data());
  return OkStatus();
}

}  // namespace

IDateEntry& ComposeEntry::DataEntry() { return sharedEntryPage(); }

IDateEntry& ComposeChainHandler::getDataEntry() { return sharedEntryPage(); }

Result<PageId> ComposeChainHandler::Insert(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey,
                                           std::uint64_t pkID, ConstByteSpan, int keyLen) {
  if (keyLen <= 0) return Error(errShortIndexKey);
  const std::size_t key_len = static_cast<std::size_t>(keyLen);
  if (indexKey.size() < key_len) return Error(errShortIndexKey);

  if (MemoRef m = memoFor(h, entryPage)) {
    if (indexKey.size() < m->key_len()) return Error(errShortIndexKey);
    if (std::optional<Status> done = mappedInsert(h, m, entryPage, indexKey, pkID)) {
      VYKE_TRY(*done);
      return entryPage;
    }
  }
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
  if (MemoRef m = memoFor(h, entryPage)) {
    // The pages that can hold the key, in chain order: the first that has it answers, as a walk
    // of the whole chain would.
    if (indexKey.size() < m->key_len()) return std::nullopt;
    std::optional<Bytes> hit;
    bool agreed = true;
    for (std::size_t pos : m->Holding(indexKey.first(m->key_len()))) {
      std::optional<ChainPage> page = viewMapped(h, m, pos);
      if (!page) {
        agreed = false;
        break;
      }
      hit = sharedEntryPage().Search(h, page->entries(), static_cast<int>(page->entry_len()),
                                     indexKey);
      if (hit) break;
    }
    if (agreed) return hit;
  }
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
  if (MemoRef m = memoFor(h, entryPage)) {
    if (indexKey.size() < m->key_len()) return Error(ErrNotFound);
    const std::size_t len = m->entry_len();
    bool agreed = true;
    for (std::size_t pos : m->Holding(indexKey.first(m->key_len()))) {
      std::optional<std::size_t> at;
      std::size_t count = 0;
      {
        std::optional<ChainPage> page = viewMapped(h, m, pos);
        if (!page) {
          agreed = false;
          break;
        }
        count = page->count();
        at = composeFindEntry(page->entries(), len, count, indexKey, pkID);
      }
      if (!at) continue;
      VYKE_ASSIGN_OR_RETURN(PagePtr image, h.EditPage(m->pages()[pos].id));
      std::byte* p = image->data();
      composeRemoveEntry(ByteSpan(p + kIndexHeadSize, count * len), len, count, *at);
      StoreLE32(p + kIdxCountOff, static_cast<std::uint32_t>(count - 1));
      SetUseSize(p, static_cast<std::uint32_t>(kIndexHeadSize + (count - 1) * len));
      m->Note(pos, p);
      return OkStatus();
    }
    if (agreed) return Error(ErrNotFound);
  }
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
    if (MemoRef m = memoFor(h, entryPage); m && oldKey.size() >= m->key_len()) {
      bool agreed = true;
      for (std::size_t pos : m->Holding(oldKey.first(m->key_len()))) {
        std::optional<ChainPage> page = viewMapped(h, m, pos);
        if (!page) {
          agreed = false;
          break;
        }
        if (composeFindEntry(page->entries(), page->entry_len(), page->count(), oldKey, pkID)) {
          return OkStatus();
        }
      }
      if (agreed) return Error(ErrNotFound);
    }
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

Result<PageId> ComposeChainHandler::ReleasePages(HandleDb& h, PageId entryPage,
                                                 std::size_t maxPages) {
  PageId id = entryPage;
  ChainGuard guard;
  for (std::size_t freed = 0; id != 0 && freed < std::max<std::size_t>(maxPages, 1); ++freed) {
    VYKE_ASSIGN_OR_RETURN(PageRef page, h.ViewPage(id));
    if (PageTypeOf(page->data()) != IndexDataIndex || PageIdOf(page->data()) != id) {
      return Error::Msg("compose chain page " + std::to_string(id) + " is no entry page");
    }
    const PageId next = NextPageOf(page->data());
    if (!guard.Step(next)) return Error(ErrChainCycle);
    page.reset();
    h.FreePage(id);
    id = next;
  }
  return id;
}

std::vector<Bytes> ComposeChainHandler::ReadDataPageRows(HandleDb&, PageId) { return {}; }

Status ComposeChainHandler::RangeScan(HandleDb& h, PageId entryPage,
                                      std::optional<ConstByteSpan> startKey,
                                      std::optional<ConstByteSpan> endKey, bool startInclusive,
                                      bool endInclusive, bool reverse, const ScanFn& fn) {
  // Any page may hold any key (a chain filled first-fit), so the pages' sorted runs are merged.
  // Each run is cut to the bounds first.
  struct Run {
    std::size_t page;
    std::size_t lo, hi;  // entries [lo, hi) lie within the bounds; the cursor moves inside
  };
  std::vector<ChainPage> pages;
  std::vector<Run> runs;
  // Through the map only the pages whose ranges meet the bounds are read, in chain order; the
  // others hold no entry within them.
  bool mapped = false;
  if (MemoRef m = memoFor(h, entryPage)) {
    mapped = true;
    for (std::size_t pos : m->Meeting(startKey, endKey, startInclusive, endInclusive)) {
      auto page = ViewChainPage(h, m->pages()[pos].id, kMinComposeEntry);
      if (!page) break;  // as on the walk: an unreadable page ends the chain
      if (!m->Matches(pos, *page)) {
        m.Drop();
        pages.clear();
        mapped = false;
        break;
      }
      pages.push_back(std::move(*page));
    }
  }
  std::vector<ChainPage> walked;
  ChainGuard guard;  // a looping chain (a damaged file) ends where it loops
  for (PageId id = mapped ? 0 : entryPage; id != 0 && guard.Step(id);) {
    auto page = ViewChainPage(h, id, kMinComposeEntry);
    if (!page) break;
    id = NextPageOf(page->image->data());
    walked.push_back(std::move(*page));
  }
  if (!mapped) pages = std::move(walked);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const ChainPage* page = &pages[i];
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
    if (lo < hi) runs.push_back(Run{i, lo, hi});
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
