// Row operations inside the database's operation scope, under threads: inserts on the calling
// thread while the automatic commit runs on the timer's thread every millisecond and the dirty
// threshold (8 pages) commits in the middle of inserts. Nothing a commit takes may be half of one
// insert, and after a reopen every row is there.
#include <gtest/gtest.h>

#include <chrono>

#include "core/db.h"
#include "core/rows/table_rows_check.h"
#include "support/mem_fs.h"

namespace vyke::core {
namespace {

using testing::AddIndex;
using testing::BE64;

std::vector<FieldValue> Row(int i) {
  return {{"id", std::uint64_t{0}},
          {"name", testing::Numbered("name", static_cast<std::size_t>(i % 997))},
          {"n", static_cast<std::int32_t>(i)}};
}

TEST(DBRowsThreadsTest, InsertsRacingTheAutomaticCommitAllSurviveAReopen) {
  constexpr int kRows = 50000;
  testing::MemFileSystem fs;
  const DBOptions options{.fs = &fs, .cache_capacity = 512, .dirty_threshold = 8};
  {
    auto db = DB::Open("db", options);
    ASSERT_OK(db);
    auto t = (*db)->CreateTable(
        "rows", testing::Fields(
                    {{FieldType_8byte, "id"}, {FieldType_32byte, "name"}, {FieldType_4byte, "n"}}));
    ASSERT_OK(t);
    (*t)->SetOpGate((*db)->gate());
    {
      OpScope scope((*db)->gate());
      ASSERT_OK(AddIndex(**t, "pk_rows", IndexTypePrimary, 0));
      ASSERT_OK(AddIndex(**t, "by_name", IndexTypeBTree, 1));
    }
    (*db)->SetAutoCommitDelay(std::chrono::milliseconds(1));
    for (int i = 0; i < kRows; ++i) {
      auto key = (*t)->InsertRow(Row(i));
      ASSERT_OK(key);
      ASSERT_EQ(*key, static_cast<std::uint64_t>(i + 1));
    }
    ASSERT_OK((*db)->Close());
  }
  auto db = DB::Open("db", options);
  ASSERT_OK(db);
  Table* t = (*db)->FindTable("rows");
  ASSERT_NE(t, nullptr);
  t->SetOpGate((*db)->gate());
  EXPECT_EQ(t->TotalRows(), static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(t->NextRowKey(), static_cast<std::uint64_t>(kRows + 1));
  for (int i = 0; i < kRows; ++i) {
    auto row = t->SearchByIndex("pk_rows", BE64(static_cast<std::uint64_t>(i + 1)));
    ASSERT_OK(row);
    const auto key = static_cast<std::uint64_t>(i + 1);
    ASSERT_EQ(testing::Format(*row),
              testing::Decoded(*t, testing::ExpectedImage(*t, Row(i), key, true)));
  }
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace vyke::core
