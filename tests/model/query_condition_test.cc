// Building engine conditions from query clauses: operator words, value conversion per column
// type, record member names standing for their columns. Each condition is also run against row
// images built the way an insert builds them, so a condition that can never match shows up.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/catalog_fixture.h"
#include "core/query/condition.h"
#include "core/query/query.h"
#include "model/value_convert.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct Person : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string Dept;
  std::int16_t Small = 0;
  std::int64_t Code = 0;  // a number in a 16-byte column
};
VYKE_MODEL(Person, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Dept, "dept,16byte"),
           (Small, ""), (Code, "16byte"));

class QueryConditionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto model = ParseModel<Person>();
    ASSERT_OK(model);
    auto t = cat_.dir.Create("people", model->CoreFields);
    ASSERT_OK(t);
    table_ = *t;
    core_ = std::make_shared<model_detail::TableCore>(*table_, *model, "people");
  }

  // The row image an insert of `p` writes.
  core::Bytes Row(const Person& p) {
    std::vector<core::FieldValue> values;
    EXPECT_OK(structToFieldValues(&p, core_->model(), nullptr, values));
    return table_->serializeRow(values);
  }

  Result<core::CondPtr> Build(std::string field, std::string op, Value v) {
    model_detail::QueryCore q(core_);
    return q.buildCondition({std::move(field), std::move(op), std::move(v)});
  }

  testing::Catalog cat_;
  core::Table* table_ = nullptr;
  std::shared_ptr<model_detail::TableCore> core_;
};

const core::CompareCondition* AsCompare(const core::CondPtr& c) {
  return dynamic_cast<const core::CompareCondition*>(c.get());
}

TEST_F(QueryConditionTest, EveryOperatorSpellingInAnyCaseSelectsWhatItSays) {
  struct Case {
    std::string op;
    bool (*want)(std::int64_t age);  // the operator's meaning against 25
  };
  const Case cases[] = {
      {"=", [](std::int64_t a) { return a == 25; }},
      {"==", [](std::int64_t a) { return a == 25; }},
      {"eq", [](std::int64_t a) { return a == 25; }},
      {"EQ", [](std::int64_t a) { return a == 25; }},
      {"!=", [](std::int64_t a) { return a != 25; }},
      {"<>", [](std::int64_t a) { return a != 25; }},
      {">", [](std::int64_t a) { return a > 25; }},
      {"gt", [](std::int64_t a) { return a > 25; }},
      {"Gt", [](std::int64_t a) { return a > 25; }},
      {">=", [](std::int64_t a) { return a >= 25; }},
      {"gte", [](std::int64_t a) { return a >= 25; }},
      {"ge", [](std::int64_t a) { return a >= 25; }},
      {"GTE", [](std::int64_t a) { return a >= 25; }},
      {"<", [](std::int64_t a) { return a < 25; }},
      {"lt", [](std::int64_t a) { return a < 25; }},
      {"<=", [](std::int64_t a) { return a <= 25; }},
      {"lte", [](std::int64_t a) { return a <= 25; }},
      {"le", [](std::int64_t a) { return a <= 25; }},
      {"LE", [](std::int64_t a) { return a <= 25; }},
  };
  // Ages around 25, and a negative one: a signed member compares as a signed number.
  const std::int64_t ages[] = {-1, 0, 20, 25, 30};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto cond = Build("Age", c.op, 25);
    ASSERT_OK(cond);
    EXPECT_EQ((*cond)->Fields().front(), "Age");
    for (std::int64_t age : ages) {
      Person p;
      p.Age = age;
      EXPECT_EQ((*cond)->Match(Row(p), *table_), c.want(age)) << "Age " << age;
    }
  }
}

TEST_F(QueryConditionTest, LikeInAnyCaseIsACaseSensitivePattern) {
  Person emp, other;
  emp.Name = "Emp42";
  other.Name = "emp42";
  for (std::string op : {"like", "LIKE", "Like"}) {
    SCOPED_TRACE(op);
    auto cond = Build("Name", op, "Emp%");
    ASSERT_OK(cond);
    ASSERT_EQ((*cond)->kind(), core::CondKind::kLike);
    const auto& like = static_cast<const core::LikeCondition&>(**cond);
    EXPECT_EQ(like.Pattern, "Emp%");
    EXPECT_TRUE(like.CaseSensitive);
    EXPECT_TRUE((*cond)->Match(Row(emp), *table_));
    EXPECT_FALSE((*cond)->Match(Row(other), *table_));
  }
}

TEST_F(QueryConditionTest, ClausesThatCannotBeBuiltFailClearly) {
  struct Case {
    std::string field, op;
    Value value;
    const ErrorKind* want;
  };
  const Case cases[] = {
      {"Age", "~", 1, &ErrUnknownOperator},      {"Age", "", 1, &ErrUnknownOperator},
      {"Age", "equals", 1, &ErrUnknownOperator}, {"Name", "like", 5, &ErrLikeNeedsText},
      {"Age", "=", "twenty", &ErrNotANumber},    {"Age", ">", "", &ErrNotANumber},
      {"Small", "=", "5x", &ErrNotANumber},      {"Age", "like", "1%", &ErrLikeOnNumber},
      {"Small", "LIKE", "%", &ErrLikeOnNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + c.op);
    auto cond = Build(c.field, c.op, c.value);
    ASSERT_FALSE(cond.has_value());
    EXPECT_TRUE(cond.error().Is(*c.want)) << cond.error().Chain();
    EXPECT_TRUE(cond.error().message().starts_with("vyke: ")) << cond.error().message();
  }
}

// The values a clause gives are converted the way an insert converts the record's members, so
// the condition finds the row the record was stored in.
TEST_F(QueryConditionTest, ValuesConvertAsInsertsConvertThem) {
  Person p;
  p.Name = "Ada";
  p.Age = 25;
  p.Dept = "R&D";
  p.Small = -7;
  core::Bytes row = Row(p);
  struct Case {
    std::string field;
    Value value;
    core::FieldType type;
  };
  const Case cases[] = {
      {"Age", 25, core::FieldType_8byte},
      {"Age", "25", core::FieldType_8byte},
      {"Age", std::uint8_t{25}, core::FieldType_8byte},
      {"Age", 25.0, core::FieldType_8byte},
      {"Age", "+25", core::FieldType_8byte},
      {"Small", -7, core::FieldType_2byte},
      {"Small", "-7", core::FieldType_2byte},
      {"Name", "Ada", core::FieldType_32byte},
      {"Name", std::string("Ada"), core::FieldType_32byte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + std::string(c.value.KindName()));
    auto cond = Build(c.field, "=", c.value);
    ASSERT_OK(cond);
    ASSERT_NE(AsCompare(*cond), nullptr);
    EXPECT_EQ(AsCompare(*cond)->Type, c.type);
    EXPECT_TRUE((*cond)->Match(row, *table_));
  }
}

// A number kept in a byte-string column is stored as its 64-bit big-endian bytes; the same number
// given to a condition must become the same bytes, or it would match no row.
TEST_F(QueryConditionTest, NumberOnAByteColumnMatchesTheBytesAnInsertStores) {
  Person p;
  p.Code = 25;
  core::Bytes row = Row(p);
  auto cond = Build("Code", "=", 25);
  ASSERT_OK(cond);
  const auto* cc = AsCompare(*cond);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->Type, core::FieldType_16byte);
  EXPECT_EQ(cc->Value, core::TypedValue(toFixedBytes(std::int64_t{25}, 16)));
  EXPECT_TRUE((*cond)->Match(row, *table_));
  auto other = Build("Code", "=", 26);
  ASSERT_OK(other);
  EXPECT_FALSE((*other)->Match(row, *table_));
}

TEST_F(QueryConditionTest, RecordMemberNameStandsForItsColumn) {
  Person p;
  p.Dept = "R&D";
  core::Bytes row = Row(p);
  for (std::string field : {"Dept", "dept"}) {
    SCOPED_TRACE(field);
    auto cond = Build(field, "eq", "R&D");
    ASSERT_OK(cond);
    const auto* cc = AsCompare(*cond);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->Field, "dept");
    EXPECT_EQ(cc->Type, core::FieldType_16byte);
    EXPECT_TRUE((*cond)->Match(row, *table_));
  }
}

TEST_F(QueryConditionTest, KeyColumnAndUnknownNames) {
  Person p;
  p.ID = 7;
  core::Bytes row = Row(p);
  for (std::string field : {"_id", "ID"}) {
    auto cond = Build(field, "=", 7);
    ASSERT_OK(cond);
    EXPECT_EQ(AsCompare(*cond)->Field, "_id");
    EXPECT_TRUE((*cond)->Match(row, *table_));
  }
  // A name neither the table nor the record has fails, naming it, with every operator.
  for (std::string op : {"=", "!=", "<", "like"}) {
    auto cond = Build("Nmae", op, "Ada");
    ASSERT_FALSE(cond.has_value()) << op;
    EXPECT_TRUE(cond.error().Is(ErrUnknownColumn)) << cond.error().message();
    EXPECT_EQ(cond.error().message(), "vyke: where: table people has no column Nmae");
  }
}

// The column's type in the table wins over the record's annotation: a column stored 16 bytes wide
// keeps that width when the record now says 32.
TEST_F(QueryConditionTest, FieldTypeComesFromTheTableFirst) {
  model_detail::QueryCore q(core_);
  EXPECT_EQ(q.findFieldType("dept"), core::FieldType_16byte);
  EXPECT_EQ(q.findFieldType("Dept"), core::FieldType_16byte);  // record member name
  EXPECT_EQ(q.findFieldType("Small"), core::FieldType_2byte);
  EXPECT_EQ(q.findFieldType("missing"), core::FieldType_8byte);
  ASSERT_OK(table_->DropField("Small"));
  ASSERT_OK(table_->AddField(core::FieldInfo{core::FieldType_4byte, "Small"}));
  // A revived column keeps its stored type.
  EXPECT_EQ(q.findFieldType("Small"), core::FieldType_2byte);
}

TEST_F(QueryConditionTest, CoreQueryJoinsClausesLeftDeepAndPassesOrderLimitOffset) {
  model_detail::QueryCore q(core_);
  q.addWhere("Age", ">=", 18);
  q.addWhere("Dept", "=", "R&D");
  q.addWhere("Name", "like", "A%");
  q.addOrder("Dept", true);
  q.addOrder("Age", false);
  q.setLimit(10);
  q.setOffset(5);
  auto built = q.buildCoreQuery();
  ASSERT_OK(built);
  // And(And(c1, c2), c3)
  const core::CondPtr& top = built->whereCond();
  ASSERT_EQ(top->kind(), core::CondKind::kAnd);
  const auto& outer = static_cast<const core::AndCondition&>(*top).Conditions;
  ASSERT_EQ(outer.size(), 2u);
  ASSERT_EQ(outer[0]->kind(), core::CondKind::kAnd);
  EXPECT_EQ(outer[1]->kind(), core::CondKind::kLike);
  const auto& inner = static_cast<const core::AndCondition&>(*outer[0]).Conditions;
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0]->Fields().front(), "Age");
  EXPECT_EQ(inner[1]->Fields(), std::vector<std::string>{"dept"});
  ASSERT_EQ(built->orderBys().size(), 2u);
  EXPECT_EQ(built->orderBys()[0].Field, "dept");  // the member name stands for its column
  EXPECT_TRUE(built->orderBys()[0].Descending);
  EXPECT_EQ(built->orderBys()[1].Field, "Age");
  EXPECT_FALSE(built->orderBys()[1].Descending);
  EXPECT_EQ(built->limit(), 10);
  EXPECT_EQ(built->offset(), 5);

  // One clause stands alone; none leaves the filter empty; negative limits (no limit) and offsets
  // are not passed on.
  model_detail::QueryCore one(core_);
  one.addWhere("Age", "=", 1);
  one.setLimit(-3);
  one.setOffset(-1);
  auto single = one.buildCoreQuery();
  ASSERT_OK(single);
  EXPECT_EQ(single->whereCond()->kind(), core::CondKind::kEq);
  EXPECT_LT(single->limit(), 0);
  EXPECT_EQ(single->offset(), 0);
  one.setLimit(0);
  auto zero = one.buildCoreQuery();
  ASSERT_OK(zero);
  EXPECT_EQ(zero->limit(), 0);
  auto none = model_detail::QueryCore(core_).buildCoreQuery();
  ASSERT_OK(none);
  EXPECT_EQ(none->whereCond(), nullptr);

  // A clause that cannot be built fails the whole query.
  one.addWhere("Name", "like", 3);
  auto bad = one.buildCoreQuery();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrLikeNeedsText));
}

}  // namespace
}  // namespace vyke
