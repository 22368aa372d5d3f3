#include "core/index/btree/bt_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/index/btree/bt_test_util.h"
#include "core/index/btree/bt_tree.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::FaultyHandle;
using testing::Key;
using testing::PrimaryTable;

std::optional<Bytes> Copy(std::optional<ConstByteSpan> row) {
  if (!row) return std::nullopt;
  return Bytes(row->begin(), row->end());
}

class BtLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys 10, 20, ..., 30000 over several leaves and data pages, every 70th deleted. Keys 5 and
    // 15 come last: they go onto pages behind greater keys, so those pages do not ascend.
    for (std::uint64_t k = 10; k <= 30000; k += 10) ASSERT_OK(t_.Insert(k));
    for (std::uint64_t k = 70; k <= 30000; k += 70) ASSERT_OK(t_.Delete(k));
    ASSERT_OK(t_.Insert(5));
    ASSERT_OK(t_.Insert(15));
    // A second live row of key 29990 behind the first on its page (a damaged page): the first one
    // is the row of the key.
    const std::optional<PageId> dp = BTreePKSearch(t_.root, Key(29990), t_.h);
    ASSERT_TRUE(dp.has_value());
    Result<DataPage> page = DataPage::Edit(t_.h, *dp);
    ASSERT_TRUE(page.has_value());
    Bytes other = Key(29990);
    const Bytes image = PrimaryTable::Image(99);
    other.insert(other.end(), image.begin(), image.end());
    ASSERT_OK(page->AppendRow(other));
    page->Save();
  }
  PrimaryTable t_;
};

TEST_F(BtLookup, AnswersAsTheHandlersSearchInEveryOrder) {
  std::vector<std::uint64_t> keys;
  for (std::uint64_t k = 0; k <= 30020; k += 5) keys.push_back(k);  // present, deleted, absent
  std::vector<std::uint64_t> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(7));
  std::vector<std::uint64_t> twice;
  for (std::uint64_t k : keys) twice.insert(twice.end(), {k, k});
  const std::vector<std::uint64_t> descending(keys.rbegin(), keys.rend());
  const struct {
    const char* what;
    const std::vector<std::uint64_t>& order;
  } cases[] = {{"ascending", keys},
               {"descending", descending},
               {"shuffled", shuffled},
               {"each twice", twice}};
  for (const auto& c : cases) {
    BTreePKLookup lookup(t_.h);
    for (std::uint64_t k : c.order) {
      ASSERT_EQ(Copy(lookup.Find(t_.root, k)), t_.handler.Search(t_.h, t_.root, Key(k), 8))
          << c.what << " key " << k;
    }
  }
}

TEST_F(BtLookup, ReadsEachPageOnceForAscendingKeys) {
  FaultyHandle f(t_.h);
  BTreePKLookup lookup(f);
  for (const auto& [k, row] : t_.model) ASSERT_EQ(Copy(lookup.Find(t_.root, k)), row) << k;
  for (PageId dp : GetDataPageIDs(t_.h, t_.root)) {
    // A page that keys 5 and 15 went onto is left and come back to once for them.
    EXPECT_LE(f.views(dp), 2) << dp;
  }
  EXPECT_EQ(f.views(t_.root), 1);
}

// Ascending lookups that want a row of every data page in turn read the pages ahead, over leaf
// boundaries, and only pages they go on to view; lookups that skip pages read nothing ahead.
TEST(BtLookupReadAhead, OnlyWhileEveryPageIsWanted) {
  PrimaryTable t;  // about 70 rows a page, a thousand entries a leaf: many pages and leaves
  for (std::uint64_t k = 1; k <= 20000; ++k) ASSERT_OK(t.Insert(k, PrimaryTable::Image(k, 200)));
  const std::vector<PageId> pages = GetDataPageIDs(t.h, t.root);
  ASSERT_GT(pages.size(), 200u);
  std::map<PageId, std::uint64_t> first_key;  // of each data page
  for (std::uint64_t k = 20000; k >= 1; --k) first_key[*BTreePKSearch(t.root, Key(k), t.h)] = k;

  const struct {
    const char* what;
    std::uint64_t step;       // every step-th key, or
    std::size_t page_stride;  // the first key of every page_stride-th page (when step is 0)
    bool reads_ahead;
  } cases[] = {{"every row", 1, 0, true},
               {"every 20th row", 20, 0, true},
               {"every second page", 0, 2, false},
               {"every fifth page", 0, 5, false}};
  for (const auto& c : cases) {
    std::vector<std::uint64_t> keys;
    if (c.step > 0) {
      for (std::uint64_t k = 1; k <= 20000; k += c.step) keys.push_back(k);
    } else {
      for (std::size_t i = 0; i < pages.size(); i += c.page_stride) {
        keys.push_back(first_key.at(pages[i]));
      }
    }
    FaultyHandle f(t.h);
    BTreePKLookup lookup(f);
    std::set<PageId> named;
    std::size_t viewed_before = 0;
    for (std::uint64_t k : keys) {
      ASSERT_EQ(Copy(lookup.Find(t.root, k)), t.model.at(k)) << c.what << " key " << k;
      for (; viewed_before < f.prefetches.size(); ++viewed_before) {
        const std::vector<PageId>& ids = f.prefetches[viewed_before];
        EXPECT_LE(ids.size(), 32u) << c.what;
        for (PageId id : ids) {
          // Named once, and not yet viewed but for the page being moved onto.
          EXPECT_TRUE(named.insert(id).second) << c.what << " page " << id;
          EXPECT_LE(f.views(id), 1) << c.what << " page " << id;
        }
      }
    }
    for (PageId id : named) EXPECT_GE(f.views(id), 1) << c.what << " page " << id;
    if (c.reads_ahead) {
      EXPECT_GE(named.size(), pages.size() * 9 / 10) << c.what;
    } else {
      EXPECT_TRUE(named.empty()) << c.what;
    }
  }
}

TEST_F(BtLookup, AnUnreadablePageFindsNothingAndIsReadAgainNextTime) {
  const std::uint64_t key = 20000;
  const PageId dp = *BTreePKSearch(t_.root, Key(key), t_.h);
  FaultyHandle f(t_.h);
  f.FailViewsOf(dp, 0);
  BTreePKLookup lookup(f);
  EXPECT_EQ(lookup.Find(t_.root, key), std::nullopt);
  EXPECT_EQ(lookup.Find(t_.root, key), std::nullopt);
  EXPECT_EQ(f.views(dp), 2);
  EXPECT_EQ(Copy(lookup.Find(t_.root, 10)), t_.model.at(10));
  EXPECT_EQ(lookup.Find(0, 10), std::nullopt);
}

TEST_F(BtLookup, CountIsTheUnboundedScansRowCountAndFailsAsItDoes) {
  std::uint64_t scanned = 0;
  ASSERT_OK(BTreePKRangeScan(t_.root, t_.h, std::nullopt, std::nullopt, true, true, false,
                             [&](ConstByteSpan) { return ++scanned, true; }));
  Result<std::uint64_t> n = BTreePKCount(t_.root, t_.h);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, scanned);
  EXPECT_EQ(*n, t_.model.size());
  EXPECT_EQ(*BTreePKCount(0, t_.h), 0u);

  const std::vector<PageId> pages = GetDataPageIDs(t_.h, t_.root);
  FaultyHandle f(t_.h);
  f.FailViewsOf(pages.back(), 0);
  EXPECT_FALSE(BTreePKCount(t_.root, f).has_value());
  FaultyHandle root(t_.h);
  root.FailViewsOf(t_.root, 0);
  EXPECT_FALSE(BTreePKCount(t_.root, root).has_value());
}

}  // namespace
}  // namespace vyke::core
