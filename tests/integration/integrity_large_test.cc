// Runs the integrity program at full size and checks every line it prints against its format.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "integration/run_program.h"

namespace vyke::testing {
namespace {

// Lines made only of "=" characters, which have no meaning in a regex, so this matches itself
// literally.
const std::string kSep = "==============================================";
const std::string kNum = R"(\d+\.\d{2})";

// A regex for one resource report: the bracketed label, then disk size with two decimals, heap and
// system memory with one decimal, and a thread count. " +" allows any padding before a number. The
// label is inserted unescaped, so it must hold no regex special characters.
std::string Report(const std::string& label) {
  return R"(  \[)" + label + R"(\] 磁盘: +\d+\.\d{2} MB \| Heap: +\d+\.\d MB \| Sys: +\d+\.\d MB \| Threads: \d+)";
}

TEST(IntegrityProgram, FullRunPrintsEveryLineAndPasses) {
  ScratchDir dir;
  // Runs the program inside the scratch directory, so its database file is created there. The
  // single quotes keep a path with spaces whole for the shell.
  ProgramRun run = RunIn(dir.path(), "'" + BuiltProgram("integrity_test") + "'");
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  // A database file left in the directory after a passing run fails the test.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "integrity_test.db"));

  // One regex per expected output line, in order; an empty string matches only a blank line.
  std::vector<std::string> want = {
      kSep, "  Kvell 完整性测试 \\(100万行\\)", kSep, "",
      "========== Phase 1: 打开数据库 ==========", Report("初始状态"), "",
      "========== Phase 2: 批量插入 =========="};
  // Ten progress reports, labelled 100000 through 1000000 rows in steps of 100000.
  for (int i = 1; i <= 10; ++i) want.push_back(Report("插入 " + std::to_string(i * 100000) + " 行"));
  std::vector<std::string> rest = {
      R"(  插入 1000000 行耗时: \d+\.\d{2}s \(\d+ rows/s\))", "",
      "========== Phase 3: Commit ==========", Report("Commit 后"), R"(  Commit 耗时: \d+\.\d{2}s)",
      "", "========== Phase 4: 主键精确查找 ==========",
      R"(  查找 8 个样本: 8 成功, 0 失败, 耗时 \d+\.\d{3}s)", "",
      "========== Phase 5: 全量扫描验证 ==========", "  扫描行数: 1000000", "  Name 错误: 0",
      "  Age 错误: 0", R"(  全量扫描耗时: \d+\.\d{2}s \(\d+ rows/s\))", "",
      "========== Phase 6: 条件查询 ==========", R"(  WHERE Age=25: 20000 行, 耗时 \d+\.\d{3}s)",
      R"(  WHERE Score=500: 1000 行, 耗时 \d+\.\d{3}s)", "",
      "========== Phase 7: 更新验证 ==========", R"(  Update id=500: OK \(Dept=UPDATED\))",
      R"(  更新\+Commit 耗时: \d+\.\d{3}s)", "", "========== Phase 8: 删除验证 ==========",
      R"(  Delete id=999: OK \(已找不到\))", R"(  删除\+Commit 耗时: \d+\.\d{3}s)",
      R"(  删除后 Count: 999999 \(应为 999999\))", "", "========== Phase 9: 关闭重开验证 ==========",
      Report("Close 后"), "  重开后 Count: 999999", R"(  重开后 Find\(1\): OK \(Name=Emp0000001\))",
      R"(  重开后 Find\(1000000\): OK \(Name=Emp1000000\))", "",
      "========== Phase 10: 最终统计 ==========", R"(  数据库文件大小: \d+\.\d{2} MB)",
      R"(  每行平均占用: \d+ bytes)", R"(  理论最小行大小: ~72 bytes \(32\+8\+8\+16\+8\))",
      R"(  空间放大系数: \d+\.\dx)", R"(  Heap 内存: \d+\.\d MB)", R"(  总分配内存: \d+\.\d MB)", "",
      kSep, "  ✅ 完整性测试全部通过!", kSep};
  want.insert(want.end(), rest.begin(), rest.end());

  std::vector<std::string> got;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  // The counts must agree first: an extra or missing line would shift every later pair compared by
  // index.
  ASSERT_EQ(got.size(), want.size()) << run.out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // regex_match must match the whole line, so any trailing text fails. The reported line numbers
    // start at 1.
    EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i])))
        << "line " << i + 1 << ": " << got[i] << "\n  want: " << want[i];
  }
}

}  // namespace
}  // namespace vyke::testing
