// Commits on the automatic-commit thread racing the caller's changes (under ThreadSanitizer in
// the sanitizer run): the timer every millisecond, threshold commits at the end of operations,
// and delay changes and Close racing a pending timer. Whatever commits when, the file reopens to
// exactly the content the handle showed before Close, and the structural check finds nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "integration/engine_state.h"
#include "support/mem_fs.h"
#include "support/mixed_workload.h"

namespace vyke::core {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::MixedWorkload;

constexpr char kPath[] = "db";

// The content of the open handle (without next row keys: see NextKey), and its NextTxnID, read
// inside an operation so that no commit runs meanwhile.
std::string ContentNow(DB& db, std::uint64_t* next_txn = nullptr) {
  OpScope scope(db.gate());
  if (next_txn) *next_txn = db.header().NextTxnID;
  return testing::Content(db, testing::NextKey::kOmit);
}

// Reopens the file: "" when its content is `expected` and the check finds nothing, else what
// differs.
std::string Reopened(testing::MemFileSystem& fs, const std::string& expected) {
  auto db = DB::Open(kPath, {.fs = &fs, .cache_capacity = 256});
  if (!db) return "open failed: " + db.error().Chain();
  const std::string content = testing::Content(**db, testing::NextKey::kOmit);
  if (content != expected) return "content after reopen:\n" + content + "expected:\n" + expected;
  std::string report = testing::CheckReport(**db, fs.Contents(kPath).size());
  if (!report.empty()) return "check: " + report;
  Status closed = (*db)->Close();
  return closed ? "" : "close failed: " + closed.error().Chain();
}

TEST(EngineThreads, CommitsRacingEveryKindOfChangeKeepTheLastState) {
  struct Case {
    const char* name;
    milliseconds delay;   // automatic commit (0: off)
    int dirty_threshold;  // threshold commits (0: off)
  };
  const Case cases[] = {
      {"automatic commit every millisecond", milliseconds(1), 0},
      {"threshold commits", milliseconds(0), 4},
      {"both", milliseconds(1), 4},
  };
  constexpr int kSteps = 2500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemFileSystem fs;
    std::string last;
    {
      auto db = DB::Open(kPath, {.fs = &fs, .cache_capacity = 256,
                                 .dirty_threshold = c.dirty_threshold});
      ASSERT_OK(db);
      ASSERT_OK(MixedWorkload::Create(**db));
      ASSERT_OK((*db)->Commit());
      (*db)->SetAutoCommitDelay(c.delay);
      Table* t = (*db)->FindTable(MixedWorkload::kTable);
      ASSERT_NE(t, nullptr);
      std::uint64_t first_txn = 0, last_txn = 0;
      ContentNow(**db, &first_txn);
      MixedWorkload work(7);
      int schema_changes = 0;
      for (int i = 0; i < kSteps; ++i) {
        MixedWorkload::Outcome o = work.Step(*t);
        if (!o.status) {
          ASSERT_TRUE(o.status.error().Is(ErrNotFound) || o.status.error().Is(ErrFieldNotFound))
              << i << ": " << o.status.error().Chain();
        }
        if (o.status && (o.kind == MixedWorkload::kAddColumn ||
                         o.kind == MixedWorkload::kCreateIndex)) {
          ++schema_changes;
        }
        // A pause longer than the delay now and then lets the timer's commit land between
        // operations as well as while one is running.
        if (i % 100 == 50) std::this_thread::sleep_for(microseconds(1500));
      }
      last = ContentNow(**db, &last_txn);
      EXPECT_GT(schema_changes, 2);
      // Commits ran during the workload, not only at the end.
      EXPECT_GT(last_txn, first_txn + 5);
      ASSERT_OK((*db)->Close());
    }
    EXPECT_EQ(Reopened(fs, last), "");
  }
}

// A pending timer (delay set, a write made) and, at once or after a short pause, a delay change
// and Close. Every round's Close keeps everything the round wrote.
TEST(EngineThreads, DelayChangesAndCloseRacingAPendingTimerKeepEveryWrite) {
  testing::MemFileSystem fs;
  {
    auto db = DB::Open(kPath, {.fs = &fs});
    ASSERT_OK(db);
    ASSERT_OK(MixedWorkload::Create(**db));
    ASSERT_OK((*db)->Close());
  }
  constexpr int kRounds = 200;
  MixedWorkload work(11);
  std::string last;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto db = DB::Open(kPath, {.fs = &fs, .cache_capacity = 64});
    ASSERT_OK(db);
    if (i > 0) {
      ASSERT_EQ(ContentNow(**db), last);
    }
    Table* t = (*db)->FindTable(MixedWorkload::kTable);
    ASSERT_NE(t, nullptr);
    (*db)->SetAutoCommitDelay(milliseconds(1));
    for (int k = 0; k < 1 + i % 3; ++k) {
      MixedWorkload::Outcome o = work.Step(*t);
      if (!o.status) {
        ASSERT_TRUE(o.status.error().Is(ErrNotFound) || o.status.error().Is(ErrFieldNotFound))
            << o.status.error().Chain();
      }
    }
    std::this_thread::sleep_for(microseconds(250 * (i % 6)));
    switch (i % 4) {
      case 0: (*db)->SetAutoCommitDelay(milliseconds(0)); break;   // cancels the timer
      case 1: (*db)->SetAutoCommitDelay(milliseconds(2)); break;   // a longer one, not re-armed
      case 2: (*db)->SetAutoCommitDelay(microseconds(1)); break;   // a shorter one
      case 3: break;                                               // Close alone
    }
    last = ContentNow(**db);
    ASSERT_OK((*db)->Close());
  }
  EXPECT_EQ(Reopened(fs, last), "");
}

}  // namespace
}  // namespace vyke::core
