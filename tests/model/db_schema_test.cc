// Schema synchronisation: a table's stored columns follow the record that opens it, by column
// name, without losing or rewriting old rows.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/catalog_fixture.h"
#include "model/value_convert.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct StaffV1 : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string Dept;
};
VYKE_MODEL(StaffV1, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Dept, "16byte"));

// Lost Dept.
struct StaffNoDept : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
};
VYKE_MODEL(StaffNoDept, (BaseModel), (Name, "32byte"), (Age, "8byte"));

// Dept's column renamed.
struct StaffRenamed : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string Dept;
};
VYKE_MODEL(StaffRenamed, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Dept, "unit,16byte"));

// Dept widened.
struct StaffWide : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string Dept;
};
VYKE_MODEL(StaffWide, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Dept, "32byte"));

// Gained Mail and Phone, lost Age.
struct StaffV2 : BaseModel {
  std::string Name;
  std::string Dept;
  std::string Mail;
  std::int32_t Phone = 0;
};
VYKE_MODEL(StaffV2, (BaseModel), (Name, "32byte"), (Dept, "16byte"), (Mail, "64byte"), (Phone, ""));

template <class T>
ModelInfo Model() {
  auto m = ParseModel<T>();
  EXPECT_TRUE(m.has_value()) << m.error().Chain();
  return std::move(m).value();
}

std::vector<std::string> Active(const core::Table& t) {
  std::vector<std::string> out;
  for (std::string_view n : t.GetActiveFieldNames()) out.emplace_back(n);
  return out;
}

class SyncSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { Make("staff"); }

  // A table made for StaffV1, holding one row written under its first version.
  void Make(const std::string& name) {
    v1_ = Model<StaffV1>();
    auto t = cat_.dir.Create(name, v1_.CoreFields);
    ASSERT_OK(t);
    table_ = *t;
    // One row written under version 1.
    StaffV1 ada;
    ada.ID = 1;
    ada.Name = "Ada";
    ada.Age = 36;
    ada.Dept = "R&D";
    std::vector<core::FieldValue> values;
    ASSERT_OK(structToFieldValues(&ada, v1_, nullptr, values));
    old_row_ = table_->serializeRow(values);
  }

  // The old row read back into a record of type T.
  template <class T>
  T ReadOld(const ModelInfo& m) {
    T rec{};
    RowReader reader(m);
    auto values = table_->deserializeRow(old_row_);
    Status s = reader.Fill(values, &rec);
    EXPECT_TRUE(s.has_value());
    return rec;
  }

  testing::Catalog cat_;
  ModelInfo v1_;
  core::Table* table_ = nullptr;
  core::Bytes old_row_;
};

TEST_F(SyncSchemaTest, SameRecordChangesNothing) {
  std::size_t versions = table_->versions().size();
  DB::syncSchema(*table_, v1_);
  EXPECT_EQ(table_->versions().size(), versions);
  EXPECT_EQ(Active(*table_), (std::vector<std::string>{"_id", "Name", "Age", "Dept"}));
}

TEST_F(SyncSchemaTest, RecordChangesAdaptTheColumnsAndKeepOldRowsReadable) {
  struct Case {
    std::string name;
    ModelInfo model;
    std::vector<std::string> active;
    std::size_t new_versions;
  };
  std::vector<Case> cases;
  cases.push_back({"lost Dept", Model<StaffNoDept>(), {"_id", "Name", "Age"}, 1});
  cases.push_back({"renamed Dept", Model<StaffRenamed>(), {"_id", "Name", "Age", "unit"}, 2});
  cases.push_back({"widened Dept", Model<StaffWide>(), {"_id", "Name", "Age", "Dept"}, 0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make("staff_" + std::to_string(&c - cases.data()));  // a fresh table per case
    std::size_t versions = table_->versions().size();
    DB::syncSchema(*table_, c.model);
    EXPECT_EQ(Active(*table_), c.active);
    EXPECT_EQ(table_->versions().size(), versions + c.new_versions);
    // The row written before keeps its version and still reads back.
    auto values = table_->deserializeRow(old_row_);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values[0].FieldName, "_id");
    EXPECT_EQ(values[0].Value, core::TypedValue(std::uint64_t{1}));
  }
}

TEST_F(SyncSchemaTest, DroppedColumnGivesOldRowsNoValue) {
  ModelInfo m = Model<StaffNoDept>();
  DB::syncSchema(*table_, m);
  for (const core::FieldValue& v : table_->deserializeRow(old_row_)) {
    EXPECT_NE(v.FieldName, "Dept");
  }
  StaffNoDept rec = ReadOld<StaffNoDept>(m);
  EXPECT_EQ(rec.ID, 1u);
  EXPECT_EQ(rec.Name, "Ada");
  EXPECT_EQ(rec.Age, 36);
}

TEST_F(SyncSchemaTest, RenamedColumnStartsEmpty) {
  ModelInfo m = Model<StaffRenamed>();
  DB::syncSchema(*table_, m);
  StaffRenamed rec = ReadOld<StaffRenamed>(m);
  EXPECT_EQ(rec.Name, "Ada");
  EXPECT_EQ(rec.Dept, "");  // the old "Dept" values are not carried over to "unit"
}

TEST_F(SyncSchemaTest, WidenedColumnKeepsItsStoredWidth) {
  DB::syncSchema(*table_, Model<StaffWide>());
  EXPECT_EQ(table_->GetActiveFieldType("Dept"), core::FieldType_16byte);
}

TEST_F(SyncSchemaTest, TwoAdditionsThenTheDropEachMakeAVersion) {
  std::size_t versions = table_->versions().size();
  DB::syncSchema(*table_, Model<StaffV2>());
  ASSERT_EQ(table_->versions().size(), versions + 3);
  // The versions in order: +Mail, +Phone, then -Age.
  auto names = [&](std::size_t i) {
    std::vector<std::string> out;
    for (std::uint8_t f : table_->versions()[i].FieldIndices) {
      out.push_back(table_->Field()[f].FieldName);
    }
    return out;
  };
  EXPECT_EQ(names(versions), (std::vector<std::string>{"_id", "Name", "Age", "Dept", "Mail"}));
  EXPECT_EQ(names(versions + 1),
            (std::vector<std::string>{"_id", "Name", "Age", "Dept", "Mail", "Phone"}));
  EXPECT_EQ(names(versions + 2),
            (std::vector<std::string>{"_id", "Name", "Dept", "Mail", "Phone"}));
  EXPECT_EQ(table_->GetActiveFieldType("Phone"), core::FieldType_4byte);
  // Back to the first record: Age is revived with its stored type, Mail and Phone dropped.
  DB::syncSchema(*table_, v1_);
  EXPECT_EQ(Active(*table_), (std::vector<std::string>{"_id", "Name", "Dept", "Age"}));
  EXPECT_EQ(ReadOld<StaffV1>(v1_).Age, 36);  // the old row kept its bytes
}

TEST_F(SyncSchemaTest, KeyColumnsAreNeverAddedOrDropped) {
  // A time-series record opening this table: "_ts" is not added and "_id" not dropped.
  std::size_t versions = table_->versions().size();
  ModelInfo m = v1_;
  m.PKField = "_ts";
  m.AllFields[0].ColName = "_ts";
  DB::syncSchema(*table_, m);
  EXPECT_EQ(table_->versions().size(), versions);
  EXPECT_EQ(Active(*table_), (std::vector<std::string>{"_id", "Name", "Age", "Dept"}));
}

}  // namespace
}  // namespace vyke
