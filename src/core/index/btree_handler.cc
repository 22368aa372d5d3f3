/*
 * Maps index calls onto the secondary tree functions. TreeKey fits each index key to the index's
 * fixed key length, and calls that can change the root write the returned root back into
 * entryPage. Update with an unchanged fitted key only checks that the entry exists; otherwise it
 * deletes the old entry, then inserts the new one. Delete with pkID 0 removes the first entry in
 * tree order whose key equals the fitted key.
 */
#include "core/index/btree_handler.h"

#include <algorithm>
#include <array>

namespace vyke::core {

namespace {

// An index key cut or zero-filled to keyLen bytes, followed by room for the row key. A key at
// least keyLen long is used in place; only a short one is copied.
class TreeKey {
 public:
  // False when keyLen is outside 0..kSbtMaxKeyLen.
  bool Build(ConstByteSpan indexKey, int keyLen) {
    if (keyLen < 0 || static_cast<std::size_t>(keyLen) > kSbtMaxKeyLen) return false;
    len_ = static_cast<std::size_t>(keyLen);
    // A key at least keyLen long is cut to its first keyLen bytes: with keyLen 4, a 6-byte key
    // keeps bytes 0..3, without copying.
    if (indexKey.size() >= len_) {
      key_ = indexKey.first(len_);
      return true;
    }
    // A shorter key is copied and zero-filled: with keyLen 4, the key "ab" becomes a, b, 0, 0, so
    // it matches an entry inserted with the same short key.
    std::copy(indexKey.begin(), indexKey.end(), buf_.begin());
    std::fill(buf_.begin() + indexKey.size(), buf_.begin() + len_, std::byte{0});
    key_ = {buf_.data(), len_};
    return true;
  }
  ConstByteSpan key() const { return key_; }
  // The leaf entry: key, then pkID big-endian.
  ConstByteSpan Entry(std::uint64_t pkID) {
    // The entry must lie in one buffer, so a key used in place is copied into buf_ before the row
    // key is appended.
    if (key_.data() != buf_.data()) std::copy(key_.begin(), key_.end(), buf_.begin());
    StoreBE64(buf_.data() + len_, pkID);
    return {buf_.data(), len_ + kSbtPKLen};
  }

 private:
  std::array<std::byte, kSbtMaxEntryLen> buf_;
  std::size_t len_ = 0;
  ConstByteSpan key_;
};

}  // namespace

Status BTreeHandler::Delete(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey, int keyLen,
                            std::uint64_t pkID) {
  TreeKey k;
  if (entryPage == 0 || !k.Build(indexKey, keyLen)) return Error(ErrNotFound);
  // pkID 0 picks the first row key of the run, the same one Search would return.
  if (pkID == 0) {
    std::optional<std::uint64_t> first = SBTSearch(entryPage, k.key(), h);
    if (!first) return Error(ErrNotFound);
    pkID = *first;
  }
  VYKE_ASSIGN_OR_RETURN(PageId root, SBTDeleteWithPKID(entryPage, k.key(), pkID, h));
  entryPage = root;
  return OkStatus();
}

std::vector<PageId> BTreeHandler::GetDataPageIDs(HandleDb& h, PageId entryPage) { return {}; }

Result<PageId> BTreeHandler::Insert(HandleDb& h, PageId& entryPage, ConstByteSpan indexKey,
                                    std::uint64_t pkID, ConstByteSpan rowData, int keyLen) {
  TreeKey k;
  if (!k.Build(indexKey, keyLen)) return Error(ErrSbtKeyLength);
  // The root changes when it splits, so entryPage must take the returned root.
  VYKE_ASSIGN_OR_RETURN(PageId root, SBTInsert(entryPage, k.Entry(pkID), h));
  entryPage = root;
  return root;
}

Status BTreeHandler::RangeScan(HandleDb& h, PageId entryPage, std::optional<ConstByteSpan> startKey,
                               std::optional<ConstByteSpan> endKey, bool startInclusive,
                               bool endInclusive, bool reverse, const ScanFn& fn) {
  return SBTRangeScan(entryPage, h, startKey, endKey, startInclusive, endInclusive, reverse, fn);
}

std::vector<Bytes> BTreeHandler::ReadDataPageRows(HandleDb& h, PageId dpID) { return {}; }

std::optional<Bytes> BTreeHandler::Search(HandleDb& h, PageId entryPage, ConstByteSpan indexKey,
                                          int keyLen) {
  TreeKey k;
  if (entryPage == 0 || !k.Build(indexKey, keyLen)) return std::nullopt;
  std::optional<std::uint64_t> pk = SBTSearch(entryPage, k.key(), h);
  if (!pk) return std::nullopt;
  // The row key comes back as 8 big-endian bytes, the form scans hand out.
  Bytes out(kSbtPKLen);
  StoreBE64(out.data(), *pk);
  return out;
}

Status BTreeHandler::Update(HandleDb& h, PageId& entryPage, ConstByteSpan oldKey,
                            ConstByteSpan newKey, ConstByteSpan rowData, std::uint64_t pkID,
                            int keyLen) {
  TreeKey old_k, new_k;
  if (entryPage == 0 || !old_k.Build(oldKey, keyLen) || !new_k.Build(newKey, keyLen)) {
    return Error(ErrNotFound);
  }
  // Fitted keys are compared, so keys that differ only past keyLen count as unchanged.
  if (std::ranges::equal(old_k.key(), new_k.key())) {
    // The row keeps its key: its entry stays where it is (and keeps its place among equals).
    if (!SBTContains(entryPage, old_k.key(), pkID, h)) return Error(ErrNotFound);
    return OkStatus();
  }
  VYKE_TRY(Delete(h, entryPage, oldKey, keyLen, pkID));
  VYKE_TRY(Insert(h, entryPage, newKey, pkID, rowData, keyLen));
  return OkStatus();
}

Result<PageId> BTreeHandler::ReleasePages(HandleDb& h, PageId entryPage, std::size_t maxPages) {
  // Returns what remains of the tree, 0 when nothing does.
  return SBTReleasePages(entryPage, maxPages, h);
}

}  // namespace vyke::core
