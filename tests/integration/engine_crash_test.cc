// Power cuts under whole-engine workloads: inserts, updates, deletes, adding and dropping a
// column, creating indexes, freeing an emptied data page, nearly full pages, threshold
// commits, a table created in a new file, and write transactions (committed, rolled back, and
// left open at the end) under a threshold that would otherwise commit inside them. Each workload
// runs once uncut to record its commit boundaries (the content after every explicit, threshold and
// closing commit); then it is cut after each of its writes and syncs in turn, the unsynced writes
// kept, dropped, kept in a seeded subset, or torn per 512- or 4096-byte sector, and the file
// reopened. The content must be the last boundary whose commit returned success, or the next one
// for a cut inside that commit; the structural check finds nothing; a second reopen writes nothing;
// every write keeps the write-ahead order (support/write_order.h). One cut state in each few is
// also cut again at every write of its recovery.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "integration/engine_state.h"
#include "support/mem_fs.h"
#include "support/write_order.h"

namespace vyke::core {
namespace {

using testing::CrashFileSystem;
using testing::CrashPolicy;
using testing::WriteOrderCheck;

constexpr char kPath[] = "db";

std::vector<FieldInfo> Columns() {
  return {{FieldType_8byte, "id"},
          {FieldType_4byte, "grp"},
          {FieldType_4byte, "val"},
          {FieldType_32byte, "name"}};
}

std::vector<FieldValue> Row(int i, std::size_t name_len = 0) {
  std::string name =
      name_len ? std::string(name_len, static_cast<char>('a' + i % 26)) : "row" + std::to_string(i);
  return {{"grp", std::int32_t(i % 13)}, {"val", std::int32_t(i * 7)}, {"name", name}};
}

Status Ok(Result<std::uint64_t> r) { return r ? OkStatus() : Status(std::move(r).error()); }
Status Ok(Result<Table*> r) { return r ? OkStatus() : Status(std::move(r).error()); }
Status Ok(Result<IndexMeta> r) { return r ? OkStatus() : Status(std::move(r).error()); }
Status Index(Table& t, const char* name, std::uint8_t type, std::uint8_t field) {
  const std::uint8_t fields[] = {field};
  return Ok(t.CreateIndex(name, type, fields));
}

// Creates table `name` with a primary, a B-tree and a compose index, and rows 0..rows-1.
Status MakeTable(DB& db, const char* name, int rows, std::size_t name_len = 0) {
  VYKE_ASSIGN_OR_RETURN(Table * t, db.CreateTable(name, Columns()));
  VYKE_TRY(Index(*t, "pk", IndexTypePrimary, 0));
  VYKE_TRY(Index(*t, "by_val", IndexTypeBTree, 2));
  VYKE_TRY(Index(*t, "by_grp", IndexTypeCompose, 1));
  for (int i = 0; i < rows; ++i) VYKE_TRY(Ok(t->InsertRow(Row(i, name_len))));
  return OkStatus();
}

// One step of a workload: an operation, or kCommit / kClose (a boundary each), or a write
// transaction's begin (a boundary when changes were pending), commit (a boundary) or rollback
// (back to the last boundary).
struct Step {
  enum Kind { kOp, kCommit, kClose, kBegin, kTxnCommit, kRollback } kind = kOp;
  std::function<Status(DB&)> op = nullptr;
};
Step Commit() { return {Step::kCommit}; }
Step Close() { return {Step::kClose}; }
Step Begin() { return {Step::kBegin}; }
Step TxnCommit() { return {Step::kTxnCommit}; }
Step Rollback() { return {Step::kRollback}; }
Step Op(std::function<Status(DB&)> op) { return {Step::kOp, std::move(op)}; }

Table& T(DB& db) { return *db.FindTable("t"); }

struct Workload {
  const char* name;
  int base_rows;  // rows of table "t" in the committed file the workload starts from; -1: no file
  int dirty_threshold;
  std::vector<Step> steps;
  std::size_t base_name_len = 0;
};

std::vector<Workload> Workloads() {
  return {
      {"create a table in a new file",
       -1,
       0,
       {Op([](DB& db) { return MakeTable(db, "t", 20); }), Commit(), Op([](DB& db) {
          return Ok(db.CreateTable("u", {{FieldType_8byte, "id"}}));
        }),
        Close()}},
      {"insert",
       40,
       0,
       {Op([](DB& db) { return Ok(T(db).InsertRow(Row(100))); }),
        Op([](DB& db) { return Ok(T(db).InsertRow(Row(101))); }), Commit(),
        Op([](DB& db) { return Ok(T(db).InsertRow(Row(102))); }), Close()}},
      {"update and delete",
       40,
       0,
       {Op([](DB& db) { return T(db).UpdateRow("pk", testing::BE64(7), Row(500)); }), Commit(),
        Op([](DB& db) { return T(db).DeleteRow("pk", testing::BE64(9)); }), Op([](DB& db) {
          Bytes key(4);
          StoreBE32(key.data(), 7 * 20);
          return T(db).DeleteRow("by_val", key);
        }),
        Close()}},
      {"add and drop a column",
       30,
       0,
       {Op([](DB& db) {
          return T(db).AddField({FieldType_8byte, "extra"});
        }),
        Commit(), Op([](DB& db) { return T(db).DropField("val"); }), Close()}},
      {"create indexes",
       30,
       0,
       {Op([](DB& db) { return Index(T(db), "by_name", IndexTypeBTree, 3); }), Commit(),
        Op([](DB& db) { return Index(T(db), "by_val_c", IndexTypeCompose, 2); }), Close()}},
      // Deleting the first rows empties the first data page, which goes to the free chain.
      {"free an emptied data page",
       400,
       0,
       {Op([](DB& db) -> Status {
          for (std::uint64_t k = 1; k <= 330; ++k) {
            VYKE_TRY(T(db).DeleteRow("pk", testing::BE64(k)));
          }
          return OkStatus();
        }),
        Commit(), Close()}},
      // A data page filled to within one row of its end (UseSize 16327 of 16384). The freed page
      // of "free an emptied data page" is the workload whose log holds a full-size image (a free
      // page's image has no UseSize and is logged whole, over a continuation page).
      {"nearly full pages",
       320,
       0,
       {Op([](DB& db) { return Ok(T(db).InsertRow(Row(900, 32))); }), Commit(),
        Op([](DB& db) { return T(db).DeleteRow("pk", testing::BE64(2)); }), Close()},
       32},
      // A dirty threshold of 3 pages: inserts commit on their own, each at the end of its
      // operation (every step here is one operation, so each commit is a boundary).
      {"threshold commits",
       10,
       3,
       {Op([](DB& db) { return Ok(T(db).InsertRow(Row(200, 32))); }),
        Op([](DB& db) { return Ok(T(db).InsertRow(Row(201, 32))); }),
        Op([](DB& db) { return Ok(T(db).InsertRow(Row(202, 32))); }),
        Op([](DB& db) { return T(db).DeleteRow("pk", testing::BE64(3)); }),
        Op([](DB& db) { return Ok(T(db).InsertRow(Row(300, 32))); }), Close()}},
      // The same threshold: each transaction is one commit, a rolled-back one none, and one
      // left open when the handle goes (its destruction rolls it back) none.
      {"write transactions",
       30,
       3,
       {Op([](DB& db) { return Ok(T(db).InsertRow(Row(400, 32))); }), Begin(),
        Op([](DB& db) { return Ok(T(db).InsertRow(Row(401, 32))); }),
        Op([](DB& db) { return T(db).UpdateRow("pk", testing::BE64(4), Row(402, 32)); }),
        Op([](DB& db) { return T(db).DeleteRow("pk", testing::BE64(5)); }), Op([](DB& db) {
          return T(db).AddField({FieldType_8byte, "extra"});
        }),
        Op([](DB& db) { return Index(T(db), "by_name", IndexTypeBTree, 3); }), Op([](DB& db) {
          return Ok(db.CreateTable("u", {{FieldType_8byte, "id"}}));
        }),
        TxnCommit(), Begin(), Op([](DB& db) -> Status {
          for (int i = 0; i < 40; ++i) VYKE_TRY(Ok(T(db).InsertRow(Row(500 + i, 32))));
          return T(db).DeleteRow("pk", testing::BE64(6));
        }),
        Rollback(), Begin(), Op([](DB& db) { return T(db).DeleteRow("pk", testing::BE64(7)); }),
        TxnCommit(), Begin(), Op([](DB& db) { return Ok(T(db).InsertRow(Row(600, 32))); })}},
  };
}

DBOptions Options(CrashFileSystem& fs, int dirty_threshold) {
  return DBOptions{.fs = &fs, .cache_capacity = 256, .dirty_threshold = dirty_threshold};
}

// The file the workload starts from (empty: none).
Bytes BaseFile(const Workload& w) {
  if (w.base_rows < 0) return {};
  CrashFileSystem fs;
  auto db = DB::Open(kPath, Options(fs, 0));
  EXPECT_OK(db);
  EXPECT_OK(MakeTable(**db, "t", w.base_rows, w.base_name_len));
  EXPECT_OK((*db)->Close());
  return fs.Durable(kPath);
}

struct Outcome {
  int boundaries = 0;             // boundaries whose commit returned success
  bool in_commit = false;         // stopped by a failed commit
  bool committed_in_txn = false;  // a commit ran inside an open write transaction
  bool rollback_differs = false;  // a rollback left other content than the last boundary
};

// Runs `w` until it ends or fails (the power cut). `contents`, when given, receives the content
// at the start and at every boundary.
Outcome RunWorkload(CrashFileSystem& fs, const Workload& w, std::vector<std::string>* contents) {
  Outcome run;
  auto opened = DB::Open(kPath, Options(fs, w.dirty_threshold));
  if (!opened) return run;
  DB& db = **opened;
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  if (contents) contents->push_back(testing::Content(db));
  for (const Step& s : w.steps) {
    const std::uint64_t txn = db.header().NextTxnID;
    Status st = OkStatus();
    switch (s.kind) {
      case Step::kOp:
        st = s.op(db);
        if (db.pager().failure()) {  // a threshold commit inside it failed
          run.in_commit = true;
          return run;
        }
        if (!st) return run;
        if (db.header().NextTxnID == txn) continue;  // no threshold commit: no boundary
        if (db.InWriteTxn()) run.committed_in_txn = true;
        break;
      case Step::kRollback:
        if (!db.RollbackWrite()) return run;
        if (contents && testing::Content(db) != contents->back()) run.rollback_differs = true;
        continue;
      case Step::kBegin:
      case Step::kTxnCommit:
      case Step::kCommit:
      case Step::kClose: {
        // What the commit makes durable (a closed handle shows nothing).
        std::string committed = contents ? testing::Content(db) : "";
        switch (s.kind) {
          case Step::kBegin:
            st = db.BeginWrite();
            break;
          case Step::kTxnCommit:
            st = db.CommitWrite();
            break;
          case Step::kCommit:
            st = db.Commit();
            break;
          default:
            st = db.Close();
            break;
        }
        if (!st) {
          run.in_commit = true;
          return run;
        }
        if (s.kind == Step::kBegin && db.header().NextTxnID == txn) continue;  // nothing pending
        ++run.boundaries;
        if (contents) contents->push_back(std::move(committed));
        continue;
      }
    }
    ++run.boundaries;
    if (contents) contents->push_back(testing::Content(db));
  }
  return run;
}

// Opens the file and compares it with the allowed contents; returns what is wrong ("" if
// nothing). With `writes_nothing`, the open must not write (a recovery already happened).
std::string Verify(CrashFileSystem& fs, const std::vector<const std::string*>& allowed,
                   bool writes_nothing) {
  const std::int64_t before = fs.events();
  auto db = DB::Open(kPath, Options(fs, 0));
  if (!db) return "open failed: " + db.error().Chain();
  if (writes_nothing && fs.events() != before) {
    return "a second recovery wrote " + std::to_string(fs.events() - before) + " times";
  }
  const std::string content = testing::Content(**db);
  bool match = false;
  for (const std::string* a : allowed) match = match || content == *a;
  if (!match) return "content is no allowed boundary:\n" + content;
  std::string report = testing::CheckReport(**db, fs.Current(kPath).size());
  if (!report.empty()) return "check: " + report;
  return "";
}

std::string Problems(const WriteOrderCheck& order) {
  std::string out;
  for (const std::string& v : order.violations()) out += v + "\n";
  return out;
}

struct Policy {
  CrashPolicy policy;
  std::uint64_t seed;
};
const Policy kPolicies[] = {{CrashPolicy::kKeepAll, 0},
                            {CrashPolicy::kDropAll, 0},
                            {CrashPolicy::kTear, 1},
                            {CrashPolicy::kSubset, 2},
                            {CrashPolicy::kTear4K, 3}};

TEST(EngineCrash, EveryCutLeavesABoundaryAndASoundFile) {
  long states = 0, recovery_states = 0;
  for (const Workload& w : Workloads()) {
    SCOPED_TRACE(w.name);
    const Bytes base = BaseFile(w);
    std::vector<std::string> contents;
    std::int64_t events;
    {
      CrashFileSystem fs;
      WriteOrderCheck order(kPath);
      fs.SetObserver(&order);
      if (!base.empty()) fs.SetBytes(kPath, base);
      Outcome run = RunWorkload(fs, w, &contents);
      ASSERT_FALSE(run.in_commit);
      ASSERT_FALSE(run.committed_in_txn);
      ASSERT_FALSE(run.rollback_differs);
      ASSERT_EQ(contents.size(), static_cast<std::size_t>(run.boundaries) + 1);
      ASSERT_EQ(Problems(order), "");
      events = fs.events();
      std::printf("%s: %d boundaries, %lld writes and syncs\n", w.name, run.boundaries,
                  static_cast<long long>(events));
    }
    for (std::int64_t k = 1; k <= events; ++k) {
      for (const Policy& pol : kPolicies) {
        SCOPED_TRACE("cut after event " + std::to_string(k) + ", policy " +
                     std::to_string(static_cast<int>(pol.policy)));
        CrashFileSystem fs;
        WriteOrderCheck order(kPath);
        fs.SetObserver(&order);
        if (!base.empty()) fs.SetBytes(kPath, base);
        fs.CutAfter(k);
        const Outcome run = RunWorkload(fs, w, nullptr);
        fs.Restart(pol.policy, pol.seed * 7919 + static_cast<std::uint64_t>(k));
        std::vector<const std::string*> allowed = {&contents[run.boundaries]};
        if (run.in_commit) allowed.push_back(&contents[run.boundaries + 1]);
        const Bytes image = fs.Current(kPath);
        ++states;
        if (image.empty() && w.base_rows < 0) {
          ASSERT_EQ(run.boundaries, 0) << "a committed new file is gone";
          continue;
        }
        // Recovery cut at each of its own writes, for the torn states.
        if (pol.policy == CrashPolicy::kTear) {
          CrashFileSystem probe;
          probe.SetBytes(kPath, image);
          { auto db = DB::Open(kPath, Options(probe, 0)); }
          for (std::int64_t j = 1; j <= probe.events(); ++j) {
            CrashFileSystem again;
            WriteOrderCheck again_order(kPath);
            again.SetObserver(&again_order);
            again.SetBytes(kPath, image);
            again.CutAfter(j);
            { auto db = DB::Open(kPath, Options(again, 0)); }
            again.Restart(CrashPolicy::kTear, static_cast<std::uint64_t>(j));
            ASSERT_EQ(Problems(again_order), "") << "recovery cut " << j;
            ASSERT_EQ(Verify(again, allowed, false), "") << "recovery cut " << j;
            ++recovery_states;
          }
        }
        ASSERT_EQ(Verify(fs, allowed, false), "");
        ASSERT_EQ(Problems(order), "");
        ASSERT_EQ(Verify(fs, allowed, true), "");
      }
    }
  }
  std::printf("engine crash states: %ld cut states, %ld recovery cut states, 0 failures\n", states,
              recovery_states);
}

}  // namespace
}  // namespace vyke::core
