// What index operations cost, in page views, as a table grows from 10,000 to 100,000 rows: every
// index kind must stay within a logarithmic bound (one more tree level, one more chain page),
// never grow with the table. Views are counted by the handle, so the figures are exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/catalog/table.h"
#include "core/catalog/table_page.h"
#include "core/catalog_fixture.h"
#include "support/counting_handle.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::BE64;
using testing::Fields;

constexpr std::size_t kSmall = 10'000;
constexpr std::size_t kLarge = 100'000;
constexpr int kSamples = 8;  // rows each operation is measured on; the largest count is kept

Bytes BE32(std::uint32_t v) {
  Bytes b(4);
  StoreBE32(b.data(), v);
  return b;
}

// The index kind under test, as the table that exercises it.
enum class Kind { kPrimary, kBTreeEqualKeys, kCompose, kTime };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kPrimary:
      return "primary";
    case Kind::kBTreeEqualKeys:
      return "btree (2 keys)";
    case Kind::kCompose:
      return "compose";
    case Kind::kTime:
      return "time";
  }
  return "?";
}

// A table of `n` rows over a counting handle. Columns: k (8, the row key or the time), grp (4,
// two values), age (4, spread), tag (16, unique), val (8). Indexes by kind: primary (or time)
// over k; kBTreeEqualKeys adds a B-tree over grp; kCompose a compose chain over age; kTime a
// B-tree over tag, through which rows are found by row key.
struct Fixture {
  testing::CountingHandle h;
  TablePage dir{h};
  Table* t = nullptr;
  Kind kind;
  std::size_t rows = 0;

  Fixture(Kind k, std::size_t n) : kind(k) {
    const PageId first = h.NewPage();
    dir.InitHeader(first);
    EXPECT_OK(dir.Init(first));
    auto r = dir.Create("t", Fields({{FieldType_8byte, "k"},
                                     {FieldType_4byte, "grp"},
                                     {FieldType_4byte, "age"},
                                     {FieldType_16byte, "tag"},
                                     {FieldType_8byte, "val"}}));
    EXPECT_TRUE(r.has_value());
    t = *r;
    Add("main", kind == Kind::kTime ? IndexTypeTime : IndexTypePrimary, 0);
    if (kind == Kind::kBTreeEqualKeys) Add("by_grp", IndexTypeBTree, 1);
    if (kind == Kind::kCompose) Add("by_age", IndexTypeCompose, 2);
    if (kind == Kind::kTime) Add("by_tag", IndexTypeBTree, 3);
    for (std::size_t i = 1; i <= n; ++i) Insert(i);
  }
  void Add(std::string_view name, std::uint8_t type, std::uint8_t field) {
    EXPECT_OK(t->CreateIndex(name, type, std::span<const std::uint8_t>(&field, 1)));
  }
  // Row i: time 10 * i for a time table, so that times between rows are missing.
  static std::uint64_t KeyOf(std::size_t i) { return 10 * i; }
  static std::uint32_t AgeOf(std::size_t i) {
    return static_cast<std::uint32_t>((i * 2654435761u) % 1'000'003u);
  }
  static std::string TagOf(std::size_t i) { return "tag" + std::to_string(i); }
  std::vector<FieldValue> Values(std::size_t i, std::uint64_t val = 0) const {
    return {{"k", kind == Kind::kTime ? KeyOf(i) : std::uint64_t{0}},
            {"grp", static_cast<std::int32_t>(i % 2)},
            {"age", static_cast<std::int32_t>(AgeOf(i))},
            {"tag", TagOf(i)},
            {"val", val}};
  }
  void Insert(std::size_t i) {
    auto key = t->InsertRow(Values(i));
    EXPECT_TRUE(key.has_value()) << key.error().Chain();
    ++rows;
  }
  // The index and key that reach row i without the row key: by time or through the tag index.
  std::pair<std::string, Bytes> Reach(std::size_t i) const {
    if (kind == Kind::kTime) return {"by_tag", testing::B(TagOf(i))};
    return {"main", BE64(i)};
  }
};

// Views of one call of `op`.
std::uint64_t Views(testing::CountingHandle& h, const std::function<void()>& op) {
  const std::uint64_t before = h.views();
  op();
  return h.views() - before;
}

struct Figures {
  std::map<std::string, std::uint64_t> views;  // operation -> largest count over the samples
};

Figures Measure(Kind kind, std::size_t n) {
  Fixture f(kind, n);
  Figures out;
  auto note = [&](const std::string& op, std::uint64_t v) {
    out.views[op] = std::max(out.views[op], v);
  };
  // Rows spread over the table, each operation on its own rows.
  auto sample = [&](int s, int part) { return 1 + (n / (4 * kSamples)) * (4 * s + part) + 7; };
  // One operation of each kind before measuring: in-memory maps are built on first use.
  EXPECT_TRUE(f.t->SearchByIndex(f.Reach(1).first, f.Reach(1).second).has_value());
  for (int s = 0; s < kSamples; ++s) {
    const std::size_t r = sample(s, 0);
    note("insert", Views(f.h, [&] { f.Insert(n + 1 + static_cast<std::size_t>(s)); }));
    auto [idx, key] = f.Reach(r);
    note("lookup", Views(f.h, [&] { EXPECT_TRUE(f.t->SearchByIndex(idx, key).has_value()); }));
    switch (kind) {
      case Kind::kBTreeEqualKeys:
        note("lookup grp", Views(f.h, [&] {
               EXPECT_TRUE(f.t->SearchByIndex("by_grp", BE32(s % 2)).has_value());
             }));
        break;
      case Kind::kCompose:
        note("lookup age", Views(f.h, [&] {
               auto row = f.t->SearchByIndex("by_age", BE32(Fixture::AgeOf(r)));
               EXPECT_TRUE(row.has_value());
             }));
        note("lookup missing age", Views(f.h, [&] {
               EXPECT_FALSE(f.t->SearchByIndex("by_age", BE32(2'000'000)).has_value());
             }));
        break;
      case Kind::kTime:
        note("lookup time", Views(f.h, [&] {
               EXPECT_TRUE(f.t->SearchByIndex("main", BE64(Fixture::KeyOf(r))).has_value());
             }));
        note("lookup missing time", Views(f.h, [&] {
               EXPECT_FALSE(f.t->SearchByIndex("main", BE64(Fixture::KeyOf(r) + 5)).has_value());
             }));
        break;
      case Kind::kPrimary:
        break;
    }
    // An update of a column no secondary index covers, and (compose) one of the indexed column.
    const std::size_t u = sample(s, 1);
    auto [uidx, ukey] = f.Reach(u);
    note("update val", Views(f.h, [&] { EXPECT_OK(f.t->UpdateRow(uidx, ukey, f.Values(u, 99))); }));
    if (kind == Kind::kCompose) {
      note("update age", Views(f.h, [&] {
             auto v = f.Values(u, 99);
             v[2] = FieldValue{"age", static_cast<std::int32_t>(Fixture::AgeOf(u) + 1)};
             EXPECT_OK(f.t->UpdateRow(uidx, ukey, v));
           }));
    }
    const std::size_t d = sample(s, 2);
    auto [didx, dkey] = f.Reach(d);
    note("delete", Views(f.h, [&] { EXPECT_OK(f.t->DeleteRow(didx, dkey)); }));
  }
  return out;
}

class IndexCost : public ::testing::TestWithParam<Kind> {};

// Each operation costs, at 100,000 rows, at most a few views more than at 10,000 (a tree level,
// an index page of a chain): its cost follows the logarithm of the table, not the table.
TEST_P(IndexCost, ViewsGrowLogarithmically) {
  const Kind kind = GetParam();
  const Figures small = Measure(kind, kSmall);
  const Figures large = Measure(kind, kLarge);
  for (const auto& [op, v10k] : small.views) {
    const std::uint64_t v100k = large.views.at(op);
    std::printf("%-15s %-20s 10k: %5llu  100k: %5llu\n", KindName(kind), op.c_str(),
                static_cast<unsigned long long>(v10k), static_cast<unsigned long long>(v100k));
    EXPECT_LE(v100k, v10k + 3) << KindName(kind) << " " << op;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexCost,
                         ::testing::Values(Kind::kPrimary, Kind::kBTreeEqualKeys, Kind::kCompose,
                                           Kind::kTime),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::kPrimary:
                               return std::string("Primary");
                             case Kind::kBTreeEqualKeys:
                               return std::string("BTreeEqualKeys");
                             case Kind::kCompose:
                               return std::string("Compose");
                             case Kind::kTime:
                               return std::string("Time");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace vyke::core
