#include "core/index/btree/bt_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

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
