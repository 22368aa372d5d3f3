/*
 * Stores and finds compose index entries inside one entry page. Each entry is a key part followed
 * by an 8-byte big-endian row key, kept in ascending order of the key part. The free functions
 * work on a span of packed entries: a binary lower bound, a lookup of one key and row, and removal
 * with a shift. ComposeEntryPage uses them for the page-level Insert, Delete and Search of the
 * chain. Creating a data page and updating in place are refused, so a key change has to be a
 * delete followed by an insert.
 */
#include "core/index/composepage/compose_entry_page.h"

#include <cstring>

namespace vyke::core {

// With n of 0, such as an entry length of exactly 8, every key compares equal.
int compareComposeKey(const std::byte* a, const std::byte* b, std::size_t n) {
  // The whole key part takes part: comparing only whole 8-byte words would make keys shorter
  // than 8 bytes (and the tail of longer ones) compare equal, and a search would then return an
  // arbitrary row.
  return n == 0 ? 0 : std::memcmp(a, b, n);
}

// Example with 1-byte key parts 10, 20, 20, 30 and key 20: mid 2 gives right 2, mid 1 gives right
// 1, mid 0 gives left 1, so the result is 1, the first 20; a key above all the entries gives
// count.
std::size_t composeLowerBound(ConstByteSpan entries, std::size_t entryLen, std::size_t count,
                              ConstByteSpan key) {
  const std::size_t key_len = entryLen - pkIDLen;
  std::size_t left = 0, right = count;
  while (left < right) {
    std::size_t mid = left + (right - left) / 2;
    if (compareComposeKey(entries.data() + mid * entryLen, key.data(), key_len) < 0) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  return left;
}

std::optional<std::size_t> composeFindEntry(ConstByteSpan entries, std::size_t entryLen,
                                            std::size_t count, ConstByteSpan key,
                                            std::uint64_t pkID) {
  // The length checks come before the lower bound, which assumes the key covers the whole key
  // part.
  if (entryLen < pkIDLen || key.size() < entryLen - pkIDLen) return std::nullopt;
  const std::size_t key_len = entryLen - pkIDLen;
  // Walks forward only through the run of equal keys starting at the lower bound; the first
  // differing key ends the search.
  for (std::size_t i = composeLowerBound(entries, entryLen, count, key); i < count; ++i) {
    const std::byte* e = entries.data() + i * entryLen;
    if (compareComposeKey(e, key.data(), key_len) != 0) break;
    if (pkID == 0 || LoadBE64(e + key_len) == pkID) return i;
  }
  return std::nullopt;
}

// pos must be below count, since count - pos - 1 would otherwise wrap; only the first count
// entries of the span move.
void composeRemoveEntry(ByteSpan entries, std::size_t entryLen, std::size_t count,
                        std::size_t pos) {
  std::byte* slot = entries.data() + pos * entryLen;
  std::memmove(slot, slot + entryLen, (count - pos - 1) * entryLen);
  std::memset(entries.data() + (count - 1) * entryLen, 0, entryLen);
}

Result<PageId> ComposeEntryPage::CreateDataPage(HandleDb&, ConstByteSpan, std::uint64_t,
                                                ConstByteSpan) {
  return Error(errComposeNoDataPage);
}

Result<bool> ComposeEntryPage::Delete(HandleDb&, ByteSpan indexEntries, int entryLen,
                                      ConstByteSpan key, std::uint64_t pkID) {
  // The span is taken to hold only live entries: count is its size divided by entryLen, rounded
  // down.
  if (entryLen <= 0) return Error(errRowNotFound);
  std::size_t len = static_cast<std::size_t>(entryLen);
  std::size_t count = indexEntries.size() / len;
  auto pos = composeFindEntry(indexEntries, len, count, key, pkID);
  if (!pos) return Error(errRowNotFound);
  composeRemoveEntry(indexEntries, len, count, *pos);
  return true;
}

Status ComposeEntryPage::Insert(HandleDb&, ByteSpan indexEntries, int entryLen, int count,
                                ConstByteSpan key, std::uint64_t pkID, ConstByteSpan) {
  if (entryLen < static_cast<int>(pkIDLen) || count < 0) return Error(errBadEntryPage);
  const std::size_t len = static_cast<std::size_t>(entryLen);
  const std::size_t n = static_cast<std::size_t>(count);
  const std::size_t key_len = len - pkIDLen;
  if (key.size() < key_len) return Error(errShortIndexKey);
  // The span must already reach one slot past the last entry, because the shift below writes into
  // that slot.
  if (indexEntries.size() < (n + 1) * len) return Error(errBadEntryPage);

  // The lower bound puts the new entry before any existing equal keys; for example, keys 10, 20
  // and a new 20 give pos 1, and the old 20 moves to slot 2.
  std::size_t pos = composeLowerBound(indexEntries, len, n, key);
  std::byte* slot = indexEntries.data() + pos * len;
  std::memmove(slot + len, slot, (n - pos) * len);
  std::memcpy(slot, key.data(), key_len);
  StoreBE64(slot + key_len, pkID);
  return OkStatus();
}

std::optional<Bytes> ComposeEntryPage::Search(HandleDb&, ConstByteSpan indexEntries, int entryLen,
                                              ConstByteSpan key) {
  if (entryLen < static_cast<int>(pkIDLen)) return std::nullopt;
  const std::size_t len = static_cast<std::size_t>(entryLen);
  const std::size_t key_len = len - pkIDLen;
  if (key.size() < key_len) return std::nullopt;
  // This is a plain binary search that stops at the first equal key it probes, so among duplicate
  // keys the row returned depends on the probe order.
  std::size_t left = 0, right = indexEntries.size() / len;
  while (left < right) {
    std::size_t mid = left + (right - left) / 2;
    const std::byte* e = indexEntries.data() + mid * len;
    int c = compareComposeKey(e, key.data(), key_len);
    if (c == 0) return Bytes(e + key_len, e + len);
    if (c < 0) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  return std::nullopt;
}

Status ComposeEntryPage::Update(HandleDb&, ByteSpan, int, ConstByteSpan, std::uint64_t,
                                ConstByteSpan) {
  return Error(errComposeNoUpdate);
}

}  // namespace vyke::core
