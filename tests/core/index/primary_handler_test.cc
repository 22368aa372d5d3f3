/*
 * Checks the primary index handler, which keeps each row in a data page as its 8-byte row key
 * followed by the row image, and finds the row's page through a B-tree of row keys. The tests
 * drive insert, search, range scan, update and delete through a PrimaryTable fixture whose `model`
 * map records the stored rows, and they count page views, edits and allocations. After changes,
 * CheckPrimaryTree compares the tree and its pages with that map. Entry ids are passed by
 * reference, so a call that starts or releases the tree can change them.
 */
#include "core/index/primary_handler.h"

#include <gtest/gtest.h>

#include "core/index/btree/bt_check.h"
#include "core/index/btree/bt_test_util.h"
#include "core/index/btree/bt_tree.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::B;
using testing::CheckPrimaryTree;
using testing::FaultyHandle;
using testing::Key;
using testing::PrimaryTable;
using testing::TreeCheckOptions;

::testing::AssertionResult Sound(PrimaryTable& t) {
  // The structural checker also compares every row against `t.model`, so the model must be updated
  // along with each insert or delete made outside the fixture.
  return CheckPrimaryTree(t.h, t.root, TreeCheckOptions{.model = &t.model});
}

TEST(PrimaryHandler, RisingKeysFillOneDataPageAfterTheOther) {
  PrimaryTable t;
  PageId entry = 0;
  // Starting from entry 0, the insert creates the index, writes the new id into `entry` and also
  // returns it.
  Result<PageId> first = t.handler.Insert(t.h, entry, B({}), 1, PrimaryTable::Image(1), 8);
  ASSERT_OK(first);
  EXPECT_NE(*first, 0u);
  EXPECT_EQ(entry, *first);
  t.root = entry;
  // This row was added outside `t.Insert`, so the model entry is taken from a search.
  t.model[1] = *t.handler.Search(t.h, t.root, Key(1), 8);
  for (std::uint64_t k = 2; k <= 2000; ++k) ASSERT_OK(t.Insert(k));
  std::vector<PageId> pages = t.handler.GetDataPageIDs(t.h, t.root);
  // With a 4-byte length word, each record takes 21 bytes, so 40 + 778 × 21 = 16378 bytes. Rows 1
  // to 2000 therefore land as 778, 778 and 444 rows.
  ASSERT_EQ(pages.size(), 3u);  // 778 rows of 17 bytes per page
  EXPECT_EQ(DataPageView::View(t.h, pages[0])->MaxPK(), 778u);
  EXPECT_EQ(DataPageView::View(t.h, pages[1])->MinPK(), 779u);
  EXPECT_TRUE(Sound(t));
}

TEST(PrimaryHandler, SearchReturnsTheStoredRowByRowKey) {
  PrimaryTable t;
  for (std::uint64_t k = 1; k <= 5; ++k) ASSERT_OK(t.Insert(k, PrimaryTable::Image(100 + k)));
  std::optional<Bytes> row = t.handler.Search(t.h, t.root, Key(3), 8);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, t.model.at(3));
  EXPECT_FALSE(t.handler.Search(t.h, t.root, Key(6), 8));
  // A root of 0 stands for an empty index, and the search there finds nothing.
  EXPECT_FALSE(t.handler.Search(t.h, 0, Key(3), 8));
}

// A table whose first column is not the row key: row k holds 3 - k there, so rows 1 and 2 each
// hold the other's key. Lookups, scans and deletes must go by the row key.
TEST(PrimaryHandler, RowsAreMatchedByRowKeyNotByTheirFirstColumn) {
  PrimaryTable t;
  ASSERT_OK(t.Insert(1, PrimaryTable::Image(2)));
  ASSERT_OK(t.Insert(2, PrimaryTable::Image(1)));
  EXPECT_EQ(t.handler.Search(t.h, t.root, Key(1), 8), t.model.at(1));
  std::vector<Bytes> scanned;
  ASSERT_OK(t.handler.RangeScan(t.h, t.root, std::nullopt, std::nullopt, true, true, false,
                                [&](ConstByteSpan r) {
                                  scanned.emplace_back(r.begin(), r.end());
                                  return true;
                                }));
  // The scan returns rows in row-key order, 1 then 2, even though their first columns are 2 and 1.
  EXPECT_EQ(scanned, (std::vector<Bytes>{t.model.at(1), t.model.at(2)}));

  PageId entry = t.root;
  ASSERT_OK(t.handler.Delete(t.h, entry, Key(1), 8, /*pkID=*/0));
  EXPECT_FALSE(t.handler.Search(t.h, t.root, Key(1), 8));
  EXPECT_EQ(t.handler.Search(t.h, t.root, Key(2), 8), t.model.at(2));
  t.model.erase(1);
  EXPECT_TRUE(Sound(t));
}

TEST(PrimaryHandler, DeletingARowRemovesItsEntryAndAnEmptiedPageIsReleased) {
  PrimaryTable t;
  for (std::uint64_t k = 1; k <= 800; ++k) ASSERT_OK(t.Insert(k));
  std::vector<PageId> pages = t.handler.GetDataPageIDs(t.h, t.root);
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_OK(t.Delete(5));
  // The B-tree is searched directly here, showing that the entry itself is gone and not just the
  // row.
  EXPECT_FALSE(BTreePKSearch(t.root, Key(5), t.h));  // not only the page's last row loses its entry
  EXPECT_TRUE(Sound(t));
  // Rows 779 to 800 are everything on the second page, so deleting them empties it and the page is
  // released.
  for (std::uint64_t k = 779; k <= 800; ++k) ASSERT_OK(t.Delete(k));
  EXPECT_FALSE(t.h.Has(pages[1]));
  EXPECT_EQ(t.handler.GetDataPageIDs(t.h, t.root), std::vector<PageId>{pages[0]});
  EXPECT_TRUE(
      CheckPrimaryTree(t.h, t.root, TreeCheckOptions{.all_pages = true, .model = &t.model}));
  // Deleting the same key a second time is not found.
  EXPECT_TRUE(t.Delete(5).error().Is(ErrNotFound));
}

TEST(PrimaryHandler, AReleasedPageReusedByAnotherTableIsNeverReachedAgain) {
  PrimaryTable t;  // two tables in one store: t and u
  for (std::uint64_t k = 1; k <= 3; ++k) ASSERT_OK(t.Insert(k));
  const PageId page = t.handler.GetDataPageIDs(t.h, t.root).at(0);
  for (std::uint64_t k : {1, 2, 3}) ASSERT_OK(t.Delete(k));
  EXPECT_FALSE(t.h.Has(page));
  // The other table's next data page takes the released id.
  PageId other = 0;
  for (std::uint64_t k = 1; k <= 3; ++k) {
    ASSERT_OK(t.handler.Insert(t.h, other, B({}), k, PrimaryTable::Image(900 + k), 8));
  }
  ASSERT_TRUE(t.h.Has(page));
  // None of t's keys can be reached through the reused page.
  for (std::uint64_t k = 1; k <= 3; ++k) EXPECT_FALSE(t.handler.Search(t.h, t.root, Key(k), 8));
  PageId entry = t.root;
  EXPECT_TRUE(t.handler.DeleteByPK(t.h, entry, 2).error().Is(ErrNotFound));
  EXPECT_EQ(t.handler.Search(t.h, other, Key(2), 8).value().at(16), std::byte{0x86});
  EXPECT_TRUE(Sound(t));
}

TEST(PrimaryHandler, ARowThatCannotFitAnyPageIsRefusedWithNothingWritten) {
  PrimaryTable t;
  const std::size_t image_max = kMaxStoredRowSize - 8;  // a stored row filling an empty page
  Bytes too_big(image_max + 1, std::byte{1});
  // The oversized insert is tried twice, once on an empty index and once after one row exists.
  // `root_before` only chooses between the two cases.
  for (PageId root_before : {PageId{0}, PageId{1}}) {
    if (root_before) ASSERT_OK(t.Insert(1));
    const int allocs = t.h.allocs();
    PageId entry = t.root;
    Result<PageId> r = t.handler.Insert(t.h, entry, B({}), 2, too_big, 8);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errRowTooLarge));
    EXPECT_EQ(r.error().message(), "row too large, need heap overflow");
    EXPECT_EQ(entry, t.root);
    // The refused insert allocated no page and left the entry unchanged.
    EXPECT_EQ(t.h.allocs(), allocs);
  }
  // A row of exactly the maximum image size fills an empty page on its own, so it cannot share the
  // first page.
  ASSERT_OK(t.Insert(2, Bytes(image_max, std::byte{1})));  // the largest row gets a page of its own
  EXPECT_EQ(t.handler.GetDataPageIDs(t.h, t.root).size(), 2u);
  EXPECT_TRUE(Sound(t));
}

TEST(PrimaryHandler, KeysShorterThanEightBytesFindAndDeleteNothing) {
  PrimaryTable t;
  for (std::uint64_t k = 0; k <= 3; ++k) ASSERT_OK(t.Insert(k));
  const Bytes short_key = B({0, 0, 0, 0});
  EXPECT_FALSE(t.handler.Search(t.h, t.root, short_key, 4));
  PageId entry = t.root;
  EXPECT_TRUE(t.handler.Delete(t.h, entry, short_key, 4, 0).error().Is(ErrNotFound));
  int calls = 0;
  ASSERT_OK(t.handler.RangeScan(t.h, t.root, short_key, short_key, true, true, false,
                                [&](ConstByteSpan) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Sound(t));
}

TEST(PrimaryHandler, AnInsertOfAPresentRowKeyIsRefusedWithNothingWritten) {
  PrimaryTable t;
  for (std::uint64_t k = 1; k <= 3; ++k) ASSERT_OK(t.Insert(k));
  ASSERT_OK(t.Delete(2));
  const PageId page = t.handler.GetDataPageIDs(t.h, t.root).at(0);
  const PageImage before = t.h.Page(page);
  PageId entry = t.root;
  Result<PageId> r = t.handler.Insert(t.h, entry, B({}), 3, PrimaryTable::Image(33), 8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDuplicateRowKey));
  // The refused insert leaves the data page byte-for-byte identical.
  EXPECT_EQ(t.h.Page(page), before);
  // Key 2 was deleted above, so inserting it again is allowed.
  ASSERT_OK(t.Insert(2, PrimaryTable::Image(22)));  // a deleted key may come back
  EXPECT_TRUE(Sound(t));
}

TEST(PrimaryHandler, UpdateReplacesTheRowInPlace) {
  PrimaryTable t;
  for (std::uint64_t k = 1; k <= 3; ++k) ASSERT_OK(t.Insert(k, PrimaryTable::Image(k, 4)));
  PageId entry = t.root;
  struct Case {
    Bytes image;
    bool ok;
    Bytes stored_after;  // image part
  } cases[] = {
      {PrimaryTable::Image(50, 4), true, PrimaryTable::Image(50, 4)},
      {PrimaryTable::Image(51, 1), true, PrimaryTable::Image(51, 4)},  // zero-filled
      {PrimaryTable::Image(52, 5), false, PrimaryTable::Image(51, 4)},
  };
  // The cases run in order on row 2, so each one starts from the previous result. The refused
  // 5-byte image leaves the zero-filled row from the second case in place.
  for (const Case& c : cases) {
    Status s = t.handler.Update(t.h, entry, B({}), B({}), c.image, 2, 8);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_TRUE(s.error().Is(errRowTooLarge));
    }
    Bytes want = Key(2);
    want.insert(want.end(), c.stored_after.begin(), c.stored_after.end());
    EXPECT_EQ(t.handler.Search(t.h, t.root, Key(2), 8), want);
  }
  EXPECT_EQ(entry, t.root);
  // Row key 9 does not exist.
  EXPECT_TRUE(t.handler.Update(t.h, entry, B({}), B({}), PrimaryTable::Image(9), 9, 8)
                  .error()
                  .Is(ErrNotFound));
  PageId empty = 0;
  // Entry 0 is an empty index.
  EXPECT_TRUE(t.handler.Update(t.h, empty, B({}), B({}), PrimaryTable::Image(9), 1, 8)
                  .error()
                  .Is(ErrNotFound));
}

TEST(PrimaryHandler, DeleteOnAnEmptyIndexOrOfAnAbsentKeyIsNotFound) {
  PrimaryTable t;
  PageId entry = 0;
  EXPECT_TRUE(t.handler.DeleteByPK(t.h, entry, 1).error().Is(ErrNotFound));
  EXPECT_TRUE(t.handler.Delete(t.h, entry, Key(1), 8, 0).error().Is(ErrNotFound));
  ASSERT_OK(t.Insert(1));
  entry = t.root;
  Status s = t.handler.Delete(t.h, entry, Key(7), 8, 0);
  EXPECT_TRUE(s.error().Is(ErrNotFound));
  EXPECT_EQ(s.error().message(), "key not found");
  // pkID, when given, names the row; the index key is then not used.
  ASSERT_OK(t.handler.Delete(t.h, entry, Key(7), 8, /*pkID=*/1));
  EXPECT_FALSE(t.handler.Search(t.h, t.root, Key(1), 8));
}

TEST(PrimaryHandler, DataPageRowsAreStreamedOrCopied) {
  PrimaryTable t;
  for (std::uint64_t k = 1; k <= 10; ++k) ASSERT_OK(t.Insert(k));
  ASSERT_OK(t.Delete(4));
  const PageId page = t.handler.GetDataPageIDs(t.h, t.root).at(0);
  std::vector<Bytes> streamed;
  ASSERT_OK(t.handler.ForEachDataPageRow(t.h, page, [&](ConstByteSpan r) {
    streamed.emplace_back(r.begin(), r.end());
    // The callback returns false after the fifth row, and the walk stops there without failing.
    return streamed.size() < 5;
  }));
  std::vector<Bytes> copied = t.handler.ReadDataPageRows(t.h, page);
  // Ten rows were inserted and key 4 was deleted, so nine remain. Index 3 is therefore key 5.
  ASSERT_EQ(copied.size(), 9u);
  EXPECT_EQ(streamed, std::vector<Bytes>(copied.begin(), copied.begin() + 5));
  EXPECT_EQ(copied[3], t.model.at(5));
  // For a page that does not exist, the copying read gives an empty list, while the streaming read
  // fails.
  EXPECT_TRUE(t.handler.ReadDataPageRows(t.h, 999).empty());
  EXPECT_FALSE(t.handler.ForEachDataPageRow(t.h, 999, [](ConstByteSpan) { return true; }));
}

TEST(PrimaryHandler, ARowWhoseEntryNamesTheWrongPageIsStillDeleted) {
  // An entry left naming a page without its row (as a file from an older release may hold):
  // the delete falls back to looking through every page of the tree.
  PrimaryTable t;
  for (std::uint64_t k = 1; k <= 800; ++k) ASSERT_OK(t.Insert(k));
  std::vector<PageId> pages = t.handler.GetDataPageIDs(t.h, t.root);
  // Row 790 sits on the second page. Its entry is pointed at the first page, which holds only rows
  // 1 to 778.
  Result<BTreeDeleteResult> d = BTreePKDelete(t.root, Key(790), t.h);
  ASSERT_OK(d);
  ASSERT_OK(BTreePKInsert(t.root, Key(790), pages[0], t.h));
  PageId entry = t.root;
  // The wrong page does not hold the row, so the delete falls back to a full walk.
  ASSERT_OK(t.handler.DeleteByPK(t.h, entry, 790));
  t.model.erase(790);
  EXPECT_FALSE(t.handler.Search(t.h, t.root, Key(790), 8));
  EXPECT_TRUE(Sound(t));
}

TEST(PrimaryHandler, LookupsAndAppendsTouchOnlyTheirPath) {
  PrimaryTable t;
  for (std::uint64_t k = 1; k <= 3000; ++k) ASSERT_OK(t.Insert(k));
  // FaultyHandle wraps t.h and counts views per page and edits for the calls made through it.
  FaultyHandle f(t.h);
  PageId entry = t.root;
  ASSERT_TRUE(t.handler.Search(f, entry, Key(1500), 8));
  int views = 0;
  for (PageId id = 1; id < 100; ++id) views += f.views(id);
  EXPECT_EQ(views, 3);  // root, leaf, data page
  ASSERT_OK(t.handler.Insert(f, entry, B({}), 3001, PrimaryTable::Image(3001), 8));
  // Key 3001 is larger than every other key and fits on the last data page, so nothing splits.
  EXPECT_EQ(f.edits(), 2);  // the data page and the leaf, in place
}

}  // namespace
}  // namespace vyke::core
