// Queries on tables of an open database: they run inside the database's operation scope, and
// answer the same after a close and reopen.
#include <gtest/gtest.h>

#include "core/db.h"
#include "core/query/query.h"
#include "core/query/query_fixture.h"
#include "support/mem_fs.h"

namespace vyke::core {
namespace {

using testing::AddIndex;
using testing::Column;

TEST(QueryDb, QueriesRunInsideTheOperationScopeAndSurviveAReopen) {
  testing::MemFileSystem fs;
  const DBOptions options{.fs = &fs, .dirty_threshold = 8};
  const CondPtr even_band = And(Ge("band", std::int16_t{2}, FieldType_2byte),
                                Le("band", std::int16_t{3}, FieldType_2byte));
  std::vector<std::string> before;
  {
    auto db = DB::Open("db", options);
    ASSERT_OK(db);
    auto t = (*db)->CreateTable("q", {{FieldType_8byte, "_id"}, {FieldType_2byte, "band"}});
    ASSERT_OK(t);
    (*t)->SetOpGate((*db)->gate());
    {
      OpScope scope((*db)->gate());
      AddIndex(*t, "pk_q", IndexTypePrimary, 0);
      AddIndex(*t, "by_band", IndexTypeBTree, 1);
    }
    (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    for (int i = 0; i < 2000; ++i) {
      ASSERT_OK((*t)->InsertRow(std::vector<FieldValue>{{"band", std::int16_t(i % 7 - 3)}}));
    }
    ASSERT_OK((*db)->Commit());

    // A commit asked for from inside a row callback is refused: the scan is one operation. A row
    // operation from inside it joins it.
    int commits_refused = 0, lookups = 0;
    for (bool sorted : {false, true}) {
      Query q(**t);
      q.Where(even_band);
      if (sorted) q.OrderBy("_id", true).OrderBy("band");
      ASSERT_OK(q.Scan([&](ResultRow&) {
        const Status s = (*db)->Commit();
        commits_refused += !s.has_value() && s.error().Is(ErrCommitInOperation);
        lookups += (*t)->SearchByIndex("pk_q", testing::BE64(5)).has_value();
        return false;
      }));
    }
    EXPECT_EQ(commits_refused, 2);
    EXPECT_EQ(lookups, 2);

    auto rows = Query(**t).Where(even_band).OrderBy("band", true).Find();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 570u);  // i mod 7 = 5 or 6: 285 each
    before = testing::RowStrs(*rows);
    ASSERT_OK((*db)->Close());
  }
  auto db = DB::Open("db", options);
  ASSERT_OK(db);
  Table* t = (*db)->FindTable("q");
  ASSERT_NE(t, nullptr);
  t->SetOpGate((*db)->gate());
  Query q(*t);
  // The index path itself is what survives the reopen, whatever a full scan would cost.
  q.Where(even_band).OrderBy("band", true).WeighCosts(false);
  ASSERT_TRUE(q.buildScanPlan());
  auto rows = q.Find();
  ASSERT_OK(rows);
  EXPECT_EQ(testing::RowStrs(*rows), before);
  EXPECT_EQ(Column(*rows, "band").front(), "3");
  auto n = Query(*t).Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2000);
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace vyke::core
