// Read transactions on several threads beside one writer that inserts, updates and deletes with
// the automatic commit at 1 ms. The writer records, after each operation, a hash of the table's
// content; every read transaction must see exactly one of those states, no older than the last
// explicit commit before it began and no newer than the operations begun when it began, with its
// count, key lookups and index query agreeing with its own full scan, and unchanged later on.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "model/db_fixture.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

// A count, or -1 when the call failed.
std::int64_t CountOr(const Result<std::int64_t>& r) { return r ? *r : -1; }

struct Item : BaseModel {
  std::int64_t Group = 0;
  std::int64_t Value = 0;
};
VYKE_MODEL(Item, (BaseModel), (Group, "8byte"), (Value, "8byte"));

std::uint64_t RowHash(std::uint64_t id, std::int64_t group, std::int64_t value) {
  std::uint64_t h = id * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(group) * 0xC2B2AE3D27D4EB4Full ^
                    static_cast<std::uint64_t>(value) * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  return h * 0xBF58476D1CE4E5B9ull;
}

struct History {
  std::mutex mu;
  std::vector<std::uint64_t> hashes;  // hashes[i]: the table after i operations
  std::atomic<std::size_t> done{0};            // operations finished
  std::atomic<std::size_t> committed{0};       // operations covered by the last explicit commit
  std::atomic<bool> finished{false};
};

TEST(ReadTxnThreads, EveryReaderSeesOneCommittedStateWhileTheWriterWorks) {
  testing::TempDbPath path;
  auto opened = DB::Open(path.path());
  ASSERT_OK(opened);
  DB db = std::move(opened).value();
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto made = UseTable<Item>(db, "items");
  ASSERT_OK(made);
  Table<Item> items = std::move(made).value();
  {
    core::OpScope scope(db.coreDB().gate());
    core::Table& t = items.core().coreTable();
    const auto field = static_cast<std::uint8_t>(t.findFieldIndex("Group"));
    ASSERT_OK(t.CreateIndex("ix_group", core::IndexTypeBTree, std::span(&field, 1)));
  }
  ASSERT_OK(db.Commit());
  db.SetAutoCommitDelay(std::chrono::milliseconds(1));

  History hist;
  hist.hashes.push_back(0);
  constexpr int kOps = 1500;
  std::atomic<int> checked{0};
  std::atomic<int> failures{0};

  std::thread writer([&] {
    std::mt19937_64 rng(7);
    std::map<std::uint64_t, Item> live;
    std::uint64_t hash = 0;
    for (int op = 0; op < kOps; ++op) {
      const int kind = live.size() < 20 ? 0 : static_cast<int>(rng() % 3);
      Status st = OkStatus();
      if (kind == 0) {
        Item it;
        it.Group = static_cast<std::int64_t>(rng() % 4);
        it.Value = static_cast<std::int64_t>(rng() % 1000);
        st = items.Insert(it);
        if (st) {
          live[it.ID] = it;
          hash += RowHash(it.ID, it.Group, it.Value);
        }
      } else {
        auto pick = live.begin();
        std::advance(pick, static_cast<std::ptrdiff_t>(rng() % live.size()));
        Item old = pick->second;
        hash -= RowHash(old.ID, old.Group, old.Value);
        if (kind == 1) {
          Item it = old;
          it.Group = static_cast<std::int64_t>(rng() % 4);
          it.Value = static_cast<std::int64_t>(rng() % 1000);
          st = items.Update(it);
          pick->second = it;
          hash += RowHash(it.ID, it.Group, it.Value);
        } else {
          st = items.Delete(old.ID);
          live.erase(pick);
        }
      }
      if (!st) {
        ADD_FAILURE() << "writer: " << st.error().message();
        break;
      }
      {
        std::lock_guard<std::mutex> lock(hist.mu);
        hist.hashes.push_back(hash);
      }
      hist.done.store(static_cast<std::size_t>(op) + 1);
      if (op % 97 == 0) {
        Status c = db.Commit();
        if (!c) ADD_FAILURE() << "commit: " << c.error().message();
        hist.committed.store(static_cast<std::size_t>(op) + 1);
      }
    }
    hist.finished.store(true);
  });

  auto reader = [&](int seed) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    std::size_t last_seen = 0;
    while (!hist.finished.load()) {
      const std::size_t lo = hist.committed.load();
      auto txn = db.BeginRead();
      const std::size_t hi = hist.done.load();
      if (!txn) {
        ADD_FAILURE() << "begin: " << txn.error().message();
        failures++;
        return;
      }
      auto t = UseTable<Item>(*txn, "items");
      if (!t) {
        ADD_FAILURE() << "use table: " << t.error().message();
        failures++;
        return;
      }
      auto rows = t->All().Find();
      if (!rows) {
        ADD_FAILURE() << "scan: " << rows.error().message();
        failures++;
        return;
      }
      std::uint64_t hash = 0;
      std::map<std::int64_t, std::int64_t> per_group;
      for (const Item& it : *rows) {
        hash += RowHash(it.ID, it.Group, it.Value);
        per_group[it.Group]++;
      }
      // The writer records an operation's state just after it, so the commit the transaction
      // began after may hold one operation more than `done` said: wait for its record.
      const std::size_t last = hi + 1;
      while (true) {
        {
          std::lock_guard<std::mutex> lock(hist.mu);
          if (hist.hashes.size() > last || hist.finished.load()) break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::size_t at = 0;
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(hist.mu);
        for (std::size_t i = std::max(lo, last_seen); i <= last && i < hist.hashes.size(); ++i) {
          if (hist.hashes[i] == hash) {
            at = i;
            found = true;
            break;
          }
        }
      }
      EXPECT_TRUE(found) << "a state no commit between operations " << lo << " and " << last
                         << " left (" << rows->size() << " rows)";
      if (found) last_seen = at;
      EXPECT_EQ(CountOr(t->Count()), static_cast<std::int64_t>(rows->size()));
      const std::int64_t g = static_cast<std::int64_t>(rng() % 4);
      auto in_group = t->Where("Group", "=", g).Find();
      ASSERT_OK(in_group);
      EXPECT_EQ(static_cast<std::int64_t>(in_group->size()), per_group[g]);
      if (!rows->empty()) {
        const Item& pick = (*rows)[rng() % rows->size()];
        auto again = t->Find(pick.ID);
        ASSERT_OK(again);
        EXPECT_EQ(again->Value, pick.Value);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(CountOr(t->Count()), static_cast<std::int64_t>(rows->size()))
          << "the same answer after the writer moved on";
      checked++;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader, i + 1);
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(checked.load(), 0);
  std::printf("read transactions checked: %d\n", checked.load());
  ASSERT_OK(db.Close());
}

// An event service: the writer ingests batches of 10,000 rows, one commit each, while one reader
// thread runs short transactions (a count and a top 10) and another holds one transaction across
// the whole ingest. At the default settings none expires: what readers cost is kept space.
TEST(ReadTxnThreads, AnIngestOfLargeCommitsExpiresNoReaderAtTheDefaults) {
  testing::TempDbPath path;
  auto opened = DB::Open(path.path());
  ASSERT_OK(opened);
  DB db = std::move(opened).value();
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto made = UseTable<Item>(db, "events");
  ASSERT_OK(made);
  Table<Item> events = std::move(made).value();
  constexpr int kBatch = 10000;
  constexpr int kBatches = 12;
  for (int i = 0; i < kBatch; ++i) {
    Item it;
    it.Value = i;
    ASSERT_OK(events.Insert(it));
  }
  ASSERT_OK(db.Commit());

  auto held = db.BeginRead();
  ASSERT_OK(held);
  auto held_table = UseTable<Item>(*held, "events");
  ASSERT_OK(held_table);

  std::atomic<bool> done{false};
  std::atomic<int> txns{0};
  std::atomic<int> errors{0};
  std::thread reader([&] {
    std::int64_t last = 0;
    while (!done.load()) {
      auto txn = db.BeginRead();
      if (!txn) {
        ADD_FAILURE() << "begin: " << txn.error().message();
        errors++;
        continue;
      }
      auto t = UseTable<Item>(*txn, "events");
      if (!t) {
        ADD_FAILURE() << "use table: " << t.error().message();
        errors++;
        continue;
      }
      auto n = t->Count();
      auto top = t->All().OrderBy("Value", true).Limit(10).Find();
      if (!n || !top) {
        ADD_FAILURE() << "read: " << (!n ? n.error().message() : top.error().message());
        errors++;
        continue;
      }
      // Whole commits only, never going back; the top row is the last row of the last batch.
      EXPECT_EQ(*n % kBatch, 0);
      EXPECT_GE(*n, last);
      last = *n;
      EXPECT_EQ(top->size(), 10u);
      if (!top->empty()) EXPECT_EQ(top->front().Value, *n - 1);
      txns++;
    }
  });
  for (int b = 1; b <= kBatches; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      Item it;
      it.Group = b;
      it.Value = static_cast<std::int64_t>(b) * kBatch + i;
      ASSERT_OK(events.Insert(it));
    }
    // Rewrites of earlier rows too, so that commits replace pages the held reader reads.
    for (std::uint64_t id = static_cast<std::uint64_t>(b); id <= kBatch; id += 50) {
      auto row = events.Find(id);
      ASSERT_OK(row);
      row->Group = b;
      ASSERT_OK(events.Update(*row));
    }
    ASSERT_OK(db.Commit());
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(txns.load(), 0);

  auto n = held_table->Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, kBatch) << "the held transaction still reads its commit";
  auto rows = held_table->All().Find();
  ASSERT_OK(rows);
  std::int64_t changed = 0;
  for (const Item& it : *rows) changed += it.Group != 0;
  EXPECT_EQ(changed, 0);
}

}  // namespace
}  // namespace vyke
