// Write transactions through the record layer: commit makes every change durable together,
// rollback (or dropping the transaction) puts memory and file back as they were at Begin, no
// automatic commit writes part of an open transaction, and the limits and refusals say so.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/db.h"
#include "integration/engine_state.h"
#include "model/db_fixture.h"
#include "support/mem_fs.h"
#include "support/test_util.h"
#include "vyke/engine.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct Event : BaseModel {
  std::int64_t Kind = 0;
  std::int64_t Value = 0;
  std::string Source;
};
VYKE_MODEL(Event, (BaseModel), (Kind, "8byte"), (Value, "8byte"), (Source, "32byte"));

class TxnTest : public ::testing::Test {
 protected:
  void Open(core::DBOptions options = {}) {
    events_.reset();
    db_.reset();
    options.fs = &fs_;
    auto db = DB::Open("db", options);
    ASSERT_OK(db);
    db_.emplace(std::move(db).value());
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    auto t = UseTable<Event>(*db_, "events");
    ASSERT_OK(t);
    events_.emplace(std::move(t).value());
  }
  void Insert(std::int64_t kind, std::int64_t value) {
    Event e;
    e.Kind = kind;
    e.Value = value;
    e.Source = "s" + std::to_string(value % 7);
    ASSERT_OK(events_->Insert(e));
  }
  std::string Content() { return testing::Content(db_->coreDB()); }
  std::string ReopenedContent() {
    EXPECT_OK(db_->Close());
    events_.reset();
    db_.reset();
    auto db = DB::Open("db", core::DBOptions{.fs = &fs_});
    EXPECT_OK(db);
    if (!db) return "";
    std::string c = testing::Content(db->coreDB(), testing::NextKey::kOmit);
    std::string report = testing::CheckReport(db->coreDB(), fs_.Contents("db").size());
    EXPECT_EQ(report, "");
    EXPECT_OK(db->Close());
    return c;
  }

  testing::MemFileSystem fs_;
  std::optional<DB> db_;
  std::optional<Table<Event>> events_;
};

// Every kind of change a transaction may hold: rows, a column, an index, a new table.
Status ChangeEverything(DB& db, Table<Event>& events) {
  for (int i = 0; i < 300; ++i) {
    Event e;
    e.Kind = i % 5;
    e.Value = 1000 + i;
    e.Source = "new";
    VYKE_TRY(events.Insert(e));
  }
  VYKE_ASSIGN_OR_RETURN(Event first, events.Find(1));
  first.Value = -1;
  VYKE_TRY(events.Update(first));
  VYKE_TRY(events.Delete(2));
  VYKE_ASSIGN_OR_RETURN(auto table, engine::Table::Open(db, "events"));
  VYKE_TRY(table.CreateIndex("by_value", {"Value"}));
  const engine::Column cols[] = {{"name", "16byte"}};
  VYKE_ASSIGN_OR_RETURN(auto other, engine::Table::Create(db, "other", cols));
  VYKE_ASSIGN_OR_RETURN(std::uint64_t key, other.Insert({{"name", std::string("x")}}));
  (void)key;
  return OkStatus();
}

TEST_F(TxnTest, RollbackAndDroppingPutBackMemoryAndFileCommitKeepsAll) {
  enum End { kRollback, kDrop, kCommit };
  for (End end : {kRollback, kDrop, kCommit}) {
    SCOPED_TRACE(end);
    IgnoreError(fs_.Remove("db"), "absent in the first round");
    Open();
    for (int i = 0; i < 50; ++i) Insert(i % 3, i);
    ASSERT_OK(db_->Commit());
    const std::string before = Content();
    std::string after;
    {
      auto txn = db_->Begin();
      ASSERT_OK(txn);
      ASSERT_OK(ChangeEverything(*db_, *events_));
      after = Content();
      ASSERT_NE(after, before);
      if (end == kRollback) ASSERT_OK(txn->Rollback());
      if (end == kCommit) ASSERT_OK(txn->Commit());
      EXPECT_FALSE(txn->active() && end != kDrop);
    }
    events_->refreshActiveColumns();
    const std::string& expected = end == kCommit ? after : before;
    EXPECT_EQ(Content(), expected);
    // The handle works on from that state, and the file agrees with it.
    auto n = events_->Count();
    ASSERT_OK(n);
    EXPECT_EQ(*n, end == kCommit ? 349 : 50);
    const std::string reopened = ReopenedContent();
    Open();
    EXPECT_EQ(reopened, testing::Content(db_->coreDB(), testing::NextKey::kOmit));
    EXPECT_EQ(reopened.find("table other") != std::string::npos, end == kCommit);
  }
}

// Many operations on few pages, rolled back and committed in turn, against a model: the undo
// kept for a long transaction (one record per page, one state per participant) still puts back
// exactly the state at Begin.
TEST_F(TxnTest, RandomTransactionsMatchAModel) {
  const unsigned seed = 20261217;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  Open(core::DBOptions{.dirty_threshold = 4});  // the threshold comes due inside transactions
  std::map<std::uint64_t, std::int64_t> model;  // key -> Value
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::map<std::uint64_t, std::int64_t> saved = model;
    const std::string before = Content();
    auto txn = db_->Begin();
    ASSERT_OK(txn);
    for (int op = 0; op < 400; ++op) {
      const unsigned pick = rng() % 4;
      if (pick < 2 || model.empty()) {
        Event e;
        e.Value = static_cast<std::int64_t>(rng() % 100000) - 50000;
        e.Source = std::string(rng() % 30, 'a');
        ASSERT_OK(events_->Insert(e));
        model[e.ID] = e.Value;
      } else {
        auto it = model.lower_bound(rng() % (model.rbegin()->first + 1));
        if (it == model.end()) it = model.begin();
        if (pick == 2) {
          auto e = events_->Find(it->first);
          ASSERT_OK(e);
          e->Value = -e->Value;
          ASSERT_OK(events_->Update(*e));
          it->second = e->Value;
        } else {
          ASSERT_OK(events_->Delete(it->first));
          model.erase(it);
        }
      }
    }
    const bool commit = rng() % 2 == 0;
    if (commit) {
      ASSERT_OK(txn->Commit());
    } else {
      ASSERT_OK(txn->Rollback());
      model = saved;
      ASSERT_EQ(Content(), before);
    }
    std::map<std::uint64_t, std::int64_t> seen;
    ASSERT_OK(events_->Select([&](const Event& e) { seen[e.ID] = e.Value; }));
    ASSERT_EQ(seen, model);
  }
  std::map<std::uint64_t, std::int64_t> seen;
  ReopenedContent();
  Open();
  ASSERT_OK(events_->Select([&](const Event& e) { seen[e.ID] = e.Value; }));
  EXPECT_EQ(seen, model);
}

TEST_F(TxnTest, NothingReachesTheFileBeforeCommitWhateverComesDue) {
  // A threshold of 2 pages and an automatic commit due at once: without the transaction, every
  // insert would commit.
  Open(core::DBOptions{.dirty_threshold = 2});
  Insert(0, 0);
  ASSERT_OK(db_->Commit());
  db_->SetAutoCommitDelay(std::chrono::nanoseconds(1));
  const core::Bytes file = fs_.Contents("db");
  auto txn = db_->Begin();
  ASSERT_OK(txn);
  for (int i = 1; i < 200; ++i) Insert(i % 4, i);
  EXPECT_EQ(fs_.Contents("db"), file);
  ASSERT_OK(txn->Rollback());
  db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto n = events_->Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
}

TEST_F(TxnTest, ReadTransactionsNeverSeeAnOpenWriteTransaction) {
  Open();
  Insert(1, 1);
  auto txn = db_->Begin();  // commits the insert before it
  ASSERT_OK(txn);
  Insert(1, 2);
  auto reader = db_->BeginRead();
  ASSERT_OK(reader);
  auto t = UseTable<Event>(*reader, "events");
  ASSERT_OK(t);
  auto n = t->Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  ASSERT_OK(txn->Commit());
  n = t->Count();  // still the commit it began after
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
}

TEST_F(TxnTest, RefusalsNameTheirReason) {
  Open();
  auto txn = db_->Begin();
  ASSERT_OK(txn);
  auto second = db_->Begin();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(core::ErrTxnOpen)) << second.error().Chain();
  Status commit = db_->Commit();
  EXPECT_TRUE(!commit && commit.error().Is(core::ErrTxnOpen));
  Status close = db_->Close();
  EXPECT_TRUE(!close && close.error().Is(core::ErrTxnOpen));
  Insert(1, 1);  // the handle is still open and in the transaction
  // Ending the transaction from inside an operation is refused; it stays open.
  Status inside = events_->Select([&](const Event&) {
    Status st = txn->Commit();
    EXPECT_TRUE(!st && st.error().Is(core::ErrTxnNotActive));
    return false;
  });
  ASSERT_OK(inside);
  EXPECT_TRUE(txn->active());
  // A moved transaction is the same transaction.
  Txn moved = std::move(*txn);
  EXPECT_FALSE(txn->active());
  ASSERT_OK(moved.Commit());
  Status again = moved.Commit();
  EXPECT_TRUE(!again && again.error().Is(core::ErrTxnNotActive));
  again = moved.Rollback();
  EXPECT_TRUE(!again && again.error().Is(core::ErrTxnNotActive));
  // Read-only handles have none.
  auto reader = db_->BeginRead();
  ASSERT_OK(reader);
  auto ro = reader->Begin();
  EXPECT_TRUE(!ro && ro.error().Is(core::ErrReadOnly));
}

TEST_F(TxnTest, PastThePageLimitTheOperationFailsAndTheTransactionStaysOpen) {
  Open(core::DBOptions{.txn_page_limit = 6});
  const std::string at_begin = Content();
  auto txn = db_->Begin();
  ASSERT_OK(txn);
  Insert(1, 1);
  Status st = OkStatus();
  int inserted = 1;
  for (; inserted < 5000 && st; ++inserted) {
    Event e;
    e.Value = inserted;
    e.Source = std::string(32, 'z');
    st = events_->Insert(e);
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrTxnTooLarge)) << st.error().Chain();
  EXPECT_TRUE(txn->active());
  // The failed insert left nothing; the ones before it stay in the transaction.
  auto n = events_->Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, inserted - 1);
  ASSERT_OK(txn->Rollback());
  EXPECT_EQ(Content(), at_begin);
  n = events_->Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(TxnTest, DestroyingTheDatabaseFirstRollsTheTransactionBack) {
  Open();
  Insert(1, 1);
  ASSERT_OK(db_->Commit());
  std::optional<Txn> txn;
  {
    auto t = db_->Begin();
    ASSERT_OK(t);
    txn.emplace(std::move(t).value());
  }
  Insert(1, 2);
  events_.reset();
  db_.reset();
  Status st = txn->Commit();
  EXPECT_TRUE(!st && st.error().Is(core::ErrDBClosed));
  Open();
  auto n = events_->Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace vyke
