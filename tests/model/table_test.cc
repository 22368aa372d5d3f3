// Typed tables over a real database file: opening (creation, key index, refusals), the row
// operations by key, scans and counts, the three kinds of record keys, and schema changes across
// reopening.
#include "core/catalog/table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/catalog/index_meta.h"
#include "core/catalog/schema.h"
#include "core/db.h"
#include "model/db_fixture.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct Employee : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::int64_t Score = 0;
  std::string Dept;
};
VYKE_MODEL(Employee, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Score, "8byte"),
           (Dept, "16byte"));

// The same table without Dept.
struct EmployeeNoDept : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::int64_t Score = 0;
};
VYKE_MODEL(EmployeeNoDept, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Score, "8byte"));

struct Reading : TimeSeriesModel {
  std::int64_t Level = 0;
};
VYKE_MODEL(Reading, (TimeSeriesModel), (Level, "8byte"));

// The time listed after a field: the time would not be the table's first column.
struct LateReading : TimeSeriesModel {
  std::int64_t Level = 0;
};
VYKE_MODEL(LateReading, (Level, "8byte"), (TimeSeriesModel));

// No key record: an implicit "_id" column that no member holds.
struct Note {
  std::string Text;
  std::int32_t Stars = 0;
};
VYKE_MODEL(Note, (Text, "16byte"), (Stars, ""));

// Two members in one column: the description is refused.
struct Clash : BaseModel {
  std::int32_t A = 0;
  std::int32_t B = 0;
};
VYKE_MODEL(Clash, (BaseModel), (A, "x"), (B, "x"));

// A column name the engine cannot store (names are at most 255 bytes).
#define VYKE_TEST_X16 "xxxxxxxxxxxxxxxx"
#define VYKE_TEST_X256                                                                    \
  VYKE_TEST_X16 VYKE_TEST_X16 VYKE_TEST_X16 VYKE_TEST_X16 VYKE_TEST_X16 VYKE_TEST_X16     \
      VYKE_TEST_X16 VYKE_TEST_X16 VYKE_TEST_X16 VYKE_TEST_X16 VYKE_TEST_X16 VYKE_TEST_X16 \
          VYKE_TEST_X16 VYKE_TEST_X16 VYKE_TEST_X16 VYKE_TEST_X16
struct LongColumn : BaseModel {
  std::int32_t A = 0;
};
VYKE_MODEL(LongColumn, (BaseModel), (A, VYKE_TEST_X256));

// Two shapes of one table that differ in one column, to wear out its schema versions.
struct ShapeA : BaseModel {
  std::int32_t A = 0;
};
VYKE_MODEL(ShapeA, (BaseModel), (A, ""));
struct ShapeB : BaseModel {
  std::int32_t B = 0;
};
VYKE_MODEL(ShapeB, (BaseModel), (B, ""));

Employee Emp(std::string name, std::int64_t age, std::string dept = "R&D") {
  Employee e;
  e.Name = std::move(name);
  e.Age = age;
  e.Score = age * 10;
  e.Dept = std::move(dept);
  return e;
}

class TypedTableTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    if (db_) ASSERT_OK(db_->Close());
    db_.reset();
    auto db = testing::OpenDb(path_.path());
    ASSERT_OK(db);
    db_.emplace(std::move(db).value());
  }

  template <class T>
  Table<T> Use(std::string_view name) {
    auto t = UseTable<T>(*db_, name);
    EXPECT_TRUE(t.has_value()) << t.error().Chain();
    return std::move(t).value();
  }

  testing::TempDbPath path_;
  std::optional<DB> db_;
};

TEST_F(TypedTableTest, InsertGivesKeysOneTwoThreeAndEachRecordHoldsItsKey) {
  auto staff = Use<Employee>("staff");
  std::vector<Employee> recs = {Emp("Ada", 36), Emp("Bob", 41), Emp("Cy", 29)};
  for (std::size_t i = 0; i < recs.size(); ++i) {
    ASSERT_OK(staff.Insert(recs[i]));
    EXPECT_EQ(recs[i].ID, i + 1);
  }
  for (const Employee& e : recs) {
    auto got = staff.Find(e.ID);
    ASSERT_OK(got);
    EXPECT_EQ(got->ID, e.ID);
    EXPECT_EQ(got->Name, e.Name);
    EXPECT_EQ(got->Age, e.Age);
    EXPECT_EQ(got->Score, e.Score);
    EXPECT_EQ(got->Dept, e.Dept);
  }
  auto n = staff.Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 3);
}

// A key once given is never given again, so record key and row key agree after deletions.
TEST_F(TypedTableTest, KeysAfterDeletionNeverRepeatALiveKey) {
  auto staff = Use<Employee>("staff");
  for (int i = 1; i <= 10; ++i) {
    Employee e = Emp("E" + std::to_string(i), 20 + i);
    ASSERT_OK(staff.Insert(e));
  }
  ASSERT_OK(staff.Delete(4));
  Employee fresh = Emp("Fresh", 50);
  ASSERT_OK(staff.Insert(fresh));
  EXPECT_GT(fresh.ID, 10u);
  auto got = staff.Find(fresh.ID);
  ASSERT_OK(got);
  EXPECT_EQ(got->Name, "Fresh");
  auto ten = staff.Find(10);
  ASSERT_OK(ten);
  EXPECT_EQ(ten->Name, "E10");
  EXPECT_FALSE(staff.Find(4).has_value());
  auto n = staff.Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 10);
}

TEST_F(TypedTableTest, NonZeroKeyIsRefusedUnlessItIsTheNextRowKey) {
  auto staff = Use<Employee>("staff");
  Employee a = Emp("Ada", 36), b = Emp("Bob", 41);
  ASSERT_OK(staff.Insert(a));
  ASSERT_OK(staff.Insert(b));
  Employee wrong = Emp("Wrong", 1);
  wrong.ID = 7;
  Status s = staff.Insert(wrong);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrKeyNotAssigned));
  EXPECT_TRUE(s.error().message().starts_with("vyke: insert: ")) << s.error().message();
  EXPECT_EQ(wrong.ID, 7u);
  EXPECT_FALSE(staff.Find(7).has_value());
  Employee right = Emp("Right", 2);
  right.ID = 3;
  ASSERT_OK(staff.Insert(right));
  EXPECT_EQ(right.ID, 3u);
  auto got = staff.Find(3);
  ASSERT_OK(got);
  EXPECT_EQ(got->Name, "Right");
  auto n = staff.Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 3);
}

TEST_F(TypedTableTest, UpdateReplacesEveryColumn) {
  auto staff = Use<Employee>("staff");
  Employee e = Emp("Ada", 36);
  ASSERT_OK(staff.Insert(e));
  Employee changed;
  changed.ID = e.ID;
  changed.Age = 37;  // Name, Score and Dept left empty: they are stored empty
  ASSERT_OK(staff.Update(changed));
  auto got = staff.Find(e.ID);
  ASSERT_OK(got);
  EXPECT_EQ(got->Age, 37);
  EXPECT_EQ(got->Name, "");
  EXPECT_EQ(got->Score, 0);
  EXPECT_EQ(got->Dept, "");
}

// A text member reads its column up to the first zero byte, so a text with a zero inside ("a\0b"
// in a fixed or a dynamic column) would come back cut ("a"): insert and update refuse it and
// change nothing. Trailing zeros only pad and are taken.
TEST_F(TypedTableTest, TextWithAZeroInsideIsRefusedNotCut) {
  auto staff = Use<Employee>("staff");
  auto notes = Use<Note>("notes");
  Employee e = Emp("Ada", 36);
  ASSERT_OK(staff.Insert(e));
  for (const std::string& bad : {std::string("a\0b", 3), std::string("\0b", 2)}) {
    SCOPED_TRACE(bad.size());
    Employee fresh = Emp(bad, 1);
    Status st = staff.Insert(fresh);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrTextHasZero)) << st.error().message();
    Employee changed = e;
    changed.Dept = bad;
    st = staff.Update(changed);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrTextHasZero)) << st.error().message();
    Note n{bad, 3};
    EXPECT_FALSE(notes.Insert(n));
  }
  auto count = staff.Count();
  ASSERT_OK(count);
  EXPECT_EQ(*count, 1);
  auto got = staff.Find(e.ID);
  ASSERT_OK(got);
  EXPECT_EQ(got->Dept, e.Dept);
  auto none = notes.Count();
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);

  Employee padded = Emp(std::string("Bo\0\0", 4), 2);
  ASSERT_OK(staff.Insert(padded));
  got = staff.Find(padded.ID);
  ASSERT_OK(got);
  EXPECT_EQ(got->Name, "Bo");
}

TEST_F(TypedTableTest, KeyOperationsOnMissingRowsFail) {
  auto staff = Use<Employee>("staff");
  Employee e = Emp("Ada", 36);
  ASSERT_OK(staff.Insert(e));

  Employee zero = Emp("Zero", 1);
  Status s = staff.Update(zero);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrUpdateZeroKey));
  EXPECT_EQ(s.error().message(), "vyke: update: primary key is 0");

  Employee ghost = Emp("Ghost", 1);
  ghost.ID = 99;
  // Find, Update and Delete report a missing key with one public kind.
  s = staff.Update(ghost);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrRecordNotFound)) << s.error().Chain();
  EXPECT_EQ(s.error().message(), "vyke: update: no record with key 99 in table staff");

  auto found = staff.Find(99);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().Is(ErrRecordNotFound)) << found.error().Chain();
  EXPECT_EQ(found.error().message(), "vyke: find: no record with key 99 in table staff");
  EXPECT_TRUE(staff.Delete(99).error().Is(ErrRecordNotFound));

  ASSERT_OK(staff.Delete(e.ID));
  EXPECT_TRUE(staff.Find(e.ID).error().Is(ErrRecordNotFound));
  EXPECT_TRUE(staff.Delete(e.ID).error().Is(ErrRecordNotFound));
  auto n = staff.Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(TypedTableTest, SelectVisitsEveryRecordInKeyOrderUntilTold) {
  auto staff = Use<Employee>("staff");
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    Employee e = Emp(name, 30);
    ASSERT_OK(staff.Insert(e));
  }
  std::vector<std::string> seen;
  std::vector<std::uint64_t> keys;
  ASSERT_OK(staff.Select([&](const Employee& e) {
    seen.push_back(e.Name);
    keys.push_back(e.ID);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  int visits = 0;
  ASSERT_OK(staff.Select([&](const Employee&) { return ++visits < 2; }));
  EXPECT_EQ(visits, 2);
}

TEST_F(TypedTableTest, UseTableRefusesAndReportsClearly) {
  // 21 bytes: "pk_" + name is exactly 24.
  auto ok = UseTable<Employee>(*db_, std::string(21, 't'));
  ASSERT_OK(ok);
  Employee e = Emp("Ada", 36);
  ASSERT_OK(ok->Insert(e));
  ASSERT_OK(ok->Find(e.ID));

  // 22 bytes: refused before anything is written.
  std::string longName(22, 'u');
  auto tooLong = UseTable<Employee>(*db_, longName);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_TRUE(tooLong.error().Is(ErrTableNameTooLong));
  EXPECT_TRUE(tooLong.error().message().starts_with("vyke: ")) << tooLong.error().message();
  EXPECT_EQ(db_->coreDB().FindTable(longName), nullptr);

  auto clash = UseTable<Clash>(*db_, "clash");
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().message().starts_with("vyke: parse model: "))
      << clash.error().message();
  EXPECT_TRUE(clash.error().Is(ErrDuplicateColumn));
  EXPECT_EQ(db_->coreDB().FindTable("clash"), nullptr);

  auto bad = UseTable<LongColumn>(*db_, "longcol");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("vyke: create table longcol: "))
      << bad.error().message();
  EXPECT_TRUE(bad.error().Is(core::ErrFieldNameTooLong)) << bad.error().Chain();

  // A time index reads the time from the first column: a time that comes later is refused.
  auto late = UseTable<LateReading>(*db_, "late");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(core::ErrTimeIndexColumn)) << late.error().Chain();
}

// A record column the table cannot be given (here: its schema has run out of versions) would
// never be stored; opening the table says so instead.
TEST_F(TypedTableTest, ColumnThatCannotBeAddedFailsTheOpen) {
  auto open = [&](int i) -> Status {
    if (i % 2 == 0) {
      auto t = UseTable<ShapeA>(*db_, "shapes");
      if (!t) return std::move(t).error();
    } else {
      auto t = UseTable<ShapeB>(*db_, "shapes");
      if (!t) return std::move(t).error();
    }
    return OkStatus();
  };
  // Each switch adds one column and drops the other: two schema versions of the 255 there are.
  int opens = 0;
  Status failed;
  while (opens < 400 && failed.has_value()) failed = open(opens++);
  ASSERT_FALSE(failed.has_value()) << "the schema never ran out of versions";
  EXPECT_GT(opens, 100);
  EXPECT_TRUE(failed.error().Is(ErrColumnNotAdded)) << failed.error().Chain();
  EXPECT_TRUE(failed.error().message().starts_with("vyke: ")) << failed.error().message();
}

// A table that exists without its key index (for example after a failed creation) would store
// nothing; opening it creates the index.
TEST_F(TypedTableTest, MissingKeyIndexIsCreated) {
  auto model = ParseModel<Employee>();
  ASSERT_OK(model);
  ASSERT_OK(db_->coreDB().CreateTable("bare", model->CoreFields));
  {
    auto staff = Use<Employee>("bare");
    EXPECT_NE(staff.core().coreTable().indexMeta().findIndexMetaByName("pk_bare"), nullptr);
    Employee e = Emp("Ada", 36);
    ASSERT_OK(staff.Insert(e));
    auto got = staff.Find(e.ID);
    ASSERT_OK(got);
    EXPECT_EQ(got->Name, "Ada");
  }
  ASSERT_OK(db_->Commit());
  Reopen();
  auto staff = Use<Employee>("bare");
  auto got = staff.Find(1);
  ASSERT_OK(got);
  EXPECT_EQ(got->Name, "Ada");
}

// A table keyed otherwise than the record (another key kind, no key column) is refused before
// its columns are touched.
TEST_F(TypedTableTest, TableKeyedOtherwiseIsRefusedUnchanged) {
  auto staff = Use<Employee>("mixed");
  std::vector<std::string> columns = staff.core().activeColumns();
  auto readings = UseTable<Reading>(*db_, "mixed");
  ASSERT_FALSE(readings.has_value());
  EXPECT_TRUE(readings.error().Is(ErrKeyIndexMismatch)) << readings.error().Chain();
  staff.refreshActiveColumns();
  EXPECT_EQ(staff.core().activeColumns(), columns);

  Use<Reading>("ticks");
  auto wrong = UseTable<Employee>(*db_, "ticks");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(ErrKeyIndexMismatch)) << wrong.error().Chain();
}

TEST_F(TypedTableTest, RecordWithoutKeyMemberUsesTheImplicitKey) {
  auto notes = Use<Note>("notes");
  EXPECT_FALSE(notes.model().PKInStruct);
  for (int i = 1; i <= 3; ++i) {
    Note n;
    n.Text = "note " + std::to_string(i);
    n.Stars = i;
    ASSERT_OK(notes.Insert(n));
  }
  auto second = notes.Find(2);
  ASSERT_OK(second);
  EXPECT_EQ(second->Text, "note 2");
  EXPECT_EQ(second->Stars, 2);
  Status s = notes.Update(*second);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrUpdateZeroKey));
  auto starred = notes.Where("Stars", ">=", 2).Find();
  ASSERT_OK(starred);
  ASSERT_EQ(starred->size(), 2u);
  EXPECT_EQ((*starred)[0].Text, "note 2");
  ASSERT_OK(notes.Delete(1));
  auto n = notes.Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
}

TEST_F(TypedTableTest, TimeSeriesRecordsKeepTheirTimeStamp) {
  auto readings = Use<Reading>("readings");
  EXPECT_EQ(readings.core().coreTable().indexMeta().findIndexMetaByName("pk_readings")->IndexType,
            core::IndexTypeTime);
  Reading a, b, c;
  a.TS = 1000;
  a.Level = 1;
  b.TS = 2000;
  b.Level = 2;
  c.Level = 3;  // TS 0 takes the row key
  ASSERT_OK(readings.Insert(a));
  ASSERT_OK(readings.Insert(b));
  ASSERT_OK(readings.Insert(c));
  EXPECT_EQ(a.TS, 1000u);
  EXPECT_EQ(b.TS, 2000u);
  EXPECT_EQ(c.TS, 3u);
  for (const Reading& r : {a, b, c}) {
    auto got = readings.Find(r.TS);
    ASSERT_OK(got);
    EXPECT_EQ(got->TS, r.TS);
    EXPECT_EQ(got->Level, r.Level);
  }
  Reading changed = b;
  changed.Level = 20;
  ASSERT_OK(readings.Update(changed));
  auto got = readings.Find(2000);
  ASSERT_OK(got);
  EXPECT_EQ(got->Level, 20);
  ASSERT_OK(readings.Delete(1000));
  EXPECT_FALSE(readings.Find(1000).has_value());
  auto n = readings.Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
}

// Reopening with the same record changes nothing; a record that lost a column drops it; bringing
// the column back revives it with the values the old rows hold. Nothing is lost on the way.
TEST_F(TypedTableTest, SchemaFollowsTheRecordAcrossReopens) {
  Employee a = Emp("Ada", 36, "R&D");
  {
    auto staff = Use<Employee>("staff");
    ASSERT_OK(staff.Insert(a));
  }
  ASSERT_OK(db_->Commit());
  Reopen();
  std::size_t versions = 0;
  {
    auto staff = Use<Employee>("staff");
    versions = staff.core().coreTable().versions().size();
  }
  Reopen();
  {
    auto staff = Use<Employee>("staff");
    EXPECT_EQ(staff.core().coreTable().versions().size(), versions);
  }
  Reopen();
  EmployeeNoDept b;
  b.Name = "Bob";
  b.Age = 41;
  {
    auto staff = Use<EmployeeNoDept>("staff");
    EXPECT_EQ(staff.core().activeColumns(),
              (std::vector<std::string>{"_id", "Name", "Age", "Score"}));
    auto old = staff.Find(a.ID);
    ASSERT_OK(old);
    EXPECT_EQ(old->Name, "Ada");
    EXPECT_EQ(old->Age, 36);
    ASSERT_OK(staff.Insert(b));
  }
  ASSERT_OK(db_->Commit());
  Reopen();
  auto staff = Use<Employee>("staff");
  std::vector<Employee> all;
  ASSERT_OK(staff.Select([&](const Employee& e) {
    all.push_back(e);
    return true;
  }));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "Ada");
  EXPECT_EQ(all[0].Dept, "R&D");  // the old row kept its bytes
  EXPECT_EQ(all[1].Name, "Bob");
  EXPECT_EQ(all[1].Dept, "");  // written while the column was gone: no value, not Ada's
}

}  // namespace
}  // namespace vyke
