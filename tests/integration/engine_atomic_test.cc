// Every engine operation is whole or nothing. Over a table with a primary, a B-tree and a compose
// index, each operation kind runs with its k-th page read or page save failing, for k = 1, 2, ...
// until it completes. After each failure every page image, the in-memory header and the table's
// content through every index are what they were before the operation; the structural check
// finds nothing after a commit, and a reopen reads the same content. Once the operation
// completes, its effect is there, also after a commit and a reopen.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/index/btree/sbt_test_util.h"
#include "core/index/registry.h"
#include "core/query/query.h"
#include "integration/engine_state.h"
#include "support/mem_fs.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::Content;
using testing::FailNth;

constexpr char kPath[] = "atomic.db";

std::vector<FieldInfo> Columns() {
  return {{FieldType_8byte, "id"},
          {FieldType_4byte, "grp"},
          {FieldType_4byte, "val"},
          {FieldType_32byte, "name"}};
}

std::vector<FieldValue> Row(int i) {
  std::string name = "row";
  name += std::to_string(i);
  return {{"grp", std::int32_t(i % 13)}, {"val", std::int32_t(i * 7)}, {"name", name}};
}

// Every page image below NextFreePage and the header's allocation state and counters.
std::string Pages(DB& db) {
  const HeaderPage& h = db.header();
  std::string out =
      "next " + std::to_string(h.NextFreePage) + " free " + std::to_string(h.FreePageStart) + "/" +
      std::to_string(h.FreePageCount) + " tables " + std::to_string(h.TableCount) + " time " +
      std::to_string(h.ModifyTime) + " table page " + std::to_string(h.TablePage) + "\n";
  for (PageId id = 1; id < h.NextFreePage; ++id) {
    Result<PageRef> p = db.handle().ViewPage(id);
    out += std::to_string(id) + ": ";
    out += p ? std::to_string(std::hash<std::string_view>()(
                   std::string_view(reinterpret_cast<const char*>((*p)->data()), (*p)->size())))
             : "unreadable";
    out += "\n";
  }
  return out;
}

// Runs the structural check on the open database; returns its report when it finds problems.
std::string Check(DB& db, testing::MemFileSystem& fs) {
  return testing::CheckReport(db, fs.Contents(kPath).size());
}

struct Case {
  const char* name;
  std::function<Status(DB&, Table&)> op;
};

Status Drop(Result<std::uint64_t> r) { return r ? OkStatus() : Status(std::move(r).error()); }
Status Drop(Result<Table*> r) { return r ? OkStatus() : Status(std::move(r).error()); }
Status Drop(Result<IndexMeta> r) { return r ? OkStatus() : Status(std::move(r).error()); }

Status Index(Table& t, const char* name, std::uint8_t type, std::vector<std::uint8_t> fields) {
  return Drop(t.CreateIndex(name, type, fields));
}

// Writes a new file at kPath: table "t" with a primary, a B-tree and a compose index holding
// rows 0..rows-1, committed and closed.
Status WriteTable(testing::MemFileSystem& fs, const DBOptions& options, int rows) {
  fs.SetBytes(kPath, {});
  VYKE_ASSIGN_OR_RETURN(auto db, DB::Open(kPath, options));
  VYKE_ASSIGN_OR_RETURN(Table * t, db->CreateTable("t", Columns()));
  VYKE_TRY(Index(*t, "pk", IndexTypePrimary, {0}));
  VYKE_TRY(Index(*t, "by_val", IndexTypeBTree, {2}));
  VYKE_TRY(Index(*t, "by_grp", IndexTypeCompose, {1}));
  for (int i = 0; i < rows; ++i) VYKE_TRY(Drop(t->InsertRow(Row(i))));
  return db->Close();
}

const Case kCases[] = {
    {"insert", [](DB&, Table& t) { return Drop(t.InsertRow(Row(5000))); }},
    {"insert into a full page",
     [](DB&, Table& t) {
       // Long names fill data and tree pages: the rows of this run end in page splits.
       std::vector<FieldValue> v = Row(6000);
       v[2].Value = std::string(32, 'x');
       return Drop(t.InsertRow(v));
     }},
    {"update indexed columns",
     [](DB&, Table& t) {
       const std::vector<FieldValue> v{
           {"grp", std::int32_t(99)}, {"val", std::int32_t(-1)}, {"name", "moved"}};
       return t.UpdateRow("pk", testing::BE64(17), v);
     }},
    {"delete by key", [](DB&, Table& t) { return t.DeleteRow("pk", testing::BE64(40)); }},
    {"delete through the b-tree",
     [](DB&, Table& t) {
       Bytes key(4);
       StoreBE32(key.data(), 7 * 41);
       return t.DeleteRow("by_val", key);
     }},
    {"add a column",
     [](DB&, Table& t) {
       return t.AddField({FieldType_8byte, "extra"});
     }},
    {"drop a column", [](DB&, Table& t) { return t.DropField("val"); }},
    {"create and fill a b-tree index",
     [](DB&, Table& t) { return Index(t, "by_name", IndexTypeBTree, {3}); }},
    {"create and fill a compose index",
     [](DB&, Table& t) { return Index(t, "by_val_c", IndexTypeCompose, {2}); }},
    {"create a table",
     [](DB& db, Table&) {
       return Drop(db.CreateTable("other", {{FieldType_8byte, "id"}, {FieldType_4byte, "x"}}));
     }},
};

class EngineAtomic : public ::testing::TestWithParam<PageFaults::Kind> {
 protected:
  testing::MemFileSystem fs_;
  DBOptions options_{.fs = &fs_, .dirty_threshold = 0};
  std::unique_ptr<DB> db_;
  Table* table_ = nullptr;

  void Open() {
    auto db = DB::Open(kPath, options_);
    ASSERT_OK(db);
    db_ = std::move(*db);
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    table_ = db_->FindTable("t");
    ASSERT_NE(table_, nullptr);
  }
  void Reopen() {
    ASSERT_OK(db_->Close());
    db_.reset();
    Open();
  }
  // A file with 600 committed rows and some uncommitted changes on top.
  void Build() {
    if (db_) {
      IgnoreError(db_->Close(), "the next case starts from a new file");
      db_.reset();
    }
    ASSERT_OK(WriteTable(fs_, options_, 600));
    Open();
    for (int i = 600; i < 640; ++i) ASSERT_OK(table_->InsertRow(Row(i)));
    ASSERT_OK(table_->DeleteRow("pk", testing::BE64(3)));
  }
};

TEST_P(EngineAtomic, EveryOperationIsWholeOrNothing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Build();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string content = Content(*db_);
    const std::string pages = Pages(*db_);
    FailNth faults;
    db_->pager().SetPageFaults(&faults);
    int failures = 0;
    Status st = OkStatus();
    for (int k = 1;; ++k) {
      ASSERT_LT(k, 100000) << "the operation never completes";
      faults.Arm(GetParam(), k);
      st = c.op(*db_, *table_);
      const bool fired = faults.fired();
      faults.Disarm();
      if (st) {
        ASSERT_FALSE(fired) << "an injected fault at call " << k << " was reported as success";
        break;
      }
      ASSERT_TRUE(fired) << "failed without an injected fault: " << st.error().Chain();
      ++failures;
      ASSERT_EQ(Pages(*db_), pages) << "after a failure at call " << k;
      ASSERT_EQ(Content(*db_), content) << "after a failure at call " << k;
    }
    db_->pager().SetPageFaults(nullptr);
    const std::string after = Content(*db_);
    EXPECT_NE(after, content) << "the operation changed nothing";
    if (failures > 0) {
      // What the failed attempts left behind commits and reads back as the state after success.
      ASSERT_OK(db_->Commit());
      EXPECT_EQ(Check(*db_, fs_), "");
      Reopen();
      EXPECT_EQ(Content(*db_), after);
    }
  }
}

// A failure inside an operation after its first changes: the state before is restored, and the
// next commit writes nothing of the failed operation.
TEST_P(EngineAtomic, AFailedOperationNeverReachesTheFile) {
  Build();
  ASSERT_OK(db_->Commit());
  const std::string content = Content(*db_);
  FailNth faults;
  db_->pager().SetPageFaults(&faults);
  // The last call of the insert fails: everything before it has changed pages. The calls of an
  // insert are counted in the state the failing one meets: right after an insert and its delete
  // (the indexes' in-memory maps, built on first use, are then in place).
  auto deleteLast = [&] {
    ASSERT_OK(
        table_->DeleteRow("pk", testing::BE64(db_->tables().tables()[0]->NextRowKey() - 1)));
  };
  ASSERT_OK(table_->InsertRow(Row(8999)));
  deleteLast();
  faults.Arm(GetParam(), std::numeric_limits<int>::max());
  ASSERT_OK(table_->InsertRow(Row(9000)));
  const int calls = faults.seen();
  faults.Disarm();
  ASSERT_GT(calls, 1);
  deleteLast();
  faults.Arm(GetParam(), calls);
  ASSERT_FALSE(table_->InsertRow(Row(9001)).has_value());
  faults.Disarm();
  db_->pager().SetPageFaults(nullptr);
  ASSERT_OK(db_->Commit());
  Reopen();
  EXPECT_EQ(Content(*db_), content);
  EXPECT_EQ(Check(*db_, fs_), "");
}

// Deleting the row whose entry is the last of a B-tree leaf frees the leaf (and unlinks it from
// the chain and its parent): whole or nothing like every delete, at every failing page call.
TEST_P(EngineAtomic, DeletingTheLastEntryOfATreeLeafIsWholeOrNothing) {
  Build();
  ASSERT_OK(Index(*table_, "by_name", IndexTypeBTree, {3}));
  const IndexMeta* m = table_->indexMeta().findIndexMetaByName("by_name");
  ASSERT_NE(m, nullptr);
  std::vector<PageId> leaves = testing::Leaves(m->EntryPage, db_->handle());
  ASSERT_GE(leaves.size(), 2u);
  // Every row of the second leaf but one goes first.
  std::vector<std::uint64_t> rows;
  {
    std::optional<SbtNode> leaf = sbtLoad(db_->handle(), leaves[1]);
    ASSERT_TRUE(leaf.has_value());
    for (std::uint32_t i = 0; i < leaf->count(); ++i) rows.push_back(leaf->pkid(i));
  }
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_OK(table_->DeleteRow("pk", testing::BE64(rows[i])));
  }
  ASSERT_OK(db_->Commit());
  ASSERT_EQ(testing::Leaves(m->EntryPage, db_->handle()), leaves);
  const std::string content = Content(*db_);
  const std::string pages = Pages(*db_);
  FailNth faults;
  db_->pager().SetPageFaults(&faults);
  Status st = OkStatus();
  for (int k = 1;; ++k) {
    ASSERT_LT(k, 100000) << "the delete never completes";
    faults.Arm(GetParam(), k);
    st = table_->DeleteRow("pk", testing::BE64(rows[0]));
    const bool fired = faults.fired();
    faults.Disarm();
    if (st) break;
    ASSERT_TRUE(fired) << "failed without an injected fault: " << st.error().Chain();
    ASSERT_EQ(Pages(*db_), pages) << "after a failure at call " << k;
    ASSERT_EQ(Content(*db_), content) << "after a failure at call " << k;
  }
  db_->pager().SetPageFaults(nullptr);
  leaves.erase(leaves.begin() + 1);
  EXPECT_EQ(testing::Leaves(m->EntryPage, db_->handle()), leaves);
  const std::string after = Content(*db_);
  ASSERT_OK(db_->Commit());
  EXPECT_EQ(Check(*db_, fs_), "");
  Reopen();
  EXPECT_EQ(Content(*db_), after);
  EXPECT_EQ(Check(*db_, fs_), "");
}

// A query whose k-th page read fails gives an error or its whole answer, never part of it: through
// the primary index, the B-tree and the compose index, and by a full scan.
TEST(EngineQueries, AnUnreadablePageFailsTheQueryInsteadOfShorteningIt) {
  testing::MemFileSystem fs;
  ASSERT_OK(WriteTable(fs, {.fs = &fs, .dirty_threshold = 0}, 1500));
  auto db = DB::Open(kPath, {.fs = &fs, .dirty_threshold = 0});  // nothing cached: all is read
  ASSERT_OK(db);
  Table* table = (*db)->FindTable("t");
  ASSERT_NE(table, nullptr);
  const std::pair<const char*, CondPtr> conds[] = {
      {"key range", And(Ge("id", std::uint64_t{100}, FieldType_8byte),
                        Le("id", std::uint64_t{400}, FieldType_8byte))},
      {"b-tree range", And(Ge("val", std::int32_t{700}, FieldType_4byte),
                           Le("val", std::int32_t{2100}, FieldType_4byte))},
      {"compose equality", Eq("grp", std::int32_t{5}, FieldType_4byte)},
      {"no index", Eq("name", std::string("row77"), FieldType_32byte)},
  };
  for (const auto& [name, cond] : conds) {
    SCOPED_TRACE(name);
    auto all = Query(*table).Where(cond).Find();
    ASSERT_OK(all);
    ASSERT_FALSE(all->empty());
    FailNth faults;
    (*db)->pager().SetPageFaults(&faults);
    for (int k = 1;; ++k) {
      ASSERT_LT(k, 100000);
      // The fault hook sees every page call, cached or not.
      faults.Arm(PageFaults::kRead, k);
      auto rows = Query(*table).Where(cond).Find();
      auto count = Query(*table).Where(cond).Count();
      const bool fired = faults.fired();
      faults.Disarm();
      if (rows) EXPECT_EQ(rows->size(), all->size()) << "fault at read " << k;
      if (count) EXPECT_EQ(*count, static_cast<std::int64_t>(all->size())) << "at read " << k;
      if (!fired) break;
    }
    (*db)->pager().SetPageFaults(nullptr);
  }
  ASSERT_OK((*db)->Close());
}

// Records the transaction counter at every page call: a commit inside an operation would show as
// a second value.
class TxnWatch : public PageFaults {
 public:
  explicit TxnWatch(DB& db) : db_(db) {}
  Status Before(Kind, PageId) override {
    seen.insert(db_.header().NextTxnID);
    return OkStatus();
  }
  std::set<std::uint64_t> seen;

 private:
  DB& db_;
};

// Schema changes are operations: with a dirty threshold of one page the threshold commit waits
// until each has ended. (Index creation commits in steps while its index is dead; see
// engine_index_build_test.cc.)
TEST(EngineScope, SchemaChangesHoldOffTheThresholdCommit) {
  testing::MemFileSystem fs;
  auto db = DB::Open(kPath, {.fs = &fs, .dirty_threshold = 1});
  ASSERT_OK(db);
  auto t = (*db)->CreateTable("t", Columns());
  ASSERT_OK(t);
  ASSERT_OK(Index(**t, "pk", IndexTypePrimary, {0}));
  for (int i = 0; i < 300; ++i) ASSERT_OK((*t)->InsertRow(Row(i)));
  const std::pair<const char*, std::function<Status()>> ops[] = {
      {"add column",
       [&] {
         return (*t)->AddField({FieldType_8byte, "extra"});
       }},
      {"drop column", [&] { return (*t)->DropField("name"); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    TxnWatch watch(**db);
    (*db)->pager().SetPageFaults(&watch);
    const std::uint64_t before = (*db)->header().NextTxnID;
    ASSERT_OK(op());
    (*db)->pager().SetPageFaults(nullptr);
    EXPECT_EQ(watch.seen, std::set<std::uint64_t>{before});
    EXPECT_GT((*db)->header().NextTxnID, before) << "the threshold commit ran afterwards";
  }
  ASSERT_OK((*db)->Close());
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineAtomic,
                         ::testing::Values(PageFaults::kRead, PageFaults::kSave),
                         [](const ::testing::TestParamInfo<PageFaults::Kind>& i) {
                           return i.param == PageFaults::kRead ? std::string("Read")
                                                               : std::string("Save");
                         });

}  // namespace
}  // namespace vyke::core
