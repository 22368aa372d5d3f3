// Time data pages: the page-level half of the time index (index type 1).
//
// Index page: an entry page of the chain (layout in core/index/chain.h). One time entry,
// EntryLen bytes:
//   off            size          field
//     0            EntryLen - 4  time key: the indexed field's bytes (for an 8-byte time field a
//                                big-endian number, EntryLen 12, at most 1362 entries a page)
//     EntryLen - 4 4             data page id, big-endian (0 = none)
// Entries stand in ascending order of their time keys, compared byte by byte (unsigned), which
// for big-endian numbers is numeric order; a new entry goes before entries of equal time.
//
// The rows live in row data pages (core/index/datapage/data_page.h): each is a stored row, the
// 8-byte big-endian row key followed by the row image, whose first field is the time (stored-row
// bytes 9 .. 9 + EntryLen - 4).
//
// Invariant kept by the time index: every row of a data page has a time not before the time key
// of the entry that names the page. A row earlier than every entry goes to the page of the
// earliest entry, and that entry's time key is lowered to the row's time. Lookups and range scans
// rely on it to leave out pages whose entry is after the time sought.
#pragma once

#include <cstdint>
#include <optional>

#include "core/index/chain.h"
#include "core/index/datapage/data_page.h"

namespace vyke::core {

// By this answer TimeDataPage::Insert asks for a new entry naming the data page it started.
inline constexpr ErrorKind errNeedNewEntry{"need new index entry"};
// An in-place update that would change the row's time (the row must move to keep the order).
inline constexpr ErrorKind errTimeChanged{"row time changed: the row must move"};

inline constexpr std::size_t kTimePageIdLen = 4;  // the data page id at the end of an entry
inline constexpr std::size_t kMinTimeEntry = kTimePageIdLen + 1;

// The time key of an entry of `entryLen` bytes, and the data page it names.
inline ConstByteSpan entryTime(const std::byte* entry, std::size_t entryLen) {
  return ConstByteSpan(entry, entryLen - kTimePageIdLen);
}
inline PageId entryDataPage(const std::byte* entry, std::size_t entryLen) {
  return LoadBE32(entry + entryLen - kTimePageIdLen);
}

// The 8 big-endian bytes of a row key, the head of a stored row.
struct RowKeyBE {
  std::byte bytes[8];
  explicit RowKeyBE(std::uint64_t pk) { StoreBE64(bytes, pk); }
  ConstByteSpan span() const { return ConstByteSpan(bytes, 8); }
};

// The time field of a stored row (`timeLen` bytes from byte 9), or nullopt when it is shorter.
std::optional<ConstByteSpan> rowTime(ConstByteSpan storedRow, std::size_t timeLen);

// The entry that locates time `key` among the first `n` entries: the last entry whose time is
// not after the key (of several equal times the first, which names the newest page); entry 0 when
// every entry is after the key; nullopt when n is 0. Times compare byte by byte over the time key
// (the order the entries are kept in); the caller makes sure `key` is that long.
std::optional<std::size_t> findEntryByTime(ConstByteSpan entries, std::size_t entryLen,
                                           std::size_t n, ConstByteSpan key);
// The data page of that entry (0 = none).
PageId findDataPageByTime(ConstByteSpan entries, std::size_t entryLen, std::size_t n,
                          ConstByteSpan key);
// The number of the first `n` entries whose time is not after `key`.
std::size_t entriesNotAfter(ConstByteSpan entries, std::size_t entryLen, std::size_t n,
                            ConstByteSpan key);

// The record (offset of its length word) on `page` of the live row `pkID`, or for pkID 0 of the
// first live row whose time (`key.size()` bytes) equals `key`.
std::optional<std::uint32_t> findTimeRow(const DataPageReader& page, ConstByteSpan key,
                                         std::uint64_t pkID);

// True when a stored row of `storedLen` bytes fits an empty data page (under the room test).
bool fitsDataPage(std::size_t storedLen);

// A new data page holding one stored row (`pkID` big-endian, then `rowData`), saved; its id.
// errRowTooLarge, allocating nothing, when the row does not fit an empty page.
Result<PageId> newTimeDataPage(HandleDb& h, std::uint64_t pkID, ConstByteSpan rowData);

class TimeDataPage final : public IDateEntry {
 public:
  // newTimeDataPage: the stored row starts with its row key like every other stored row.
  Result<PageId> CreateDataPage(HandleDb& h, ConstByteSpan key, std::uint64_t pkID,
                                ConstByteSpan rowData) override;
  // Deletes the row `pkID` (0 = the first row whose time equals `key`) from the data page that
  // `key` locates among the entries `indexEntries` holds exactly. When the page keeps no live
  // row its entry is removed from the area (later entries move down, the freed slot is zeroed)
  // and the page is given back; the answer is then true and the caller lowers Count and UseSize.
  // errRowNotFound when the page has no such row; a data page read error is returned.
  Result<bool> Delete(HandleDb& h, ByteSpan indexEntries, int entryLen, ConstByteSpan key,
                      std::uint64_t pkID) override;
  // Appends the stored row to the data page that `key` locates among `count` entries. When it
  // does not fit there (or there are no entries), a new data page with the row is started, its id
  // written big-endian at offset entryLen * count of `indexEntries` (which must have those 4
  // bytes: checked before anything is written), and errNeedNewEntry returned. A row earlier than
  // every entry lowers entry 0's time key to its own (the caller stores the index page).
  // errRowTooLarge for a row that fits no data page; errShortIndexKey for a key shorter than the
  // time key.
  Status Insert(HandleDb& h, ByteSpan indexEntries, int entryLen, int count, ConstByteSpan key,
                std::uint64_t pkID, ConstByteSpan rowData) override;
  // A copy of the first live stored row whose time equals `key`, on the data page `key` locates.
  std::optional<Bytes> Search(HandleDb& h, ConstByteSpan indexEntries, int entryLen,
                              ConstByteSpan key) override;
  // Overwrites, in place, the row `pkID` (0 = the first row whose time equals `key`) on the data
  // page `key` locates. errRowNotFound when it is not there; errRowTooLarge when the new row is
  // longer; errTimeChanged when the new row has another time (moving rows is the handler's).
  Status Update(HandleDb& h, ByteSpan indexEntries, int entryLen, ConstByteSpan key,
                std::uint64_t pkID, ConstByteSpan rowData) override;
};

}  // namespace vyke::core
