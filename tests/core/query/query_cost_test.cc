// What queries cost in page views, counted by the handle: rows fetched by row key through each
// index kind, on tables whose rows live in a primary tree and in a time index, must cost a bounded
// number of views each, the same at 10,000 and 100,000 rows; reads in index order stop after the
// limit; counts decided by the index read no row. Also the plan shapes these rest on: both bounds
// of a range that arrives as a negated interval, ties in row key order on every plan, and the
// explained plan on one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/catalog/table.h"
#include "core/catalog/table_page.h"
#include "core/catalog_fixture.h"
#include "core/query/query.h"
#include "support/counting_handle.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::Fields;

enum class Kind { kPrimaryBTree, kPrimaryCompose, kTimeBTree, kTimeCompose };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kPrimaryBTree:
      return "primary table, b-tree";
    case Kind::kPrimaryCompose:
      return "primary table, compose";
    case Kind::kTimeBTree:
      return "time table, b-tree";
    case Kind::kTimeCompose:
      return "time table, compose";
  }
  return "?";
}

bool IsTime(Kind k) { return k == Kind::kTimeBTree || k == Kind::kTimeCompose; }

// k (8: row key column or time), val (8: spread over the rows, indexed), cat (8: three values,
// b-tree), tag (16), pad (256: about 50 rows a page, so that 100,000 rows need more data pages
// than one index page of a time index names). Row i has val (i * 7919) % n, so neighbouring
// index entries name rows far apart: every fetched row is on a page of its own.
struct Fixture {
  testing::CountingHandle h;
  TablePage dir{h};
  Table* t = nullptr;
  std::size_t n;

  Fixture(Kind kind, std::size_t rows) : n(rows) {
    const PageId first = h.NewPage();
    dir.InitHeader(first);
    EXPECT_OK(dir.Init(first));
    auto r = dir.Create("t", Fields({{FieldType_8byte, "k"},
                                     {FieldType_8byte, "val"},
                                     {FieldType_8byte, "cat"},
                                     {FieldType_16byte, "tag"},
                                     {FieldType_256byte, "pad"}}));
    EXPECT_TRUE(r.has_value());
    t = *r;
    Add("main", IsTime(kind) ? IndexTypeTime : IndexTypePrimary, 0);
    Add("by_val",
        kind == Kind::kPrimaryCompose || kind == Kind::kTimeCompose ? IndexTypeCompose
                                                                    : IndexTypeBTree,
        1);
    Add("by_cat", IndexTypeBTree, 2);
    for (std::size_t i = 1; i <= n; ++i) {
      const std::vector<FieldValue> values = {
          {"k", IsTime(kind) ? std::uint64_t{10 * i} : std::uint64_t{0}},
          {"val", std::uint64_t{(i * 7919) % n}},
          {"cat", std::uint64_t{i % 3}},
          {"tag", testing::Numbered("tag", i)},
          {"pad", ByteString{"p"}}};
      auto key = t->InsertRow(values);
      EXPECT_TRUE(key.has_value());
    }
  }
  void Add(std::string_view name, std::uint8_t type, std::uint8_t field) {
    EXPECT_OK(t->CreateIndex(name, type, std::span<const std::uint8_t>(&field, 1)));
  }
  std::uint64_t Views(const std::function<void()>& op) {
    const std::uint64_t before = h.views();
    op();
    return h.views() - before;
  }
};

CondPtr Val(CondPtr (*op)(std::string, TypedValue, FieldType), std::uint64_t v) {
  return op("val", v, FieldType_8byte);
}

std::uint64_t U64(const ResultRow& row, std::string_view col) {
  return std::get<std::uint64_t>(*findFieldValue(row, col));
}

// Views per row fetched through the index on val, for 100 rows in a range of it (measured after
// one run has built the in-memory maps).
double ViewsPerFetchedRow(Kind kind, std::size_t n) {
  Fixture f(kind, n);
  const std::uint64_t lo = n / 3;
  Query q(*f.t);
  q.Where(And(Val(Ge, lo), Val(Lt, lo + 100)));
  const auto plan = q.buildScanPlan();
  EXPECT_TRUE(plan && plan->meta != nullptr && plan->meta->Name() == "by_val") << KindName(kind);
  EXPECT_TRUE(q.Find().has_value());
  std::size_t rows = 0;
  const std::uint64_t views = f.Views([&] {
    auto found = q.Find();
    ASSERT_TRUE(found.has_value());
    rows = found->size();
    for (const ResultRow& r : *found) {
      EXPECT_GE(U64(r, "val"), lo);
      EXPECT_LT(U64(r, "val"), lo + 100);
    }
  });
  EXPECT_EQ(rows, 100u) << KindName(kind);
  return static_cast<double>(views) / static_cast<double>(std::max<std::size_t>(rows, 1));
}

class FetchCost : public ::testing::TestWithParam<Kind> {};

// A fetched row views its data page, a share of the index pages and (a primary tree) the nodes
// of its descent that differ from the last one: at most 4 views a row (1.5 on a time table, whose
// rows are found through the sorted row key bounds of its pages without reading the time index's
// own pages), and no more at 100,000 rows than at 10,000. (Before, a time table's rows were found
// by reading every index page of the time index and testing every data page's bounds, row after
// row.)
TEST_P(FetchCost, RowsFetchedByRowKeyCostBoundedViews) {
  const Kind kind = GetParam();
  const double small = ViewsPerFetchedRow(kind, 10'000);
  const double large = ViewsPerFetchedRow(kind, 100'000);
  std::printf("%-24s views per fetched row  10k: %.2f  100k: %.2f\n", KindName(kind), small, large);
  EXPECT_LE(large, IsTime(kind) ? 1.5 : 4.0) << KindName(kind);
  EXPECT_LE(large, small + 0.2) << KindName(kind);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FetchCost,
                         ::testing::Values(Kind::kPrimaryBTree, Kind::kPrimaryCompose,
                                           Kind::kTimeBTree, Kind::kTimeCompose),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::kPrimaryBTree:
                               return std::string("PrimaryBTree");
                             case Kind::kPrimaryCompose:
                               return std::string("PrimaryCompose");
                             case Kind::kTimeBTree:
                               return std::string("TimeBTree");
                             case Kind::kTimeCompose:
                               return std::string("TimeCompose");
                           }
                           return std::string("Unknown");
                         });

// The sorted rows of a full scan: what every plan must return.
std::vector<std::uint64_t> Keys(const std::vector<ResultRow>& rows, std::string_view col) {
  std::vector<std::uint64_t> out;
  for (const ResultRow& r : rows) out.push_back(U64(r, col));
  return out;
}

// OrderBy(val).Limit(10), both directions, with and without a condition on val: the index is
// read in order and the read stops after the rows wanted, a few dozen views on 100,000 rows.
TEST(QueryCost, OrderedLimitReadsTheIndexInOrderAndStops) {
  for (Kind kind : {Kind::kPrimaryBTree, Kind::kTimeBTree}) {
    SCOPED_TRACE(KindName(kind));
    Fixture f(kind, 100'000);
    for (bool desc : {false, true}) {
      for (CondPtr cond : {CondPtr(), Val(Ge, 500), And(Val(Ge, 500), Val(Lt, 90'000))}) {
        Query q(*f.t);
        q.Where(cond).OrderBy("val", desc).Limit(10);
        const auto plan = q.buildScanPlan();
        ASSERT_TRUE(plan && plan->ordered);
        EXPECT_FALSE(q.needsSort(plan));
        std::vector<ResultRow> rows;
        const std::uint64_t views = f.Views([&] {
          auto found = q.Find();
          ASSERT_TRUE(found.has_value());
          rows = std::move(*found);
        });
        EXPECT_LE(views, 60u) << "desc " << desc;
        // The same ten values a sort of the qualifying values gives.
        std::vector<std::uint64_t> want;
        for (std::uint64_t v = 0; v < 100'000; ++v) {
          if (cond == nullptr || (v >= 500 && (cond->kind() != CondKind::kAnd || v < 90'000))) {
            want.push_back(v);
          }
        }
        if (desc) std::reverse(want.begin(), want.end());
        want.resize(10);
        EXPECT_EQ(Keys(rows, "val"), want) << "desc " << desc;
      }
    }
  }
}

// A signed sort key over a b-tree holding numbers of both signs: the index is read sign by sign
// (negative keys, whose top bit is set, first), still stopping after the limit.
TEST(QueryCost, SignedOrderReadsTheIndexSignBySign) {
  Fixture f(Kind::kPrimaryBTree, 20'000);
  // val holds 0 .. 19,999: all of one sign, read in key order.
  for (bool desc : {false, true}) {
    for (CondPtr cond : {CondPtr(), Val(Le, 15'000)}) {
      Query q(*f.t);
      q.Where(cond).OrderBy(SortField{"val", desc, /*Signed=*/true}).Limit(5);
      const auto plan = q.buildScanPlan();
      ASSERT_TRUE(plan && plan->ordered);
      // Without a bound the keys may have either sign: read sign by sign.
      EXPECT_EQ(plan->signedSplit, cond == nullptr);
      auto found = q.Find();
      ASSERT_TRUE(found.has_value());
      const std::uint64_t top = cond == nullptr ? 19'999 : 15'000;
      const std::vector<std::uint64_t> want =
          desc ? std::vector<std::uint64_t>({top, top - 1, top - 2, top - 3, top - 4})
               : std::vector<std::uint64_t>({0, 1, 2, 3, 4});
      EXPECT_EQ(Keys(*found, "val"), want);
    }
  }
  // Negative numbers: rows whose val has the top bit set.
  for (std::uint64_t i = 1; i <= 300; ++i) {
    const std::vector<FieldValue> values = {{"k", std::uint64_t{0}},
                                            {"val", ~std::uint64_t{0} - i + 1},  // -i
                                            {"cat", std::uint64_t{0}},
                                            {"tag", std::string("neg")},
                                            {"pad", ByteString{"p"}}};
    ASSERT_TRUE(f.t->InsertRow(values).has_value());
  }
  for (bool desc : {false, true}) {
    Query q(*f.t);
    q.OrderBy(SortField{"val", desc, /*Signed=*/true}).Limit(4);
    const auto plan = q.buildScanPlan();
    ASSERT_TRUE(plan && plan->ordered && plan->signedSplit);
    EXPECT_FALSE(q.needsSort(plan));
    EXPECT_EQ(DescribePlan(q, true),
              std::string("plan: index by_val (b-tree) on val, every key, read in the order of the "
                          "sort key") +
                  (desc ? " backwards" : "") + ", stops after 4 rows (about 4 rows read)");
    std::vector<ResultRow> rows;
    const std::uint64_t views = f.Views([&] {
      auto found = q.Find();
      ASSERT_TRUE(found.has_value());
      rows = std::move(*found);
    });
    EXPECT_LE(views, 40u);
    std::vector<std::int64_t> got;
    for (std::uint64_t v : Keys(rows, "val")) got.push_back(static_cast<std::int64_t>(v));
    const std::vector<std::int64_t> want =
        desc ? std::vector<std::int64_t>({19'999, 19'998, 19'997, 19'996})
             : std::vector<std::int64_t>({-300, -299, -298, -297});
    EXPECT_EQ(got, want);
  }
}

// Rows that sort equal come in row key order, whichever plan reads them: a full scan sorted, an
// index read forwards or backwards (with and without a limit), on both kinds of table.
TEST(QueryCost, TiesComeInRowKeyOrderOnEveryPlan) {
  for (Kind kind : {Kind::kPrimaryBTree, Kind::kTimeBTree}) {
    SCOPED_TRACE(KindName(kind));
    Fixture f(kind, 3'000);
    // Row key of each row, by its k (the time) or its position: rows come back with k.
    auto row_keys = [&](const std::vector<ResultRow>& rows) {
      std::vector<std::uint64_t> out;
      for (const ResultRow& r : rows) out.push_back(IsTime(kind) ? U64(r, "k") / 10 : 0);
      return out;
    };
    struct Case {
      CondPtr cond;
      std::int64_t limit;
    };
    const CondPtr some = Ge("cat", std::uint64_t{1}, FieldType_8byte);
    for (const Case& c : {Case{nullptr, 7}, Case{some, 7}, Case{some, -1}, Case{nullptr, -1}}) {
      for (bool desc : {false, true}) {
        Query q(*f.t);
        q.Where(c.cond).OrderBy("cat", desc).Limit(c.limit);
        auto found = q.Find();
        ASSERT_TRUE(found.has_value());
        // Expected: by cat (desc or not), then row key ascending.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
        for (std::uint64_t i = 1; i <= 3'000; ++i) {
          if (c.cond == nullptr || i % 3 >= 1) want.emplace_back(i % 3, i);
        }
        std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
          return desc ? a.first > b.first : a.first < b.first;
        });
        if (c.limit > 0) want.resize(static_cast<std::size_t>(c.limit));
        ASSERT_EQ(found->size(), want.size());
        std::vector<std::uint64_t> got_cat = Keys(*found, "cat"), want_cat, want_key;
        for (const auto& [cat, key] : want) {
          want_cat.push_back(cat);
          want_key.push_back(key);
        }
        EXPECT_EQ(got_cat, want_cat) << "desc " << desc << " limit " << c.limit;
        if (IsTime(kind)) {
          EXPECT_EQ(row_keys(*found), want_key) << "desc " << desc << " limit " << c.limit;
        } else {
          // Rows of a primary table: the tag names the row (tag<i> for row key i).
          std::vector<std::uint64_t> got_key;
          for (const ResultRow& r : *found) {
            const auto& tag = std::get<ByteString>(*findFieldValue(r, "tag")).bytes;
            got_key.push_back(std::stoull(tag.substr(3, tag.find('\0') - 3)));
          }
          EXPECT_EQ(got_key, want_key) << "desc " << desc << " limit " << c.limit;
        }
      }
    }
  }
}

// A count whose whole condition is on the index counts its entries: no row is read.
TEST(QueryCost, CountDecidedByTheIndexReadsNoRow) {
  Fixture f(Kind::kTimeBTree, 100'000);
  Query q(*f.t);
  q.Where(And(Val(Ge, 1'000), Val(Lt, 6'000)));
  std::int64_t n = 0;
  const std::uint64_t views = f.Views([&] {
    auto c = q.Count();
    ASSERT_TRUE(c.has_value());
    n = *c;
  });
  EXPECT_EQ(n, 5'000);
  // 5,000 entries of 16 bytes: a few leaves; reading the rows would view thousands of pages.
  EXPECT_LE(views, 30u);
  const std::string explained = DescribePlan(q, true, /*count=*/true);
  EXPECT_NE(explained.find("1000 <= val < 6000, about "), std::string::npos) << explained;
  EXPECT_NE(explained.find(" entries counted, no row read"), std::string::npos) << explained;
  // With a condition the entries cannot decide, the rows are read and tested.
  q.Where(And(Val(Ge, 1'000), Val(Lt, 6'000), Eq("cat", std::uint64_t{0}, FieldType_8byte)));
  auto c = q.Count();
  ASSERT_TRUE(c.has_value());
  std::int64_t want = 0;
  for (std::uint64_t i = 1; i <= 100'000; ++i) {
    const std::uint64_t v = (i * 7919) % 100'000;
    want += v >= 1'000 && v < 6'000 && i % 3 == 0;
  }
  EXPECT_EQ(*c, want);
}

// A bound that arrives as "not in [b, top]" (how a signed member's "< b" is written) still ends
// the range, on the time index and on a b-tree; and a range of a secondary index that costs more
// than reading the table is left for a full scan, with the estimate in the explained plan.
TEST(QueryCost, BothBoundsOfARangeAreUsed) {
  Fixture f(Kind::kTimeBTree, 20'000);
  const std::uint64_t top = 0x7FFFFFFFFFFFFFFF;
  auto window = [&](const char* col, std::uint64_t a, std::uint64_t b) {
    return And(And(Ge(col, a, FieldType_8byte), Le(col, top, FieldType_8byte)),
               And(Ge(col, std::uint64_t{0}, FieldType_8byte),
                   Not(And(Ge(col, b, FieldType_8byte), Le(col, top, FieldType_8byte)))));
  };
  for (const char* col : {"k", "val"}) {
    SCOPED_TRACE(col);
    Query q(*f.t);
    q.Where(window(col, 1'000, 1'200));
    const auto plan = q.buildScanPlan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(fieldNameFromMeta(*f.t, *plan->meta), col);
    ASSERT_TRUE(plan->startKey && plan->endKey);
    EXPECT_EQ(LoadBE64(plan->startKey->data()), 1'000u);
    EXPECT_TRUE(plan->startInclusive);
    EXPECT_EQ(LoadBE64(plan->endKey->data()), 1'200u);
    EXPECT_FALSE(plan->endInclusive);
    auto n = q.Count();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, std::string_view(col) == "k" ? 20 : 200);
  }
  const std::string explained = DescribePlan(Query(*f.t).Where(window("val", 1'000, 1'200)), true);
  EXPECT_NE(explained.find("1000 <= val < 1200, about "), std::string::npos) << explained;
  // Most of the table through the b-tree: a full scan instead, the turned-down range explained.
  Query most(*f.t);
  most.Where(Val(Ge, 1'000));
  EXPECT_FALSE(most.buildScanPlan());
  const std::string full = DescribePlan(most, true);
  EXPECT_NE(full.find("full scan of main, 20000 rows (cheaper than index by_val, about "),
            std::string::npos)
      << full;
}

// A text value holding a newline is printed escaped: the plan stays on one line.
TEST(QueryCost, ExplainedTextValueStaysOnOneLine) {
  testing::CountingHandle h;
  TablePage dir{h};
  const PageId first = h.NewPage();
  dir.InitHeader(first);
  ASSERT_OK(dir.Init(first));
  Table* t = *dir.Create("t", Fields({{FieldType_8byte, "_id"}, {FieldType_16byte, "name"}}));
  const std::uint8_t pk = 0, name = 1;
  ASSERT_OK(t->CreateIndex("pk", IndexTypePrimary, std::span<const std::uint8_t>(&pk, 1)));
  ASSERT_OK(t->CreateIndex("by_name", IndexTypeStr, std::span<const std::uint8_t>(&name, 1)));
  const std::string plan =
      DescribePlan(Query(*t).Where(Eq("name", ByteString{"a\nb"}, FieldType_16byte)), true);
  EXPECT_EQ(plan.find('\n'), std::string::npos) << plan;
  EXPECT_NE(plan.find("name = \\x610a62"), std::string::npos) << plan;
  EXPECT_NE(DescribePlan(Query(*t).Where(Eq("name", ByteString{"ab"}, FieldType_16byte)), true)
                .find("name = 'ab'"),
            std::string::npos);
}

}  // namespace
}  // namespace vyke::core
