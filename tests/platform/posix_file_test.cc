#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_util.h"
#include "vyke/platform/clock.h"
#include "vyke/platform/file.h"

namespace vyke::platform {
namespace {

using testing::B;

class PosixFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "vyke_posix_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    IgnoreError(fs_.Remove(path_), "may not exist");
  }
  void TearDown() override { IgnoreError(fs_.Remove(path_), "cleanup"); }
  FileSystem& fs_ = PosixFileSystem();
  std::string path_;
};

TEST_F(PosixFileTest, WritesReadBackAndGapsReadAsZeros) {
  auto f = fs_.Open(path_);
  ASSERT_OK(f);
  auto data = B("hello");
  ASSERT_OK((*f)->WriteAt(10, data));
  auto size = (*f)->Size();
  ASSERT_OK(size);
  EXPECT_EQ(*size, 15u);
  core::Bytes out(15);
  ASSERT_OK((*f)->ReadAt(0, out));
  EXPECT_EQ(testing::Hex(out), "00000000000000000000" + testing::Hex(data));
  ASSERT_OK((*f)->Sync());
  ASSERT_OK((*f)->Close());
  EXPECT_TRUE(fs_.Exists(path_));
}

TEST_F(PosixFileTest, ShortReadIsAnError) {
  auto f = fs_.Open(path_);
  ASSERT_OK(f);
  ASSERT_OK((*f)->WriteAt(0, B("abc")));
  core::Bytes out(4);
  auto st = (*f)->ReadAt(0, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrShortRead));
}

TEST_F(PosixFileTest, LockConflictsWithinOneProcessAndIsReleasedAtClose) {
  auto first = fs_.Open(path_, {.lock = true});
  ASSERT_OK(first);
  auto second = fs_.Open(path_, {.lock = true});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLocked));
  auto reader = fs_.Open(path_, {.read_only = true, .lock = true});
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().Is(ErrLocked));
  auto unlocked = fs_.Open(path_);  // no lock asked: opens
  ASSERT_OK(unlocked);
  ASSERT_OK((*first)->Close());
  auto again = fs_.Open(path_, {.lock = true});
  ASSERT_OK(again);
}

TEST_F(PosixFileTest, ReadOnlyOpenNeedsAnExistingFile) {
  auto f = fs_.Open(path_, {.read_only = true});
  EXPECT_FALSE(f);
  EXPECT_FALSE(fs_.Exists(path_));
}

TEST_F(PosixFileTest, SyncDirSyncsTheDirectoryOfAPathAndFailsForAMissingOne) {
  ASSERT_OK(fs_.Open(path_));
  EXPECT_OK(fs_.SyncDir(path_));
  EXPECT_OK(fs_.SyncDir("relative_name_in_the_working_directory"));
  EXPECT_FALSE(fs_.SyncDir(path_ + "_missing_dir/db"));
}

TEST(ClockTest, WallClockIsNanosecondsSince1970) {
  std::int64_t now = SystemClock().WallNanos();
  EXPECT_GT(now, std::int64_t{1'600'000'000} * 1'000'000'000);
  std::int64_t a = SystemClock().MonotonicNanos();
  EXPECT_LE(a, SystemClock().MonotonicNanos());
}

}  // namespace
}  // namespace vyke::platform
