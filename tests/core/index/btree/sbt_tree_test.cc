#include "core/index/btree/sbt_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "core/index/btree/sbt_test_util.h"

namespace vyke::core {
namespace {

using testing::B;
using testing::CountingHandle;
using testing::Entry;
using testing::Hex;
using testing::Key;
using testing::Leaves;
using testing::MemHandle;
using testing::Scan;
using testing::ScanAll;

// Inserts (key, pk) and keeps the root.
void Put(PageId& root, HandleDb& h, ConstByteSpan key, std::uint64_t pk) {
  Result<PageId> r = SBTInsert(root, Entry(key, pk), h);
  ASSERT_OK(r);
  root = *r;
}

void ExpectSound(PageId root, HandleDb& h) {
  Result<SbtStats> st = SBTCheck(root, h);
  EXPECT_TRUE(st.has_value()) << st.error().Chain();
}

TEST(SbtTree, EmptyTreeFindsNothingAndTheFirstInsertMakesALeafRoot) {
  CountingHandle h;
  EXPECT_FALSE(SBTSearch(0, Key(1), h));
  EXPECT_FALSE(SBTContains(0, Key(1), 1, h));
  EXPECT_TRUE(SBTDeleteWithPKID(0, Key(1), 1, h).error().Is(ErrNotFound));
  EXPECT_TRUE(ScanAll(0, h).empty());
  EXPECT_TRUE(ScanAll(0, h, true).empty());
  EXPECT_EQ(h.calls(), 0);

  Result<PageId> root = SBTInsert(0, Entry(Key(0x0a0b), 7), h);
  ASSERT_OK(root);
  ASSERT_TRUE(h.Has(*root));
  const PageImage& p = h.Page(*root);
  EXPECT_EQ(Hex({p.data(), 48}),
            "05000000" + Hex(B({static_cast<int>(*root), 0, 0, 0})) +
                "000000000000000030000000"    // links 0, UseSize 48
                "050010000100000001000000" +  // IndexType 5, EntryLen 16, Count 1, IsLeaf 1
                "0000000000000a0b"
                "0000000000000007");  // key, row key
  EXPECT_EQ(SBTSearch(*root, Key(0x0a0b), h), 7u);
}

TEST(SbtTree, EqualKeysAreStoredInArrivalOrder) {
  MemHandle h;
  PageId root = 0;
  Put(root, h, Key(9), 100);
  Put(root, h, Key(5), 1);
  Put(root, h, Key(5), 2);
  Put(root, h, Key(1), 200);
  Put(root, h, Key(5), 3);
  const PageImage& p = h.Page(root);
  std::string entries = Hex({p.data() + 32, 5 * 16});
  EXPECT_EQ(entries, Hex(Entry(Key(1), 200)) + Hex(Entry(Key(5), 1)) + Hex(Entry(Key(5), 2)) +
                         Hex(Entry(Key(5), 3)) + Hex(Entry(Key(9), 100)));
  EXPECT_EQ(SBTSearch(root, Key(5), h), 1u);  // the first of the run

  // Deleting (5, p) for the p a search returns removes exactly that entry.
  ASSERT_OK(SBTDeleteWithPKID(root, Key(5), 1, h));
  EXPECT_EQ(ScanAll(root, h), (std::vector<std::uint64_t>{200, 2, 3, 100}));
  ASSERT_OK(SBTDeleteWithPKID(root, Key(5), 3, h));
  EXPECT_EQ(ScanAll(root, h), (std::vector<std::uint64_t>{200, 2, 100}));
  EXPECT_TRUE(SBTDeleteWithPKID(root, Key(5), 3, h).error().Is(ErrNotFound));
  EXPECT_TRUE(SBTDeleteWithPKID(root, Key(6), 2, h).error().Is(ErrNotFound));
}

TEST(SbtTree, TheLeafSplitsInto511And512UnderARootOfTwoEntries) {
  MemHandle h;
  PageId root = 0;
  for (std::uint64_t k = 1; k <= 1022; ++k) Put(root, h, Key(k), k);
  const PageId leaf = root;
  EXPECT_TRUE(sbtLoad(h, root)->isLeaf());
  EXPECT_EQ(sbtLoad(h, root)->count(), 1022u);

  Put(root, h, Key(1023), 1023);
  ASSERT_NE(root, leaf);
  auto r = sbtLoad(h, root);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->isLeaf());
  ASSERT_EQ(r->count(), 2u);
  EXPECT_EQ(r->entryLen(), 16u);
  EXPECT_EQ(r->useSize(), 32u + 2 * 16);
  std::vector<PageId> leaves = Leaves(root, h);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0], leaf);  // the left half keeps the page that split
  auto l = sbtLoad(h, leaves[0]), rt = sbtLoad(h, leaves[1]);
  EXPECT_EQ(l->count(), 511u);
  EXPECT_EQ(rt->count(), 512u);
  EXPECT_EQ(l->prePage(), 0u);
  EXPECT_EQ(l->nextPage(), leaves[1]);
  EXPECT_EQ(rt->prePage(), leaves[0]);
  EXPECT_EQ(rt->nextPage(), 0u);
  // Inner entries: the first key of each leaf, 4 zero bytes, the child id big-endian.
  Bytes child(4);
  StoreBE32(child.data(), leaves[0]);
  EXPECT_EQ(Hex(r->entry(0)), Hex(Key(1)) + "00000000" + Hex(child));
  StoreBE32(child.data(), leaves[1]);
  EXPECT_EQ(Hex(r->entry(1)), Hex(Key(512)) + "00000000" + Hex(child));
  ExpectSound(root, h);
}

// A leaf split whose new entry lands in the left half, and one whose middle falls inside a run:
// the halves follow the (c + 1) / 2 rule whatever the keys.
TEST(SbtTree, LeafSplitPointIsTheMiddleOfTheEntriesWithTheNewOne) {
  struct Case {
    const char* name;
    std::uint64_t new_key;
    std::uint32_t left, right;
  } cases[] = {{"new entry first", 0, 511, 512}, {"new entry in the middle of a run", 3, 511, 512}};
  for (const Case& c : cases) {
    MemHandle h;
    PageId root = 0;
    for (std::uint64_t i = 0; i < 1022; ++i)
      Put(root, h, Key(i < 300 ? 1 : i < 700 ? 3 : 5), i + 1);
    Put(root, h, Key(c.new_key), 5000);
    std::vector<PageId> leaves = Leaves(root, h);
    ASSERT_EQ(leaves.size(), 2u) << c.name;
    EXPECT_EQ(sbtLoad(h, leaves[0])->count(), c.left) << c.name;
    EXPECT_EQ(sbtLoad(h, leaves[1])->count(), c.right) << c.name;
    ExpectSound(root, h);
    std::vector<std::uint64_t> all = ScanAll(root, h);
    ASSERT_EQ(all.size(), 1023u);
    EXPECT_EQ(std::count(all.begin(), all.end(), 5000u), 1) << c.name;
    // Every entry of the run of 3 that straddles the leaves is reached by its key.
    std::vector<std::uint64_t> run = Scan(root, h, Key(3), Key(3), true, true, false);
    EXPECT_EQ(run.size(), c.new_key == 3 ? 401u : 400u) << c.name;
    EXPECT_EQ(run.front(), 301u) << c.name;
  }
}

TEST(SbtTree, AfterInnerSplitsEveryEarlierKeyIsStillFound) {
  // Long keys give small nodes (16 entries for 1000-byte keys, 78 for 200-byte ones), so inner
  // nodes split early. An insert that allocates more than the new leaf split an inner node: then
  // every entry inserted so far must still be found, until a few inner splits in a tree of depth 3.
  for (std::size_t key_len : {1000, 200}) {
    MemHandle h;
    PageId root = 0;
    std::mt19937_64 rng(key_len);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> added;
    int inner_splits = 0;
    std::uint32_t depth = 0;
    for (std::uint64_t pk = 1; depth < 3 || inner_splits < 4; ++pk) {
      std::uint64_t k = rng() % 5000;
      int allocs = h.allocs();
      Put(root, h, Key(k, key_len), pk);
      added.push_back({k, pk});
      if (h.allocs() - allocs < 2) continue;
      ++inner_splits;
      Result<SbtStats> st = SBTCheck(root, h);
      ASSERT_TRUE(st.has_value()) << st.error().Chain();
      depth = st->depth;
      ASSERT_EQ(st->entries, added.size());
      for (auto [key, p] : added) {
        ASSERT_TRUE(SBTContains(root, Key(key, key_len), p, h)) << key_len << " " << key;
      }
    }
    EXPECT_EQ(ScanAll(root, h).size(), added.size());
  }
}

// Builds a tree of 1000-byte keys 1..n (16 entries a node) and returns its root.
PageId BuildSmallNodes(MemHandle& h, std::uint64_t n) {
  PageId root = 0;
  for (std::uint64_t k = 1; k <= n; ++k) {
    Result<PageId> r = SBTInsert(root, Entry(Key(k, 1000), k), h);
    EXPECT_TRUE(r.has_value());
    root = *r;
  }
  return root;
}

TEST(SbtTree, AnEmptiedLeafLeavesTheChainAndItsParentAndItsKeysComeBackElsewhere) {
  MemHandle h;
  PageId root = BuildSmallNodes(h, 60);
  std::vector<PageId> leaves = Leaves(root, h);
  ASSERT_GE(leaves.size(), 4u);
  auto mid = sbtLoad(h, leaves[2]);
  std::vector<std::uint64_t> gone;
  for (std::uint32_t i = 0; i < mid->count(); ++i) gone.push_back(mid->pkid(i));
  mid.reset();
  const int frees = h.frees();
  for (std::uint64_t k : gone) ASSERT_OK(SBTDeleteWithPKID(root, Key(k, 1000), k, h));
  EXPECT_FALSE(h.Has(leaves[2])) << "the emptied leaf is not freed";
  EXPECT_EQ(h.frees(), frees + 1);
  std::vector<PageId> rest_leaves = leaves;
  rest_leaves.erase(rest_leaves.begin() + 2);
  EXPECT_EQ(Leaves(root, h), rest_leaves);
  ExpectSound(root, h);

  std::vector<std::uint64_t> rest;
  for (std::uint64_t k = 1; k <= 60; ++k) {
    bool deleted = std::find(gone.begin(), gone.end(), k) != gone.end();
    EXPECT_EQ(SBTSearch(root, Key(k, 1000), h).has_value(), !deleted) << k;
    if (!deleted) rest.push_back(k);
  }
  EXPECT_EQ(ScanAll(root, h), rest);
  std::vector<std::uint64_t> rev(rest.rbegin(), rest.rend());
  EXPECT_EQ(ScanAll(root, h, true), rev);
  // Scans that start inside the removed leaf's range go on in its neighbour.
  std::vector<std::uint64_t> from(std::lower_bound(rest.begin(), rest.end(), gone.front()),
                                  rest.end());
  EXPECT_EQ(Scan(root, h, Key(gone.front(), 1000), std::nullopt, true, true, false), from);

  for (std::uint64_t k : gone) Put(root, h, Key(k, 1000), k);
  EXPECT_EQ(ScanAll(root, h).size(), 60u);
  ExpectSound(root, h);
}

// Deleting most entries, in random order: every emptied leaf leaves the tree (pages freed, no
// page unaccounted for), so a full scan reads only the leaves that still hold entries and the
// way down to the first. Before, the scan walked every leaf the tree ever had.
TEST(SbtTree, ScansAfterMassDeletesReadOnlyTheLeavesThatHoldEntries) {
  constexpr std::uint64_t kN = 3000;  // 1000-byte keys, 16 a node: some 250 leaves, depth 3
  struct Case {
    const char* name;
    std::function<bool(std::uint64_t)> keep;
  };
  const Case cases[] = {
      {"all but the last tenth", [](std::uint64_t k) { return k > kN * 9 / 10; }},
      {"all but the first and the last twentieth",
       [](std::uint64_t k) { return k <= kN / 20 || k > kN * 19 / 20; }},
      {"every key but one in 40", [](std::uint64_t k) { return k % 40 == 0; }},
      {"one key in the middle", [](std::uint64_t k) { return k == kN / 2; }},
      {"everything", [](std::uint64_t) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingHandle h;
    PageId root = BuildSmallNodes(h, kN);
    const std::size_t leaves_before = Leaves(root, h).size();
    ASSERT_GT(leaves_before, 150u);
    std::vector<std::uint64_t> del, kept;
    for (std::uint64_t k = 1; k <= kN; ++k) (c.keep(k) ? kept : del).push_back(k);
    std::mt19937_64 rng(kN);
    std::shuffle(del.begin(), del.end(), rng);
    for (std::uint64_t k : del) ASSERT_OK(SBTDeleteWithPKID(root, Key(k, 1000), k, h));

    Result<SbtStats> st = SBTCheck(root, h);
    ASSERT_OK(st);
    EXPECT_EQ(st->entries, kept.size());
    // No empty leaf is left, but the last one of an emptied tree; every page not in the tree
    // was freed.
    for (PageId leaf : Leaves(root, h)) {
      if (!kept.empty()) EXPECT_GT(sbtLoad(h, leaf)->count(), 0u) << "leaf " << leaf;
    }
    EXPECT_EQ(h.live_pages(), st->leaves + st->inner);
    h.ResetCounts();
    EXPECT_EQ(ScanAll(root, h), kept);
    EXPECT_LE(h.views, st->leaves + st->depth) << "of " << leaves_before << " leaves before";
    std::vector<std::uint64_t> rev(kept.rbegin(), kept.rend());
    EXPECT_EQ(ScanAll(root, h, true), rev);
    // The tree takes every key back.
    for (std::uint64_t k : del) Put(root, h, Key(k, 1000), k);
    EXPECT_EQ(ScanAll(root, h).size(), kN);
    ExpectSound(root, h);
  }
}

// Keys "aa1" "aa2" "ab1" "ab2" "b11" with row keys 1..5: bounds shorter than the keys, empty
// bounds, equal bounds, inclusive and exclusive, both directions.
TEST(SbtTree, RangeScanBounds) {
  MemHandle h;
  PageId root = 0;
  const char* keys[] = {"aa1", "aa2", "ab1", "ab2", "b11"};
  for (int i = 0; i < 5; ++i) Put(root, h, B(keys[i]), i + 1);
  using V = std::vector<std::uint64_t>;
  std::optional<Bytes> none;
  struct Case {
    std::optional<Bytes> start, end;
    bool start_inc, end_inc;
    V fwd;
  } cases[] = {
      {none, none, true, true, {1, 2, 3, 4, 5}},
      {B("ab"), none, true, true, {3, 4, 5}},  // a 2-byte start includes every "ab" key
      {B("ab"), none, false, true, {5}},       // ... or skips them all
      {none, B("ab"), true, true, {1, 2, 3, 4}},
      {none, B("ab"), true, false, {1, 2}},
      {B("a"), B("a"), true, true, {1, 2, 3, 4}},
      {B("aa2"), B("aa2"), true, true, {2}},
      {B("aa2"), B("aa2"), false, true, {}},
      {B("aa2"), B("aa2"), true, false, {}},
      {B("aa3"), B("ab1"), true, true, {3}},
      {none, Bytes{}, true, true, {1, 2, 3, 4, 5}},  // a present empty end bounds nothing...
      {none, Bytes{}, true, false, {}},              // ... or excludes every key
      {Bytes{}, none, true, true, {1, 2, 3, 4, 5}},
      {Bytes{}, none, false, true, {}},
      {B("c"), none, true, true, {}},
      {none, B("a0"), true, true, {}},
  };
  for (const Case& c : cases) {
    std::optional<ConstByteSpan> s, e;
    if (c.start) s = ConstByteSpan(*c.start);
    if (c.end) e = ConstByteSpan(*c.end);
    std::string name = c.start ? "[" : "(-";
    if (c.start) name += Hex(*c.start);
    name += ",";
    if (c.end) name += Hex(*c.end);
    name += c.end ? "]" : "+)";
    if (c.start_inc) name += " si";
    if (c.end_inc) name += " ei";
    EXPECT_EQ(Scan(root, h, s, e, c.start_inc, c.end_inc, false), c.fwd) << name;
    V rev(c.fwd.rbegin(), c.fwd.rend());
    EXPECT_EQ(Scan(root, h, s, e, c.start_inc, c.end_inc, true), rev) << name;
  }
}

TEST(SbtTree, RangeScanStopsWhenTheCallbackSaysSo) {
  MemHandle h;
  PageId root = BuildSmallNodes(h, 40);
  for (bool reverse : {false, true}) {
    std::vector<std::uint64_t> seen;
    ASSERT_OK(SBTRangeScan(root, h, std::nullopt, std::nullopt, true, true, reverse,
                           [&](ConstByteSpan pk) {
                             seen.push_back(LoadBE64(pk.data()));
                             return seen.size() < 20;  // crosses leaves, then stops
                           }));
    ASSERT_EQ(seen.size(), 20u);
    EXPECT_EQ(seen.front(), reverse ? 40u : 1u);
    EXPECT_EQ(seen.back(), reverse ? 21u : 20u);
  }
}

// 3,000 entries share key K among other keys, so K's run spans several leaves (and several
// separators equal to K). Every lookup, scan start and delete must reach the whole run, including
// the part left of the last separator equal to K.
TEST(SbtTree, ARunOfEqualKeysAcrossLeavesIsFullyReached) {
  MemHandle h;
  PageId root = 0;
  const std::uint64_t kK = 5000;
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> run;  // row keys with key K, in arrival order
  std::uint64_t below = 0, above = 0;
  for (std::uint64_t pk = 1; run.size() < 3000; ++pk) {
    std::uint64_t k = pk % 3 == 0 ? 4000 + rng() % 2001 : kK;  // others around K
    if (k == kK) run.push_back(pk);
    if (k < kK) ++below;
    if (k > kK) ++above;
    Put(root, h, Key(k), pk);
  }
  ExpectSound(root, h);
  int leaves_with_k = 0;
  for (PageId leaf : Leaves(root, h)) {
    auto n = sbtLoad(h, leaf);
    for (std::uint32_t i = 0; i < n->count(); ++i) {
      if (sbtCmp(n->leafKey(i), Key(kK)) == 0) {
        ++leaves_with_k;
        break;
      }
    }
  }
  ASSERT_GE(leaves_with_k, 3);

  EXPECT_EQ(SBTSearch(root, Key(kK), h), run.front());
  for (std::uint64_t pk : run) ASSERT_TRUE(SBTContains(root, Key(kK), pk, h)) << pk;
  EXPECT_EQ(Scan(root, h, Key(kK), Key(kK), true, true, false), run);
  std::vector<std::uint64_t> rev(run.rbegin(), run.rend());
  EXPECT_EQ(Scan(root, h, Key(kK), Key(kK), true, true, true), rev);
  // Open-ended scans starting or ending at K.
  std::vector<std::uint64_t> from_k = Scan(root, h, Key(kK), std::nullopt, true, true, false);
  ASSERT_EQ(from_k.size(), run.size() + above);
  EXPECT_TRUE(std::equal(run.begin(), run.end(), from_k.begin()));
  EXPECT_EQ(Scan(root, h, Key(kK), std::nullopt, false, true, false).size(), above);
  std::vector<std::uint64_t> to_k = Scan(root, h, std::nullopt, Key(kK), true, true, true);
  ASSERT_EQ(to_k.size(), run.size() + below);
  EXPECT_TRUE(std::equal(rev.begin(), rev.end(), to_k.begin()));
  EXPECT_EQ(Scan(root, h, std::nullopt, Key(kK), true, false, true).size(), below);

  // Delete each by its row key, in random order: exactly that entry goes.
  std::vector<std::uint64_t> order = run;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::uint64_t> left = run;
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_OK(SBTDeleteWithPKID(root, Key(kK), order[i], h));
    ASSERT_FALSE(SBTContains(root, Key(kK), order[i], h));
    left.erase(std::find(left.begin(), left.end(), order[i]));
    if (i % 300 == 0 || left.size() < 3) {
      ASSERT_EQ(Scan(root, h, Key(kK), Key(kK), true, true, false), left) << i;
      ASSERT_EQ(SBTSearch(root, Key(kK), h),
                left.empty() ? std::nullopt : std::optional(left.front()));
      ExpectSound(root, h);
    }
  }
  EXPECT_TRUE(SBTDeleteWithPKID(root, Key(kK), order[0], h).error().Is(ErrNotFound));
  EXPECT_EQ(ScanAll(root, h).size(), below + above);
}

// Trees written while equal keys kept their arrival order hold runs in any row-key order (rows
// moved into a key by an update came last). Such a run is made here by reversing the row keys of
// a run in place; deletes by row key, which first try to descend straight to the entry, still
// remove exactly that entry, and inserts into the run keep the tree sound.
TEST(SbtTree, RunsWrittenInArrivalOrderStillDeleteExactly) {
  MemHandle h;
  PageId root = 0;
  const std::uint64_t kK = 7;
  std::vector<std::uint64_t> run;
  for (std::uint64_t pk = 1; pk <= 4000; ++pk) {
    const std::uint64_t k = pk % 5 == 0 ? pk : kK;
    Put(root, h, Key(k), pk);
    if (k == kK) run.push_back(pk);
  }
  std::vector<std::pair<PageId, std::uint32_t>> slots;  // the run's entries, in tree order
  for (PageId leaf : Leaves(root, h)) {
    auto n = sbtLoad(h, leaf);
    for (std::uint32_t i = 0; i < n->count(); ++i) {
      if (sbtCmp(n->leafKey(i), Key(kK)) == 0) slots.emplace_back(leaf, i);
    }
  }
  ASSERT_EQ(slots.size(), run.size());
  ASSERT_GE(Leaves(root, h).size(), 4u);
  std::reverse(run.begin(), run.end());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto leaf = sbtEdit(h, slots[i].first);
    ASSERT_TRUE(leaf.has_value());
    StoreBE64(leaf->mentry(slots[i].second).data() + 8, run[i]);
  }
  ASSERT_EQ(Scan(root, h, Key(kK), Key(kK), true, true, false), run);
  for (std::uint64_t pk = 5001; pk <= 5400; ++pk) {
    Put(root, h, Key(kK), pk);
    run.push_back(pk);
  }
  ExpectSound(root, h);
  std::mt19937_64 rng(3);
  std::shuffle(run.begin(), run.end(), rng);
  for (std::size_t i = 0; i < run.size(); ++i) {
    ASSERT_OK(SBTDeleteWithPKID(root, Key(kK), run[i], h));
    ASSERT_FALSE(SBTContains(root, Key(kK), run[i], h)) << run[i];
    if (i % 500 == 0) {
      EXPECT_EQ(Scan(root, h, Key(kK), Key(kK), true, true, false).size(), run.size() - i - 1);
      ExpectSound(root, h);
    }
  }
  EXPECT_TRUE(Scan(root, h, Key(kK), Key(kK), true, true, false).empty());
  EXPECT_EQ(ScanAll(root, h).size(), 800u);
}

TEST(SbtTree, KeysOfTheWrongLengthAreRefusedOrNotFound) {
  CountingHandle h;
  PageId root = 0;
  for (std::uint64_t k = 1; k <= 2000; ++k) Put(root, h, Key(k), k);
  std::map<PageId, PageImage> before;
  for (PageId id : Leaves(root, h)) before[id] = h.Page(id);
  before[root] = h.Page(root);

  for (std::size_t len : {0, 4, 7, 9, 12, 1024}) {
    Bytes key = Key(5, len);
    Result<PageId> r = SBTInsert(root, Entry(key, 1), h);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_TRUE(r.error().Is(ErrSbtKeyLength)) << len;
    EXPECT_FALSE(SBTSearch(root, key, h)) << len;
    EXPECT_FALSE(SBTContains(root, key, 5, h)) << len;
    EXPECT_TRUE(SBTDeleteWithPKID(root, key, 5, h).error().Is(ErrNotFound)) << len;
  }
  for (Bytes bad : {Bytes(7), Bytes(kSbtMaxEntryLen + 1)}) {
    EXPECT_TRUE(SBTInsert(0, bad, h).error().Is(ErrSbtKeyLength));
    EXPECT_TRUE(SBTInsert(root, bad, h).error().Is(ErrSbtKeyLength));
  }
  for (const auto& [id, image] : before) EXPECT_TRUE(h.Page(id) == image) << id;
  EXPECT_EQ(ScanAll(root, h).size(), 2000u);
}

TEST(SbtTree, UnreadableNodes) {
  // Two leaves under a root; the right one full, so the next insert there splits it.
  CountingHandle h;
  PageId root = 0;
  for (std::uint64_t k = 1; k <= 1533; ++k) Put(root, h, Key(k), k);
  std::vector<PageId> leaves = Leaves(root, h);
  ASSERT_EQ(leaves.size(), 2u);
  ASSERT_EQ(sbtLoad(h, leaves[1])->count(), 1022u);

  h.lost = {leaves[1]};
  Result<PageId> r = SBTInsert(root, Entry(Key(9999), 1), h);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrSbtLoadFailed));
  EXPECT_EQ(r.error().message(), "sbt load failed");
  EXPECT_FALSE(SBTSearch(root, Key(1500), h));
  EXPECT_TRUE(SBTDeleteWithPKID(root, Key(1500), 1500, h).error().Is(ErrNotFound));
  EXPECT_EQ(ScanAll(root, h).size(), 511u);  // the scan ends at the unreadable leaf
  EXPECT_TRUE(ScanAll(root, h, true).empty());

  // The parent readable on the way down but not for the change: the split halves are written and
  // chained, the parent is not changed.
  class ParentGone : public CountingHandle {
   public:
    PageId parent = 0;
    Result<PagePtr> EditPage(PageId id) override {
      if (id == parent) return Error::Msg("read of a missing page");
      return CountingHandle::EditPage(id);
    }
  };
  ParentGone g;
  PageId root2 = 0;
  for (std::uint64_t k = 1; k <= 1533; ++k) {
    Result<PageId> rr = SBTInsert(root2, Entry(Key(k), k), g);
    ASSERT_OK(rr);
    root2 = *rr;
  }
  g.parent = root2;
  r = SBTInsert(root2, Entry(Key(9999), 1), g);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrSbtParentLoadFailed));
  EXPECT_EQ(r.error().message(), "sbt parent load failed");
  // The new right leaf is chained: a forward scan reaches all 1534 entries, though the root
  // names only two of the three leaves.
  EXPECT_EQ(Leaves(root2, g).size(), 3u);
  EXPECT_EQ(ScanAll(root2, g).size(), 1534u);
  EXPECT_EQ(sbtLoad(g, root2)->count(), 2u);
}

// Reads and in-place changes go through the zero-copy page calls; an insert that does not split
// edits exactly its leaf and stores no page.
TEST(SbtTree, HotPathsUseViewsAndInPlaceEdits) {
  CountingHandle h;
  PageId root = 0;
  for (std::uint64_t k = 1; k <= 1500; ++k) Put(root, h, Key(k % 700), k);  // depth 2
  h.ResetCounts();
  ASSERT_TRUE(SBTSearch(root, Key(350), h));
  EXPECT_EQ(h.views, 2);
  Put(root, h, Key(351), 9000);
  EXPECT_EQ(h.edits, 1);
  EXPECT_EQ(h.puts, 0);
  ASSERT_OK(SBTDeleteWithPKID(root, Key(351), 9000, h));
  EXPECT_EQ(h.edits, 2);
  EXPECT_EQ(ScanAll(root, h).size(), 1500u);
  EXPECT_EQ(h.reads, 0);
  EXPECT_EQ(h.saves, 0);
}

}  // namespace
}  // namespace vyke::core
