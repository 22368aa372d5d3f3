// Compose chain entry pages: the page-level half of the compose chain index (index type 4).
//
// Entry page: an index page of the chain (layout in core/index/chain.h). One compose entry,
// EntryLen bytes:
//   off            size          field
//     0            EntryLen - 8  key part: the indexed field's bytes as the row image holds them
//     EntryLen - 8 8             row key, big-endian
// For a field of k bytes EntryLen is k + 8 and a page holds at most 16352 / (k + 8) entries.
// Within a page entries stand in ascending order of their key parts, compared byte by byte as
// unsigned values over the whole key part (for whole 8-byte big-endian words this is numeric
// order, word by word); the row key takes no part in the order. Across pages readers assume no
// order: a chain may have been filled first-fit (see compose_chain.h for chains kept ordered).
#pragma once

#include <cstdint>
#include <optional>

#include "core/index/chain.h"

namespace vyke::core {

inline constexpr std::size_t pkIDLen = 8;  // the row key at the end of every compose entry

inline constexpr ErrorKind errComposeNoUpdate{"compose index does not support update"};
inline constexpr ErrorKind errComposeNoDataPage{"compose index does not create data pages"};

// Orders two key parts of equal length `n` (byte by byte, unsigned). Returns <0, 0, >0.
int compareComposeKey(const std::byte* a, const std::byte* b, std::size_t n);

// Position of the first of the `count` entries whose key part is not less than `key` (whose
// first entryLen - 8 bytes are compared; the caller makes sure `key` is that long).
std::size_t composeLowerBound(ConstByteSpan entries, std::size_t entryLen, std::size_t count,
                              ConstByteSpan key);

// Position of the entry for `key` and row `pkID` (0 = the first entry with that key), or nullopt.
// A key shorter than the key part has no entry.
std::optional<std::size_t> composeFindEntry(ConstByteSpan entries, std::size_t entryLen,
                                            std::size_t count, ConstByteSpan key,
                                            std::uint64_t pkID);

// Removes entry `pos` of the `count` entries in `entries`: later ones move down, the freed last
// slot is zeroed.
void composeRemoveEntry(ByteSpan entries, std::size_t entryLen, std::size_t count, std::size_t pos);

class ComposeEntryPage final : public IDateEntry {
 public:
  // Always fails with errComposeNoDataPage: compose entries name rows, not data pages.
  Result<PageId> CreateDataPage(HandleDb& h, ConstByteSpan key, std::uint64_t pkID,
                                ConstByteSpan rowData) override;
  // Removes the entry for `key` (and `pkID`, unless 0): always true on success. errRowNotFound
  // when no entry has them.
  Result<bool> Delete(HandleDb& h, ByteSpan indexEntries, int entryLen, ConstByteSpan key,
                      std::uint64_t pkID) override;
  // Writes the entry (key part, then `pkID`) in order, before equal keys, into `indexEntries`,
  // which spans count + 1 entries; the caller raises Count and UseSize. errShortIndexKey for a
  // key shorter than the key part. `rowData` is not used.
  Status Insert(HandleDb& h, ByteSpan indexEntries, int entryLen, int count, ConstByteSpan key,
                std::uint64_t pkID, ConstByteSpan rowData) override;
  // The 8-byte row key of an entry whose key part equals the first entryLen - 8 bytes of `key`
  // (with equal keys, whichever the binary search meets first). A shorter key finds nothing.
  std::optional<Bytes> Search(HandleDb& h, ConstByteSpan indexEntries, int entryLen,
                              ConstByteSpan key) override;
  // Always fails with errComposeNoUpdate.
  Status Update(HandleDb& h, ByteSpan indexEntries, int entryLen, ConstByteSpan key,
                std::uint64_t pkID, ConstByteSpan rowData) override;
};

}  // namespace vyke::core
