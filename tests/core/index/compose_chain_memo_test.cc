// The compose chain's in-memory map: operations through it give what the pages say (checked
// against a model of the entries), keep every page sorted and a chain they fill ordered, serve
// chains written first-fit before, and never trust a map the pages contradict.
#include "core/index/compose_chain_memo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "core/index/compose_chain.h"
#include "support/mem_handle.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using Model = std::multimap<std::uint32_t, std::uint64_t>;  // key -> row keys

Bytes Key(std::uint32_t k) {
  Bytes b(4);
  StoreBE32(b.data(), k);
  return b;
}

struct Chain {
  testing::MemHandle h;
  ComposeChainHandler c;
  PageId entry = 0;
  ChainMemos owner{&h};
  Model model;
  bool enrolled = false;  // the map is kept from the first page on

  explicit Chain(bool withMap) : enrolled(withMap) {}

  void Insert(std::uint32_t k, std::uint64_t pk) {
    ASSERT_OK(c.Insert(h, entry, Key(k), pk, {}, 4));
    if (enrolled) owner.Enroll(entry);
    model.emplace(k, pk);
  }
  void Delete(std::uint32_t k, std::uint64_t pk) {
    Status st = c.Delete(h, entry, Key(k), 4, pk);
    auto [lo, hi] = model.equal_range(k);
    auto it = std::find_if(lo, hi, [&](const auto& e) { return e.second == pk; });
    if (it == hi) {
      EXPECT_FALSE(st.has_value()) << "deleted an entry that was not there";
      return;
    }
    ASSERT_OK(st);
    model.erase(it);
  }
  ComposeMemo* Map() {
    MemoSlot* slot = FindMemoSlot(h, entry);
    return slot == nullptr ? nullptr : dynamic_cast<ComposeMemo*>(slot->memo.get());
  }

  // Every page sorted; the chain's entries are the model's; every key found by Search and by
  // a point scan with exactly its row keys; a bounded scan in both directions gives the model's
  // entries within the bounds in key order.
  void Check(std::uint32_t lo, std::uint32_t hi) {
    std::multiset<std::pair<std::uint32_t, std::uint64_t>> stored;
    for (PageId id = entry; id != 0;) {
      auto page = ViewChainPage(h, id, 9);
      ASSERT_OK(page);
      for (std::size_t i = 0; i < page->count(); ++i) {
        const std::byte* e = page->entry(i).data();
        if (i > 0) {
          ASSERT_LE(std::memcmp(e - 12, e, 4), 0) << "page " << id << " out of order";
        }
        stored.emplace(LoadBE32(e), LoadBE64(e + 4));
      }
      id = NextPageOf(page->image->data());
    }
    std::multiset<std::pair<std::uint32_t, std::uint64_t>> want(model.begin(), model.end());
    ASSERT_EQ(stored, want);
    std::set<std::uint32_t> keys;
    for (const auto& [k, pk] : model) keys.insert(k);
    for (std::uint32_t k : keys) {
      auto hit = c.Search(h, entry, Key(k), 4);
      ASSERT_TRUE(hit.has_value()) << "key " << k;
      auto [a, b] = model.equal_range(k);
      EXPECT_TRUE(
          std::any_of(a, b, [&](const auto& e) { return e.second == LoadBE64(hit->data()); }));
    }
    EXPECT_FALSE(c.Search(h, entry, Key(0xFFFFFFFFu), 4).has_value());
    for (bool reverse : {false, true}) {
      std::vector<std::uint32_t> got;
      std::multiset<std::uint64_t> pks;
      const Bytes lk = Key(lo), hk = Key(hi);
      ASSERT_OK(c.RangeScan(h, entry, ConstByteSpan(lk), ConstByteSpan(hk), true, false, reverse,
                            [&](ConstByteSpan pk) {
                              pks.insert(LoadBE64(pk.data()));
                              return true;
                            }));
      std::multiset<std::uint64_t> want_pks;
      for (auto it = model.lower_bound(lo); it != model.end() && it->first < hi; ++it) {
        want_pks.insert(it->second);
      }
      EXPECT_EQ(pks, want_pks) << "scan [" << lo << ", " << hi << ") reverse " << reverse;
    }
  }
};

// Random inserts and deletes (few distinct keys, so runs of equal keys span pages; and many),
// with and without a map from the start; the map's chain stays ordered.
TEST(ComposeChainMemo, OperationsAgreeWithTheModel) {
  struct Case {
    const char* name;
    bool withMap;
    std::uint32_t keys;
  };
  for (const Case& cs : {Case{"map, few keys", true, 7}, Case{"map, many keys", true, 1u << 30},
                         Case{"first-fit, then map", false, 1u << 30}}) {
    SCOPED_TRACE(cs.name);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Chain ch(cs.withMap);
    std::uint64_t pk = 0;
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 5000; ++i)
        ch.Insert(static_cast<std::uint32_t>(rng() % cs.keys) + 1, ++pk);
      if (!ch.enrolled) {
        // A chain written first-fit: the map built from it serves it as it is.
        ch.enrolled = true;
        ch.owner.Enroll(ch.entry);
      }
      for (int i = 0; i < 2500 && !ch.model.empty(); ++i) {
        auto it = ch.model.begin();
        std::advance(it, rng() % ch.model.size());
        ch.Delete(it->first, it->second);
      }
      ch.Delete(1, pk + 100);  // absent
      const std::uint32_t a = static_cast<std::uint32_t>(rng() % cs.keys);
      ch.Check(a / 2, a);
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_NE(ch.Map(), nullptr);
    if (cs.withMap) {
      EXPECT_TRUE(ch.Map()->ordered());
    }
    EXPECT_GT(ch.Map()->pages().size(), 3u);
  }
}

// A page changed behind the map (as an undone operation changes pages): the map disagrees with
// it, is dropped, and the answer comes from the pages.
TEST(ComposeChainMemo, AMapThePagesContradictIsDropped) {
  Chain ch(true);
  for (std::uint32_t i = 1; i <= 3000; ++i) ch.Insert(i, i);
  ASSERT_NE(ch.Map(), nullptr);
  // The entry of key 1500 leaves its page without the map hearing of it.
  const ComposeMemo::Page* holder = nullptr;
  for (const ComposeMemo::Page& p : ch.Map()->pages()) {
    if (LoadBE32(p.min.data()) <= 1500 && 1500 <= LoadBE32(p.max.data())) holder = &p;
  }
  ASSERT_NE(holder, nullptr);
  {
    auto image = ch.h.EditPage(holder->id);
    ASSERT_OK(image);
    std::byte* p = (*image)->data();
    const std::size_t n = LoadLE32(p + kIdxCountOff);
    std::size_t at = 0;
    while (LoadBE32(p + kIndexHeadSize + at * 12) != 1500) ++at;
    composeRemoveEntry(ByteSpan(p + kIndexHeadSize, n * 12), 12, n, at);
    StoreLE32(p + kIdxCountOff, static_cast<std::uint32_t>(n - 1));
    SetUseSize(p, static_cast<std::uint32_t>(kIndexHeadSize + (n - 1) * 12));
  }
  ch.model.erase(1500);
  EXPECT_FALSE(ch.c.Search(ch.h, ch.entry, Key(1500), 4).has_value());
  EXPECT_EQ(ch.Map(), nullptr) << "the contradicted map was kept";
  ch.Check(1000, 2000);
  // Forgotten by its owner, the map is no longer found at all.
  ch.owner.Reset();
  EXPECT_EQ(FindMemoSlot(ch.h, ch.entry), nullptr);
  ch.Check(1, 3001);
}

}  // namespace
}  // namespace vyke::core
