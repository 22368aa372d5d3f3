// The snapshot store on its own: a snapshot reads the file as it stood at its publish, through
// later writes, truncation, the spill of kept bytes to a file and the limit on them.
#include "core/storage/snapshot_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/mem_fs.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::FaultOp;

constexpr std::uint64_t kB = SnapshotStore::kBlock;

std::vector<std::byte> Filled(std::size_t n, int v) {
  return std::vector<std::byte>(n, static_cast<std::byte>(v));
}

class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(1 << 20); }
  // Without `spill_fs` the memory bound is the limit.
  void Reset(std::size_t memory, std::uint64_t limit = 0,
             platform::FileSystem* spill_fs = nullptr, std::size_t shared_pages = 0) {
    file_.reset();
    store_ = std::make_shared<SnapshotStore>(memory, limit, spill_fs, "db-keep", shared_pages);
    auto raw = fs_.Open("db");
    ASSERT_TRUE(raw) << raw.error().message();
    auto wrapped = store_->Wrap(std::move(raw).value());
    ASSERT_TRUE(wrapped) << wrapped.error().message();
    file_ = std::move(wrapped).value();
  }
  void Write(std::uint64_t off, std::size_t n, int v) {
    auto bytes = Filled(n, v);
    ASSERT_TRUE(file_->WriteAt(off, bytes));
  }
  // The snapshot's bytes at [off, off + n), which must all be `v`.
  void ExpectReads(const SnapshotLease& s, std::uint64_t off, std::size_t n, int v) {
    std::vector<std::byte> got(n);
    Status st = store_->Read(s, off, got);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got, Filled(n, v)) << "at " << off;
  }

  testing::MemFileSystem fs_;
  std::shared_ptr<SnapshotStore> store_;
  std::unique_ptr<platform::File> file_;
};

TEST_F(SnapshotStoreTest, ASnapshotKeepsReadingItsPublishThroughLaterCommits) {
  Write(0, 4 * kB, 1);
  store_->Publish();
  auto s1 = store_->Begin();
  ASSERT_TRUE(s1);
  // Generation 2: part of a block, a whole block, and growth past the snapshot's size.
  Write(100, 10, 2);
  Write(2 * kB, kB, 2);
  Write(4 * kB, 2 * kB, 2);
  store_->Publish();
  auto s2 = store_->Begin();
  ASSERT_TRUE(s2);
  // Generation 3 rewrites the same block and shrinks the file below both snapshots' sizes.
  Write(2 * kB, kB, 3);
  ASSERT_TRUE(file_->Truncate(kB));
  store_->Publish();

  ExpectReads(**s1, 0, 100, 1);
  ExpectReads(**s1, 100, 10, 1);
  ExpectReads(**s1, kB, 3 * kB, 1);
  ExpectReads(**s2, 100, 10, 2);
  ExpectReads(**s2, 2 * kB, kB, 2);
  ExpectReads(**s2, 3 * kB, kB, 1);
  ExpectReads(**s2, 4 * kB, 2 * kB, 2);
  std::vector<std::byte> past((*s1)->size() + 1);
  EXPECT_FALSE(store_->Read(**s1, 0, past)) << "reads end at the snapshot's size";

  s1->reset();
  s2->reset();
  EXPECT_EQ(store_->RetainedBytes(), 0u) << "kept bytes go with the last snapshot needing them";
}

TEST_F(SnapshotStoreTest, ASnapshotBegunMidCommitSeesThePublishedGrowthNotTheNewBytes) {
  Write(0, kB, 1);
  store_->Publish();
  auto small = store_->Begin();  // sized before the growth below
  ASSERT_TRUE(small);
  Write(kB, 2 * kB, 2);  // the file grows
  store_->Publish();
  Write(2 * kB, kB, 3);  // past the live snapshot's size, inside the published one's
  auto late = store_->Begin();
  ASSERT_TRUE(late);
  ExpectReads(**late, kB, 2 * kB, 2);
  ExpectReads(**small, 0, kB, 1);
}

TEST_F(SnapshotStoreTest, NothingIsKeptWithoutReadersAndABeginWaitsOutAnUnkeptCommit) {
  Write(0, 2 * kB, 1);
  store_->Publish();
  Write(0, kB, 2);  // no reader: not kept
  EXPECT_EQ(store_->RetainedBytes(), 0u);
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store_->Publish();
  });
  auto s = store_->Begin();  // the file holds half a generation until the publish
  publisher.join();
  ASSERT_TRUE(s);
  ExpectReads(**s, 0, kB, 2);
  ExpectReads(**s, kB, kB, 1);
}

TEST_F(SnapshotStoreTest, OnceReadersCameABeginDuringACommitNeitherWaitsNorSeesItsBytes) {
  Write(0, 2 * kB, 1);
  store_->Publish();
  ASSERT_TRUE(store_->Begin());  // a reader that came and went
  Write(0, kB, 2);               // a commit under way with no reader live
  auto s = store_->Begin();      // returns at once: the old bytes were kept
  ASSERT_TRUE(s);
  ExpectReads(**s, 0, 2 * kB, 1);
  store_->Publish();
  ExpectReads(**s, 0, kB, 1);
  s->reset();
  EXPECT_EQ(store_->RetainedBytes(), 0u);
}

TEST_F(SnapshotStoreTest, PastTheBoundTheOldestSnapshotExpiresAndNewOnesStillWork) {
  Reset(3 * kB);
  Write(0, 8 * kB, 1);
  store_->Publish();
  auto old = store_->Begin();
  ASSERT_TRUE(old);
  Write(0, 2 * kB, 2);
  store_->Publish();
  auto young = store_->Begin();
  ASSERT_TRUE(young);
  Write(4 * kB, 2 * kB, 3);  // 4 blocks kept in all: over the bound of 3
  EXPECT_LE(store_->RetainedBytes(), 3 * kB);
  store_->Publish();

  std::vector<std::byte> got(kB);
  Status st = store_->Read(**old, 0, got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSnapshotExpired)) << st.error().message();
  ExpectReads(**young, 0, 2 * kB, 2);
  ExpectReads(**young, 4 * kB, 2 * kB, 1);
  auto fresh = store_->Begin();
  ASSERT_TRUE(fresh);
  ExpectReads(**fresh, 4 * kB, 2 * kB, 3);
}

// Past the memory bound the kept bytes go to the spill file, and a snapshot outlives any amount
// of writing; the file goes once nothing in it is needed.
TEST_F(SnapshotStoreTest, PastTheMemoryBoundKeptBytesSpillAndTheSnapshotNeverExpires) {
  Reset(2 * kB, /*limit=*/0, &fs_);
  Write(0, 8 * kB + 100, 1);  // a short last block
  store_->Publish();
  auto old = store_->Begin();
  ASSERT_TRUE(old);
  for (int gen = 2; gen <= 6; ++gen) {
    Write(0, 8 * kB + 100, gen);
    store_->Publish();
  }
  auto mid = store_->Begin();
  ASSERT_TRUE(mid);
  Write(kB, 3 * kB, 7);
  store_->Publish();
  EXPECT_GT(store_->SpilledBytes(), 0u);
  EXPECT_TRUE(fs_.Exists("db-keep"));
  ExpectReads(**old, 0, 8 * kB + 100, 1);
  ExpectReads(**mid, 0, 8 * kB + 100, 6);
  old->reset();
  ExpectReads(**mid, 0, 8 * kB + 100, 6);
  mid->reset();
  EXPECT_EQ(store_->RetainedBytes(), 0u);
  EXPECT_FALSE(fs_.Exists("db-keep")) << "removed once nothing in it is needed";
}

// A spill that fails expires the snapshots that needed it; the writer's write succeeds, and a
// snapshot taken afterwards reads the new state.
TEST_F(SnapshotStoreTest, AFailedSpillExpiresSnapshotsNotTheWriter) {
  testing::FaultFileSystem faulty(fs_);
  Reset(kB, /*limit=*/0, &faulty);
  Write(0, 4 * kB, 1);
  store_->Publish();
  auto s = store_->Begin();
  ASSERT_TRUE(s);
  faulty.FailAt(FaultOp::kWrite, 1, /*sticky=*/true);
  auto bytes = Filled(4 * kB, 2);
  ASSERT_TRUE(file_->WriteAt(0, bytes));
  store_->Publish();
  std::vector<std::byte> got(kB);
  Status st = store_->Read(**s, 0, got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSnapshotExpired)) << st.error().message();
  auto fresh = store_->Begin();
  ASSERT_TRUE(fresh);
  ExpectReads(**fresh, 0, 4 * kB, 2);
}

// The writer's spare pages at a publish are named by no state: writing them keeps nothing while
// every snapshot's state leaves them unnamed, and keeps them once a live one names them.
TEST_F(SnapshotStoreTest, PagesNoSnapshotsStateNamesAreWrittenWithoutKeeping) {
  constexpr std::uint64_t kPage = 16384;
  auto at = [](std::uint64_t page) { return kB + (page - 1) * kPage; };
  Write(0, at(5), 1);         // the header and pages 1 to 4
  store_->Publish({4, 3});    // pages 3 and 4 unnamed
  auto s1 = store_->Begin();
  ASSERT_TRUE(s1);
  Write(at(3), kPage, 2);
  EXPECT_EQ(store_->RetainedBytes(), 0u);
  Write(at(2), kPage, 2);
  Write(0, 10, 2);            // the header block is always kept
  EXPECT_EQ(store_->RetainedBytes(), kPage + kB);
  store_->Publish({4});       // page 3 is named now
  auto s2 = store_->Begin();
  ASSERT_TRUE(s2);
  Write(at(3), kPage, 3);
  Write(at(4), kPage, 3);
  EXPECT_EQ(store_->RetainedBytes(), 2 * kPage + kB);
  ExpectReads(**s1, 0, 10, 1);
  ExpectReads(**s1, at(2), kPage, 1);
  ExpectReads(**s2, at(2), kPage, 2);
  ExpectReads(**s2, at(3), kPage, 2);
  EXPECT_EQ((*s1)->spares(), (std::vector<std::uint32_t>{3, 4}));
}

TEST_F(SnapshotStoreTest, ClosingTheWriterFailsReadsAndBegins) {
  Write(0, kB, 1);
  store_->Publish();
  auto s = store_->Begin();
  ASSERT_TRUE(s);
  ASSERT_TRUE(file_->Close());
  EXPECT_EQ(store_->RetainedBytes(), 0u);
  std::vector<std::byte> got(kB);
  Status st = store_->Read(**s, 0, got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSnapshotClosed));
  auto again = store_->Begin();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrSnapshotClosed));
}

// ---- Shared page images.

constexpr std::uint64_t kPage = 16384;
std::uint64_t PageAt(std::uint64_t page) { return kB + (page - 1) * kPage; }

class SharedImagesTest : public SnapshotStoreTest {
 protected:
  // Page `id` of snapshot `s`, which must be all `v` (the header: its 4096 bytes).
  PagePtr ExpectPage(const SnapshotLease& s, std::uint32_t id, int v) {
    auto page = store_->ViewPage(s, id);
    EXPECT_TRUE(page) << page.error().message();
    if (!page) return nullptr;
    const std::size_t n = id == 0 ? kB : kPage;
    EXPECT_EQ(std::vector<std::byte>((*page)->begin(), (*page)->begin() + n), Filled(n, v))
        << "page " << id;
    return *page;
  }
};

// An image serves the snapshots of the generations in which the page did not change, and no
// other: not an older snapshot (which reads what was kept for it), not a newer one after a write
// replaced the page, whichever reader came first.
TEST_F(SharedImagesTest, AnImageServesExactlyTheGenerationsInWhichItsPageDidNotChange) {
  Reset(1 << 20, 0, nullptr, /*shared_pages=*/64);
  Write(0, PageAt(4), 1);  // the header and pages 1 to 3
  store_->Publish();
  auto s1 = store_->Begin();
  ASSERT_TRUE(s1);
  PagePtr p2 = ExpectPage(**s1, 2, 1);
  EXPECT_EQ(ExpectPage(**s1, 2, 1), p2) << "the second view shares the first one's image";
  ExpectPage(**s1, 0, 1);

  Write(PageAt(1), kPage, 2);  // page 2 unchanged in this generation
  store_->Publish();
  auto s2 = store_->Begin();
  ASSERT_TRUE(s2);
  EXPECT_EQ(ExpectPage(**s2, 2, 1), p2) << "an unchanged page is shared by later snapshots";
  ExpectPage(**s2, 1, 2);

  Write(PageAt(2), kPage, 3);  // a commit under way replaces page 2
  EXPECT_EQ(ExpectPage(**s2, 2, 1), p2) << "the published state's snapshots still share it";
  // Page 3 first viewed by an old snapshot after the writer replaced it: the kept bytes answer,
  // and they serve that snapshot only.
  Write(PageAt(3), kPage, 3);
  ExpectPage(**s1, 3, 1);
  store_->Publish();
  auto s3 = store_->Begin();
  ASSERT_TRUE(s3);
  ExpectPage(**s3, 2, 3);
  ExpectPage(**s3, 3, 3);
  ExpectPage(**s1, 2, 1);
  ExpectPage(**s2, 3, 1);
  Write(0, kB, 4);  // the header too
  store_->Publish();
  auto s4 = store_->Begin();
  ASSERT_TRUE(s4);
  ExpectPage(**s4, 0, 4);
  ExpectPage(**s1, 0, 1);
}

// The cache holds a bounded number of images; evicted pages are read again, rightly.
TEST_F(SharedImagesTest, TheImagesAreBounded) {
  Reset(1 << 20, 0, nullptr, /*shared_pages=*/16);
  Write(0, PageAt(65), 1);
  store_->Publish();
  auto s = store_->Begin();
  ASSERT_TRUE(s);
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t id = 1; id <= 64; ++id) ExpectPage(**s, id, 1);
  }
  EXPECT_GT(store_->SharedPages(), 0u);
  EXPECT_LE(store_->SharedPages(), 16u);
}

// An image in the cache answers no snapshot that expired, nor one whose writer closed: the same
// errors as a read of the file.
TEST_F(SharedImagesTest, ACachedImageStillFailsExpiredAndClosedSnapshots) {
  Reset(kPage + kB, 0, nullptr, /*shared_pages=*/64);
  Write(0, PageAt(4), 1);
  store_->Publish();
  auto old = store_->Begin();
  ASSERT_TRUE(old);
  ExpectPage(**old, 1, 1);
  Write(PageAt(2), 2 * kPage, 2);  // pages 2 and 3: past the bound, the old snapshot expires
  store_->Publish();
  auto got = store_->ViewPage(**old, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrSnapshotExpired)) << got.error().message();

  auto live = store_->Begin();
  ASSERT_TRUE(live);
  ExpectPage(**live, 1, 1);
  ASSERT_TRUE(file_->Close());
  got = store_->ViewPage(**live, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrSnapshotClosed)) << got.error().message();
  EXPECT_EQ(store_->SharedPages(), 0u) << "the images go with the writer's file";
}

}  // namespace
}  // namespace vyke::core
