// Planning: index keys, key ranges from conditions, and the choice of the access path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog_fixture.h"
#include "core/query/query.h"
#include "core/catalog/table.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::B;
using testing::BE64;
using testing::Catalog;
using testing::Fields;
using testing::Hex;

Bytes Key(std::uint64_t v) { return BE64(v); }

// _id (8-byte), x (8-byte), y (8-byte), s (2-byte), name (32-byte), t (8-byte).
struct Plans : Catalog {
  Table* t = *dir.Create("plans", Fields({{FieldType_8byte, "_id"},
                                          {FieldType_8byte, "x"},
                                          {FieldType_8byte, "y"},
                                          {FieldType_2byte, "s"},
                                          {FieldType_32byte, "name"},
                                          {FieldType_8byte, "t"}}));
  void Index(const char* name, std::uint8_t type, std::uint8_t field) {
    const std::uint8_t ids[] = {field};
    ASSERT_OK(t->CreateIndex(name, type, ids));
  }
  std::optional<scanPlan> Plan(CondPtr c) const {
    return Query(*t).Where(std::move(c)).buildScanPlan();
  }
};

// A time series: t (8-byte, the first column, where a time index reads the time), x (8-byte).
struct TimePlans : Catalog {
  Table* t = *dir.Create("series", Fields({{FieldType_8byte, "t"}, {FieldType_8byte, "x"}}));
  void Index(const char* name, std::uint8_t type, std::uint8_t field) {
    const std::uint8_t ids[] = {field};
    ASSERT_OK(t->CreateIndex(name, type, ids));
  }
  std::optional<scanPlan> Plan(CondPtr c) const {
    return Query(*t).Where(std::move(c)).buildScanPlan();
  }
};

CondPtr X(CondPtr (*op)(std::string, TypedValue, FieldType), std::uint64_t v) {
  return op("x", v, FieldType_8byte);
}

std::string Describe(const KeyRange& r) {
  std::string s = r.startKey ? std::string(r.startInclusive ? "[" : "(") + Hex(*r.startKey) : "-";
  s += " ";
  s += r.endKey ? Hex(*r.endKey) + (r.endInclusive ? "]" : ")") : "-";
  return s;
}

TEST(QueryPlan, EncodeIndexKeyGivesTheColumnsStoredBytes) {
  struct Case {
    const char* what;
    TypedValue value;
    FieldType type;
    std::optional<Bytes> want;
  };
  const Case cases[] = {
      {"u8", std::uint8_t{0xAB}, FieldType_1byte, B({0xAB})},
      {"-2 as FF FE", std::int16_t{-2}, FieldType_2byte, B({0xFF, 0xFE})},
      {"i32", std::int32_t{0x01020304}, FieldType_4byte, B({1, 2, 3, 4})},
      {"u64", std::uint64_t{5}, FieldType_8byte, Key(5)},
      {"bytes padded", ByteString{"ab"}, FieldType_16byte,
       B({'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"bytes cut", ByteString{std::string(20, 'z')}, FieldType_16byte, Bytes(16, std::byte{'z'})},
      {"dynamic: 12 inline bytes", ByteString{"abc"}, FieldType_Dynamicbyte,
       B({'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"text is not a key", std::string("ab"), FieldType_16byte, std::nullopt},
      {"i32 under 8-byte", std::int32_t{5}, FieldType_8byte, std::nullopt},
      {"u64 under 2-byte", std::uint64_t{5}, FieldType_2byte, std::nullopt},
      {"no value", TypedValue{}, FieldType_1byte, std::nullopt},
      {"unknown type", std::uint64_t{5}, 11, std::nullopt},
      {"dropped type code", std::uint64_t{5}, 0x84, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeIndexKey(c.value, c.type), c.want) << c.what;
}

TEST(QueryPlan, CondToRangeBoundsAndResiduals) {
  const CondPtr y3 = Eq("y", std::uint64_t{3}, FieldType_8byte);
  const CondPtr like = Like("x", "%");
  const CondPtr not_x = Not(X(Eq, 5));
  const CondPtr empty = And();
  const CondPtr wrong_kind = Eq("x", std::int32_t{5}, FieldType_8byte);
  const CondPtr wrong_type = Eq("x", std::uint64_t{5}, FieldType_4byte);
  const Bytes k5 = Key(5), k10 = Key(10), k20 = Key(20), k25 = Key(25), k30 = Key(30);
  struct Case {
    const char* what;
    CondPtr cond;
    std::string range;  // Describe() of the bounds
    CondPtr residual;   // the exact record expected, or null
    bool residual_is_and = false;
  };
  const std::string h5 = Hex(k5), h10 = Hex(k10), h20 = Hex(k20), h25 = Hex(k25), h30 = Hex(k30);
  const std::vector<Case> cases = {
      {"Eq", X(Eq, 5), "[" + h5 + " " + h5 + "]", nullptr},
      {"Ge", X(Ge, 5), "[" + h5 + " -", nullptr},
      {"Gt", X(Gt, 5), "(" + h5 + " -", nullptr},
      {"Le", X(Le, 5), "- " + h5 + "]", nullptr},
      {"Lt", X(Lt, 5), "- " + h5 + ")", nullptr},
      {"other column", y3, "- -", y3},
      {"Like", like, "- -", like},
      {"Not", not_x, "- -", not_x},
      {"And()", empty, "- -", empty},
      {"range and residual", And(X(Ge, 10), X(Lt, 20), y3), "[" + h10 + " " + h20 + ")", y3},
      {"Gt then Ge: exclusive wins", And(X(Gt, 5), X(Ge, 5)), "(" + h5 + " -", nullptr},
      {"Ge then Gt: exclusive wins", And(X(Ge, 5), X(Gt, 5)), "(" + h5 + " -", nullptr},
      {"Le then Lt: exclusive wins", And(X(Le, 5), X(Lt, 5)), "- " + h5 + ")", nullptr},
      {"tighter bounds win", And(X(Ge, 5), X(Le, 30), X(Gt, 10), X(Lt, 20)),
       "(" + h10 + " " + h20 + ")", nullptr},
      {"contradiction: start above end", And(X(Eq, 25), X(Gt, 30)), "(" + h30 + " " + h25 + "]",
       nullptr},
      {"nested conjunctions combine", And(And(X(Ge, 10), y3), And(X(Lt, 20))),
       "[" + h10 + " " + h20 + ")", y3},
      {"two residuals stay a conjunction", And(X(Ge, 10), y3, like), "[" + h10 + " -", nullptr,
       true},
      // Values that cannot be an exact key stay in the residual and give no bound.
      {"wrong value kind", wrong_kind, "- -", wrong_kind},
      {"comparison typed unlike the column", wrong_type, "- -", wrong_type},
      {"wrong kind inside a conjunction", And(wrong_kind, X(Lt, 20)), "- " + h20 + ")", wrong_kind},
  };
  for (const Case& c : cases) {
    const KeyRange r = condToRange(c.cond, "x", FieldType_8byte);
    EXPECT_EQ(Describe(r), c.range) << c.what;
    if (c.residual_is_and) {
      ASSERT_NE(r.remaining, nullptr) << c.what;
      ASSERT_EQ(r.remaining->kind(), CondKind::kAnd) << c.what;
      const auto& parts = static_cast<const AndCondition&>(*r.remaining).Conditions;
      EXPECT_EQ(parts, (std::vector<CondPtr>{y3, like})) << c.what;
    } else {
      EXPECT_EQ(r.remaining, c.residual) << c.what;
    }
  }
  // The inclusive flags that belong to no key: a conjunction sets them, a lone bound does not.
  EXPECT_TRUE(condToRange(And(X(Ge, 5)), "x", FieldType_8byte).endInclusive);
  EXPECT_FALSE(condToRange(X(Ge, 5), "x", FieldType_8byte).endInclusive);
  EXPECT_TRUE(condToRange(And(X(Le, 5)), "x", FieldType_8byte).startInclusive);
  EXPECT_FALSE(condToRange(X(Le, 5), "x", FieldType_8byte).startInclusive);
}

TEST(QueryPlan, ByteStringLongerThanTheColumnWidensTheBoundAndStaysInTheFilter) {
  // "ab", 14 zero bytes, "x" is longer than a 16-byte column: its key ("ab" and 14 zeros) equals
  // the key of a stored "ab", which orders below the value. The bound must be inclusive, and the
  // filter must decide.
  const CondPtr lt = Lt("name", ByteString{"ab" + std::string(14, '\0') + "x"}, FieldType_16byte);
  const std::string value(20, 'q');
  const CondPtr eq = Eq("name", ByteString{value}, FieldType_16byte);
  const KeyRange r = condToRange(lt, "name", FieldType_16byte);
  ASSERT_TRUE(r.endKey);
  EXPECT_EQ(r.endKey->size(), 16u);
  EXPECT_TRUE(r.endInclusive);
  EXPECT_EQ(r.remaining, lt);
  const KeyRange e = condToRange(eq, "name", FieldType_16byte);
  const std::string q16 = Hex(Bytes(16, std::byte{'q'}));
  EXPECT_EQ(Describe(e), "[" + q16 + " " + q16 + "]");
  EXPECT_EQ(e.remaining, eq);
  // Trailing zeros do not count: a value that fits once they are gone is exact.
  const CondPtr fits = Eq("name", ByteString{"ab" + std::string(30, '\0')}, FieldType_16byte);
  EXPECT_EQ(condToRange(fits, "name", FieldType_16byte).remaining, nullptr);
  // Text values are no keys at all.
  const CondPtr text = Eq("name", std::string("ab"), FieldType_16byte);
  EXPECT_FALSE(condToRange(text, "name", FieldType_16byte).HasBound());
}

TEST(QueryPlan, ChoosesByDirectoryOrderAndThePrimaryRule) {
  Plans p;
  p.Index("ix", IndexTypeBTree, 1);
  p.Index("iy", IndexTypeBTree, 2);
  const CondPtr y3 = Eq("y", std::uint64_t{3}, FieldType_8byte);
  const CondPtr cond = And(X(Ge, 10), X(Lt, 20), y3);

  // No filter: no plan, even with sort keys.
  EXPECT_FALSE(Query(*p.t).OrderBy("x").buildScanPlan());

  auto plan = p.Plan(cond);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->meta->Name(), "ix");
  EXPECT_FALSE(plan->isPrimary);
  EXPECT_EQ(plan->startKey, Key(10));
  EXPECT_TRUE(plan->startInclusive);
  EXPECT_EQ(plan->endKey, Key(20));
  EXPECT_FALSE(plan->endInclusive);
  EXPECT_EQ(plan->remainingCond, y3);

  // With y's index first in the directory, y is used and x's bounds stay as the filter.
  Plans q;
  q.Index("iy", IndexTypeBTree, 2);
  q.Index("ix", IndexTypeBTree, 1);
  plan = q.Plan(cond);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->meta->Name(), "iy");
  EXPECT_EQ(plan->startKey, Key(3));
  EXPECT_EQ(plan->endKey, Key(3));
  EXPECT_TRUE(plan->startInclusive && plan->endInclusive);
  ASSERT_NE(plan->remainingCond, nullptr);
  ASSERT_EQ(plan->remainingCond->kind(), CondKind::kAnd);
  const auto& parts = static_cast<const AndCondition&>(*plan->remainingCond).Conditions;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], static_cast<const AndCondition&>(*cond).Conditions[0]);
  EXPECT_EQ(parts[1], static_cast<const AndCondition&>(*cond).Conditions[1]);

  // A primary index placed after a usable secondary one still takes over.
  q.Index("pk", IndexTypePrimary, 0);
  plan = q.Plan(And(Eq("_id", std::uint64_t{7}, FieldType_8byte), y3));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->meta->Name(), "pk");
  EXPECT_TRUE(plan->isPrimary);

  // No plan: negations, patterns, an empty conjunction, a column no index covers.
  EXPECT_FALSE(p.Plan(Not(X(Eq, 5))));
  EXPECT_FALSE(p.Plan(Like("x", "1%")));
  EXPECT_FALSE(p.Plan(And()));
  EXPECT_FALSE(p.Plan(Eq("t", std::uint64_t{5}, FieldType_8byte)));
}

TEST(QueryPlan, DisjunctionIsAUnionOfRangesOnlyWhenEverySideHasOne) {
  Plans p;
  p.Index("pk", IndexTypePrimary, 0);
  p.Index("ix", IndexTypeBTree, 1);
  p.Index("iname", IndexTypeStr, 4);
  const CondPtr x1 = X(Eq, 1);
  const CondPtr name_a = Eq("name", ByteString{"a"}, FieldType_32byte);
  const CondPtr id_lt5 = Lt("_id", std::uint64_t{5}, FieldType_8byte);
  const CondPtr y3 = Eq("y", std::uint64_t{3}, FieldType_8byte);  // no index
  struct Case {
    const char* what;
    CondPtr cond;
    std::vector<std::string> ranges;  // the indexes of the union's ranges; empty: no union
    bool planned;
  };
  const std::vector<Case> cases = {
      {"two indexed sides", Or(x1, name_a), {"ix", "iname"}, true},
      {"nested disjunction", Or(x1, Or(name_a, id_lt5)), {"ix", "iname", "pk"}, true},
      {"a side of a conjunction", And(Or(x1, id_lt5), y3), {"ix", "pk"}, true},
      {"a side bounded by its conjunction", Or(And(y3, x1), name_a), {"ix", "iname"}, true},
      {"one side unindexed", Or(x1, y3), {}, false},
      {"one side a pattern", Or(x1, Like("name", "a%")), {}, false},
      {"a null side", Or(x1, CondPtr()), {}, false},
      // No row matches: a range that holds no key (of the first index in directory order).
      {"empty", Or(), {}, true},
      {"a negated disjunction", Not(Or(x1, name_a)), {}, false},
      // A range for the whole conjunction wins over a union.
      {"single range first", And(X(Ge, 10), Or(y3, name_a)), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = p.Plan(c.cond);
    ASSERT_EQ(plan.has_value(), c.planned);
    if (!plan) continue;
    std::vector<std::string> names;
    for (const scanPlan& r : plan->unionOf) {
      EXPECT_FALSE(r.isUnion());
      names.emplace_back(r.meta->Name());
    }
    EXPECT_EQ(names, c.ranges);
    if (plan->isUnion()) {
      EXPECT_EQ(plan->meta, nullptr);
      // Every row of the union is tested against the whole filter, and sort keys always sort.
      EXPECT_EQ(plan->remainingCond, c.cond);
      Query q(*p.t);
      q.Where(c.cond).OrderBy("x");
      EXPECT_TRUE(q.needsSort(q.buildScanPlan()));
    }
  }
  const auto single = p.Plan(And(X(Ge, 10), Or(y3, name_a)));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->meta->Name(), "ix");

  // Rows of a time index are not in row key order: no union, a filtered scan instead, unless
  // the rows are sorted afterwards or only counted.
  TimePlans r;
  r.Index("time", IndexTypeTime, 0);
  r.Index("ix", IndexTypeBTree, 1);
  const CondPtr x_or_t = Or(X(Eq, 1), Eq("t", std::uint64_t{2}, FieldType_8byte));
  EXPECT_FALSE(r.Plan(x_or_t));
  Query sorted(*r.t);
  sorted.Where(x_or_t).OrderBy("x");
  const auto sorted_plan = sorted.buildScanPlan();
  ASSERT_TRUE(sorted_plan);
  EXPECT_TRUE(sorted_plan->isUnion());
  const auto counted = Query(*r.t).Where(x_or_t).buildScanPlan(true);
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->isUnion());
  // Sides on one index column are one range of it, its entries tested against both keys.
  const auto one = r.Plan(Or(X(Eq, 1), X(Eq, 2)));
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->isUnion());
  EXPECT_EQ(one->meta->Name(), "ix");
  EXPECT_EQ(one->startKey, Key(1));
  EXPECT_EQ(one->endKey, Key(2));
  EXPECT_EQ(one->keys.size(), 2u);
  EXPECT_TRUE(one->exact);
}

TEST(QueryPlan, EqualityOnTheKeyColumnGivesAnExactPrimaryPlan) {
  Plans p;
  p.Index("pk_plans", IndexTypePrimary, 0);
  auto plan = p.Plan(Eq("_id", std::uint64_t{42}, FieldType_8byte));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->isPrimary);
  EXPECT_EQ(plan->startKey, Key(42));
  EXPECT_EQ(plan->endKey, Key(42));
  EXPECT_TRUE(plan->startInclusive && plan->endInclusive);
  EXPECT_EQ(plan->remainingCond, nullptr);
  EXPECT_EQ(fieldNameFromMeta(*p.t, *plan->meta), "_id");
  EXPECT_EQ(fieldTypeFromMeta(*p.t, *plan->meta), FieldType_8byte);
}

TEST(QueryPlan, IndexesThatCannotServeTheFilterAreLeftOut) {
  Plans p;
  // A primary-key tree is keyed by row key: on a column that is not an 8-byte number it cannot
  // answer a range of that column's values.
  p.Index("pk_s", IndexTypePrimary, 3);
  EXPECT_FALSE(p.Plan(Eq("s", std::int16_t{1}, FieldType_2byte)));

  // An index whose column was dropped is not used: rows written since have no entry in it.
  Plans q;
  q.Index("ix", IndexTypeBTree, 1);
  ASSERT_TRUE(q.Plan(X(Eq, 5)));
  ASSERT_OK(q.t->DropField("x"));
  EXPECT_FALSE(q.Plan(X(Eq, 5)));

  // A time index hands over rows beyond its bounds: the whole filter is kept for every row.
  TimePlans r;
  r.Index("time", IndexTypeTime, 0);
  const CondPtr cond = And(Ge("t", std::uint64_t{100}, FieldType_8byte), X(Eq, 1));
  auto plan = r.Plan(cond);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->isPrimary);
  EXPECT_EQ(plan->startKey, Key(100));
  EXPECT_EQ(plan->remainingCond, cond);

  // Positions beyond the table's columns give no name and type.
  IndexMeta far;
  far.FieldIDs[0] = 200;
  EXPECT_EQ(fieldNameFromMeta(*r.t, far), "");
  EXPECT_EQ(fieldTypeFromMeta(*r.t, far), 0);

  // A time index on a column that is not the first (CreateIndex refuses one now; a file may
  // hold one made before) reads another column as the time: it is not used.
  Plans old;
  const std::uint8_t t_column[] = {5};
  ASSERT_OK(old.t->indexMeta().CreateIndex("time", IndexTypeTime, t_column));
  EXPECT_FALSE(old.Plan(Ge("t", std::uint64_t{100}, FieldType_8byte)));
}

TEST(QueryPlan, SortIsSkippedOnlyWhereTheIndexGivesTheSortOrder) {
  Plans p;
  p.Index("pk", IndexTypePrimary, 0);
  p.Index("is", IndexTypeBTree, 3);
  p.Index("iname", IndexTypeStr, 4);
  p.Index("cx", IndexTypeCompose, 1);
  struct Case {
    const char* what;
    CondPtr cond;
    std::vector<SortField> keys;
    bool sort;
  };
  const CondPtr id = Ge("_id", std::uint64_t{1}, FieldType_8byte);
  const std::vector<Case> cases = {
      {"no keys", nullptr, {}, false},
      {"full scan with a key", nullptr, {{"_id", false}}, true},
      {"primary, its column", id, {{"_id", true}}, false},
      {"primary, two keys", id, {{"_id", true}, {"x", false}}, true},
      {"primary, another column", id, {{"x", false}}, true},
      // 2-byte keys order by bit pattern, results by signed value.
      {"B-tree on a 2-byte column",
       Ge("s", std::int16_t{1}, FieldType_2byte),
       {{"s", false}},
       true},
      {"B-tree on a text column",
       Ge("name", ByteString{"a"}, FieldType_32byte),
       {{"name", true}},
       false},
      {"compose chain", X(Ge, 1), {{"x", false}}, true},
  };
  for (const Case& c : cases) {
    Query q(*p.t);
    q.Where(c.cond);
    for (const SortField& k : c.keys) q.OrderBy(k.Field, k.Descending);
    EXPECT_EQ(q.needsSort(q.buildScanPlan()), c.sort) << c.what;
  }
  // The time index is primary: it takes the plan, and its rows are sorted.
  TimePlans r;
  r.Index("time", IndexTypeTime, 0);
  Query q(*r.t);
  q.Where(Ge("t", std::uint64_t{1}, FieldType_8byte)).OrderBy("t");
  auto plan = q.buildScanPlan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->meta->Name(), "time");
  EXPECT_TRUE(q.needsSort(plan));
}

TEST(QueryPlan, CompareFieldValuesAndFindFieldValue) {
  struct Case {
    TypedValue a, b;
    int want;
  };
  const Case cases[] = {
      {std::uint8_t{1}, std::uint8_t{200}, -1},
      {std::int16_t{-1}, std::int16_t{5}, -1},  // signed, unlike conditions and keys
      {std::int32_t{7}, std::int32_t{-7}, 1},
      {std::uint64_t{1} << 63, std::uint64_t{1}, 1},
      {ByteString{"ab"}, ByteString{"abc"}, -1},  // a proper prefix first
      {ByteString{"\xff"}, ByteString{"a"}, 1},   // bytes unsigned
      {ByteString{"x"}, ByteString{"x"}, 0},
      {std::string("a"), std::string("b"), 0},  // other kinds are not ordered
      {TypedValue{}, TypedValue{}, 0},
      {std::uint64_t{1}, std::int32_t{2}, 0},  // different kinds
  };
  for (const Case& c : cases) EXPECT_EQ(compareFieldValues(c.a, c.b), c.want) << c.a.index();

  const std::vector<FieldValue> row = {
      {"a", std::uint8_t{1}}, {"b", std::uint8_t{2}}, {"a", std::uint8_t{3}}};
  ASSERT_NE(findFieldValue(row, "a"), nullptr);
  EXPECT_EQ(std::get<std::uint8_t>(*findFieldValue(row, "a")), 1);
  EXPECT_EQ(findFieldValue(row, "c"), nullptr);
}

}  // namespace
}  // namespace vyke::core
