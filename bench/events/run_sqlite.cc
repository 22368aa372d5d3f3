// The event workload on SQLite: WAL mode (synchronous left at its default, FULL, so every commit
// is synced as vyke's are), prepared statements, the time stamp as the integer primary key, and
// the same indexes: (source, kind), value, and the sources' name.
#include <sqlite3.h>
#include <unistd.h>

#include <memory>

#include "../peer_support.h"
#include "workload.h"

namespace events {
namespace {

using Sqlite = vyke_bench::SqliteDb<Fail>;

// Both overloads bind as a 64-bit integer; unsigned values (time stamps) are cast to signed, which
// keeps them unchanged as long as they stay below 2^63.
void Bind(sqlite3_stmt* s, int at, std::int64_t v) { sqlite3_bind_int64(s, at, v); }
void Bind(sqlite3_stmt* s, int at, std::uint64_t v) {
  sqlite3_bind_int64(s, at, static_cast<sqlite3_int64>(v));
}

std::string_view TextOf(sqlite3_stmt* s, int col) {
  // sqlite3_column_text is called before sqlite3_column_bytes so the byte count is the length of
  // that text form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

// Steps `s` (bound already) to its end, adding every row (ts, source, kind, value, text) to `a`.
void AddRows(Sqlite& db, sqlite3_stmt* s, Answer& a) {
  // The loop stops on the first code other than SQLITE_ROW, and Ok checks that code; the reset
  // lets the caller bind the same statement again for the next pair. The digest is a sum, so
  // SQLite's row order does not matter.
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    AddRow(a, static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)), sqlite3_column_int64(s, 1),
           sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3), TextOf(s, 4));
  }
  db.Ok(rc, "query");
  sqlite3_reset(s);
}

// Steps a count statement (bound already) and returns its count.
std::int64_t CountOf(Sqlite& db, sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  db.Ok(rc, "count");
  // A count query must yield one row; no row ends the child through Fail.
  Check(rc == SQLITE_ROW, "count: no row");
  const std::int64_t n = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return n;
}

// The column order here fixes the indexes 0..4 that AddRows and the update and top phases read:
// ts, source, kind, value, text.
constexpr const char* kColumns = "SELECT ts, source, kind, value, text FROM events";

}  // namespace

void RunSqlite(const Config& config, Outcome& out) {
  const std::string path = config.dir + "/events_sqlite.db";
  // Leftover database, WAL and shared-memory files from an earlier run are removed so each run
  // starts from an empty database.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  const std::uint64_t n = config.events;
  // The pairs and the changed indexes are computed before Laps starts, so their cost is in no
  // phase.
  const auto pairs = Pairs(n);
  const auto updated = Updated(n);
  const auto deleted = Deleted(n);

  auto db = std::make_unique<Sqlite>(path);
  db->Exec("PRAGMA journal_mode=WAL");
  db->Exec("CREATE TABLE sources(id INTEGER PRIMARY KEY, name TEXT)");
  db->Exec("CREATE INDEX sources_by_name ON sources(name)");
  db->Exec(
      "CREATE TABLE events(ts INTEGER PRIMARY KEY, source INTEGER, kind INTEGER, value INTEGER, "
      "text TEXT)");
  db->Exec("CREATE INDEX by_src_kind ON events(source, kind)");
  db->Exec("CREATE INDEX by_value ON events(value)");
  // The 1,000 sources go in as one transaction with ids 1..kSources, before any lap starts.
  sqlite3_stmt* add_source = db->Prepare("INSERT INTO sources VALUES(?, ?)");
  db->Exec("BEGIN");
  for (std::int64_t id = 1; id <= kSources; ++id) {
    const std::string name = SourceName(id);
    Bind(add_source, 1, id);
    // SQLITE_STATIC is enough: `name` lives until after the step and reset of this iteration.
    sqlite3_bind_text(add_source, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    db->Ok(sqlite3_step(add_source), "insert source");
    sqlite3_reset(add_source);
  }
  db->Exec("COMMIT");
  sqlite3_stmt* insert = db->Prepare("INSERT INTO events VALUES(?, ?, ?, ?, ?)");
  // Constructing Laps starts the first lap, so ingest is timed from here.
  Laps laps;

  Event e;
  for (std::uint64_t i = 0; i < n; ++i) {
    // A transaction opens at each multiple of kBatch and commits after every kBatch rows or at the
    // last row; for n = 25,000 the commits fall after rows 10,000, 20,000 and 25,000.
    if (i % kBatch == 0) db->Exec("BEGIN");
    EventOf(i, e);
    Bind(insert, 1, e.ts);
    Bind(insert, 2, e.source);
    Bind(insert, 3, e.kind);
    Bind(insert, 4, e.value);
    // e.text is not rewritten until the next EventOf, after this row's step and reset, so binding
    // it without a copy holds.
    sqlite3_bind_text(insert, 5, e.text, static_cast<int>(std::strlen(e.text)), SQLITE_STATIC);
    db->Ok(sqlite3_step(insert), "insert");
    sqlite3_reset(insert);
    if ((i + 1) % kBatch == 0 || i + 1 == n) db->Exec("COMMIT");
  }
  laps.Lap(out, kIngest);
  // The count is taken after the ingest lap and Lap() restarts timing without storing, so checking
  // the row count is in no phase; `count` is kept for the count after the deletes.
  sqlite3_stmt* count = db->Prepare("SELECT count(*) FROM events");
  AddCount(out.answers[kIngest], CountOf(*db, count));
  laps.Lap();

  sqlite3_stmt* source_kind =
      db->Prepare((std::string(kColumns) + " WHERE source = ? AND kind = ?").c_str());
  for (const Pair& p : pairs) {
    Bind(source_kind, 1, p.source);
    Bind(source_kind, 2, p.kind);
    AddRows(*db, source_kind, out.answers[kSourceKind]);
  }
  laps.Lap(out, kSourceKind);
  sqlite3_stmt* in_window = db->Prepare(
      (std::string(kColumns) + " WHERE source = ? AND kind = ? AND ts >= ? AND ts < ?").c_str());
  for (const Pair& p : pairs) {
    Bind(in_window, 1, p.source);
    Bind(in_window, 2, p.kind);
    Bind(in_window, 3, p.from);
    // Each window is half-open: [from, from + 1 h).
    Bind(in_window, 4, p.from + kHourMs);
    AddRows(*db, in_window, out.answers[kSourceKindWindow]);
  }
  laps.Lap(out, kSourceKindWindow);

  sqlite3_stmt* top = db->Prepare(
      (std::string(kColumns) + " ORDER BY value DESC LIMIT " + std::to_string(kTop)).c_str());
  std::vector<TopRow> top_rows;
  int rc;
  while ((rc = sqlite3_step(top)) == SQLITE_ROW) {
    const std::int64_t value = sqlite3_column_int64(top, 3);
    top_rows.push_back(
        {RowHash(static_cast<std::uint64_t>(sqlite3_column_int64(top, 0)),
                 sqlite3_column_int64(top, 1), sqlite3_column_int64(top, 2), value, TextOf(top, 4)),
         value});
  }
  db->Ok(rc, "top by value");
  sqlite3_reset(top);
  // TopAnswer digests the values in order and only the rows above the last value, so engines that
  // break ties differently still agree.
  out.answers[kTopValue] = TopAnswer(top_rows);
  laps.Lap(out, kTopValue);

  sqlite3_stmt* high = db->Prepare("SELECT count(*) FROM events WHERE value >= ?");
  Bind(high, 1, kValueFloor);
  AddCount(out.answers[kValueCount], CountOf(*db, high));
  laps.Lap(out, kValueCount);

  // The name must match exactly one source: one row, then SQLITE_DONE on the next step.
  sqlite3_stmt* named = db->Prepare("SELECT id FROM sources WHERE name = ?");
  const std::string name = SourceName(kNamedSource);
  sqlite3_bind_text(named, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  Check(sqlite3_step(named) == SQLITE_ROW, "source by name: not found");
  const std::int64_t source = sqlite3_column_int64(named, 0);
  Check(sqlite3_step(named) == SQLITE_DONE, "source by name: not one source");
  sqlite3_reset(named);
  sqlite3_stmt* of_source = db->Prepare((std::string(kColumns) + " WHERE source = ?").c_str());
  Bind(of_source, 1, source);
  AddRows(*db, of_source, out.answers[kByName]);
  laps.Lap(out, kByName);

  sqlite3_stmt* either_kind =
      db->Prepare("SELECT count(*) FROM events WHERE (kind = 3 OR kind = 4) AND source < ?");
  Bind(either_kind, 1, kOrSourceBelow);
  AddCount(out.answers[kOrCount], CountOf(*db, either_kind));
  laps.Lap(out, kOrCount);

  sqlite3_stmt* window = db->Prepare("SELECT count(*) FROM events WHERE ts >= ? AND ts < ?");
  // The 10-minute window starts at event n/2's time stamp.
  const std::uint64_t from = WindowFrom(n);
  Bind(window, 1, from);
  Bind(window, 2, from + kTenMinutesMs);
  AddCount(out.answers[kWindowCount], CountOf(*db, window));
  laps.Lap(out, kWindowCount);

  sqlite3_stmt* find = db->Prepare((std::string(kColumns) + " WHERE ts = ?").c_str());
  sqlite3_stmt* update = db->Prepare("UPDATE events SET value = ? WHERE ts = ?");
  // Each updated row is read first and its old values go into the answer; then value + 1 is
  // written. All 1,000 updates share one transaction.
  db->Exec("BEGIN");
  for (std::uint64_t i : updated) {
    Bind(find, 1, TsOf(i));
    Check(sqlite3_step(find) == SQLITE_ROW, "find: no row");
    const std::int64_t value = sqlite3_column_int64(find, 3);
    AddRow(out.answers[kUpdate], static_cast<std::uint64_t>(sqlite3_column_int64(find, 0)),
           sqlite3_column_int64(find, 1), sqlite3_column_int64(find, 2), value, TextOf(find, 4));
    sqlite3_reset(find);
    Bind(update, 1, value + 1);
    Bind(update, 2, TsOf(i));
    db->Ok(sqlite3_step(update), "update");
    sqlite3_reset(update);
  }
  db->Exec("COMMIT");
  laps.Lap(out, kUpdate);

  sqlite3_stmt* del = db->Prepare("DELETE FROM events WHERE ts = ?");
  // All deletes share one transaction, committed inside the timed phase.
  db->Exec("BEGIN");
  for (std::uint64_t i : deleted) {
    Bind(del, 1, TsOf(i));
    db->Ok(sqlite3_step(del), "delete");
    sqlite3_reset(del);
  }
  db->Exec("COMMIT");
  laps.Lap(out, kDelete);
  // Counted after the delete lap, so untimed: the row count, then the value >= kValueFloor count,
  // which reflects both the updates and the deletes.
  AddCount(out.answers[kDelete], CountOf(*db, count));
  AddCheck(out.answers[kDelete], CountOf(*db, high));

  db->Close();
  // FileBytes returns 0 for a file that does not exist, so a WAL file gone after Close adds
  // nothing.
  out.file_bytes = FileBytes(path) + FileBytes(path + "-wal");
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

}  // namespace events
