// The engine level (vyke/engine.h): tables from column descriptions, rows as named engine values,
// secondary indexes and queries, checked through reopening, against the record layer, and
// against results the test computes itself.
#include "vyke/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/db_fixture.h"

namespace vyke::engine {
namespace {

using core::ByteString;
using core::FieldValue;
using testing::OpenDb;
using testing::TempDbPath;

// A record of the shape an engine table has: the key column "_id", then its columns.
struct Item : BaseModel {
  std::string Name;
  std::uint64_t Price = 0;
  std::int32_t Temp = 0;
};
// Each tag gives the column name, then its type. The record's columns therefore match kItemColumns
// name for name.
VYKE_MODEL(Item, (BaseModel), (Name, "name,32byte"), (Price, "price,8byte"), (Temp, "temp,4byte"));

// The key column "_id" is not listed. Columns() reports it first, as an 8byte column.
const Column kItemColumns[] = {{"name", "32byte"}, {"price", "8byte"}, {"temp", "4byte"}};

// These helpers dereference ValueOf and use std::get without checks. The row must have the column,
// holding exactly the named type, or std::get throws bad_variant_access.
std::uint64_t PriceOf(const Row& row) { return std::get<std::uint64_t>(*ValueOf(row, "price")); }
std::int32_t TempOf(const Row& row) { return std::get<std::int32_t>(*ValueOf(row, "temp")); }
std::uint64_t KeyOf(const Row& row) { return std::get<std::uint64_t>(*ValueOf(row, "_id")); }

// "column=value ..." of every value of the row, for comparing rows with readable failures.
std::string Show(const Row& row) {
  std::string out;
  for (const FieldValue& v : row) {
    out += std::string(v.FieldName) + "=";
    // Writes each value in a form that shows its kind: "none" for no value, single quotes for
    // ByteString, double quotes for std::string, digits for numbers. Two rows then show the same
    // text only if their values also agree in kind.
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>) {
            out += "none";
          } else if constexpr (std::is_same_v<X, ByteString>) {
            out += "'" + x.bytes + "'";
          } else if constexpr (std::is_same_v<X, std::string>) {
            out += "\"" + x + "\"";
          } else {
            out += std::to_string(x);
          }
        },
        v.Value);
    out += " ";
  }
  return out;
}

// A fresh database with the table "items" (kItemColumns), the automatic commit off.
class EngineItems : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened through OpenDb with the automatic commit off, so rows are committed only by an
    // explicit Commit or Close.
    auto opened = OpenDb(path_.path());
    ASSERT_OK(opened);
    db_.emplace(std::move(opened).value());
    auto made = Table::Create(*db_, "items", kItemColumns);
    ASSERT_OK(made);
    items_.emplace(*made);
  }

  // path_ is declared before db_, so the handle is destroyed before TempDbPath removes the file.
  TempDbPath path_;
  std::optional<DB> db_;
  std::optional<Table> items_;
};
using EngineTable = EngineItems;
using EngineQuery = EngineItems;

TEST_F(EngineTable, RowsKeepTheirValuesThroughUpdateDeleteAndReopen) {
  // One column of each width, a fixed 32-byte text column and a dynamic one, so every stored form
  // is read back after reopening.
  const Column columns[] = {{"flag", "1byte"}, {"small", "2byte"}, {"mid", "4byte"},
                            {"big", "8byte"},  {"name", "32byte"}, {"tag", "dynamic"}};
  std::uint64_t k1 = 0, k2 = 0, k3 = 0;
  {
    DB& db = *db_;
    auto t = Table::Create(db, "things", columns);
    ASSERT_OK(t);
    // Insert returns the new key: 1, 2 and 3 on this fresh table.
    auto a = t->Insert({{"flag", std::uint8_t{255}},
                        {"small", std::int16_t{-300}},
                        {"mid", std::int32_t{-70000}},
                        {"big", std::uint64_t{18446744073709551615u}},
                        {"name", "first"},
                        {"tag", "twelve bytes"}});
    // Rows b and c name only some columns. The others read back as 0, as the check of "small" on
    // row 2 shows.
    auto b = t->Insert({{"name", "second"}, {"big", std::uint64_t{2}}});
    auto c = t->Insert({{"name", "third"}, {"big", std::uint64_t{3}}});
    ASSERT_OK(a);
    ASSERT_OK(b);
    ASSERT_OK(c);
    k1 = *a, k2 = *b, k3 = *c;
    EXPECT_EQ(k1, 1u);
    EXPECT_EQ(k2, 2u);
    // Only the given column changes; the others keep the values they had.
    ASSERT_OK(t->Update(k2, {{"mid", std::int32_t{42}}}));
    ASSERT_OK(t->Delete(k3));
    // Closing commits the writes, so the reopened handle sees the update and the delete.
    ASSERT_OK(db.Close());
  }
  auto opened = OpenDb(path_.path());
  ASSERT_OK(opened);
  DB& db = *opened;
  auto t = Table::Open(db, "things");
  ASSERT_OK(t);
  auto cols = t->Columns();
  ASSERT_OK(cols);
  // The expected column list is "_id" (8byte) first, then the declared columns in their order.
  std::vector<Column> want{{"_id", "8byte"}};
  want.insert(want.end(), std::begin(columns), std::end(columns));
  EXPECT_EQ(*cols, want);

  auto first = t->Find(k1);
  ASSERT_OK(first);
  EXPECT_EQ(*ValueOf(*first, "_id"), core::TypedValue(k1));
  EXPECT_EQ(*ValueOf(*first, "flag"), core::TypedValue(std::uint8_t{255}));
  EXPECT_EQ(*ValueOf(*first, "small"), core::TypedValue(std::int16_t{-300}));
  EXPECT_EQ(*ValueOf(*first, "mid"), core::TypedValue(std::int32_t{-70000}));
  EXPECT_EQ(*ValueOf(*first, "big"), core::TypedValue(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(TextOf(*first, "name"), "first");
  EXPECT_EQ(TextOf(*first, "tag"), "twelve bytes");

  auto second = t->Find(k2);
  ASSERT_OK(second);
  EXPECT_EQ(TextOf(*second, "name"), "second");
  EXPECT_EQ(*ValueOf(*second, "big"), core::TypedValue(std::uint64_t{2}));
  EXPECT_EQ(*ValueOf(*second, "mid"), core::TypedValue(std::int32_t{42}));
  EXPECT_EQ(*ValueOf(*second, "small"), core::TypedValue(std::int16_t{0}));

  auto gone = t->Find(k3);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrRecordNotFound)) << gone.error().Chain();
  auto n = t->Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  // 8byte columns hold unsigned numbers: the largest one is above 2, not below 0.
  auto above = t->Where("big", ">", 2).Find();
  ASSERT_OK(above);
  ASSERT_EQ(above->size(), 1u);
  EXPECT_EQ(KeyOf(above->front()), k1);
  // A row read, changed and given back is stored as it is.
  Row row = *second;
  *std::find_if(row.begin(), row.end(), [](const FieldValue& v) { return v.FieldName == "name"; }) =
      FieldValue{"name", "renamed"};
  ASSERT_OK(t->Update(k2, row));
  auto renamed = t->Find(k2);
  ASSERT_OK(renamed);
  EXPECT_EQ(TextOf(*renamed, "name"), "renamed");
  EXPECT_EQ(*ValueOf(*renamed, "mid"), core::TypedValue(std::int32_t{42}));
  ASSERT_OK(db.Close());
}

TEST_F(EngineTable, IsTheTableOfARecordWithBaseModel) {
  DB& db = *db_;
  Table* t = &*items_;
  // Unsigned literals are accepted for the 8byte price column. A plain int is refused with
  // ErrValueKind, as one of the refused cases shows.
  ASSERT_OK(t->Insert({{"name", "plum"}, {"price", 150u}, {"temp", std::int32_t{-4}}}));
  auto typed = UseTable<Item>(db, "items");
  ASSERT_OK(typed);
  auto plum = typed->Find(1);
  ASSERT_OK(plum);
  EXPECT_EQ(plum->Name, "plum");
  EXPECT_EQ(plum->Price, 150u);
  EXPECT_EQ(plum->Temp, -4);
  Item pear;
  pear.Name = "pear";
  pear.Price = 80;
  // Insert sets pear.ID, which is then used to find the same row at the engine level.
  ASSERT_OK(typed->Insert(pear));
  auto row = t->Find(pear.ID);
  ASSERT_OK(row);
  EXPECT_EQ(TextOf(*row, "name"), "pear");
  EXPECT_EQ(PriceOf(*row), 80u);
  ASSERT_OK(db.Close());
}

// The record of "items" with two columns more: opening its table adds them.
struct ItemPlus : BaseModel {
  std::string Name;
  std::uint64_t Price = 0;
  std::int32_t Temp = 0;
  std::uint64_t Stock = 0;
  std::string Note;
};
VYKE_MODEL(ItemPlus, (BaseModel), (Name, "name,32byte"), (Price, "price,8byte"),
           (Temp, "temp,4byte"), (Stock, "stock,8byte"), (Note, "note,16byte"));

// A row stored before columns were added comes back with every column, the added ones 0 or
// empty, however it is read; a row stored after keeps its values.
TEST_F(EngineTable, RowsStoredBeforeAColumnWasAddedComeBackWithIt) {
  ASSERT_OK(items_->Insert({{"name", "plum"}, {"price", 150u}, {"temp", std::int32_t{-4}}}));
  // Opening the table for ItemPlus adds stock and note after plum was stored.
  ASSERT_OK(UseTable<ItemPlus>(*db_, "items"));
  // Opened again after the columns were added, so this handle's column list includes them.
  auto t = Table::Open(*db_, "items");
  ASSERT_OK(t);
  // temp is left out, so the fig row stores 0 for it.
  ASSERT_OK(t->Insert({{"name", "fig"}, {"price", 90u}, {"stock", 5u}, {"note", "ripe"}}));
  auto columns = t->Columns();
  ASSERT_OK(columns);
  std::string names;
  for (const Column& c : *columns) names += c.name + " ";
  ASSERT_EQ(names, "_id name price temp stock note ");
  // Checks one row. Every row must list all six columns in table order. Key 1 (plum, stored before
  // the add) has stock 0 and empty note, and key 2 (fig) has 5 and "ripe".
  const auto check = [&](const Row& row, const char* how) {
    std::string got;
    for (const FieldValue& v : row) got += std::string(v.FieldName) + " ";
    EXPECT_EQ(got, names) << how << ": " << Show(row);
    const std::uint64_t key = KeyOf(row);
    EXPECT_EQ(std::get<std::uint64_t>(*ValueOf(row, "stock")), key == 1 ? 0u : 5u) << how;
    EXPECT_EQ(TextOf(row, "note"), key == 1 ? "" : "ripe") << how;
    EXPECT_EQ(PriceOf(row), key == 1 ? 150u : 90u) << how;
  };
  auto one = t->Find(1);
  ASSERT_OK(one);
  check(*one, "Find");
  auto all = t->All().Find();
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  for (const Row& row : *all) check(row, "All().Find()");
  // price >= 0 holds for every row. This checks that the filtered path also fills in the added
  // columns.
  auto some = t->Where("price", ">=", 0).Find();
  ASSERT_OK(some);
  ASSERT_EQ(some->size(), 2u);
  for (const Row& row : *some) check(row, "Where().Find()");
  ASSERT_OK(db_->Close());
}

// A read transaction opens engine tables too: it sees the last commit, not the writes after it,
// and refuses writes of its own.
TEST_F(EngineTable, ReadTransactionSeesTheLastCommitAndWritesNothing) {
  Table& t = *items_;
  ASSERT_OK(t.Insert({{"name", "plum"}, {"price", 150u}}));
  // Commits plum, so the read transaction begun next sees it.
  ASSERT_OK(db_->Commit());
  auto reader = db_->BeginRead();
  ASSERT_OK(reader);
  // pear is written after the read transaction began and is not committed.
  ASSERT_OK(t.Insert({{"name", "pear"}, {"price", 80u}}));
  auto seen = Table::Open(*reader, "items");
  ASSERT_OK(seen);
  auto rows = seen->Where("price", "<", 1000).Find();
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(TextOf(rows->front(), "name"), "plum");
  auto write = seen->Insert({{"name", "fig"}});
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Is(core::ErrReadOnly)) << write.error().Chain();
  ASSERT_OK(reader->Close());
  // Once the reader is closed, the writing handle counts both rows.
  auto n = t.Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
}

// Each refused call names its error kind, and none of them leaves anything behind: the table
// keeps exactly the row it had, and no table or index appears.
TEST_F(EngineTable, RefusesEachBadCallWithItsKindAndChangesNothing) {
  DB& db = *db_;
  Table& t = *items_;
  ASSERT_OK(t.Insert({{"name", "plum"}, {"price", 150u}}));
  ASSERT_OK(t.CreateIndex("by_price", {"price"}));
  // 33 characters, one more than a 32byte column or an index name takes.
  const std::string long_name(33, 'x');
  // "8bytes" is not a known type word.
  const Column bad_type[] = {{"a", "8bytes"}};
  const Column id_column[] = {{"_id", "8byte"}};
  struct Case {
    const char* what;
    std::function<Status()> call;
    const ErrorKind& kind;
  };
  // Turns a Result into a Status that keeps the error, so calls of every return type fit one table
  // of cases.
  auto status = [](auto r) -> Status {
    if (r) return OkStatus();
    return std::move(r).error();
  };
  // clang-format off
  const Case cases[] = {
      {"unknown type word", [&] { return status(Table::Create(db, "t2", bad_type)); },
       core::ErrInvalidFieldType},
      {"table exists", [&] { return status(Table::Create(db, "items", kItemColumns)); },
       core::ErrTableExists},
      {"column named _id", [&] { return status(Table::Create(db, "t3", id_column)); },
       core::ErrFieldExists},
      {"table name too long",
       [&] { return status(Table::Create(db, "twenty_two_bytes_long_", kItemColumns)); },
       ErrTableNameTooLong},
      {"no such table", [&] { return status(Table::Open(db, "nothing")); }, ErrNoSuchTable},
      {"unknown column", [&] { return status(t.Insert({{"colour", "red"}})); }, ErrUnknownColumn},
      {"column twice", [&] { return status(t.Insert({{"price", 1u}, {"price", 2u}})); },
       ErrDuplicateColumn},
      {"text too long", [&] { return status(t.Insert({{"name", long_name}})); },
       core::ErrValueTooLong},
      {"int for 8byte", [&] { return status(t.Insert({{"price", 5}})); }, core::ErrValueKind},
      {"wrong key value", [&] { return status(t.Insert({{"_id", 7u}})); },
       core::ErrKeyColumnMismatch},
      {"update too long", [&] { return t.Update(1, {{"name", long_name}}); },
       core::ErrValueTooLong},
      {"update missing row", [&] { return t.Update(99, {{"price", 1u}}); }, ErrRecordNotFound},
      {"delete missing row", [&] { return t.Delete(99); }, ErrRecordNotFound},
      {"find missing row", [&] { return status(t.Find(99)); }, ErrRecordNotFound},
      {"index exists", [&] { return t.CreateIndex("by_price", {"name"}); }, core::ErrIndexExists},
      {"index on unknown column", [&] { return t.CreateIndex("by_x", {"x"}); }, ErrUnknownColumn},
      {"index name too long", [&] { return t.CreateIndex(long_name, {"name"}); },
       core::ErrIndexNameTooLong},
      {"query on unknown column", [&] { return status(t.Where("colour", "=", "red").Find()); },
       ErrUnknownColumn},
      {"query with unknown operator", [&] { return status(t.Where("price", "~", 1).Count()); },
       ErrUnknownOperator},
      {"like on a number", [&] { return status(t.Where("price", "like", "1%").Explain()); },
       ErrLikeOnNumber},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Each call runs once, here. The error is matched by kind with Is, so a wrapped cause also
    // matches.
    Status st = c.call();
    ASSERT_FALSE(st) << c.what << " succeeded";
    EXPECT_TRUE(st.error().Is(c.kind)) << c.what << ": " << st.error().Chain();
  }
  // After every refusal, the table still holds the single plum row.
  auto rows = t.All().Find();
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(TextOf(rows->front(), "name"), "plum");
  EXPECT_EQ(PriceOf(rows->front()), 150u);
  // Neither table from the refused Create calls exists.
  EXPECT_FALSE(Table::Open(db, "t2"));
  EXPECT_FALSE(Table::Open(db, "t3"));
  auto plan = t.Where("name", "=", "plum").Explain();
  ASSERT_OK(plan);
  // A full scan is used because by_price covers only price and by_x was refused.
  EXPECT_EQ(*plan, "plan: full scan of pk_items, 1 row");  // no index by_x or by_price on name

  ASSERT_OK(db.Close());
  // After Close, the table handle refuses further calls with ErrDBClosed.
  const auto closed = t.Insert({{"price", 1u}});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(core::ErrDBClosed));
}

// Queries through secondary indexes give the rows a filter over all rows gives. The rows are
// random (the seed is printed); the indexes are made after the first rows and kept through
// inserts, updates and deletes after it.
TEST_F(EngineQuery, IndexedQueriesGiveTheRowsTheTestComputes) {
  // A new seed on each run. SCOPED_TRACE prints it with any failure, so a failing run can be
  // repeated by fixing the seed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  DB& db = *db_;
  Table& t = *items_;
  const char* const kNames[] = {"apple", "apricot", "banana", "cherry", "avocado", "date"};
  // name is one of six words, price is 0 to 399, and temp is -100 to 99.
  auto random_row = [&](std::vector<FieldValue>& out) {
    out = {{"name", kNames[rng() % 6]},
           {"price", std::uint64_t{rng() % 400}},
           {"temp", static_cast<std::int32_t>(rng() % 200) - 100}};
  };
  std::vector<FieldValue> values;
  // 200 rows exist before the indexes are made, so CreateIndex must cover rows already stored.
  for (int i = 0; i < 200; ++i) {
    random_row(values);
    ASSERT_OK(t.Insert(values));
  }
  ASSERT_OK(t.CreateIndex("by_price", {"price"}));
  ASSERT_OK(t.CreateIndex("by_temp", {"temp"}));
  // The 100 rows added after the indexes get keys 201 to 300, so the indexes must follow inserts.
  for (int i = 0; i < 100; ++i) {
    random_row(values);
    ASSERT_OK(t.Insert(values));
  }
  // Deletes every key with key % 7 == 1: 1, 8, 15 and so on up to 295.
  for (std::uint64_t key = 1; key <= 300; key += 7) ASSERT_OK(t.Delete(key));
  for (std::uint64_t key = 3; key <= 300; key += 11) {
    // Skips keys like 36, which is 3 + 3 * 11 and 5 * 7 + 1. It was deleted above, and Update
    // would fail with ErrRecordNotFound.
    if (key % 7 == 1) continue;  // deleted above
    ASSERT_OK(t.Update(key, {{"price", std::uint64_t{rng() % 400}},
                             {"temp", static_cast<std::int32_t>(rng() % 200) - 100}}));
  }
  auto all = t.All().Find();
  ASSERT_OK(all);
  // The reference set of rows. The comparison below sorts the results by key and matches them
  // against filters over this vector, so this vector must be in key order.
  const std::vector<Row> rows = *all;

  struct Case {
    const char* what;
    Query query;
    std::function<bool(const Row&)> keep;
    // Only the start of the plan is fixed. The rest, such as row counts, changes with the random
    // data.
    const char* plan_start;  // how the plan must begin: the index it reads
  };
  // The plan text shows price < 250 as the inclusive bound 249.
  const Case cases[] = {
      {"price range", t.Where("price", ">=", 100).Where("price", "<", 250),
       [](const Row& r) { return PriceOf(r) >= 100 && PriceOf(r) < 250; },
       "plan: index by_price (b-tree) on price, range 100 <= price <= 249"},
      {"negative temperatures", t.Where("temp", "<", 0), [](const Row& r) { return TempOf(r) < 0; },
       "plan: index by_temp (b-tree) on temp"},
      {"temperatures around zero", t.Where("temp", ">=", -10).Where("temp", "<=", 10),
       [](const Row& r) { return TempOf(r) >= -10 && TempOf(r) <= 10; },
       "plan: index by_temp (b-tree) on temp"},
      {"either index", t.Where("price", "<", 20).OrWhere("temp", ">", 90),
       [](const Row& r) { return PriceOf(r) < 20 || TempOf(r) > 90; }, "plan: union of 2 ranges"},
      {"index and pattern", t.Where("price", "=", 123).Where("name", "like", "a%"),
       [](const Row& r) { return PriceOf(r) == 123 && TextOf(r, "name")->starts_with("a"); },
       "plan: index by_price (b-tree) on price, range price = 123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> want;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(want), c.keep);
    auto got = c.query.Find();
    ASSERT_OK(got);
    // Rows come in the order of the index the plan reads; the filter decides only which.
    std::sort(got->begin(), got->end(),
              [](const Row& a, const Row& b) { return KeyOf(a) < KeyOf(b); });
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Show((*got)[i]), Show(want[i]));
    // Count must agree with the number of rows Find returned for the same query.
    auto n = c.query.Count();
    ASSERT_OK(n);
    EXPECT_EQ(*n, static_cast<std::int64_t>(want.size()));
    auto plan = c.query.Explain();
    ASSERT_OK(plan);
    EXPECT_TRUE(plan->starts_with(c.plan_start)) << *plan;
  }

  // Sorted by an indexed column, descending, with offset and limit.
  std::vector<Row> want;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(want),
               [](const Row& r) { return PriceOf(r) > 50; });
  // The expected order is price > 50, then sorted by temp descending. Rows with equal temp can
  // come in any order, so only temps are compared below.
  std::stable_sort(want.begin(), want.end(),
                   [](const Row& a, const Row& b) { return TempOf(a) > TempOf(b); });
  // Offset 5 and then Limit 20 are applied to the expected rows. resize keeps fewer when fewer
  // than 20 remain.
  want.erase(want.begin(), want.begin() + 5);
  want.resize(std::min<std::size_t>(want.size(), 20));
  auto got = t.Where("price", ">", 50).OrderBy("temp", true).Offset(5).Limit(20).Find();
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(TempOf((*got)[i]), TempOf(want[i])) << "row " << i;
  }
  // The filter is checked on each returned row, because rows tied on temp can differ from the
  // expected rows at the same position.
  for (const Row& r : *got) EXPECT_GT(PriceOf(r), 50u) << "key " << KeyOf(r);
  ASSERT_OK(db.Close());
}

}  // namespace
}  // namespace vyke::engine
