// Micro benchmarks of the engine's hot paths: the row image of the integrity program's record
// (serialize, deserialize) and primary-key tree insertion over the page cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "bench_common.h"
#include "core/db.h"
#include "core/index/btree/bt_tree.h"
#include "core/catalog/table.h"
#include "core/util/bytes.h"

namespace vyke_bench {
namespace {

// The engine values of row 7 of table "test" (as the model layer builds them).
std::vector<vyke::core::FieldValue> RowValues() {
  using vyke::core::FieldValue;
  return {FieldValue{"_id", std::uint64_t{7}}, FieldValue{"Name", std::string("Emp0000007")},
          FieldValue{"Age", std::uint64_t{27}}, FieldValue{"Score", std::uint64_t{7}},
          FieldValue{"Dept", std::string("dept_7")}};
}

// An open database whose table "test" has the integrity program's columns.
struct OneTable {
  OneTable() : file("rowimage") {
    db.emplace(Must(vyke::DB::Open(file.path()), "open"));
    Must(vyke::UseTable<Record>(*db, "test"), "table");
    table = db->coreDB().FindTable("test");
    if (table == nullptr) std::abort();
  }
  ~OneTable() { (void)db->Close(); }
  ScratchFile file;
  std::optional<vyke::DB> db;
  vyke::core::Table* table = nullptr;
};

void BM_RowSerialize(benchmark::State& state) {
  OneTable t;
  auto values = RowValues();
  vyke::core::Bytes out;
  for (auto _ : state) {
    t.table->serializeRowInto(values, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowSerialize);

void BM_RowDeserialize(benchmark::State& state) {
  OneTable t;
  vyke::core::Bytes image = t.table->serializeRow(RowValues());
  std::vector<vyke::core::FieldValue> out;
  for (auto _ : state) {
    t.table->deserializeRowInto(image, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.size() != 5) state.SkipWithError("wrong column count");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowDeserialize);

// Ascending row keys into the primary-key tree through the database's page cache, as inserts
// do (the data page named is a stand-in: the tree never reads it).
void BM_TreeInsertAscending(benchmark::State& state) {
  ScratchFile file("tree");
  auto db = Must(vyke::core::DB::Open(file.path()), "open");
  vyke::core::HandleDb& handle = db->handle();
  vyke::core::PageId root = 0;
  std::uint64_t key = 0;
  std::byte buf[8];
  for (auto _ : state) {
    vyke::core::StoreBE64(buf, ++key);
    auto r = vyke::core::BTreePKInsert(root, buf, 2, handle);
    if (!r.has_value()) Die("tree insert", r.error());
    root = r->root;
  }
  state.SetItemsProcessed(state.iterations());
  (void)db->Close();
}
BENCHMARK(BM_TreeInsertAscending);

// Point search in a tree of 1000000 ascending keys.
void BM_TreeSearch(benchmark::State& state) {
  constexpr std::uint64_t kKeys = 1000000;
  ScratchFile file("treesearch");
  auto db = Must(vyke::core::DB::Open(file.path()), "open");
  vyke::core::HandleDb& handle = db->handle();
  vyke::core::PageId root = 0;
  std::byte buf[8];
  for (std::uint64_t k = 1; k <= kKeys; ++k) {
    vyke::core::StoreBE64(buf, k);
    root = Must(vyke::core::BTreePKInsert(root, buf, 2, handle), "tree insert").root;
  }
  std::uint64_t key = 1;
  for (auto _ : state) {
    key = (key * 7919 + 13) % kKeys + 1;
    vyke::core::StoreBE64(buf, key);
    auto dp = vyke::core::BTreePKSearch(root, buf, handle);
    if (!dp) state.SkipWithError("key not found");
    benchmark::DoNotOptimize(dp);
  }
  state.SetItemsProcessed(state.iterations());
  (void)db->Close();
}
BENCHMARK(BM_TreeSearch);

}  // namespace
}  // namespace vyke_bench

BENCHMARK_MAIN();
