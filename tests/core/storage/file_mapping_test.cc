#include "core/storage/file_mapping.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "core/storage/file.h"
#include "support/mem_fs.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::FaultOp;

PageImage Filled(int v) {
  PageImage p;
  p.fill(static_cast<std::byte>(v));
  return p;
}

// A store's file over an in-memory file whose reads are counted: pages 2..5 hold 2..5 in every
// byte, and the cache is attached.
class FileMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = File::OpenFile(faults_, "db");
    ASSERT_OK(f);
    file_ = std::move(*f);
    for (PageId id = 2; id <= 5; ++id) ASSERT_OK(file_->WritePageDirect(id, Filled(int(id))));
    file_->InitBufferPool(16);
  }
  int reads() const { return faults_.count(FaultOp::kRead); }

  testing::MemFileSystem mem_;
  testing::FaultFileSystem faults_{mem_};
  std::unique_ptr<File> file_;
};

TEST_F(FileMappingTest, CleanPagesAreViewedFromTheMappingWithoutReadsOrCacheEntries) {
  ASSERT_TRUE(file_->EnableMapping());
  faults_.Disarm();  // counts from here
  for (PageId id = 2; id <= 5; ++id) {
    auto v = file_->pool()->View(id);
    ASSERT_OK(v);
    EXPECT_EQ(**v, Filled(int(id)));
  }
  PageImage copy;
  ASSERT_OK(file_->ReadPage(4, copy));
  EXPECT_EQ(copy, Filled(4));
  EXPECT_EQ(reads(), 0);
  EXPECT_EQ(file_->pool()->size(), 0u);  // the cache holds only images it owns
}

// The mapping is read-only and shows the file: an edit works on a copy, and the view taken
// before it keeps the page's old bytes.
TEST_F(FileMappingTest, AnEditCopiesAndLeavesEarlierViewsAlone) {
  ASSERT_TRUE(file_->EnableMapping());
  auto before = file_->pool()->View(3);
  ASSERT_OK(before);
  auto edit = file_->pool()->Edit(3);
  ASSERT_OK(edit);
  (**edit)[100] = std::byte{0x77};
  EXPECT_EQ(**before, Filled(3));
  auto after = file_->pool()->View(3);
  ASSERT_OK(after);
  EXPECT_EQ((**after)[100], std::byte{0x77});
  EXPECT_TRUE(file_->pool()->IsDirty(3));
}

TEST_F(FileMappingTest, TheMappingFollowsTheFileAsItGrowsAndIsCut) {
  ASSERT_TRUE(file_->EnableMapping());
  ASSERT_NE(file_->mapping(), nullptr);
  auto old = file_->pool()->View(5);
  ASSERT_OK(old);
  // Page 6 lies inside the room the mapping keeps for growth; the in-memory file's mapping
  // covers only twice the file, so page 40 needs a new one.
  ASSERT_OK(file_->writePageDisk(6, Filled(6)));
  ASSERT_OK(file_->writePageDisk(40, Filled(40)));
  for (PageId id : {PageId{6}, PageId{40}}) {
    auto grown = file_->pool()->View(id);
    ASSERT_OK(grown);
    EXPECT_EQ(**grown, Filled(int(id)));
  }
  EXPECT_EQ(file_->mapping()->maps(), 2u);
  EXPECT_EQ(**old, Filled(5));  // the earlier mapping lives while its views do

  // A page the file no longer holds is an error, never the bytes a mapping still shows.
  ASSERT_OK(file_->Truncate(PageOffset(5)));
  for (PageId id : {PageId{5}, PageId{6}, PageId{40}}) {
    SCOPED_TRACE(id);
    auto gone = file_->pool()->View(id);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(platform::ErrShortRead)) << gone.error().message();
  }
  auto kept = file_->pool()->View(4);
  ASSERT_OK(kept);
  EXPECT_EQ(**kept, Filled(4));
}

// A map call that fails leaves the copying reads, which work as before.
TEST_F(FileMappingTest, AFailedMapKeepsTheCopyingPath) {
  faults_.FailAt(FaultOp::kRead, 1);
  EXPECT_FALSE(file_->EnableMapping());
  EXPECT_TRUE(faults_.fired());
  EXPECT_EQ(file_->mapping(), nullptr);
  faults_.Disarm();
  auto v = file_->pool()->View(2);
  ASSERT_OK(v);
  EXPECT_EQ(**v, Filled(2));
  EXPECT_EQ(reads(), 1);
}

// Once the file closes no page comes from the mapping, also for a view that would have been in
// it; the close fails nothing that was handed out before.
TEST_F(FileMappingTest, ACloseEndsTheViews) {
  ASSERT_TRUE(file_->EnableMapping());
  auto held = file_->pool()->View(2);
  ASSERT_OK(held);
  ASSERT_OK(file_->Close());
  EXPECT_FALSE(file_->pool()->View(3));
  EXPECT_EQ(**held, Filled(2));
}

// Another program cuts the file behind the store's back (ignoring its lock). Without a mapping
// the next read of a page past the cut fails; with one, touching the page stops the process with
// SIGBUS: never an answer made of bytes the file no longer has.
TEST(FileMappingPosixTest, AFileCutByAnotherProgramStopsTheProcessOrFailsTheRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "vyke_mapping_cut_" + std::to_string(::getpid());
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "copying");
    IgnoreError(platform::PosixFileSystem().Remove(path), "may not exist");
    auto f = File::OpenFile(platform::PosixFileSystem(), path);
    ASSERT_OK(f);
    File& file = **f;
    for (PageId id = 2; id <= 5; ++id) ASSERT_OK(file.WritePageDirect(id, Filled(int(id))));
    file.InitBufferPool(16);
    if (mapped) {
      ASSERT_TRUE(file.EnableMapping());
    }
    {
      auto before = file.pool()->View(3);
      ASSERT_OK(before);
      EXPECT_EQ(**before, Filled(3));
    }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(PageOffset(4))), 0);
    if (mapped) {
      EXPECT_EXIT(
          {
            ::signal(SIGBUS, SIG_DFL);  // the system's own end, not a sanitizer's report
            auto v = file.pool()->View(4);
            volatile std::byte b = v ? (**v)[0] : std::byte{0};
            (void)b;
            std::_Exit(0);
          },
          ::testing::KilledBySignal(SIGBUS), "");
    } else {
      auto v = file.pool()->View(4);
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().Is(platform::ErrShortRead)) << v.error().message();
    }
    ASSERT_OK(file.Close());
  }
  IgnoreError(platform::PosixFileSystem().Remove(path), "cleanup");
}

}  // namespace
}  // namespace vyke::core
