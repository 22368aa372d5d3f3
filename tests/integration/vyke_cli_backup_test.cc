// `vyke backup` and the engine's backup seen by the tool: the copy checks clean and dumps as its
// source did at that commit, whether the source is closed or a writer keeps committing to it; an
// existing destination is never overwritten and nothing else is left in the directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "integration/cli_fixture.h"

namespace vyke::testing {
namespace {

std::set<std::string> Files(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

TEST(VykeCliBackup, ACopyOfAClosedFileChecksCleanAndDumpsTheSame) {
  ScratchDir dir;
  BuildSample(dir.path() / "src.vyke");
  const std::string src_bytes = FileBytes(dir.path() / "src.vyke");
  ProgramRun run = Vyke(dir.path(), "backup src.vyke dst.vyke");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("backed up src.vyke to dst.vyke: ")) << run.out;
  EXPECT_EQ(run.err, "") << "no progress line off a terminal";
  EXPECT_EQ(FileBytes(dir.path() / "src.vyke"), src_bytes);
  ProgramRun check = Vyke(dir.path(), "check dst.vyke");
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  EXPECT_EQ(Vyke(dir.path(), "dump dst.vyke items").out,
            Vyke(dir.path(), "dump src.vyke items").out);
  EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"src.vyke", "dst.vyke"}));

  const std::string dst_bytes = FileBytes(dir.path() / "dst.vyke");
  ProgramRun again = Vyke(dir.path(), "backup src.vyke dst.vyke");
  EXPECT_EQ(again.exit_status, 2);
  EXPECT_NE(again.err.find("dst.vyke exists"), std::string::npos) << again.err;
  EXPECT_EQ(FileBytes(dir.path() / "dst.vyke"), dst_bytes);
}

// The engine's backup of a file a writer holds open between commits (its spare log pages in
// the middle of the file): the copy holds that commit, and `vyke check` finds nothing unnamed.
TEST(VykeCliBackup, ACopyTakenBetweenAWritersCommitsChecksClean) {
  ScratchDir dir;
  const std::string src = (dir.path() / "live.vyke").string();
  BuildSample(src, 4000);
  auto db = core::DB::Open(src);
  ASSERT_TRUE(db.has_value()) << db.error().Chain();
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  core::Table* items = (*db)->FindTable("items");
  ASSERT_NE(items, nullptr);
  for (int round = 0; round < 3; ++round) {
    {
      core::OpScope scope((*db)->gate());
      for (std::uint64_t k = 10 + round; k < 4000; k += 7) {
        ASSERT_OK(items->DeleteRow("pk_items", BE64(k)));
      }
    }
    ASSERT_OK((*db)->Commit());
  }
  ASSERT_OK((*db)->Backup((dir.path() / "copy.vyke").string()));
  {
    core::OpScope scope((*db)->gate());
    ASSERT_OK(items->DeleteRow("pk_items", BE64(4)));  // not committed: not in the copy
  }
  ProgramRun check = Vyke(dir.path(), "check copy.vyke");
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  ASSERT_OK((*db)->Discard());
  EXPECT_EQ(Vyke(dir.path(), "dump copy.vyke items").out,
            Vyke(dir.path(), "dump live.vyke items").out);
  EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"live.vyke", "copy.vyke"}));
}

}  // namespace
}  // namespace vyke::testing
