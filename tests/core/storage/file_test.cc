/*
 * Checks the page file's layout and write paths over an in-memory file system: a 4096-byte header
 * at offset 0, then 16384-byte pages, page n starting at 4096 + (n-1)*16384. Each test opens a
 * fresh file in SetUp. The cache exists only after InitBufferPool, which turns WritePage from a
 * disk write into a cache entry.
 */
#include "core/storage/file.h"

#include <gtest/gtest.h>

#include "support/mem_fs.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

PageImage Filled(int v) {
  PageImage p;
  p.fill(static_cast<std::byte>(v));
  return p;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = File::OpenFile(fs_, "db");
    ASSERT_OK(f);
    file_ = std::move(*f);
  }
  testing::MemFileSystem fs_;
  std::unique_ptr<File> file_;
};

TEST_F(FileTest, PagesLieAtTheirOffsetsAndShortReadsFail) {
  ASSERT_OK(file_->WritePageDirect(3, Filled(3)));
  ASSERT_OK(file_->WritePageDirect(2, Filled(2)));
  Bytes bytes = fs_.Contents("db");
  // Page 3, written first, sets the length to 4096 + 3*16384; page 1 is never written.
  ASSERT_EQ(bytes.size(), 4096u + 2 * 16384u + 16384u);
  EXPECT_EQ(bytes[4096 + 16384 - 1], std::byte{0});  // page 1: a hole
  EXPECT_EQ(bytes[4096 + 16384], std::byte{2});
  EXPECT_EQ(bytes[4096 + 2 * 16384], std::byte{3});
  PageImage out;
  // Page 4 would start at 4096 + 3*16384, the file's end, so the read comes up short and fails.
  EXPECT_FALSE(file_->readPageDisk(4, out));
  ASSERT_OK(file_->readPageDisk(2, out));
  EXPECT_EQ(out, Filled(2));
  // Page 0 is the header's place and takes no page image.
  EXPECT_FALSE(file_->WritePageDirect(0, out));
}

TEST_F(FileTest, HeaderRoundTripsAtOffsetZero) {
  HeaderPage h = *HeaderPage::newHeader("hello");
  h.TableCount = 7;
  ASSERT_OK(file_->WriteHeader(h));
  EXPECT_EQ(fs_.Contents("db").size(), 4096u);
  auto back = file_->ReadHeader();
  ASSERT_OK(back);
  EXPECT_EQ(*back, h);
}

TEST_F(FileTest, WritesGoThroughTheCacheAndDirectWritesReplaceItsEntry) {
  // Without a cache WritePage is direct.
  ASSERT_OK(file_->WritePage(2, Filled(1)));
  // The file now ends with page 2: 4096 + 2*16384 bytes.
  EXPECT_EQ(fs_.Contents("db").size(), 4096u + 2 * 16384u);

  file_->InitBufferPool(16);
  ASSERT_OK(file_->WritePage(2, Filled(5)));
  PageImage out;
  ASSERT_OK(file_->ReadPage(2, out));
  EXPECT_EQ(out, Filled(5));
  ASSERT_OK(file_->readPageDisk(2, out));
  EXPECT_EQ(out, Filled(1));  // not yet in the file

  ASSERT_OK(file_->WritePageDirect(2, Filled(9)));
  ASSERT_OK(file_->ReadPage(2, out));
  EXPECT_EQ(out, Filled(9));  // the cache is not stale
  EXPECT_FALSE(file_->pool()->IsDirty(2));
  ASSERT_OK(file_->WritePageDirect(3, Filled(4)));
  EXPECT_FALSE(file_->pool()->Contains(3));  // direct writes do not fill the cache
}

TEST_F(FileTest, CloseDoesNotWriteDirtyPages) {
  file_->InitBufferPool(16);
  ASSERT_OK(file_->WriteHeader(*HeaderPage::newHeader("vyke")));
  ASSERT_OK(file_->WritePage(2, Filled(5)));
  ASSERT_OK(file_->Close());
  // Only the header reached the file; the cached page 2 was dropped at close.
  EXPECT_EQ(fs_.Contents("db").size(), 4096u);
}

}  // namespace
}  // namespace vyke::core
