// Read transactions on one thread at a time: each one keeps answering from the commit it began
// after, across threshold commits, a small writer cache that expires it, and the writer's close.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/storage/snapshot_file.h"
#include "model/db_fixture.h"
#include "support/mem_fs.h"
#include "support/test_util.h"
#include "vyke/engine.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

// A count, or -1 when the call failed.
std::int64_t CountOr(const Result<std::int64_t>& r) { return r ? *r : -1; }

struct Item : BaseModel {
  std::int64_t Group = 0;
  std::string Label;
};
VYKE_MODEL(Item, (BaseModel), (Group, "8byte"), (Label, "64byte"));

class ReadTxnTest : public ::testing::Test {
 protected:
  void Open(core::DBOptions options = {}) {
    auto db = DB::Open(path_.path(), options);
    ASSERT_OK(db);
    db_.emplace(std::move(db).value());
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    auto t = UseTable<Item>(*db_, "items");
    ASSERT_OK(t);
    items_.emplace(std::move(t).value());
  }
  void Insert(int n, std::int64_t group) {
    for (int i = 0; i < n; ++i) {
      Item it;
      it.Group = group;
      it.Label = "item " + std::to_string(i) + std::string(40, 'x');
      ASSERT_OK(items_->Insert(it));
    }
  }
  // A read transaction and its table.
  struct Reader {
    DB db;
    Table<Item> items;
  };
  std::optional<Reader> Begin() {
    auto r = db_->BeginRead();
    EXPECT_OK(r);
    if (!r) return std::nullopt;
    auto t = UseTable<Item>(*r, "items");
    EXPECT_OK(t);
    if (!t) return std::nullopt;
    return Reader{std::move(r).value(), std::move(t).value()};
  }
  static std::int64_t CountGroup(Table<Item>& t, std::int64_t g) {
    auto rows = t.Where("Group", "=", g).Find();
    EXPECT_OK(rows);
    return rows ? static_cast<std::int64_t>(rows->size()) : -1;
  }

  testing::TempDbPath path_;
  std::optional<DB> db_;
  std::optional<Table<Item>> items_;
};

TEST_F(ReadTxnTest, SeesItsCommitThroughThresholdCommitsUpdatesAndDeletes) {
  core::DBOptions o;
  o.dirty_threshold = 8;  // commits every few pages while the writer works
  Open(o);
  Insert(500, 1);
  ASSERT_OK(db_->Commit());
  auto r = Begin();
  ASSERT_TRUE(r);

  Insert(2000, 2);  // uncommitted at first, then committed by the threshold
  for (std::uint64_t k = 1; k <= 100; ++k) ASSERT_OK(items_->Delete(k));
  Item changed;
  changed.ID = 200;
  changed.Group = 3;
  changed.Label = "changed";
  ASSERT_OK(items_->Update(changed));

  EXPECT_EQ(CountOr(r->items.Count()), 500);
  EXPECT_EQ(CountGroup(r->items, 1), 500);
  EXPECT_EQ(CountGroup(r->items, 2), 0);
  auto first = r->items.Find(1);
  ASSERT_OK(first);
  EXPECT_EQ(first->Group, 1);
  auto before = r->items.Find(200);
  ASSERT_OK(before);
  EXPECT_NE(before->Label, "changed");

  ASSERT_OK(db_->Commit());
  auto later = Begin();
  ASSERT_TRUE(later);
  EXPECT_EQ(CountOr(later->items.Count()), 500 + 2000 - 100);
  EXPECT_EQ(CountGroup(later->items, 3), 1);
  EXPECT_FALSE(later->items.Find(1)) << "deleted in the later commit";
  EXPECT_EQ(CountOr(r->items.Count()), 500) << "the first one is unchanged";
  EXPECT_OK(r->db.Close());
  EXPECT_OK(later->db.Close());
}

// Read transactions share the committed pages: one that begins after a commit that changed
// nothing on its path reads no file at all, and the sharing never shows a transaction a row of
// another commit, whichever transaction views a changed page first.
TEST_F(ReadTxnTest, ATransactionOnUnchangedPagesReadsNoFileAndEachSeesItsOwnCommit) {
  testing::FaultFileSystem counted(platform::PosixFileSystem());
  core::DBOptions o;
  o.fs = &counted;
  Open(o);
  Insert(300, 1);
  ASSERT_OK(db_->Commit());
  {
    auto warm = Begin();
    ASSERT_TRUE(warm);
    ASSERT_OK(warm->items.Find(7));
  }
  counted.Disarm();  // counts from here
  auto r = Begin();
  ASSERT_TRUE(r);
  auto before = r->items.Find(7);
  ASSERT_OK(before);
  EXPECT_EQ(counted.count(testing::FaultOp::kRead), 0)
      << "the header, the directory, the tree and the row come from the shared pages";
  auto idle = Begin();  // of the same commit, views nothing before the next commit
  ASSERT_TRUE(idle);

  Item changed = *before;
  changed.Label = "changed";
  ASSERT_OK(items_->Update(changed));
  ASSERT_OK(db_->Commit());
  auto later = Begin();
  ASSERT_TRUE(later);
  auto after = later->items.Find(7);
  ASSERT_OK(after);
  EXPECT_EQ(after->Label, "changed");
  auto old = idle->items.Find(7);
  ASSERT_OK(old);
  EXPECT_EQ(old->Label, before->Label) << "a page viewed after a later commit is the old one";
  EXPECT_EQ(r->items.Find(7)->Label, before->Label);
  auto newest = Begin();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->items.Find(7)->Label, "changed");
  // The writer closes before the counting file system goes.
  items_.reset();
  EXPECT_OK(db_->Close());
  db_.reset();
}

// Past the memory bound the replaced pages go to the file beside the database; the reader keeps
// its answer, and the file goes with it.
TEST_F(ReadTxnTest, ALongReaderOutlivesTheMemoryBoundThroughTheKeepFile) {
  core::DBOptions o;
  o.read_keep_memory = 4 * core::kPageSize;
  Open(o);
  Insert(3000, 1);
  ASSERT_OK(db_->Commit());
  auto r = Begin();
  ASSERT_TRUE(r);
  for (int round = 2; round <= 4; ++round) {
    for (std::uint64_t k = 1; k <= 3000; k += 2) {
      Item it;
      it.ID = k;
      it.Group = round;
      it.Label = "rewritten";
      ASSERT_OK(items_->Update(it));
    }
    ASSERT_OK(db_->Commit());
  }
  EXPECT_TRUE(std::filesystem::exists(path_.path() + "-keep"));
  EXPECT_EQ(CountGroup(r->items, 1), 3000);
  EXPECT_EQ(CountGroup(r->items, 4), 0);
  r.reset();
  ASSERT_OK(db_->Commit());  // the next publish drops what nobody reads
  EXPECT_FALSE(std::filesystem::exists(path_.path() + "-keep"));
  auto fresh = Begin();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(CountGroup(fresh->items, 4), 1500);
}

TEST_F(ReadTxnTest, PastTheKeepLimitALongReaderExpiresInsteadOfAnsweringWrongly) {
  core::DBOptions o;
  o.read_keep_memory = 4 * core::kPageSize;
  o.read_keep_limit = 16 * core::kPageSize;
  Open(o);
  Insert(3000, 1);
  ASSERT_OK(db_->Commit());
  auto r = Begin();
  ASSERT_TRUE(r);
  for (std::uint64_t k = 1; k <= 3000; k += 3) {
    Item it;
    it.ID = k;
    it.Group = 2;
    it.Label = "rewritten";
    ASSERT_OK(items_->Update(it));
  }
  ASSERT_OK(db_->Commit());

  // The writer replaced more than 16 pages' worth: the reader's answer is an expiry error, not a mix of
  // old and new rows.
  auto rows = r->items.All().Find();
  ASSERT_FALSE(rows) << "read " << rows->size() << " rows";
  EXPECT_TRUE(rows.error().Is(core::ErrSnapshotExpired)) << rows.error().Chain();
  auto fresh = Begin();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(CountGroup(fresh->items, 2), 1000);
  EXPECT_EQ(CountOr(fresh->items.Count()), 3000);
}

TEST_F(ReadTxnTest, TheWritersCloseFailsLiveReadersAndAReopenServesNewOnes) {
  Open();
  Insert(3000, 1);
  ASSERT_OK(db_->Commit());
  auto r = Begin();
  ASSERT_TRUE(r);
  items_.reset();
  ASSERT_OK(db_->Close());

  auto rows = r->items.All().Find();  // needs pages its cache never read
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().Is(core::ErrSnapshotClosed)) << rows.error().message();
  EXPECT_FALSE(db_->BeginRead());
  EXPECT_OK(r->db.Close());

  db_.reset();
  Open();
  auto again = Begin();
  ASSERT_TRUE(again);
  EXPECT_EQ(CountOr(again->items.Count()), 3000);
  Item it;
  it.Group = 1;
  EXPECT_FALSE(again->items.Insert(it)) << "a read transaction does not write";
}

// A reader whose cache holds every page it reads fails after the writer's Close all the same:
// the answer would come from a database that is closed.
TEST_F(ReadTxnTest, TheWritersCloseFailsReadsTheReadersCacheCouldAnswer) {
  Open();
  Insert(200, 1);
  ASSERT_OK(db_->Commit());
  auto r = Begin();
  ASSERT_TRUE(r);
  auto before = r->items.All().Find();  // reads every page of the table into the reader's cache
  ASSERT_OK(before);
  ASSERT_EQ(before->size(), 200u);
  items_.reset();
  ASSERT_OK(db_->Close());

  auto rows = r->items.All().Find();
  ASSERT_FALSE(rows) << "read " << rows->size() << " rows";
  EXPECT_TRUE(rows.error().Is(core::ErrSnapshotClosed)) << rows.error().Chain();
  auto one = r->items.Find(1);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(core::ErrSnapshotClosed)) << one.error().Chain();
  EXPECT_OK(r->db.Close());
}

// A table missing from a read-only handle is reported as missing, saying why it cannot be there
// (a read transaction began before it was made), not as a refused write.
TEST_F(ReadTxnTest, ATableMadeAfterTheSnapshotIsReportedAsMissingThere) {
  Open();
  ASSERT_OK(db_->Commit());
  auto r = Begin();
  ASSERT_TRUE(r);
  ASSERT_OK(UseTable<Item>(*db_, "later"));
  ASSERT_OK(db_->Commit());

  auto later = UseTable<Item>(r->db, "later");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(engine::ErrNoSuchTable)) << later.error().Chain();
  EXPECT_EQ(later.error().message(),
            "vyke: no table later at this read transaction's snapshot (a table created after "
            "BeginRead is not seen)");
  auto fresh = Begin();
  ASSERT_TRUE(fresh);
  EXPECT_OK(UseTable<Item>(fresh->db, "later"));
  r.reset();
  fresh.reset();

  items_.reset();
  ASSERT_OK(db_->Close());
  db_.reset();
  core::DBOptions ro;
  ro.read_only = true;
  auto db = DB::Open(path_.path(), ro);
  ASSERT_OK(db);
  auto none = UseTable<Item>(*db, "never");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(engine::ErrNoSuchTable)) << none.error().Chain();
  EXPECT_EQ(none.error().message(),
            "vyke: no table never (a database opened read-only cannot create one)");
}

}  // namespace
}  // namespace vyke
