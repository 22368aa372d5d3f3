#include "core/db.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/rows/table_rows_check.h"
#include "core/storage/wal_test_util.h"
#include "support/manual_clock.h"
#include "support/mem_fs.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::CrashFileSystem;
using testing::CrashPolicy;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::MemFileSystem;
using waltest::HeaderOf;

const std::vector<FieldInfo> kFields = {{FieldType_8byte, "id"}, {FieldType_32byte, "name"}};

class DBTest : public ::testing::Test {
 protected:
  std::unique_ptr<DB> Open(DBOptions o = {}) {
    o.fs = o.fs ? o.fs : &fault_;
    o.cache_capacity = 256;
    auto db = DB::Open("db", o);
    EXPECT_TRUE(db.has_value()) << db.error().Chain();
    return db ? std::move(*db) : nullptr;
  }
  std::uint64_t TxnOf(DB& db) {
    OpScope scope(db.gate());  // the timer's commit may be running
    return db.header().NextTxnID;
  }
  MemFileSystem mem_;
  FaultFileSystem fault_{mem_};
};

TEST_F(DBTest, NewPathOpenedAndClosedCommitsTheDirectoryPage) {
  auto db = Open();
  EXPECT_EQ(db->header().TablePage, 2u);
  EXPECT_EQ(db->header().NextFreePage, 3u);
  // The new file's first header names no directory yet; the first commit brings both.
  EXPECT_EQ(HeaderOf(mem_.Contents("db")).TablePage, 0u);
  ASSERT_OK(db->Close());
  HeaderPage h = HeaderOf(mem_.Contents("db"));
  EXPECT_EQ(h.TablePage, 2u);
  // The first commit's log pages ended the file: Close cuts them off.
  EXPECT_EQ(h.FreePageStart, 0u);
  EXPECT_EQ(h.FreePageCount, 0u);
  EXPECT_EQ(h.NextFreePage, 3u);
  EXPECT_EQ(mem_.Contents("db").size(), PageOffset(3));
  EXPECT_EQ(h.NextTxnID, 1u);
  EXPECT_EQ(h.FirstWALPage, 0u);
  EXPECT_EQ(PageTypeOf(waltest::PageOf(mem_.Contents("db"), 2).data()), TableIndex);

  auto again = Open();  // an empty directory loads no table
  EXPECT_EQ(again->FindTable("anything"), nullptr);
  EXPECT_TRUE(again->tables().tables().empty());
}

TEST_F(DBTest, CommitWithNothingDirtyUsesNoTransactionId) {
  auto db = Open();
  ASSERT_OK(db->Commit());
  std::uint64_t txn = db->header().NextTxnID;
  Bytes before = mem_.Contents("db");
  ASSERT_OK(db->Commit());
  EXPECT_EQ(db->header().NextTxnID, txn);
  EXPECT_EQ(mem_.Contents("db"), before);
}

TEST_F(DBTest, CreateTableCountsTablesAndRefusesAnExistingName) {
  auto db = Open();
  auto t = db->CreateTable("users", kFields);
  ASSERT_OK(t);
  EXPECT_TRUE((*t)->onWrite());
  EXPECT_EQ(db->header().TableCount, 1u);
  auto dup = db->CreateTable("users", kFields);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrTableExists));
  EXPECT_EQ(db->header().TableCount, 1u);
  ASSERT_OK(db->Close());
  auto again = Open();
  Table* found = again->FindTable("users");
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->onWrite());
  EXPECT_EQ(again->header().TableCount, 1u);
}

TEST_F(DBTest, AutomaticCommitRunsOnceAfterWritesPause) {
  auto db = Open();
  ASSERT_OK(db->Commit());
  ASSERT_OK(db->CreateTable("t", kFields));
  std::uint64_t txn = TxnOf(*db);

  db->SetAutoCommitDelay(std::chrono::nanoseconds(0));  // no timer at all
  db->NotifyWrite();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(TxnOf(*db), txn);

  using std::chrono::milliseconds;
  db->SetAutoCommitDelay(milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  db->NotifyWrite();
  std::this_thread::sleep_for(milliseconds(150));
  db->NotifyWrite();  // pushes the commit back
  auto second = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(milliseconds(200));
  if (std::chrono::steady_clock::now() - second < milliseconds(290)) {
    EXPECT_EQ(TxnOf(*db), txn) << "committed before the delay after the second write";
  }
  while (TxnOf(*db) == txn && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(TxnOf(*db), txn + 1);
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(TxnOf(*db), txn + 1);  // one commit only
  ASSERT_OK(db->Close());
}

// On the test's clock: the automatic commit runs its delay after the last write, and under
// writes that never pause that long, the bound after the first write it has not committed. The
// delays are hours of the test's clock, so the commit thread (sleeping on the real clock) never
// gets there first; the test runs the due commit as the thread does when it wakes.
TEST_F(DBTest, AutomaticCommitRunsAfterAPauseAndWithinItsBound) {
  using std::chrono::hours;
  using std::chrono::minutes;
  testing::ManualClock clock;
  DBOptions o;
  o.clock = &clock;
  o.auto_commit_max_delay = hours(5);
  auto db = Open(o);
  ASSERT_OK(db->Commit());
  db->SetAutoCommitDelay(hours(1));
  std::uint64_t txn = TxnOf(*db);
  auto write = [&] {
    OpScope scope(db->gate());
    const PageId id = db->handle().NewPage();
    ASSERT_OK(db->handle().PutPage(id, waltest::MakePage(id, 64, 1)));
    db->NotifyWrite();
  };

  // A pause: due an hour after the last write, each write moving it.
  write();
  clock.Advance(minutes(50));
  write();
  clock.Advance(minutes(59));
  EXPECT_FALSE(db->RunAutoCommitIfDue());
  EXPECT_EQ(TxnOf(*db), txn) << "committed before the delay after the last write";
  clock.Advance(minutes(1));
  db->RunAutoCommitIfDue();  // the thread may have taken it: the transaction id tells
  EXPECT_EQ(TxnOf(*db), ++txn);

  // Steady writes every 10 minutes: due 5 hours after the first, never later.
  for (int minute = 10; minute <= 5 * 60; minute += 10) {
    SCOPED_TRACE("minute " + std::to_string(minute));
    write();
    clock.Advance(minutes(10));
    db->RunAutoCommitIfDue();
    EXPECT_EQ(TxnOf(*db), minute < 5 * 60 ? txn : txn + 1);
  }
  ++txn;
  // The next write starts a new bound.
  write();
  clock.Advance(minutes(59));
  EXPECT_FALSE(db->RunAutoCommitIfDue());
  EXPECT_EQ(TxnOf(*db), txn);
  ASSERT_OK(db->Close());
}

TEST_F(DBTest, OperationScopesNestAndDeferTheThresholdCommit) {
  DBOptions o;
  o.dirty_threshold = 3;
  auto db = Open(o);
  ASSERT_OK(db->Commit());
  std::uint64_t txn = db->header().NextTxnID;
  {
    OpScope outer(db->gate());
    {
      OpScope inner(db->gate());  // joins the running scope
      for (int i = 0; i < 5; ++i) {
        PageId id = db->handle().NewPage();
        ASSERT_OK(db->handle().PutPage(id, waltest::MakePage(id, 64, i)));
      }
    }
    EXPECT_EQ(db->header().NextTxnID, txn);  // the threshold was reached, the commit waits
    Status st = db->Commit();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrCommitInOperation));
    Status cl = db->Close();
    ASSERT_FALSE(cl);
    EXPECT_TRUE(cl.error().Is(ErrCommitInOperation));
  }
  EXPECT_EQ(db->header().NextTxnID, txn + 1);  // ran when the outermost scope ended
  EXPECT_FALSE(db->pager().HasChanges());
  ASSERT_OK(db->Close());
}

// A Commit refused inside an operation changes nothing: the automatic commit that the
// operation's writes armed still runs.
TEST_F(DBTest, ARefusedCommitKeepsTheAutomaticCommitArmed) {
  auto db = Open();
  ASSERT_OK(db->Commit());
  const std::uint64_t txn = TxnOf(*db);
  db->SetAutoCommitDelay(std::chrono::milliseconds(20));
  {
    OpScope scope(db->gate());
    ASSERT_OK(db->CreateTable("t", kFields));
    db->NotifyWrite();
    Status st = db->Commit();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrCommitInOperation));
  }
  const auto start = std::chrono::steady_clock::now();
  while (TxnOf(*db) == txn && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(TxnOf(*db), txn + 1) << "the pending automatic commit was cancelled";
  ASSERT_OK(db->Close());
}

// A failed commit at each write and sync: the error is returned, the handle stays failed (later
// writes, commits and Close return it, and nothing more reaches the file), and a reopen shows
// all of one commit.
TEST_F(DBTest, FailedCommitFailsTheHandleUntilReopened) {
  for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE((op == FaultOp::kWrite ? "write " : "sync ") + std::to_string(n));
      mem_.SetBytes("db", {});
      fault_.Disarm();
      auto db = Open();
      ASSERT_OK(db->CreateTable("a", kFields));
      ASSERT_OK(db->Commit());
      ASSERT_OK(db->CreateTable("b", kFields));
      fault_.FailAt(op, n);
      Status st = db->Commit();
      if (st) {
        fault_.Disarm();
        ASSERT_OK(db->Close());
        break;  // n passed the number of operations of the commit
      }
      EXPECT_TRUE(st.error().Is(testing::ErrInjected));
      Bytes after_failure = mem_.Contents("db");
      auto c = db->CreateTable("c", kFields);
      ASSERT_FALSE(c);
      EXPECT_TRUE(c.error().Is(testing::ErrInjected));
      Status again = db->Commit();
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(testing::ErrInjected));
      Status closed = db->Close();
      ASSERT_FALSE(closed);
      EXPECT_TRUE(closed.error().Is(testing::ErrInjected));
      EXPECT_EQ(mem_.Contents("db"), after_failure);  // Close wrote nothing home
      db.reset();
      fault_.Disarm();
      auto re = Open();
      ASSERT_NE(re, nullptr);
      ASSERT_NE(re->FindTable("a"), nullptr);
      EXPECT_EQ(re->FindTable("c"), nullptr);
      bool has_b = re->FindTable("b") != nullptr;
      EXPECT_EQ(re->header().TableCount, has_b ? 2u : 1u);
    }
  }
}

TEST_F(DBTest, FailedThresholdCommitIsReportedLater) {
  DBOptions o;
  o.dirty_threshold = 2;
  auto db = Open(o);
  ASSERT_OK(db->Commit());
  fault_.FailAt(FaultOp::kSync, 1, true);
  auto t = db->CreateTable("t", kFields);  // dirties several pages: commits at its end and fails
  ASSERT_OK(t);
  EXPECT_TRUE(fault_.fired());
  auto u = db->CreateTable("u", kFields);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().Is(testing::ErrInjected));
  EXPECT_FALSE(db->Close());
}

TEST_F(DBTest, ReadOnlyOpenReplaysAPendingLogInMemoryOnly) {
  {
    auto db = Open();
    ASSERT_OK(db->CreateTable("a", kFields));
    ASSERT_OK(db->Commit());
    ASSERT_OK(db->CreateTable("b", kFields));
    // Fail the first home write: the log of the second commit is marked and durable.
    fault_.FailAt(FaultOp::kSync, 3);
    ASSERT_FALSE(db->Commit());
    EXPECT_FALSE(db->Close());
  }
  fault_.Disarm();
  Bytes before = mem_.Contents("db");
  ASSERT_NE(HeaderOf(before).FirstWALPage, 0u);
  {
    DBOptions o;
    o.read_only = true;
    auto db = Open(o);
    ASSERT_NE(db, nullptr);
    EXPECT_NE(db->FindTable("a"), nullptr);
    EXPECT_NE(db->FindTable("b"), nullptr);
    auto c = db->CreateTable("c", kFields);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrReadOnly));
    ASSERT_OK(db->Close());
  }
  EXPECT_EQ(mem_.Contents("db"), before);
  auto db = Open();  // a writable open then recovers for real
  EXPECT_NE(db->FindTable("b"), nullptr);
  EXPECT_EQ(HeaderOf(mem_.Contents("db")).FirstWALPage, 0u);
}

// A database opened, changed a little and closed again and again does not grow: each session's
// log is written over pages the previous sessions gave back to the free chain.
TEST_F(DBTest, ShortSessionsOneRowEachDoNotGrowTheFile) {
  {
    auto db = Open();
    auto t = db->CreateTable("t", kFields);
    ASSERT_OK(t);
    {
      OpScope scope(db->gate());
      ASSERT_OK(testing::AddIndex(**t, "pk_t", IndexTypePrimary, 0));
    }
    ASSERT_OK(db->Close());
  }
  const std::vector<FieldValue> row = {{"id", std::uint64_t{0}}, {"name", ByteString{"row"}}};
  HeaderPage first;
  for (int session = 0; session < 200; ++session) {
    auto db = Open();
    ASSERT_TRUE(db);
    Table* t = db->FindTable("t");
    ASSERT_NE(t, nullptr);
    {
      OpScope scope(db->gate());
      ASSERT_OK(t->InsertRow(row));
    }
    ASSERT_OK(db->Close());
    if (session == 0) first = HeaderOf(mem_.Contents("db"));
  }
  const HeaderPage last = HeaderOf(mem_.Contents("db"));
  // 200 rows of 40 bytes fit the table's first data page: nothing needs a page more.
  EXPECT_EQ(last.NextFreePage, first.NextFreePage);
  EXPECT_EQ(last.FreePageCount, first.FreePageCount);
  auto db = Open();
  EXPECT_EQ(db->FindTable("t")->TotalRows(), 200u);
}

// A handle that ends without Close (a crash) leaves the spares of its last commits, log pages no
// state names, at the file's end. The next writable open gives them back as Close would have
// (NextFreePage lowered past them, the file cut), and nothing else: the rows are all there. A
// read-only open changes nothing.
TEST_F(DBTest, LogPagesACrashLeftAtTheEndAreGivenBackByTheNextWritableOpen) {
  const std::vector<FieldValue> row = {{"id", std::uint64_t{0}}, {"name", ByteString{"row"}}};
  Bytes crashed, closed;
  {
    auto db = Open();
    auto t = db->CreateTable("t", kFields);
    ASSERT_OK(t);
    {
      OpScope scope(db->gate());
      ASSERT_OK(testing::AddIndex(**t, "pk_t", IndexTypePrimary, 0));
      for (int i = 0; i < 3000; ++i) ASSERT_OK((*t)->InsertRow(row));
    }
    ASSERT_OK(db->Commit());
    crashed = mem_.Contents("db");  // what the file holds should the process die now
    ASSERT_OK(db->Close());
    closed = mem_.Contents("db");
  }
  const PageId crashed_next = HeaderOf(crashed).NextFreePage;
  const PageId closed_next = HeaderOf(closed).NextFreePage;
  ASSERT_GT(crashed_next, closed_next) << "the commit's log pages are spares at the end";

  MemFileSystem after;
  after.SetBytes("db", crashed);
  {
    auto ro = DB::Open("db", {.read_only = true, .fs = &after});
    ASSERT_TRUE(ro.has_value()) << ro.error().Chain();
    ASSERT_OK((*ro)->Close());
    EXPECT_EQ(after.Contents("db"), crashed);
  }
  auto db = DB::Open("db", {.fs = &after});
  ASSERT_TRUE(db.has_value()) << db.error().Chain();
  EXPECT_EQ((*db)->header().NextFreePage, closed_next);
  // The file is the one Close would have left, byte for byte.
  EXPECT_TRUE(after.Contents("db") == closed);
  Table* t = (*db)->FindTable("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->TotalRows(), 3000u);
  ASSERT_OK((*db)->Close());
}

// Discard keeps the last commit and nothing after it: the rows since then are gone, the pages
// they took (spares of the last log among them) are neither leaked nor left on the chain, and
// the file ends where that commit's data ends.
TEST_F(DBTest, DiscardKeepsTheLastCommitAndLeavesNoFreePages) {
  const std::string name(30, 'n');
  auto db = Open();
  auto t = db->CreateTable("t", kFields);
  ASSERT_OK(t);
  const auto insert = [&](int n) {
    OpScope scope(db->gate());
    for (int i = 0; i < n; ++i) {
      const std::vector<FieldValue> row = {{"id", std::uint64_t{0}}, {"name", ByteString{name}}};
      ASSERT_OK((*t)->InsertRow(row));
    }
  };
  {
    OpScope scope(db->gate());
    ASSERT_OK(testing::AddIndex(**t, "pk_t", IndexTypePrimary, 0));
  }
  insert(2000);
  ASSERT_OK(db->Commit());
  insert(2000);  // new pages: the last log's spares first, then fresh ones
  EXPECT_GT(db->pager().spares_taken(), 0u);
  ASSERT_OK(db->Discard());
  const HeaderPage h = HeaderOf(mem_.Contents("db"));
  EXPECT_EQ(h.FreePageCount, 0u);
  EXPECT_EQ(mem_.Contents("db").size(), PageOffset(h.NextFreePage));
  db = Open();
  ASSERT_NE(db->FindTable("t"), nullptr);
  Table& kept = *db->FindTable("t");
  EXPECT_EQ(kept.TotalRows(), 2000u);
  EXPECT_TRUE(kept.SearchByIndex("pk_t", testing::BE64(2000)).has_value());
  EXPECT_FALSE(kept.SearchByIndex("pk_t", testing::BE64(2001)).has_value());
}

TEST_F(DBTest, NonDatabaseFilesAreRefusedWithoutAWrite) {
  Bytes real;
  {
    auto db = Open();
    ASSERT_OK(db->CreateTable("a", kFields));
    ASSERT_OK(db->Close());
    real = mem_.Contents("db");
  }
  Bytes zero_header = real;
  std::fill(zero_header.begin(), zero_header.begin() + 4096, std::byte{0});
  Bytes other_version = real;
  StoreLE32(other_version.data() + 4, 2);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"text", testing::B("just some text, not a database\n")},
      {"truncated database", Bytes(real.begin(), real.begin() + 2000)},
      {"zeroed header", zero_header},
      {"other version", other_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem_.SetBytes("db", c.bytes);
    auto db = DB::Open("db", {.fs = &mem_});
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().Is(ErrNotDatabase)) << db.error().Chain();
    EXPECT_EQ(mem_.Contents("db"), c.bytes);
  }
}

// A file whose header miscounts its pages (the file lost its end, or the count is damaged) opens
// only read-only: a writable open would put new pages past the gap, which then reads as zeros (a
// count raised by a million made a file of sixteen gigabytes), or hand out pages in use over
// them and cut the file to the count at Close (a count of 1 left 86 KiB of an 11 MiB file).
TEST_F(DBTest, AFileWhoseHeaderMiscountsItsPagesOpensOnlyReadOnly) {
  Bytes real;
  {
    auto db = Open();
    for (const char* name : {"a", "b", "c"}) ASSERT_OK(db->CreateTable(name, kFields));
    ASSERT_OK(db->Close());
    real = mem_.Contents("db");
  }
  ASSERT_GT(HeaderOf(real).NextFreePage, 3u);
  const PageId next = HeaderOf(real).NextFreePage;
  auto counted = [&](PageId n) {
    Bytes b = real;
    StoreLE32(b.data() + 12, n);
    return b;
  };
  const struct {
    const char* name;
    Bytes bytes;
    const ErrorKind* error;
    bool readable;  // a read-only open finds the tables (the pages it reads at open are sound)
  } cases[] = {
      {"last page cut off", Bytes(real.begin(), real.end() - kPageSize), &ErrTruncated, false},
      {"last page cut in half", Bytes(real.begin(), real.end() - kPageSize / 2), &ErrTruncated,
       false},
      {"page count raised", counted(next + 1000000), &ErrTruncated, true},
      {"page count lowered by one", counted(next - 1), &ErrHeaderDamaged, true},
      {"page count 1", counted(1), &ErrHeaderDamaged, false},
      {"page count 0", counted(0), &ErrHeaderDamaged, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mem_.SetBytes("db", c.bytes);
    auto db = DB::Open("db", {.fs = &mem_});
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().Is(*c.error)) << db.error().Chain();
    EXPECT_EQ(mem_.Contents("db"), c.bytes);
    auto ro = DB::Open("db", {.read_only = true, .fs = &mem_});
    if (c.readable) {
      ASSERT_TRUE(ro.has_value()) << ro.error().Chain();
      EXPECT_NE((*ro)->FindTable("a"), nullptr);
      ASSERT_OK((*ro)->Close());
    } else if (ro) {
      ASSERT_OK((*ro)->Close());
    }
    EXPECT_EQ(mem_.Contents("db"), c.bytes);
  }
  mem_.SetBytes("db", real);
  auto db = DB::Open("db", {.fs = &mem_});
  ASSERT_TRUE(db.has_value()) << db.error().Chain();
  ASSERT_OK((*db)->Close());
}

// Creating a new file and committing its first table survives a crash at any write or sync, and
// the table is there whenever Close returned success (the file's name too: its directory was
// synced). Sixteen tear seeds per crash point, 128 for the first header write, tear it in many
// ways; the files they leave (shorter than a header page: some of a new header's sectors over
// zeros) open as new.
TEST(DBCrashTest, CreatingAFileAndItsFirstTableSurvivesACrashAnywhere) {
  auto workload = [](CrashFileSystem& fs) {
    auto db = DB::Open("db", {.fs = &fs, .cache_capacity = 64});
    if (!db) return false;
    if (!(*db)->CreateTable("t", kFields)) return false;
    return (*db)->Close().has_value();
  };
  std::int64_t total;
  {
    CrashFileSystem fs;
    ASSERT_TRUE(workload(fs));
    total = fs.events();
  }
  int states = 0, torn_headers = 0;
  for (std::int64_t k = 1; k <= total; ++k) {
    // The first event is the header's write: its tears get the most seeds.
    std::vector<std::pair<CrashPolicy, std::uint64_t>> policies = {{CrashPolicy::kKeepAll, 0},
                                                                   {CrashPolicy::kDropAll, 0}};
    const std::uint64_t seeds = k == 1 ? 128 : 16;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
      policies.emplace_back(CrashPolicy::kTear, seed);
    }
    for (auto [pol, seed] : policies) {
      CrashFileSystem fs;
      fs.CutAfter(k);
      const bool closed = workload(fs);
      fs.Restart(pol, seed * 100 + static_cast<std::uint64_t>(k));
      const Bytes image = fs.Current("db");
      const bool torn = !image.empty() && image.size() < 4096;
      auto db = DB::Open("db", {.fs = &fs, .cache_capacity = 64});
      ASSERT_TRUE(db.has_value()) << "k=" << k << " seed " << seed << ": " << db.error().Chain();
      Table* t = (*db)->FindTable("t");
      EXPECT_EQ((*db)->header().TableCount, t ? 1u : 0u) << "k=" << k;
      if (closed) EXPECT_NE(t, nullptr) << "k=" << k << ": Close returned success";
      ASSERT_OK((*db)->CreateTable(t ? "u" : "t", kFields));
      ASSERT_OK((*db)->Close());
      ++states;
      torn_headers += torn ? 1 : 0;
    }
  }
  std::printf("crash states tried: %d, of them torn first headers: %d\n", states, torn_headers);
  EXPECT_GT(torn_headers, 0);
}

// ---- The lock, over the real file system.

class DBLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "vyke_lock_" + std::to_string(::getpid()) + ".db";
    IgnoreError(platform::PosixFileSystem().Remove(path_), "may not exist");
  }
  void TearDown() override { IgnoreError(platform::PosixFileSystem().Remove(path_), "cleanup"); }
  std::string path_;
};

TEST_F(DBLockTest, OneHandlePerFileInThisProcess) {
  auto first = DB::Open(path_);
  ASSERT_OK(first);
  auto second = DB::Open(path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(platform::ErrLocked));
  EXPECT_EQ(second.error().message().substr(0, 18), "database is locked");
  auto reader = DB::Open(path_, {.read_only = true});  // readers open beside the writer
  ASSERT_OK(reader);
  ASSERT_OK((*reader)->Close());
  ASSERT_OK((*first)->Close());
  auto third = DB::Open(path_);
  ASSERT_OK(third);
}

TEST_F(DBLockTest, LockHeldByAnotherProcessAndReleasedWhenItExits) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child holds the database until told to exit, without closing it.
    auto db = DB::Open(path_);
    char c = db ? 'y' : 'n';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto locked = DB::Open(path_);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Is(platform::ErrLocked));
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto after = DB::Open(path_);
  EXPECT_OK(after);
}

}  // namespace
}  // namespace vyke::core
