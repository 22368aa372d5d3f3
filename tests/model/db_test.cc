// The model database handle: opening (and how failures read), commits, the automatic commit
// delay and closing, over real files.
#include "core/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "model/db_fixture.h"
#include "support/test_util.h"
#include "vyke/platform/file.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct Item : BaseModel {
  std::string Label;
};
VYKE_MODEL(Item, (BaseModel), (Label, "16byte"));

TEST(ModelDbTest, OpenFailuresNameThePathAndKeepTheCause) {
  testing::TempDbPath text;
  {
    std::ofstream out(text.path());
    out << "this is not a database, just some text that is long enough\n";
  }
  const std::string missingDir = ::testing::TempDir() + "no_such_dir_for_vyke/x.db";
  for (const std::string& path : {missingDir, text.path()}) {
    SCOPED_TRACE(path);
    auto db = DB::Open(path);
    ASSERT_FALSE(db.has_value());
    const Error& err = db.error();
    const std::string prefix = "vyke: open " + path + ": ";
    EXPECT_TRUE(err.message().starts_with(prefix)) << err.message();
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.message().substr(prefix.size()), err.cause()->message());
  }

  // A file another handle holds: the engine's lock error, reachable through the wrap.
  testing::TempDbPath held;
  auto first = testing::OpenDb(held.path());
  ASSERT_OK(first);
  auto second = DB::Open(held.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(platform::ErrLocked)) << second.error().Chain();
  ASSERT_OK(first->Close());
  auto third = DB::Open(held.path());
  ASSERT_OK(third);
  ASSERT_OK(third->Close());
}

TEST(ModelDbTest, CommitAndCloseMakeRowsDurable) {
  testing::TempDbPath path;
  {
    auto db = testing::OpenDb(path.path());
    ASSERT_OK(db);
    auto items = UseTable<Item>(*db, "items");
    ASSERT_OK(items);
    Item a;
    a.Label = "committed";
    ASSERT_OK(items->Insert(a));
    std::uint64_t txn = db->coreDB().header().NextTxnID;
    ASSERT_OK(db->Commit());
    EXPECT_EQ(db->coreDB().header().NextTxnID, txn + 1);
    ASSERT_OK(db->Commit());  // nothing changed: no transaction
    EXPECT_EQ(db->coreDB().header().NextTxnID, txn + 1);
    Item b;
    b.Label = "at close";
    ASSERT_OK(items->Insert(b));
    ASSERT_OK(db->Close());
  }
  auto db = testing::OpenDb(path.path());
  ASSERT_OK(db);
  auto items = UseTable<Item>(*db, "items");
  ASSERT_OK(items);
  auto n = items->Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  auto b = items->Find(2);
  ASSERT_OK(b);
  EXPECT_EQ(b->Label, "at close");
}

// A handle dropped without Close still closes the file: its lock is released and what it
// committed at close is there.
TEST(ModelDbTest, DestructorCloses) {
  testing::TempDbPath path;
  {
    auto db = testing::OpenDb(path.path());
    ASSERT_OK(db);
    auto items = UseTable<Item>(*db, "items");
    ASSERT_OK(items);
    Item a;
    a.Label = "kept";
    ASSERT_OK(items->Insert(a));
  }
  auto db = testing::OpenDb(path.path());
  ASSERT_OK(db);
  auto items = UseTable<Item>(*db, "items");
  ASSERT_OK(items);
  auto a = items->Find(1);
  ASSERT_OK(a);
  EXPECT_EQ(a->Label, "kept");
}

TEST(ModelDbTest, AutoCommitDelayIsPassedOn) {
  testing::TempDbPath path;
  auto db = DB::Open(path.path());
  ASSERT_OK(db);
  auto items = UseTable<Item>(*db, "items");
  ASSERT_OK(items);
  ASSERT_OK(db->Commit());
  std::uint64_t txn = db->coreDB().header().NextTxnID;

  db->SetAutoCommitDelay(std::chrono::nanoseconds(0));  // off: writes start no commit
  Item a;
  ASSERT_OK(items->Insert(a));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(db->coreDB().header().NextTxnID, txn);

  db->SetAutoCommitDelay(std::chrono::milliseconds(10));
  Item b;
  ASSERT_OK(items->Insert(b));
  // Each Count passes the operation gate, which the timer's commit holds while it runs, so the
  // header is read after that commit, not during it.
  auto committed = [&] {
    EXPECT_OK(items->Count());
    return db->coreDB().header().NextTxnID != txn;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!committed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(db->coreDB().header().NextTxnID, txn + 1);
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace vyke
