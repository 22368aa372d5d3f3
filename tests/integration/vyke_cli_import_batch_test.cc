// The `vyke import` of a large input in batches: each batch is a commit, so a failure or a crash
// halfway leaves an existing database with the rows of the committed batches (always the first
// rows of the input, and a sound file), and a database the import created is removed after a
// failure. The file size limit of the shell (ulimit -f) makes the disk "full" halfway: with
// SIGXFSZ ignored the write fails (a failure the tool reports), otherwise the signal ends the
// process at that write (a crash).
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "integration/cli_fixture.h"

namespace vyke::testing {
namespace {

constexpr int kRows = 4000;
constexpr const char* kColumns = "--columns 'name:16byte,n:int64,pad:256byte'";

// The input and the dump lines its rows give (without the dump's header), row i at [i - 1].
struct Input {
  std::string csv = "name,n,pad\n";
  std::vector<std::string> dumped;
};

Input MakeInput() {
  Input in;
  for (int i = 1; i <= kRows; ++i) {
    const std::string row = "r" + std::to_string(i) + "," + std::to_string(i * 7) + "," +
                            std::string(200, static_cast<char>('a' + i % 26));
    in.csv += row + "\n";
    in.dumped.push_back(std::to_string(i) + "," + row);
  }
  return in;
}

// Runs an import of in.csv into table t of db.vyke in `dir` under bash with `limit_kib` as the
// file size limit (0: none) and SIGXFSZ ignored when `ignore_signal`.
ProgramRun Import(const ScratchDir& dir, int limit_kib, bool ignore_signal) {
  std::string script;
  if (limit_kib > 0) script += "ulimit -f " + std::to_string(limit_kib) + "; ";
  if (ignore_signal) script += "trap '' XFSZ; ";
  script += "exec " + Q(BuiltProgram("vyke")) + " import db.vyke t " + kColumns +
            " --csv in.csv --batch 8";
  return RunIn(dir.path(), "bash -c " + Q(script));
}

// The rows of table t must be the first rows of the input, `expect` of them (-1: any number).
// Returns how many there are.
int ExpectPrefix(const ScratchDir& dir, const Input& in, int expect) {
  EXPECT_EQ(Vyke(dir.path(), "check db.vyke").exit_status, 0);
  std::vector<std::string> lines = Lines(Vyke(dir.path(), "dump db.vyke t").out);
  if (lines.empty()) {
    ADD_FAILURE() << "no dump of t";
    return 0;
  }
  EXPECT_EQ(lines[0], "_id,name,n,pad");
  const int n = static_cast<int>(lines.size()) - 1;
  if (expect >= 0) EXPECT_EQ(n, expect);
  for (int i = 0; i < n && i < kRows; ++i) {
    if (lines[static_cast<std::size_t>(i) + 1] != in.dumped[static_cast<std::size_t>(i)]) {
      ADD_FAILURE() << "row " << i + 1 << " is not the input's";
      break;
    }
  }
  return n;
}

TEST(VykeCliImportBatches, WholeInputInManyBatchesLeavesNoFreePagesAndPrintsNoProgress) {
  const Input in = MakeInput();
  ScratchDir dir;
  WriteBytes(dir.path() / "in.csv", in.csv);
  ProgramRun run = Import(dir, 0, false);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");  // standard error is not a terminal: no progress line
  EXPECT_EQ(run.out, "imported " + std::to_string(kRows) + " rows into t\n");
  ExpectPrefix(dir, in, kRows);
  EXPECT_NE(Vyke(dir.path(), "info db.vyke").out.find(" allocated, 0 free,"), std::string::npos);
}

// An existing database holding another table, and the input beside it.
void PrepareExistingFile(const ScratchDir& dir, const Input& in) {
  WriteBytes(dir.path() / "other.csv", "v\n1\n");
  ASSERT_EQ(Vyke(dir.path(), "import db.vyke other --columns v:int64 --csv other.csv").exit_status,
            0);
  WriteBytes(dir.path() / "in.csv", in.csv);
}

TEST(VykeCliImportBatches, FailureHalfwayKeepsTheCommittedBatchesOfAnExistingFile) {
  const Input in = MakeInput();
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(PrepareExistingFile(dir, in));
  ProgramRun run = Import(dir, 600, /*ignore_signal=*/true);
  EXPECT_EQ(run.exit_status, 1);
  const std::string tail = " rows were committed and stay, the rest were not imported\n";
  ASSERT_GT(run.err.size(), tail.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
  const std::size_t at = run.err.rfind("the first ");
  ASSERT_NE(at, std::string::npos) << run.err;
  const int committed = std::stoi(run.err.substr(at + 10));
  EXPECT_GT(committed, 0);
  EXPECT_LT(committed, kRows);
  ExpectPrefix(dir, in, committed);
  EXPECT_EQ(Vyke(dir.path(), "dump db.vyke other").out, "_id,v\n1,1\n");
}

TEST(VykeCliImportBatches, CrashHalfwayLeavesTheFirstRowsAndASoundFile) {
  const Input in = MakeInput();
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(PrepareExistingFile(dir, in));
  ProgramRun run = Import(dir, 600, /*ignore_signal=*/false);
  EXPECT_EQ(run.exit_status, 128 + SIGXFSZ) << run.err;
  const int n = ExpectPrefix(dir, in, -1);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, kRows);
}

TEST(VykeCliImportBatches, FailureHalfwayRemovesAFileTheImportCreated) {
  const Input in = MakeInput();
  ScratchDir dir;
  WriteBytes(dir.path() / "in.csv", in.csv);
  ProgramRun run = Import(dir, 600, /*ignore_signal=*/true);
  EXPECT_EQ(run.exit_status, 1);
  // The error's line ends with the system's words; what the run left follows on its own line.
  const std::string tail = ": File too large\nvyke: import: nothing imported\n";
  ASSERT_GT(run.err.size(), tail.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "db.vyke"));
}

}  // namespace
}  // namespace vyke::testing
