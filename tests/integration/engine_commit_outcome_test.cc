// What Commit and Close say about their commit against what the file holds: with the k-th write
// or sync of the commit failing (once, or from then on), for every k, and then the power cut
// (the unsynced writes kept, dropped or torn), a reopen finds the commit exactly when it was
// reported done (success or ErrCommittedUnfinished), never when it was reported not done (any
// other error), and either way only after ErrCommitUncertain. Through the public levels
// (vyke::DB and the engine's tables).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/mem_fs.h"
#include "support/test_util.h"
#include "vyke/engine.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

using testing::CrashFileSystem;
using testing::CrashPolicy;
using testing::FaultFileSystem;
using testing::FaultOp;

constexpr char kPath[] = "outcome.db";
constexpr int kSeedRows = 20;
constexpr int kBatch = 10;

core::DBOptions Options(platform::FileSystem& fs) {
  core::DBOptions o;
  o.fs = &fs;
  o.dirty_threshold = 0;
  return o;
}

Status InsertBatch(engine::Table& t, int from) {
  for (int i = from; i < from + kBatch; ++i) {
    VYKE_TRY(t.Insert({{"name", "row" + std::to_string(i)}, {"n", std::uint64_t(i)}}).has_value()
                 ? OkStatus()
                 : Status(Error::Msg("insert failed")));
  }
  return OkStatus();
}

// The rows of table t after a reopen, or -1 when it cannot be read.
std::int64_t RowsAfterReopen(platform::FileSystem& fs) {
  auto db = DB::Open(kPath, Options(fs));
  if (!db) return -1;
  auto t = engine::Table::Open(*db, "t");
  if (!t) return -1;
  auto n = t->Count();
  if (!db->Close()) return -1;
  return n ? *n : -1;
}

core::Bytes Seed() {
  CrashFileSystem fs;
  auto db = DB::Open(kPath, Options(fs));
  EXPECT_TRUE(db.has_value());
  const engine::Column cols[] = {{"name", "16byte"}, {"n", "8byte"}};
  auto t = engine::Table::Create(*db, "t", cols);
  EXPECT_TRUE(t.has_value());
  EXPECT_TRUE(t->CreateIndex("by_n", {"n"}));
  for (int b = 0; b < kSeedRows / kBatch; ++b) EXPECT_TRUE(InsertBatch(*t, b * kBatch));
  EXPECT_TRUE(db->Close());
  return fs.Durable(kPath);
}

enum class Reported { kDone, kNotDone, kUncertain };

Reported Outcome(const Status& st) {
  if (st || st.error().Is(core::ErrCommittedUnfinished)) return Reported::kDone;
  if (st.error().Is(core::ErrCommitUncertain)) return Reported::kUncertain;
  return Reported::kNotDone;
}

TEST(CommitOutcome, WhatCommitAndCloseSayIsWhatTheFileHolds) {
  const core::Bytes seed = Seed();
  struct Tally {
    int done = 0, unfinished = 0, not_done = 0, uncertain = 0;
  } tally;
  for (bool at_close : {false, true}) {
    for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync}) {
      for (bool sticky : {false, true}) {
        for (CrashPolicy policy : {CrashPolicy::kKeepAll, CrashPolicy::kDropAll, CrashPolicy::kTear}) {
          for (int k = 1;; ++k) {
            SCOPED_TRACE(std::string(at_close ? "Close" : "Commit") + (op == FaultOp::kWrite ? " write " : " sync ") +
                         std::to_string(k) + (sticky ? " from then on" : " once") + " policy " +
                         std::to_string(static_cast<int>(policy)));
            ASSERT_LT(k, 200);
            CrashFileSystem crash;
            crash.SetBytes(kPath, seed);
            FaultFileSystem fs(crash);
            Status st = OkStatus();
            {
              auto db = DB::Open(kPath, Options(fs));
              ASSERT_TRUE(db.has_value()) << db.error().Chain();
              db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
              auto t = engine::Table::Open(*db, "t");
              ASSERT_TRUE(t.has_value());
              ASSERT_TRUE(InsertBatch(*t, kSeedRows));
              fs.FailAt(op, k, sticky);
              st = at_close ? db->Close() : db->Commit();
              if (!st) {
                // The handle refuses more work whatever the outcome, and says nothing of a commit.
                Status again = db->Commit();
                EXPECT_TRUE(at_close || !again);
                if (!again) {
                  EXPECT_FALSE(again.error().Is(core::ErrCommittedUnfinished));
                  EXPECT_FALSE(again.error().Is(core::ErrCommitUncertain));
                }
              }
              IgnoreError(db->Close(), "the outcome is the first call's");
            }
            const bool fired = fs.fired();
            fs.Disarm();
            if (st && !fired) break;  // the commit ended before its k-th operation
            crash.Restart(policy, static_cast<std::uint64_t>(k));
            const std::int64_t rows = RowsAfterReopen(crash);
            const Reported said = Outcome(st);
            if (said == Reported::kDone) {
              ASSERT_EQ(rows, kSeedRows + kBatch) << (st ? "success" : st.error().Chain());
              ++(st ? tally.done : tally.unfinished);
            } else if (said == Reported::kNotDone) {
              ASSERT_EQ(rows, kSeedRows) << st.error().Chain();
              ++tally.not_done;
            } else {
              ASSERT_TRUE(sticky) << "a fault that fired once lets the mark be taken back";
              ASSERT_TRUE(rows == kSeedRows || rows == kSeedRows + kBatch) << rows;
              ++tally.uncertain;
            }
          }
        }
      }
    }
  }
  // Each outcome was met: the loop crossed the commit point.
  EXPECT_GT(tally.unfinished, 0);
  EXPECT_GT(tally.not_done, 0);
  EXPECT_GT(tally.uncertain, 0);
  std::printf("commit outcomes: %d done, %d committed unfinished, %d not done, %d uncertain\n",
              tally.done, tally.unfinished, tally.not_done, tally.uncertain);
}

}  // namespace
}  // namespace vyke
