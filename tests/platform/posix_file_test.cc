#include <gtest/gtest.h>
#include <unistd.h>

#include <span>
#include <vector>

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

// A file that has only ReadAt and WriteAt: its ReadSpansAt and WriteSpansAt are the interface's
// defaults, the reference for the vectored ones.
class PlainCalls : public File {
 public:
  explicit PlainCalls(File& f) : f_(f) {}
  Status ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    return f_.ReadAt(offset, out);
  }
  Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) override {
    return f_.WriteAt(offset, data);
  }
  Result<std::uint64_t> Size() override { return f_.Size(); }
  Status Truncate(std::uint64_t) override { return OkStatus(); }
  Status Sync() override { return OkStatus(); }
  Status Close() override { return OkStatus(); }

 private:
  File& f_;
};

// ReadSpansAt fills its buffers in turn as one read, past the 64 buffers a single system call
// takes and with empty buffers among them, like the default made of ReadAt calls; past the end
// it fails with ErrShortRead.
TEST_F(PosixFileTest, ReadSpansAtFillsBuffersInTurnLikeReadAt) {
  auto f = fs_.Open(path_);
  ASSERT_OK(f);
  core::Bytes data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7 % 251);
  ASSERT_OK((*f)->WriteAt(0, data));
  PlainCalls reference(**f);
  struct Case {
    std::uint64_t offset;
    std::vector<std::size_t> sizes;
    bool ok;
  };
  std::vector<std::size_t> many(70, 13);
  many[3] = 0;
  const Case cases[] = {
      {0, {5000}, true},
      {100, {1, 0, 17, 4096}, true},
      {10, many, true},
      {4990, {5, 5}, true},
      {4990, {5, 6}, false},
      {6000, {1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    core::Bytes got, want;
    for (File* file : {static_cast<File*>(f->get()), static_cast<File*>(&reference)}) {
      std::vector<core::Bytes> bufs;
      for (std::size_t n : c.sizes) bufs.emplace_back(n);
      std::vector<std::span<std::byte>> spans(bufs.begin(), bufs.end());
      Status st = file->ReadSpansAt(c.offset, spans);
      ASSERT_EQ(static_cast<bool>(st), c.ok);
      if (!st) {
        EXPECT_TRUE(st.error().Is(ErrShortRead));
        continue;
      }
      core::Bytes& out = file == &reference ? want : got;
      for (const core::Bytes& b : bufs) out.insert(out.end(), b.begin(), b.end());
    }
    if (!c.ok) continue;
    EXPECT_EQ(got, want);
    EXPECT_EQ(got, core::Bytes(data.begin() + static_cast<std::ptrdiff_t>(c.offset),
                               data.begin() + static_cast<std::ptrdiff_t>(c.offset + got.size())));
  }
}

// WriteSpansAt writes its buffers in turn as one write, past the 64 buffers a single system call
// takes, with empty buffers among them and past the end (a gap reads as zeros), leaving the file
// as the default made of WriteAt calls does.
TEST_F(PosixFileTest, WriteSpansAtWritesBuffersInTurnLikeWriteAt) {
  struct Case {
    std::uint64_t offset;
    std::vector<std::size_t> sizes;
  };
  std::vector<std::size_t> many(70, 13);
  many[3] = 0;
  const Case cases[] = {
      {0, {5000}},
      {100, {1, 0, 17, 4096}},
      {10, many},
      {7000, {5, 5}},  // past the end of the 5000 bytes already there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    core::Bytes files[2];
    for (int k = 0; k < 2; ++k) {
      const std::string path = path_ + std::to_string(k);
      auto f = fs_.Open(path);
      ASSERT_OK(f);
      ASSERT_OK((*f)->Truncate(0));
      ASSERT_OK((*f)->WriteAt(0, core::Bytes(5000, std::byte{0x5a})));
      std::vector<core::Bytes> bufs;
      std::uint8_t next = 1;
      for (std::size_t n : c.sizes) {
        bufs.emplace_back(n);
        for (std::byte& b : bufs.back()) b = static_cast<std::byte>(next++);
      }
      std::vector<std::span<const std::byte>> spans(bufs.begin(), bufs.end());
      PlainCalls plain(**f);
      File& file = k == 0 ? **f : static_cast<File&>(plain);
      ASSERT_OK(file.WriteSpansAt(c.offset, spans));
      auto size = (*f)->Size();
      ASSERT_OK(size);
      files[k].resize(*size);
      ASSERT_OK((*f)->ReadAt(0, files[k]));
      ASSERT_OK((*f)->Close());
      ASSERT_OK(fs_.Remove(path));
    }
    EXPECT_EQ(files[0], files[1]);
  }
}

TEST_F(PosixFileTest, RenameNeverReplacesAFile) {
  const std::string to = path_ + ".to";
  IgnoreError(fs_.Remove(to), "may not exist");
  for (const std::string& p : {path_, to}) {
    auto f = fs_.Open(p);
    ASSERT_OK(f);
    ASSERT_OK((*f)->WriteAt(0, B(p)));
    ASSERT_OK((*f)->Close());
  }
  Status refused = fs_.Rename(path_, to);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrExists)) << refused.error().message();
  EXPECT_TRUE(fs_.Exists(path_));
  auto kept = fs_.Open(to, {.read_only = true});
  ASSERT_OK(kept);
  core::Bytes out(to.size());
  ASSERT_OK((*kept)->ReadAt(0, out));
  EXPECT_EQ(out, B(to));

  ASSERT_OK(fs_.Remove(to));
  ASSERT_OK(fs_.Rename(path_, to));
  EXPECT_FALSE(fs_.Exists(path_));
  EXPECT_TRUE(fs_.Exists(to));
  ASSERT_OK(fs_.SyncDir(to));
  Status missing = fs_.Rename(path_, to);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos)
      << missing.error().message();
  IgnoreError(fs_.Remove(to), "cleanup");
}

TEST_F(PosixFileTest, LockConflictsWithinOneProcessAndIsReleasedAtClose) {
  auto first = fs_.Open(path_, {.lock = true});
  ASSERT_OK(first);
  auto second = fs_.Open(path_, {.lock = true});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLocked));
  // A read-only open takes no lock of its own; readers share byte locks, which conflict with
  // an exclusive one of another open, this process's too, and go with its Close.
  auto reader = fs_.Open(path_, {.read_only = true, .lock = true});
  ASSERT_OK(reader);
  auto other = fs_.Open(path_, {.read_only = true});
  ASSERT_OK(other);
  const std::uint64_t at = kLockReaders;
  ASSERT_OK((*reader)->LockByte(at, LockMode::kShared, false));
  ASSERT_OK((*other)->LockByte(at, LockMode::kShared, false));
  Status excl = (*first)->LockByte(at, LockMode::kExclusive, false);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(excl.error().Is(ErrLocked));
  ASSERT_OK((*other)->LockByte(at, LockMode::kUnlock, false));
  ASSERT_OK((*reader)->Close());
  ASSERT_OK((*first)->LockByte(at, LockMode::kExclusive, false));
  EXPECT_TRUE((*other)->LockByte(at, LockMode::kShared, false).error().Is(ErrLocked));
  auto unlocked = fs_.Open(path_);  // no lock asked: opens
  ASSERT_OK(unlocked);
  ASSERT_OK((*first)->Close());
  auto again = fs_.Open(path_, {.lock = true});
  ASSERT_OK(again);
}

// A mapping shares the file: later writes show through it, it outlives the close, and the close
// lets go of the lock although the mapping still holds the open file.
TEST_F(PosixFileTest, MappingShowsLaterWritesAndDoesNotKeepTheLockPastClose) {
  auto f = fs_.Open(path_, {.lock = true});
  ASSERT_OK(f);
  ASSERT_OK((*f)->WriteAt(0, B("abcd")));
  auto m = (*f)->Map(1 << 20);  // room past the end for the file to grow into
  ASSERT_OK(m);
  ASSERT_EQ(m->size, 1u << 20);
  EXPECT_EQ(testing::Hex(std::span(m->data, 4)), testing::Hex(B("abcd")));
  ASSERT_OK((*f)->WriteAt(2, B("XYZ")));
  EXPECT_EQ(testing::Hex(std::span(m->data, 5)), testing::Hex(B("abXYZ")));
  EXPECT_FALSE((*f)->Map(0));

  ASSERT_OK((*f)->Close());
  EXPECT_EQ(testing::Hex(std::span(m->data, 5)), testing::Hex(B("abXYZ")));
  auto again = fs_.Open(path_, {.lock = true});
  ASSERT_OK(again);
  EXPECT_FALSE((*f)->Map(4096));  // a closed file maps nothing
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
