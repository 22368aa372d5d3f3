// Row inserts over the crashing file system. The dirty threshold (6 pages) comes due in the middle
// of inserts whose B-tree leaves split (256-byte keys at fill factor 50: a leaf splits about every
// 15 rows, keys arriving out of order); the operation scope holds each commit back to the end of
// its insert. A power cut after any write or sync must leave a file that reopens with whole
// inserts only: the rows 1..n for some n, each in every index, and a sound secondary tree; and n
// covers every row that a Commit or Close which returned success covered. Every write keeps the
// write-ahead order (support/write_order.h).
#include <gtest/gtest.h>

#include <cstdio>

#include "core/db.h"
#include "core/index/btree/sbt_check.h"
#include "core/rows/table_rows_check.h"
#include "support/mem_fs.h"
#include "support/write_order.h"

namespace vyke::core {
namespace {

using testing::AddIndex;
using testing::CrashFileSystem;
using testing::CrashPolicy;

constexpr int kRows = 60;

std::vector<FieldValue> Row(int i) {
  // 37 and 101 are coprime: the names are distinct and arrive out of order.
  return {{"id", std::uint64_t{0}},
          {"name", testing::Numbered("key", static_cast<std::size_t>(i * 37 % 101))}};
}

DBOptions Options(CrashFileSystem& fs) {
  return DBOptions{.fs = &fs, .cache_capacity = 64, .dirty_threshold = 6};
}

// Runs the workload until the power cut stops it. Returns the rows that a call which returned
// success made durable: those of the last Commit that returned success, all of them when Close
// did.
int Workload(CrashFileSystem& fs) {
  auto db = DB::Open("db", Options(fs));
  if (!db) return 0;
  // Commits happen where the workload asks and at the threshold only: a timer commit on a slow
  // machine would run beside the checks below, which read pages outside an operation.
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto t = (*db)->CreateTable(
      "rows", testing::Fields({{FieldType_8byte, "id"}, {FieldType_256byte, "name"}}));
  if (!t) return 0;
  (*t)->SetOpGate((*db)->gate());
  {
    OpScope scope((*db)->gate());
    if (!AddIndex(**t, "pk_rows", IndexTypePrimary, 0)) return 0;
    if (!AddIndex(**t, "by_name", IndexTypeBTree, 1)) return 0;
  }
  int inserted = 0, durable = 0;
  for (int i = 0; i < kRows; ++i) {
    if (!(*t)->InsertRow(Row(i))) break;
    inserted = i + 1;
    if (i % 7 == 6) {  // commits between splits as well
      if (!(*db)->Commit()) break;
      durable = inserted;
    }
  }
  if ((*db)->Close()) durable = inserted;
  return durable;
}

class DBRowsCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { BTreeFillFactor = 50; }
  void TearDown() override { BTreeFillFactor = 100; }
};

TEST_F(DBRowsCrashTest, PowerCutAnywhereLeavesWholeInsertsAndSoundTrees) {
  std::int64_t total;
  std::uint32_t leaves = 0;
  {
    CrashFileSystem fs;
    Workload(fs);
    total = fs.events();
    // The workload does split leaves: the finished tree has several.
    auto db = DB::Open("db", Options(fs));
    ASSERT_OK(db);
    Table* t = (*db)->FindTable("rows");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->TotalRows(), static_cast<std::uint64_t>(kRows));
    auto stats =
        SBTCheck(t->indexMeta().findIndexMetaByName("by_name")->EntryPage, (*db)->handle());
    ASSERT_OK(stats);
    leaves = stats->leaves;
    ASSERT_OK((*db)->Close());
  }
  EXPECT_GE(leaves, 3u);
  // Every crash point with the unsynced writes all kept, all dropped, and torn under two seeds.
  struct Policy {
    CrashPolicy policy;
    std::uint64_t seed;
  };
  const Policy policies[] = {{CrashPolicy::kKeepAll, 0},
                             {CrashPolicy::kDropAll, 0},
                             {CrashPolicy::kTear, 1},
                             {CrashPolicy::kTear, 2}};
  int states = 0;
  for (std::int64_t k = 1; k <= total; ++k) {
    for (const Policy& pol : policies) {
      SCOPED_TRACE("power cut after event " + std::to_string(k) + ", policy " +
                   std::to_string(static_cast<int>(pol.policy)) + ", seed " +
                   std::to_string(pol.seed));
      CrashFileSystem fs;
      testing::WriteOrderCheck order;
      fs.SetObserver(&order);
      fs.CutAfter(k);
      const int durable = Workload(fs);
      ASSERT_TRUE(order.violations().empty()) << order.violations().front();
      fs.Restart(pol.policy, pol.seed * 1000 + static_cast<std::uint64_t>(k));
      auto db = DB::Open("db", Options(fs));
      ASSERT_OK(db);
      ++states;
      Table* t = (*db)->FindTable("rows");
      if (t == nullptr) {  // the table's creation was not committed
        EXPECT_EQ(durable, 0);
        continue;
      }
      // Durability: every row a successful Commit or Close covered is there.
      EXPECT_GE(t->TotalRows(), static_cast<std::uint64_t>(durable));
      testing::RowModel model;
      for (std::uint64_t key = 1; key <= t->TotalRows(); ++key) {
        model[key] = testing::ExpectedImage(*t, Row(static_cast<int>(key - 1)), key, true);
      }
      testing::ExpectConsistent(*t, model);
      if (const IndexMeta* m = t->indexMeta().findIndexMetaByName("by_name")) {
        EXPECT_OK(SBTCheck(m->EntryPage, (*db)->handle()));
      }
      ASSERT_OK((*db)->Close());
      if (HasFailure()) break;
    }
    if (HasFailure()) break;
  }
  std::printf("crash states tried: %d\n", states);
}

}  // namespace
}  // namespace vyke::core
