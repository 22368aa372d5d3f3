#include "core/storage/wal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <set>

#include "core/storage/wal_test_util.h"

namespace vyke::core {
namespace {

using namespace waltest;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::MemFileSystem;

class WalTest : public ::testing::Test {
 protected:
  std::unique_ptr<Pager> Open(PagerOptions opts = {}) {
    auto p = Pager::Open(fault_, "db", opts);
    EXPECT_TRUE(p.has_value()) << p.error().Chain();
    return p ? std::move(*p) : nullptr;
  }
  // Allocates a page and stores `img` (its id patched in) as its content.
  PageId Put(Pager& p, std::uint32_t use, std::uint32_t seed) {
    PageId id = p.NewPage();
    EXPECT_OK(p.PutPage(id, MakePage(id, use, seed)));
    return id;
  }
  Bytes Disk() { return mem_.Contents("db"); }

  MemFileSystem mem_;
  FaultFileSystem fault_{mem_};
};

TEST_F(WalTest, FreshFileCommitsPageTwoAndCutsItsLogPagesOffAtClose) {
  auto p = Open();
  EXPECT_EQ(Put(*p, 100, 1), 2u);
  ASSERT_OK(p->Commit());
  EXPECT_EQ(p->spares(), (std::vector<PageId>{3, 4}));
  EXPECT_EQ(Disk().size(), PageOffset(5));
  ASSERT_OK(p->Close());
  // The log pages were the file's tail: the header stops before them and the file ends there.
  HeaderPage h = HeaderOf(Disk());
  EXPECT_EQ(h.FreePageStart, 0u);
  EXPECT_EQ(h.FreePageCount, 0u);
  EXPECT_EQ(h.NextFreePage, 3u);
  EXPECT_EQ(h.NextTxnID, 1u);
  EXPECT_EQ(h.FirstWALPage, 0u);
  EXPECT_EQ(Disk().size(), PageOffset(3));
  EXPECT_EQ(PageOf(Disk(), 2), *MakePage(2, 100, 1));  // home writes keep the whole image
}

// A failed cut (or a crash that loses it) leaves the file longer than the durable header says:
// the surplus is named by nothing, the file opens as it is and the next Close cuts it.
TEST_F(WalTest, FileLongerThanItsHeaderAfterAFailedCutOpensAndIsCutNextTime) {
  auto p = Open();
  Put(*p, 100, 1);
  ASSERT_OK(p->Commit());
  fault_.FailAt(FaultOp::kWrite, 2);  // the header is write 1, the truncate write 2
  EXPECT_FALSE(p->Close());
  fault_.Disarm();
  EXPECT_EQ(HeaderOf(Disk()).NextFreePage, 3u);
  EXPECT_EQ(Disk().size(), PageOffset(5));
  p = Open();
  ASSERT_TRUE(p);
  EXPECT_EQ(PageAccountingProblem(*p, {2}), "");
  auto v = p->ViewPage(2);
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, *MakePage(2, 100, 1));
  ASSERT_OK(p->PutPage(2, MakePage(2, 100, 2)));
  ASSERT_OK(p->Commit());
  ASSERT_OK(p->Close());
  EXPECT_EQ(Disk().size(), PageOffset(HeaderOf(Disk()).NextFreePage));
}

// Spares inside the file go onto the chain; only the run of them that ends the file is cut off.
TEST_F(WalTest, CloseCutsOnlyTheSparesThatEndTheFile) {
  auto p = Open();
  std::vector<PageId> ids;
  for (std::uint32_t i = 0; i < 6; ++i) ids.push_back(Put(*p, 64, i));  // pages 2..7
  ASSERT_OK(p->Commit());  // log: 8..
  ASSERT_OK(p->Close());
  ASSERT_EQ(HeaderOf(Disk()).NextFreePage, 8u);
  // Free three pages inside the file, then commit one change: its log takes the freed pages
  // (through a durable header) and then fresh ids at the end; live page 7 sits between them.
  p = Open();
  for (PageId id : {3u, 4u, 5u}) p->FreePage(id);
  ASSERT_OK(p->Commit());
  ASSERT_OK(p->Close());
  p = Open();
  ASSERT_OK(p->PutPage(2, MakePage(2, 64, 99)));
  ASSERT_OK(p->Commit());
  std::vector<PageId> spares = p->spares();
  const PageId end_before = p->header().NextFreePage;
  ASSERT_OK(p->Close());
  HeaderPage h = HeaderOf(Disk());
  EXPECT_EQ(Disk().size(), PageOffset(h.NextFreePage));
  EXPECT_LE(h.NextFreePage, end_before);
  std::size_t cut = 0;
  for (PageId id : spares) cut += id >= h.NextFreePage ? 1 : 0;
  EXPECT_EQ(h.NextFreePage + cut, end_before);
  p = Open();
  ASSERT_TRUE(p);
  EXPECT_EQ(PageAccountingProblem(*p, {2, 6, 7}), "");
  auto v = p->ViewPage(2);
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, *MakePage(2, 64, 99));
}

// A table that grows commit by commit: each transaction's new pages take the last log's pages
// first, so each log lands past the data and Close cuts the last one off; the file ends with no
// free page. A rolled-back allocation gives its spare back.
TEST_F(WalTest, GrowingDataReusesTheLastLogSoCloseLeavesNoFreePages) {
  auto p = Open();
  std::set<PageId> live;
  std::uint32_t seed = 1;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<PageId> spares = p->spares();
    for (int i = 0; i < 12; ++i) live.insert(Put(*p, 64, seed++));
    for (std::size_t i = 0; i < std::min<std::size_t>(12, spares.size()); ++i) {
      EXPECT_TRUE(live.count(spares[i])) << "spare " << spares[i] << " not reused";
    }
    p->BeginUndoLevel();
    const PageId undone = p->NewPage();
    p->RollbackUndoLevel();
    EXPECT_EQ(p->NewPage(), undone);  // the same page again, not lost
    live.insert(undone);
    ASSERT_OK(p->PutPage(undone, MakePage(undone, 64, seed++)));
    ASSERT_OK(p->Commit());
    EXPECT_EQ(PageAccountingProblem(*p, live), "");
    for (PageId s : p->spares()) EXPECT_GT(s, *live.rbegin()) << "log page below the data";
  }
  ASSERT_OK(p->Close());
  HeaderPage h = HeaderOf(Disk());
  EXPECT_EQ(h.FreePageCount, 0u);
  EXPECT_EQ(h.NextFreePage, *live.rbegin() + 1);
  EXPECT_EQ(Disk().size(), PageOffset(h.NextFreePage));
  p = Open();
  EXPECT_EQ(PageAccountingProblem(*p, live), "");
}

TEST_F(WalTest, CommitOfThreePagesWritesFourLogPagesInTheFormatsLayout) {
  auto p = Open();
  for (std::uint32_t i = 0; i < 3; ++i) Put(*p, 100 + i, i);
  ASSERT_OK(p->Commit());
  ASSERT_EQ(p->spares(), (std::vector<PageId>{5, 6, 7, 8}));
  Bytes disk = Disk();
  std::vector<PageImage> log;
  for (PageId id : p->spares()) log.push_back(PageOf(disk, id));
  const std::byte* first = log[0].data();
  EXPECT_EQ(PageTypeOf(first), WALIndex);
  EXPECT_EQ(PageIdOf(first), 5u);
  EXPECT_EQ(PrePageOf(first), 0u);
  EXPECT_EQ(LoadLE64(first + 20), 0u);  // the first commit of a new file has transaction id 0
  EXPECT_EQ(LoadLE32(first + 28), 4u);  // total entries
  EXPECT_EQ(Load8(first + 32), 1);      // committed
  EXPECT_EQ(LoadLE32(first + 33), 6u);
  EXPECT_EQ(LoadLE16(first + 37), 1u);
  std::set<PageId> logged_ids;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::byte* pg = log[k].data();
    bool is_first = k == 0;
    std::size_t e = is_first ? 39 : 26;
    PageId id = LoadLE32(pg + e);
    std::uint32_t len = LoadLE32(pg + e + 4);
    logged_ids.insert(id);
    EXPECT_EQ(UseSizeOf(pg), e + 12 + len) << k;
    EXPECT_EQ(LoadLE32(pg + e + 8), crc32(0, reinterpret_cast<const Bytef*>(pg + e + 12), len));
    if (!is_first) {
      EXPECT_EQ(PrePageOf(pg), 5u + k - 1);
      EXPECT_EQ(LoadLE32(pg + 20), k == 3 ? 0u : 5u + k + 1);
      EXPECT_EQ(LoadLE16(pg + 24), 1u);
    }
    if (k == 3) {
      EXPECT_EQ(id, 0u);  // the header entry comes last
      EXPECT_EQ(len, 4096u);
    } else {
      EXPECT_EQ(len, 100u + (id - 2));  // UseSize
    }
  }
  EXPECT_EQ(logged_ids, (std::set<PageId>{0, 2, 3, 4}));
  HeaderPage h = HeaderOf(disk);
  EXPECT_EQ(h.FirstWALPage, 0u);
  EXPECT_EQ(h.LastWALPage, 0u);
  EXPECT_EQ(h.NextTxnID, 1u);
}

// Full pages do not fit one log page; their tails travel together on one continuation page
// between the last page entry and the header entry, so n full pages take n + 2 log pages.
TEST_F(WalTest, TailsOfFullPagesShareOneContinuationPage) {
  auto p = Open();
  for (std::uint32_t i = 0; i < 3; ++i) Put(*p, 16360, i);  // pages 2, 3, 4
  ASSERT_OK(p->Commit());
  ASSERT_EQ(p->spares(), (std::vector<PageId>{5, 6, 7, 8, 9}));
  Bytes disk = Disk();
  EXPECT_EQ(LoadLE32(PageOf(disk, 5).data() + 28), 4u);  // total entries: three pages, header
  Bytes expected_tails;  // in log order (the order of the dirty set)
  std::set<PageId> logged_ids;
  for (PageId k = 0; k < 3; ++k) {
    const PageImage log = PageOf(disk, 5 + k);
    std::size_t e = k == 0 ? 39 : 26;
    PageId id = LoadLE32(log.data() + e);
    logged_ids.insert(id);
    EXPECT_EQ(LoadLE32(log.data() + e + 4), 16360u);
    EXPECT_EQ(UseSizeOf(log.data()), kPageSize);  // the entry fills its page
    const PageImage home = *MakePage(id, 16360, id - 2);
    std::size_t here = kPageSize - e - 12;
    EXPECT_TRUE(std::equal(home.begin(), home.begin() + here, log.begin() + e + 12));
    expected_tails.insert(expected_tails.end(), home.begin() + here, home.begin() + 16360);
  }
  EXPECT_EQ(logged_ids, (std::set<PageId>{2, 3, 4}));
  const PageImage cont = PageOf(disk, 8);
  EXPECT_EQ(PrePageOf(cont.data()), 7u);
  EXPECT_EQ(LoadLE32(cont.data() + 20), 9u);
  EXPECT_EQ(LoadLE16(cont.data() + 24), 0u);             // no entries
  EXPECT_EQ(LoadLE32(cont.data() + 12), 27u + 14 + 14);  // C: the three tails
  EXPECT_EQ(UseSizeOf(cont.data()), 26u + 55);
  EXPECT_TRUE(std::equal(expected_tails.begin(), expected_tails.end(), cont.begin() + 26));
  EXPECT_EQ(LoadLE32(PageOf(disk, 9).data() + 26), 0u);  // then the header entry
}

// A log whose continuation page follows its own entry at once (each tail alone) is replayed the
// same: readers fill overlong entries oldest first from whatever continuation page comes next.
TEST_F(WalTest, TailRightAfterItsEntryIsReplayed) {
  auto p = Open();
  PageId a = Put(*p, 64, 1);
  PageId b = Put(*p, 64, 2);
  ASSERT_OK(p->Commit());
  p.reset();
  // A marked log on five fresh pages: a's entry, a's tail, b's entry, b's tail, the header.
  const PageImage ia = *MakePage(a, 16384, 7);
  const PageImage ib = *MakePage(b, 16360, 8);
  Bytes disk = Disk();
  HeaderPage h = HeaderOf(disk);
  const PageId first = h.NextFreePage;
  std::vector<PageImage> log(5);
  for (auto& pg : log) pg.fill(std::byte{0});
  for (std::size_t k = 0; k < log.size(); ++k) {
    std::byte* pg = log[k].data();
    Store8(pg, WALIndex);
    StoreLE32(pg + 4, first + static_cast<PageId>(k));
    PageId next = k + 1 < log.size() ? first + static_cast<PageId>(k) + 1 : 0;
    if (k == 0) {
      StoreLE32(pg + 28, 3);
      Store8(pg + 32, 1);
      StoreLE32(pg + 33, next);
    } else {
      StoreLE32(pg + 8, first + static_cast<PageId>(k) - 1);
      StoreLE32(pg + 20, next);
    }
  }
  auto entry = [&](std::byte* pg, std::size_t e, PageId id, const std::byte* img,
                   std::uint32_t len) {
    StoreLE16(pg + (e == 39 ? 37 : 24), 1);
    StoreLE32(pg + e, id);
    StoreLE32(pg + e + 4, len);
    StoreLE32(pg + e + 8,
              static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(img), len)));
    std::size_t here = std::min<std::size_t>(len, kPageSize - e - 12);
    std::copy_n(img, here, pg + e + 12);
    SetUseSize(pg, static_cast<std::uint32_t>(e + 12 + here));
    return here;
  };
  auto tail = [&](std::byte* pg, const std::byte* from, std::size_t n) {
    StoreLE32(pg + 12, static_cast<std::uint32_t>(n));
    std::copy_n(from, n, pg + 26);
    SetUseSize(pg, static_cast<std::uint32_t>(26 + n));
  };
  std::size_t here_a = entry(log[0].data(), 39, a, ia.data(), 16384);
  tail(log[1].data(), ia.data() + here_a, 16384 - here_a);
  std::size_t here_b = entry(log[2].data(), 26, b, ib.data(), 16360);
  tail(log[3].data(), ib.data() + here_b, 16360 - here_b);
  HeaderPage logged = h;
  logged.NextFreePage = first + 5;
  logged.FirstWALPage = first;
  logged.LastWALPage = first + 4;
  HeaderImage himg = logged.marshalHeader();
  entry(log[4].data(), 26, 0, himg.data(), 4096);
  disk.resize(PageOffset(first + 5));
  for (std::size_t k = 0; k < log.size(); ++k) {
    std::copy(log[k].begin(), log[k].end(), disk.begin() + PageOffset(first + k));
  }
  std::copy(himg.begin(), himg.end(), disk.begin());  // the header naming the log
  mem_.SetBytes("db", disk);
  auto q = Open();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(PageOf(Disk(), a), AsLogged(ia));
  EXPECT_EQ(PageOf(Disk(), b), AsLogged(ib));
  EXPECT_EQ(HeaderOf(Disk()).FirstWALPage, 0u);
}

// Commits once (the base), then changes pages and commits again with the first home write failing:
// the mark is durable, so reopening replays the second commit from the log.
TEST_F(WalTest, CommittedLogIsReplayedWithZerosBehindStoredLengths) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> uses;  // UseSize of each page of the second commit
  };
  const Case cases[] = {
      {"UseSize 200", {200}},
      {"five entries", {300, 400, 500, 600}},
      {"overlong images", {0, 16360, 16376, 16384, 16346, 16347}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem_.SetBytes("db", {});
    fault_.Disarm();
    auto p = Open();
    std::vector<PageId> ids;
    for (std::size_t i = 0; i < c.uses.size(); ++i) ids.push_back(Put(*p, 64, 100 + i));
    ASSERT_OK(p->Commit());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_OK(p->PutPage(ids[i], MakePage(ids[i], c.uses[i], 200 + i)));
    }
    // Log pages, then the named header and the mark, then the first home write.
    // One log page per entry (the header's included), and the overlong images' tails together
    // on continuation pages.
    std::size_t tails = 0;
    for (std::size_t i = 0; i < c.uses.size(); ++i) {
      std::size_t len = StoredLength(*MakePage(1, c.uses[i], 0));
      std::size_t room = i == 0 ? kWalFirstRoom : kWalContRoom;
      if (len > room) tails += len - room;
    }
    std::size_t log_pages = c.uses.size() + 1 + (tails + kWalContBytes - 1) / kWalContBytes;
    fault_.FailAt(FaultOp::kWrite, static_cast<int>(log_pages) + 3, /*sticky=*/true);
    Status st = p->Commit();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(testing::ErrInjected));
    EXPECT_FALSE(p->Close());  // a failed store reports its failure
    p.reset();
    fault_.Disarm();
    Bytes before = Disk();
    EXPECT_NE(HeaderOf(before).FirstWALPage, 0u);
    if (c.uses.size() == 1) {
      const PageImage first = PageOf(before, HeaderOf(before).FirstWALPage);
      EXPECT_EQ(LoadLE32(first.data() + 39 + 4), 200u);
      EXPECT_EQ(UseSizeOf(first.data()), 39u + 12 + 200);
    }
    auto q = Open();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(PageOf(Disk(), ids[i]), AsLogged(*MakePage(ids[i], c.uses[i], 200 + i))) << i;
    }
    HeaderPage h = HeaderOf(Disk());
    EXPECT_EQ(h.FirstWALPage, 0u);
    EXPECT_EQ(h.NextTxnID, 2u);
    EXPECT_EQ(h.FreePageCount, log_pages + 0u);  // the replayed log went back to the chain
    EXPECT_EQ(h, q->header());
  }
}

TEST_F(WalTest, UnmarkedLogIsGivenBackWithoutTouchingHomePages) {
  auto p = Open();
  PageId id = Put(*p, 64, 1);
  ASSERT_OK(p->Commit());
  PageImage base_page = PageOf(Disk(), id);
  ASSERT_OK(p->PutPage(id, MakePage(id, 64, 2)));
  fault_.FailAt(FaultOp::kWrite, 4, true);  // 2 log pages, the named header, then the mark
  ASSERT_FALSE(p->Commit());
  p.reset();
  fault_.Disarm();
  HeaderPage named = HeaderOf(Disk());
  ASSERT_EQ(named.FirstWALPage, 3u);  // the spares of the base commit
  auto q = Open();
  PageImage now = PageOf(Disk(), id);
  EXPECT_TRUE(std::equal(now.begin(), now.end(), base_page.begin()));
  HeaderPage h = HeaderOf(Disk());
  EXPECT_EQ(h.FirstWALPage, 0u);
  EXPECT_EQ(h.FreePageStart, 4u);
  EXPECT_EQ(h.FreePageCount, 2u);
  EXPECT_EQ(h.NextTxnID, 1u);
}

TEST_F(WalTest, DamagedCommittedLogRefusesToOpenAndChangesNothing) {
  auto p = Open();
  for (int i = 0; i < 3; ++i) Put(*p, 64, i);
  ASSERT_OK(p->Commit());
  for (PageId id = 2; id <= 4; ++id) ASSERT_OK(p->PutPage(id, MakePage(id, 64, 9)));
  fault_.FailAt(FaultOp::kWrite, 7, true);  // 4 log pages, header, mark, first home write
  ASSERT_FALSE(p->Commit());
  p.reset();
  fault_.Disarm();
  Bytes disk = Disk();
  PageId third = HeaderOf(disk).FirstWALPage + 2;
  disk[PageOffset(third) + 26 + 12 + 30] ^= std::byte{1};  // the third entry's image
  mem_.SetBytes("db", disk);
  auto q = Pager::Open(mem_, "db");
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(ErrWalDamaged)) << q.error().Chain();
  EXPECT_EQ(Disk(), disk);
}

// A log written in the format's older order: the header image is taken before the log pages are
// allocated (from the free chain), so the logged image does not name the log.
class OlderOrderLogTest : public WalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OlderOrderLogTest, IsReplayedWhenMarkedAndDiscardedOtherwise) {
  bool marked = GetParam();
  {
    auto p = Open();
    Put(*p, 64, 1);  // page 2
    PageId a = Put(*p, 64, 2);
    PageId b = Put(*p, 64, 3);
    ASSERT_OK(p->Commit());
    p->FreePage(a);
    p->FreePage(b);
    ASSERT_OK(p->Commit());
    ASSERT_OK(p->Close());  // chain: 4 -> 3; the log pages past them are cut off
  }
  Bytes disk = Disk();
  HeaderPage h = HeaderOf(disk);
  PagePtr newer = MakePage(2, 64, 2);
  HeaderImage logged_header = h.marshalHeader();  // taken first: FirstWALPage 0
  auto read_disk = [&](PageId id) -> Result<PageRef> {
    PagePtr img = NewPageImage();
    *img = PageOf(disk, id);
    return PageRef(img);
  };
  PageId l1 = h.newPageWithReader(read_disk);
  PageId l2 = h.newPageWithReader(read_disk);
  ASSERT_EQ(l1, 4u);
  ASSERT_EQ(l2, 3u);
  auto put_entry = [](PageImage& pg, std::size_t off, PageId id, const std::byte* img,
                      std::uint32_t len) {
    StoreLE32(pg.data() + off, id);
    StoreLE32(pg.data() + off + 4, len);
    StoreLE32(pg.data() + off + 8, crc32(0, reinterpret_cast<const Bytef*>(img), len));
    std::copy_n(img, len, pg.data() + off + 12);
    SetUseSize(pg.data(), static_cast<std::uint32_t>(off + 12 + len));
  };
  PageImage a{}, b{};
  Store8(a.data(), WALIndex);
  StoreLE32(a.data() + 4, l1);
  StoreLE64(a.data() + 20, 1);
  StoreLE32(a.data() + 28, 2);
  Store8(a.data() + 32, marked ? 1 : 0);
  StoreLE32(a.data() + 33, l2);
  StoreLE16(a.data() + 37, 1);
  put_entry(a, 39, 2, newer->data(), 64);
  Store8(b.data(), WALIndex);
  StoreLE32(b.data() + 4, l2);
  StoreLE32(b.data() + 8, l1);
  StoreLE16(b.data() + 24, 1);
  put_entry(b, 26, 0, logged_header.data(), 4096);
  std::copy(a.begin(), a.end(), disk.begin() + static_cast<std::ptrdiff_t>(PageOffset(l1)));
  std::copy(b.begin(), b.end(), disk.begin() + static_cast<std::ptrdiff_t>(PageOffset(l2)));
  h.FirstWALPage = l1;
  h.LastWALPage = l2;
  HeaderImage named = h.marshalHeader();
  std::copy(named.begin(), named.end(), disk.begin());
  mem_.SetBytes("db", disk);

  auto p = Open();
  ASSERT_TRUE(p);
  Bytes after = Disk();
  EXPECT_EQ(PageOf(after, 2), marked ? AsLogged(*newer) : PageOf(disk, 2));
  HeaderPage out = HeaderOf(after);
  EXPECT_EQ(out.FirstWALPage, 0u);
  EXPECT_EQ(out.NextFreePage, 5u);
  // The log pages are back on the chain exactly once: 3 -> 4 -> end.
  EXPECT_EQ(out.FreePageStart, 3u);
  EXPECT_EQ(out.FreePageCount, 2u);
  EXPECT_EQ(LoadBE32(PageOf(after, 3).data()), 4u);
  EXPECT_EQ(LoadBE32(PageOf(after, 4).data()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mark, OlderOrderLogTest, ::testing::Bool());

TEST_F(WalTest, UnmarkedLogWalkStopsAtForeignPagesAndLeaksRatherThanFreeTwice) {
  struct Case {
    const char* name;
    PageId link;  // what the first log page's next link is changed to
  };
  // The log of the second commit is pages 3, 4 (spares); NextFreePage is 5.
  const Case cases[] = {{"cycle", 3}, {"past NextFreePage", 9}, {"live page", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem_.SetBytes("db", {});
    fault_.Disarm();
    auto p = Open();
    PageId id = Put(*p, 64, 1);
    ASSERT_OK(p->Commit());
    ASSERT_OK(p->PutPage(id, MakePage(id, 64, 2)));
    fault_.FailAt(FaultOp::kWrite, 4, true);  // the mark
    ASSERT_FALSE(p->Commit());
    p.reset();
    fault_.Disarm();
    Bytes disk = Disk();
    StoreLE32(disk.data() + PageOffset(3) + 33, c.link);
    mem_.SetBytes("db", disk);
    auto q = Open();
    ASSERT_TRUE(q);
    HeaderPage h = HeaderOf(Disk());
    EXPECT_EQ(h.FirstWALPage, 0u);
    EXPECT_EQ(h.FreePageCount, 0u);  // the walk did not reach LastWALPage: leaked, not freed
    EXPECT_EQ(h.FreePageStart, 0u);
    EXPECT_EQ(PageOf(Disk(), 2), PageOf(disk, 2));
  }
}

TEST_F(WalTest, FileOf4096ZeroBytesOpensAsNew) {
  mem_.SetBytes("db", Bytes(4096, std::byte{0}));
  auto p = Open();
  ASSERT_TRUE(p);
  HeaderPage h = HeaderOf(Disk());
  EXPECT_OK(h.Validate());
  EXPECT_EQ(h.NextFreePage, 2u);
  EXPECT_EQ(h.TablePage, 0u);
}

TEST_F(WalTest, CommitWithNothingChangedWritesNothing) {
  auto p = Open();
  Put(*p, 64, 1);
  ASSERT_OK(p->Commit());
  Bytes before = Disk();
  fault_.Disarm();
  ASSERT_OK(p->Commit());
  EXPECT_EQ(fault_.count(FaultOp::kWrite), 0);
  EXPECT_EQ(p->header().NextTxnID, 1u);
  EXPECT_EQ(Disk(), before);
}

TEST_F(WalTest, FreedPagesReachTheFileOnlyThroughACommit) {
  auto p = Open();
  PageId a = Put(*p, 64, 1);
  PageId b = Put(*p, 64, 2);
  ASSERT_OK(p->Commit());
  Bytes committed = Disk();
  p->FreePage(a);
  EXPECT_EQ(p->NewPage(), a);  // reused from the cache's free image, not the file
  p->FreePage(b);
  EXPECT_EQ(Disk(), committed);
  ASSERT_OK(p->Commit());
  HeaderPage h = HeaderOf(Disk());
  EXPECT_EQ(h.FreePageStart, b);
  EXPECT_EQ(h.FreePageCount, 1u);
  EXPECT_EQ(LoadBE32(PageOf(Disk(), b).data()), 0u);
}

// Alternating large and small commits, then many short sessions: no page below NextFreePage is
// ever neither live, free nor a spare, and neither keeps growing the file. The sessions that
// allocate and free pop the chain before their commit and push on it, so the log's pages come
// from the middle of the chain, past pages this commit makes live.
TEST_F(WalTest, ShorterLogsAndShortSessionsLeakNoPagesAndDoNotGrowTheFile) {
  auto p = Open();
  std::vector<PageId> ids;
  for (std::uint32_t i = 0; i < 40; ++i) ids.push_back(Put(*p, 64, i));
  std::set<PageId> live(ids.begin(), ids.end());
  ASSERT_OK(p->Commit());
  const PageId next_free = p->header().NextFreePage;  // 40 pages and a 41-page log
  std::uint32_t seed = 1000;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (PageId id : ids) ASSERT_OK(p->PutPage(id, MakePage(id, 64, seed++)));
    ASSERT_OK(p->Commit());
    EXPECT_EQ(PageAccountingProblem(*p, live), "");
    ASSERT_OK(p->PutPage(ids[0], MakePage(ids[0], 64, seed++)));
    ASSERT_OK(p->Commit());
    EXPECT_EQ(PageAccountingProblem(*p, live), "");
    EXPECT_EQ(p->header().NextFreePage, next_free);
  }
  ASSERT_OK(p->Close());
  // The log pages that ended the file are cut off; the sessions below must not grow it again.
  const PageId closed_end = HeaderOf(Disk()).NextFreePage;
  EXPECT_LT(closed_end, next_free);
  EXPECT_EQ(Disk().size(), PageOffset(closed_end));

  for (int session = 0; session < 60; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    p = Open();
    ASSERT_TRUE(p);
    ASSERT_EQ(PageAccountingProblem(*p, live), "");
    if (session % 2 == 1) {
      PageId gone = ids[static_cast<std::size_t>(session) % ids.size()];
      PageId fresh = Put(*p, 64, seed++);
      p->FreePage(gone);
      live.erase(gone);
      live.insert(fresh);
      ids[static_cast<std::size_t>(session) % ids.size()] = fresh;
    }
    ASSERT_OK(p->PutPage(ids[5], MakePage(ids[5], 64, seed++)));
    ASSERT_OK(p->Commit());
    EXPECT_EQ(PageAccountingProblem(*p, live), "");
    ASSERT_OK(p->Close());
    // A session's one fresh page may take the id at the end when the chain is empty.
    EXPECT_LE(HeaderOf(Disk()).NextFreePage, closed_end + 1);
    EXPECT_EQ(Disk().size(), PageOffset(HeaderOf(Disk()).NextFreePage));
  }
  p = Open();
  EXPECT_EQ(PageAccountingProblem(*p, live), "");
  for (PageId id : live) {
    auto v = p->ViewPage(id);
    ASSERT_TRUE(v);
    EXPECT_EQ(PageIdOf((*v)->data()), id);
  }
}

// A torn first write of a new file's header leaves some of its sectors over the new file's
// zeros; such a file is a creation that did not finish and opens as a new database. Other short
// files are not databases and stay as they are.
TEST_F(WalTest, TornFirstHeaderWriteOpensAsNewAndOtherShortFilesAreRefused) {
  auto new_header = [] {
    HeaderPage h = *HeaderPage::newHeader("vyke");
    HeaderImage img = h.marshalHeader();
    return Bytes(img.begin(), img.end());
  };
  const Bytes header = new_header();
  auto sectors = [&](std::initializer_list<int> kept, std::size_t size) {
    Bytes out(size, std::byte{0});
    for (int s : kept) {
      std::copy_n(header.begin() + s * 512, std::min<std::size_t>(512, size - s * 512),
                  out.begin() + s * 512);
    }
    return out;
  };
  Bytes used = header;  // a header that is not a new one: a table directory named
  StoreLE32(used.data() + kHdrTablePageOff, 2);
  Bytes text(2048, std::byte{'x'});
  struct Case {
    const char* name;
    Bytes bytes;
    bool opens_as_new;
  };
  const Case cases[] = {
      {"first sector only", sectors({0}, 512), true},
      {"first two sectors", sectors({0, 1}, 1024), true},
      {"seven sectors", sectors({0, 1, 2, 3, 4, 5, 6}, 3584), true},
      {"first sector and a later one", sectors({0, 5}, 3072), true},
      {"a later sector only", sectors({3}, 2048), true},
      {"first sector over zeros, whole page", sectors({0}, 4096), true},
      {"a used header's first sector", Bytes(used.begin(), used.begin() + 1024), false},
      {"text", text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem_.SetBytes("db", c.bytes);
    auto p = Pager::Open(mem_, "db");
    if (!c.opens_as_new) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().Is(ErrNotDatabase)) << p.error().Chain();
      EXPECT_EQ(Disk(), c.bytes);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Chain();
    EXPECT_EQ((*p)->header().NextFreePage, 2u);
    EXPECT_EQ((*p)->header().TablePage, 0u);
    Put(**p, 64, 1);
    ASSERT_OK((*p)->Commit());
    ASSERT_OK((*p)->Close());
    p = Pager::Open(mem_, "db");
    ASSERT_TRUE(p) << p.error().Chain();
    EXPECT_EQ(PageAccountingProblem(**p, {2}), "");
  }
}

// A new file's name reaches the disk through a directory sync, once, when the file is created.
TEST_F(WalTest, CreatingAFileSyncsItsDirectoryAndOpeningOneDoesNot) {
  ASSERT_TRUE(Open());
  EXPECT_EQ(mem_.dir_syncs(), 1);
  ASSERT_TRUE(Open());
  EXPECT_EQ(mem_.dir_syncs(), 1);
  fault_.FailAt(FaultOp::kSync, 2);  // the header's sync, then the directory's
  ASSERT_TRUE(mem_.Remove("db"));
  auto p = Pager::Open(fault_, "db");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(testing::ErrInjected));
}

// The entry checksum covers the image only; a damaged page id in front of it must not send the
// image to another page. Every bit of every entry's page id is flipped in turn. Images carrying
// a page header name their page, and the header entry is a header, so each such flip is refused.
// A free-page image carries no id: a flip to an id in range that no other entry uses cannot be
// told from a true one, and is the only one allowed through.
TEST_F(WalTest, CommittedEntryWhosePageIdIsDamagedRefusesToOpen) {
  auto p = Open();
  for (int i = 0; i < 6; ++i) Put(*p, 64, i);  // pages 2..7
  ASSERT_OK(p->Commit());
  for (PageId id = 2; id <= 4; ++id) ASSERT_OK(p->PutPage(id, MakePage(id, 100 + id, 9)));
  p->FreePage(5);
  // Six log pages (four entries, the continuation of the full-length free image, the header's),
  // the named header, the mark: then fail.
  fault_.FailAt(FaultOp::kWrite, 9, true);
  ASSERT_FALSE(p->Commit());
  p.reset();
  fault_.Disarm();
  const Bytes disk = Disk();
  const HeaderPage named = HeaderOf(disk);
  std::vector<PageId> log;
  for (PageId id = named.FirstWALPage; id != 0;) {
    log.push_back(id);
    const PageImage pg = PageOf(disk, id);
    id = id == named.LastWALPage ? 0 : LoadLE32(pg.data() + (log.size() == 1 ? 33 : 20));
  }
  ASSERT_EQ(log.size(), 6u);
  std::vector<std::uint64_t> entries;  // file offsets of the entries' page ids
  std::set<PageId> entry_ids;
  for (std::size_t k = 0; k < log.size(); ++k) {
    const PageImage pg = PageOf(disk, log[k]);
    if (LoadLE16(pg.data() + (k == 0 ? 37 : 24)) == 0) continue;  // a continuation page
    entries.push_back(PageOffset(log[k]) + (k == 0 ? 39 : 26));
    entry_ids.insert(LoadLE32(disk.data() + entries.back()));
  }
  ASSERT_EQ(entry_ids, (std::set<PageId>{0, 2, 3, 4, 5}));
  int refused = 0, allowed = 0;
  for (std::uint64_t at : entries) {
    const PageId id = LoadLE32(disk.data() + at);
    for (int bit = 0; bit < 32; ++bit) {
      Bytes bad = disk;
      const PageId flipped = id ^ (PageId{1} << bit);
      StoreLE32(bad.data() + at, flipped);
      mem_.SetBytes("db", bad);
      auto q = Pager::Open(mem_, "db");
      const bool undetectable =
          id == 5 && flipped >= 2 && flipped < named.NextFreePage && !entry_ids.count(flipped);
      if (undetectable) {
        ++allowed;
        continue;
      }
      ASSERT_FALSE(q) << "entry " << id << " bit " << bit;
      EXPECT_TRUE(q.error().Is(ErrWalDamaged)) << q.error().Chain();
      EXPECT_EQ(Disk(), bad) << "entry " << id << " bit " << bit;
      ++refused;
    }
  }
  EXPECT_EQ(refused + allowed, 5 * 32);
  EXPECT_EQ(allowed, 2);  // page 5's free image sent to page 7 or 13 (5 ^ 2, 5 ^ 8)
  mem_.SetBytes("db", disk);
  ASSERT_TRUE(Open());
}

}  // namespace
}  // namespace vyke::core
