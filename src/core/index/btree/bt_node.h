// Primary-key B+tree nodes and the node primitives shared by search, insert, scans and delete.
//
// The primary tree maps each row's 8-byte big-endian row key to the data page holding the row.
// Node page (16384 bytes), IndexHead little-endian, reserved bytes zero:
//   off size field                  off size field
//     0    1 Type 5 (IndexDataIndex)  20    1 IndexType 2 (IndexTypePrimary)
//     4    4 PageID                   22    2 EntryLen 12
//     8    4 PrePage  (leaves only)   24    4 Count
//    12    4 NextPage (leaves only)   28    1 IsLeaf (1 leaf, 0 internal)
//    16    4 UseSize = 32 + 12*Count  32 12*i entry i: 8-byte key, 4-byte big-endian page id
// Leaf entries name data pages, internal entries child nodes. Entries are sorted ascending by key
// (unsigned bytes); keys are unique. Internal entry i carries the smallest key of child i's
// subtree when it was made; routing takes the last entry whose key is <= the sought key, else
// entry 0, so entry 0's key acts as minus infinity. Leaves are linked both ways.
//
// Nodes are read through the page cache without copying (btLoad gives a read-only view) and
// changed in place (btEdit); new nodes are built in a fresh image and handed over by btSave.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/page/page.h"

namespace vyke::core {

inline constexpr std::uint16_t kBtEntryLen = 12;
inline constexpr std::size_t kBtKeyLen = 8;
inline constexpr std::uint32_t kBtMaxEntries = (kPageSize - kIndexHeadSize) / kBtEntryLen;
static_assert(kBtMaxEntries == 1362 && kBtKeyLen + 4 == kBtEntryLen);
// A path from the root to a leaf never gets this long in a sound tree (the height grows by one per
// root split, which takes hundreds of entries); a longer one means a cycle in a damaged file.
inline constexpr int kBtMaxDepth = 32;

// Messages of insertion and deletion.
inline constexpr ErrorKind errLoadFailed{"load failed"};
inline constexpr ErrorKind errParentLoadFailed{"parent load failed"};
inline constexpr ErrorKind errReloadNodeFailed{"reload node failed"};

using btEntryBytes = std::array<std::byte, kBtEntryLen>;
using btKeyBytes = std::array<std::byte, kBtKeyLen>;

// Read access to a node image.
class btNodeRead {
 public:
  PageId pageID() const { return PageIdOf(p_); }
  PageId prePage() const { return PrePageOf(p_); }
  PageId nextPage() const { return NextPageOf(p_); }
  bool isLeaf() const { return Load8(p_ + kIdxIsLeafOff) == 1; }
  std::uint32_t count() const { return LoadLE32(p_ + kIdxCountOff); }
  const std::byte* entryPtr(std::uint32_t i) const { return p_ + kIndexHeadSize + kBtEntryLen * i; }
  // btEntry, btKey, btPID of entry i.
  ConstByteSpan entry(std::uint32_t i) const { return {entryPtr(i), kBtEntryLen}; }
  ConstByteSpan key(std::uint32_t i) const { return {entryPtr(i), kBtKeyLen}; }
  PageId pid(std::uint32_t i) const { return LoadBE32(entryPtr(i) + kBtKeyLen); }
  const std::byte* data() const { return p_; }

 protected:
  explicit btNodeRead(const std::byte* p) : p_(p) {}
  const std::byte* p_;
};

// A node viewed in the page cache; it cannot be changed.
class btNodeView : public btNodeRead {
 public:
  explicit btNodeView(PageRef ref) : btNodeRead(ref->data()), ref_(std::move(ref)) {}

 private:
  PageRef ref_;
};

// A node that can be changed: either the cached image itself (from btEdit) or a new image (from
// btNew) that btSave hands to the cache.
class btNode : public btNodeRead {
 public:
  btNode(PagePtr img, bool fresh) : btNodeRead(img->data()), img_(std::move(img)), fresh_(fresh) {}
  std::byte* mdata() { return img_->data(); }
  std::byte* mentryPtr(std::uint32_t i) { return mdata() + kIndexHeadSize + kBtEntryLen * i; }
  void setCount(std::uint32_t c) {
    StoreLE32(mdata() + kIdxCountOff, c);
    SetUseSize(mdata(), static_cast<std::uint32_t>(kIndexHeadSize + kBtEntryLen * c));
  }
  void setPrePage(PageId id) { SetPrePage(mdata(), id); }
  void setNextPage(PageId id) { SetNextPage(mdata(), id); }
  void setPID(std::uint32_t i, PageId id) { StoreBE32(mentryPtr(i) + kBtKeyLen, id); }
  void setKey(std::uint32_t i, ConstByteSpan key8) {
    std::memcpy(mentryPtr(i), key8.data(), kBtKeyLen);
  }
  // Appends `n` entries starting at `src` behind the node's own.
  void appendEntries(const std::byte* src, std::uint32_t n) {
    std::memmove(mentryPtr(count()), src, std::size_t{n} * kBtEntryLen);
    setCount(count() + n);
  }
  bool fresh() const { return fresh_; }
  const PagePtr& image() const { return img_; }

 private:
  PagePtr img_;
  bool fresh_;  // built by btNew and not yet handed to the cache
};

// A node on the way down: the node's id and the index of the entry followed.
struct btPathEntry {
  PageId nodePID;
  int childIdx;
};
// A root-to-leaf path, without allocation. Only the first `size` items are ever set or read: the
// rest are left uninitialised, since every insert makes a path and zeroing all kBtMaxDepth items
// would cost more than the descent fills in. Passed by reference, never copied.
struct btPath {
  std::array<btPathEntry, kBtMaxDepth> items;
  int size = 0;
  btPath() = default;
  btPath(const btPath&) = delete;
  btPath& operator=(const btPath&) = delete;
  bool empty() const { return size == 0; }
  const btPathEntry& back() const { return items[size - 1]; }
};

// btSplitThreshold: BTreeFillFactor clamped into 50..100, times 16384, divided by 100.
std::uint32_t btSplitThreshold();

// btLoad: a read-only view of node `pid`; none when pid is 0, the page cannot be read, or it is no
// sound primary node (EntryLen 12 and at most 1362 entries).
std::optional<btNodeView> btLoad(HandleDb& handle, PageId pid);
// The node's cached image for changing in place (the page becomes dirty); none as btLoad. With
// `named`, the caller names every range before changing it (HandleDb::EditPageParts).
std::optional<btNode> btEdit(HandleDb& handle, PageId pid, bool named = false);
// btEdit with `named`, for a node the caller has just found sound through btLoad with nothing
// changed since: it skips btEdit's view. The image is checked again all the same; none when it
// cannot be edited or is no sound node.
std::optional<btNode> btEditLoaded(HandleDb& handle, PageId pid);
// btNew: a fresh page id and an empty node image; nothing written until btSave.
btNode btNew(HandleDb& handle, bool isLeaf, std::uint16_t entryLen = kBtEntryLen);
// btSave: hands a new node's image to the cache; a node from btEdit is the cached image already.
void btSave(HandleDb& handle, btNode& node);

// btCmp: unsigned lexicographic comparison; a proper prefix is smaller. -1, 0 or +1.
int btCmp(ConstByteSpan a, ConstByteSpan b);
// The entry (key, pid): the key's first 8 bytes, zero-padded on the right.
btEntryBytes btMakeEntry(ConstByteSpan key, PageId pid);
// btChildIdx: bisection for the last entry whose key is <= key; 0 when there is none.
std::uint32_t btChildIdx(const btNodeRead& node, ConstByteSpan key);
// btRoute: the page id of the entry btChildIdx chooses.
inline PageId btRoute(const btNodeRead& node, ConstByteSpan key) {
  return node.pid(btChildIdx(node, key));
}
// btLeafFind: the index of the entry whose key equals key (bisection: keys are unique).
std::optional<std::uint32_t> btLeafFind(const btNodeRead& node, ConstByteSpan key);
// btLeafPos: the first entry whose key is >= key; count() when there is none.
std::uint32_t btLeafPos(const btNodeRead& node, ConstByteSpan key);
// btInsEntry: shifts entries pos.. up one slot and puts `entry` at pos. The caller keeps the node
// within 1362 entries.
void btInsEntry(btNode& node, ConstByteSpan entry, std::uint32_t pos);
// btRmEntry: shifts entries pos+1.. down one slot; the vacated last slot is not cleared.
void btRmEntry(btNode& node, std::uint32_t pos);
// btLeftmostKey: entry 0's key of the leaf reached from nodePID through entry 0's children; none
// when that leaf is empty or a node cannot be read.
std::optional<btKeyBytes> btLeftmostKey(HandleDb& handle, PageId nodePID);

}  // namespace vyke::core
