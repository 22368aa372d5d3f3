// One writer at a time: a second writable open fails at once with "database is locked" by
// default, waits for the holder to close when given a wait, and fails after a wait that ends
// first. (Counts no time: the waits either outlast the holder by far or end while it holds.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/db.h"
#include "support/test_util.h"
#include "vyke/platform/file.h"

namespace vyke::core {
namespace {

TEST(DbLockWait, ASecondWriterFailsAtOnceWaitsForTheHolderOrGivesUp) {
  const std::string path =
      ::testing::TempDir() + "vyke_lock_wait_" + std::to_string(::getpid()) + ".db";
  IgnoreError(platform::PosixFileSystem().Remove(path), "may not exist");
  auto holder = DB::Open(path);
  ASSERT_OK(holder);

  auto at_once = DB::Open(path);
  ASSERT_FALSE(at_once);
  EXPECT_TRUE(at_once.error().Is(platform::ErrLocked)) << at_once.error().Chain();
  DBOptions brief;
  brief.lock_wait = std::chrono::milliseconds(30);
  auto gave_up = DB::Open(path, brief);
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().Is(platform::ErrLocked)) << gave_up.error().Chain();

  DBOptions patient;
  patient.lock_wait = std::chrono::seconds(60);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_OK((*holder)->Close());
  });
  auto waited = DB::Open(path, patient);
  closer.join();
  ASSERT_OK(waited);
  EXPECT_OK((*waited)->Close());
  IgnoreError(platform::PosixFileSystem().Remove(path), "cleanup");
}

}  // namespace
}  // namespace vyke::core
