#include "core/index/btree_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/index/btree/sbt_test_util.h"

namespace vyke::core {
namespace {

using testing::B;
using testing::BE64;
using testing::CountingHandle;
using testing::Hex;
using testing::Key;

class BTreeHandlerTest : public ::testing::Test {
 protected:
  void Insert(ConstByteSpan key, std::uint64_t pk, int key_len = 8) {
    Result<PageId> r = handler_.Insert(h_, root_, key, pk, B("row image"), key_len);
    ASSERT_OK(r);
    EXPECT_EQ(*r, root_);
  }
  // Row keys under `key`, in order.
  std::vector<std::uint64_t> Rows(ConstByteSpan key) {
    std::vector<std::uint64_t> out;
    EXPECT_OK(handler_.RangeScan(h_, root_, key, key, true, true, false, [&](ConstByteSpan pk) {
      EXPECT_EQ(pk.size(), 8u);
      out.push_back(LoadBE64(pk.data()));
      return true;
    }));
    return out;
  }

  BTreeHandler handler_;
  CountingHandle h_;
  PageId root_ = 0;
};

TEST_F(BTreeHandlerTest, SearchOnAnEmptyIndexReadsNothing) {
  EXPECT_FALSE(handler_.Search(h_, 0, Key(1), 8));
  EXPECT_TRUE(handler_.Delete(h_, root_, Key(1), 8, 1).error().Is(ErrNotFound));
  EXPECT_TRUE(handler_.Update(h_, root_, Key(1), Key(2), B("r"), 1, 8).error().Is(ErrNotFound));
  EXPECT_EQ(h_.calls(), 0);
  EXPECT_EQ(root_, 0u);
}

TEST_F(BTreeHandlerTest, EntriesAreTheKeyCutOrZeroFilledThenTheRowKey) {
  Insert(B("abcdefghij"), 1, 4);  // cut to "abcd"
  Insert(B("ab"), 2, 4);          // zero-filled to "ab\0\0"
  const PageImage& p = h_.Page(root_);
  EXPECT_EQ(LoadLE16(p.data() + kIdxEntryLenOff), 12);
  EXPECT_EQ(Hex({p.data() + 32, 24}),
            Hex(B("ab")) + "0000" + Hex(BE64(2)) + Hex(B("abcd")) + Hex(BE64(1)));
  // Lookups build the key the same way, so each row is found with the key it was inserted with.
  EXPECT_EQ(handler_.Search(h_, root_, B("abcdXYZ"), 4), BE64(1));
  EXPECT_EQ(handler_.Search(h_, root_, B("ab"), 4), BE64(2));
  EXPECT_FALSE(handler_.Search(h_, root_, B("ab"), 2));  // a 2-byte key is not this index's
  EXPECT_TRUE(handler_.GetDataPageIDs(h_, root_).empty());
  EXPECT_TRUE(handler_.ReadDataPageRows(h_, root_).empty());
}

// Many rows share a key; Delete names the row by its row key and removes exactly its entry.
TEST_F(BTreeHandlerTest, DeleteRemovesExactlyTheEntryOfThatRow) {
  for (std::uint64_t pk = 1; pk <= 3; ++pk) Insert(Key(7), pk);
  Insert(Key(8), 4);
  ASSERT_OK(handler_.Delete(h_, root_, Key(7), 8, 2));
  EXPECT_EQ(Rows(Key(7)), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(handler_.Delete(h_, root_, Key(7), 8, 2).error().Is(ErrNotFound));
  EXPECT_TRUE(handler_.Delete(h_, root_, Key(7), 8, 4).error().Is(ErrNotFound));  // row 4 is 8's
  EXPECT_EQ(Rows(Key(8)), (std::vector<std::uint64_t>{4}));
  // Row key 0 names no row: the first entry with the key goes.
  ASSERT_OK(handler_.Delete(h_, root_, Key(7), 8, 0));
  EXPECT_EQ(Rows(Key(7)), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(handler_.Search(h_, root_, Key(7), 8), BE64(3));
}

TEST_F(BTreeHandlerTest, UpdateMovesOnlyThatRowsEntry) {
  for (std::uint64_t pk = 1; pk <= 3; ++pk) Insert(Key(7), pk);
  Insert(Key(9), 4);
  ASSERT_OK(handler_.Update(h_, root_, Key(7), Key(9), B("new row"), 2, 8));
  EXPECT_EQ(Rows(Key(7)), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(Rows(Key(9)), (std::vector<std::uint64_t>{2, 4}));  // in row-key order

  // The row has no entry under the old key: "key not found", nothing inserted.
  Result<void> r = handler_.Update(h_, root_, Key(7), Key(5), B("x"), 2, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotFound));
  EXPECT_EQ(r.error().message(), "key not found");
  EXPECT_TRUE(Rows(Key(5)).empty());

  // An update that keeps the key writes nothing and leaves the row's place among equals.
  h_.ResetCounts();
  ASSERT_OK(handler_.Update(h_, root_, Key(7), Key(7), B("y"), 1, 8));
  EXPECT_EQ(h_.edits + h_.puts + h_.saves, 0);
  EXPECT_EQ(Rows(Key(7)), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(handler_.Update(h_, root_, Key(7), Key(7), B("y"), 4, 8).error().Is(ErrNotFound));
}

TEST_F(BTreeHandlerTest, KeyLengthsOutsideTheIndexNeverReadPastTheKey) {
  Insert(Key(1), 1);
  for (int bad : {-1, static_cast<int>(kSbtMaxKeyLen) + 1}) {
    PageId before = root_;
    Result<PageId> r = handler_.Insert(h_, root_, Key(1), 2, B("r"), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(ErrSbtKeyLength)) << bad;
    EXPECT_EQ(root_, before);
    EXPECT_FALSE(handler_.Search(h_, root_, Key(1), bad)) << bad;
    EXPECT_TRUE(handler_.Delete(h_, root_, Key(1), bad, 1).error().Is(ErrNotFound)) << bad;
  }
  // A key length that is not the tree's: refused on insert, not found on lookup.
  Result<PageId> r = handler_.Insert(h_, root_, Key(1, 4), 2, B("r"), 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrSbtKeyLength));
  EXPECT_FALSE(handler_.Search(h_, root_, Key(1, 4), 4));
  EXPECT_FALSE(handler_.Search(h_, root_, Key(1, 16), 16));
  EXPECT_TRUE(handler_.Delete(h_, root_, Key(1, 4), 4, 1).error().Is(ErrNotFound));
  // A key shorter than keyLen is zero-filled, not read past its end.
  EXPECT_FALSE(handler_.Search(h_, root_, B({0, 0, 0}), 8));
  EXPECT_EQ(Rows(Key(1)), (std::vector<std::uint64_t>{1}));
}

TEST_F(BTreeHandlerTest, RangeScanHandsOutRowKeysInKeyOrder) {
  Insert(Key(3), 30);
  Insert(Key(1), 10);
  Insert(Key(2), 20);
  Insert(Key(2), 21);
  std::vector<std::uint64_t> got;
  ScanFn collect = [&](ConstByteSpan pk) {
    got.push_back(LoadBE64(pk.data()));
    return true;
  };
  Bytes two = Key(2);
  ASSERT_OK(handler_.RangeScan(h_, root_, two, std::nullopt, true, true, false, collect));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{20, 21, 30}));
  got.clear();
  ASSERT_OK(handler_.RangeScan(h_, root_, std::nullopt, two, true, false, true, collect));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{10}));
  got.clear();
  ASSERT_OK(handler_.RangeScan(h_, 0, std::nullopt, std::nullopt, true, true, false, collect));
  EXPECT_TRUE(got.empty());
}

// The rows of one key fill several leaves; updating or deleting any of them through the handler
// reaches its entry wherever it lies in the run.
TEST_F(BTreeHandlerTest, RowsOfOneKeyAcrossLeavesAreEachReached) {
  const std::uint64_t n = 3000;
  for (std::uint64_t pk = 1; pk <= n; ++pk) Insert(Key(pk % 4 == 0 ? 10000 + pk : 500), pk);
  ASSERT_GE(testing::Leaves(root_, h_).size(), 3u);
  std::vector<std::uint64_t> run = Rows(Key(500));
  ASSERT_EQ(run.size(), n - n / 4);
  std::mt19937_64 rng(11);
  std::shuffle(run.begin(), run.end(), rng);
  // Half the run moves to key 501, the other half is deleted.
  for (std::size_t i = 0; i < run.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(run[i]));
    if (i % 2 == 0) {
      ASSERT_OK(handler_.Update(h_, root_, Key(500), Key(501), B("r"), run[i], 8));
    } else {
      ASSERT_OK(handler_.Delete(h_, root_, Key(500), 8, run[i]));
    }
  }
  EXPECT_TRUE(Rows(Key(500)).empty());
  EXPECT_FALSE(handler_.Search(h_, root_, Key(500), 8));
  std::vector<std::uint64_t> moved = Rows(Key(501));
  std::vector<std::uint64_t> want;
  for (std::size_t i = 0; i < run.size(); i += 2) want.push_back(run[i]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(moved, want);  // in row-key order under the new key, whatever order they came in
  Result<SbtStats> st = SBTCheck(root_, h_);
  ASSERT_TRUE(st.has_value()) << st.error().Chain();
  EXPECT_EQ(st->entries, n / 4 + want.size());
}

}  // namespace
}  // namespace vyke::core
