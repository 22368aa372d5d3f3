// The shared page images under threads: readers view pages of their snapshots while the writer
// replaces pages and publishes, with a cache small enough that images are evicted all the time.
// Every page a reader views must be its snapshot's, never a later or an earlier generation's.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/storage/snapshot_file.h"
#include "support/mem_fs.h"

namespace vyke::core {
namespace {

constexpr std::uint64_t kB = SnapshotStore::kBlock;
constexpr std::uint64_t kPage = 16384;
constexpr std::uint32_t kPages = 12;  // pages 1..12, and the header as page 0
constexpr int kGenerations = 2000;

std::uint64_t PageAt(std::uint32_t id) { return id == 0 ? 0 : kB + (id - 1) * kPage; }
std::size_t LengthOf(std::uint32_t id) { return id == 0 ? kB : kPage; }

TEST(SharedImagesThreads, EveryViewIsTheSnapshotsOwnPage) {
  testing::MemFileSystem fs;
  auto store = std::make_shared<SnapshotStore>(std::size_t{64} << 20, 0, nullptr, "db-keep",
                                               /*shared_pages=*/8);
  auto raw = fs.Open("db");
  ASSERT_TRUE(raw);
  auto wrapped = store->Wrap(std::move(raw).value());
  ASSERT_TRUE(wrapped);
  std::unique_ptr<platform::File> file = std::move(wrapped).value();

  // history[g][id]: the byte every byte of page id holds in generation g.
  std::mutex mu;
  std::vector<std::vector<int>> history(1);
  auto write = [&](std::uint32_t id, int v) {
    std::vector<std::byte> bytes(LengthOf(id), static_cast<std::byte>(v));
    ASSERT_TRUE(file->WriteAt(PageAt(id), bytes));
  };
  std::vector<int> now(kPages + 1, 1);
  for (std::uint32_t id = 0; id <= kPages; ++id) write(id, 1);
  {
    std::lock_guard lock(mu);
    history.push_back(now);
  }
  store->Publish();  // generation 1

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::atomic<long> views{0};
  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::shared_ptr<SnapshotLease> held;  // an older snapshot kept for a while
    while (!done.load()) {
      auto begun = store->Begin();
      if (!begun) {
        failed.fetch_add(1);
        return;
      }
      std::shared_ptr<SnapshotLease> lease = std::move(begun).value();
      if (!held || rng() % 8 == 0) held = lease;
      for (const auto& s : {lease, held}) {
        std::vector<int> want;
        {
          std::lock_guard lock(mu);
          want = history[s->gen()];
        }
        for (int i = 0; i < 6; ++i) {
          const auto id = static_cast<std::uint32_t>(rng() % (kPages + 1));
          auto page = store->ViewPage(*s, id);
          if (!page) {
            failed.fetch_add(1);
            return;
          }
          views.fetch_add(1);
          const std::byte* p = (*page)->data();
          for (std::size_t at : {std::size_t{0}, LengthOf(id) / 2, LengthOf(id) - 1}) {
            if (p[at] != static_cast<std::byte>(want[id])) wrong.fetch_add(1);
          }
        }
      }
    }
  };
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 3; ++t) readers.emplace_back(reader, 17 + t);

  std::mt19937 rng(5);
  for (int g = 2; g <= kGenerations; ++g) {
    // A few pages change in each generation, the header now and then.
    for (int n = 0; n < 3; ++n) {
      const auto id = static_cast<std::uint32_t>(rng() % (kPages + 1));
      write(id, g % 250 + 2);
      now[id] = g % 250 + 2;
    }
    {
      std::lock_guard lock(mu);
      history.push_back(now);
    }
    store->Publish();
  }
  // Readers go on a little against the last state, then stop.
  while (views.load() < 20000 && failed.load() == 0) std::this_thread::yield();
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "a view showed another generation's page";
  EXPECT_GT(views.load(), 0);
  EXPECT_LE(store->SharedPages(), 8u);
  ASSERT_TRUE(file->Close());
}

}  // namespace
}  // namespace vyke::core
