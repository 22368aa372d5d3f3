#include "core/index/btree/bt_node.h"

#include <algorithm>

namespace vyke::core {
namespace {

// A damaged or foreign page must not make the primitives read or write outside the image.
bool SoundNode(const std::byte* p) {
  return LoadLE16(p + kIdxEntryLenOff) == kBtEntryLen &&
         LoadLE32(p + kIdxCountOff) <= kBtMaxEntries;
}

}  // namespace

std::uint32_t btSplitThreshold() {
  int factor = std::clamp(BTreeFillFactor, 50, 100);
  return static_cast<std::uint32_t>(factor * static_cast<int>(kPageSize) / 100);
}

std::optional<btNodeView> btLoad(HandleDb& handle, PageId pid) {
  if (pid == 0) return std::nullopt;
  Result<PageRef> ref = handle.ViewPage(pid);
  if (!ref || !SoundNode((*ref)->data())) return std::nullopt;
  return btNodeView(std::move(*ref));
}

std::optional<btNode> btEdit(HandleDb& handle, PageId pid, bool named) {
  if (pid == 0) return std::nullopt;
  // Check through a view first: an edit marks the page dirty even when nothing changes.
  {
    Result<PageRef> ref = handle.ViewPage(pid);
    if (!ref || !SoundNode((*ref)->data())) return std::nullopt;
  }
  Result<PagePtr> img = named ? handle.EditPageParts(pid) : handle.EditPage(pid);
  if (!img) return std::nullopt;
  return btNode(std::move(*img), /*fresh=*/false);
}

std::optional<btNode> btEditLoaded(HandleDb& handle, PageId pid) {
  if (pid == 0) return std::nullopt;
  Result<PagePtr> img = handle.EditPageParts(pid);
  if (!img || !SoundNode((*img)->data())) return std::nullopt;
  return btNode(std::move(*img), /*fresh=*/false);
}

btNode btNew(HandleDb& handle, bool isLeaf, std::uint16_t entryLen) {
  PageId id = handle.NewPage();
  PagePtr img = NewPageImage();
  IndexHead head;
  head.Hdr = PageHdr{IndexDataIndex, id, 0, 0, static_cast<std::uint32_t>(kIndexHeadSize)};
  head.IndexType = IndexTypePrimary;
  head.EntryLen = entryLen;
  head.Count = 0;
  head.IsLeaf = isLeaf ? 1 : 0;
  head.Write(img->data());
  return btNode(std::move(img), /*fresh=*/true);
}

void btSave(HandleDb& handle, btNode& node) {
  if (!node.fresh()) return;
  IgnoreError(handle.PutPage(node.pageID(), node.image()), "saving into the cache cannot fail");
}

int btCmp(ConstByteSpan a, ConstByteSpan b) {
  // Stored keys and row keys are 8 big-endian bytes: one load and compare each instead of a
  // byte-wise memcmp call (this runs at every step of every descent).
  if (a.size() == kBtKeyLen && b.size() == kBtKeyLen) {
    std::uint64_t x = LoadBE64(a.data()), y = LoadBE64(b.data());
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  std::size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

btEntryBytes btMakeEntry(ConstByteSpan key, PageId pid) {
  btEntryBytes e{};
  std::size_t n = std::min(key.size(), kBtKeyLen);
  if (n != 0) std::memcpy(e.data(), key.data(), n);
  StoreBE32(e.data() + kBtKeyLen, pid);
  return e;
}

std::uint32_t btChildIdx(const btNodeRead& node, ConstByteSpan key) {
  const std::uint32_t c = node.count();
  // Row keys only rise, so an insert routes past the last entry: one comparison settles it.
  if (c != 0 && btCmp(node.key(c - 1), key) <= 0) return c - 1;
  // Bisection for the number of entries whose key is <= key.
  std::uint32_t lo = 0, hi = c;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (btCmp(node.key(mid), key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

std::uint32_t btLeafPos(const btNodeRead& node, ConstByteSpan key) {
  const std::uint32_t c = node.count();
  // As in btChildIdx: a new row key lies past the last entry.
  if (c == 0 || btCmp(node.key(c - 1), key) < 0) return c;
  std::uint32_t lo = 0, hi = c;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (btCmp(node.key(mid), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<std::uint32_t> btLeafFind(const btNodeRead& node, ConstByteSpan key) {
  std::uint32_t pos = btLeafPos(node, key);
  if (pos < node.count() && btCmp(node.key(pos), key) == 0) return pos;
  return std::nullopt;
}

void btInsEntry(btNode& node, ConstByteSpan entry, std::uint32_t pos) {
  std::uint32_t c = node.count();
  std::byte* at = node.mentryPtr(pos);
  std::memmove(at + kBtEntryLen, at, std::size_t{c - pos} * kBtEntryLen);
  std::memset(at, 0, kBtEntryLen);
  std::memcpy(at, entry.data(), std::min<std::size_t>(entry.size(), kBtEntryLen));
  node.setCount(c + 1);
}

void btRmEntry(btNode& node, std::uint32_t pos) {
  std::uint32_t c = node.count();
  std::byte* at = node.mentryPtr(pos);
  std::memmove(at, at + kBtEntryLen, std::size_t{c - pos - 1} * kBtEntryLen);
  node.setCount(c - 1);
}

std::optional<btKeyBytes> btLeftmostKey(HandleDb& handle, PageId nodePID) {
  PageId pid = nodePID;
  for (int depth = 0; depth < kBtMaxDepth; ++depth) {
    std::optional<btNodeView> node = btLoad(handle, pid);
    if (!node || node->count() == 0) return std::nullopt;
    if (node->isLeaf()) {
      btKeyBytes k;
      std::memcpy(k.data(), node->entryPtr(0), kBtKeyLen);
      return k;
    }
    pid = node->pid(0);
  }
  return std::nullopt;
}

}  // namespace vyke::core
