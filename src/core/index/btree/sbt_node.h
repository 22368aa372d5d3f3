// Secondary B+tree nodes: the page layout and the node primitives shared by insert, search, delete,
// range scan and the structural check.
//
// A secondary index maps an index key (a fixed number of bytes per index) to the row keys of the
// rows that carry it; equal keys are allowed, one leaf entry per row. A node is an index page:
//
//   off size field                         value
//     0    1 Type                          5 (IndexDataIndex)
//     4    4 PageID                        the node's own id
//     8    4 PrePage                       leaves: previous leaf, 0 for the first; inner nodes: 0
//    12    4 NextPage                      leaves: next leaf, 0 for the last; inner nodes: 0
//    16    4 UseSize                       32 + Count * EntryLen
//    20    1 IndexType                     5 (IndexTypeBTree)
//    22    2 EntryLen                      EL = index key length + 8, the same in every node
//    24    4 Count                         entries on the page
//    28    1 IsLeaf                        1 = leaf, 0 = inner node
//    32 + EL*i  entry i
// All head fields are little-endian; reserved bytes are zero.
//
// Leaf entry (EL bytes):  [0, EL-8) index key | [EL-8, EL) row key, u64 big-endian.
// Inner entry (EL bytes): [0, EL-4) separator | [EL-4, EL) child page id, u32 big-endian.
// A separator is a leaf key followed by 4 zero bytes. Entry i of an inner node names child i and
// carries the smallest key of that subtree when the entry was made; routing treats entry 0's
// separator as minus infinity. Leaf entries are sorted by key; equal keys stand in
// row-key order (the whole entry compared byte by byte) when this version placed them, in arrival
// order in trees written before.
//
// Ordering invariant (kept by insert and by delete, which removes leaf entries and the inner
// entries of emptied leaves, widening the neighbouring ranges only): for
// inner entry i >= 1, every key below child i compares >= separator i, and every key below child
// i - 1 compares <= separator i. Equal keys may therefore lie on both sides of a separator, so a
// run of equal keys can span several leaves: lookups that must see the whole run descend by the
// last separator strictly below the key and walk right from there.
//
// Nodes are read through HandleDb::ViewPage (no copy) and changed through EditPage (in place);
// brand-new nodes are stored with PutPage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "core/page/page.h"

namespace vyke::core {

// Fixed errors of the secondary tree.
inline constexpr ErrorKind ErrSbtLoadFailed{"sbt load failed"};
inline constexpr ErrorKind ErrSbtParentLoadFailed{"sbt parent load failed"};
// An entry or key whose length is not the tree's (or outside the lengths a tree can hold).
inline constexpr ErrorKind ErrSbtKeyLength{"sbt key length does not match the index"};

inline constexpr std::size_t kSbtPKLen = 8;     // row key at the end of a leaf entry
inline constexpr std::size_t kSbtChildLen = 4;  // child page id at the end of an inner entry
// Longest index key a tree accepts. Field values are at most 256 bytes; the bound keeps at least
// seven entries in a node at the lowest fill factor, so splits always leave both halves non-empty.
inline constexpr std::size_t kSbtMaxKeyLen = 1024;
inline constexpr std::size_t kSbtMaxEntryLen = kSbtMaxKeyLen + kSbtPKLen;
static_assert(kIndexHeadSize + 7 * kSbtMaxEntryLen <= kPageSize / 2);
// Deepest tree the code walks. A tree of 2^32 pages with the smallest fan-out a split leaves is
// far shallower; a deeper descent means a damaged tree (for example a cycle) and reads as a failed
// load.
inline constexpr std::size_t kSbtMaxDepth = 48;

// The split threshold in bytes: BTreeFillFactor clamped into 50..100, times 16384, over 100.
std::uint32_t sbtSplitThreshold();

// Unsigned byte comparison over the first min(|a|, |b|) bytes: -1, 0 or +1. A shorter key equals
// every key it is a prefix of; an empty key equals every key. It runs on every step of every
// descent, so whole 8- and 4-byte words are compared as big-endian numbers (which order as their
// bytes do) rather than through a library call.
inline int sbtCmp(ConstByteSpan a, ConstByteSpan b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const std::byte* x = a.data();
  const std::byte* y = b.data();
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    const std::uint64_t u = LoadBE64(x), v = LoadBE64(y);
    if (u != v) return u < v ? -1 : 1;
  }
  if (n >= 4) {
    const std::uint32_t u = LoadBE32(x), v = LoadBE32(y);
    if (u != v) return u < v ? -1 : 1;
    n -= 4;
    x += 4;
    y += 4;
  }
  if (n == 0) return 0;
  const int c = std::memcmp(x, y, n);
  return (c > 0) - (c < 0);
}

// Entry accessors (on one entry's EL bytes).
inline ConstByteSpan sbtIntKey(ConstByteSpan entry) {  // separator of an inner entry
  return entry.first(entry.size() - kSbtChildLen);
}
inline ConstByteSpan sbtLeafKey(ConstByteSpan entry) {  // index key of a leaf entry
  return entry.first(entry.size() - kSbtPKLen);
}
inline PageId sbtChildPID(ConstByteSpan entry) {
  return LoadBE32(entry.data() + entry.size() - kSbtChildLen);
}
inline void sbtSetChildPID(ByteSpan entry, PageId pid) {
  StoreBE32(entry.data() + entry.size() - kSbtChildLen, pid);
}
inline std::uint64_t sbtPKID(ConstByteSpan entry) {
  return LoadBE64(entry.data() + entry.size() - kSbtPKLen);
}
inline ConstByteSpan sbtPKBytes(ConstByteSpan entry) { return entry.last(kSbtPKLen); }

// Read access to a node image; `Ptr` is PageRef (a cached, read-only view) or PagePtr (a writable
// image). Head fields are read from the image on each call (a few bytes; no cached copies to go
// stale after an edit).
template <typename Ptr>
class SbtNodeOf {
 public:
  SbtNodeOf() = default;
  explicit SbtNodeOf(Ptr page) : page_(std::move(page)) {}

  explicit operator bool() const { return page_ != nullptr; }
  const Ptr& page() const { return page_; }
  void reset() { page_.reset(); }

  const std::byte* data() const { return page_->data(); }
  PageId pageID() const { return PageIdOf(data()); }
  PageId prePage() const { return PrePageOf(data()); }
  PageId nextPage() const { return NextPageOf(data()); }
  std::uint32_t count() const { return LoadLE32(data() + kIdxCountOff); }
  std::size_t entryLen() const { return LoadLE16(data() + kIdxEntryLenOff); }
  bool isLeaf() const { return Load8(data() + kIdxIsLeafOff) == 1; }
  std::uint32_t useSize() const { return UseSizeOf(data()); }

  // sbtEntry: the EL bytes of entry i (i < count()).
  ConstByteSpan entry(std::uint32_t i) const {
    std::size_t el = entryLen();
    return {data() + kIndexHeadSize + el * i, el};
  }
  ConstByteSpan leafKey(std::uint32_t i) const { return sbtLeafKey(entry(i)); }
  ConstByteSpan sep(std::uint32_t i) const { return sbtIntKey(entry(i)); }
  PageId child(std::uint32_t i) const { return sbtChildPID(entry(i)); }
  std::uint64_t pkid(std::uint32_t i) const { return sbtPKID(entry(i)); }

 protected:
  Ptr page_;
};

using SbtNode = SbtNodeOf<PageRef>;  // read-only

// A writable node: an image from EditPage (already the page's content, no save needed) or a new
// one from sbtNew (stored with sbtSave).
class SbtMutNode : public SbtNodeOf<PagePtr> {
 public:
  using SbtNodeOf::SbtNodeOf;
  std::byte* mdata() { return page_->data(); }
  ByteSpan mentry(std::uint32_t i) {
    std::size_t el = entryLen();
    return {mdata() + kIndexHeadSize + el * i, el};
  }
  // Sets Count and UseSize = 32 + Count * EL together.
  void setCount(std::uint32_t n) {
    StoreLE32(mdata() + kIdxCountOff, n);
    SetUseSize(mdata(), static_cast<std::uint32_t>(kIndexHeadSize + entryLen() * n));
  }
  void setPrePage(PageId p) { SetPrePage(mdata(), p); }
  void setNextPage(PageId p) { SetNextPage(mdata(), p); }
};

// Checks that an image is a well-formed secondary tree node that can be read without leaving the
// page: type 5, IsLeaf 0 or 1, an entry length a tree can have, and Count * EntryLen within the
// page.
bool sbtIsValidNode(const std::byte* page);

// sbtLoad: the node `pid` as a read-only view; nullopt when pid is 0, the page cannot be read or it
// is not a valid node (a damaged page reads as a failed load, never as an out-of-page read).
std::optional<SbtNode> sbtLoad(HandleDb& h, PageId pid);
// The node `pid` for changing in place (EditPage); nullopt as for sbtLoad. Release any view of the
// same page first, or the cache has to copy it.
std::optional<SbtMutNode> sbtEdit(HandleDb& h, PageId pid);
// sbtNew: a page id from NewPage and a zeroed image with Type 5, IndexType 5, the id, UseSize 32,
// EntryLen `entryLen`, Count 0, IsLeaf as given, links 0. Nothing is stored until sbtSave.
SbtMutNode sbtNew(HandleDb& h, bool isLeaf, std::size_t entryLen);
// sbtSave: stores a node made by sbtNew (PutPage; the node must not be changed afterwards). Nodes
// from sbtEdit need no save. The result is ignored, as for every page save.
void sbtSave(HandleDb& h, const SbtMutNode& node);

// Moves entries pos..Count-1 one slot up and copies `entry` (EL bytes) into slot pos; Count + 1,
// UseSize + EL. No capacity test.
void sbtInsEntry(SbtMutNode& node, ConstByteSpan entry, std::uint32_t pos);
// Moves entries pos+1..Count-1 one slot down; Count - 1, UseSize - EL. The vacated slot is not
// cleared (bytes past UseSize are free).
void sbtRmEntry(SbtMutNode& node, std::uint32_t pos);

// The entries of a node image, its entry length read once: what the bisections below step
// through (SbtNodeOf reads the head fields afresh on every call).
class SbtEntries {
 public:
  explicit SbtEntries(const std::byte* page)
      : base_(page + kIndexHeadSize), el_(LoadLE16(page + kIdxEntryLenOff)) {}
  ConstByteSpan entry(std::uint32_t i) const { return {base_ + el_ * i, el_}; }
  ConstByteSpan sep(std::uint32_t i) const { return {base_ + el_ * i, el_ - kSbtChildLen}; }
  ConstByteSpan leafKey(std::uint32_t i) const { return {base_ + el_ * i, el_ - kSbtPKLen}; }

 private:
  const std::byte* base_;
  std::size_t el_;
};

// sbtChildIdx: index of the last inner entry whose separator compares <= key; 0 when none
// (bisection).
template <typename Ptr>
std::uint32_t sbtChildIdx(const SbtNodeOf<Ptr>& node, ConstByteSpan key) {
  const SbtEntries at(node.data());
  std::uint32_t lo = 0, hi = node.count();  // first entry whose separator compares > key
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (sbtCmp(at.sep(mid), key) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo == 0 ? 0 : lo - 1;
}
// Index of the last inner entry whose separator compares < key; 0 when none. Below that child
// starts every run of keys equal to `key` (see the ordering invariant).
template <typename Ptr>
std::uint32_t sbtChildIdxBelow(const SbtNodeOf<Ptr>& node, ConstByteSpan key) {
  const SbtEntries at(node.data());
  std::uint32_t lo = 0, hi = node.count();  // first entry whose separator compares >= key
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (sbtCmp(at.sep(mid), key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo == 0 ? 0 : lo - 1;
}
// sbtRoute: the child page id that sbtChildIdx chooses.
template <typename Ptr>
PageId sbtRoute(const SbtNodeOf<Ptr>& node, ConstByteSpan key) {
  return node.child(sbtChildIdx(node, key));
}

// sbtLeafFind: bisection over the leaf keys for the first entry whose key compares >= key. Returns
// (that index, true) when its key compares equal, else (that index, false): the insert position
// of a key not present. Among equal keys the hit is the first of the leaf's run.
template <typename Ptr>
std::pair<std::uint32_t, bool> sbtLeafFind(const SbtNodeOf<Ptr>& node, ConstByteSpan key) {
  const SbtEntries at(node.data());
  std::uint32_t lo = 0, hi = node.count();
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (sbtCmp(at.leafKey(mid), key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return {lo, lo < node.count() && sbtCmp(node.leafKey(lo), key) == 0};
}
// sbtLeafPos: the insert position of `key`, behind the leaf's run of keys equal to it (bisection).
template <typename Ptr>
std::uint32_t sbtLeafPos(const SbtNodeOf<Ptr>& node, ConstByteSpan key) {
  const SbtEntries at(node.data());
  std::uint32_t lo = 0, hi = node.count();
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (sbtCmp(at.leafKey(mid), key) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// A separator buffer: up to EL - 4 bytes.
struct SbtSepKey {
  std::array<std::byte, kSbtMaxEntryLen> buf{};
  std::size_t len = 0;
  ConstByteSpan span() const { return {buf.data(), len}; }
};
// The separator made from a leaf key: the key followed by 4 zero bytes (EL - 4 bytes).
SbtSepKey sbtSepFromLeafKey(ConstByteSpan leafKey);
// sbtLeftmostKey: from nodePID follows entry 0's child down to a leaf and returns that leaf's entry
// 0 key plus 4 zero bytes (el - 4 bytes). All zero when the leaf is empty or a node cannot be read:
// the key then heads entry 0 of a new root, which routing treats as minus infinity anyway.
SbtSepKey sbtLeftmostKey(HandleDb& h, PageId nodePID, std::size_t el);

}  // namespace vyke::core
