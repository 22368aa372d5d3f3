// Chain utilities shared by the entry-chain indexes (compose chain and time index), and the two
// interfaces they implement beside `IndexHandler`.
//
// An entry-chain index keeps its entries in a chain of index pages (type 5) linked through
// `NextPage`; each page is sorted on its own. Entry page, IndexHead as in core/page/page.h:
//   off size field                          off size field
//     0    1 Type      = 5                   20    1 IndexType = 0
//     4    4 PageID    = own id              22    2 EntryLen  (fixed when the page is made)
//     8    4 PrePage   = 0                   24    4 Count
//    12    4 NextPage  (0 = last of chain)   28    1 IsLeaf    = 1
//    16    4 UseSize   = 32 + Count * EntryLen
//    32  Count * EntryLen: entries, packed
// Bytes past UseSize are zero.
#pragma once

#include <cstdint>
#include <optional>

#include "core/page/page.h"

namespace vyke::core {

// What the page-level half of an index answers when it has no such row or entry.
inline constexpr ErrorKind errRowNotFound{"row not found"};
// A key shorter than the stored key part (the indexed field) cannot be compared with entries.
inline constexpr ErrorKind errShortIndexKey{"index key shorter than the indexed field"};
// An entry page whose head contradicts itself (entry length 0, entries past the page end).
inline constexpr ErrorKind errBadEntryPage{"malformed index entry page"};
// An entry that cannot fit on an empty index page.
inline constexpr ErrorKind errEntryTooLarge{"index entry too large for a page"};

inline constexpr std::size_t kEntryAreaSize = kIndexPageSize - kIndexHeadSize;  // 16352

// The page-level half of an entry-chain index: the work on the entry area of one index page
// (`indexEntries`, the bytes from offset 32) with `entryLen`-byte entries. Implementations keep
// no state.
class IDateEntry {
 public:
  virtual ~IDateEntry() = default;

  // Creates a data page holding one stored row (`pkID` big-endian, then `rowData`); returns its id.
  virtual Result<PageId> CreateDataPage(HandleDb& h, ConstByteSpan key, std::uint64_t pkID,
                                        ConstByteSpan rowData) = 0;
  // Deletes the row or entry for `key` (and row `pkID`, 0 = any) among the entries that
  // `indexEntries` holds exactly. When an entry leaves the area, later entries move down one
  // place, the freed last slot is zeroed and the answer is true: the caller then lowers the
  // page's Count and UseSize. errRowNotFound when there is no such row or entry.
  virtual Result<bool> Delete(HandleDb& h, ByteSpan indexEntries, int entryLen, ConstByteSpan key,
                              std::uint64_t pkID) = 0;
  // Adds the row to the page whose area `indexEntries` holds `count` entries plus room for the
  // answer the kind needs (one entry, or 4 bytes).
  virtual Status Insert(HandleDb& h, ByteSpan indexEntries, int entryLen, int count,
                        ConstByteSpan key, std::uint64_t pkID, ConstByteSpan rowData) = 0;
  // The item for `key` among the entries that `indexEntries` holds exactly.
  virtual std::optional<Bytes> Search(HandleDb& h, ConstByteSpan indexEntries, int entryLen,
                                      ConstByteSpan key) = 0;
  // Replaces the row `pkID` found through `key`.
  virtual Status Update(HandleDb& h, ByteSpan indexEntries, int entryLen, ConstByteSpan key,
                        std::uint64_t pkID, ConstByteSpan rowData) = 0;
};

// The registry's entry object of an entry-chain index kind; the engine uses only `DataEntry`.
class IEntry {
 public:
  virtual ~IEntry() = default;
  // The page-level half of the kind (a shared, stateless object).
  virtual IDateEntry& DataEntry() = 0;
};

// Starts a new entry page holding `entry` alone and hooks it into the chain: when `entryPage` is
// 0 the new page becomes the chain (entryPage := its id); otherwise the page `lastIdxPageID` gets
// the new page as its NextPage (a chain without `lastIdxPageID` is refused). Fails, allocating
// nothing, for an empty entry or one longer than 16352 bytes;
// when the page to link from cannot be read, the new page is given back and the read error
// returned, so no page is left that nothing links to.
Status writeToNewIndexPage(HandleDb& h, PageId& entryPage, ConstByteSpan entry,
                           PageId lastIdxPageID);

// Inserts `entry` into the page image `buf` whose head is `hdr`, before any entry whose first
// EntryLen - 4 bytes compare (byte by byte, unsigned) equal to or greater than the new one's,
// and raises Count and UseSize in `hdr` and in the image. An entry shorter than EntryLen is
// zero-filled. The caller guarantees the room and saves the page.
void insertEntrySorted(PageSpan buf, IndexHead& hdr, ConstByteSpan entry);

// Byte-wise comparison of the first `n` bytes of two keys, unsigned; a key shorter than `n`
// reads as zero-filled. Returns <0, 0, >0.
int compareEntryKeys(ConstByteSpan a, ConstByteSpan b, std::size_t n);

// Byte-wise comparison, unsigned, over the shorter length; equal so far, the shorter is smaller.
int composeCmp(ConstByteSpan a, ConstByteSpan b);

// One entry page of a chain, read through a zero-copy view.
struct ChainPage {
  PageId id = 0;
  PageRef image;
  IndexHead head;

  std::size_t entry_len() const { return head.EntryLen; }
  std::size_t count() const { return head.Count; }
  // The page's `count` entries.
  ConstByteSpan entries() const {
    return ConstByteSpan(image->data() + kIndexHeadSize, count() * entry_len());
  }
  ConstByteSpan entry(std::size_t i) const {
    return ConstByteSpan(image->data() + kIndexHeadSize + i * entry_len(), entry_len());
  }
  // True when one more entry fits.
  bool HasRoom() const { return kIndexHeadSize + (count() + 1) * entry_len() <= kIndexPageSize; }
};

// Views entry page `id` and checks its head (entry length at least `minEntryLen`, entries within
// the page); errBadEntryPage otherwise.
Result<ChainPage> ViewChainPage(HandleDb& h, PageId id, std::size_t minEntryLen);

}  // namespace vyke::core
