// Trees of 8-byte keys deep enough for inner splits (over half a million entries).
#include <gtest/gtest.h>

#include "core/index/btree/sbt_test_util.h"

namespace vyke::core {
namespace {

using testing::Entry;
using testing::Key;
using testing::MemHandle;

TEST(SbtTreeLarge, AnInnerNodeSplitsOnReaching1022EntriesInto511And511) {
  MemHandle h;
  PageId root = 0;
  std::vector<PageId> roots;
  std::uint64_t k = 0;
  // Ten rows per key, so runs straddle leaves everywhere.
  while (roots.size() < 3) {
    ++k;
    PageId before = root;
    Result<PageId> r = SBTInsert(root, Entry(Key(k / 10), k), h);
    ASSERT_OK(r);
    root = *r;
    if (root != before) roots.push_back(root);
  }
  // roots[1] was the two-level root; it split when it reached 1022 entries.
  std::optional<SbtNode> top = sbtLoad(h, root);
  ASSERT_EQ(top->count(), 2u);
  EXPECT_EQ(top->child(0), roots[1]);
  EXPECT_EQ(sbtLoad(h, top->child(0))->count(), 511u);
  EXPECT_EQ(sbtLoad(h, top->child(1))->count(), 511u);
  // The new root's second separator is the first separator of the new inner node.
  EXPECT_TRUE(std::ranges::equal(top->sep(1), sbtLoad(h, top->child(1))->sep(0)));

  Result<SbtStats> st = SBTCheck(root, h);
  ASSERT_TRUE(st.has_value()) << st.error().Chain();
  EXPECT_EQ(st->entries, k);
  EXPECT_EQ(st->depth, 3u);
  for (std::uint64_t pk = 1; pk <= k; ++pk) {
    ASSERT_TRUE(SBTContains(root, Key(pk / 10), pk, h)) << pk;
  }
  EXPECT_EQ(SBTSearch(root, Key(1), h), 10u);
}

}  // namespace
}  // namespace vyke::core
