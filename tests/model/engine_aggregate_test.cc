// Chosen columns, aggregates and groups through the engine level and the record layer, and
// records declared over some of a table's columns (UseView).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/mem_fs.h"
#include "support/test_util.h"
#include "vyke/engine.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct Event : BaseModel {
  std::int64_t Kind = 0;
  std::int64_t Value = 0;
  std::string Source;
  // Value, Narrow and Source are the columns the aggregate tests fold, and Kind is the one they
  // group by.
  std::int32_t Narrow = 0;  // a 32-bit member in an 8-byte column
};
VYKE_MODEL(Event, (BaseModel), (Kind, "8byte"), (Value, "8byte"), (Source, "32byte"),
           (Narrow, "8byte"));

// The same table seen through two of its columns.
struct EventValue : BaseModel {
  std::string Source;
  std::int64_t Value = 0;
};
VYKE_MODEL(EventValue, (BaseModel), (Source, "32byte"), (Value, "8byte"));

struct Missing : BaseModel {
  std::int64_t Nowhere = 0;
};
VYKE_MODEL(Missing, (BaseModel), (Nowhere, "8byte"));

class AggregateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database lives in fs_, an in-memory file system, so no file is left on disk. fs_ is
    // declared before db_, so it is destroyed after the handle that uses it.
    auto db = DB::Open("db", core::DBOptions{.fs = &fs_});
    ASSERT_OK(db);
    db_.emplace(std::move(db).value());
    // With the automatic commit off, no timer commit runs while a test is working.
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    auto t = UseTable<Event>(*db_, "events");
    ASSERT_OK(t);
    events_.emplace(std::move(t).value());
    // kind 1: -5, 7, 10 (from a), kind 2: INT64_MIN (from b), kind 3: 4 (from "")
    const struct {
      std::int64_t kind, value;
      const char* source;
    } rows[] = {{1, -5, "a"}, {2, INT64_MIN, "b"}, {1, 7, "a"}, {3, 4, ""}, {1, 10, "c"}};
    for (const auto& r : rows) {
      Event e;
      e.Kind = r.kind;
      e.Value = r.value;
      e.Source = r.source;
      // Narrow holds -Kind for each row: -1, -2, -1, -3, -1. Its maximum is therefore -1.
      e.Narrow = static_cast<std::int32_t>(-r.kind);
      ASSERT_OK(events_->Insert(e));
    }
  }
  // Shows an unsigned result with a "u" suffix, so a sum taken as unsigned can be told from a
  // signed one. Text is shown in quotes and an empty result as "null".
  static std::string Show(const AggValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return "null";
    if (const auto* x = std::get_if<std::int64_t>(&v)) return std::to_string(*x);
    if (const auto* x = std::get_if<std::uint64_t>(&v)) return std::to_string(*x) + "u";
    if (const auto* x = std::get_if<double>(&v)) return std::to_string(*x);
    return "'" + std::get<std::string>(v) + "'";
  }
  // Writes one line per row: the group values, a bar, then the aggregate values. A query without
  // GroupBy gives a line that begins with the bar.
  static std::string Show(const std::vector<AggRow>& rows) {
    std::string out;
    for (const AggRow& r : rows) {
      for (const AggValue& v : r.group) out += Show(v) + " ";
      out += "|";
      for (const AggValue& v : r.values) out += " " + Show(v);
      out += "\n";
    }
    return out;
  }

  testing::MemFileSystem fs_;
  std::optional<DB> db_;
  std::optional<Table<Event>> events_;
};

TEST_F(AggregateTest, TypedAggregatesReadNumbersAsTheirMembers) {
  // Value is an int64_t member: signed, although its column is an unsigned 8-byte one; Narrow is
  // 32 bits wide in an 8-byte column.
  auto q = events_->Where("Kind", "=", 1);
  // The kind 1 values are -5, 7 and 10, which sum to 12.
  auto sum = q.Sum("Value");
  ASSERT_OK(sum);
  EXPECT_EQ(Show(*sum), "12");
  // The minimum is the kind 2 row's INT64_MIN. It comes back as the signed value of the int64_t
  // member.
  auto min = events_->All().Min("Value");
  ASSERT_OK(min);
  EXPECT_EQ(Show(*min), std::to_string(INT64_MIN));
  auto max = events_->All().Max("Narrow");
  ASSERT_OK(max);
  EXPECT_EQ(Show(*max), "-1");
  // The average is 12 / 3 = 4.0, returned as a double.
  auto avg = q.Avg("Value");
  ASSERT_OK(avg);
  EXPECT_EQ(std::get<double>(*avg), 4.0);
  // Text compares as strings, so "c" is above "b", "a" and "".
  auto text = events_->All().Max("Source");
  ASSERT_OK(text);
  EXPECT_EQ(Show(*text), "'c'");
  // Over no rows: empty, and the count 0.
  auto none = events_->Where("Kind", "=", 99).Aggregate({Agg::Count(), Agg::Sum("Value")});
  ASSERT_OK(none);
  // Over no rows, Count gives 0 and Sum gives no value (monostate).
  EXPECT_EQ(Show(*none), "| 0 null\n");
}

TEST_F(AggregateTest, GroupsComeInOrderOfTheirValues) {
  // Groups come in Kind order 1, 2, 3. Kind 1 has count 3, sum 12, smallest Source 'a' and largest
  // Value 10.
  auto rows = events_->All().GroupBy("Kind").Aggregate(
      {Agg::Count(), Agg::Sum("Value"), Agg::Min("Source"), Agg::Max("Value")});
  ASSERT_OK(rows);
  EXPECT_EQ(Show(*rows), "1 | 3 12 'a' 10\n" + std::string("2 | 1 ") + std::to_string(INT64_MIN) +
                             " 'b' " + std::to_string(INT64_MIN) + "\n3 | 1 4 '' 4\n");
  // Value > 0 keeps 7 ('a'), 4 ('') and 10 ('c'). The empty string sorts first.
  auto by_source = events_->Where("Value", ">", 0).GroupBy("Source").Aggregate({Agg::Count()});
  ASSERT_OK(by_source);
  EXPECT_EQ(Show(*by_source), "'' | 1\n'a' | 1\n'c' | 1\n");
  // Limit and offset pick the rows before they are folded (the rows Find returns, sorted as the
  // members sort: signed).
  auto two = events_->All().OrderBy("Value").Offset(1).Limit(2).Sum("Value");
  ASSERT_OK(two);
  EXPECT_EQ(Show(*two), "-1");
  // Descending, the first two values are 10 and 7, so their minimum is 7.
  auto top = events_->All().OrderBy("Value", /*desc=*/true).Limit(2).Aggregate({Agg::Min("Value")});
  ASSERT_OK(top);
  EXPECT_EQ(Show(*top), "| 7\n");
}

TEST_F(AggregateTest, ErrorsAreRefusalsNeverWrongNumbers) {
  struct Case {
    const char* name;
    Result<AggValue> got;
    const ErrorKind* kind;
  };
  Event big;
  big.Kind = 2;
  big.Value = -1;  // INT64_MIN - 1 does not fit
  ASSERT_OK(events_->Insert(big));
  // Each query runs here, as the array is built. The loop below only checks the stored results.
  Case cases[] = {
      {"sum below int64", events_->Where("Kind", "=", 2).Sum("Value"), &ErrSumOverflow},
      {"sum of text", events_->All().Sum("Source"), &ErrAggregateOnText},
      {"avg of text", events_->All().Avg("Source"), &ErrAggregateOnText},
      {"unknown column", events_->All().Max("Nope"), &ErrUnknownColumn},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(c.got.error().Is(*c.kind)) << c.got.error().Chain();
  }
  // An unsigned 8-byte column at the engine level: 2^64 - 1 fits, one more does not.
  auto t = engine::Table::Open(*db_, "events");
  ASSERT_OK(t);
  // An 8byte column read at the engine level holds unsigned numbers.
  const engine::Column cols[] = {{"n", "8byte"}};
  auto u = engine::Table::Create(*db_, "u", cols);
  ASSERT_OK(u);
  // (UINT64_MAX - 1) + 1 = UINT64_MAX, the largest sum that fits.
  ASSERT_OK(u->Insert({{"n", std::uint64_t{UINT64_MAX - 1}}}));
  ASSERT_OK(u->Insert({{"n", std::uint64_t{1}}}));
  auto fits = u->All().Sum("n");
  ASSERT_OK(fits);
  EXPECT_EQ(Show(*fits), std::to_string(UINT64_MAX) + "u");
  // This third row makes the total UINT64_MAX + 1, so the sum is refused with ErrSumOverflow.
  ASSERT_OK(u->Insert({{"n", std::uint64_t{1}}}));
  auto over = u->All().Sum("n");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrSumOverflow));
}

TEST_F(AggregateTest, GroupsPastTheLimitFailClearly) {
  const engine::Column cols[] = {{"n", "8byte"}};
  auto u = engine::Table::Create(*db_, "many", cols);
  ASSERT_OK(u);
  // The column gets kMaxGroups + 1 distinct values, 0 to kMaxGroups. Filtering on n < kMaxGroups
  // gives exactly kMaxGroups groups, which is allowed. The query over all rows needs one group
  // more and is refused.
  for (std::uint64_t i = 0; i <= kMaxGroups; ++i) ASSERT_OK(u->Insert({{"n", i}}));
  auto at_limit = u->Where("n", "<", kMaxGroups).GroupBy("n").Aggregate({Agg::Count()});
  ASSERT_OK(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxGroups);
  auto past = u->All().GroupBy("n").Aggregate({Agg::Count()});
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(ErrTooManyGroups)) << past.error().Chain();
}

TEST_F(AggregateTest, EngineSelectReturnsOnlyTheChosenColumnsInTheirOrder) {
  auto t = engine::Table::Open(*db_, "events");
  ASSERT_OK(t);
  // Only the kind 3 row matches. Its columns come back in the order asked for, Source before
  // Value, not in the table's order.
  auto rows = t->Where("Kind", "=", 3).Select({"Source", "Value"}).Find();
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_EQ((*rows)[0].size(), 2u);
  EXPECT_EQ((*rows)[0][0].FieldName, "Source");
  EXPECT_EQ((*rows)[0][1].FieldName, "Value");
  EXPECT_EQ(std::get<std::uint64_t>((*rows)[0][1].Value), 4u);
  // One unknown name in the selection makes the whole query fail.
  auto bad = t->All().Select({"Source", "Nope"}).Find();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrUnknownColumn));
}

TEST_F(AggregateTest, ASmallerRecordReadsSomeColumnsAndChangesNothing) {
  auto view = UseView<EventValue>(*db_, "events");
  ASSERT_OK(view);
  // Value > 5 matches row 3 (7, "a") and row 5 (10). OrderBy puts them in that order.
  auto found = view->Where("Value", ">", 5).OrderBy("Value").Find();
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Source, "a");
  EXPECT_EQ((*found)[0].Value, 7);
  EXPECT_EQ((*found)[1].ID, 5u);
  // The table keeps every column; writes through the view are refused.
  auto cols = engine::Table::Open(*db_, "events");
  ASSERT_OK(cols);
  auto columns = cols->Columns();
  ASSERT_OK(columns);
  // The five columns are _id, Kind, Value, Source and Narrow. Opening the view did not remove the
  // columns the view leaves out.
  EXPECT_EQ(columns->size(), 5u);
  EventValue e;
  Status st = view->Insert(e);
  EXPECT_TRUE(!st && st.error().Is(core::ErrReadOnly));
  // Missing names the column Nowhere, which "events" does not have.
  auto missing = UseView<Missing>(*db_, "events");
  EXPECT_TRUE(!missing && missing.error().Is(ErrUnknownColumn));
  auto absent = UseView<EventValue>(*db_, "nothing");
  EXPECT_TRUE(!absent && absent.error().Is(engine::ErrNoSuchTable));
}

}  // namespace
}  // namespace vyke
