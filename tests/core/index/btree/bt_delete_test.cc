/*
 * Drives BTreePKDelete through trees built by consecutive inserts or laid out by hand with
 * BuildLeaf and BuildRoot. After each delete it checks leaf contents, root separators, leaf links
 * and which pages are released. Every entry names the data page numbered like its key, so the
 * checker runs with rows off. With all_pages on, the checker also shows that each merged-away leaf
 * is gone from the handle. The cases cover an emptied leaf root, missing keys, borrowing from
 * either neighbour, merging, a node that fails to reload after the removal, and a long run of
 * random deletes in a depth-three tree.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/index/btree/bt_check.h"
#include "core/index/btree/bt_test_util.h"
#include "core/index/btree/bt_tree.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::BuildLeaf;
using testing::BuildRoot;
using testing::CheckPrimaryTree;
using testing::FaultyHandle;
using testing::Key;
using testing::LeafKeys;
using testing::MemHandle;
using testing::TreeCheckOptions;

// The entries name no real data pages, so rows stay unchecked; all_pages makes a leaf left behind
// after a merge show up as a leaked page.
const TreeCheckOptions kTreeOnly{.rows = false, .all_pages = true};

// Inserts from..to inclusive, each key naming page number k, and carries the root forward since a
// split may replace it; a failed insert is recorded but the loop goes on with the last good root.
PageId InsertRange(HandleDb& h, PageId root, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t k = from; k <= to; ++k) {
    Result<BTreeInsertResult> r = BTreePKInsert(root, Key(k), static_cast<PageId>(k), h);
    EXPECT_TRUE(r.has_value());
    if (r) root = r->root;
  }
  return root;
}

// Every delete here must keep the root page, even when leaves merge, and hand back the page the
// entry named, which these tests set up to equal the key.
void Delete(HandleDb& h, PageId root, std::uint64_t k) {
  Result<BTreeDeleteResult> r = BTreePKDelete(root, Key(k), h);
  ASSERT_OK(r);
  EXPECT_EQ(r->root, root);
  EXPECT_EQ(r->dp, static_cast<PageId>(k));
}

// Lists the root's child page ids in entry order; the root must load.
std::vector<PageId> Children(MemHandle& h, PageId root) {
  std::optional<btNodeView> n = btLoad(h, root);
  std::vector<PageId> out;
  for (std::uint32_t i = 0; i < n->count(); ++i) out.push_back(n->pid(i));
  return out;
}
// Used on an internal root, LeafKeys yields its entry keys, that is, the separators.
std::vector<std::uint64_t> Seps(MemHandle& h, PageId root) { return LeafKeys(h, root); }

// Deleting the last key does not release the root: a leaf root with Count 0 stays, which the
// checker allows for the root alone, and the next insert reuses that same page.
TEST(BtDelete, TheOnlyKeyLeavesAnEmptyLeafRootThatTheNextInsertFills) {
  MemHandle h;
  PageId root = InsertRange(h, 0, 7, 7);
  Delete(h, root, 7);
  EXPECT_EQ(btLoad(h, root)->count(), 0u);
  EXPECT_FALSE(BTreePKSearch(root, Key(7), h));
  EXPECT_TRUE(CheckPrimaryTree(h, root, kTreeOnly));
  Result<BTreeInsertResult> r = BTreePKInsert(root, Key(8), 8, h);
  ASSERT_OK(r);
  EXPECT_EQ(r->root, root);
  EXPECT_EQ(LeafKeys(h, root), std::vector<std::uint64_t>{8});
}

TEST(BtDelete, AbsentKeyOrEmptyTreeIsNotFoundAndWritesNothing) {
  MemHandle h;
  // Root 0 is the empty tree.
  EXPECT_TRUE(BTreePKDelete(0, Key(1), h).error().Is(ErrNotFound));
  PageId root = InsertRange(h, 0, 1, 2000);
  // FaultyHandle counts edits, so zero edits shows the delete gave up before changing any page.
  FaultyHandle f(h);
  Result<BTreeDeleteResult> r = BTreePKDelete(root, Key(5000), f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotFound));
  EXPECT_EQ(r.error().message(), "key not found");
  EXPECT_EQ(f.edits(), 0);
}

TEST(BtDelete, DeletingKeyOneMergesTheTwoLeavesAndKeepsTheRoot) {
  MemHandle h;
  // 1363 keys make two leaves of 681 and 682 entries; removing key 1 leaves 680 on the left, and
  // 680 + 682 = 1362 fit in one leaf, so the right leaf is folded into the left.
  PageId root = InsertRange(h, 0, 1, 1363);
  std::vector<PageId> leaves = Children(h, root);
  ASSERT_EQ(leaves.size(), 2u);
  Delete(h, root, 1);
  EXPECT_EQ(Children(h, root), std::vector<PageId>{leaves[0]});
  std::vector<std::uint64_t> keys = LeafKeys(h, leaves[0]);
  ASSERT_EQ(keys.size(), 1362u);
  EXPECT_EQ(keys.front(), 2u);
  EXPECT_EQ(keys.back(), 1363u);
  // The merged leaf is now last in the chain.
  EXPECT_EQ(NextPageOf(h.Page(leaves[0]).data()), 0u);
  EXPECT_FALSE(h.Has(leaves[1]));  // the leaf merged away is freed
  EXPECT_TRUE(CheckPrimaryTree(h, root, kTreeOnly));
  EXPECT_EQ(BTreePKSearch(root, Key(1363), h), std::optional<PageId>(1363));
}

TEST(BtDelete, EmptiedLeafBorrowsTheLeftNeighboursLastEntry) {
  MemHandle h;
  // b loses its only key; a has three, so it lends its last one, 30, and the root's separator for
  // b drops from 40 to 30 so that 30 stays reachable.
  PageId a = BuildLeaf(h, {10, 20, 30}), b = BuildLeaf(h, {40}), c = BuildLeaf(h, {50, 60, 70});
  PageId root = BuildRoot(h, {a, b, c}, {10, 40, 50});
  Delete(h, root, 40);
  EXPECT_EQ(LeafKeys(h, a), (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(LeafKeys(h, b), std::vector<std::uint64_t>{30});
  EXPECT_EQ(Seps(h, root), (std::vector<std::uint64_t>{10, 30, 50}));
  EXPECT_TRUE(CheckPrimaryTree(h, root, kTreeOnly));
  for (std::uint64_t k : {10, 20, 30, 50, 70}) EXPECT_TRUE(BTreePKSearch(root, Key(k), h)) << k;
}

TEST(BtDelete, EmptiedLeftmostLeafBorrowsTheRightNeighboursFirstEntry) {
  MemHandle h;
  PageId a = BuildLeaf(h, {10}), b = BuildLeaf(h, {20, 30, 40});
  PageId root = BuildRoot(h, {a, b}, {10, 20});
  Delete(h, root, 10);
  EXPECT_EQ(LeafKeys(h, a), std::vector<std::uint64_t>{20});
  EXPECT_EQ(LeafKeys(h, b), (std::vector<std::uint64_t>{30, 40}));
  // b's separator rises to 30 while entry 0 keeps 10, since entry 0 acts as minus infinity.
  EXPECT_EQ(Seps(h, root), (std::vector<std::uint64_t>{10, 30}));
  EXPECT_TRUE(CheckPrimaryTree(h, root, kTreeOnly));
  for (std::uint64_t k : {20, 30, 40}) EXPECT_TRUE(BTreePKSearch(root, Key(k), h)) << k;
}

TEST(BtDelete, EmptiedLeafJoinsANeighbourThatCannotLend) {
  // Each neighbour holds one key, so lending would empty it; instead the two join in a, the left
  // page, whichever key was deleted, and b is released.
  struct Case {
    std::uint64_t del;
    std::vector<std::uint64_t> left_after;
  } cases[] = {{20, {10}}, {10, {20}}};
  for (const Case& c : cases) {
    MemHandle h;
    PageId a = BuildLeaf(h, {10}), b = BuildLeaf(h, {20});
    PageId root = BuildRoot(h, {a, b}, {10, 20});
    Delete(h, root, c.del);
    EXPECT_EQ(Children(h, root), std::vector<PageId>{a}) << c.del;
    EXPECT_EQ(LeafKeys(h, a), c.left_after) << c.del;
    EXPECT_FALSE(h.Has(b));
    EXPECT_TRUE(CheckPrimaryTree(h, root, kTreeOnly)) << c.del;
  }
}

TEST(BtDelete, LeafMergesWithTheRightNeighbourWhenTheyFit) {
  MemHandle h;
  PageId a = BuildLeaf(h, {10, 20, 30}), b = BuildLeaf(h, {40, 50}), c = BuildLeaf(h, {60});
  PageId root = BuildRoot(h, {a, b, c}, {10, 40, 60});
  Delete(h, root, 20);  // a has no left neighbour: b joins it
  EXPECT_EQ(LeafKeys(h, a), (std::vector<std::uint64_t>{10, 30, 40, 50}));
  EXPECT_EQ(Children(h, root), (std::vector<PageId>{a, c}));
  // c's PrePage is relinked past the released b.
  EXPECT_EQ(PrePageOf(h.Page(c).data()), a);
  EXPECT_TRUE(CheckPrimaryTree(h, root, kTreeOnly));
}

TEST(BtDelete, UnreadableNodeAfterTheRemovalIsReported) {
  MemHandle h;
  PageId root = InsertRange(h, 0, 1, 1363);
  FaultyHandle f(h);
  f.FailViewsOf(root, 1);  // the view on the way down works, the one afterwards fails
  Result<BTreeDeleteResult> r = BTreePKDelete(root, Key(1000), f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reload node failed");
  EXPECT_FALSE(BTreePKSearch(root, Key(1000), h));  // the removal below is kept
}

TEST(BtDelete, RandomDeletesKeepADepthThreeTreeSound) {
  // Half-size nodes let 240000 keys reach depth three, which is asserted just below.
  testing::FillFactorScope factor(50);
  MemHandle h;
  const std::uint64_t n = 240000;
  PageId root = InsertRange(h, 0, 1, n);
  testing::TreeShape shape;
  ASSERT_TRUE(CheckPrimaryTree(h, root, kTreeOnly, &shape));
  ASSERT_EQ(shape.depth, 3);
  std::vector<std::uint64_t> keys;
  for (std::uint64_t k = 1; k <= n; ++k) keys.push_back(k);
  // A fixed seed gives the same delete order on every run.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  // Delete all but a few hundred keys; runs of neighbours empty whole leaves along the way.
  std::size_t done = 0;
  for (std::uint64_t k : keys) {
    // Stop with 300 keys left; they are the tail of the shuffled order and are searched for at the
    // end.
    if (keys.size() - done == 300) break;
    Delete(h, root, k);
    // A full check every 40000 deletes catches a broken invariant near where it appeared, without
    // checking after each one.
    if (++done % 40000 == 0) {
      ASSERT_TRUE(CheckPrimaryTree(h, root, kTreeOnly)) << done;
    }
  }
  ASSERT_TRUE(CheckPrimaryTree(h, root, kTreeOnly, &shape));
  EXPECT_EQ(shape.entries, 300u);
  EXPECT_EQ(shape.depth, 3);  // the tree never loses height
  for (std::size_t i = done; i < keys.size(); ++i) {
    EXPECT_TRUE(BTreePKSearch(root, Key(keys[i]), h)) << keys[i];
  }
}

}  // namespace
}  // namespace vyke::core
