// How cost grows with size: the integrity program's workload, and inserts and lookups through
// each kind of index, at the row counts given on the command line. For each phase it prints the
// time per row, the peak resident memory of that run (VmHWM, reset before each run), and, for
// the integrity workload, the file's size per row and its free pages once closed.
//
//   bench_scale [--index-only|--integrity-only] [--kinds btree,compose,time]
//               [--compose-max ROWS] [ROWS...]
// ROWS defaults to 1000000. The compose index runs only up to --compose-max rows (default
// 1000000): its inserts cost grows with the rows already in it, so larger runs take hours.
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/catalog/table.h"
#include "core/db.h"
#include "core/op_gate.h"

namespace vyke_bench {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The process's peak resident set since the last ResetPeak, in MiB (VmHWM).
double PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Writing 5 to clear_refs resets VmHWM to the current resident set, so each run reports its own
// peak rather than the largest of the runs before it.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Row(const char* what, std::int64_t rows, double secs, std::int64_t ops = 0) {
  const double per = secs * 1e9 / static_cast<double>(ops > 0 ? ops : rows);
  std::printf("  %-28s %9.2f s %9.0f ns/%s  peak %6.1f MiB\n", what, secs, per,
              ops > 0 ? "op " : "row", PeakMiB());
  std::fflush(stdout);
}

void Fail(const std::string& what, const vyke::Error& e) {
  std::fprintf(stderr, "bench_scale: %s: %s\n", what.c_str(), std::string(e.message()).c_str());
  std::exit(1);
}

template <typename R>
auto Need(R r, const std::string& what) {
  if (!r) Fail(what, r.error());
  if constexpr (!std::is_same_v<R, vyke::Status>) {
    return std::move(r).value();
  }
}

// The integrity program's phases at `rows` rows, with its default options (automatic commits at
// the dirty threshold while inserting).
void Integrity(std::int64_t rows) {
  std::printf("integrity workload, %lld rows\n", static_cast<long long>(rows));
  ResetPeak();
  ScratchFile file("scale");
  vyke::DB db = Need(vyke::DB::Open(file.path()), "open");
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto table = Need(vyke::UseTable<Record>(db, "test"), "table");

  auto t = Clock::now();
  Record r;
  for (std::int64_t i = 1; i <= rows; ++i) {
    FillRow(r, static_cast<std::uint64_t>(i));
    Need(table.Insert(r), "insert");
  }
  Row("insert", rows, Since(t));
  t = Clock::now();
  Need(db.Commit(), "commit");
  Row("commit", rows, Since(t));

  t = Clock::now();
  std::mt19937_64 rng(7);
  constexpr int kLookups = 100000;
  for (int k = 0; k < kLookups; ++k) {
    const std::uint64_t key = rng() % static_cast<std::uint64_t>(rows) + 1;
    Record found = Need(table.Find(key), "find");
    if (found.Age != static_cast<std::int64_t>(key % 50 + 20)) std::abort();
  }
  Row("find by key (random)", rows, Since(t), kLookups);

  t = Clock::now();
  std::int64_t scanned = 0;
  Need(table.Select([&](const Record&) {
    ++scanned;
    return true;
  }),
       "scan");
  if (scanned != rows) std::abort();
  Row("scan", rows, Since(t));

  t = Clock::now();
  auto age = Need(table.Where("Age", "=", std::int64_t{25}).Find(), "query");
  if (static_cast<std::int64_t>(age.size()) != (rows + 49) / 50) std::abort();
  Row("query Age = 25 (no index)", rows, Since(t));

  t = Clock::now();
  Record upd;
  upd.ID = static_cast<std::uint64_t>(rows / 2);
  upd.Dept = "UPDATED";
  Need(table.Update(upd), "update");
  Need(table.Delete(static_cast<std::uint64_t>(rows / 3)), "delete");
  Need(db.Commit(), "commit");
  Need(db.Close(), "close");
  std::printf("  %-28s %9.3f s\n", "update, delete, close", Since(t));

  t = Clock::now();
  vyke::DB again = Need(vyke::DB::Open(file.path()), "reopen");
  auto table2 = Need(vyke::UseTable<Record>(again, "test"), "table");
  if (Need(table2.Count(), "count") != rows - 1) std::abort();
  const vyke::core::HeaderPage h = again.coreDB().header();
  Need(again.Close(), "close");
  std::printf("  %-28s %9.3f s\n", "reopen, count", Since(t));

  std::FILE* f = std::fopen(file.path().c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  const double size = static_cast<double>(std::ftell(f));
  std::fclose(f);
  const double used = static_cast<double>(h.NextFreePage - 1 - h.FreePageCount);
  std::printf("  file %.2f MiB, %.1f bytes/row; %u pages, %u free; file / pages in use %.3f\n",
              size / 1048576.0, size / static_cast<double>(rows), h.NextFreePage - 1,
              h.FreePageCount, size / (4096.0 + used * 16384.0));
  std::printf("  peak memory of the run %.1f MiB\n\n", PeakMiB());
}

struct Coded : vyke::BaseModel {
  std::int64_t Code = 0;
  std::string Tag;
};
VYKE_MODEL(Coded, (vyke::BaseModel), (Code, "8byte"), (Tag, "16byte"));

struct Reading : vyke::TimeSeriesModel {
  std::int64_t Value = 0;
};
VYKE_MODEL(Reading, (vyke::TimeSeriesModel), (Value, "8byte"));

// A code per row, all different, in an order unrelated to the row key.
std::int64_t CodeOf(std::uint64_t i, std::uint64_t rows) {
  return static_cast<std::int64_t>((i * 2654435761ULL) % (rows * 4 + 1));
}

// Inserts `rows` rows into a table with a secondary index of `kind` on Code (b-tree on Code,
// compose on Code and Tag), then looks up random codes through a query the index serves.
void SecondaryIndex(std::int64_t rows, std::uint8_t kind, const char* label) {
  std::printf("%s index, %lld rows\n", label, static_cast<long long>(rows));
  ResetPeak();
  ScratchFile file("scale_idx");
  vyke::DB db = Need(vyke::DB::Open(file.path()), "open");
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto table = Need(vyke::UseTable<Coded>(db, "coded"), "table");
  {
    vyke::core::Table& core = table.core().coreTable();
    std::vector<std::uint8_t> fields{static_cast<std::uint8_t>(core.findFieldIndex("Code"))};
    if (kind == vyke::core::IndexTypeCompose) {
      fields.push_back(static_cast<std::uint8_t>(core.findFieldIndex("Tag")));
    }
    vyke::core::OpScope scope(db.coreDB().gate());
    Need(core.CreateIndex("by_code", kind, fields), "create index");
  }
  const auto n = static_cast<std::uint64_t>(rows);
  auto t = Clock::now();
  Coded c;
  char tag[16];
  for (std::uint64_t i = 1; i <= n; ++i) {
    c.ID = 0;
    c.Code = CodeOf(i, n);
    std::snprintf(tag, sizeof tag, "t%llu", static_cast<unsigned long long>(i % 97));
    c.Tag = tag;
    Need(table.Insert(c), "insert");
  }
  Need(db.Commit(), "commit");
  Row("insert (with index)", rows, Since(t));
  t = Clock::now();
  std::mt19937_64 rng(11);
  constexpr int kLookups = 20000;
  for (int k = 0; k < kLookups; ++k) {
    const std::uint64_t i = rng() % n + 1;
    auto found = Need(table.Where("Code", "=", CodeOf(i, n)).Find(), "lookup");
    if (found.size() != 1 || found[0].ID != i) std::abort();
  }
  Row("lookup by Code", rows, Since(t), kLookups);
  Need(db.Close(), "close");
  std::printf("\n");
}

// Inserts `rows` readings at increasing times into a time-series table (time index), then finds
// random ones by time.
void TimeIndex(std::int64_t rows) {
  std::printf("time index, %lld rows\n", static_cast<long long>(rows));
  ResetPeak();
  ScratchFile file("scale_time");
  vyke::DB db = Need(vyke::DB::Open(file.path()), "open");
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto table = Need(vyke::UseTable<Reading>(db, "readings"), "table");
  const auto n = static_cast<std::uint64_t>(rows);
  constexpr std::uint64_t kStart = 1700000000000ULL;
  auto t = Clock::now();
  Reading rd;
  for (std::uint64_t i = 1; i <= n; ++i) {
    rd.TS = kStart + i * 1000;
    rd.Value = static_cast<std::int64_t>(i);
    Need(table.Insert(rd), "insert");
  }
  Need(db.Commit(), "commit");
  Row("insert", rows, Since(t));
  t = Clock::now();
  std::mt19937_64 rng(13);
  constexpr int kLookups = 100000;
  for (int k = 0; k < kLookups; ++k) {
    const std::uint64_t i = rng() % n + 1;
    Reading found = Need(table.Find(kStart + i * 1000), "find");
    if (found.Value != static_cast<std::int64_t>(i)) std::abort();
  }
  Row("find by time (random)", rows, Since(t), kLookups);
  Need(db.Close(), "close");
  std::printf("\n");
}

}  // namespace
}  // namespace vyke_bench

int main(int argc, char** argv) {
  bool integrity = true, index = true;
  std::int64_t compose_max = 1000000;
  std::string kinds = "btree,compose,time";
  std::vector<std::int64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--index-only") == 0) {
      integrity = false;
    } else if (std::strcmp(argv[i], "--integrity-only") == 0) {
      index = false;
    } else if (std::strcmp(argv[i], "--kinds") == 0 && i + 1 < argc) {
      kinds = argv[++i];
    } else if (std::strcmp(argv[i], "--compose-max") == 0 && i + 1 < argc) {
      compose_max = std::atoll(argv[++i]);
    } else {
      sizes.push_back(std::atoll(argv[i]));
      if (sizes.back() <= 0) {
        std::fprintf(stderr,
                     "usage: bench_scale [--index-only|--integrity-only] [--kinds LIST] "
                     "[--compose-max ROWS] [ROWS...]\n");
        return 2;
      }
    }
  }
  if (sizes.empty()) sizes.push_back(1000000);
  using namespace vyke_bench;
  for (std::int64_t n : sizes) {
    if (integrity) Integrity(n);
    if (index) {
      const auto want = [&](const char* kind) { return kinds.find(kind) != std::string::npos; };
      if (want("btree")) SecondaryIndex(n, vyke::core::IndexTypeBTree, "b-tree");
      if (want("compose") && n <= compose_max) {
        SecondaryIndex(n, vyke::core::IndexTypeCompose, "compose");
      } else if (want("compose")) {
        std::printf("compose index, %lld rows: skipped (over --compose-max)\n\n",
                    static_cast<long long>(n));
      }
      if (want("time")) TimeIndex(n);
    }
  }
  return 0;
}
