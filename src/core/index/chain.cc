/*
 * Shared tools of the entry-chain indexes: starting and linking a one-entry index page, two ways
 * of comparing keys, sorted insertion into a page image, and a checked view of an entry page.
 * writeToNewIndexPage checks its input before allocating, builds the image, links it from the
 * previous page and only then stores it. insertEntrySorted orders entries by compareEntryKeys over
 * EntryLen - 4 bytes. ViewChainPage validates a head so that callers can compute entry offsets
 * from Count and EntryLen.
 */
#include "core/index/chain.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vyke::core {

Status writeToNewIndexPage(HandleDb& h, PageId& entryPage, ConstByteSpan entry,
                           PageId lastIdxPageID) {
  if (entry.empty() || entry.size() > kEntryAreaSize) return Error(errEntryTooLarge);
  // A non-empty chain can only grow from a named page; refusing here, before NewPage, leaves
  // nothing allocated.
  if (entryPage != 0 && lastIdxPageID == 0) {
    return Error::Msg("new index page has no page to link from");
  }
  PageId id = h.NewPage();
  PagePtr image = NewPageImage();
  IndexHead head;
  head.Hdr =
      PageHdr{IndexDataIndex, id, 0, 0, static_cast<std::uint32_t>(kIndexHeadSize + entry.size())};
  head.EntryLen = static_cast<std::uint16_t>(entry.size());
  head.Count = 1;
  head.IsLeaf = 1;
  head.Write(image->data());
  std::memcpy(image->data() + kIndexHeadSize, entry.data(), entry.size());

  if (entryPage != 0) {
    // Link first: a page that nothing names would be lost to the file.
    auto last = h.EditPage(lastIdxPageID);
    if (!last) {
      h.FreePage(id);
      return std::move(last).error();
    }
    SetNextPage((*last)->data(), id);
  }
  VYKE_TRY(h.PutPage(id, std::move(image)));
  if (entryPage == 0) entryPage = id;
  return OkStatus();
}

// Example with n = 2: a = {1} and b = {1, 0} compare equal here, because a's missing byte reads as
// 0, while composeCmp calls a smaller because it is shorter.
int compareEntryKeys(ConstByteSpan a, ConstByteSpan b, std::size_t n) {
  std::size_t common = std::min({n, a.size(), b.size()});
  if (common > 0) {
    int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c;
  }
  // Past the shorter key, its bytes read as zero.
  for (std::size_t i = common; i < n; ++i) {
    unsigned x = i < a.size() ? static_cast<unsigned>(a[i]) : 0u;
    unsigned y = i < b.size() ? static_cast<unsigned>(b[i]) : 0u;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int composeCmp(ConstByteSpan a, ConstByteSpan b) {
  std::size_t common = std::min(a.size(), b.size());
  if (common > 0) {
    int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c;
  }
  // Keys that match over the common length are ordered by length, so a prefix sorts before every
  // longer key that starts with it.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void insertEntrySorted(PageSpan buf, IndexHead& hdr, ConstByteSpan entry) {
  const std::size_t n = hdr.Count;
  const std::size_t len = hdr.EntryLen;
  assert(len >= 4 && kIndexHeadSize + (n + 1) * len <= kIndexPageSize);
  std::byte* area = buf.data() + kIndexHeadSize;
  const std::size_t key_len = len - 4;

  // Example: key parts 1, 3, 3, 5 with a new 3 give left = 1, so the new entry lands before both
  // existing 3s.
  std::size_t left = 0, right = n;  // lower bound: before any equal entry
  while (left < right) {
    std::size_t mid = left + (right - left) / 2;
    // The new entry is compared over key_len bytes only and reads as zero past its end, so a short
    // entry still has a defined position.
    if (compareEntryKeys(ConstByteSpan(area + mid * len, len), entry, key_len) < 0) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  std::byte* slot = area + left * len;
  std::memmove(slot + len, slot, (n - left) * len);
  // An entry longer than EntryLen is cut to EntryLen, and a shorter one is zero-filled, so each
  // slot stays exactly len bytes.
  std::size_t copy = std::min(len, entry.size());
  std::memcpy(slot, entry.data(), copy);
  std::memset(slot + copy, 0, len - copy);

  hdr.Count = static_cast<std::uint32_t>(n + 1);
  hdr.Hdr.UseSize = static_cast<std::uint32_t>(kIndexHeadSize + (n + 1) * len);
  StoreLE32(buf.data() + kIdxCountOff, hdr.Count);
  SetUseSize(buf.data(), hdr.Hdr.UseSize);
}

Result<ChainPage> ViewChainPage(HandleDb& h, PageId id, std::size_t minEntryLen) {
  VYKE_ASSIGN_OR_RETURN(PageRef image, h.ViewPage(id));
  ChainPage page{id, std::move(image), {}};
  page.head = IndexHead::Read(page.image->data());
  // The floor of 1 rejects EntryLen 0 even when minEntryLen is 0, and the size check keeps every
  // entry(i) for i < Count inside the page.
  if (page.head.Hdr.Type != IndexDataIndex ||
      page.head.EntryLen < std::max<std::size_t>(minEntryLen, 1) ||
      kIndexHeadSize + page.count() * page.entry_len() > kIndexPageSize) {
    return Error(errBadEntryPage, "malformed index entry page " + std::to_string(id));
  }
  return page;
}

}  // namespace vyke::core
