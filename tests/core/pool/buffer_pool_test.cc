#include "core/pool/buffer_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace vyke::core {
namespace {

PageImage Filled(int v) {
  PageImage p;
  p.fill(static_cast<std::byte>(v));
  return p;
}

// A pool over a page map standing in for the file, counting disk reads and writes.
struct PoolOverMap {
  PoolOverMap()
      : pool_(
            8,
            [this](PageId id, PageSpan out) -> Status {
              ++disk_reads_;
              auto it = disk_.find(id);
              if (it == disk_.end()) return Error::Msg("short read");
              std::copy(it->second.begin(), it->second.end(), out.begin());
              return OkStatus();
            },
            [this](PageId id, ConstPageSpan img) -> Status {
              ++disk_writes_;
              std::copy(img.begin(), img.end(), disk_[id].begin());
              return OkStatus();
            }) {}
  std::map<PageId, PageImage> disk_;
  int disk_reads_ = 0;
  int disk_writes_ = 0;
  BufferPool pool_;
};

class BufferPoolTest : public ::testing::Test, protected PoolOverMap {};

TEST_F(BufferPoolTest, ViewsCacheWhatTheyReadAndWrittenPagesNeedNoRead) {
  disk_[2] = Filled(1);
  PageImage out;
  ASSERT_OK(pool_.ReadPage(2, out));  // a copy into the caller's buffer: not cached
  ASSERT_OK(pool_.ReadPage(2, out));
  EXPECT_EQ(disk_reads_, 2);
  EXPECT_FALSE(pool_.Contains(2));
  EXPECT_OK(pool_.View(2));
  EXPECT_OK(pool_.View(2));
  EXPECT_EQ(disk_reads_, 3);
  EXPECT_TRUE(pool_.Contains(2));
  EXPECT_FALSE(pool_.IsDirty(2));

  ASSERT_OK(pool_.WritePage(2, Filled(7)));
  ASSERT_OK(pool_.ReadPage(2, out));
  EXPECT_EQ(out, Filled(7));
  auto v = pool_.View(2);
  ASSERT_OK(v);
  EXPECT_EQ(**v, Filled(7));
  EXPECT_EQ(disk_reads_, 3);
  EXPECT_FALSE(pool_.View(3));  // a page the file does not hold
}

// Clean pages beyond the capacity (16 here) are evicted least recently used first; dirty, held
// and pinned pages never are, and an evicted page reads back from the file.
TEST_F(BufferPoolTest, EvictsCleanPagesLeastRecentlyUsedFirst) {
  for (PageId id = 1; id <= 40; ++id) ASSERT_OK(pool_.WritePage(id, Filled(static_cast<int>(id))));
  for (const DirtyPage& d : pool_.CollectDirty()) disk_[d.PageID] = *d.Data;
  auto held = pool_.View(1);  // the oldest, but held
  ASSERT_OK(held);
  ASSERT_OK(pool_.View(2));  // the second oldest, now the most recently used
  pool_.UpdatePage(3, std::make_shared<PageImage>(Filled(99)));  // pinned
  ASSERT_OK(pool_.WritePage(4, Filled(44)));                   // dirty
  pool_.Trim();
  EXPECT_EQ(pool_.size(), 16u);
  for (PageId id : {1, 2, 3, 4}) EXPECT_TRUE(pool_.Contains(id)) << id;
  for (PageId id = 5; id <= 16; ++id) EXPECT_FALSE(pool_.Contains(id)) << id;
  for (PageId id = 29; id <= 40; ++id) EXPECT_TRUE(pool_.Contains(id)) << id;
  const int reads = disk_reads_;
  auto back = pool_.View(5);
  ASSERT_OK(back);
  EXPECT_EQ(**back, Filled(5));
  EXPECT_EQ(disk_reads_, reads + 1);
}

// Inserting pages keeps the cache near its capacity without an explicit trim.
TEST_F(BufferPoolTest, ReadingManyPagesKeepsTheCacheBounded) {
  for (PageId id = 1; id <= 500; ++id) disk_[id] = Filled(static_cast<int>(id % 200));
  for (PageId id = 1; id <= 500; ++id) ASSERT_OK(pool_.View(id));
  EXPECT_LE(pool_.size(), 16u + 8u);
}

// Prefetch reads each run of neighbouring uncached pages with one read and caches them clean,
// exactly as View would have; a cached page (dirty here) keeps its image, a page without an
// uncached neighbour is left to its View, a failed read caches nothing, and the cache stays
// bounded.
TEST_F(BufferPoolTest, PrefetchReadsRunsOfNeighboursAsViewWould) {
  for (PageId id = 1; id <= 60; ++id) disk_[id] = Filled(static_cast<int>(id));
  std::vector<std::pair<PageId, std::size_t>> runs;
  bool fail = false;
  pool_.SetRunRead([&](PageId first, std::span<const std::span<std::byte>> outs) -> Status {
    runs.emplace_back(first, outs.size());
    if (fail) return Error::Msg("injected");
    for (std::size_t i = 0; i < outs.size(); ++i) {
      const PageImage& img = disk_.at(first + static_cast<PageId>(i));
      std::copy(img.begin(), img.end(), outs[i].begin());
    }
    return OkStatus();
  });
  ASSERT_OK(pool_.WritePage(4, Filled(99)));
  const PageId ids[] = {6, 3, 5, 4, 9, 6, 2};
  pool_.Prefetch(ids);
  EXPECT_EQ(runs, (std::vector<std::pair<PageId, std::size_t>>{{2, 2}, {5, 2}}));
  for (PageId id : {2, 3, 5, 6}) EXPECT_TRUE(pool_.Contains(id) && !pool_.IsDirty(id)) << id;
  EXPECT_FALSE(pool_.Contains(9));
  for (PageId id : {2, 3, 4, 5, 6}) {
    auto v = pool_.View(id);
    ASSERT_OK(v);
    EXPECT_EQ(**v, id == 4 ? Filled(99) : Filled(static_cast<int>(id))) << id;
  }
  EXPECT_EQ(disk_reads_, 0);

  runs.clear();
  fail = true;
  const PageId more[] = {10, 11, 12};
  pool_.Prefetch(more);
  EXPECT_EQ(runs.size(), 1u);
  for (PageId id : more) EXPECT_FALSE(pool_.Contains(id));
  fail = false;

  std::vector<PageId> all;
  for (PageId id = 13; id <= 60; ++id) all.push_back(id);
  for (std::size_t at = 0; at < all.size(); at += BufferPool::kMaxPrefetch) {
    const std::size_t n = std::min(BufferPool::kMaxPrefetch, all.size() - at);
    pool_.Prefetch(std::span<const PageId>(all.data() + at, n));
  }
  EXPECT_LE(pool_.size(), 16u + 8u);
  for (PageId id = 13; id <= 60; ++id) {
    auto v = pool_.View(id);
    ASSERT_OK(v);
    EXPECT_EQ(**v, Filled(static_cast<int>(id))) << id;
  }
}

// Past the capacity, clean row data pages go first while they fill more than an eighth of it,
// then the least recently used other pages, unless those have gone unused for 16 x capacity
// uses; a held, a dirty and a pinned page stay throughout, and an evicted page reads back whole
// (its image may be an evicted one's).
TEST_F(BufferPoolTest, EvictionTakesDataPagesFirstButNotForever) {
  auto page = [](PageType type, PageId id) {
    PageImage p{};
    p[kHdrTypeOff] = static_cast<std::byte>(type);
    StoreLE32(p.data() + kHdrPageIdOff, id);
    p[kPageSize - 1] = static_cast<std::byte>(id);
    return p;
  };
  for (PageId id = 1; id <= 40; ++id) disk_[id] = page(IndexDataIndex, id);
  for (PageId id = 101; id <= 200; ++id) disk_[id] = page(DataIndex, id);
  for (PageId id = 1; id <= 10; ++id) ASSERT_OK(pool_.View(id));
  auto held = pool_.View(101);
  ASSERT_OK(held);
  ASSERT_OK(pool_.WritePage(102, page(DataIndex, 102)));                   // dirty
  pool_.UpdatePage(103, std::make_shared<PageImage>(page(DataIndex, 103)));  // pinned
  auto cached = [&](PageId from, PageId to) {
    std::vector<PageId> out;
    for (PageId id = from; id <= to; ++id) {
      if (pool_.Contains(id)) out.push_back(id);
    }
    return out;
  };
  auto view_all = [&](PageId from, PageId to) {
    for (PageId id = from; id <= to; ++id) {
      ASSERT_OK(pool_.View(id));
      ASSERT_LE(pool_.size(), 16u);
    }
  };
  // A stream of data pages passes through the data pages' places; the tree pages stay.
  view_all(104, 200);
  EXPECT_EQ(cached(1, 40), (std::vector<PageId>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(cached(101, 200), (std::vector<PageId>{101, 102, 103, 198, 199, 200}));
  // A stream of other pages takes data pages' places down to the eighth (2 of 16), then evicts
  // the oldest other pages.
  view_all(11, 40);
  EXPECT_EQ(cached(1, 40), (std::vector<PageId>{29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40}));
  EXPECT_EQ(cached(101, 200), (std::vector<PageId>{101, 102, 103, 200}));
  // Tree pages nobody uses any more give way to a long stream of data pages.
  for (int pass = 0; pass < 3; ++pass) view_all(104, 199);
  EXPECT_EQ(cached(1, 40), std::vector<PageId>{});
  EXPECT_TRUE(pool_.IsDirty(102));
  EXPECT_TRUE(pool_.Contains(101) && pool_.Contains(103));
  for (PageId id : {1, 150, 5}) {
    auto back = pool_.View(id);
    ASSERT_OK(back);
    EXPECT_EQ(**back, disk_[id]) << id;
  }
}

TEST_F(BufferPoolTest, ShortBufferGetsOnlyItsLength) {
  ASSERT_OK(pool_.WritePage(2, Filled(7)));
  Bytes small(10, std::byte{0});
  ASSERT_OK(pool_.ReadPage(2, small));
  EXPECT_EQ(small, Bytes(10, std::byte{7}));
}

TEST_F(BufferPoolTest, DirtyCountCountsEachPageOncePerCollection) {
  ASSERT_OK(pool_.WritePage(2, Filled(1)));
  ASSERT_OK(pool_.WritePage(2, Filled(2)));
  EXPECT_EQ(pool_.dirty_count(), 1);
  auto d = pool_.CollectDirty();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].PageID, 2u);
  EXPECT_EQ(*d[0].Data, Filled(2));
  EXPECT_TRUE(pool_.CollectDirty().empty());  // twice in a row: nothing
  ASSERT_OK(pool_.WritePage(2, Filled(3)));
  EXPECT_EQ(pool_.dirty_count(), 1);
}

TEST_F(BufferPoolTest, ThresholdCallbackFiresWhenTheCountReachesIt) {
  struct Case {
    int threshold;
    bool collect_in_callback;
    std::vector<int> calls_after_each_write;  // pages 2, 3, 4, 5
  };
  const Case cases[] = {
      {3, false, {0, 0, 1, 2}},
      {3, true, {0, 0, 1, 1}},
      {0, false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    BufferPool pool(8, nullptr, nullptr);
    int calls = 0;
    pool.SetDirtyThreshold(c.threshold, [&] {
      ++calls;
      if (c.collect_in_callback) pool.CollectDirty();  // the pool's lock is not held here
    });
    for (int i = 0; i < 4; ++i) {
      ASSERT_OK(pool.WritePage(static_cast<PageId>(2 + i), Filled(i)));
      EXPECT_EQ(calls, c.calls_after_each_write[i])
          << "threshold " << c.threshold << " write " << i;
    }
  }
}

TEST_F(BufferPoolTest, NoHolderEverSeesItsImageChange) {
  ASSERT_OK(pool_.WritePage(2, Filled(1)));
  PageRef view = *pool_.View(2);

  // A view is held: the edit works on a copy.
  PagePtr edit = *pool_.Edit(2);
  EXPECT_NE(edit.get(), view.get());
  (*edit)[0] = std::byte{9};
  EXPECT_EQ(*view, Filled(1));
  PageRef after = *pool_.View(2);
  EXPECT_EQ((*after)[0], std::byte{9});

  // Collected images are not changed by a later edit either.
  after.reset();
  edit.reset();
  auto collected = pool_.CollectDirty();
  PagePtr again = *pool_.Edit(2);
  (*again)[1] = std::byte{8};
  EXPECT_EQ((*collected[0].Data)[1], std::byte{1});
  EXPECT_TRUE(pool_.IsDirty(2));
  EXPECT_EQ(pool_.dirty_count(), 1);

  // Nobody else holds it: the edit is in place, no copy.
  collected.clear();
  again.reset();
  const PageImage* before = pool_.View(2)->get();
  PagePtr in_place = *pool_.Edit(2);
  EXPECT_EQ(in_place.get(), before);
}

TEST_F(BufferPoolTest, EditOfAnUncachedPageReadsItOnceAndMakesItDirty) {
  disk_[4] = Filled(4);
  PagePtr e = *pool_.Edit(4);
  EXPECT_EQ(*e, Filled(4));
  EXPECT_EQ(disk_reads_, 1);
  EXPECT_TRUE(pool_.IsDirty(4));
  EXPECT_FALSE(pool_.Edit(5));
}

TEST_F(BufferPoolTest, PutStoresWithoutCopying) {
  PagePtr img = std::make_shared<PageImage>(Filled(3));
  pool_.Put(6, img);
  EXPECT_EQ(pool_.View(6)->get(), img.get());
  EXPECT_EQ(pool_.dirty_count(), 1);
}

TEST_F(BufferPoolTest, UpdatePageReplacesAnyEntryAsCleanAndKeepsTheCount) {
  ASSERT_OK(pool_.WritePage(2, Filled(1)));
  pool_.UpdatePage(2, std::make_shared<PageImage>(Filled(5)));
  EXPECT_FALSE(pool_.IsDirty(2));
  EXPECT_EQ(pool_.dirty_count(), 1);  // stays counted until the next collection
  EXPECT_EQ(**pool_.View(2), Filled(5));
  EXPECT_TRUE(pool_.CollectDirty().empty());
}

TEST_F(BufferPoolTest, FlushWritesDirtyPagesAndClearAllForgetsThem) {
  ASSERT_OK(pool_.WritePage(2, Filled(1)));
  ASSERT_OK(pool_.WritePage(3, Filled(2)));
  pool_.Flush();
  EXPECT_EQ(disk_writes_, 2);
  EXPECT_EQ(disk_[3], Filled(2));
  ASSERT_OK(pool_.WritePage(3, Filled(4)));
  pool_.ClearAll();
  EXPECT_EQ(pool_.dirty_count(), 0);
  EXPECT_TRUE(pool_.CollectDirty().empty());
  EXPECT_EQ(**pool_.View(3), Filled(4));  // the entry stays
}

// Undo of a failed operation: whatever mix of named changes (EditParts + NoteChange), unnamed
// edits, replacements and nested levels an operation makes, rolling its level back gives every
// page its earlier bytes and dirty mark, and an image handed out meanwhile never changes; ending
// the level keeps everything the operation did.
struct UndoFixture : PoolOverMap {
  UndoFixture() {
    // Page 2: dirty, content then zeros; 3: dirty, no zero tail; 4: clean from the file;
    // 5: only in the file.
    PageImage two{};
    for (std::size_t i = 0; i < 300; ++i) two[i] = static_cast<std::byte>(i % 251 + 1);
    EXPECT_OK(pool_.WritePage(2, two));
    EXPECT_OK(pool_.WritePage(3, Filled(3)));
    disk_[4] = Filled(4);
    disk_[5] = Filled(5);
    EXPECT_OK(pool_.View(4));
  }
  // Each page's bytes (cached or read from the file) and dirty mark, and the dirty count.
  std::string State() {
    std::string out = "count " + std::to_string(pool_.dirty_count());
    for (PageId id = 2; id <= 5; ++id) {
      out += " | " + std::to_string(id);
      out += pool_.IsDirty(id) ? " dirty " : " clean ";
      PageRef v = *pool_.View(id);
      out.append(reinterpret_cast<const char*>(v->data()), v->size());
    }
    return out;
  }
  // Names and makes one change: `len` bytes of value v at `off` of page `id`.
  void Named(PageId id, std::size_t off, std::size_t len, int v) {
    PagePtr p = *pool_.EditParts(id);
    pool_.NoteChange(id, off, len);
    std::fill_n(p->begin() + static_cast<std::ptrdiff_t>(off), len, static_cast<std::byte>(v));
  }
  void Unnamed(PageId id, std::size_t off, int v) {
    PagePtr p = *pool_.Edit(id);
    (*p)[off] = static_cast<std::byte>(v);
  }
  // Closes the open level, rolled back when `fail`, and checks the state it leaves: `before`
  // after a rollback, `after` once ended.
  void Finish(bool fail, const std::string& before, const std::string& after) {
    if (fail) {
      pool_.RollbackUndoLevel();
      EXPECT_EQ(State(), before);
    } else {
      pool_.EndUndoLevel();
      EXPECT_EQ(State(), after);
    }
  }
};

TEST(BufferPoolUndo, RollbackPutsBackEveryPageExactlyAndEndKeepsTheChanges) {
  struct Case {
    const char* name;
    std::function<void(UndoFixture&)> op;
  };
  const Case cases[] = {
      {"named ranges, overlapping and repeated",
       [](UndoFixture& t) {
         t.Named(2, 290, 40, 7);
         t.Named(2, 295, 10, 8);
         t.Named(2, 0, 24, 9);
         t.Named(3, 16000, 384, 0);
       }},
      {"named, then an unnamed edit of the same page",
       [](UndoFixture& t) {
         t.Named(2, 100, 50, 7);
         t.Unnamed(2, 9000, 6);
         t.Named(2, 120, 5, 8);
       }},
      {"named, then the image replaced",
       [](UndoFixture& t) {
         t.Named(3, 10, 10, 7);
         t.pool_.Put(3, std::make_shared<PageImage>(Filled(6)));
         t.Named(3, 20, 10, 8);
         ASSERT_OK(t.pool_.WritePage(2, Filled(9)));
       }},
      {"unnamed edits: content, no zero tail, clean, uncached",
       [](UndoFixture& t) {
         t.Unnamed(2, 12000, 7);
         t.Unnamed(3, 0, 7);
         t.Unnamed(4, 1, 7);
         t.Named(5, 2, 3, 7);
       }},
      {"nested levels, ended and rolled back",
       [](UndoFixture& t) {
         t.Named(2, 0, 8, 1);
         t.pool_.BeginUndoLevel();
         t.Named(2, 4, 8, 2);
         t.Named(3, 50, 8, 2);
         t.pool_.EndUndoLevel();
         t.Named(2, 8, 8, 3);  // recorded again: the last record was the inner level's
         const std::string kept = t.State();
         t.pool_.BeginUndoLevel();
         t.Named(2, 0, 400, 4);
         t.Unnamed(3, 7, 4);
         t.Named(4, 0, 4, 4);
         t.pool_.RollbackUndoLevel();
         EXPECT_EQ(t.State(), kept);
         t.Named(3, 60, 8, 5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fail : {true, false}) {
      UndoFixture t;
      const std::string before = t.State();
      t.pool_.BeginUndoLevel();
      c.op(t);
      const std::string after = t.State();
      ASSERT_NE(after, before);
      // A view taken inside the operation keeps its bytes whatever the rollback does.
      PageRef view = *t.pool_.View(2);
      const PageImage seen = *view;
      t.Finish(fail, before, after);
      EXPECT_EQ(*view, seen);
    }
  }
}

// The records of an operation that ended serve the operations after it: operation after
// operation on one pool, rolled back or ended, with more records than the pool keeps (nested
// levels each record the page again) and named ranges that outgrow a record's buffer, every
// rollback still gives back exactly the state its operation began with.
TEST(BufferPoolUndo, LaterOperationsUndoExactlyWithTheRecordsOfEarlierOnes) {
  UndoFixture t;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int v = 10 + round;
    const std::size_t len = round % 2 == 0 ? 9000 : 20;  // two 9000-byte pieces outgrow a buffer
    for (bool fail : {true, false}) {
      const std::string before = t.State();
      t.pool_.BeginUndoLevel();
      t.Named(2, 100 + round, len, v);
      t.Named(3, 4000, len, v);
      for (int depth = 0; depth < 20; ++depth) {
        t.pool_.BeginUndoLevel();
        t.Named(2, 200 + static_cast<std::size_t>(depth), len, v + depth);
      }
      for (int depth = 0; depth < 20; ++depth) t.pool_.EndUndoLevel();
      t.Named(2, 7000, len, v);
      t.Named(round % 2 == 0 ? 4 : 5, 1, 3, v);
      const std::string after = t.State();
      ASSERT_NE(after, before);
      t.Finish(fail, before, after);
    }
  }
}

// A write transaction: one outer level, and many operations nested in it that end. The outer
// level keeps one record per page, whatever the number of operations, as long as its first
// record of the page puts back the whole page; an operation rolled back in between still gives
// back its own start, and rolling back the outer level gives back the state before all of them.
TEST(BufferPoolUndo, OperationsInsideALongLevelKeepOneRecordPerPage) {
  UndoFixture t;
  const std::string before = t.State();
  t.pool_.BeginUndoLevel();
  // The first changes: unnamed edits of the dirty pages 2 and 3 (their earlier content), named
  // ones of the clean page 4 and the uncached page 5 (dropped on rollback).
  t.pool_.BeginUndoLevel();
  t.Unnamed(2, 5, 1);
  t.Unnamed(3, 5, 1);
  t.Named(4, 0, 10, 1);
  t.Named(5, 0, 10, 1);
  t.pool_.EndUndoLevel();
  for (int op = 0; op < 300; ++op) {
    SCOPED_TRACE(op);
    const std::string start = t.State();
    t.pool_.BeginUndoLevel();
    for (PageId id = 2; id <= 5; ++id) {
      t.Named(id, static_cast<std::size_t>(op * 37 % 16000), 40, op % 250 + 1);
    }
    if (op % 2 == 0) t.Unnamed(3, static_cast<std::size_t>(op), 9);
    if (op % 7 == 3) {
      t.pool_.RollbackUndoLevel();
      ASSERT_EQ(t.State(), start);
    } else {
      t.pool_.EndUndoLevel();
    }
    ASSERT_EQ(t.pool_.undo_records(), 4u);
  }
  t.pool_.RollbackUndoLevel();
  EXPECT_EQ(t.State(), before);
  EXPECT_EQ(t.pool_.undo_records(), 0u);
}

}  // namespace
}  // namespace vyke::core
