/*
 * Tests ComposeEntryPage on a bare entry area instead of a full page: a byte span of fixed-length
 * entries (key bytes, then an 8-byte big-endian row key), with the live entry count passed on its
 * own. The Area fixture widens the span by one entry per Insert, so the handler always gets room
 * for exactly one more. The tests cover sorted insertion, whole-key comparison, short keys,
 * deletes that zero the freed slot, and the refused Update and CreateDataPage.
 */
#include "core/index/composepage/compose_entry_page.h"

#include <gtest/gtest.h>

#include "support/mem_handle.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::B;
using testing::BE64;
using testing::Hex;

// An entry area with room for `slots` entries of `len` bytes, filled through Insert.
struct Area {
  std::size_t len;
  Bytes bytes;
  int count = 0;
  Area(std::size_t entry_len, std::size_t slots) : len(entry_len), bytes(entry_len * slots) {}

  Status Insert(const Bytes& key, std::uint64_t pk) {
    // A fresh handle on each call: these inserts write into the given span.
    testing::MemHandle h;
    // The span covers count + 1 entries, and count only grows when Insert succeeds.
    Status s = ComposeEntryPage().Insert(h, ByteSpan(bytes.data(), (count + 1) * len),
                                         static_cast<int>(len), count, key, pk, {});
    if (s) ++count;
    return s;
  }
  ConstByteSpan entries() const { return ConstByteSpan(bytes.data(), count * len); }
  // The row key is the last 8 bytes of entry i; KeyAt reads the first 8 bytes, which is the whole
  // key only for 16-byte entries.
  std::uint64_t PkAt(int i) const { return LoadBE64(bytes.data() + (i + 1) * len - 8); }
  std::uint64_t KeyAt(int i) const { return LoadBE64(bytes.data() + i * len); }
};

TEST(ComposeEntryPage, InsertKeepsKeyOrderAndPutsAnEqualKeyFirst) {
  Area a(16, 4);
  ASSERT_OK(a.Insert(BE64(30), 1));
  ASSERT_OK(a.Insert(BE64(10), 2));
  ASSERT_OK(a.Insert(BE64(20), 3));
  ASSERT_OK(a.Insert(BE64(20), 4));
  // The second key 20 (row 4) sits before the first (row 3): an equal key goes first.
  std::uint64_t keys[] = {10, 20, 20, 30}, pks[] = {2, 4, 3, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a.KeyAt(i), keys[i]) << i;
    EXPECT_EQ(a.PkAt(i), pks[i]) << i;
  }
}

TEST(ComposeEntryPage, WholeKeyPartDecidesTheOrderAndTheMatch) {
  // Key parts of 2 and 12 bytes: every byte takes part, so keys that differ only in bytes past
  // the last whole 8-byte word are told apart.
  struct Case {
    std::size_t key_len;
    std::vector<Bytes> keys;  // inserted in this order, with row keys 1, 2, ...
  } cases[] = {
      {2, {B({0, 9}), B({0, 3}), B({1, 0})}},
      {12, {B("aaaaaaaa0003"), B("aaaaaaaa0001"), B("aaaaaaaa0002")}},
  };
  for (const Case& c : cases) {
    Area a(c.key_len + 8, c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i) ASSERT_OK(a.Insert(c.keys[i], i + 1));
    // Adjacent entries must be strictly ordered by compareComposeKey over all key_len bytes.
    for (int i = 0; i + 1 < a.count; ++i) {
      EXPECT_LT(compareComposeKey(a.bytes.data() + i * a.len, a.bytes.data() + (i + 1) * a.len,
                                  c.key_len),
                0);
    }
    testing::MemHandle h;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      auto hit = ComposeEntryPage().Search(h, a.entries(), static_cast<int>(a.len), c.keys[i]);
      ASSERT_TRUE(hit.has_value()) << c.key_len << "/" << i;
      EXPECT_EQ(Hex(*hit), Hex(BE64(i + 1)));
    }
  }
}

TEST(ComposeEntryPage, ShortKeysFindNothingAndAreRefusedOnInsert) {
  Area a(16, 2);
  ASSERT_OK(a.Insert(BE64(0x0102030405060708ULL), 7));
  testing::MemHandle h;
  Bytes short_key = B({1, 2, 3});
  EXPECT_FALSE(ComposeEntryPage().Search(h, a.entries(), 16, short_key).has_value());
  // Deleting with a 3-byte key in a 16-byte entry area finds no row.
  EXPECT_TRUE(ComposeEntryPage()
                  .Delete(h, ByteSpan(a.bytes.data(), 16), 16, short_key, 0)
                  .error()
                  .Is(errRowNotFound));
  EXPECT_TRUE(a.Insert(short_key, 8).error().Is(errShortIndexKey));
  EXPECT_EQ(a.count, 1);
}

TEST(ComposeEntryPage, DeleteRemovesTheNamedRowsEntryAndZeroesTheFreedSlot) {
  Area a(16, 3);
  ASSERT_OK(a.Insert(BE64(5), 1));
  ASSERT_OK(a.Insert(BE64(5), 2));
  ASSERT_OK(a.Insert(BE64(9), 3));
  testing::MemHandle h;
  ByteSpan area(a.bytes.data(), 48);
  // Removes row 1 of key 5. The later entries shift down one slot, and the last 16 bytes are
  // zeroed.
  ASSERT_OK(ComposeEntryPage().Delete(h, area, 16, BE64(5), 1));
  EXPECT_EQ(a.PkAt(0), 2u);
  EXPECT_EQ(a.KeyAt(1), 9u);
  EXPECT_EQ(Hex(area.last(16)), std::string(32, '0'));
  // Only two entries are live now; row 1 is gone, and key 6 was never there.
  EXPECT_TRUE(
      ComposeEntryPage().Delete(h, area.first(32), 16, BE64(5), 1).error().Is(errRowNotFound));
  EXPECT_TRUE(
      ComposeEntryPage().Delete(h, area.first(32), 16, BE64(6), 0).error().Is(errRowNotFound));
}

TEST(ComposeEntryPage, UpdateAndCreateDataPageAreRefused) {
  testing::MemHandle h;
  Bytes area(16);
  Status u = ComposeEntryPage().Update(h, area, 16, BE64(1), 1, {});
  EXPECT_EQ(u.error().message(), "compose index does not support update");
  auto c = ComposeEntryPage().CreateDataPage(h, BE64(1), 1, {});
  EXPECT_EQ(c.error().message(), "compose index does not create data pages");
  // Neither refused call allocates a page.
  EXPECT_EQ(h.allocs(), 0);
}

}  // namespace
}  // namespace vyke::core
