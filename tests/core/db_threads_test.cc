// The operation scope under threads: the automatic commit runs on the timer's thread while the
// caller changes tables, and nothing it commits is ever half of one change.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/db.h"
#include "support/mem_fs.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const std::vector<FieldInfo> kFields = {{FieldType_8byte, "id"}, {FieldType_32byte, "name"}};

// Opens "db" on the given file system with a cache capacity of 512; on failure it records a test
// failure and returns null.
std::unique_ptr<DB> Open(platform::FileSystem& fs) {
  auto db = DB::Open("db", {.fs = &fs, .cache_capacity = 512});
  EXPECT_TRUE(db.has_value()) << db.error().Chain();
  return db ? std::move(*db) : nullptr;
}

TEST(DBThreadsTest, AutomaticCommitRacesTableAndSchemaChanges) {
  testing::MemFileSystem fs;
  constexpr int kTables = 40;
  {
    auto db = Open(fs);
    // A 1 ms delay lets the timer's commit fire between the loop's steps, so commits land between
    // a table's creation, its AddField and its DropField.
    db->SetAutoCommitDelay(milliseconds(1));
    for (int i = 0; i < kTables; ++i) {
      auto t = db->CreateTable("t" + std::to_string(i), kFields);
      ASSERT_OK(t);
      db->NotifyWrite();
      {
        OpScope scope(db->gate());
        ASSERT_OK((*t)->AddField({FieldType_4byte, "x" + std::to_string(i)}));
      }
      db->NotifyWrite();
      // Every third table sleeps 1.5 ms, past the delay, so the timer gets a turn between AddField
      // and DropField.
      if (i % 3 == 0) std::this_thread::sleep_for(microseconds(1500));
      {
        OpScope scope(db->gate());
        ASSERT_OK((*t)->DropField("name"));
      }
      db->NotifyWrite();
      // For i = 5 and 25 the timer is turned off (delay 0); for i = 15 and 35 it is set back to 1
      // ms.
      if (i % 10 == 5) db->SetAutoCommitDelay(i % 20 == 5 ? milliseconds(0) : milliseconds(1));
    }
    db->SetAutoCommitDelay(milliseconds(1));
    db->NotifyWrite();
    ASSERT_OK(db->Close());  // races the pending timer
  }
  auto db = Open(fs);
  EXPECT_EQ(db->header().TableCount, static_cast<std::uint32_t>(kTables));
  // After reopening, each table must hold exactly id and its own x field, in that order, with name
  // dropped.
  for (int i = 0; i < kTables; ++i) {
    Table* t = db->FindTable("t" + std::to_string(i));
    ASSERT_NE(t, nullptr) << i;
    auto names = t->GetActiveFieldNames();
    ASSERT_EQ(names.size(), 2u) << i;
    EXPECT_EQ(names[0], "id");
    EXPECT_EQ(names[1], "x" + std::to_string(i));
  }
  ASSERT_OK(db->Close());
}

TEST(DBThreadsTest, CloseAndDelayChangesRaceAPendingTimer) {
  for (int i = 0; i < 30; ++i) {
    testing::MemFileSystem fs;
    {
      auto db = Open(fs);
      ASSERT_OK(db->CreateTable("t", kFields));
      db->SetAutoCommitDelay(milliseconds(1));
      db->NotifyWrite();
      // Sleeps of 0 to 1200 µs in steps of 300 make Close meet the timer before, around and after
      // its 1 ms delay.
      std::this_thread::sleep_for(microseconds(300 * (i % 5)));
      // Odd rounds turn the timer off before Close, yet the table must still be there after
      // reopening.
      if (i % 2) db->SetAutoCommitDelay(milliseconds(0));
      ASSERT_OK(db->Close());
    }
    auto db = Open(fs);
    EXPECT_NE(db->FindTable("t"), nullptr) << i;
  }
}

TEST(DBThreadsTest, ScopesOnTwoThreadsSerialiseAndNeverDeadlock) {
  testing::MemFileSystem fs;
  auto db = Open(fs);
  db->SetAutoCommitDelay(milliseconds(1));
  // inside counts threads within an outer scope; overlap records any moment when two were in at
  // once.
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&](int w) {
    for (int i = 0; i < 50; ++i) {
      {
        OpScope outer(db->gate());
        if (inside.fetch_add(1) != 0) overlap = true;
        {
          OpScope nested(db->gate());  // joins, does not wait for itself
          Status st = db->Commit();    // inside a scope: refused, not a deadlock
          EXPECT_FALSE(st);
          if (!st) {
            EXPECT_TRUE(st.error().Is(ErrCommitInOperation));
          }
          PageId id = db->handle().NewPage();
          auto img = NewPageImage();
          PageHdr{HeapIndex, id, 0, 0, 20}.Write(img->data());
          EXPECT_OK(db->handle().PutPage(id, img));
        }
        inside.fetch_sub(1);
      }
      db->NotifyWrite();
      // Only worker 0 commits, every tenth round, outside any scope, where Commit must succeed
      // while the other thread may hold one.
      if (w == 0 && i % 10 == 0) EXPECT_OK(db->Commit());
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_FALSE(overlap.load());
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace vyke::core
