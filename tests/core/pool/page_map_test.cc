#include "core/pool/page_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace vyke::core {
namespace {

struct Value {
  std::uint64_t tag = 0;
};

// A long random mix of insertions, lookups and erasures against std::map, over key sets that
// crowd the table (few keys, so runs wrap and erasures shift cells) and spread it (ids up to
// 2^32 - 1): every answer matches, and a value's address never changes while it is in the map.
TEST(PageMapTest, MatchesAnOrderedMapAndKeepsValuesInPlace) {
  struct Case {
    const char* name;
    std::uint32_t key_range;  // 0: any 32-bit id
  };
  const Case cases[] = {{"crowded", 200}, {"sparse", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    auto key = [&] {
      return static_cast<PageId>(c.key_range != 0 ? rng() % c.key_range : rng());
    };
    PageMap<Value> map;
    std::map<PageId, std::pair<Value*, std::uint64_t>> want;
    std::vector<PageId> ids;  // recently inserted, so that sparse keys are found and erased too
    for (std::uint64_t step = 1; step <= 60000; ++step) {
      const unsigned op = rng() % 8;
      PageId id = key();
      if (op >= 5 && !ids.empty()) id = ids[rng() % ids.size()];
      if (op < 4) {
        auto [v, made] = map.TryEmplace(id);
        ASSERT_EQ(made, want.count(id) == 0) << id;
        if (made) {
          ASSERT_EQ(v->tag, 0u);
          v->tag = step;
          want[id] = {v, step};
          ids.push_back(id);
          if (ids.size() > 300) ids.erase(ids.begin());
        } else {
          ASSERT_EQ(v, want[id].first);
        }
      } else if (op < 6) {
        map.Erase(id);
        want.erase(id);
        ASSERT_EQ(map.Find(id), nullptr);
      } else {
        Value* v = map.Find(id);
        auto it = want.find(id);
        ASSERT_EQ(v != nullptr, it != want.end()) << id;
        if (v != nullptr) ASSERT_EQ(v, it->second.first);
      }
      ASSERT_EQ(map.size(), want.size());
    }
    std::size_t seen = 0;
    map.ForEach([&](PageId id, Value& v) {
      ++seen;
      auto it = want.find(id);
      ASSERT_NE(it, want.end()) << id;
      EXPECT_EQ(&v, it->second.first);
      EXPECT_EQ(v.tag, it->second.second);
    });
    EXPECT_EQ(seen, want.size());
    map.Clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.Find(ids.back()), nullptr);
  }
}

}  // namespace
}  // namespace vyke::core
