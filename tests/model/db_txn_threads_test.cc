// A write transaction holds the handle for its thread: another thread's operation waits until it
// ends and then sees all of it, and a second Begin from another thread is refused at once.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "support/mem_fs.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct Item : BaseModel {
  std::int64_t N = 0;
};
VYKE_MODEL(Item, (BaseModel), (N, ""));

TEST(TxnThreads, OtherThreadsWaitForTheTransactionThenSeeAllOfIt) {
  testing::MemFileSystem fs;
  auto db = DB::Open("db", core::DBOptions{.fs = &fs});
  ASSERT_OK(db);
  db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto items = UseTable<Item>(*db, "items");
  ASSERT_OK(items);
  auto txn = db->Begin();
  ASSERT_OK(txn);
  Item first;
  ASSERT_OK(items->Insert(first));

  std::atomic<bool> ending{false};
  std::atomic<bool> tried{false};
  std::optional<Status> second_begin;
  bool waited = false;
  std::int64_t seen = -1;
  std::thread other([&] {
    auto again = db->Begin();
    second_begin = again ? OkStatus() : Status(again.error());
    tried = true;
    // Opening a table is an operation: it runs only once the transaction has ended.
    auto mine = UseTable<Item>(*db, "items");
    waited = ending.load();
    if (!mine) return;
    auto n = mine->Count();
    if (n) seen = *n;
  });
  for (int i = 0; i < 50; ++i) {
    Item it;
    it.N = i;
    ASSERT_OK(items->Insert(it));
  }
  // The other thread's Begin comes while the transaction is open, and is refused at once.
  while (!tried) std::this_thread::yield();
  ending = true;
  ASSERT_OK(txn->Commit());
  other.join();
  ASSERT_TRUE(second_begin.has_value());
  EXPECT_TRUE(!*second_begin && second_begin->error().Is(core::ErrTxnOpen));
  EXPECT_TRUE(waited);
  EXPECT_EQ(seen, 51);
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace vyke
