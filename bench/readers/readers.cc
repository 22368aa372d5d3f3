// Readers beside a writer: random key lookups on 1, 2 and 4 reader threads, next to an idle and a
// busy writer, on vyke (read transactions) and on SQLite in WAL mode (one connection per thread),
// the two engines taking turns in one run. Each reader serves its lookups in transactions of
// kPerTxn lookups, as a server answering requests would.
//
//   build/release/bench_readers [rows=200000] [lookups per thread=100000] [rounds=3]
//
// Prints, per configuration, the median lookups per second over all reader threads, the speed-up
// against one reader thread, and vyke's throughput over SQLite's.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bench_common.h"
#include "vyke/vyke.h"

namespace {

using vyke_bench::Must;
using vyke_bench::Record;
using Clock = std::chrono::steady_clock;

// Each reader splits its lookups into read transactions of at most this many, so 100000 lookups
// per thread become 100 transactions, and 2500 would become 1000, 1000 and 500.
constexpr int kPerTxn = 1000;
// The busy writer commits after every this-many updates, and it checks the stop flag only between
// batches.
constexpr int kWriterBatch = 100;

// One measured setup: how many reader threads run, and whether a writer thread updates rows at the
// same time.
struct Config {
  int threads;
  bool busy;
};

// ---- vyke.

class VykeSide {
 public:
  // Loads every row in one final commit, so each run starts from a table that is already full and
  // committed.
  explicit VykeSide(std::uint64_t rows) : rows_(rows), file_("readers_vyke") {
    db_.emplace(Must(vyke::DB::Open(file_.path()), "open"));
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    table_.emplace(Must(vyke::UseTable<Record>(*db_, "t"), "use table"));
    Record r;
    for (std::uint64_t i = 0; i < rows; ++i) {
      vyke_bench::FillRow(r, i);
      Must(table_->Insert(r), "insert");
    }
    Must(db_->Commit(), "commit");
  }
  // The table handle was opened from db_, so it is released before the database is closed.
  ~VykeSide() {
    table_.reset();
    Must(db_->Close(), "close");
  }

  // The fixed seed gives the writer the same key sequence on every run. Keys fall in 1..rows_ and
  // each update sets a random Score of 0..999. Once stop is set, the current batch and its commit
  // still finish before the method returns.
  void Write(std::atomic<bool>& stop) {
    std::mt19937_64 rng(99);
    Record r;
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kWriterBatch; ++i) {
        const std::uint64_t k = rng() % rows_ + 1;
        vyke_bench::FillRow(r, k - 1);
        r.ID = k;
        r.Score = static_cast<std::int64_t>(rng() % 1000);
        Must(table_->Update(r), "update");
      }
      Must(db_->Commit(), "writer commit");
    }
  }

  // Each outer pass opens a read transaction and a table handle on it, then serves up to kPerTxn
  // finds before both go out of scope. Threads get different seeds, so each thread's key sequence
  // differs from the others but repeats across runs and engines.
  void Read(int lookups, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int done = 0; done < lookups;) {
      vyke::DB txn = Must(db_->BeginRead(), "begin read");
      auto t = Must(vyke::UseTable<Record>(txn, "t"), "reader table");
      for (int i = 0; i < kPerTxn && done < lookups; ++i, ++done) {
        Record r = Must(t.Find(rng() % rows_ + 1), "find");
        // A record with ID 0 counts as a failed lookup, and the run aborts instead of printing a
        // figure.
        if (r.ID == 0) std::abort();
      }
    }
  }

 private:
  std::uint64_t rows_;
  vyke_bench::ScratchFile file_;
  // Both members are optional so the constructor can fill them from Must results, and so the
  // destructor can drop the table before closing the database.
  std::optional<vyke::DB> db_;
  std::optional<vyke::Table<Record>> table_;
};

// ---- SQLite.

void Check(int rc, sqlite3* db, const char* what) {
  // Step results SQLITE_DONE and SQLITE_ROW also count as success, because the same check wraps
  // sqlite3_step. Any other code prints the connection's message and ends the process.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Connections are opened NOMUTEX, so no connection may be used by two threads at once. That is why
// each reader opens its own connection. The 10-second busy timeout makes a blocked call retry
// instead of failing with SQLITE_BUSY at once.
sqlite3* OpenSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                               SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  sqlite3_busy_timeout(db, 10000);
  return db;
}

void Exec(sqlite3* db, const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

class SqliteSide {
 public:
  explicit SqliteSide(std::uint64_t rows) : rows_(rows), file_("readers_sqlite") {
    writer_ = OpenSqlite(file_.path());
    // WAL mode lets the reader connections read a snapshot while the writer connection commits.
    Exec(writer_, "PRAGMA journal_mode=WAL");
    Exec(writer_, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, age INTEGER, score INTEGER, "
                  "dept TEXT)");
    Exec(writer_, "BEGIN");
    sqlite3_stmt* ins = nullptr;
    Check(sqlite3_prepare_v2(writer_, "INSERT INTO t VALUES(?,?,?,?,?)", -1, &ins, nullptr),
          writer_, "prepare");
    Record r;
    for (std::uint64_t i = 0; i < rows; ++i) {
      vyke_bench::FillRow(r, i);
      // Keys run from 1 to rows, the same range as the rng() % rows_ + 1 lookups.
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
      // SQLITE_TRANSIENT makes SQLite copy the text, because r is refilled on the next pass.
      sqlite3_bind_text(ins, 2, r.Name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 3, r.Age);
      sqlite3_bind_int64(ins, 4, r.Score);
      sqlite3_bind_text(ins, 5, r.Dept.c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(ins), writer_, "insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Exec(writer_, "COMMIT");
  }
  // Besides closing the connection, this removes the WAL and shared-memory files that WAL mode
  // creates next to the database.
  ~SqliteSide() {
    sqlite3_close(writer_);
    std::remove((file_.path() + "-wal").c_str());
    std::remove((file_.path() + "-shm").c_str());
  }

  void Write(std::atomic<bool>& stop) {
    std::mt19937_64 rng(99);
    sqlite3_stmt* up = nullptr;
    Check(sqlite3_prepare_v2(writer_, "UPDATE t SET score=? WHERE id=?", -1, &up, nullptr),
          writer_, "prepare");
    while (!stop.load(std::memory_order_relaxed)) {
      Exec(writer_, "BEGIN");
      for (int i = 0; i < kWriterBatch; ++i) {
        sqlite3_bind_int64(up, 1, static_cast<sqlite3_int64>(rng() % 1000));
        sqlite3_bind_int64(up, 2, static_cast<sqlite3_int64>(rng() % rows_ + 1));
        Check(sqlite3_step(up), writer_, "update");
        sqlite3_reset(up);
      }
      Exec(writer_, "COMMIT");
    }
    sqlite3_finalize(up);
  }

  // The connection is opened and closed inside Read, so its setup cost falls within Run's timed
  // window.
  void Read(int lookups, std::uint64_t seed) {
    sqlite3* db = OpenSqlite(file_.path());
    sqlite3_stmt* q = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT id, name, age, score, dept FROM t WHERE id=?", -1, &q,
                             nullptr),
          db, "prepare");
    std::mt19937_64 rng(seed);
    for (int done = 0; done < lookups;) {
      // An explicit transaction keeps each batch of up to kPerTxn lookups on one snapshot,
      // matching the vyke side.
      Exec(db, "BEGIN");
      for (int i = 0; i < kPerTxn && done < lookups; ++i, ++done) {
        sqlite3_bind_int64(q, 1, static_cast<sqlite3_int64>(rng() % rows_ + 1));
        // Any step result other than a row, whether a missing key or an error, is turned into a
        // fatal exit.
        if (sqlite3_step(q) != SQLITE_ROW) Check(SQLITE_ERROR, db, "select");
        // Materialise the row as the typed side does.
        Record r;
        r.ID = static_cast<std::uint64_t>(sqlite3_column_int64(q, 0));
        // Column text pointers stay valid only until the reset below, so the values are copied
        // into the Record first.
        r.Name = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
        r.Age = sqlite3_column_int64(q, 2);
        r.Score = sqlite3_column_int64(q, 3);
        r.Dept = reinterpret_cast<const char*>(sqlite3_column_text(q, 4));
        sqlite3_reset(q);
      }
      Exec(db, "COMMIT");
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
  }

 private:
  std::uint64_t rows_;
  vyke_bench::ScratchFile file_;
  sqlite3* writer_ = nullptr;
};

// Lookups per second over all readers for one configuration.
template <class Side>
double Run(Side& side, const Config& c, int lookups) {
  std::atomic<bool> stop{false};
  std::thread writer;
  // The writer starts before the clock, so its startup falls outside the timed window.
  if (c.busy) writer = std::thread([&] { side.Write(stop); });
  std::vector<std::thread> readers;
  const auto start = Clock::now();
  for (int i = 0; i < c.threads; ++i) {
    readers.emplace_back([&, i] { side.Read(lookups, 1000 + static_cast<std::uint64_t>(i)); });
  }
  for (auto& t : readers) t.join();
  // Time is read before the writer is stopped, so its last batch is not counted.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  if (writer.joinable()) writer.join();
  // For example, 4 threads of 100000 lookups in 2 s give 200000 lookups per second.
  return static_cast<double>(lookups) * c.threads / secs;
}

// Takes the element at size/2 after sorting. With 3 rounds that is the second value; with an even
// count it is the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t rows = argc > 1 ? std::stoull(argv[1]) : 200000;
  const int lookups = argc > 2 ? std::stoi(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  std::printf("rows %llu, %d lookups per reader thread in transactions of %d, %d rounds, %u cores\n",
              static_cast<unsigned long long>(rows), lookups, kPerTxn, rounds,
              std::thread::hardware_concurrency());
  // Each side is built once and reused by every run, so updates from busy runs carry over into
  // later runs.
  VykeSide vyke_side(rows);
  SqliteSide sqlite_side(rows);
  // The 1-thread entry comes first within each writer state, so vyke_one and sqlite_one are set
  // before the 2- and 4-thread rows divide by them.
  const Config configs[] = {{1, false}, {2, false}, {4, false}, {1, true}, {2, true}, {4, true}};
  std::printf("%-8s %-7s %14s %9s %14s %9s %11s\n", "writer", "readers", "vyke lookups/s",
              "x 1 thr", "sqlite look/s", "x 1 thr", "vyke/sqlite");
  double vyke_one = 0, sqlite_one = 0;
  for (const Config& c : configs) {
    std::vector<double> v, s;
    for (int r = 0; r < rounds; ++r) {  // turns: vyke, SQLite, vyke, SQLite, ...
      v.push_back(Run(vyke_side, c, lookups));
      s.push_back(Run(sqlite_side, c, lookups));
    }
    const double vm = Median(v), sm = Median(s);
    if (c.threads == 1) {
      vyke_one = vm;
      sqlite_one = sm;
    }
    // Speed-up is measured against the 1-thread figure with the same writer state. For example,
    // busy with 4 readers is divided by busy with 1 reader.
    std::printf("%-8s %-7d %14.0f %9.2f %14.0f %9.2f %11.2f\n", c.busy ? "busy" : "idle",
                c.threads, vm, vm / vyke_one, sm, sm / sqlite_one, vm / sm);
    // Flushing prints each configuration as soon as it finishes.
    std::fflush(stdout);
  }
  return 0;
}
