// Records as a C++ programmer uses them: a member whose type differs from its stored column, const
// records and temporaries, callbacks that return nothing, a closed database, bad annotations and
// table names.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/catalog/row_image.h"
#include "core/catalog/table.h"
#include "model/db_fixture.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

// One member X of each type, over whatever column the table already stores as X.
struct RecI64 : BaseModel {
  std::int64_t X = 0;
};
VYKE_MODEL(RecI64, (BaseModel), (X, ""));
struct RecI32 : BaseModel {
  std::int32_t X = 0;
};
VYKE_MODEL(RecI32, (BaseModel), (X, ""));
struct RecU16 : BaseModel {
  std::uint16_t X = 0;
};
VYKE_MODEL(RecU16, (BaseModel), (X, ""));
struct RecI8 : BaseModel {
  std::int8_t X = 0;
};
VYKE_MODEL(RecI8, (BaseModel), (X, ""));
struct RecF64 : BaseModel {
  double X = 0;
};
VYKE_MODEL(RecF64, (BaseModel), (X, ""));
struct RecStr : BaseModel {
  std::string X;
};
VYKE_MODEL(RecStr, (BaseModel), (X, "16byte"));

// A member that cannot be assigned makes the record unassignable; queries still hand it over.
struct RecFixed : BaseModel {
  std::int64_t X = 0;
  const std::int32_t Fixed = 7;
};
VYKE_MODEL(RecFixed, (BaseModel), (X, ""), (Fixed, ""));
struct Misspelt : BaseModel {
  std::string Name;
};
VYKE_MODEL(Misspelt, (BaseModel), (Name, "32bytes"));
struct TextInNumber : BaseModel {
  std::string Name;
};
VYKE_MODEL(TextInNumber, (BaseModel), (Name, "8byte"));

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    db_.reset();
    auto db = testing::OpenDb(path_.path());
    ASSERT_OK(db);
    db_.emplace(std::move(db).value());
  }
  // A fresh table "t" whose column X is stored with type `code`.
  void MakeTable(const std::string& name, core::FieldType code) {
    auto t = db_->coreDB().CreateTable(name, {{core::FieldType_8byte, "_id"}, {code, "X"}});
    ASSERT_OK(t);
  }

  testing::TempDbPath path_;
  std::optional<DB> db_;
};

// Stores `in` through a record of type R over a column of type `code`; returns what reads back,
// or the error.
template <class R, class V>
Result<V> RoundTrip(DB& db, const std::string& table, V in) {
  VYKE_ASSIGN_OR_RETURN(auto t, UseTable<R>(db, table));
  R r;
  r.X = in;
  VYKE_TRY(t.Insert(r));
  VYKE_ASSIGN_OR_RETURN(R back, t.Find(r.ID));
  return static_cast<V>(back.X);
}

TEST_F(RecordsTest, MembersConvertThroughTheStoredColumnType) {
  struct Case {
    const char* what;
    core::FieldType stored;
    std::function<Result<double>(DB&, const std::string&)> run;
    std::optional<double> want;  // nullopt: refused
    const ErrorKind* err;
  };
  const auto i64 = [](std::int64_t v) {
    return [v](DB& db, const std::string& t) -> Result<double> {
      VYKE_ASSIGN_OR_RETURN(std::int64_t got, (RoundTrip<RecI64, std::int64_t>(db, t, v)));
      return static_cast<double>(got);
    };
  };
  const auto i32 = [](std::int32_t v) {
    return [v](DB& db, const std::string& t) -> Result<double> {
      VYKE_ASSIGN_OR_RETURN(std::int32_t got, (RoundTrip<RecI32, std::int32_t>(db, t, v)));
      return static_cast<double>(got);
    };
  };
  const auto u16 = [](std::uint16_t v) {
    return [v](DB& db, const std::string& t) -> Result<double> {
      VYKE_ASSIGN_OR_RETURN(std::uint16_t got, (RoundTrip<RecU16, std::uint16_t>(db, t, v)));
      return static_cast<double>(got);
    };
  };
  const auto i8 = [](std::int8_t v) {
    return [v](DB& db, const std::string& t) -> Result<double> {
      VYKE_ASSIGN_OR_RETURN(std::int8_t got, (RoundTrip<RecI8, std::int8_t>(db, t, v)));
      return static_cast<double>(got);
    };
  };
  const auto f64 = [](double v) {
    return [v](DB& db, const std::string& t) -> Result<double> {
      return RoundTrip<RecF64, double>(db, t, v);
    };
  };
  const Case cases[] = {
      // An int32_t member over a column first stored for an int64_t: 8 bytes, any int32 fits.
      {"int32 over 8byte", core::FieldType_8byte, i32(-5), -5, nullptr},
      // An int64_t member over a 4-byte column: its range.
      {"int64 over 4byte", core::FieldType_4byte, i64(-2147483648LL), -2147483648.0, nullptr},
      {"int64 over 4byte, too large", core::FieldType_4byte, i64(3000000000LL), std::nullopt,
       &ErrNumberOutOfRange},
      {"int64 over 2byte", core::FieldType_2byte, i64(40000), std::nullopt, &ErrNumberOutOfRange},
      {"uint16 over 2byte", core::FieldType_2byte, u16(40000), 40000, nullptr},
      {"uint16 over 1byte", core::FieldType_1byte, u16(255), 255, nullptr},
      {"uint16 over 1byte, too large", core::FieldType_1byte, u16(256), std::nullopt,
       &ErrNumberOutOfRange},
      {"int8 over 8byte", core::FieldType_8byte, i8(-100), -100, nullptr},
      {"double over 2byte", core::FieldType_2byte, f64(-300), -300, nullptr},
      {"double over 2byte, fractional", core::FieldType_2byte, f64(2.75), std::nullopt,
       &ErrNotAnInteger},
      {"int64 over 16byte", core::FieldType_16byte, i64(1), std::nullopt, &ErrColumnTypeMismatch},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = "t" + std::to_string(n++);
    MakeTable(table, c.stored);
    Result<double> got = c.run(*db_, table);
    if (c.want) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.want);
      // The column keeps its stored type.
      EXPECT_EQ(db_->coreDB().FindTable(table)->GetActiveFieldType("X"), c.stored);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*c.err)) << got.error().Chain();
    }
  }
  // A text member over a number column is refused by UseTable, naming both types.
  MakeTable("nums", core::FieldType_4byte);
  auto str = UseTable<RecStr>(*db_, "nums");
  ASSERT_FALSE(str.has_value());
  EXPECT_TRUE(str.error().Is(ErrColumnTypeMismatch));
  EXPECT_EQ(str.error().message(),
            "vyke: table nums: column X is stored as int32, the record gives it 16byte (member X)");
}

TEST_F(RecordsTest, ConstRecordsTemporariesAndVoidCallbacks) {
  auto t = UseTable<RecI64>(*db_, "t");
  ASSERT_OK(t);
  const RecI64 fixed = [] {
    RecI64 r;
    r.X = 7;
    return r;
  }();
  ASSERT_OK(t->Insert(fixed));
  EXPECT_EQ(fixed.ID, 0u);  // a const record keeps its key 0
  RecI64 temp;
  temp.X = 8;
  ASSERT_OK(t->Insert(std::move(temp)));
  ASSERT_OK(t->Insert(RecI64{{}, 9}));
  std::vector<std::int64_t> seen;
  ASSERT_OK(t->Select([&](const RecI64& r) { seen.push_back(r.X); }));  // returns nothing
  EXPECT_EQ(seen, (std::vector<std::int64_t>{7, 8, 9}));
  auto third = t->Find(3);
  ASSERT_OK(third);
  EXPECT_EQ(third->X, 9);
}

TEST_F(RecordsTest, QueriesHandOverRecordsThatCannotBeAssigned) {
  auto t = UseTable<RecFixed>(*db_, "fixed");
  ASSERT_OK(t);
  for (std::int64_t x : {5, 6, 5}) {
    RecFixed r;
    r.X = x;
    ASSERT_OK(t->Insert(r));
  }
  auto found = t->Where("X", "=", 5).Find();
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].ID, 1u);
  EXPECT_EQ((*found)[1].ID, 3u);
  EXPECT_EQ((*found)[1].Fixed, 7);
}

TEST_F(RecordsTest, EveryCallOnAClosedDatabaseSaysSo) {
  auto t = UseTable<RecI64>(*db_, "t");
  ASSERT_OK(t);
  RecI64 r;
  r.X = 1;
  ASSERT_OK(t->Insert(r));
  Query<RecI64> q = t->Where("X", ">", 0);
  ASSERT_OK(db_->Close());
  const auto closed = [](const Error& e) {
    EXPECT_TRUE(e.Is(core::ErrDBClosed)) << e.Chain();
    EXPECT_EQ(e.message(), "database is closed");
  };
  RecI64 more;
  closed(t->Insert(more).error());
  closed(t->Update(r).error());
  closed(t->Delete(r.ID).error());
  closed(t->Find(r.ID).error());
  closed(t->Count().error());
  closed(t->Select([](const RecI64&) { return true; }).error());
  closed(q.Find().error());
  closed(q.Count().error());
  closed(UseTable<RecI64>(*db_, "t").error());
  closed(db_->Commit().error());
  closed(db_->Close().error());
  // A table that outlives its DB object answers the same.
  db_.reset();
  closed(t->Count().error());
}

TEST_F(RecordsTest, BadAnnotationsAndTableNamesAreRefused) {
  auto misspelt = UseTable<Misspelt>(*db_, "m");
  ASSERT_FALSE(misspelt.has_value());
  EXPECT_TRUE(misspelt.error().Is(ErrBadAnnotation)) << misspelt.error().Chain();
  auto text = UseTable<TextInNumber>(*db_, "n");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Is(ErrBadAnnotation)) << text.error().Chain();
  auto unnamed = UseTable<RecI64>(*db_, "");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_TRUE(unnamed.error().Is(ErrEmptyTableName));
  // Nothing was created for any of them.
  for (const char* name : {"m", "n", ""}) EXPECT_EQ(db_->coreDB().FindTable(name), nullptr);
}

}  // namespace
}  // namespace vyke
