// Creating an index on a table that already holds rows: the filling commits in steps when the
// dirty threshold comes due, so its dirty pages stay bounded, while the index stays dead (unused
// and invisible) until it is whole. A failure or a crash in the middle leaves the table as it was:
// the content is unchanged, the structural check is clean, and once a writable open has run no
// page below NextFreePage is lost (every one is live, free or a spare log page).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/index/btree/sbt_check.h"
#include "integration/engine_state.h"
#include "support/mem_fs.h"

namespace vyke::core {
namespace {

using testing::Content;
using testing::CrashFileSystem;
using testing::CrashPolicy;
using testing::MemFileSystem;

constexpr char kPath[] = "build.db";

// A 256-byte name makes index entries of 264 bytes: 62 to a tree leaf, so a few thousand rows
// give an index of many more pages than the small thresholds below.
std::vector<FieldInfo> Columns() {
  return {{FieldType_8byte, "id"}, {FieldType_256byte, "name"}, {FieldType_4byte, "val"}};
}

// Names in another order than the rows, so that inserts land all over the tree.
std::string Name(int i) {
  std::string name = "n" + std::to_string((i * 7919) % 100003);
  name.resize(200, static_cast<char>('a' + i % 26));
  return name;
}

std::vector<FieldValue> Row(int i) { return {{"name", Name(i)}, {"val", std::int32_t(i)}}; }

Status Ok(Result<IndexMeta> r) { return r ? OkStatus() : Status(std::move(r).error()); }

Status CreateByName(Table& t, std::uint8_t type) {
  const std::uint8_t fields[] = {1};
  return Ok(t.CreateIndex("by_name", type, fields));
}

// The bytes of a committed file holding table "t" (primary index "pk") with `rows` rows.
Bytes BaseFile(int rows) {
  MemFileSystem fs;
  auto db = DB::Open(kPath, {.fs = &fs, .dirty_threshold = 0});
  EXPECT_OK(db);
  auto t = (*db)->CreateTable("t", Columns());
  EXPECT_OK(t);
  const std::uint8_t pk[] = {0};
  EXPECT_OK(Ok((*t)->CreateIndex("pk", IndexTypePrimary, pk)));
  for (int i = 0; i < rows; ++i) EXPECT_TRUE((*t)->InsertRow(Row(i)).has_value());
  EXPECT_OK((*db)->Close());
  return fs.Contents(kPath);
}

// Pages below NextFreePage that neither the check reaches (tables, indexes, free chain) nor the
// log keeps as spares. With `index_only`, only those of them that hold an index page: a commit
// cut short leaks its log pages by the log's design (wal.cc, steps 1b and 7), whatever the
// operation was, while no page of an index may ever be lost.
std::vector<PageId> LostPages(DB& db, std::uint64_t file_bytes, bool index_only = false) {
  const std::uint64_t pages =
      file_bytes > kPageSize4K ? (file_bytes - kPageSize4K) / kPageSize : 0;
  std::FILE* out = std::tmpfile();
  cli::Checker checker(db.handle(), db.header(), pages, out);
  checker.Run();
  std::fclose(out);
  const std::set<PageId> spares(db.pager().spares().begin(), db.pager().spares().end());
  std::vector<PageId> lost;
  for (PageId id : checker.unreferenced_pages()) {
    if (spares.contains(id)) continue;
    Result<PageRef> page = db.handle().ViewPage(id);
    if (index_only && page && PageTypeOf((*page)->data()) != IndexDataIndex) continue;
    lost.push_back(id);
  }
  return lost;
}

// Records the most dirty pages the cache held at any page call.
class DirtyWatch : public PageFaults {
 public:
  explicit DirtyWatch(DB& db) : db_(db) {}
  Status Before(Kind, PageId) override {
    peak = std::max(peak, db_.pager().file().pool()->dirty_count());
    return OkStatus();
  }
  int peak = 0;

 private:
  DB& db_;
};

struct IndexKind {
  const char* name;
  std::uint8_t type;
};
const IndexKind kKinds[] = {{"b-tree", IndexTypeBTree}, {"compose", IndexTypeCompose}};

TEST(IndexBuild, DirtyPagesStayNearTheThresholdWhileAnIndexFillsAFullTable) {
  constexpr int kThreshold = 8;
  const Bytes base = BaseFile(6000);
  for (const IndexKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    MemFileSystem fs;
    fs.SetBytes(kPath, base);
    auto db = DB::Open(kPath, {.fs = &fs, .cache_capacity = 64, .dirty_threshold = kThreshold});
    ASSERT_OK(db);
    (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    Table* t = (*db)->FindTable("t");
    ASSERT_NE(t, nullptr);
    const std::uint64_t txn = (*db)->header().NextTxnID;
    const PageId pages_before = (*db)->header().NextFreePage;
    DirtyWatch watch(**db);
    (*db)->pager().SetPageFaults(&watch);
    ASSERT_OK(CreateByName(*t, kind.type));
    (*db)->pager().SetPageFaults(nullptr);

    // The index is far larger than the threshold, and the dirty pages never were: one step past
    // it at most (16 rows, each dirtying one leaf, and the splits among them).
    const std::int64_t index_pages =
        static_cast<std::int64_t>((*db)->header().NextFreePage) - pages_before;
    EXPECT_GT(index_pages, 10 * kThreshold);
    EXPECT_LE(watch.peak, kThreshold + 24) << "index of " << index_pages << " pages";
    EXPECT_GT((*db)->header().NextTxnID, txn + 5) << "the filling committed in steps";

    // Whole once live: a lookup through it finds every row checked.
    const IndexMeta* m = t->indexMeta().findIndexMetaByName("by_name");
    ASSERT_NE(m, nullptr);
    if (kind.type == IndexTypeBTree) {
      Result<SbtStats> stats = SBTCheck(m->EntryPage, (*db)->handle());
      ASSERT_OK(stats);
      EXPECT_EQ(stats->entries, 6000u);
    }
    for (int i = 0; i < 6000; i += 97) {
      auto found = t->SearchByIndex("by_name", testing::B(Name(i)));
      ASSERT_TRUE(found.has_value()) << "row " << i;
      bool right_row = false;
      for (const FieldValue& v : *found) {
        right_row = right_row || (v.FieldName == "val" && v.Value == TypedValue(std::int32_t(i)));
      }
      EXPECT_TRUE(right_row) << "row " << i;
    }
    EXPECT_EQ(testing::CheckReport(**db, fs.Contents(kPath).size()), "");
    ASSERT_OK((*db)->Close());
  }
}

// A page call failing at some point of the creation, once or from then on: the creation fails,
// the table reads as before, and no page is lost, at once (a fault once) or after a reopen.
TEST(IndexBuild, AFailureMidwayLeavesTheTableAsBeforeAndLosesNoPage) {
  const Bytes base = BaseFile(400);
  // A handle on a fresh copy of the base file.
  auto open = [&](MemFileSystem& fs) {
    fs.SetBytes(kPath, base);
    auto db = DB::Open(kPath, {.fs = &fs, .cache_capacity = 64, .dirty_threshold = 4});
    if (db) (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    return db;
  };
  for (const IndexKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    // How many page calls of each kind a creation makes.
    int calls[2] = {0, 0};
    std::string before;
    for (PageFaults::Kind fk : {PageFaults::kRead, PageFaults::kSave}) {
      MemFileSystem fs;
      auto db = open(fs);
      ASSERT_OK(db);
      before = Content(**db);
      testing::FailNth count;
      count.Arm(fk, std::numeric_limits<int>::max(), false);
      (*db)->pager().SetPageFaults(&count);
      ASSERT_OK(CreateByName(*(*db)->FindTable("t"), kind.type));
      (*db)->pager().SetPageFaults(nullptr);
      calls[fk] = count.seen();
      ASSERT_OK((*db)->Close());
    }
    for (PageFaults::Kind fk : {PageFaults::kRead, PageFaults::kSave}) {
      for (bool sticky : {false, true}) {
        // About 8 points spread over the creation, the first and the last call among them.
        const int n = calls[fk];
        ASSERT_GT(n, 100);
        std::vector<int> points;
        for (int k = 1; k < n; k += (n - 1) / 8) points.push_back(k);
        points.push_back(n);
        for (int k : points) {
          SCOPED_TRACE("fault at page call " + std::to_string(k) + " of " + std::to_string(n) +
                       (fk == PageFaults::kRead ? " reads" : " saves") +
                       (sticky ? ", from then on" : ", once"));
          MemFileSystem fs;
          auto db = open(fs);
          ASSERT_OK(db);
          Table* t = (*db)->FindTable("t");
          testing::FailNth faults;
          faults.Arm(fk, k, sticky);
          (*db)->pager().SetPageFaults(&faults);
          Status st = CreateByName(*t, kind.type);
          (*db)->pager().SetPageFaults(nullptr);
          ASSERT_TRUE(faults.fired());
          ASSERT_FALSE(st) << "an injected fault was reported as success";
          EXPECT_EQ(Content(**db), before);
          EXPECT_EQ(testing::CheckReport(**db, fs.Contents(kPath).size()), "");
          // A fault once lets the creation give its pages back at once.
          if (!sticky) {
            EXPECT_EQ(LostPages(**db, fs.Contents(kPath).size()), std::vector<PageId>{});
          }
          IgnoreError((*db)->Close(), "a failed commit point fails the handle");
          db = DB::Open(kPath, {.fs = &fs, .cache_capacity = 64, .dirty_threshold = 4});
          ASSERT_OK(db);
          EXPECT_EQ(Content(**db), before);
          EXPECT_EQ(testing::CheckReport(**db, fs.Contents(kPath).size()), "");
          EXPECT_EQ(LostPages(**db, fs.Contents(kPath).size()), std::vector<PageId>{});
          // The name is free again.
          ASSERT_OK(CreateByName(*(*db)->FindTable("t"), kind.type));
          ASSERT_OK((*db)->Close());
        }
      }
    }
  }
}

// A write of the file failing during the creation (inside a step's commit, which fails the
// handle): a reopen recovers the last commit and frees the index pages the finished steps
// committed.
TEST(IndexBuild, AFailedCommitOfAStepLeavesNoHalfIndexAfterReopen) {
  const Bytes base = BaseFile(1500);
  for (int n : {1, 2, 5, 9, 20, 40}) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    MemFileSystem mem;
    mem.SetBytes(kPath, base);
    std::string before;
    {
      auto db = DB::Open(kPath, {.fs = &mem});
      ASSERT_OK(db);
      before = Content(**db);
    }
    testing::FaultFileSystem fs(mem);
    {
      auto db = DB::Open(kPath, {.fs = &fs, .cache_capacity = 64, .dirty_threshold = 4});
      ASSERT_OK(db);
      (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
      fs.FailAt(testing::FaultOp::kWrite, n);
      Status st = CreateByName(*(*db)->FindTable("t"), IndexTypeBTree);
      fs.Disarm();
      ASSERT_FALSE(st);
      ASSERT_TRUE((*db)->pager().failure().has_value()) << "the fault fell in no commit";
      IgnoreError((*db)->Close(), "the handle failed");
    }
    auto db = DB::Open(kPath, {.fs = &mem});
    ASSERT_OK(db);
    EXPECT_EQ(Content(**db), before);
    EXPECT_EQ(testing::CheckReport(**db, mem.Contents(kPath).size()), "");
    EXPECT_EQ(LostPages(**db, mem.Contents(kPath).size(), true), std::vector<PageId>{});
    ASSERT_OK((*db)->Close());
  }
}

// Power cuts after each write and sync of a creation that commits in steps: a reopen shows the
// table without the index, or with the whole index once its last step's commit is durable; the
// check is clean, no index page is lost, and a second open writes nothing.
TEST(IndexBuild, EveryCutOfTheCreationLeavesNoHalfIndexAndNoLostPage) {
  const Bytes base = BaseFile(200);
  const DBOptions options{.cache_capacity = 64, .dirty_threshold = 4};
  auto run = [&](CrashFileSystem& fs, bool& in_commit, bool& created) {
    DBOptions o = options;
    o.fs = &fs;
    auto db = DB::Open(kPath, o);
    if (!db) return;
    (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    created = CreateByName(*(*db)->FindTable("t"), IndexTypeBTree).has_value();
    in_commit = (*db)->pager().failure().has_value();
    if (created && !in_commit) in_commit = !(*db)->Close().has_value();
  };
  std::string before, after;
  std::int64_t events = 0;
  {
    CrashFileSystem fs;
    fs.SetBytes(kPath, base);
    {
      auto db = DB::Open(kPath, {.fs = &fs});
      ASSERT_OK(db);
      before = Content(**db);
    }
    const std::int64_t start = fs.events();
    bool in_commit = false, created = false;
    run(fs, in_commit, created);
    ASSERT_TRUE(created && !in_commit);
    events = fs.events() - start;
    auto db = DB::Open(kPath, {.fs = &fs});
    ASSERT_OK(db);
    after = Content(**db);
    ASSERT_NE(after, before);
  }
  ASSERT_GT(events, 20);
  int states = 0;
  for (std::int64_t k = 1; k <= events; ++k) {
    for (CrashPolicy policy : {CrashPolicy::kKeepAll, CrashPolicy::kDropAll, CrashPolicy::kSubset}) {
      if (policy == CrashPolicy::kSubset && k % 2 != 0) continue;  // a seeded mix every other cut
      SCOPED_TRACE("cut after event " + std::to_string(k) + ", policy " +
                   std::to_string(static_cast<int>(policy)));
      CrashFileSystem fs;
      fs.SetBytes(kPath, base);
      fs.CutAfter(k);
      bool in_commit = false, created = false;
      run(fs, in_commit, created);
      fs.Restart(policy, static_cast<std::uint64_t>(k));
      {
        auto db = DB::Open(kPath, {.fs = &fs});
        ASSERT_OK(db);
        const std::string content = Content(**db);
        // The index appears whole, and only with the commit of its last step.
        if (created && !in_commit) {
          ASSERT_EQ(content, after) << "the committed index is gone";
        } else if (content != before) {
          ASSERT_TRUE(in_commit) << "a half-built index is visible";
          ASSERT_EQ(content, after);
        }
        ASSERT_EQ(testing::CheckReport(**db, fs.Current(kPath).size()), "");
        ASSERT_EQ(LostPages(**db, fs.Current(kPath).size(), true), std::vector<PageId>{});
        ASSERT_OK((*db)->Close());
      }
      const std::int64_t quiet = fs.events();
      { auto db = DB::Open(kPath, {.fs = &fs}); }
      ASSERT_EQ(fs.events(), quiet) << "a second open wrote";
      ++states;
    }
  }
  std::printf("index creation: %lld events, %d cut states\n", static_cast<long long>(events),
              states);
}

}  // namespace
}  // namespace vyke::core
