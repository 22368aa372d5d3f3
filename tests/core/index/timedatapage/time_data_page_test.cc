#include "core/index/timedatapage/time_data_page.h"

#include <gtest/gtest.h>

#include "support/mem_handle.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::BE64;
using testing::Hex;

// 12-byte entries (8-byte time, page id) with room for `slots` entries and the 4-byte answer.
struct Entries {
  Bytes bytes;
  int count = 0;
  explicit Entries(std::size_t slots) : bytes(slots * 12 + 4) {}
  void Add(std::uint64_t time, PageId page) {
    StoreBE64(bytes.data() + count * 12, time);
    StoreBE32(bytes.data() + count * 12 + 8, page);
    ++count;
  }
  ConstByteSpan span() const { return ConstByteSpan(bytes.data(), count * 12); }
  ByteSpan area() { return ByteSpan(bytes.data(), count * 12 + 4); }
  std::uint64_t TimeAt(int i) const { return LoadBE64(bytes.data() + i * 12); }
};

// A row image: version byte, the 8-byte time, `payload` bytes of `fill`.
Bytes Row(std::uint64_t time, std::size_t payload, int fill = 0xAB) {
  Bytes r(9 + payload, std::byte(fill));
  r[0] = std::byte{1};
  StoreBE64(r.data() + 1, time);
  return r;
}

TEST(FindDataPageByTime, LocatesTheLastEntryNotAfterTheKey) {
  Entries e(6);
  e.Add(10, 100);
  e.Add(20, 200);
  e.Add(20, 201);  // equal times: the first stands for the newest page
  e.Add(30, 300);
  e.Add(0x8000000000000000ULL, 400);  // entries are kept in byte order: a top-bit time is last
  struct Case {
    std::uint64_t key;
    PageId want;
  } cases[] = {{5, 100},  {10, 100}, {15, 100},  {20, 200},
               {25, 200}, {30, 300}, {999, 300}, {0x8000000000000001ULL, 400}};
  for (const Case& c : cases) {
    EXPECT_EQ(findDataPageByTime(e.span(), 12, e.count, BE64(c.key)), c.want) << c.key;
  }
  EXPECT_EQ(findDataPageByTime(e.span(), 12, 0, BE64(10)), 0u);
}

TEST(TimeDataPage, GrowingTimesFillOnePageThenAskForANewEntry) {
  testing::MemHandle h;
  TimeDataPage tdp;
  auto first = tdp.CreateDataPage(h, BE64(100), 1, Row(100, 3000));
  ASSERT_OK(first);
  // The first row starts with its row key like every other stored row.
  EXPECT_EQ(Hex({h.Page(*first).data() + 44, 8}), Hex(BE64(1)));
  Entries e(2);
  e.Add(100, *first);
  std::uint64_t pk = 2;
  Status s;
  while ((s = tdp.Insert(h, e.area(), 12, 1, BE64(100 + pk), pk, Row(100 + pk, 3000)))) ++pk;
  ASSERT_TRUE(s.error().Is(errNeedNewEntry)) << s.error().Chain();
  EXPECT_EQ(pk, 6u);  // five rows of 3017 bytes fill the page
  PageId fresh = LoadBE32(e.bytes.data() + 12);
  ASSERT_NE(fresh, 0u);
  auto row = DataPageView::View(h, fresh);
  ASSERT_OK(row);
  EXPECT_EQ(row->Count(), 1u);
  EXPECT_EQ(row->MinPK(), 6u);

  auto hit = tdp.Search(h, e.span(), 12, BE64(103));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(LoadBE64(hit->data()), 3u);
  EXPECT_FALSE(tdp.Search(h, e.span(), 12, BE64(106)).has_value());
}

TEST(TimeDataPage, AnEarlierRowGoesToEntryZeroAndLowersItsTime) {
  testing::MemHandle h;
  TimeDataPage tdp;
  auto a = tdp.CreateDataPage(h, BE64(50), 1, Row(50, 10));
  auto b = tdp.CreateDataPage(h, BE64(90), 2, Row(90, 10));
  ASSERT_OK(a);
  ASSERT_OK(b);
  Entries e(3);
  e.Add(50, *a);
  e.Add(90, *b);
  ASSERT_OK(tdp.Insert(h, e.area(), 12, 2, BE64(20), 3, Row(20, 10)));
  EXPECT_EQ(e.TimeAt(0), 20u);
  EXPECT_EQ(e.TimeAt(1), 90u);
  auto page = DataPageView::View(h, *a);
  ASSERT_OK(page);
  EXPECT_EQ(page->Count(), 2u);
}

TEST(TimeDataPage, RefusesWhatCannotBeStoredBeforeWritingAnything) {
  testing::MemHandle h;
  TimeDataPage tdp;
  Entries e(1);
  // Too large for an empty data page: 40 + 4 + (8 + 9 + 16323) reaches the page end.
  EXPECT_TRUE(tdp.Insert(h, e.area(), 12, 0, BE64(1), 1, Row(1, 16323)).error().Is(errRowTooLarge));
  EXPECT_TRUE(tdp.CreateDataPage(h, BE64(1), 1, Row(1, 16323)).error().Is(errRowTooLarge));
  // No room for the answer.
  EXPECT_FALSE(tdp.Insert(h, ByteSpan(e.bytes.data(), 0), 12, 0, BE64(1), 1, Row(1, 1)));
  // A key shorter than the time.
  EXPECT_TRUE(tdp.Insert(h, e.area(), 12, 0, Bytes(3), 1, Row(1, 1)).error().Is(errShortIndexKey));
  EXPECT_EQ(h.allocs(), 0);
  // The largest row that fits is stored.
  ASSERT_TRUE(
      tdp.Insert(h, e.area(), 12, 0, BE64(1), 1, Row(1, 16322)).error().Is(errNeedNewEntry));
  EXPECT_EQ(h.allocs(), 1);
}

TEST(TimeDataPage, DeleteUpdateAndTheEmptiedPage) {
  testing::MemHandle h;
  TimeDataPage tdp;
  auto a = tdp.CreateDataPage(h, BE64(10), 1, Row(10, 20));
  auto b = tdp.CreateDataPage(h, BE64(20), 2, Row(20, 20));
  ASSERT_OK(a);
  ASSERT_OK(b);
  Entries e(2);
  e.Add(10, *a);
  e.Add(20, *b);
  ASSERT_OK(tdp.Insert(h, e.area(), 12, 2, BE64(25), 3, Row(25, 20)));

  EXPECT_OK(tdp.Update(h, e.area().first(24), 12, BE64(25), 3, Row(25, 5, 0x11)));
  auto hit = tdp.Search(h, e.span(), 12, BE64(25));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)[17], std::byte{0x11});
  EXPECT_EQ(hit->size(), 8u + 9u + 20u);  // in place: zeros up to the old length
  EXPECT_TRUE(
      tdp.Update(h, e.area().first(24), 12, BE64(25), 3, Row(25, 21)).error().Is(errRowTooLarge));
  EXPECT_TRUE(
      tdp.Update(h, e.area().first(24), 12, BE64(25), 3, Row(26, 1)).error().Is(errTimeChanged));
  EXPECT_TRUE(
      tdp.Update(h, e.area().first(24), 12, BE64(25), 9, Row(25, 1)).error().Is(errRowNotFound));

  // Deleting a row of a page that keeps rows leaves the entry.
  auto kept = tdp.Delete(h, e.area().first(24), 12, BE64(20), 2);
  ASSERT_OK(kept);
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(tdp.Delete(h, e.area().first(24), 12, BE64(20), 2).error().Is(errRowNotFound));
  // Deleting the last live row gives the page back and removes its entry.
  auto gone = tdp.Delete(h, e.area().first(24), 12, BE64(10), 0);
  ASSERT_OK(gone);
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(h.Has(*a));
  EXPECT_EQ(e.TimeAt(0), 20u);
  EXPECT_EQ(Hex({e.bytes.data() + 12, 12}), std::string(24, '0'));
}

}  // namespace
}  // namespace vyke::core
