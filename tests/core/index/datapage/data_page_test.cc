/*
 * Checks how a data page stores rows and finds, changes and deletes them by key. Each row is kept
 * as a 4-byte little-endian length word followed by the row, whose first 8 bytes are its
 * big-endian key. Appends go after the last record, and a delete marks a record without removing
 * it, so Count keeps deleted records. Lookups walk the records from the 40-byte header up to
 * UseSize, which is clamped to the page. New, Load, Edit and DataPageView::View differ in when a
 * change reaches the handle's cached image, which the last test traces.
 */
#include "core/index/datapage/data_page.h"

#include <gtest/gtest.h>

#include "support/mem_handle.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::B;
using testing::BE64;
using testing::Hex;
using testing::MemHandle;

// A stored row: the key, then `tail`.
Bytes Row(std::uint64_t key, const Bytes& tail = B({0x01, 0xAA})) {
  // The key goes in big-endian, so the bytes sort in the same order as the numbers.
  Bytes r = BE64(key);
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

// A stored row whose first field (bytes 9..16) holds `field`.
Bytes RowWithField(std::uint64_t key, std::uint64_t field) {
  // The 0x01 byte sits at offset 8, which puts the field at offsets 9 through 16.
  Bytes tail = B({0x01});
  Bytes f = BE64(field);
  tail.insert(tail.end(), f.begin(), f.end());
  return Row(key, tail);
}

TEST(DataPage, NewPageReadsBackWithItsHeaderAfterOneAppend) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  Bytes row = Row(0x0102030405060708ULL);
  ASSERT_OK(page.AppendRow(row));
  page.Save();

  const PageImage& img = h.Page(page.PageID());
  // Type 2, PageID, no links, UseSize 40 + 4 + 10, Count 1, MinPK = MaxPK = the key.
  std::string id = Hex({img.data() + 4, 4});
  EXPECT_EQ(Hex({img.data(), 40}), "02000000" + id +
                                       "00000000"
                                       "00000000"
                                       "36000000"
                                       "01000000"
                                       "0102030405060708"
                                       "0102030405060708");
  // The first record begins right after the 40-byte header. Its length word 0x0a gives the row
  // length of 10 (8 key bytes and 2 tail bytes), and the row follows unchanged.
  EXPECT_EQ(Hex({img.data() + 40, 14}),
            "0a000000"
            "0102030405060708"
            "01aa");

  // Loading is asserted to succeed before the result is dereferenced below.
  ASSERT_OK(DataPage::Load(h, page.PageID()));
  Result<DataPage> back = DataPage::Load(h, page.PageID());
  EXPECT_EQ(back->Count(), 1u);
  // DataEnd is UseSize, so 40 + 4 + 10 = 54.
  EXPECT_EQ(back->DataEnd(), 54u);
  EXPECT_EQ(back->MinPK(), 0x0102030405060708ULL);
  EXPECT_EQ(back->GetAllRows(), std::vector<Bytes>{row});
}

TEST(DataPage, MinAndMaxBoundEveryKeyEverAppended) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  // The keys arrive out of order, so each bound has to be widened as rows come in rather than
  // taken from the first or last row.
  for (std::uint64_t k : {5, 3, 9}) ASSERT_OK(page.AppendRow(Row(k)));
  EXPECT_EQ(page.MinPK(), 3u);
  EXPECT_EQ(page.MaxPK(), 9u);
  EXPECT_TRUE(page.DeleteByPK(BE64(3)));
  // The bounds only ever widen, so deleting the smallest key leaves MinPK at 3.
  EXPECT_EQ(page.MinPK(), 3u);
  // A row shorter than 8 bytes is stored and listed but has no key: it moves neither bound and
  // is never matched.
  ASSERT_OK(page.AppendRow(B({0x00, 0x01})));
  EXPECT_EQ(page.MinPK(), 3u);
  EXPECT_EQ(page.MaxPK(), 9u);
  EXPECT_EQ(page.GetAllRows(), (std::vector<Bytes>{Row(5), Row(9), B({0x00, 0x01})}));
  // This 8-byte key would match the short row at offset 0 if its 2 bytes were padded, but a row
  // that cannot hold the whole key at that offset never matches.
  EXPECT_FALSE(page.FindRowByIndexKey(B({0, 1, 0, 0, 0, 0, 0, 0}), 0));
}

TEST(DataPage, EmptyPageFindsNothing) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  EXPECT_TRUE(page.AllDeleted());
  EXPECT_TRUE(page.GetAllRows().empty());
  EXPECT_FALSE(page.FindRowByPK(BE64(1)));
  EXPECT_FALSE(page.FindRowByIndexKey(BE64(1), kFirstFieldOffset));
  EXPECT_FALSE(page.DeleteByPK(BE64(1)));
  // A missing row is reported as the page's own not-found error, which is distinct from
  // ErrNotFound.
  EXPECT_TRUE(page.UpdateByPK(BE64(1), Row(1)).error().Is(errNotFound));
  EXPECT_FALSE(page.UpdateByPK(BE64(1), Row(1)).error().Is(ErrNotFound));
}

TEST(DataPage, FindByKeyStopsAtAGreaterKeyWhileDeleteAndUpdateDoNot) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  ASSERT_OK(page.AppendRow(Row(10)));
  ASSERT_OK(page.AppendRow(Row(5)));
  // The walk meets key 10 first, and since 10 > 5 FindRowByPK stops there, even though row 5 comes
  // later.
  EXPECT_FALSE(page.FindRowByPK(BE64(5)));
  // Searching by index key at the row-key offset does not stop early, so it reaches row 5.
  EXPECT_EQ(page.FindRowByIndexKey(BE64(5), kRowKeyOffset), Row(5));
  ASSERT_OK(page.UpdateByPK(BE64(5), Row(5, B({0x01, 0xBB}))));
  EXPECT_TRUE(page.DeleteByPK(BE64(5)));
  // A record that is already marked deleted is not matched again.
  EXPECT_FALSE(page.DeleteByPK(BE64(5)));  // deleting twice
  EXPECT_EQ(page.GetAllRows(), std::vector<Bytes>{Row(10)});
  EXPECT_FALSE(page.AllDeleted());
  EXPECT_TRUE(page.DeleteByPK(BE64(10)));
  EXPECT_TRUE(page.AllDeleted());
  EXPECT_EQ(page.Count(), 2u);  // deleted records still count
}

TEST(DataPage, UpdateInPlaceOnlyWhenNotLonger) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  ASSERT_OK(page.AppendRow(Row(1, B({0x01, 1, 2, 3, 4, 5}))));
  page.Save();
  const PageId id = page.PageID();

  Result<DataPage> loaded = DataPage::Load(h, id);
  ASSERT_OK(loaded);
  // The replacement is one byte longer than the stored row, so it cannot be written in place.
  Status longer = loaded->UpdateByPK(BE64(1), Row(1, B({0x01, 1, 2, 3, 4, 5, 6})));
  ASSERT_FALSE(longer);
  EXPECT_TRUE(longer.error().Is(errRowTooLarge));
  EXPECT_EQ(longer.error().message(), "row too large, need heap overflow");
  // The refused update leaves the old row unchanged.
  EXPECT_EQ(loaded->GetAllRows(), std::vector<Bytes>{Row(1, B({0x01, 1, 2, 3, 4, 5}))});

  // Three bytes shorter: the new bytes, then zeros up to the old length; the update saves.
  ASSERT_OK(loaded->UpdateByPK(BE64(1), Row(1, B({0x02, 9, 9}))));
  // Reloading from the handle shows that the in-place update reached the store.
  Result<DataPage> again = DataPage::Load(h, id);
  EXPECT_EQ(again->GetAllRows(), std::vector<Bytes>{Row(1, B({0x02, 9, 9, 0, 0, 0}))});
}

TEST(DataPage, IndexKeyEndingExactlyAtTheRowEndIsMatched) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  Bytes row = RowWithField(1, 77);  // 17 bytes: field at 9..16
  ASSERT_EQ(row.size(), 17u);
  ASSERT_OK(page.AppendRow(row));
  EXPECT_EQ(page.FindRowByIndexKey(BE64(77), kFirstFieldOffset), row);
  // At offset 10 the 8-byte key would end at byte 18, one past the 17-byte row, so nothing
  // matches.
  EXPECT_FALSE(page.FindRowByIndexKey(BE64(77), kFirstFieldOffset + 1));
  // The row is found by field 77 and rewritten with field 78. The delete below then finds it only
  // by the new value.
  ASSERT_OK(page.FindAndUpdateByIndexKey(BE64(77), kFirstFieldOffset, RowWithField(1, 78)));
  EXPECT_TRUE(page.DeleteByIndexKey(BE64(78), kFirstFieldOffset));
  EXPECT_TRUE(page.AllDeleted());
}

TEST(DataPage, IsFullAtTheBoundary) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  ASSERT_OK(page.AppendRow(Row(1)));
  // `room` is the row size whose record, together with its 4-byte length word, would end exactly
  // at the page end.
  const std::uint32_t room = static_cast<std::uint32_t>(kPageSize) - 4 - page.DataEnd();
  struct Case {
    std::uint32_t row_size;
    bool full;
  } cases[] = {{room, true}, {room - 1, false}, {0, false}, {0xFFFFFFFFu, true}};
  // A row of exactly `room` bytes already counts as full, and one byte less does not. The largest
  // uint32 size is still reported full.
  for (const Case& c : cases) EXPECT_EQ(page.IsFull(c.row_size), c.full) << c.row_size;
}

TEST(DataPage, RefusesARecordThatDoesNotFitAndNeverWritesPastThePage) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  // The longest stored row fills an empty page exactly.
  Bytes biggest = Row(1, Bytes(kMaxStoredRowSize - 8, std::byte{0x5A}));
  // This row is one byte longer than kMaxStoredRowSize. It is refused, and the count and DataEnd
  // stay as they were.
  Status too_big = page.AppendRow(Row(1, Bytes(kMaxStoredRowSize - 7)));
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().Is(errRowTooLarge));
  EXPECT_EQ(page.Count(), 0u);
  EXPECT_EQ(page.DataEnd(), kDataHdrSize);
  ASSERT_OK(page.AppendRow(biggest));
  // The record has a 4-byte length word and the largest stored row, so after the header it ends
  // exactly at kPageSize.
  EXPECT_EQ(page.DataEnd(), kPageSize);
  // An empty row still needs its 4-byte length word, and no bytes are left.
  EXPECT_FALSE(page.AppendRow(B({})));  // not even an empty record fits now
  EXPECT_EQ(page.FindRowByPK(BE64(1)), biggest);
}

TEST(DataPage, KeysShorterThanEightBytesMatchNothing) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  ASSERT_OK(page.AppendRow(Row(0)));
  const Bytes short_key = B({0, 0, 0});
  EXPECT_FALSE(page.FindRowByPK(short_key));
  EXPECT_FALSE(page.FindRowByIndexKey(short_key, 0));
  EXPECT_FALSE(page.DeleteByPK(short_key));
  EXPECT_FALSE(page.DeleteByIndexKey(short_key, 0));
  EXPECT_TRUE(page.UpdateByPK(short_key, Row(0)).error().Is(errNotFound));
  EXPECT_TRUE(page.FindAndUpdateByIndexKey(short_key, 0, Row(0)).error().Is(errNotFound));
  // The key-0 row survives every call with a short key, so the page is not all deleted.
  EXPECT_FALSE(page.AllDeleted());
}

TEST(DataPage, DamagedLengthWordEndsTheWalk) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  for (std::uint64_t k : {1, 2, 3}) ASSERT_OK(page.AppendRow(Row(k)));
  page.Save();
  PageImage img = h.Page(page.PageID());
  // 40 + 14 is where the second record's length word sits, because the first record takes 4 + 10
  // bytes.
  StoreLE32(img.data() + 40 + 14, 0x7FFFFFF0u);  // the second record claims far too much
  ASSERT_OK(h.SavePage(page.PageID(), img));
  Result<DataPage> back = DataPage::Load(h, page.PageID());
  // The damaged length would run past the page, so the walk stops after row 1 and row 3 is never
  // reached.
  EXPECT_EQ(back->GetAllRows(), std::vector<Bytes>{Row(1)});
  EXPECT_FALSE(back->FindRowByIndexKey(BE64(3), 0));

  // A UseSize beyond the page is clamped: the walk and appends stay inside the image.
  StoreLE32(img.data() + 40 + 14, 10);
  SetUseSize(img.data(), 0xFFFFFFF0u);
  ASSERT_OK(h.SavePage(page.PageID(), img));
  Result<DataPageView> view = DataPageView::View(h, page.PageID());
  // The stored UseSize of 0xFFFFFFF0 is read as kPageSize.
  EXPECT_EQ(view->DataEnd(), kPageSize);
  EXPECT_EQ(view->GetAllRows().size(), 3u);
  Result<DataPage> edit = DataPage::Edit(h, page.PageID());
  // With DataEnd at the page end there is no room left, so the append is refused.
  EXPECT_FALSE(edit->AppendRow(Row(4)));
}

TEST(DataPage, LoadPassesTheReadErrorThrough) {
  MemHandle h;
  // Page 99 was never created, so both the load and the view fail.
  EXPECT_FALSE(DataPage::Load(h, 99));
  EXPECT_FALSE(DataPageView::View(h, 99));
}

TEST(DataPage, ChangesReachTheStoreOnlyAsEachModeSays) {
  MemHandle h;
  DataPage page = DataPage::New(h);
  const PageId id = page.PageID();
  // New builds the page in memory only.
  EXPECT_FALSE(h.Has(id));  // nothing written before Save
  ASSERT_OK(page.AppendRow(Row(1)));
  page.Save();
  // After Save the cache owns the image: a further change works on a copy until the next Save.
  ASSERT_OK(page.AppendRow(Row(2)));
  // The second append went to the copy, so a view still sees one row until the next Save.
  EXPECT_EQ(DataPageView::View(h, id)->Count(), 1u);
  page.Save();
  EXPECT_EQ(DataPageView::View(h, id)->Count(), 2u);

  // A loaded copy changes nothing until saved.
  Result<DataPage> loaded = DataPage::Load(h, id);
  EXPECT_TRUE(loaded->DeleteByPK(BE64(1)));
  // The delete on the loaded copy does not show up in the store.
  EXPECT_EQ(DataPageView::View(h, id)->GetAllRows().size(), 2u);

  // An edited page is the cached page itself; a view taken before keeps its own image.
  Result<DataPageView> before = DataPageView::View(h, id);
  Result<DataPage> edit = DataPage::Edit(h, id);
  EXPECT_TRUE(edit->DeleteByPK(BE64(1)));
  // A delete through Edit changes the cached image directly, with no Save.
  EXPECT_EQ(DataPageView::View(h, id)->GetAllRows(), std::vector<Bytes>{Row(2)});
  // The view taken earlier still sees both rows.
  EXPECT_EQ(before->GetAllRows().size(), 2u);
}

}  // namespace
}  // namespace vyke::core
