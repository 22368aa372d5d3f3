/*
 * Tests the header page: its marshaled byte layout and defaults, the description length limit,
 * validation of magic, version and page size, the free-page chain, and page offsets. A Pages map
 * of page images stands in for page reads and writes, so the chain's links can be checked as raw
 * bytes. recyclePage pushes a page on the chain; allocation pops the chain head first and only
 * then takes NextFreePage.
 */
#include "core/storage/header_page.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::Hex;

TEST(HeaderPageTest, NewHeaderHasTheFormatDefaultsAtTheirOffsets) {
  auto h = HeaderPage::newHeader("vyke");
  ASSERT_OK(h);
  HeaderImage img = h->marshalHeader();
  EXPECT_EQ(AsChars(std::span(img).first(4)), "VYKE");
  EXPECT_EQ(LoadLE32(&img[4]), 1u);
  EXPECT_EQ(LoadLE32(&img[8]), 16384u);
  EXPECT_EQ(LoadLE32(&img[12]), 2u);  // NextFreePage
  for (std::size_t off : {16, 20, 40, 44, 56, 60}) EXPECT_EQ(LoadLE32(&img[off]), 0u) << off;
  EXPECT_EQ(LoadLE64(&img[48]), 0u);
  EXPECT_EQ(LoadLE64(&img[64]), 0u);  // NextTxnID
  std::int64_t create = static_cast<std::int64_t>(LoadLE64(&img[24]));
  std::int64_t modify = static_cast<std::int64_t>(LoadLE64(&img[32]));
  EXPECT_GT(create, std::int64_t{1'600'000'000} * 1'000'000'000);  // nanoseconds since 1970
  EXPECT_GE(modify, create);
  // The description starts at offset 328 and is followed by a zero byte.
  EXPECT_EQ(AsChars(std::span(img).subspan(328, 5)), std::string_view("vyke\0", 5));
  EXPECT_OK(h->Validate());
  EXPECT_EQ(HeaderPage::Unmarshal(img), *h);
}

TEST(HeaderPageTest, DescriptionOf512BytesFillsCommentAnd513Fails) {
  std::string d512(512, 'x');
  auto ok = HeaderPage::newHeader(d512);
  ASSERT_OK(ok);
  HeaderImage img = ok->marshalHeader();
  EXPECT_EQ(AsChars(std::span(img).subspan(328, 512)), d512);
  // 512 bytes fill offsets 328 to 839 exactly, so byte 840 stays zero.
  EXPECT_EQ(img[840], std::byte{0});

  auto bad = HeaderPage::newHeader(std::string(513, 'x'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrDescriptionTooLong));
  EXPECT_EQ(bad.error().message(), "描述字符串长度 513 超过最大限制 512");
}

TEST(HeaderPageTest, ValidateRefusesOtherMagicVersionOrPageSize) {
  struct Case {
    const char* name;
    std::size_t off;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"magic", 0, 0x454b5958 /* "XYKE" */}, {"version", 4, 2}, {"page size", 8, 4096}};
  for (const Case& c : cases) {
    HeaderImage img = HeaderPage::newHeader("vyke")->marshalHeader();
    // Each case changes one 32-bit field of an otherwise valid image, so the refusal comes from
    // that field alone.
    StoreLE32(&img[c.off], c.value);
    Status st = HeaderPage::Unmarshal(img).Validate();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(ErrNotDatabase)) << c.name;
  }
}

// Freeing and allocating over a page map standing in for the cache.
struct Pages {
  std::map<PageId, PagePtr> pages;
  PageReader reader() {
    return [this](PageId id) -> Result<PageRef> {
      auto it = pages.find(id);
      // A missing page reads as an error, which the unreadable-chain-head test below relies on.
      if (it == pages.end()) return Error::Msg("no such page");
      return PageRef(it->second);
    };
  }
  PageWriter writer() {
    return [this](PageId id, PagePtr img) { pages[id] = std::move(img); };
  }
};

TEST(HeaderPageTest, FreeChainIsAStackOfBigEndianLinks) {
  HeaderPage h = *HeaderPage::newHeader("vyke");
  h.NextFreePage = 12;
  Pages p;
  h.recyclePage(5, p.writer());
  h.recyclePage(9, p.writer());
  EXPECT_EQ(h.FreePageStart, 9u);
  EXPECT_EQ(h.FreePageCount, 2u);
  // A freed page's first four bytes hold the previous head, big-endian: 9 links to 5, and 5 links
  // to 0, which ends the chain.
  EXPECT_EQ(Hex(std::span(*p.pages[9]).first(4)), "00000005");
  EXPECT_EQ(Hex(std::span(*p.pages[5]).first(4)), "00000000");
  EXPECT_TRUE(std::all_of(p.pages[9]->begin() + 4, p.pages[9]->end(),
                          [](std::byte b) { return b == std::byte{0}; }));

  // Pops run last-in first-out: 9, then 5; with the chain empty, 12 comes from NextFreePage, which
  // becomes 13.
  EXPECT_EQ(h.newPageWithReader(p.reader()), 9u);
  EXPECT_EQ(h.newPageWithReader(p.reader()), 5u);
  EXPECT_EQ(h.FreePageCount, 0u);
  EXPECT_EQ(h.FreePageStart, 0u);
  EXPECT_EQ(h.newPageWithReader(p.reader()), 12u);
  EXPECT_EQ(h.NextFreePage, 13u);
}

TEST(HeaderPageTest, UnreadableChainHeadLeavesTheChainAndUsesAFreshPage) {
  HeaderPage h = *HeaderPage::newHeader("vyke");
  h.NextFreePage = 7;
  h.FreePageStart = 4;
  h.FreePageCount = 1;
  Pages empty;
  // The head, page 4, cannot be read, so the chain stays as it was and page 7 is used.
  EXPECT_EQ(h.newPage(empty.reader()), 7u);
  EXPECT_EQ(h.FreePageStart, 4u);
  EXPECT_EQ(h.FreePageCount, 1u);
  EXPECT_EQ(h.NextFreePage, 8u);
}

TEST(HeaderPageTest, PageOffsets) {
  EXPECT_EQ(PageOffset(1), 4096u);
  EXPECT_EQ(PageOffset(2), 4096u + 16384u);
  EXPECT_EQ(PageOffset(3), 4096u + 2 * 16384u);
  // 0xFFFF * 16384 exceeds 2^32, so the offset must be computed in 64 bits.
  EXPECT_EQ(PageOffset(0x10000), 4096u + 0xFFFFull * 16384u);  // no 32-bit overflow
}

}  // namespace
}  // namespace vyke::core
