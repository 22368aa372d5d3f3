// A database file in the test's temporary directory, removed when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke::testing {

class TempDbPath {
 public:
  TempDbPath() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = ::testing::TempDir() + "vyke_model_" + std::to_string(::getpid()) + "_" +
            (info != nullptr ? std::string(info->name()) : std::string("x")) + "_" +
            std::to_string(counter++) + ".db";
    std::remove(path_.c_str());
  }
  ~TempDbPath() { std::remove(path_.c_str()); }
  TempDbPath(const TempDbPath&) = delete;
  TempDbPath& operator=(const TempDbPath&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens `path` with the automatic commit off, so tests decide when commits happen.
inline Result<DB> OpenDb(const std::string& path) {
  auto db = DB::Open(path);
  if (db) db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  return db;
}

}  // namespace vyke::testing
