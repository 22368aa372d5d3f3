// Benchmarks of the application interface on a real file in /tmp: insert of the integrity
// program's record, primary-key lookup, full scans with and without a non-index filter, and the
// commit of a large dirty set.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "bench_common.h"
#include "core/db.h"

namespace vyke_bench {
namespace {

// An open database with table "test" holding rows 1..rows, committed.
struct Filled {
  explicit Filled(const char* tag, std::uint64_t rows) : file(tag) {
    db.emplace(Must(vyke::DB::Open(file.path()), "open"));
    db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    table.emplace(Must(vyke::UseTable<Record>(*db, "test"), "table"));
    Record r;
    for (std::uint64_t i = 1; i <= rows; ++i) {
      FillRow(r, i);
      Must(table->Insert(r), "insert");
    }
    Must(db->Commit(), "commit");
  }
  ~Filled() {
    table.reset();
    if (db) (void)db->Close();
  }
  ScratchFile file;
  std::optional<vyke::DB> db;
  std::optional<vyke::Table<Record>> table;
};

// One record per iteration into a growing table; the dirty threshold commits along the way, as
// in the integrity program's insert phase.
void BM_ModelInsert(benchmark::State& state) {
  ScratchFile file("insert");
  vyke::DB db = Must(vyke::DB::Open(file.path()), "open");
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  vyke::Table<Record> table = Must(vyke::UseTable<Record>(db, "test"), "table");
  Record r;
  std::uint64_t i = 0;
  for (auto _ : state) {
    FillRow(r, ++i);
    Must(table.Insert(r), "insert");
  }
  state.SetItemsProcessed(state.iterations());
  Must(db.Close(), "close");
}
BENCHMARK(BM_ModelInsert)->Unit(benchmark::kMicrosecond);

// Find by key over 100000 committed rows, keys spread over the whole table.
void BM_FindByKey(benchmark::State& state) {
  constexpr std::uint64_t kRows = 100000;
  Filled f("find", kRows);
  std::uint64_t key = 1;
  for (auto _ : state) {
    key = (key * 7919 + 13) % kRows + 1;
    auto rec = f.table->Find(key);
    if (!rec.has_value()) Die("find", rec.error());
    benchmark::DoNotOptimize(rec->Name.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindByKey)->Unit(benchmark::kMicrosecond);

// Where("Score", "=", 500).Find(): no index on Score, so every row is read and tested; items are
// rows scanned.
void BM_ScanEqualityFilter(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  Filled f("filter", rows);
  for (auto _ : state) {
    auto found = f.table->Where("Score", "=", std::int64_t{500}).Find();
    if (!found.has_value()) Die("where", found.error());
    if (found->size() != rows / 1000) state.SkipWithError("wrong match count");
    benchmark::DoNotOptimize(found->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_ScanEqualityFilter)->Arg(100000)->Unit(benchmark::kMillisecond);

// Select over every row into typed records (the integrity program's full-scan phase).
void BM_SelectAll(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  Filled f("select", rows);
  for (auto _ : state) {
    std::uint64_t seen = 0;
    Must(f.table->Select([&](const Record& r) {
      seen += r.Name.size() != 0;
      return true;
    }),
         "select");
    if (seen != rows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_SelectAll)->Arg(100000)->Unit(benchmark::kMillisecond);

// Commit of the dirty set that `range(0)` inserted rows leave (all new data pages and leaves);
// only the commit is timed. Items are bytes of data made durable (the file's growth).
void BM_CommitDirtySet(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  ScratchFile file("commit");
  vyke::core::DBOptions options;
  options.dirty_threshold = 1 << 30;  // only the timed commit writes
  vyke::DB db = Must(vyke::DB::Open(file.path(), options), "open");
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  vyke::Table<Record> table = Must(vyke::UseTable<Record>(db, "test"), "table");
  Record r;
  std::uint64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint64_t n = 0; n < rows; ++n) {
      FillRow(r, ++i);
      Must(table.Insert(r), "insert");
    }
    state.ResumeTiming();
    Must(db.Commit(), "commit");
  }
  state.counters["rows_per_commit"] = static_cast<double>(rows);
  Must(db.Close(), "close");
}
BENCHMARK(BM_CommitDirtySet)->Arg(20000)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vyke_bench

BENCHMARK_MAIN();
