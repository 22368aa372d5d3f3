// The integrity program: fills a fresh database with one million records through the model layer
// and checks, phase by phase, that insertion, commit, lookup, scanning, queries, update, deletion,
// closing and reopening keep every row intact. It takes no arguments, works on
// "integrity_test.db" in the working directory, prints its figures and a verdict, removes the file
// and exits 0 when every check passed, 1 otherwise.
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unistd.h>

#include "sysinfo.h"
#include "vyke/vyke.h"

namespace {

struct Record : vyke::BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::int64_t Score = 0;
  std::string Dept;
};
// These field sizes (32, 8, 8, 16), plus 8, make the 72-byte minimum printed in Phase 10.
VYKE_MODEL(Record, (vyke::BaseModel), (Name, "32byte"), (Age, "8byte"), (Score, "8byte"),
           (Dept, "16byte"));

constexpr const char* kDbPath = "integrity_test.db";
constexpr const char* kTable = "test";
constexpr std::int64_t kRows = 1000000;
// Equals kRows less the single row that Phase 8 deletes.
constexpr std::int64_t kExpectedAfterDelete = 999999;
// Includes both ends of the key range, 1 and kRows.
constexpr std::uint64_t kSampleKeys[] = {1, 100, 1000, 10000, 100000, 500000, 999999, 1000000};
constexpr const char* kSeparator = "==============================================";
// Rows of the workload: Age = i % 50 + 20 is 25 for 20000 rows, Score = i % 1000 is 500 for 1000.
constexpr std::int64_t kExpectedAge25 = 20000;
constexpr std::int64_t kExpectedScore500 = 1000;

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the wall clock do not skew the phase timings.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Zero-pads to at least 7 digits, so 42 becomes "Emp0000042" and 1000000 becomes "Emp1000000".
std::string EmpName(std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Emp%07" PRIu64, i);
  return buf;
}

std::string Msg(const vyke::Error& e) { return std::string(e.message()); }

// File size is read from disk at the moment of the call, so before a commit it may not yet reflect
// the inserted rows.
void Report(const char* label) {
  constexpr double kMB = 1024.0 * 1024.0;
  integrity::HeapFigures heap = integrity::ReadHeap();
  std::printf("  [%s] 磁盘: %8.2f MB | Heap: %6.1f MB | Sys: %6.1f MB | Threads: %d\n", label,
              static_cast<double>(integrity::FileSize(kDbPath)) / kMB, heap.in_use_mb,
              heap.system_mb, integrity::LiveThreads());
}

// Flushing stdout first puts the progress lines ahead of the error on stderr. The database file is
// left behind, and the next run's unlink at startup removes it.
[[noreturn]] void Fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  ::unlink(kDbPath);  // a file left by an earlier run; errors do not matter
  std::printf("%s\n  Kvell 完整性测试 (100万行)\n%s\n\n", kSeparator, kSeparator);

  // Failures the verdict counts. `find_failures` also takes the failures of the checks after
  // Phase 4 (scan, queries, update, deletion, lookups after reopening), so that no failure can
  // end in the success line.
  std::int64_t find_ok = 0, find_failures = 0, scanned = 0, name_errors = 0, age_errors = 0;

  // Phase 1.
  std::printf("========== Phase 1: 打开数据库 ==========\n");
  auto opened = vyke::DB::Open(kDbPath);
  if (!opened) Fatal(Msg(opened.error()));
  vyke::DB db = std::move(*opened);
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto used = vyke::UseTable<Record>(db, kTable);
  if (!used) Fatal(Msg(used.error()));
  vyke::Table<Record> table = *used;
  Report("初始状态");

  // Phase 2.
  std::printf("\n========== Phase 2: 批量插入 ==========\n");
  auto start = Clock::now();
  // Rows are inserted without setting an ID. The later checks compare key k with EmpName(k), so
  // they pass only if the table hands out IDs 1, 2, 3 and so on in insertion order.
  for (std::int64_t i = 1; i <= kRows; ++i) {
    Record r;
    r.Name = EmpName(static_cast<std::uint64_t>(i));
    r.Dept = "dept_" + std::to_string(i % 10);
    r.Age = i % 50 + 20;
    r.Score = i % 1000;
    if (auto st = table.Insert(r); !st) {
      Fatal("insert row " + std::to_string(i) + ": " + Msg(st.error()));
    }
    // Prints a resource line every 100000 rows, ten in all.
    if (i % 100000 == 0) {
      std::string label = "插入 " + std::to_string(i) + " 行";
      Report(label.c_str());
    }
  }
  double secs = SecondsSince(start);
  std::printf("  插入 %" PRId64 " 行耗时: %.2fs (%.0f rows/s)\n", kRows, secs,
              static_cast<double>(kRows) / secs);

  // Phase 3.
  std::printf("\n========== Phase 3: Commit ==========\n");
  start = Clock::now();
  if (auto st = db.Commit(); !st) Fatal(Msg(st.error()));
  secs = SecondsSince(start);
  Report("Commit 后");
  std::printf("  Commit 耗时: %.2fs\n", secs);

  // Phase 4.
  std::printf("\n========== Phase 4: 主键精确查找 ==========\n");
  start = Clock::now();
  // A lookup error and a wrong Name both count as failures, but they print different lines.
  for (std::uint64_t key : kSampleKeys) {
    auto found = table.Find(key);
    if (!found) {
      std::printf("  Find(%" PRIu64 "): FAIL (%s)\n", key, Msg(found.error()).c_str());
      ++find_failures;
    } else if (std::string want = EmpName(key); found->Name != want) {
      std::printf("  Find(%" PRIu64 "): DATA ERROR (Name=%s, expected %s)\n", key,
                  found->Name.c_str(), want.c_str());
      ++find_failures;
    } else {
      ++find_ok;
    }
  }
  std::printf("  查找 %d 个样本: %" PRId64 " 成功, %" PRId64 " 失败, 耗时 %.3fs\n",
              static_cast<int>(std::size(kSampleKeys)), find_ok, find_failures,
              SecondsSince(start));

  // Phase 5.
  std::printf("\n========== Phase 5: 全量扫描验证 ==========\n");
  start = Clock::now();
  auto scan = table.Select([&](const Record& r) {
    ++scanned;
    // Each row is checked against the formulas from Phase 2 using its own ID, so a row returned
    // under the wrong key is caught.
    if (r.Name != EmpName(r.ID)) ++name_errors;
    if (r.Age != static_cast<std::int64_t>(r.ID % 50) + 20) ++age_errors;
    return true;
  });
  if (!scan) {
    std::printf("  Select error: %s\n", Msg(scan.error()).c_str());
    ++find_failures;
  }
  secs = SecondsSince(start);
  std::printf("  扫描行数: %" PRId64 "\n", scanned);
  std::printf("  Name 错误: %" PRId64 "\n", name_errors);
  std::printf("  Age 错误: %" PRId64 "\n", age_errors);
  std::printf("  全量扫描耗时: %.2fs (%.0f rows/s)\n", secs, static_cast<double>(scanned) / secs);
  // A scan that ends early without an error still returns fewer than kRows rows, and that counts
  // here.
  if (scanned != kRows) ++find_failures;  // a short scan is a failure, not a pass

  // Phase 6.
  std::printf("\n========== Phase 6: 条件查询 ==========\n");
  struct QueryCase {
    const char* field;
    std::int64_t value;
    std::int64_t expected;
    const char* title;
  };
  for (const QueryCase& qc : {QueryCase{"Age", 25, kExpectedAge25, "WHERE Age=25"},
                              QueryCase{"Score", 500, kExpectedScore500, "WHERE Score=500"}}) {
    start = Clock::now();
    auto rows = table.Where(qc.field, "=", qc.value).Find();
    if (!rows) {
      std::printf("  %s: ERROR (%s)\n", qc.title, Msg(rows.error()).c_str());
      ++find_failures;
      continue;
    }
    std::printf("  %s: %zu 行, 耗时 %.3fs\n", qc.title, rows->size(), SecondsSince(start));
    // A wrong row count raises the failure count, but no separate message is printed for it.
    if (static_cast<std::int64_t>(rows->size()) != qc.expected) ++find_failures;
  }

  // Phase 7.
  std::printf("\n========== Phase 7: 更新验证 ==========\n");
  start = Clock::now();
  Record upd;
  // Only ID and Dept are set on this record, and only Dept is checked after the update.
  upd.ID = 500;
  upd.Dept = "UPDATED";
  if (auto st = table.Update(upd); !st) {
    std::printf("  Update id=500: FAIL (%s)\n", Msg(st.error()).c_str());
    ++find_failures;
  } else if (auto found = table.Find(500); !found) {
    std::printf("  Update 后 Find(500): FAIL (%s)\n", Msg(found.error()).c_str());
    ++find_failures;
  } else if (found->Dept == "UPDATED") {
    std::printf("  Update id=500: OK (Dept=UPDATED)\n");
  } else {
    std::printf("  Update id=500: DATA ERROR (Dept=%s)\n", found->Dept.c_str());
    ++find_failures;
  }
  IgnoreError(db.Commit(), "the commit of Phase 9's close makes the change durable");
  std::printf("  更新+Commit 耗时: %.3fs\n", SecondsSince(start));

  // Phase 8.
  std::printf("\n========== Phase 8: 删除验证 ==========\n");
  start = Clock::now();
  if (auto st = table.Delete(999); !st) {
    std::printf("  Delete id=999: FAIL (%s)\n", Msg(st.error()).c_str());
    ++find_failures;
  } else if (!table.Find(999)) {
    std::printf("  Delete id=999: OK (已找不到)\n");
  } else {
    std::printf("  Delete id=999: FAIL (仍然能找到)\n");
    ++find_failures;
  }
  IgnoreError(db.Commit(), "the commit of Phase 9's close makes the change durable");
  std::printf("  删除+Commit 耗时: %.3fs\n", SecondsSince(start));
  // This count is only printed. The verdict uses the count taken after reopening.
  auto count = table.Count();
  std::printf("  删除后 Count: %" PRId64 " (应为 %" PRId64 ")\n", count ? *count : -1,
              kExpectedAfterDelete);

  // Phase 9.
  std::printf("\n========== Phase 9: 关闭重开验证 ==========\n");
  // A failed close is counted, but the run still goes on to reopen the file.
  if (auto st = db.Close(); !st) {
    std::printf("  Close: FAIL (%s)\n", Msg(st.error()).c_str());
    ++find_failures;
  }
  Report("Close 后");
  auto reopened = vyke::DB::Open(kDbPath);
  if (!reopened) Fatal(Msg(reopened.error()));
  vyke::DB db2 = std::move(*reopened);
  auto used2 = vyke::UseTable<Record>(db2, kTable);
  if (!used2) Fatal(Msg(used2.error()));
  vyke::Table<Record> table2 = *used2;
  auto count2 = table2.Count();
  // An error reading the count becomes 0, which then fails the verdict because it differs from
  // kExpectedAfterDelete.
  std::int64_t reopened_count = count2 ? *count2 : 0;
  std::printf("  重开后 Count: %" PRId64 "\n", reopened_count);
  // Keys 1 and 1000000 lie outside the rows touched by Phases 7 (500) and 8 (999), so their names
  // must still match EmpName.
  for (std::uint64_t key : {std::uint64_t{1}, std::uint64_t{1000000}}) {
    auto found = table2.Find(key);
    if (!found) {
      std::printf("  重开后 Find(%" PRIu64 "): FAIL (%s)\n", key, Msg(found.error()).c_str());
      ++find_failures;
    } else {
      std::printf("  重开后 Find(%" PRIu64 "): OK (Name=%s)\n", key, found->Name.c_str());
      if (found->Name != EmpName(key)) ++find_failures;
    }
  }
  if (auto st = db2.Close(); !st) {
    std::printf("  Close: FAIL (%s)\n", Msg(st.error()).c_str());
    ++find_failures;
  }

  // Phase 10.
  std::printf("\n========== Phase 10: 最终统计 ==========\n");
  constexpr double kMB = 1024.0 * 1024.0;
  // The file is measured after both databases have closed.
  double size = static_cast<double>(integrity::FileSize(kDbPath));
  std::printf("  数据库文件大小: %.2f MB\n", size / kMB);
  std::printf("  每行平均占用: %.0f bytes\n", size / static_cast<double>(kRows));
  std::printf("  理论最小行大小: ~72 bytes (32+8+8+16+8)\n");
  // For example, a 100 MiB file gives about 104.9 bytes per row, which prints as a factor of 1.5x.
  std::printf("  空间放大系数: %.1fx\n", size / static_cast<double>(kRows) / 72.0);
  std::printf("  Heap 内存: %.1f MB\n", integrity::ReadHeap().in_use_mb);
  std::printf("  总分配内存: %.1f MB\n",
              static_cast<double>(integrity::TotalAllocatedBytes()) / kMB);

  std::printf("\n%s\n", kSeparator);
  // The verdict needs every failure counter at zero and exactly kExpectedAfterDelete rows after
  // reopening.
  bool passed = find_failures == 0 && name_errors == 0 && age_errors == 0 &&
                reopened_count == kExpectedAfterDelete;
  if (passed) {
    std::printf("  ✅ 完整性测试全部通过!\n");
  } else {
    // The Count figure is the shortfall. A count error after reopening reads as 0 and shows
    // 999999.
    std::printf("  ❌ 有失败项: Find=%" PRId64 ", Name=%" PRId64 ", Age=%" PRId64 ", Count=%" PRId64
                "\n",
                find_failures, name_errors, age_errors, kExpectedAfterDelete - reopened_count);
  }
  std::printf("%s\n", kSeparator);
  ::unlink(kDbPath);
  // The exit status is 0 only when every check passed.
  return passed ? 0 : 1;
}
