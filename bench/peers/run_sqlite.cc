// The workload on SQLite: one table with an integer primary key, prepared statements, the
// inserts in one transaction, every other setting left at its default (rollback journal,
// synchronous FULL); an ordinary index on each queried column.
#include <sqlite3.h>
#include <unistd.h>

#include "../peer_support.h"
#include "workload.h"

namespace peers {
namespace {

using vyke_bench::Record;

using Sqlite = vyke_bench::SqliteDb<Fail>;

constexpr const char* kSelectColumns = "SELECT id, name, age, score, dept FROM t";

// Asking for the text before its byte count keeps the length matched to the UTF-8 form returned;
// the copy outlives the next step.
std::string Text(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}
// Column positions follow kSelectColumns, so each statement passed here must select that exact
// list.
void ReadRecord(sqlite3_stmt* s, Record& r) {
  r.ID = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
  r.Name = Text(s, 1);
  r.Age = sqlite3_column_int64(s, 2);
  r.Score = sqlite3_column_int64(s, 3);
  r.Dept = Text(s, 4);
}

// Runs the prepared lookup by id; false when no row has it.
bool Find(Sqlite& db, sqlite3_stmt* s, std::uint64_t key, Record& r) {
  // Resetting first makes the statement reusable whatever its last step returned; the new key
  // replaces the old binding.
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(key));
  const int rc = sqlite3_step(s);
  db.Ok(rc, "find");
  if (rc != SQLITE_ROW) return false;
  ReadRecord(s, r);
  sqlite3_reset(s);  // ends the statement's read transaction
  return true;
}

// Materialises every matching row as a Record before comparing the count, so each query pays for
// full reads of its rows.
void CheckWhere(Sqlite& db, sqlite3_stmt* s, std::int64_t value, std::uint64_t expected) {
  std::vector<Record> rows;
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, value);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    rows.emplace_back();
    ReadRecord(s, rows.back());
  }
  db.Ok(rc, "where");
  Check(rows.size() == expected, "WHERE: wrong row count");
}

}  // namespace

void RunSqlite(const Config& config, Outcome& out) {
  const std::string path = config.dir + "/peers_sqlite.db";
  ::unlink(path.c_str());
  const std::uint64_t n = config.rows;
  // Both key lists are built before the timer starts, so no phase includes them.
  const auto sample = SampleKeys(n);
  const auto random = RandomKeys(n);
  Laps laps;

  auto db = std::make_unique<Sqlite>(path);
  db->Exec(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, age INTEGER, score INTEGER, dept TEXT)");
  sqlite3_stmt* insert = db->Prepare("INSERT INTO t VALUES(?, ?, ?, ?, ?)");
  // Opening, creating the table and preparing the insert count toward no phase.
  laps.Lap();

  // All inserts share one transaction; the insert phase ends before COMMIT, which gets its own
  // phase.
  db->Exec("BEGIN");
  Record r;
  for (std::uint64_t i = 1; i <= n; ++i) {
    vyke_bench::FillRow(r, i);
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC has SQLite read r's strings in place; they stay unchanged until the step
    // below.
    sqlite3_bind_text(insert, 2, r.Name.data(), static_cast<int>(r.Name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, r.Age);
    sqlite3_bind_int64(insert, 4, r.Score);
    sqlite3_bind_text(insert, 5, r.Dept.data(), static_cast<int>(r.Dept.size()), SQLITE_STATIC);
    db->Ok(sqlite3_step(insert), "insert");
  }
  laps.Lap(out, kInsert);
  db->Exec("COMMIT");
  laps.Lap(out, kCommit);

  // Prepared after the commit lap, so its preparation is timed with the sample lookups; reused for
  // every later lookup.
  sqlite3_stmt* find = db->Prepare((std::string(kSelectColumns) + " WHERE id = ?").c_str());
  for (std::uint64_t key : sample) {
    Check(Find(*db, find, key, r) && r.Name == NameOf(key), "sample lookup: wrong record");
  }
  laps.Lap(out, kSampleLookups);
  for (std::uint64_t key : random) {
    // Age is key mod 50 plus 20: key 105 must come back with Age 25.
    Check(Find(*db, find, key, r) && r.Age == static_cast<std::int64_t>(key % 50 + 20),
          "random lookup: wrong record");
  }
  laps.Lap(out, kRandomLookups);

  sqlite3_stmt* all = db->Prepare(kSelectColumns);
  std::uint64_t scanned = 0;
  int rc;
  while ((rc = sqlite3_step(all)) == SQLITE_ROW) {
    ReadRecord(all, r);
    // Each row is checked against its own ID, so scan order does not matter.
    Check(r.Age == static_cast<std::int64_t>(r.ID % 50 + 20), "scan: wrong record");
    ++scanned;
  }
  db->Ok(rc, "scan");
  Check(scanned == n, "scan: wrong row count");
  laps.Lap(out, kFullScan);

  sqlite3_stmt* by_age = db->Prepare((std::string(kSelectColumns) + " WHERE age = ?").c_str());
  sqlite3_stmt* by_score = db->Prepare((std::string(kSelectColumns) + " WHERE score = ?").c_str());
  // With n = 1,000,000 this expects 20,000 rows; with n = 7, one row (row 5).
  CheckWhere(*db, by_age, 25, ExpectedAge25(n));
  laps.Lap(out, kAgeScan);
  CheckWhere(*db, by_score, 500, ExpectedScore500(n));
  laps.Lap(out, kScoreScan);

  // Outside BEGIN each CREATE INDEX commits on its own.
  db->Exec("CREATE INDEX by_age ON t(age)");
  db->Exec("CREATE INDEX by_score ON t(score)");
  laps.Lap(out, kIndexBuild);
  // Statements prepared before the schema changed are re-prepared by SQLite on their next step.
  CheckWhere(*db, by_age, 25, ExpectedAge25(n));
  laps.Lap(out, kAgeIndexed);
  CheckWhere(*db, by_score, 500, ExpectedScore500(n));
  laps.Lap(out, kScoreIndexed);

  // Reading row 500 first lets the UPDATE write back its current values with only Dept changed.
  Check(Find(*db, find, kUpdatedKey, r), "update: row missing");
  sqlite3_stmt* update =
      db->Prepare("UPDATE t SET name = ?, age = ?, score = ?, dept = ? WHERE id = ?");
  r.Dept = "UPDATED";
  sqlite3_bind_text(update, 1, r.Name.data(), static_cast<int>(r.Name.size()), SQLITE_STATIC);
  sqlite3_bind_int64(update, 2, r.Age);
  sqlite3_bind_int64(update, 3, r.Score);
  sqlite3_bind_text(update, 4, r.Dept.data(), static_cast<int>(r.Dept.size()), SQLITE_STATIC);
  sqlite3_bind_int64(update, 5, static_cast<sqlite3_int64>(kUpdatedKey));
  // No transaction is open, so this step commits too; the update phase therefore includes the
  // commit.
  db->Ok(sqlite3_step(update), "update");
  laps.Lap(out, kUpdate);
  Check(Find(*db, find, kUpdatedKey, r) && r.Dept == "UPDATED", "update lost");
  laps.Lap();

  // Like the update, the delete commits as its own transaction, and the confirming lookup after
  // the lap is untimed.
  sqlite3_stmt* del = db->Prepare("DELETE FROM t WHERE id = ?");
  sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(kDeletedKey));
  db->Ok(sqlite3_step(del), "delete");
  laps.Lap(out, kDelete);
  Check(!Find(*db, find, kDeletedKey, r), "deleted row still found");
  laps.Lap();

  sqlite3_stmt* count = db->Prepare("SELECT COUNT(*) FROM t");
  Check(sqlite3_step(count) == SQLITE_ROW &&
            sqlite3_column_int64(count, 0) == static_cast<sqlite3_int64>(n - 1),
        "count: wrong");
  laps.Lap(out, kCount);
  db->Close();
  laps.Lap(out, kClose);

  Sqlite db2(path);
  // Prepared statements belong to one connection, so the reopened database needs its own lookup.
  sqlite3_stmt* find2 = db2.Prepare((std::string(kSelectColumns) + " WHERE id = ?").c_str());
  Check(Find(db2, find2, 1, r) && r.Name == NameOf(1), "reopen: wrong record");
  laps.Lap(out, kReopen);
  db2.Close();
  // FileBytes gives 0 when stat fails.
  out.file_bytes = FileBytes(path);
  ::unlink(path.c_str());
}

}  // namespace peers
