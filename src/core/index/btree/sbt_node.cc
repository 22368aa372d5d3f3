/*
 * Low-level node primitives over the page cache. Every page is validated before a read-only or
 * editable node is handed out, so callers index entries without running past the page. New nodes
 * are built as images and stored only when saved. Entries are inserted and removed by shifting
 * slots while Count and UseSize are kept in step. Separators are built from leaf keys, either
 * directly or by walking down to the leftmost leaf.
 */
#include "core/index/btree/sbt_node.h"

#include <algorithm>

namespace vyke::core {

// With a fill factor of 70 the threshold is 70 * 16384 / 100 = 11468 bytes, rounded down. A factor
// of 30 is clamped to 50, giving 8192.
std::uint32_t sbtSplitThreshold() {
  int factor = std::clamp(BTreeFillFactor, 50, 100);
  return static_cast<std::uint32_t>(factor * static_cast<int>(kPageSize) / 100);
}

bool sbtIsValidNode(const std::byte* page) {
  if (PageTypeOf(page) != IndexDataIndex || Load8(page + kIdxTypeOff) != IndexTypeBTree) {
    return false;
  }
  std::uint8_t is_leaf = Load8(page + kIdxIsLeafOff);
  // Only 0 and 1 are accepted, matching isLeaf(), which tests for 1.
  if (is_leaf > 1) return false;
  std::size_t el = LoadLE16(page + kIdxEntryLenOff);
  if (el < kSbtPKLen || el > kSbtMaxEntryLen) return false;
  // Count is widened to 64 bits, so Count * EntryLen cannot wrap before it is compared with the
  // page size.
  std::uint64_t count = LoadLE32(page + kIdxCountOff);
  return kIndexHeadSize + count * el <= kPageSize;
}

std::optional<SbtNode> sbtLoad(HandleDb& h, PageId pid) {
  if (pid == 0) return std::nullopt;
  Result<PageRef> page = h.ViewPage(pid);
  if (!page || !sbtIsValidNode((*page)->data())) return std::nullopt;
  return SbtNode(std::move(*page));
}

std::optional<SbtMutNode> sbtEdit(HandleDb& h, PageId pid) {
  if (pid == 0) return std::nullopt;
  Result<PagePtr> page = h.EditPage(pid);
  if (!page || !sbtIsValidNode((*page)->data())) return std::nullopt;
  return SbtMutNode(std::move(*page));
}

SbtMutNode sbtNew(HandleDb& h, bool isLeaf, std::size_t entryLen) {
  PageId id = h.NewPage();
  PagePtr image = NewPageImage();
  IndexHead head;
  head.Hdr = PageHdr{IndexDataIndex, id, 0, 0, static_cast<std::uint32_t>(kIndexHeadSize)};
  head.IndexType = IndexTypeBTree;
  head.EntryLen = static_cast<std::uint16_t>(entryLen);
  head.Count = 0;
  head.IsLeaf = isLeaf ? 1 : 0;
  head.Write(image->data());
  return SbtMutNode(std::move(image));
}

void sbtSave(HandleDb& h, const SbtMutNode& node) {
  IgnoreError(h.PutPage(node.pageID(), node.page()), "page saves into the cache always succeed");
}

void sbtInsEntry(SbtMutNode& node, ConstByteSpan entry, std::uint32_t pos) {
  std::size_t el = node.entryLen();
  std::uint32_t n = node.count();
  std::byte* base = node.mdata() + kIndexHeadSize;
  // pos must not exceed Count. The caller must have checked that one more entry fits on the page.
  std::memmove(base + el * (pos + 1), base + el * pos, el * (n - pos));
  std::memcpy(base + el * pos, entry.data(), std::min(el, entry.size()));
  node.setCount(n + 1);
}

void sbtRmEntry(SbtMutNode& node, std::uint32_t pos) {
  std::size_t el = node.entryLen();
  std::uint32_t n = node.count();
  std::byte* base = node.mdata() + kIndexHeadSize;
  // pos must be below Count.
  std::memmove(base + el * pos, base + el * (pos + 1), el * (n - pos - 1));
  node.setCount(n - 1);
}

SbtSepKey sbtSepFromLeafKey(ConstByteSpan leafKey) {
  SbtSepKey k;
  // For example, a 12-byte leaf key gives len 16, which is EL - 4 for an EL of 20.
  std::size_t n = std::min(leafKey.size(), kSbtMaxKeyLen);
  std::memcpy(k.buf.data(), leafKey.data(), n);
  k.len = n + kSbtChildLen;  // the buffer is zeroed, so the 4 padding bytes are already 0
  return k;
}

SbtSepKey sbtLeftmostKey(HandleDb& h, PageId nodePID, std::size_t el) {
  SbtSepKey zero;
  zero.len = el - kSbtChildLen;
  PageId pid = nodePID;
  // The loop is bounded by kSbtMaxDepth, so a cycle in a damaged tree ends with the all-zero key.
  for (std::size_t depth = 0; depth < kSbtMaxDepth; ++depth) {
    std::optional<SbtNode> node = sbtLoad(h, pid);
    if (!node || node->count() == 0) return zero;
    if (node->isLeaf()) {
      if (node->entryLen() != el) return zero;
      return sbtSepFromLeafKey(node->leafKey(0));
    }
    pid = node->child(0);
  }
  return zero;
}

}  // namespace vyke::core
