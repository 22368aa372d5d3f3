/*
 * Exercises the node-level helpers of the secondary B-tree against an in-memory MemHandle: prefix
 * comparison, the 32-byte node head, leaf lookups, inner routing, entry insertion and removal,
 * validation on load, and the leftmost key. Nodes are built with sbtNew and filled with
 * sbtInsEntry, and tests that reload a node call sbtSave first.
 */
#include "core/index/btree/sbt_node.h"

#include <gtest/gtest.h>

#include "core/index/btree/sbt_test_util.h"

namespace vyke::core {
namespace {

using testing::B;
using testing::Entry;
using testing::Hex;
using testing::Key;

// sbtCmp compares only the bytes both keys have. For {1,3} against {1,2,9}, two bytes are compared
// and 3 > 2 gives 1; a shorter key that matches gives 0.
TEST(SbtCmp, ComparesTheCommonPrefixOnly) {
  struct Case {
    Bytes a, b;
    int want;
  } cases[] = {
      {B({1, 2, 3}), B({1, 2, 3}), 0},
      {B({1, 2, 3}), B({1, 2, 4}), -1},
      {B({1, 0xff}), B({2, 0x00}), -1},  // unsigned bytes
      {B({0x80}), B({0x7f}), 1},
      {B({1, 2}), B({1, 2, 9}), 0},  // a prefix equals every key it starts
      {B({1, 3}), B({1, 2, 9}), 1},
      {Bytes{}, B({7, 7}), 0},  // the empty key equals every key
      {Bytes{}, Bytes{}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sbtCmp(c.a, c.b), c.want) << Hex(c.a) << " vs " << Hex(c.b);
    // Swapping the arguments must negate the result, so each row also checks antisymmetry.
    EXPECT_EQ(sbtCmp(c.b, c.a), -c.want) << Hex(c.b) << " vs " << Hex(c.a);
  }
}

TEST(SbtNew, WritesTheNodeHead) {
  testing::MemHandle h;
  SbtMutNode leaf = sbtNew(h, /*isLeaf=*/true, 16);
  // The head's fields are little-endian. UseSize 32 covers only the head because Count is 0.
  EXPECT_EQ(Hex({leaf.data(), 32}), "05000000" +
                                        Hex(B({static_cast<int>(leaf.pageID()), 0, 0, 0})) +
                                        "000000000000000020000000"  // links 0, UseSize 32
                                        "05001000"            // IndexType 5, reserved, EntryLen 16
                                        "0000000001000000");  // Count 0, IsLeaf 1
  EXPECT_FALSE(h.Has(leaf.pageID()));                         // nothing stored before sbtSave
  sbtSave(h, leaf);
  EXPECT_TRUE(h.Has(leaf.pageID()));
  SbtMutNode inner = sbtNew(h, /*isLeaf=*/false, 1032);
  EXPECT_FALSE(inner.isLeaf());
  EXPECT_EQ(inner.entryLen(), 1032u);
}

// Builds a leaf holding the given (key, pk) entries, in order.
SbtMutNode MakeLeaf(testing::MemHandle& h, const std::vector<std::pair<Bytes, std::uint64_t>>& es) {
  // EntryLen is the key length plus 8 for the big-endian row key, so an 8-byte Key gives 16. at(0)
  // throws on an empty list.
  SbtMutNode n = sbtNew(h, true, es.at(0).first.size() + 8);
  // Appending at count() keeps the given order; nothing is sorted, so callers pass entries already
  // in key order.
  for (const auto& [k, pk] : es) sbtInsEntry(n, Entry(k, pk), n.count());
  return n;
}

// find is the first index whose key is not below the probe, with found set on equality; pos is
// just past the run of matches. For Key(3): 1 and 4.
TEST(SbtLeafFind, FindsTheFirstOfARunAndPositionsBehindIt) {
  testing::MemHandle h;
  // keys 1 3 3 3 5 7 (index 0..5)
  SbtMutNode leaf =
      MakeLeaf(h, {{Key(1), 1}, {Key(3), 2}, {Key(3), 3}, {Key(3), 4}, {Key(5), 5}, {Key(7), 6}});
  struct Case {
    Bytes key;
    std::uint32_t find;
    bool found;
    std::uint32_t pos;
  } cases[] = {
      {Key(0), 0, false, 0}, {Key(1), 0, true, 1},          {Key(2), 1, false, 1},
      {Key(3), 1, true, 4},  {Key(4), 4, false, 4},         {Key(7), 5, true, 6},
      {Key(9), 6, false, 6}, {B({0, 0, 0, 0}), 0, true, 6},  // a 4-byte prefix shared by every key
      {Bytes{}, 0, true, 6},
  };
  for (const Case& c : cases) {
    auto [idx, found] = sbtLeafFind(leaf, c.key);
    EXPECT_EQ(idx, c.find) << Hex(c.key);
    EXPECT_EQ(found, c.found) << Hex(c.key);
    EXPECT_EQ(sbtLeafPos(leaf, c.key), c.pos) << Hex(c.key);
  }
  SbtMutNode empty = sbtNew(h, true, 16);
  EXPECT_EQ(sbtLeafFind(empty, Key(1)), std::make_pair(0u, false));
  EXPECT_EQ(sbtLeafPos(empty, Key(1)), 0u);
}

// Each inner entry is 16 bytes: an 8-byte key, 4 zero bytes, then the child id big-endian.
TEST(SbtChildIdx, RoutesAtOrBelowAndStrictlyBelow) {
  testing::MemHandle h;
  // Separators (key + 4 zero bytes): entry 0 carries 9, above the next one: it counts as minus
  // infinity. Then 10, 20, 20, 30.
  SbtMutNode inner = sbtNew(h, false, 16);
  std::uint64_t seps[] = {9, 10, 20, 20, 30};
  for (std::uint32_t i = 0; i < 5; ++i) {
    Bytes e = Key(seps[i]);
    e.insert(e.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}});
    Bytes child(4);
    StoreBE32(child.data(), 100 + i);
    e.insert(e.end(), child.begin(), child.end());
    sbtInsEntry(inner, e, i);
  }
  struct Case {
    std::uint64_t key;
    std::uint32_t at_or_below, below;
  } cases[] = {
      {5, 0, 0}, {10, 1, 0}, {15, 1, 1}, {20, 3, 1}, {25, 3, 3}, {30, 4, 3}, {99, 4, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sbtChildIdx(inner, Key(c.key)), c.at_or_below) << c.key;
    EXPECT_EQ(sbtChildIdxBelow(inner, Key(c.key)), c.below) << c.key;
    // sbtRoute returns the child id stored in the at-or-below entry, here 100 plus its index.
    EXPECT_EQ(sbtRoute(inner, Key(c.key)), 100 + c.at_or_below) << c.key;
  }
}

TEST(SbtInsRmEntry, KeepCountAndUseSizeTogether) {
  testing::MemHandle h;
  SbtMutNode leaf = MakeLeaf(h, {{Key(1), 1}, {Key(3), 3}});
  sbtInsEntry(leaf, Entry(Key(2), 2), 1);
  EXPECT_EQ(leaf.count(), 3u);
  // UseSize is the head plus Count times EntryLen: 32 + 3 * 16 = 80.
  EXPECT_EQ(leaf.useSize(), 32u + 3 * 16);
  EXPECT_EQ(Hex(leaf.entry(1)), Hex(Entry(Key(2), 2)));
  // Inserting at index 1 shifts (3, 3) to index 2.
  EXPECT_EQ(leaf.pkid(2), 3u);
  sbtRmEntry(leaf, 0);
  EXPECT_EQ(leaf.count(), 2u);
  EXPECT_EQ(leaf.useSize(), 32u + 2 * 16);
  EXPECT_EQ(leaf.pkid(0), 2u);
  EXPECT_EQ(leaf.pkid(1), 3u);
}

// Each case overwrites one head field of a saved one-entry leaf; sbtLoad and sbtEdit must both
// refuse it.
TEST(SbtLoad, DamagedNodesReadAsFailedLoads) {
  struct Case {
    const char* name;
    std::size_t off;
    std::vector<int> bytes;  // little-endian field value
  } cases[] = {
      {"page type", 0, {2}},
      {"index type", 20, {2}},
      {"IsLeaf", 28, {2}},
      {"EntryLen below 8", 22, {7, 0}},
      {"EntryLen too long", 22, {0x09, 0x04}},          // 1033
      {"Count past the page", 24, {0xff, 0x03, 0, 0}},  // 1023 * 16 + 32 > 16384
      {"huge Count", 24, {0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    testing::MemHandle h;
    SbtMutNode leaf = MakeLeaf(h, {{Key(1), 1}});
    PageId id = leaf.pageID();
    sbtSave(h, leaf);
    ASSERT_TRUE(sbtLoad(h, id)) << c.name;
    // The bytes are written through EditPage, so the next sbtLoad reads the damaged head.
    auto page = *h.EditPage(id);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      (*page)[c.off + i] = static_cast<std::byte>(c.bytes[i]);
    }
    EXPECT_FALSE(sbtLoad(h, id)) << c.name;
    EXPECT_FALSE(sbtEdit(h, id)) << c.name;
  }
  testing::MemHandle h;
  EXPECT_FALSE(sbtLoad(h, 0));
  // A fresh handle stores no page, so neither id loads.
  EXPECT_FALSE(sbtLoad(h, 77));  // no such page
}

TEST(SbtLeftmostKey, IsTheFirstLeafKeyPaddedWithFourZeros) {
  testing::MemHandle h;
  SbtMutNode leaf = MakeLeaf(h, {{Key(0x0102), 1}, {Key(0x0203), 2}});
  PageId id = leaf.pageID();
  sbtSave(h, leaf);
  // The 8-byte key 0x0102 is followed by 4 zero bytes, giving 12 bytes for an EntryLen of 16.
  EXPECT_EQ(Hex(sbtLeftmostKey(h, id, 16).span()), "000000000000010200000000");
  SbtMutNode empty = sbtNew(h, true, 16);
  sbtSave(h, empty);
  EXPECT_EQ(Hex(sbtLeftmostKey(h, empty.pageID(), 16).span()), "000000000000000000000000");
}

}  // namespace
}  // namespace vyke::core
