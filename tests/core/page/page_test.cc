#include "core/page/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/page/heap_page.h"
#include "core/types/field_type.h"
#include "support/mem_handle.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::B;

TEST(BytesToString, ReadsUpToTheFirstZeroByte) {
  struct Case {
    Bytes in;
    std::string want;
  } cases[] = {
      {Bytes(24), ""},
      {Bytes(24, std::byte{'x'}), std::string(24, 'x')},
      {B({0x61, 0x62, 0x00, 0x63, 0x64}), "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesToString(c.in), c.want);
}

TEST(IsHighBitSet, IsBitSeven) {
  EXPECT_TRUE(IsHighBitSet(std::uint8_t{0x80}));
  EXPECT_TRUE(IsHighBitSet(std::uint8_t{0x8A}));
  EXPECT_FALSE(IsHighBitSet(std::uint8_t{0x7F}));
}

TEST(ByteOrder, LittleAndBigEndianHelpersRoundTrip) {
  std::byte buf[8] = {};
  StoreLE32(buf, 0x01020304);
  EXPECT_EQ(testing::Hex({buf, 4}), "04030201");
  StoreBE32(buf, 0x01020304);
  EXPECT_EQ(testing::Hex({buf, 4}), "01020304");
  StoreBE64(buf, 0x0102030405060708ULL);
  EXPECT_EQ(LoadBE64(buf), 0x0102030405060708ULL);
  StoreBE16(buf, 0xFFFE);
  EXPECT_EQ(LoadBE16(buf), 0xFFFE);
  StoreLE16(buf, 0x1234);
  EXPECT_EQ(LoadLE16(buf), 0x1234);
}

TEST(PageHdr, WritesTheStoredLayout) {
  PageImage img{};
  PageHdr{5, 7, 8, 9, 32}.Write(img.data());
  EXPECT_EQ(testing::Hex({img.data(), 20}), "0500000007000000080000000900000020000000");
  IndexHead h{PageHdr{5, 7, 0, 0, 44}, 2, 12, 1, 1};
  h.Write(img.data());
  IndexHead r = IndexHead::Read(img.data());
  EXPECT_EQ(r.IndexType, 2);
  EXPECT_EQ(r.EntryLen, 12);
  EXPECT_EQ(r.Count, 1u);
  EXPECT_EQ(r.IsLeaf, 1);
  EXPECT_EQ(r.Hdr.UseSize, 44u);
}

TEST(FieldTypes, RegistrySizes) {
  EXPECT_EQ(GetSize(9), 256);
  EXPECT_EQ(GetSize(10), 12);
  EXPECT_EQ(GetSize(0), 0);
  EXPECT_EQ(GetSize(11), 0);
  EXPECT_EQ(GetSize(0x85), 0);
  EXPECT_EQ(getFieldSize(0x85), 16);
  for (int code = 0; code < 256; ++code) EXPECT_EQ(IsDynamic(code), code == 10) << code;
  EXPECT_EQ(LookupType(6)->Name, "32byte");
}

TEST(FieldTypes, CalcRowSizeSumsWidths) {
  std::vector<FieldInfo> fields{{4, "a"}, {6, "b"}, {4, "c"}, {4, "d"}, {5, "e"}};
  EXPECT_EQ(CalcRowSize(fields), 72);
  fields.push_back({10, "dyn"});
  fields.push_back({0, "unknown"});
  EXPECT_EQ(CalcRowSize(fields), 84);
}

TEST(HeapPage, NewPageHasTypeIdAndUseSize) {
  testing::MemHandle h;
  HeapPage p = HeapPage::NewHeapPage(h, DataOverflowPage);
  PageHdr hdr = PageHdr::Read(p.Get().data());
  EXPECT_EQ(hdr.Type, DataOverflowPage);
  EXPECT_EQ(hdr.PageID, p.page_id());
  EXPECT_EQ(hdr.UseSize, 20u);
  EXPECT_FALSE(h.Has(p.page_id()));  // not written until saved
  ASSERT_OK(p.Save());
  auto loaded = HeapPage::LoadHeapPage(h, p.page_id());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->Get(), p.Get());
  EXPECT_FALSE(HeapPage::LoadHeapPage(h, 999).has_value());
}

}  // namespace
}  // namespace vyke::core

namespace vyke::core {
namespace {

TEST(ChainGuard, StopsEveryLoopAndNoStraightChain) {
  // Walks next[] from page 1 and reports the number of steps until the guard stops it, or -1
  // when the chain ends at 0.
  auto walk = [](const std::vector<PageId>& next) {
    ChainGuard guard;
    int steps = 0;
    for (PageId id = 1; id != 0; id = next[id]) {
      if (!guard.Step(id)) return steps;
      ++steps;
    }
    return -1;
  };
  struct Case {
    std::vector<PageId> next;  // next[id], index 0 unused
    bool loops;
  } cases[] = {
      {{0, 0}, false},                                      // one page
      {{0, 2, 3, 4, 5, 0}, false},                          // straight chain
      {{0, 1}, true},                                       // a page linking to itself
      {{0, 2, 1}, true},                                    // two pages linking to each other
      {{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4}, true},           // a tail, then a loop of seven
  };
  for (const Case& c : cases) {
    int steps = walk(c.next);
    if (c.loops) {
      EXPECT_GE(steps, 1);
      EXPECT_LE(steps, 4 * static_cast<int>(c.next.size()));
    } else {
      EXPECT_EQ(steps, -1);
    }
  }
}

// Page images come from a store of recycled blocks cut out of 2 MiB regions, which gives all
// but two regions back once no image is alive. Images alive at the same time never share bytes,
// whatever the store went through: several regions filled, every image freed (regions given back,
// blocks cut again from the kept ones), half freed and made again, copies among them.
TEST(PageImages, LiveImagesNeverShareBytesAcrossRegionsAndReleases) {
  constexpr std::size_t kImages = 600;  // more than four regions' worth
  std::vector<PagePtr> live;
  std::uint32_t next = 1;
  auto make = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      PagePtr p = i % 3 == 2 ? CopyPageImage(*live.back()) : NewPageImage();
      if (i % 3 != 2) {
        EXPECT_EQ(std::count(p->begin(), p->end(), std::byte{0}),
                  static_cast<std::ptrdiff_t>(kPageSize))
            << "a new image is all zeros";
      }
      live.push_back(std::move(p));
    }
  };
  // Each image holds its own number in every word; any overlap shows as a foreign number.
  auto stamp = [&] {
    for (PagePtr& p : live) {
      const std::uint32_t n = next++;
      for (std::size_t off = 0; off < kPageSize; off += 4) StoreLE32(p->data() + off, n);
    }
  };
  auto check = [&] {
    for (const PagePtr& p : live) {
      const std::uint32_t n = LoadLE32(p->data());
      for (std::size_t off = 0; off < kPageSize; off += 4) {
        ASSERT_EQ(LoadLE32(p->data() + off), n) << "image bytes overwritten by another image";
      }
    }
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    make(kImages);
    stamp();
    check();
    // Every other image freed, then as many made again: freed blocks serve the new ones.
    for (std::size_t i = 0; i < live.size(); i += 2) live[i].reset();
    std::erase(live, nullptr);
    make(kImages / 2);
    stamp();
    check();
    live.clear();  // no image alive: the store gives regions back
  }
}

}  // namespace
}  // namespace vyke::core
