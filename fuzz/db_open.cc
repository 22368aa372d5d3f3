// Opening a database whose file is the input, read-only over the in-memory file system, then
// reading every table: a full query, a count, and a filtered, sorted query that the planner may
// answer through an index. Whatever the bytes, every step must return (an error or rows), never
// crash, hang or read outside a page.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/db.h"
#include "core/query/query.h"
#include "fuzz_input.h"
#include "support/mem_fs.h"

namespace vyke::fuzz {
namespace {

using namespace vyke::core;

constexpr const char* kPath = "fuzz.db";

void ReadTable(DB& db, Table& table) {
  table.SetOpGate(db.gate());
  (void)table.TotalRows();
  (void)Query(table).Find();
  (void)Query(table).Count();
  const auto names = table.GetActiveFieldNames();
  if (names.empty()) return;
  const std::string first(names.front());
  const auto type = table.GetActiveFieldType(first);
  Query q(table);
  q.Where(And(Ge(first, std::uint64_t{2}, type.value_or(FieldType_8byte)), Not(Like(first, "x%"))))
      .OrderBy(first, true)
      .Limit(50)
      .Offset(1);
  (void)q.Find();
  (void)q.Count();
}

void Run(Input& in) {
  testing::MemFileSystem fs;
  const std::span<const std::byte> file = in.Rest();
  fs.SetBytes(kPath, Bytes(file.begin(), file.end()));
  const DBOptions options{.read_only = true, .fs = &fs, .cache_capacity = 256};
  auto db = DB::Open(kPath, options);
  if (!db) return;
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  for (const auto& table : (*db)->tables().tables()) ReadTable(**db, *table);
  (void)(*db)->Close();
}

// Seeds: databases written by the engine itself. One table with a primary and a secondary index
// and rows of two schema versions; one with two tables, one holding no row.
bool BuildSeed(platform::FileSystem& fs, bool two_tables) {
  const DBOptions options{.fs = &fs};
  auto db = DB::Open(kPath, options);
  if (!db) return false;
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto t = (*db)->CreateTable("items", {{FieldType_8byte, "_id"},
                                        {FieldType_2byte, "band"},
                                        {FieldType_16byte, "name"}});
  if (!t) return false;
  (*t)->SetOpGate((*db)->gate());
  {
    OpScope scope((*db)->gate());
    const std::uint8_t pk[] = {0}, band[] = {1};
    if (!(*t)->CreateIndex("pk_items", IndexTypePrimary, pk)) return false;
    if (!(*t)->CreateIndex("by_band", IndexTypeBTree, band)) return false;
  }
  for (int i = 0; i < 40; ++i) {
    if (i == 20 && !(*t)->DropField("name")) return false;
    const std::vector<FieldValue> row{{"band", std::int16_t(i % 5 - 2)},
                                      {"name", std::string("row") + std::to_string(i)}};
    if (!(*t)->InsertRow(row)) return false;
  }
  if (two_tables) {
    auto u = (*db)->CreateTable("empty", {{FieldType_4byte, "n"}, {FieldType_Dynamicbyte, "s"}});
    if (!u) return false;
  }
  return (*db)->Close().has_value();
}

// A second session on the one-table database: rows added, then a commit.
void CommitMore(platform::FileSystem& fs) {
  const DBOptions options{.fs = &fs};
  auto db = DB::Open(kPath, options);
  if (!db) return;
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  Table* t = (*db)->FindTable("items");
  if (t == nullptr) return;
  t->SetOpGate((*db)->gate());
  for (int i = 0; i < 10; ++i) {
    const std::vector<FieldValue> row{{"band", std::int16_t(i)}};
    if (!t->InsertRow(row)) return;
  }
  (void)(*db)->Commit();
  (void)(*db)->Close();
}

// Files left by a power cut at points spread over the second session's commit: those cut after
// the commit mark reached the disk hold a log that opening replays.
void WriteLogSeeds(const char* dir) {
  testing::CrashFileSystem fs;
  if (!BuildSeed(fs, false)) return;
  fs.Restart(testing::CrashPolicy::kKeepAll, 0);
  const Bytes base = fs.Current(kPath);
  CommitMore(fs);
  const std::int64_t total = fs.events();
  const std::int64_t step = std::max<std::int64_t>(1, total / 8);
  for (std::int64_t k = step; k < total; k += step) {
    fs.Restart(testing::CrashPolicy::kKeepAll, 0);
    fs.SetBytes(kPath, base);
    fs.CutAfter(k);
    CommitMore(fs);
    fs.Restart(testing::CrashPolicy::kDropAll, 0);
    WriteSeed(dir, "cut_after_" + std::to_string(k), fs.Current(kPath));
  }
}

void WriteSeeds(const char* dir) {
  for (bool two : {false, true}) {
    testing::MemFileSystem fs;
    if (BuildSeed(fs, two)) WriteSeed(dir, two ? "two_tables" : "one_table", fs.Contents(kPath));
  }
  WriteLogSeeds(dir);
}

}  // namespace
}  // namespace vyke::fuzz

VYKE_FUZZ_ENTRY_POINTS(vyke::fuzz::WriteSeeds, vyke::fuzz::Run)
