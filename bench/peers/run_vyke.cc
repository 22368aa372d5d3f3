// The workload on vyke through the model layer, with the default options (a 2048-page cache);
// the secondary indexes are made the way 'vyke index create' makes them.
#include <unistd.h>

#include "core/db.h"
#include "core/op_gate.h"
#include "core/page/page.h"
#include "workload.h"

namespace peers {
namespace {

using vyke_bench::Record;

// Unwraps a Result, ending the child through Fail with the error's message when it holds none; the
// value is moved out.
template <class T>
T Want(vyke::Result<T> r, const char* what) {
  if (!r.has_value()) Fail(std::string(what) + ": " + std::string(r.error().message()));
  return std::move(r).value();
}
// The same for calls that return only a status.
void Want(const vyke::Status& s, const char* what) {
  if (!s.has_value()) Fail(std::string(what) + ": " + std::string(s.error().message()));
}

// Goes below the model layer: finds the table's core object, resolves the column name to its
// position, and builds a one-column B-tree index while an OpScope on the database's gate is held.
void CreateIndex(vyke::DB& db, const char* column) {
  vyke::core::Table* table = db.coreDB().FindTable("test");
  Check(table != nullptr, "table test is missing");
  const int at = table->findFieldIndex(column);
  Check(at >= 0, std::string("no column ") + column);
  const std::uint8_t fields[] = {static_cast<std::uint8_t>(at)};
  vyke::core::OpScope scope(db.coreDB().gate());
  Want(table->CreateIndex(std::string("by_") + column, vyke::core::IndexTypeBTree, fields),
       "create index");
}

void CheckWhere(vyke::Table<Record>& table, const char* column, std::int64_t value,
                std::uint64_t expected) {
  auto rows = Want(table.Where(column, "=", value).Find(), "where");
  Check(rows.size() == expected, std::string("WHERE ") + column + ": wrong row count");
  for (const Record& r : rows) {
    // Only "Age" and "Score" are passed, so a leading 'A' picks the Age field and anything else
    // Score.
    Check((column[0] == 'A' ? r.Age : r.Score) == value, "WHERE: a row that does not match");
  }
}

}  // namespace

void RunVyke(const Config& config, Outcome& out) {
  const std::string path = config.dir + "/peers_vyke.db";
  ::unlink(path.c_str());
  const std::uint64_t n = config.rows;
  const auto sample = SampleKeys(n);
  const auto random = RandomKeys(n);
  Laps laps;

  auto db = Want(vyke::DB::Open(path), "open");
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto table = Want(vyke::UseTable<Record>(db, "test"), "use table");
  // Opening the file and binding the table count toward no phase.
  laps.Lap();

  Record r;
  for (std::uint64_t i = 1; i <= n; ++i) {
    vyke_bench::FillRow(r, i);
    // No commit inside the loop; the insert phase ends before the explicit Commit, as in the
    // SQLite runner.
    Want(table.Insert(r), "insert");
  }
  laps.Lap(out, kInsert);
  Want(db.Commit(), "commit");
  laps.Lap(out, kCommit);

  for (std::uint64_t key : sample) {
    Check(Want(table.Find(key), "find").Name == NameOf(key), "sample lookup: wrong record");
  }
  laps.Lap(out, kSampleLookups);
  for (std::uint64_t key : random) {
    Check(Want(table.Find(key), "find").Age == static_cast<std::int64_t>(key % 50 + 20),
          "random lookup: wrong record");
  }
  laps.Lap(out, kRandomLookups);

  std::uint64_t scanned = 0;
  // Select hands each row to the callback; counting them checks that none is skipped.
  Want(table.Select([&](const Record& rec) {
    Check(rec.Age == static_cast<std::int64_t>(rec.ID % 50 + 20), "scan: wrong record");
    ++scanned;
  }),
       "select");
  Check(scanned == n, "scan: wrong row count");
  laps.Lap(out, kFullScan);

  CheckWhere(table, "Age", 25, ExpectedAge25(n));
  laps.Lap(out, kAgeScan);
  CheckWhere(table, "Score", 500, ExpectedScore500(n));
  laps.Lap(out, kScoreScan);

  // Both indexes are built, then committed once, all inside the index build phase.
  CreateIndex(db, "Age");
  CreateIndex(db, "Score");
  Want(db.Commit(), "commit");
  laps.Lap(out, kIndexBuild);
  CheckWhere(table, "Age", 25, ExpectedAge25(n));
  laps.Lap(out, kAgeIndexed);
  CheckWhere(table, "Score", 500, ExpectedScore500(n));
  laps.Lap(out, kScoreIndexed);

  // The whole record is read and written back with only Dept changed; the commit falls within the
  // update phase.
  Record upd = Want(table.Find(kUpdatedKey), "find");
  upd.Dept = "UPDATED";
  Want(table.Update(upd), "update");
  Want(db.Commit(), "commit");
  laps.Lap(out, kUpdate);
  Check(Want(table.Find(kUpdatedKey), "find").Dept == "UPDATED", "update lost");
  laps.Lap();

  Want(table.Delete(kDeletedKey), "delete");
  Want(db.Commit(), "commit");
  laps.Lap(out, kDelete);
  // No Want here: a missing row is the expected answer, and any error result counts as not found.
  Check(!table.Find(kDeletedKey).has_value(), "deleted row still found");
  laps.Lap();

  Check(Want(table.Count(), "count") == static_cast<std::int64_t>(n - 1), "count: wrong");
  laps.Lap(out, kCount);
  Want(db.Close(), "close");
  laps.Lap(out, kClose);

  // A new DB object on the same path, with the table bound to it, reads what the closed one left
  // on disk.
  auto db2 = Want(vyke::DB::Open(path), "reopen");
  auto table2 = Want(vyke::UseTable<Record>(db2, "test"), "use table");
  Check(Want(table2.Find(1), "find").Name == NameOf(1), "reopen: wrong record");
  laps.Lap(out, kReopen);
  Want(db2.Close(), "close");
  out.file_bytes = FileBytes(path);
  ::unlink(path.c_str());
}

}  // namespace peers
