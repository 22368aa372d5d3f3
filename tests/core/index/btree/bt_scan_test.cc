/*
 * Tests BTreePKRangeScan over a primary tree filled through PrimaryTable. Each scan's rows are
 * gathered by RunScan and compared with Want, which filters and orders the table's std::map model
 * by the same bound rules. The cases cover fixed and random bounds, inclusive and exclusive ends,
 * both directions, an early stop by the callback, an empty tree and deleted rows. FaultyHandle
 * wraps the table's MemHandle to count page views and to inject read failures, which must end the
 * scan with an error.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/index/btree/bt_test_util.h"
#include "core/index/btree/bt_tree.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::B;
using testing::FaultyHandle;
using testing::Key;
using testing::PrimaryTable;

// An unset bound leaves that side open, so a default Scan is an inclusive forward scan of every
// row.
struct Scan {
  std::optional<Bytes> start = std::nullopt, end = std::nullopt;
  bool start_inc = true, end_inc = true, reverse = false;
};

// With the default stop_after of -1 the size never matches, so every row is taken. With stop_after
// 1 the callback returns false after the first row. A failed status is recorded as a test failure,
// but the rows gathered so far are still returned.
std::vector<Bytes> RunScan(HandleDb& h, PageId root, const Scan& s, int stop_after = -1) {
  std::vector<Bytes> got;
  auto span = [](const std::optional<Bytes>& b) -> std::optional<ConstByteSpan> {
    if (!b) return std::nullopt;
    return ConstByteSpan(*b);
  };
  Status st = BTreePKRangeScan(root, h, span(s.start), span(s.end), s.start_inc, s.end_inc,
                               s.reverse, [&](ConstByteSpan row) {
                                 got.emplace_back(row.begin(), row.end());
                                 return static_cast<int>(got.size()) != stop_after;
                               });
  EXPECT_TRUE(st.has_value());
  return got;
}

// What the scan must yield, from the model.
std::vector<Bytes> Want(const std::map<std::uint64_t, Bytes>& model, const Scan& s) {
  std::vector<Bytes> out;
  // Key writes k big-endian, so the map's ascending order is also the byte order of the keys.
  // Filtering in map order and then reversing gives the order the scan must yield.
  for (const auto& [k, row] : model) {
    Bytes key = Key(k);
    if (s.start) {
      int c = btCmp(key, *s.start);
      if (c < 0 || (c == 0 && !s.start_inc)) continue;
    }
    if (s.end) {
      int c = btCmp(key, *s.end);
      if (c > 0 || (c == 0 && !s.end_inc)) continue;
    }
    out.push_back(row);
  }
  if (s.reverse) std::reverse(out.begin(), out.end());
  return out;
}

class BtScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys 10, 20, ..., 30000: three leaves and four data pages. The first field is not the
    // row key, so a scan that matched rows on the first field would find nothing.
    for (std::uint64_t k = 10; k <= 30000; k += 10) {
      ASSERT_OK(t_.Insert(k, PrimaryTable::Image(1000000 - k)));
    }
  }
  PrimaryTable t_;
};

TEST_F(BtScan, YieldsTheRowsWithinTheBoundsInEitherDirection) {
  const Bytes k100 = Key(100);
  // Worked counts: bounds 105..205 hold 110..200, which is 10 rows. Exclusive bounds 1000..2000
  // hold 1010..1990, which is 99 rows.
  struct Case {
    const char* what;
    Scan scan;
    std::size_t want_n;
  } cases[] = {
      {"unbounded", {}, 3000},
      {"unbounded reverse", {.reverse = true}, 3000},
      {"equal bounds inclusive", {k100, k100}, 1},
      {"equal bounds inclusive reverse", {k100, k100, true, true, true}, 1},
      {"equal bounds, start exclusive", {k100, k100, false, true}, 0},
      {"equal bounds, end exclusive", {k100, k100, true, false}, 0},
      {"bounds between keys", {Key(105), Key(205)}, 10},
      {"exclusive bounds on keys reverse", {Key(1000), Key(2000), false, false, true}, 99},
      {"empty start is below every key", {B({}), std::nullopt}, 3000},
      {"empty end is below every key", {std::nullopt, B({})}, 0},
      {"empty end reverse", {std::nullopt, B({}), true, true, true}, 0},
      {"start past the last key", {Key(40000), std::nullopt}, 0},
      {"end before the first key", {std::nullopt, Key(5), true, true, true}, 0},
      {"start above end", {Key(500), Key(400)}, 0},
      {"short bounds compare as given", {B({0}), B({0, 0, 0, 0, 0, 0, 0x01})}, 25},
  };
  // For the short bounds, keys 10..250 have their first seven bytes below the seven-byte end,
  // giving 25 rows. Keys from 260 on share that prefix, and want_n shows they fall above the end.
  for (const Case& c : cases) {
    std::vector<Bytes> got = RunScan(t_.h, t_.root, c.scan);
    EXPECT_EQ(got.size(), c.want_n) << c.what;
    EXPECT_EQ(got, Want(t_.model, c.scan)) << c.what;
  }
}

TEST_F(BtScan, RandomBoundsMatchTheModel) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) {
    Scan s;
    // Each bound stays open one time in four. Drawing up to 31000 lets a bound fall past the last
    // key, 30000.
    if (rng() % 4) s.start = Key(rng() % 31000);
    if (rng() % 4) s.end = Key(rng() % 31000);
    s.start_inc = rng() % 2;
    s.end_inc = rng() % 2;
    s.reverse = rng() % 2;
    EXPECT_EQ(RunScan(t_.h, t_.root, s), Want(t_.model, s)) << "case " << i;
  }
}

TEST_F(BtScan, StopsWhenTheCallbackSaysSo) {
  // Forward, the single row is the smallest key, 10. Reverse, it is the largest, 30000.
  EXPECT_EQ(RunScan(t_.h, t_.root, {}, /*stop_after=*/1), std::vector<Bytes>{t_.model.at(10)});
  EXPECT_EQ(RunScan(t_.h, t_.root, {.reverse = true}, 1), std::vector<Bytes>{t_.model.at(30000)});
}

TEST_F(BtScan, EmptyTreeCallsNothing) {
  // A root of 0 is an empty tree, the same value PrimaryTable starts with.
  EXPECT_TRUE(RunScan(t_.h, 0, {}).empty());
  EXPECT_TRUE(RunScan(t_.h, 0, {.reverse = true}).empty());
}

TEST_F(BtScan, SkipsDeletedRowsAndViewsEachDataPageOnce) {
  // Every second row is deleted, leaving 1500 rows. The data pages still number four, as the next
  // assertion requires.
  for (std::uint64_t k = 20; k <= 30000; k += 20) ASSERT_OK(t_.Delete(k));
  std::vector<PageId> pages = GetDataPageIDs(t_.h, t_.root);
  ASSERT_EQ(pages.size(), 4u);
  for (bool reverse : {false, true}) {
    // A fresh FaultyHandle for each direction starts every view count at zero.
    FaultyHandle f(t_.h);
    Scan s{.reverse = reverse};
    EXPECT_EQ(RunScan(f, t_.root, s), Want(t_.model, s));
    for (PageId dp : pages) EXPECT_EQ(f.views(dp), 1) << dp << (reverse ? " reverse" : "");
  }
}

TEST_F(BtScan, UnreadablePagesEndTheScanWithAnError) {
  // Rows missing from a scan that reports success would pass for rows that do not exist: a data
  // page or a leaf that cannot be read ends the scan with an error, after the rows before it.
  std::vector<PageId> pages = GetDataPageIDs(t_.h, t_.root);
  const Scan all;
  const std::vector<Bytes> want = Want(t_.model, all);
  FaultyHandle f(t_.h);
  // With n = 0, every view of that data page fails. The rows already yielded must be a nonempty,
  // strictly shorter prefix of the full forward result.
  f.FailViewsOf(pages[1], 0);
  std::vector<Bytes> got;
  Status st = BTreePKRangeScan(t_.root, f, std::nullopt, std::nullopt, true, true, false,
                               [&](ConstByteSpan row) {
                                 got.emplace_back(row.begin(), row.end());
                                 return true;
                               });
  EXPECT_FALSE(st.has_value());
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));

  FaultyHandle root(t_.h);
  // When the root cannot be read, the scan must fail before yielding any row.
  root.FailViewsOf(t_.root, 0);
  got.clear();
  st = BTreePKRangeScan(t_.root, root, std::nullopt, std::nullopt, true, true, true,
                        [&](ConstByteSpan row) {
                          got.emplace_back(row.begin(), row.end());
                          return true;
                        });
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace vyke::core
