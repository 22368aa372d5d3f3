/*
 * Builds a secondary tree with keys 1..1500, asserts that it has two leaves under one inner root,
 * and checks that SBTCheck accepts it with those counts. Each case then damages the tree in one
 * way, by writing raw page bytes or freeing a leaf, and SBTCheck must then fail. A fresh Ctx and
 * tree for every case keeps one case's damage from reaching the next.
 */
#include "core/index/btree/sbt_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/index/btree/sbt_test_util.h"

namespace vyke::core {
namespace {

using testing::Entry;
using testing::Key;
using testing::MemHandle;

// The check must catch each kind of damage that would mislead a reader; the randomised tests rely
// on it.
TEST(SbtCheck, FindsEachKindOfDamage) {
  struct Ctx {
    MemHandle h;
    PageId root = 0, left = 0, right = 0;
    // Page hands out the raw writable bytes of a page, so the damage skips the tree's own editing
    // code.
    std::byte* Page(PageId id) { return (*h.EditPage(id))->data(); }
  };
  struct Case {
    const char* name;
    std::function<void(Ctx&)> damage;
  } cases[] = {
      {"keys out of order in a leaf", [](Ctx& c) { StoreBE64(c.Page(c.left) + 32 + 16 * 5, 900); }},
      {"key below its separator", [](Ctx& c) { StoreBE64(c.Page(c.right) + 32, 3); }},
      {"broken PrePage", [](Ctx& c) { SetPrePage(c.Page(c.right), 0); }},
      {"chain ends early", [](Ctx& c) { SetNextPage(c.Page(c.left), 0); }},
      {"UseSize off", [](Ctx& c) { SetUseSize(c.Page(c.left), UseSizeOf(c.Page(c.left)) + 1); }},
      {"separator padding", [](Ctx& c) { c.Page(c.root)[32 + 16 + 9] = std::byte{1}; }},
      {"child named twice", [](Ctx& c) { StoreBE32(c.Page(c.root) + 32 + 16 + 12, c.left); }},
      {"reserved head byte", [](Ctx& c) { c.Page(c.left)[21] = std::byte{1}; }},
      {"inner node with links", [](Ctx& c) { SetNextPage(c.Page(c.root), c.left); }},
      {"unreadable leaf", [](Ctx& c) { c.h.FreePage(c.right); }},
  };
  for (const Case& cs : cases) {
    Ctx c;
    for (std::uint64_t k = 1; k <= 1500; ++k) {
      Result<PageId> r = SBTInsert(c.root, Entry(Key(k), k), c.h);
      ASSERT_OK(r);
      c.root = *r;
    }
    std::vector<PageId> leaves = testing::Leaves(c.root, c.h);
    ASSERT_EQ(leaves.size(), 2u);
    c.left = leaves[0];
    c.right = leaves[1];
    // Checking the clean tree first ties the later failure to the damage alone.
    Result<SbtStats> ok = SBTCheck(c.root, c.h);
    ASSERT_OK(ok);
    EXPECT_EQ(ok->entries, 1500u);
    EXPECT_EQ(ok->leaves, 2u);
    EXPECT_EQ(ok->inner, 1u);
    EXPECT_EQ(ok->depth, 2u);
    cs.damage(c);
    EXPECT_FALSE(SBTCheck(c.root, c.h).has_value()) << cs.name;
  }
}

}  // namespace
}  // namespace vyke::core
