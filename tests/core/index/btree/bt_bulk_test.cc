#include <gtest/gtest.h>

#include "core/index/btree/bt_check.h"
#include "core/index/btree/bt_test_util.h"
#include "core/index/btree/bt_tree.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::CheckPrimaryTree;
using testing::Key;
using testing::MemHandle;
using testing::PrimaryTable;

// A data page holding the given stored rows; returns its id.
PageId PageWith(HandleDb& h, const std::vector<Bytes>& rows) {
  DataPage page = DataPage::New(h);
  for (const Bytes& r : rows) EXPECT_TRUE(page.AppendRow(r).has_value());
  page.Save();
  return page.PageID();
}

Bytes Stored(std::uint64_t key, std::uint64_t field) {
  Bytes r = Key(key);
  Bytes img = PrimaryTable::Image(field);
  r.insert(r.end(), img.begin(), img.end());
  return r;
}

PageId Enter(HandleDb& h, PageId root, std::uint64_t key, PageId dp) {
  Result<BTreeInsertResult> r = BTreePKInsert(root, Key(key), dp, h);
  EXPECT_TRUE(r.has_value());
  return r ? r->root : root;
}

TEST(BtBulk, FindLastLeafDPAcceptsThePageOnlyWhileItHasRoom) {
  PrimaryTable t;
  ASSERT_OK(t.Insert(1));
  const PageId dp = GetDataPageIDs(t.h, t.root).at(0);
  const std::uint32_t data_end = DataPageView::View(t.h, dp)->DataEnd();
  const std::uint32_t fits = static_cast<std::uint32_t>(kPageSize) - data_end - 5;
  EXPECT_EQ(FindLastLeafDP(t.h, t.root, fits, Key(2)), std::optional<PageId>(dp));
  EXPECT_FALSE(FindLastLeafDP(t.h, t.root, fits + 1, Key(2)));
  EXPECT_FALSE(FindLastLeafDP(t.h, 0, 10, Key(2)));
}

TEST(BtBulk, GetDataPageIDsListsEachPageOnceInKeyOrder) {
  MemHandle h;
  PageId a = PageWith(h, {Stored(1, 1), Stored(2, 2)});
  PageId b = PageWith(h, {Stored(3, 3), Stored(4, 4)});
  PageId root = 0;
  for (auto [k, dp] :
       std::vector<std::pair<std::uint64_t, PageId>>{{1, a}, {2, a}, {3, b}, {4, b}}) {
    root = Enter(h, root, k, dp);
  }
  EXPECT_EQ(GetDataPageIDs(h, root), (std::vector<PageId>{a, b}));
  EXPECT_TRUE(GetDataPageIDs(h, 0).empty());
}

TEST(BtBulk, ScanAndUpdateFindsTheRowOnAnyPageButNeverGrowsIt) {
  MemHandle h;
  PageId a = PageWith(h, {Stored(1, 1)});
  PageId b = PageWith(h, {Stored(2, 2)});
  PageId root = Enter(h, Enter(h, 0, 1, a), 2, a);  // entry 2 names the wrong page
  root = Enter(h, root, 3, b);
  ASSERT_OK(ScanAndUpdate(root, h, Key(2), Stored(2, 22)));
  EXPECT_EQ(DataPageView::View(h, b)->GetAllRows(), std::vector<Bytes>{Stored(2, 22)});
  Bytes longer = Stored(2, 23);
  longer.push_back(std::byte{0});
  EXPECT_TRUE(ScanAndUpdate(root, h, Key(2), longer).error().Is(ErrNotFound));
  EXPECT_TRUE(ScanAndUpdate(root, h, Key(9), Stored(9, 9)).error().Is(ErrNotFound));
  EXPECT_TRUE(ScanAndUpdate(0, h, Key(2), Stored(2, 2)).error().Is(ErrNotFound));
}

TEST(BtBulk, ScanAndDeleteSavesThePageItEmptiedAndDropsTheStaleEntry) {
  // Row 4 lives on page b, but its entry names page a; the only entry naming b is stale.
  MemHandle h;
  PageId a = PageWith(h, {Stored(1, 1)});
  PageId b = PageWith(h, {Stored(4, 4)});
  PageId root = Enter(h, Enter(h, Enter(h, 0, 1, a), 4, a), 9, b);
  ASSERT_OK(ScanAndDelete(root, h, Key(4), Key(4)));
  // The mark reached the page: the row is gone from every reader of the page.
  EXPECT_TRUE(DataPageView::View(h, b)->GetAllRows().empty());
  EXPECT_FALSE(BTreePKSearch(root, Key(4), h));
  EXPECT_EQ(BTreePKSearch(root, Key(1), h), std::optional<PageId>(a));
  EXPECT_TRUE(ScanAndDelete(root, h, Key(4), Key(4)).error().Is(ErrNotFound));
}

TEST(BtBulk, ScanAndDeleteMatchesTheFirstFieldFirstThenTheRowKey) {
  MemHandle h;
  // Row 1's first field holds 2: a delete for key 2 by first field hits row 1.
  PageId a = PageWith(h, {Stored(1, 2), Stored(2, 5)});
  PageId root = Enter(h, Enter(h, 0, 1, a), 2, a);
  ASSERT_OK(ScanAndDelete(root, h, Key(2), Key(2)));
  EXPECT_EQ(DataPageView::View(h, a)->GetAllRows(), std::vector<Bytes>{Stored(2, 5)});
  EXPECT_FALSE(BTreePKSearch(root, Key(1), h));  // the deleted row's own entry went with it
  EXPECT_TRUE(BTreePKSearch(root, Key(2), h));
  ASSERT_OK(ScanAndDeleteByPK(root, h, Key(2)));
  EXPECT_TRUE(DataPageView::View(h, a)->AllDeleted());
  EXPECT_TRUE(ScanAndDeleteByPK(root, h, Key(2)).error().Is(ErrNotFound));
  EXPECT_TRUE(ScanAndDeleteByPK(0, h, Key(2)).error().Is(ErrNotFound));
}

TEST(BtBulk, ScanAndDeleteKeepsTheEntryOfAnotherLiveRowOfTheKey) {
  // Two live rows with key 5 (a file written by an older release could hold that): deleting the
  // one the entry does not name must leave the entry to the other.
  MemHandle h;
  PageId a = PageWith(h, {Stored(5, 1)});
  PageId b = PageWith(h, {Stored(5, 2)});
  PageId root = Enter(h, Enter(h, 0, 4, a), 5, b);  // entry 4 is stale
  ASSERT_OK(ScanAndDeleteByPK(root, h, Key(5)));    // page a comes first in leaf order
  EXPECT_TRUE(DataPageView::View(h, a)->AllDeleted());
  EXPECT_EQ(BTreePKSearch(root, Key(5), h), std::optional<PageId>(b));
}

}  // namespace
}  // namespace vyke::core
