// Micro benchmarks of the hot paths below the typed tables: page reads through the cache (a
// cached page, and one the cache must read from the file), page saves, the primary point lookup
// and append of the engine, a key-range scan of the primary index, the match of a condition
// against a row image, the typed-record conversions both ways, and CSV parsing of the import.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/catalog/index_meta.h"
#include "core/catalog/table.h"
#include "core/db.h"
#include "core/index/datapage/data_page.h"
#include "core/index/registry.h"
#include "core/op_gate.h"
#include "core/query/condition.h"
#include "core/util/bytes.h"
#include "csv.h"
#include "model/value_convert.h"

namespace vyke_bench {
namespace {

using vyke::core::PageId;

// `pages` data pages written and committed into a fresh file, through a cache of `cache` pages.
struct PageFile {
  PageFile(const char* tag, std::size_t pages, std::size_t cache) : file(tag) {
    vyke::core::DBOptions options;
    options.cache_capacity = cache;
    db = Must(vyke::core::DB::Open(file.path(), options), "open");
    vyke::core::OpScope scope(db->gate());
    for (std::size_t i = 0; i < pages; ++i) {
      vyke::core::DataPage page = vyke::core::DataPage::New(db->handle());
      page.Save();
      ids.push_back(page.PageID());
    }
  }
  void Commit() { Must(db->Commit(), "commit"); }
  ~PageFile() { (void)db->Close(); }
  ScratchFile file;
  std::unique_ptr<vyke::core::DB> db;
  std::vector<PageId> ids;
};

// A view of one page the cache holds: a lookup and a shared reference, no copy.
void BM_PageViewCached(benchmark::State& state) {
  PageFile f("viewcached", 64, 2048);
  f.Commit();
  vyke::core::HandleDb& h = f.db->handle();
  std::size_t i = 0;
  for (auto _ : state) {
    auto ref = h.ViewPage(f.ids[i++ % f.ids.size()]);
    if (!ref) Die("view", ref.error());
    benchmark::DoNotOptimize(ref->get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageViewCached);

// Views cycling over 4096 committed pages through a 16-page cache: nearly every view reads the
// page from the file (from the operating system's cache, not the disk).
void BM_PageViewUncached(benchmark::State& state) {
  PageFile f("viewuncached", 4096, 16);
  f.Commit();
  vyke::core::HandleDb& h = f.db->handle();
  std::size_t i = 0;
  for (auto _ : state) {
    auto ref = h.ViewPage(f.ids[(i += 7) % f.ids.size()]);
    if (!ref) Die("view", ref.error());
    benchmark::DoNotOptimize(ref->get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(vyke::core::kPageSize));
}
BENCHMARK(BM_PageViewUncached);

// A save of a whole page image into the cache (one copy; the page is dirty already after the
// first, so no commit is triggered).
void BM_PageSave(benchmark::State& state) {
  PageFile f("save", 64, 2048);
  vyke::core::HandleDb& h = f.db->handle();
  vyke::core::PageImage image{};
  std::size_t i = 0;
  vyke::core::OpScope scope(f.db->gate());
  for (auto _ : state) {
    if (auto st = h.SavePage(f.ids[i++ % f.ids.size()], image); !st) Die("save", st.error());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(vyke::core::kPageSize));
}
BENCHMARK(BM_PageSave);

// Table "test" of the integrity program's record holding rows 1..rows, committed; the engine's
// table and the row values of the model layer at hand.
struct CoreTable {
  CoreTable(const char* tag, std::uint64_t rows) : file(tag) {
    db.emplace(Must(vyke::DB::Open(file.path()), "open"));
    db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    auto t = Must(vyke::UseTable<Record>(*db, "test"), "table");
    Record r;
    for (std::uint64_t i = 1; i <= rows; ++i) {
      FillRow(r, i);
      Must(t.Insert(r), "insert");
    }
    Must(db->Commit(), "commit");
    table = db->coreDB().FindTable("test");
    if (table == nullptr) std::abort();
  }
  ~CoreTable() { (void)db->Close(); }
  ScratchFile file;
  std::optional<vyke::DB> db;
  vyke::core::Table* table = nullptr;
};

// Point lookups by row key through the primary index (tree, data page, row values), keys spread
// over 200000 rows: the engine's part of a Find, without the typed record.
void BM_PrimaryLookup(benchmark::State& state) {
  constexpr std::uint64_t kRows = 200000;
  CoreTable t("lookup", kRows);
  std::uint64_t key = 1;
  std::byte k[8];
  for (auto _ : state) {
    key = (key * 7919 + 13) % kRows + 1;
    vyke::core::StoreBE64(k, key);
    auto row = t.table->SearchByIndex("pk_test", k);
    if (!row) Die("lookup", row.error());
    benchmark::DoNotOptimize(row->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrimaryLookup)->Unit(benchmark::kMicrosecond);

// Appends of engine rows (the values the model layer builds) to a growing table; the dirty
// threshold commits along the way.
void BM_Append(benchmark::State& state) {
  CoreTable t("append", 0);
  std::vector<vyke::core::FieldValue> values = {{"_id", std::uint64_t{0}},
                                                {"Name", std::string("Emp0000007")},
                                                {"Age", std::uint64_t{27}},
                                                {"Score", std::uint64_t{7}},
                                                {"Dept", std::string("dept_7")}};
  for (auto _ : state) {
    auto key = t.table->InsertRow(values);
    if (!key) Die("insert", key.error());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)->Unit(benchmark::kMicrosecond);

// A scan of 1000 consecutive row keys of the primary index (items: rows visited).
void BM_RangeScan(benchmark::State& state) {
  constexpr std::uint64_t kRows = 100000, kSpan = 1000;
  CoreTable t("range", kRows);
  vyke::core::IndexMeta* meta = t.table->indexMeta().findIndexMetaByName("pk_test");
  vyke::core::IndexHandler* handler = vyke::core::Compose().GetHandler(meta->IndexType);
  std::uint64_t first = 1;
  std::byte lo[8], hi[8];
  for (auto _ : state) {
    first = (first * 7919 + 13) % (kRows - kSpan) + 1;
    vyke::core::StoreBE64(lo, first);
    vyke::core::StoreBE64(hi, first + kSpan - 1);
    std::uint64_t seen = 0;
    auto st = handler->RangeScan(t.db->coreDB().handle(), meta->EntryPage,
                                 vyke::core::ConstByteSpan(lo), vyke::core::ConstByteSpan(hi), true,
                                 true, false, [&](vyke::core::ConstByteSpan) {
                                   ++seen;
                                   return true;
                                 });
    if (!st) Die("range scan", st.error());
    if (seen != kSpan) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSpan));
}
BENCHMARK(BM_RangeScan)->Unit(benchmark::kMicrosecond);

// Score = 500 tested against a row image, as a scan without an index tests every row.
void BM_ConditionMatch(benchmark::State& state) {
  CoreTable t("match", 0);
  const std::vector<vyke::core::FieldValue> values = {{"_id", std::uint64_t{500}},
                                                      {"Name", std::string("Emp0000500")},
                                                      {"Age", std::uint64_t{20}},
                                                      {"Score", std::uint64_t{500}},
                                                      {"Dept", std::string("dept_0")}};
  const vyke::core::Bytes image = t.table->serializeRow(values);
  const vyke::core::EqCondition cond("Score", std::uint64_t{500}, vyke::core::FieldType_8byte);
  std::int64_t matched = 0;
  for (auto _ : state) {
    matched += cond.Match(image, *t.table);
    benchmark::DoNotOptimize(matched);
  }
  if (matched != state.iterations()) state.SkipWithError("no match");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionMatch);

// The typed record into engine values (every insert and update does this).
void BM_RecordToValues(benchmark::State& state) {
  const vyke::ModelInfo model = Must(vyke::ParseModel<Record>(), "model");
  Record r;
  FillRow(r, 7);
  std::vector<vyke::core::FieldValue> values;
  for (auto _ : state) {
    Must(vyke::structToFieldValues(&r, model, nullptr, values), "convert");
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordToValues);

// Engine values into a typed record (every Find and every row of a scan does this).
void BM_ValuesToRecord(benchmark::State& state) {
  const vyke::ModelInfo model = Must(vyke::ParseModel<Record>(), "model");
  const std::vector<vyke::core::FieldValue> values = {
      {"_id", std::uint64_t{7}},
      {"Name", vyke::core::ByteString{std::string("Emp0000007") + std::string(22, '\0')}},
      {"Age", std::uint64_t{27}},
      {"Score", std::uint64_t{7}},
      {"Dept", vyke::core::ByteString{std::string("dept_7") + std::string(10, '\0')}}};
  vyke::RowReader reader(model);
  Record r;
  for (auto _ : state) {
    Must(reader.Fill(values, &r), "fill");
    benchmark::DoNotOptimize(r.Name.data());
  }
  if (r.Name != "Emp0000007" || r.Age != 27) state.SkipWithError("wrong record");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValuesToRecord);

// Parsing the CSV that `vyke import` reads: 100000 lines of the integrity program's rows, one of
// every ten quoted (items: records).
void BM_CsvParse(benchmark::State& state) {
  std::string text = "name,age,score,dept\n";
  char line[96];
  for (int i = 1; i <= 100000; ++i) {
    const char* fmt = i % 10 ? "Emp%07d,%d,%d,dept_%d\n" : "\"Emp%07d\",%d,%d,\"dept, %d\"\n";
    std::snprintf(line, sizeof line, fmt, i, i % 50 + 20, i % 1000, i % 10);
    text += line;
  }
  std::vector<std::string> fields;
  for (auto _ : state) {
    vyke::cli::CsvReader reader(text);
    std::int64_t records = 0;
    while (true) {
      auto more = reader.Next(fields);
      if (!more) Die("csv", more.error());
      if (!*more) break;
      ++records;
    }
    if (records != 100001) state.SkipWithError("wrong record count");
  }
  state.SetItemsProcessed(state.iterations() * 100001);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CsvParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vyke_bench

BENCHMARK_MAIN();
