// The write-order check (support/write_order.h) against hand-made write sequences: the commit's
// order passes, and each sequence that drops one barrier or moves one write ahead is caught with
// the rule it breaks. The crash tests run the real commit under this check.
#include <gtest/gtest.h>

#include "core/storage/wal_test_util.h"
#include "support/write_order.h"

namespace vyke::core {
namespace {

using namespace waltest;
using testing::CrashFileSystem;
using testing::WriteOrderCheck;

// Page 2 holds committed data; the commit below logs a new image of it on page 3.
constexpr PageId kHome = 2;
constexpr PageId kLog = 3;

enum class W {
  kLogPage,    // the log (one page, no mark) on kLog
  kNameLog,    // the header naming the log
  kMark,       // the mark's sector
  kHome,       // the new image of page 2
  kCommitted,  // the committed header, still naming the log
  kClear,      // the header without log pointers
  kGiveBack,   // the log page's free image
  kSync,
};

struct Case {
  const char* name;
  std::vector<W> writes;
  const char* rule;  // the rule the first problem names, "" for none
};

const Case kCases[] = {
    {"the commit's order",
     {W::kLogPage, W::kSync, W::kNameLog, W::kMark, W::kSync, W::kHome, W::kCommitted, W::kSync,
      W::kClear, W::kSync, W::kGiveBack, W::kSync},
     ""},
    {"header names an unsynced log", {W::kLogPage, W::kNameLog}, "O1"},
    // A marked log that no header names commits nothing until one does (O1 orders that header
    // after the log's sync): the writer beside reader processes writes its logs this way.
    {"mark with no header naming the log yet", {W::kLogPage, W::kSync, W::kMark}, ""},
    {"header names a log marked before its sync", {W::kLogPage, W::kMark, W::kNameLog}, "O1"},
    {"home write before the mark is durable",
     {W::kLogPage, W::kSync, W::kNameLog, W::kMark, W::kHome},
     "O3"},
    {"committed header before the mark is durable",
     {W::kLogPage, W::kSync, W::kNameLog, W::kSync, W::kCommitted},
     "O3"},
    {"pointers cleared before the home write is synced",
     {W::kLogPage, W::kSync, W::kNameLog, W::kMark, W::kSync, W::kHome, W::kClear},
     "O4"},
    {"log given back before clearing is durable",
     {W::kLogPage, W::kSync, W::kNameLog, W::kMark, W::kSync, W::kHome, W::kSync, W::kClear,
      W::kGiveBack},
     "O6"},
    {"a home page written outside a commit", {W::kHome}, "O6"},
    {"a log written over the log a header names",
     {W::kLogPage, W::kSync, W::kNameLog, W::kSync, W::kLogPage},
     "O5"},
};

PageImage LogPage() {
  PageImage p{};
  Store8(p.data(), WALIndex);
  StoreLE32(p.data() + kHdrPageIdOff, kLog);
  SetUseSize(p.data(), static_cast<std::uint32_t>(walFirstHdr));
  return p;
}

TEST(WalOrderTest, EachBrokenBarrierIsCaughtByItsRule) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CrashFileSystem fs;
    HeaderPage base;
    {
      auto p = Pager::Open(fs, "db");
      ASSERT_OK(p);
      PageId id = (*p)->NewPage();
      ASSERT_EQ(id, kHome);
      ASSERT_OK((*p)->PutPage(id, MakePage(id, 64, 1)));
      ASSERT_OK((*p)->Close());
    }
    base = HeaderOf(fs.Durable("db"));
    WriteOrderCheck order;
    fs.SetObserver(&order);
    auto f = fs.Open("db", platform::OpenOptions{});
    ASSERT_OK(f);
    HeaderPage named = base;
    named.FreePageStart = 0;  // the chain no longer holds the log page
    named.FreePageCount = 0;
    named.FirstWALPage = named.LastWALPage = kLog;
    named.NextFreePage = std::max(named.NextFreePage, kLog + 1);
    HeaderPage cleared = named;
    cleared.FirstWALPage = cleared.LastWALPage = 0;
    auto header = [&](const HeaderPage& h) { return (*f)->WriteAt(0, h.marshalHeader()); };
    if (base.FreePageStart == kLog) {  // drop the log page from the durable chain first
      ASSERT_OK(header(cleared));
      ASSERT_OK((*f)->Sync());
    }
    for (W w : c.writes) {
      switch (w) {
        case W::kLogPage:
          ASSERT_OK((*f)->WriteAt(PageOffset(kLog), LogPage()));
          break;
        case W::kNameLog:
        case W::kCommitted:
          ASSERT_OK(header(named));
          break;
        case W::kMark: {
          PageImage p = LogPage();
          Store8(p.data() + kWalMarkOff, 1);
          ASSERT_OK((*f)->WriteAt(PageOffset(kLog), std::span<const std::byte>(p).first(512)));
          break;
        }
        case W::kHome:
          ASSERT_OK((*f)->WriteAt(PageOffset(kHome), *MakePage(kHome, 64, 2)));
          break;
        case W::kClear:
          ASSERT_OK(header(cleared));
          break;
        case W::kGiveBack:
          ASSERT_OK((*f)->WriteAt(PageOffset(kLog), *FreePageImage(0)));
          break;
        case W::kSync:
          ASSERT_OK((*f)->Sync());
          break;
      }
    }
    if (std::string(c.rule).empty()) {
      EXPECT_TRUE(order.violations().empty()) << order.violations().front();
    } else {
      ASSERT_FALSE(order.violations().empty());
      EXPECT_EQ(order.violations().front().substr(0, 2), c.rule) << order.violations().front();
    }
  }
}

}  // namespace
}  // namespace vyke::core
