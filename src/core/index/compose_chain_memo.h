// The compose chain's in-memory map (chain_memo.h): for every page of the chain, in chain order,
// its entry count and its smallest and largest key part. With it an operation reads only the
// pages whose key range can hold its key (a range scan, the pages its bounds overlap) instead of
// the whole chain.
//
// Chains filled by this map's inserts stay ordered: taken in the order of their smallest keys,
// each non-empty page's largest key is at most the next one's smallest (equal keys may straddle
// two pages). A key then lies on the few pages whose range holds it, found by binary search. A
// chain written first-fit (pages whose ranges overlap) is served all the same, by the ranges of
// all its pages, and its inserts stay first-fit.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/index/chain.h"
#include "core/index/chain_memo.h"

namespace vyke::core {

class ComposeMemo final : public ChainMemo {
 public:
  struct Page {
    PageId id = 0;
    std::size_t count = 0;
    Bytes min, max;  // key parts of the first and last entry; empty while count is 0
  };

  // Reads the whole chain once; nullopt when a page cannot be read, the pages' entry lengths
  // differ, or the chain loops (such chains are served from the pages alone).
  static std::unique_ptr<ComposeMemo> Build(HandleDb& h, PageId entryPage);

  std::size_t entry_len() const { return entry_len_; }
  std::size_t key_len() const { return entry_len_ - 8; }
  bool ordered() const { return ordered_; }
  const std::vector<Page>& pages() const { return pages_; }
  Page& page(std::size_t pos) { return pages_[pos]; }

  // Whether the page image agrees with what the map says of page `pos` (a map that disagrees is
  // dropped by the caller).
  bool Matches(std::size_t pos, const ChainPage& page) const;
  // Chain positions, ascending, of the pages whose range holds `key` (key_len bytes).
  std::vector<std::size_t> Holding(ConstByteSpan key) const;
  // Chain positions, ascending, of the non-empty pages whose range meets the bounds (compared as
  // RangeScan compares them).
  std::vector<std::size_t> Meeting(std::optional<ConstByteSpan> start,
                                   std::optional<ConstByteSpan> end, bool startInclusive,
                                   bool endInclusive) const;
  // Where an ordered chain takes `key`: the page holding it with room (the first such), else the
  // page holding it or next to it that a split makes room in. First-fit for other chains: the
  // first page with room, or nullopt (a new page goes at the end).
  struct Target {
    std::size_t pos = 0;
    bool has_room = false;
  };
  std::optional<Target> Place(ConstByteSpan key) const;
  // The chain position of an empty page, if any (a split fills it before allocating).
  std::optional<std::size_t> EmptyPage() const;

  // Records the page's entries as they now stand (count, first and last key).
  void Note(std::size_t pos, const std::byte* image);
  // Records a page linked into the chain right after chain position `after`.
  void Insert(std::size_t after, PageId id, const std::byte* image);

 private:
  bool HasRoom(const Page& p) const {
    return kIndexHeadSize + (p.count + 1) * entry_len_ <= kIndexPageSize;
  }
  // Recomputes by_min_ and ordered_.
  void Reindex();

  std::size_t entry_len_ = 0;
  std::vector<Page> pages_;          // chain order
  std::vector<std::size_t> by_min_;  // positions of the non-empty pages, ascending by smallest key
  bool ordered_ = false;
};

}  // namespace vyke::core
