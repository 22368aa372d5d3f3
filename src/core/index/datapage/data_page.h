// Row data page: the stored rows of one table, appended one behind the other. Records are never
// moved, shortened or removed: a delete sets a flag in the record's length word, an update
// overwrites a record in place only when the new row is not longer. The indexes are the only way
// to reach a data page; pages are never chained.
//
// Page layout (16384 bytes). Little-endian, except MinPK and MaxPK, which hold row-key bytes
// exactly as they stand in a stored row (big-endian):
//   off size field
//     0   20 PageHdr  Type 2 (DataIndex), PageID, PrePage 0, NextPage 0, UseSize = end of records
//    20    4 Count    records on the page, deleted ones included; never decreases
//    24    8 MinPK    smallest key ever appended (deletes and updates never narrow it)
//    32    8 MaxPK    largest key ever appended
//    40    . records, packed without gaps from offset 40 up to UseSize; free (zero) space behind
// Record: a 4-byte little-endian length word (bits 0-30 = length n of the stored row, bit 31 =
// deleted), then the n bytes of the stored row.
//
// A stored row is the row's 8-byte big-endian row key followed by the row image (version byte, then
// the fields), so the first field of the row image starts at byte 9 of the stored row.
//
// Keys passed to the lookups are byte strings of which the first 8 bytes are used, as an unsigned
// big-endian number; a key shorter than 8 bytes matches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/page/page.h"

namespace vyke::core {

// Lookups and updates that find no row. A value of its own, distinct from ErrNotFound, with the
// same message.
inline constexpr ErrorKind errNotFound{"key not found"};
// A row that does not fit where it has to go: an in-place update with a longer row, or a stored
// row too long for even an empty page.
inline constexpr ErrorKind errRowTooLarge{"row too large, need heap overflow"};

inline constexpr std::uint32_t kDataHdrSize = 40;  // HdrSize
inline constexpr std::uint32_t kDataCountOff = 20;
inline constexpr std::uint32_t kDataMinPKOff = 24;
inline constexpr std::uint32_t kDataMaxPKOff = 32;
static_assert(kDataCountOff == kPageHdrSize && kDataMaxPKOff + 8 == kDataHdrSize);
inline constexpr std::uint32_t kDeletedFlag = 0x80000000u;  // DeletedFlag
inline constexpr std::uint32_t kRecordWordSize = 4;
// The longest stored row a page can hold: an empty page with only that record.
inline constexpr std::uint32_t kMaxStoredRowSize = kPageSize - kDataHdrSize - kRecordWordSize;
// Offsets into a stored row: the row key, and the first field of the row image.
inline constexpr std::uint32_t kRowKeyOffset = 0;
inline constexpr std::uint32_t kFirstFieldOffset = 9;

// The unsigned big-endian number in the first 8 bytes of `key`; nullopt when it is shorter.
inline std::optional<std::uint64_t> KeyNumber(ConstByteSpan key) {
  if (key.size() < 8) return std::nullopt;
  return LoadBE64(key.data());
}

// Read-only operations over a data page image; DataPage (writable) and DataPageView (a read-only
// view into the page cache) share them. Rows returned as spans point into the image and live as
// long as the page object.
class DataPageReader {
 public:
  PageId PageID() const { return PageIdOf(img_); }
  std::uint32_t Count() const { return count_; }
  std::uint32_t DataEnd() const { return data_end_; }
  std::uint64_t MinPK() const { return LoadBE64(img_ + kDataMinPKOff); }
  std::uint64_t MaxPK() const { return LoadBE64(img_ + kDataMaxPKOff); }

  // The room test callers make before AppendRow: true when dataEnd + rowSize + 4 >= 16384.
  bool IsFull(std::uint32_t rowSize) const {
    return std::uint64_t{data_end_} + rowSize + kRecordWordSize >= kPageSize;
  }

  // First live row whose key equals the key; stops at the first live row with a greater key, so a
  // row appended behind a greater key is not found.
  std::optional<Bytes> FindRowByPK(ConstByteSpan pkKeyBE) const;
  // First live row whose 8 bytes at `storedOffset` equal the key; no early stop. `storedOffset`
  // kRowKeyOffset matches the row key itself.
  std::optional<Bytes> FindRowByIndexKey(ConstByteSpan indexKeyBE,
                                         std::uint32_t storedOffset) const;
  // True when no live record remains (also for a page without records).
  bool AllDeleted() const;
  // Copies of all live stored rows, in page order.
  std::vector<Bytes> GetAllRows() const;

  // Zero-copy forms. A record is addressed by the offset of its length word.
  std::optional<std::uint32_t> FindRecordByPK(std::uint64_t key, bool stopAtGreater) const;
  std::optional<std::uint32_t> FindRecordByIndexKey(std::uint64_t key,
                                                    std::uint32_t storedOffset) const;
  ConstByteSpan RowAt(std::uint32_t recordOff) const {
    return {img_ + recordOff + kRecordWordSize, LoadLE32(img_ + recordOff) & ~kDeletedFlag};
  }
  // The record at `recordOff`: its length and whether it is deleted; nullopt where the record
  // walk would end (a length word or row passing dataEnd). The next record starts
  // kRecordWordSize + length further on.
  std::optional<std::pair<std::uint32_t, bool>> RecordAt(std::uint32_t recordOff) const {
    if (std::uint64_t{recordOff} + kRecordWordSize > data_end_) return std::nullopt;
    const std::uint32_t word = LoadLE32(img_ + recordOff);
    const std::uint32_t n = word & ~kDeletedFlag;
    if (std::uint64_t{recordOff} + kRecordWordSize + n > data_end_) return std::nullopt;
    return std::pair(n, (word & kDeletedFlag) != 0);
  }
  // Calls fn(row, recordOff) for every live row in page order until it returns false; returns
  // false when fn stopped the walk.
  template <typename Fn>
  bool ForEachLiveRow(Fn&& fn) const {
    bool go_on = true;
    walk([&](std::uint32_t off, std::uint32_t n, bool deleted) {
      if (!deleted) go_on = fn(ConstByteSpan(img_ + off + kRecordWordSize, n), off);
      return go_on;
    });
    return go_on;
  }

 protected:
  DataPageReader(const std::byte* img, std::uint32_t count, std::uint32_t data_end)
      : img_(img), count_(count), data_end_(data_end) {}

  // The record walk: fn(recordOff, n, deleted) -> bool (false ends the walk). It visits at most
  // `count` records and ends early (as at the end of the page) at a length word that claims more
  // bytes than lie before dataEnd.
  template <typename Fn>
  void walk(Fn&& fn) const {
    std::uint32_t off = kDataHdrSize, index = 0;
    WalkFrom(off, index, fn);
  }

 public:
  // The record walk from record number `index` at offset `off` (where an earlier walk stopped;
  // kDataHdrSize and 0 start it), with the same end. Both are moved past each record visited,
  // including the one at which fn stopped the walk. Returns false when fn stopped it, true when
  // the walk came to its end.
  template <typename Fn>
  bool WalkFrom(std::uint32_t& off, std::uint32_t& index, Fn&& fn) const {
    for (; index < count_; ++index) {
      if (std::uint64_t{off} + kRecordWordSize > data_end_) return true;
      const std::uint32_t word = LoadLE32(img_ + off);
      const std::uint32_t n = word & ~kDeletedFlag;
      if (std::uint64_t{off} + kRecordWordSize + n > data_end_) return true;
      const std::uint32_t at = off;
      off += kRecordWordSize + n;
      if (!fn(at, n, (word & kDeletedFlag) != 0)) {
        ++index;
        return false;
      }
    }
    return true;
  }

 protected:

  const std::byte* img_;
  std::uint32_t count_;
  std::uint32_t data_end_;  // within [40, 16384]: a stored UseSize outside is clamped on load
};

// A data page read through the page cache without copying it. It cannot be changed or saved.
class DataPageView : public DataPageReader {
 public:
  // Views the page; a read error is returned unchanged.
  static Result<DataPageView> View(HandleDb& handle, PageId id);

 private:
  explicit DataPageView(PageRef ref);
  PageRef ref_;
};

// A data page that can be changed. Three ways to get one:
//   New   a fresh page id and a zeroed image with Type 2 and UseSize 40; nothing is written until
//         Save, which hands the image to the cache without copying it (PutPage).
//   Load  a private copy read with ReadPage; Save hands it to the cache (PutPage).
//   Edit  the page's cached image itself (EditPageParts): every change is the page's content at
//         once, and Save has nothing left to do. Use it only when a change will be made. Every
//         change names its bytes first (NoteChange), so undoing it saves no whole page.
// Header fields (Count, UseSize, MinPK, MaxPK) are kept up to date in the image on every change.
class DataPage : public DataPageReader {
 public:
  static DataPage New(HandleDb& handle);
  static Result<DataPage> Load(HandleDb& handle, PageId id);
  static Result<DataPage> Edit(HandleDb& handle, PageId id);

  DataPage(DataPage&&) = default;
  DataPage& operator=(DataPage&&) = default;

  // Writes the page (Count and UseSize already stand in the image). The result of the save is
  // not reported: saving into the cache cannot fail.
  void Save();

  // Appends a record at dataEnd. errRowTooLarge, with nothing changed, when the record does not
  // fit in the page at all; callers test IsFull first, which keeps 4 more bytes free.
  Status AppendRow(ConstByteSpan storeRow) { return AppendRowParts(storeRow, {}); }
  // AppendRow of the stored row `head` followed by `tail`, without joining them first.
  Status AppendRowParts(ConstByteSpan head, ConstByteSpan tail);

  // Mark the first matching live row deleted (DeleteByPK without early stop); true when one was
  // marked. Only the image changes; Save writes a loaded page.
  bool DeleteByPK(ConstByteSpan pkKeyBE);
  bool DeleteByIndexKey(ConstByteSpan indexKeyBE, std::uint32_t storedOffset);
  // Marks the record at `recordOff` (an offset from a Find*) deleted.
  void MarkDeleted(std::uint32_t recordOff);

  // Overwrite the first matching live row (no early stop) and save the page. errRowTooLarge when
  // the new row is longer than the stored one (nothing changes); errNotFound when none matches.
  // A shorter new row is followed by zeros up to the old length.
  Status UpdateByPK(ConstByteSpan pkKeyBE, ConstByteSpan newStoreRow);
  Status FindAndUpdateByIndexKey(ConstByteSpan indexKeyBE, std::uint32_t storedOffset,
                                 ConstByteSpan newStoreRow);
  // Overwrites the record at `recordOff` with `head` followed by `tail` and saves the page;
  // errRowTooLarge when they are longer than the record.
  Status UpdateAt(std::uint32_t recordOff, ConstByteSpan head, ConstByteSpan tail);

 private:
  enum class Mode {
    kOwned,    // our image, not yet handed to the cache
    kHanded,   // handed to the cache by Save: copy before the next change
    kInPlace,  // the cache's own image
  };
  DataPage(HandleDb& handle, PagePtr image, Mode mode);
  void prepareChange();
  // Names the bytes about to change to the page callbacks (EditPageParts) when the image is the
  // cache's own: a failed operation then puts back only those.
  void note(std::uint32_t off, std::uint32_t len);
  void note(std::span<const PageRange> ranges);
  void updateMinMax(ConstByteSpan head);
  std::byte* mut() { return image_->data(); }

  HandleDb* handle_;  // must outlive the page
  PagePtr image_;
  Mode mode_;
};

}  // namespace vyke::core
