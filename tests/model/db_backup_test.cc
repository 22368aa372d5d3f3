// DB::Backup on its own: the copy holds the last commit and nothing after it, opens as a file of
// its own (no page left that nothing names), refuses an existing destination, and a failure at
// any write or sync leaves neither the destination nor its temporary file.
#include <gtest/gtest.h>

#include <string>

#include "core/db.h"
#include "model/db_fixture.h"
#include "support/mem_fs.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct Entry : BaseModel {
  std::int64_t Amount = 0;
  std::string Note;
};
VYKE_MODEL(Entry, (BaseModel), (Amount, "8byte"), (Note, "64byte"));

class BackupTest : public ::testing::Test {
 protected:
  DB OpenOn(platform::FileSystem& fs, const std::string& path, bool read_only = false) {
    core::DBOptions o;
    o.fs = &fs;
    o.read_only = read_only;
    o.dirty_threshold = 0;
    auto db = DB::Open(path, o);
    EXPECT_OK(db);
    db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    return std::move(db).value();
  }
  static void Add(Table<Entry>& t, int n, std::int64_t amount) {
    for (int i = 0; i < n; ++i) {
      Entry e;
      e.Amount = amount;
      e.Note = "entry " + std::to_string(i);
      ASSERT_OK(t.Insert(e));
    }
  }
  // Rows and the sum of Amount in the file at `path`, and the pages the header counts free.
  struct Seen {
    std::int64_t rows = -1, sum = 0;
    std::uint32_t free_pages = 0;
    core::PageId next_free = 0;
  };
  Seen Read(platform::FileSystem& fs, const std::string& path) {
    Seen s;
    DB db = OpenOn(fs, path, /*read_only=*/true);
    auto t = UseTable<Entry>(db, "entries");
    EXPECT_OK(t);
    if (!t) return s;
    auto rows = t->All().Find();
    EXPECT_OK(rows);
    if (!rows) return s;
    s.rows = static_cast<std::int64_t>(rows->size());
    for (const Entry& e : *rows) s.sum += e.Amount;
    s.free_pages = db.coreDB().header().FreePageCount;
    s.next_free = db.coreDB().header().NextFreePage;
    EXPECT_OK(db.Close());
    return s;
  }

  testing::MemFileSystem fs_;
};

TEST_F(BackupTest, TheCopyHoldsTheLastCommitAndFreesWhatItDoesNotName) {
  DB db = OpenOn(fs_, "db");
  auto t = UseTable<Entry>(db, "entries");
  ASSERT_OK(t);
  Add(*t, 3000, 1);
  ASSERT_OK(db.Commit());
  Add(*t, 2000, 2);  // three commits: the writer holds spare log pages between them
  ASSERT_OK(db.Commit());
  for (std::uint64_t id = 1; id <= 500; ++id) ASSERT_OK(t->Delete(id));
  ASSERT_OK(db.Commit());
  Add(*t, 100, 5);  // not committed: not in the copy

  ASSERT_OK(db.Backup("copy"));
  EXPECT_FALSE(fs_.Exists("copy.tmp"));
  Seen copy = Read(fs_, "copy");
  EXPECT_EQ(copy.rows, 4500);
  EXPECT_EQ(copy.sum, 2500 * 1 + 2000 * 2);
  // What the writer gives back when it closes the copy gives back too: the same header as the
  // file closed without the uncommitted rows.
  ASSERT_OK(db.Backup("copy2"));
  ASSERT_OK(db.coreDB().Discard());
  Seen closed = Read(fs_, "db");
  Seen copy2 = Read(fs_, "copy2");
  EXPECT_EQ(copy2.rows, 4500);
  EXPECT_EQ(copy2.free_pages, closed.free_pages);
  EXPECT_EQ(copy2.next_free, closed.next_free);
  EXPECT_GE(fs_.dir_syncs(), 1);
}

// A read transaction's backup is of its own state, whatever the writer committed since, and
// outlives the handle that began it.
TEST_F(BackupTest, AReadTransactionCopiesItsOwnState) {
  DB db = OpenOn(fs_, "db");
  auto t = UseTable<Entry>(db, "entries");
  ASSERT_OK(t);
  Add(*t, 1000, 1);
  ASSERT_OK(db.Commit());
  auto txn = db.BeginRead();
  ASSERT_OK(txn);
  auto nested = txn->BeginRead();
  ASSERT_OK(nested);
  Add(*t, 1000, 1);
  ASSERT_OK(db.Commit());
  ASSERT_OK(txn->Backup("copy"));
  ASSERT_OK(txn->Close());
  ASSERT_OK(nested->Backup("copy2"));
  EXPECT_EQ(Read(fs_, "copy").rows, 1000);
  EXPECT_EQ(Read(fs_, "copy2").rows, 1000);
  EXPECT_EQ(Read(fs_, "copy").free_pages, Read(fs_, "copy2").free_pages);
}

TEST_F(BackupTest, AnExistingDestinationIsRefusedAndLeftAlone) {
  DB db = OpenOn(fs_, "db");
  auto t = UseTable<Entry>(db, "entries");
  ASSERT_OK(t);
  Add(*t, 10, 1);
  ASSERT_OK(db.Commit());
  fs_.SetBytes("copy", core::Bytes(5, std::byte{7}));
  Status st = db.Backup("copy");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(platform::ErrExists)) << st.error().Chain();
  EXPECT_EQ(fs_.Contents("copy"), core::Bytes(5, std::byte{7}));
  EXPECT_FALSE(fs_.Exists("copy.tmp"));
}

// Every write and sync of the backup fails in turn: each failure is reported, leaves no file
// behind, and the writer goes on.
TEST_F(BackupTest, AFailureAtAnyWriteOrSyncLeavesNothingBehind) {
  testing::FaultFileSystem faulty(fs_);
  DB db = OpenOn(faulty, "db");
  auto t = UseTable<Entry>(db, "entries");
  ASSERT_OK(t);
  Add(*t, 2000, 1);
  ASSERT_OK(db.Commit());
  Add(*t, 10, 1);
  ASSERT_OK(db.Commit());
  for (testing::FaultOp op : {testing::FaultOp::kWrite, testing::FaultOp::kSync}) {
    faulty.Disarm();
    ASSERT_OK(db.Backup("probe"));
    const int events = faulty.count(op);
    ASSERT_OK(fs_.Remove("probe"));
    for (int n = 1; n <= events; ++n) {
      faulty.FailAt(op, n);
      Status st = db.Backup("copy");
      ASSERT_FALSE(st) << "failure " << n << " of " << events;
      EXPECT_TRUE(st.error().Is(testing::ErrInjected)) << st.error().Chain();
      EXPECT_FALSE(fs_.Exists("copy"));
      EXPECT_FALSE(fs_.Exists("copy.tmp"));
    }
  }
  faulty.Disarm();
  Add(*t, 1, 1);
  ASSERT_OK(db.Commit());
  ASSERT_OK(db.Backup("copy"));
  EXPECT_EQ(Read(fs_, "copy").rows, 2011);
}

// A read-only handle copies the file it opened: a committed log that was not yet written home
// is replayed in the copy, never lost.
TEST_F(BackupTest, AReadOnlyHandleCopiesItsFileWithAPendingLogReplayed) {
  // The power is cut ever later in a commit until a read-only open finds its log committed but
  // not written home.
  bool found = false;
  for (std::int64_t k = 1; k <= 40 && !found; ++k) {
    testing::CrashFileSystem crash;
    core::DBOptions o;
    o.fs = &crash;
    o.dirty_threshold = 0;
    {
      auto db = DB::Open("db", o);
      ASSERT_OK(db);
      db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
      auto t = UseTable<Entry>(*db, "entries");
      ASSERT_OK(t);
      Add(*t, 50, 3);
      ASSERT_OK(db->Commit());
      Add(*t, 50, 3);
      crash.CutAfter(crash.events() + k);
      IgnoreError(db->Commit(), "the power may be cut inside it");
      IgnoreError(db->Close(), "the power may be cut");
    }
    crash.Restart(testing::CrashPolicy::kKeepAll, 1);
    core::DBOptions ro = o;
    ro.read_only = true;
    auto src = DB::Open("db", ro);
    ASSERT_OK(src);
    if (!src->coreDB().replayed_in_memory()) continue;
    found = true;
    auto t = UseTable<Entry>(*src, "entries");
    ASSERT_OK(t);
    auto n = t->Count();
    ASSERT_OK(n);
    EXPECT_EQ(*n, 100);
    ASSERT_OK(src->Backup("copy"));
    ASSERT_OK(src->Close());
    auto copy = DB::Open("copy", ro);
    ASSERT_OK(copy);
    EXPECT_FALSE(copy->coreDB().replayed_in_memory()) << "the copy's log was written home";
    auto ct = UseTable<Entry>(*copy, "entries");
    ASSERT_OK(ct);
    auto cn = ct->Count();
    ASSERT_OK(cn);
    EXPECT_EQ(*cn, 100);
  }
  EXPECT_TRUE(found) << "no cut left a committed log pending";
}

}  // namespace
}  // namespace vyke
