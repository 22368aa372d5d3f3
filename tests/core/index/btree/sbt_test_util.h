// Helpers for the secondary tree and B-tree handler tests: key and entry builders, a handle that
// counts page calls and can lose pages, and collectors for scans and leaf chains.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "core/index/btree/sbt_check.h"
#include "core/index/btree/sbt_tree.h"
#include "support/mem_handle.h"
#include "support/test_util.h"

namespace vyke::testing {

// An index key of `len` bytes holding v big-endian in its last min(len, 8) bytes, after a filler
// prefix, so keys of any length order like v and differ only at the end.
inline core::Bytes Key(std::uint64_t v, std::size_t len = 8) {
  core::Bytes k(len, std::byte{0x5a});
  for (std::size_t i = 0; i < len && i < 8; ++i) {
    k[len - 1 - i] = static_cast<std::byte>(v >> (8 * i));
  }
  return k;
}
// A leaf entry: key, then the row key big-endian.
inline core::Bytes Entry(core::ConstByteSpan key, std::uint64_t pk) {
  core::Bytes e(key.begin(), key.end());
  core::Bytes p = BE64(pk);
  e.insert(e.end(), p.begin(), p.end());
  return e;
}

// A MemHandle that counts the page calls and reports the pages in `lost` as unreadable.
class CountingHandle : public MemHandle {
 public:
  Status SavePage(core::PageId id, core::ConstPageSpan image) override {
    ++saves;
    return MemHandle::SavePage(id, image);
  }
  Status ReadPage(core::PageId id, core::PageSpan out) override {
    ++reads;
    if (lost.count(id)) return Error::Msg("read of a missing page");
    return MemHandle::ReadPage(id, out);
  }
  Result<core::PageRef> ViewPage(core::PageId id) override {
    ++views;
    if (lost.count(id)) return Error::Msg("read of a missing page");
    return MemHandle::ViewPage(id);
  }
  Result<core::PagePtr> EditPage(core::PageId id) override {
    ++edits;
    if (lost.count(id)) return Error::Msg("read of a missing page");
    return MemHandle::EditPage(id);
  }
  Status PutPage(core::PageId id, core::PagePtr image) override {
    ++puts;
    return MemHandle::PutPage(id, std::move(image));
  }
  void ResetCounts() { saves = reads = views = edits = puts = 0; }
  int calls() const { return saves + reads + views + edits + puts; }

  int saves = 0, reads = 0, views = 0, edits = 0, puts = 0;
  std::set<core::PageId> lost;
};

// Row keys yielded by a range scan, as numbers.
inline std::vector<std::uint64_t> Scan(core::PageId root, core::HandleDb& h,
                                       std::optional<core::ConstByteSpan> start,
                                       std::optional<core::ConstByteSpan> end, bool start_inc,
                                       bool end_inc, bool reverse) {
  std::vector<std::uint64_t> out;
  auto st = core::SBTRangeScan(root, h, start, end, start_inc, end_inc, reverse,
                               [&](core::ConstByteSpan pk) {
                                 EXPECT_EQ(pk.size(), 8u);
                                 out.push_back(core::LoadBE64(pk.data()));
                                 return true;
                               });
  EXPECT_TRUE(st.has_value());
  return out;
}
inline std::vector<std::uint64_t> ScanAll(core::PageId root, core::HandleDb& h,
                                          bool reverse = false) {
  return Scan(root, h, std::nullopt, std::nullopt, true, true, reverse);
}

// The leaves in chain order, from the leftmost (reached through entry 0 of each inner node).
inline std::vector<core::PageId> Leaves(core::PageId root, core::HandleDb& h) {
  std::vector<core::PageId> out;
  auto node = core::sbtLoad(h, root);
  while (node && !node->isLeaf()) node = core::sbtLoad(h, node->child(0));
  while (node) {
    out.push_back(node->pageID());
    node = core::sbtLoad(h, node->nextPage());
  }
  return out;
}

}  // namespace vyke::testing
