/*
 * Tests the primary-key B+tree's primitives (key comparison, 12-byte entries, routing, node
 * loading) and BTreePKInsert. The insert cases cover the stored layout of a first leaf root,
 * duplicate keys, the split of a full 1362-entry leaf at its middle, internal splits up to depth
 * three, insert order, short keys, and failures on the way down or while promoting a split. Most
 * trees come from InsertAll, where each key names the page with its own number, and are checked by
 * CheckPrimaryTree with rows off and all_pages on. FaultyHandle counts views and edits and fails
 * chosen ones, showing what a failing insert has written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/index/btree/bt_check.h"
#include "core/index/btree/bt_test_util.h"
#include "core/index/btree/bt_tree.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::B;
using testing::BuildLeaf;
using testing::BuildRoot;
using testing::CheckPrimaryTree;
using testing::FaultyHandle;
using testing::Hex;
using testing::Key;
using testing::LeafKeys;
using testing::MemHandle;
using testing::TreeCheckOptions;
using testing::TreeShape;

// Entries name page numbers equal to their keys, not real data pages, so rows stay unchecked;
// all_pages flags any page in the handle the tree does not reach.
const TreeCheckOptions kTreeOnly{.rows = false, .all_pages = true};

// Inserts each key naming data page = key; returns the root.
PageId InsertAll(HandleDb& h, PageId root, const std::vector<std::uint64_t>& keys) {
  for (std::uint64_t k : keys) {
    Result<BTreeInsertResult> r = BTreePKInsert(root, Key(k), static_cast<PageId>(k), h);
    // Every key here must be new; the first failure stops the loop and returns the root so far.
    EXPECT_TRUE(r.has_value() && !r->existed) << k;
    if (!r) return root;
    root = r->root;
  }
  return root;
}

// Inclusive at both ends: Range(1, 3) is {1, 2, 3}.
std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t k = from; k <= to; ++k) v.push_back(k);
  return v;
}

TEST(BtPrimitives, CompareIsUnsignedBytewiseWithPrefixesFirst) {
  // The empty key sorts before any other, and a key that is a prefix of another sorts first.
  struct Case {
    Bytes a, b;
    int want;
  } cases[] = {
      {B({0x01}), B({0x02}), -1},
      {B({0x80}), B({0x7F}), 1},  // unsigned
      {B({0x01, 0x00}), B({0x01}), 1},
      {B({}), B({0x00}), -1},
      {B({}), B({}), 0},
      {Key(7), Key(7), 0},
  };
  // Checking each pair both ways also shows the result flips sign when the arguments swap.
  for (const Case& c : cases) {
    EXPECT_EQ(btCmp(c.a, c.b), c.want) << Hex(c.a) << " vs " << Hex(c.b);
    EXPECT_EQ(btCmp(c.b, c.a), -c.want);
  }
}

TEST(BtPrimitives, EntriesPadShortKeysAndCutLongOnes) {
  // An entry is 8 key bytes, zero-padded on the right or cut after the eighth byte, then the page
  // id as 4 big-endian bytes: 0xAB becomes ab00000000000000, and page 5 becomes 00000005.
  EXPECT_EQ(Hex(btMakeEntry(B({0xAB}), 0x01020304)), "ab0000000000000001020304");
  EXPECT_EQ(Hex(btMakeEntry(B({1, 2, 3, 4, 5, 6, 7, 8, 9}), 5)), "010203040506070800000005");
}

TEST(BtPrimitives, RoutingTakesTheLastKeyNotAboveTheSoughtOne) {
  MemHandle h;
  PageId root =
      BuildRoot(h, {BuildLeaf(h, {10}), BuildLeaf(h, {20}), BuildLeaf(h, {30})}, {10, 20, 30});
  std::optional<btNodeView> node = btLoad(h, root);
  // With separators 10, 20, 30 a key takes the last separator not above it; keys below 10, like 5
  // or the empty key, still take child 0, because entry 0 acts as minus infinity.
  struct Case {
    Bytes key;
    std::uint32_t idx;
  } cases[] = {{Key(5), 0},  {Key(10), 0}, {Key(19), 0}, {Key(20), 1},
               {Key(29), 1}, {Key(99), 2}, {B({}), 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(btChildIdx(*node, c.key), c.idx) << Hex(c.key);
    EXPECT_EQ(btRoute(*node, c.key), node->pid(c.idx));
  }
}

TEST(BtPrimitives, LoadRefusesPagesThatAreNoSoundNode) {
  MemHandle h;
  PageId leaf = BuildLeaf(h, {1, 2});
  EXPECT_TRUE(btLoad(h, leaf));
  // Page 0 means no node and page 999 was never written; neither loads.
  EXPECT_FALSE(btLoad(h, 0));
  EXPECT_FALSE(btLoad(h, 999));
  PageImage img = h.Page(leaf);
  StoreLE32(img.data() + kIdxCountOff, kBtMaxEntries + 1);  // entries past the page end
  ASSERT_OK(h.SavePage(leaf, img));
  EXPECT_FALSE(btLoad(h, leaf));
  // A search through the unloadable node finds nothing.
  EXPECT_FALSE(BTreePKSearch(leaf, Key(1), h));
}

TEST(BtInsert, EmptyTreeGetsALeafRootWithTheStoredLayout) {
  MemHandle h;
  EXPECT_FALSE(BTreePKSearch(0, Key(1), h));
  Result<BTreeInsertResult> r = BTreePKInsert(0, Key(0x0102), 77, h);
  ASSERT_OK(r);
  EXPECT_FALSE(r->existed);
  const PageImage& img = h.Page(r->root);
  // The page id is whatever the handle assigned, so it is read back and spliced into the expected
  // bytes.
  std::string id = Hex({img.data() + 4, 4});
  // The first 44 bytes are the 32-byte head and one 12-byte entry; head fields are little-endian,
  // so UseSize reads 2c000000 = 44 = 32 + 12, while the entry holds key 0x0102 and page 77 (0x4d)
  // big-endian.
  EXPECT_EQ(Hex({img.data(), 44}), "05000000" + id +
                                       "00000000"
                                       "00000000"
                                       "2c000000"
                                       "02000c00"
                                       "01000000"
                                       "01000000"
                                       "0000000000000102"
                                       "0000004d");
  EXPECT_EQ(BTreePKSearch(r->root, Key(0x0102), h), std::optional<PageId>(77));
  EXPECT_FALSE(BTreePKSearch(r->root, Key(0x0103), h));
}

TEST(BtInsert, PresentKeyReportsItsPageAndWritesNothing) {
  MemHandle h;
  PageId root = InsertAll(h, 0, Range(1, 2000));
  // A copy of the root's bytes, to prove the duplicate insert leaves it unchanged.
  const PageImage before = h.Page(root);
  FaultyHandle f(h);
  Result<BTreeInsertResult> r = BTreePKInsert(root, Key(1500), 9, f);
  ASSERT_OK(r);
  EXPECT_TRUE(r->existed);
  // existingDP is the page already stored for 1500, not the 9 passed in.
  EXPECT_EQ(r->existingDP, 1500u);
  EXPECT_EQ(r->root, root);
  EXPECT_EQ(f.edits(), 0);
  EXPECT_EQ(h.Page(root), before);
}

TEST(BtInsert, The1363rdKeySplitsTheLeafInto681And682UnderANewRoot) {
  MemHandle h;
  PageId root = InsertAll(h, 0, Range(1, 1362));
  std::optional<btNodeView> leaf = btLoad(h, root);
  ASSERT_TRUE(leaf->isLeaf());
  EXPECT_EQ(leaf->count(), 1362u);
  // 1362 entries fill the leaf: UseSize 32 + 12 * 1362 = 16376.
  EXPECT_EQ(UseSizeOf(leaf->data()), 32u + 12 * 1362);
  // Release the view before inserting into the page it reads.
  leaf.reset();

  // 1363 keys split as 681 left and 682 right; the new root's entries are the left leaf's first
  // key 1 and the right leaf's first key 682.
  PageId new_root = InsertAll(h, root, {1363});
  ASSERT_NE(new_root, root);
  std::optional<btNodeView> top = btLoad(h, new_root);
  ASSERT_FALSE(top->isLeaf());
  ASSERT_EQ(top->count(), 2u);
  EXPECT_EQ(LoadBE64(top->entryPtr(0)), 1u);
  EXPECT_EQ(LoadBE64(top->entryPtr(1)), 682u);
  EXPECT_EQ(top->pid(0), root);  // the left half keeps the old page
  std::vector<std::uint64_t> left = LeafKeys(h, top->pid(0)), right = LeafKeys(h, top->pid(1));
  EXPECT_EQ(left, Range(1, 681));
  EXPECT_EQ(right, Range(682, 1363));
  EXPECT_EQ(NextPageOf(h.Page(top->pid(0)).data()), top->pid(1));
  EXPECT_EQ(PrePageOf(h.Page(top->pid(1)).data()), top->pid(0));
  EXPECT_TRUE(CheckPrimaryTree(h, new_root, kTreeOnly));
}

TEST(BtInsert, SplitsAtTheMiddleWhereverTheNewKeyFalls) {
  // The new key lands left of the middle, at it, and right of it.
  for (std::uint64_t extra : {1, 1363, 2725}) {
    MemHandle h;
    std::vector<std::uint64_t> keys;
    // Even keys 2..2724 fill the leaf, so each odd extra key gets a slot of its own.
    for (std::uint64_t k = 1; k <= 1362; ++k) keys.push_back(2 * k);
    PageId root = InsertAll(h, 0, keys);
    root = InsertAll(h, root, {extra});
    std::optional<btNodeView> top = btLoad(h, root);
    ASSERT_EQ(top->count(), 2u);
    std::vector<std::uint64_t> all = keys;
    all.push_back(extra);
    std::sort(all.begin(), all.end());
    // The left half is always the first 681 of the 1363 sorted keys and the separator is the
    // 682nd: with extra 1363 the evens 2..1362 are 681 keys, so 1363 itself becomes the separator;
    // with 1 it is 1362; with 2725 it is 1364.
    EXPECT_EQ(LeafKeys(h, top->pid(0)), std::vector<std::uint64_t>(all.begin(), all.begin() + 681))
        << extra;
    EXPECT_EQ(LoadBE64(top->entryPtr(1)), all[681]) << extra;
    EXPECT_TRUE(CheckPrimaryTree(h, root, kTreeOnly)) << extra;
  }
}

TEST(BtInsert, InternalSplitsGrowTheTreeToDepthThree) {
  // Half-size nodes: a leaf splits at 681 entries into 340 and 341, an internal node at 680
  // into 340 and 340.
  testing::FillFactorScope factor(50);
  MemHandle h;
  PageId root = 0;
  TreeShape shape;
  std::uint64_t k = 0;
  PageId first_root = 0;
  // Batches of 20000 are inserted until the checker reports depth three, with the whole tree
  // checked after each batch.
  while (shape.depth < 3) {
    std::vector<std::uint64_t> batch = Range(k + 1, k + 20000);
    k += 20000;
    root = InsertAll(h, root, batch);
    if (!first_root) first_root = root;
    ASSERT_TRUE(CheckPrimaryTree(h, root, kTreeOnly, &shape));
  }
  EXPECT_EQ(shape.entries, k);
  std::optional<btNodeView> top = btLoad(h, root);
  // The test expects a root with two children, the left one keeping 340 of the 680 entries of the
  // split internal node.
  EXPECT_EQ(top->count(), 2u);
  std::optional<btNodeView> left = btLoad(h, top->pid(0));
  EXPECT_EQ(left->count(), 340u);
  // Probes the first key, 340 * 340 = 115600, the middle key and the last key.
  for (std::uint64_t probe : std::vector<std::uint64_t>{1, 340 * 340, k / 2, k}) {
    EXPECT_EQ(BTreePKSearch(root, Key(probe), h), std::optional<PageId>(probe));
  }
  // k + 1 was never inserted.
  EXPECT_FALSE(BTreePKSearch(root, Key(k + 1), h));
  // The rightmost leaf ends with the greatest key.
  EXPECT_EQ(LeafKeys(h, BTreeFindRightmostLeaf(root, h)).back(), k);
}

TEST(BtInsert, AnyInsertOrderGivesASoundTree) {
  for (int order = 0; order < 2; ++order) {
    MemHandle h;
    std::vector<std::uint64_t> keys = Range(1, 6000);
    // Order 0 inserts descending, order 1 shuffled with a fixed seed; either way 6000 keys give a
    // tree of depth two.
    if (order == 0) std::reverse(keys.begin(), keys.end());
    if (order == 1) std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    PageId root = InsertAll(h, 0, keys);
    TreeShape shape;
    ASSERT_TRUE(CheckPrimaryTree(h, root, kTreeOnly, &shape)) << order;
    EXPECT_EQ(shape.entries, 6000u);
    EXPECT_EQ(shape.depth, 2);
    for (std::uint64_t k : {1, 3000, 6000}) {
      EXPECT_EQ(BTreePKSearch(root, Key(k), h), std::optional<PageId>(k));
    }
  }
}

TEST(BtInsert, ShortKeysAreStoredPaddedAndFoundAgain) {
  MemHandle h;
  Result<BTreeInsertResult> a = BTreePKInsert(0, B({0x01}), 5, h);
  ASSERT_OK(a);
  // The one-byte key pads to the same 8 bytes as before, so the second insert finds it as
  // existing.
  Result<BTreeInsertResult> b = BTreePKInsert(a->root, B({0x01}), 6, h);
  ASSERT_OK(b);
  EXPECT_TRUE(b->existed);
  // The padded 8-byte form finds the page stored under the short key.
  EXPECT_EQ(BTreePKSearch(a->root, B({1, 0, 0, 0, 0, 0, 0, 0}), h), std::optional<PageId>(5));
}

TEST(BtInsert, UnreadableNodeOnTheWayDownChangesNothing) {
  MemHandle h;
  PageId root = InsertAll(h, 0, Range(1, 1363));
  std::optional<btNodeView> top = btLoad(h, root);
  const PageId right = top->pid(1);
  top.reset();
  FaultyHandle f(h);
  // Key 5000 routes to the right leaf, whose first view fails before anything is written.
  f.FailViewsOf(right, 0);
  Result<BTreeInsertResult> r = BTreePKInsert(root, Key(5000), 1, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load failed");
  EXPECT_EQ(f.edits(), 0);
}

TEST(BtInsert, UnreadableParentDuringPromotionIsReported) {
  MemHandle h;
  PageId root = InsertAll(h, 0, Range(1, 1363));
  root = InsertAll(h, root, Range(1364, 2043));  // the right leaf is full again: 1362 entries
  EXPECT_EQ(LeafKeys(h, BTreeFindRightmostLeaf(root, h)).size(), 1362u);
  FaultyHandle f(h);
  f.FailEditsOf(root);
  // Key 2044 splits the full right leaf; editing the root to add the new separator then fails.
  Result<BTreeInsertResult> r = BTreePKInsert(root, Key(2044), 2044, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parent load failed");
  // The halves are written and linked: the moved keys are reached through the leaf chain.
  PageId leaf = BTreeFindRightmostLeaf(root, h);
  // The root never received the new separator, so routing still ends at the old right leaf; only
  // its NextPage leads to the new half holding 2044.
  PageId next = NextPageOf(h.Page(leaf).data());
  ASSERT_NE(next, 0u);
  EXPECT_EQ(LeafKeys(h, next).back(), 2044u);
}

}  // namespace
}  // namespace vyke::core
