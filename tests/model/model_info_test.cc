/*
 * These tests check how a registered record description becomes a model: its column list with the
 * key columns (AllFields), the same list without them (Fields), the key's position, the engine
 * field list (CoreFields) and the indexes asked for in annotations. ParseModel builds all of this
 * from a VYKE_MODEL registration or a hand-built TypeDesc. To do so it calls parseField once per
 * member, and parseField uses parseTag to split the annotation at commas. ExpectColumns compares
 * column lists position by position, so these tests also pin down column order.
 */
#include "model/model_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "vyke/model.h"

namespace vyke {
namespace {

using core::FieldType;

// The integrity program's record.
struct Record : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::int64_t Score = 0;
  std::string Dept;
};
// BaseModel is listed first, so its key column _id comes before the members. Each annotation here
// is a single type word, so every column keeps its member's name.
VYKE_MODEL(Record, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Score, "8byte"),
           (Dept, "16byte"));

struct Empty {};
// A registration with no bases and no members still gives a model: just the implicit key column,
// with no member bound to it.
VYKE_MODEL(Empty);

struct Both : BaseModel, TimeSeriesModel {
  std::int32_t V = 0;
};
// The empty annotation on V leaves its column type to the member's kind, so the int32 member
// becomes a 4byte column.
VYKE_MODEL(Both, (BaseModel), (TimeSeriesModel), (V, ""));

struct Sample : TimeSeriesModel {
  double Value = 0;
};
// A double member with no type word becomes an 8byte column.
VYKE_MODEL(Sample, (TimeSeriesModel), (Value, ""));

// A described struct used as a base is flattened; its own key record still gives the key.
struct Audit : BaseModel {
  std::string By;
};
VYKE_MODEL(Audit, (BaseModel), (By, "16byte"));
struct Invoice : Audit {
  std::uint32_t Amount = 0;
};
// Amount is listed before (Audit), so Amount is column 0. Audit's key column and its By member
// follow it.
VYKE_MODEL(Invoice, (Amount, ""), (Audit));

struct NoKey {
  std::string Title;
  std::int16_t Pages = 0;
};
// The first tag element names the column and the second gives its type. NoKey has no key record,
// so the implicit _id column is put in front.
VYKE_MODEL(NoKey, (Title, "title,64byte"), (Pages, ""));

// Types outside the kind table are accepted with a type word.
struct Wide : BaseModel {
  unsigned long long Big = 0;
  long long Signed = 0;
  char Letter = 0;
};
// Big becomes AllFields[1] and Letter becomes AllFields[3], because _id takes position 0.
VYKE_MODEL(Wide, (BaseModel), (Big, "8byte"), (Signed, "8byte"), (Letter, "1byte"));

struct Clash : BaseModel {
  std::string A;
  std::string B;
};
// Both members ask for the column "same", so the model is refused even though their types differ.
VYKE_MODEL(Clash, (BaseModel), (A, "same,16byte"), (B, "same,32byte"));

struct StealsKey : BaseModel {
  std::uint64_t Stamp = 0;
};
// Only the time-series key may take _ts. Giving it to a plain member is refused even though this
// record has no time-series base.
VYKE_MODEL(StealsKey, (BaseModel), (Stamp, "_ts"));

// Indexes from annotations: one by default name, one named, a compose index over two members.
struct Indexed : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string Dept;
  std::int32_t Level = 0;
};
// A bare "index" gives the default name by_ plus the column name. Age holds two index elements, so
// it joins two indexes. Dept also names by_age_dept, which makes that index cover both columns in
// member order.
VYKE_MODEL(Indexed, (BaseModel), (Name, "name,32byte,index"), (Age, "index,index=by_age_dept"),
           (Dept, "index=by_age_dept,16byte"), (Level, "index=lvl"));

struct LongIndexName : BaseModel {
  std::int32_t Level = 0;
};
VYKE_MODEL(LongIndexName, (BaseModel), (Level, "index=an_index_name_of_25_bytes"));

// The default name "by_" and a 22-byte column name: 25 bytes.
struct LongColumnIndexed : BaseModel {
  std::int32_t Level = 0;
};
VYKE_MODEL(LongColumnIndexed, (BaseModel), (Level, "a_column_name_of_22_ch,index"));

// A tag has a type word when any of its elements, not only the first, is exactly a type word.
// "16bytes" is not one.
static_assert(model_detail::TagHasTypeWord("name,16byte"));
static_assert(model_detail::TagHasTypeWord(",,dynamic"));
static_assert(!model_detail::TagHasTypeWord("name"));
static_assert(!model_detail::TagHasTypeWord("16bytes"));

struct ColumnWant {
  std::string name, col;
  FieldType type;
  int index;
};
// The size is checked with ASSERT so that the loop never reads past the end of got. SCOPED_TRACE
// labels each failure with the expected member name.
void ExpectColumns(const std::vector<FieldDef>& got, const std::vector<ColumnWant>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].ColName, want[i].col);
    EXPECT_EQ(got[i].FieldType, want[i].type);
    EXPECT_EQ(got[i].Index, want[i].index);
  }
}

TEST(ParseModel, DescribesTheIntegrityRecord) {
  auto m = ParseModel<Record>();
  ASSERT_OK(m);
  // A key column's Index is its position in AllFields, while every other column's Index is its
  // position in Fields. Here _id is 0 and Name through Dept are 0 to 3.
  ExpectColumns(m->AllFields, {{"ID", "_id", core::FieldType_8byte, 0},
                               {"Name", "Name", core::FieldType_32byte, 0},
                               {"Age", "Age", core::FieldType_8byte, 1},
                               {"Score", "Score", core::FieldType_8byte, 2},
                               {"Dept", "Dept", core::FieldType_16byte, 3}});
  ExpectColumns(m->Fields, {{"Name", "Name", core::FieldType_32byte, 0},
                            {"Age", "Age", core::FieldType_8byte, 1},
                            {"Score", "Score", core::FieldType_8byte, 2},
                            {"Dept", "Dept", core::FieldType_16byte, 3}});
  EXPECT_EQ(m->PKField, "_id");
  EXPECT_EQ(m->PKIndex, 0);
  EXPECT_TRUE(m->PKInStruct);
  EXPECT_FALSE(m->IsTimeSeries);
  EXPECT_EQ(m->CorePKField, 0);
  // A record without TimeSeriesModel uses the primary index type.
  EXPECT_EQ(m->GetIndexType(), core::IndexTypePrimary);
  // StructType is compared by address, so it must point at the registration's own description.
  EXPECT_EQ(m->StructType, &DescribeType<Record>());
  // CoreFields keeps the key, so it has one entry more than Fields.
  ASSERT_EQ(m->CoreFields.size(), 5u);
  EXPECT_EQ(m->CoreFields[1].FieldName, "Name");
  EXPECT_EQ(m->CoreFields[1].Type, core::FieldType_32byte);
  EXPECT_EQ(m->AllFields[0].ValueKind, ValueKind::kUint64);
  EXPECT_EQ(m->AllFields[2].ValueKind, ValueKind::kInt64);
  // Every column is bound to its member, the key through the base record.
  Record r;
  for (const FieldDef& f : m->AllFields) ASSERT_TRUE(f.Member.found()) << f.Name;
  // A member's offset added to the record's address must give that member's address. For _id this
  // holds through the BaseModel base.
  EXPECT_EQ(
      static_cast<const void*>(reinterpret_cast<const char*>(&r) + m->AllFields[0].Member.offset),
      static_cast<const void*>(&r.ID));
  EXPECT_EQ(
      static_cast<const void*>(reinterpret_cast<const char*>(&r) + m->AllFields[4].Member.offset),
      static_cast<const void*>(&r.Dept));
}

// Exactly one level of pointer is followed, and ParseModel also accepts an object. Any other type,
// including a pointer to a pointer, fails with ErrNotStruct, and the message names the type.
TEST(ParseModel, FollowsOnePointerAndRefusesOtherTypes) {
  ASSERT_OK(ParseModel<Record*>());
  EXPECT_EQ(ParseModel<Record*>()->AllFields.size(), 5u);
  Record r;
  ASSERT_OK(ParseModel(r));

  auto bad = ParseModel<int>();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrNotStruct));
  EXPECT_EQ(bad.error().message(), "vyke: obj must be a struct, got int");
  auto twice = ParseModel<Record**>();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrNotStruct));
}

TEST(ParseModel, KeyColumns) {
  // No fields at all: the implicit key, which no member holds.
  auto empty = ParseModel<Empty>();
  ASSERT_OK(empty);
  ExpectColumns(empty->AllFields, {{"ID", "_id", core::FieldType_8byte, 0}});
  EXPECT_TRUE(empty->Fields.empty());
  EXPECT_FALSE(empty->PKInStruct);
  EXPECT_FALSE(empty->AllFields[0].Member.found());

  // Both key records: two key columns; the one listed last is the key.
  auto both = ParseModel<Both>();
  ASSERT_OK(both);
  ExpectColumns(both->AllFields, {{"ID", "_id", core::FieldType_8byte, 0},
                                  {"TS", "_ts", core::FieldType_8byte, 1},
                                  {"V", "V", core::FieldType_4byte, 0}});
  // With both key records the key is _ts at AllFields[1], and CorePKField gives the same position
  // in CoreFields.
  EXPECT_EQ(both->PKField, "_ts");
  EXPECT_EQ(both->PKIndex, 1);
  EXPECT_EQ(both->CorePKField, 1);
  EXPECT_TRUE(both->IsTimeSeries);
  EXPECT_TRUE(both->PKInStruct);

  auto ts = ParseModel<Sample>();
  ASSERT_OK(ts);
  EXPECT_EQ(ts->PKField, "_ts");
  // A record with TimeSeriesModel as its key uses the time index type.
  EXPECT_EQ(ts->GetIndexType(), core::IndexTypeTime);
  EXPECT_EQ(ts->AllFields[1].FieldType, core::FieldType_8byte);  // double
}

TEST(ParseModel, RecordWithFieldsButNoKeyRecordGetsTheImplicitKeyInFront) {
  auto m = ParseModel<NoKey>();
  ASSERT_OK(m);
  ExpectColumns(m->AllFields, {{"ID", "_id", core::FieldType_8byte, 0},
                               {"Title", "title", core::FieldType_64byte, 0},
                               {"Pages", "Pages", core::FieldType_2byte, 1}});
  EXPECT_EQ(m->PKIndex, 0);
  EXPECT_EQ(m->PKField, "_id");
  EXPECT_FALSE(m->PKInStruct);  // the key is not a member: update by key is impossible
  // The implicit key is also the first engine field, even though no member holds it.
  EXPECT_EQ(m->CoreFields[0].FieldName, "_id");
}

TEST(ParseModel, FlattensDescribedBasesInListedOrder) {
  auto m = ParseModel<Invoice>();
  ASSERT_OK(m);
  // Here the key column's Index is 1, its AllFields position, while By's Index is 1 because it is
  // second in Fields.
  ExpectColumns(m->AllFields, {{"Amount", "Amount", core::FieldType_4byte, 0},
                               {"ID", "_id", core::FieldType_8byte, 1},
                               {"By", "By", core::FieldType_16byte, 1}});
  ExpectColumns(m->Fields, {{"Amount", "Amount", core::FieldType_4byte, 0},
                            {"By", "By", core::FieldType_16byte, 1}});
  EXPECT_TRUE(m->PKInStruct);
  EXPECT_EQ(m->PKIndex, 1);
  // The key is bound to a member because Audit, and through it BaseModel, is flattened into
  // Invoice.
  EXPECT_TRUE(m->AllFields[1].Member.found());
}

TEST(ParseModel, OtherIntegerTypesTakeTheirTypeWord) {
  auto m = ParseModel<Wide>();
  ASSERT_OK(m);
  EXPECT_EQ(m->AllFields[1].FieldType, core::FieldType_8byte);
  EXPECT_EQ(m->AllFields[1].ValueKind, ValueKind::kUint64);
  EXPECT_EQ(m->AllFields[3].FieldType, core::FieldType_1byte);
}

TEST(ParseModel, RefusesColumnsThatCouldNotBeStored) {
  auto clash = ParseModel<Clash>();
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(ErrDuplicateColumn));
  // The error is reported at the second member to claim a column, so it names B and not A.
  EXPECT_EQ(clash.error().message(), "vyke: duplicate column same (field B)");
  auto key = ParseModel<StealsKey>();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(ErrDuplicateColumn));
  EXPECT_EQ(key.error().message(), "vyke: field Stamp: column _ts is reserved for the key");
}

// Descriptions built by hand reach the run-time checks that registrations make at compile time.
TEST(ParseModel, UnsupportedTypesAreWrappedOnlyAtTopLevel) {
  // kBad is built like word_size further below: with no type word in its tag, its type is
  // unsupported.
  static constexpr MemberDesc kBad{"Big", "",   ValueKind::kUint64,
                                   false, true, "long long unsigned int"};
  static constexpr MemberDesc kTop[] = {kBad};
  static constexpr TypeDesc kTopType{"Top", true, kTop};
  auto top = ParseModel(kTopType);
  ASSERT_FALSE(top);
  // Only an error raised at the top level gets the "field Big: " prefix.
  EXPECT_EQ(top.error().message(), "field Big: unsupported type: long long unsigned int");
  EXPECT_TRUE(top.error().Is(ErrUnsupportedType));

  static constexpr MemberDesc kOuter[] = {MemberDesc{"Inner", "", ValueKind::kOther, false, true,
                                                     "Inner",
                                                     []() -> const TypeDesc& { return kTopType; }}};
  static constexpr TypeDesc kOuterType{"Outer", true, kOuter};
  auto nested = ParseModel(kOuterType);
  ASSERT_FALSE(nested);
  // Here the same failure comes from the description that Inner points to, so no field prefix is
  // added. Neither message begins with "vyke: ".
  EXPECT_EQ(nested.error().message(), "unsupported type: long long unsigned int");
}

// Empty elements at the start or in the middle are kept, and only one trailing empty element is
// dropped. So "a," gives {"a"}, "," gives {""} and "" gives no elements.
TEST(ParseTag, SplitsAtEveryCommaButDropsATrailingEmptyElement) {
  struct Case {
    std::string tag;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"32byte", {"32byte"}},
      {"name,32byte", {"name", "32byte"}},
      {",16byte", {"", "16byte"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {",", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTag(c.tag), c.want) << c.tag;
}

// An element that is a type word sets the type and never the name, and an empty first element
// keeps the member name. When two type words appear, as in "16byte,32byte", the first one is used.
// The "_id" case shows that parseField does not refuse the key's name; only ParseModel refuses a
// reserved name, as with StealsKey.
TEST(ParseField, AnnotationNamesTheColumnAndTypeWordsWin) {
  struct Case {
    std::string_view tag;
    ValueKind kind;
    std::string want_col;
    FieldType want_type;
  } cases[] = {
      {"", ValueKind::kInt64, "F", core::FieldType_8byte},
      {"32byte", ValueKind::kText, "F", core::FieldType_32byte},
      {"name,32byte", ValueKind::kText, "name", core::FieldType_32byte},
      {",16byte", ValueKind::kText, "F", core::FieldType_16byte},
      {"alias", ValueKind::kInt16, "alias", core::FieldType_2byte},  // name only: type from kind
      {"_id", ValueKind::kUint64, "_id", core::FieldType_8byte},
      {"alias,,dynamic", ValueKind::kText, "alias", core::FieldType_Dynamicbyte},
      {"16byte,32byte", ValueKind::kText, "F", core::FieldType_16byte},
      {"", ValueKind::kBool, "F", core::FieldType_1byte},
      {"", ValueKind::kFloat32, "F", core::FieldType_4byte},
      {"", ValueKind::kText, "F", core::FieldType_256byte},
      {"", ValueKind::kByteVector, "F", core::FieldType_Dynamicbyte},
  };
  for (const Case& c : cases) {
    MemberDesc m{"F", c.tag, c.kind, true, true, "t"};
    // The second argument is copied into Index unchanged.
    auto fd = parseField(m, 7);
    ASSERT_OK(fd);
    EXPECT_EQ(fd->ColName, c.want_col) << c.tag;
    EXPECT_EQ(fd->FieldType, c.want_type) << c.tag;
    EXPECT_EQ(fd->Name, "F");
    EXPECT_EQ(fd->Index, 7);
  }
  // Misspelt type words, other words where only a type may stand, and number types on text or
  // byte members are refused rather than taken as a column name or stored as 0.
  struct Bad {
    std::string_view tag;
    ValueKind kind;
    std::string_view message;
  } bad[] = {
      {"32bytes", ValueKind::kText,
       "vyke: field F: \"32bytes\" is not a column type (1byte 2byte 4byte 8byte 16byte 32byte "
       "64byte 128byte 256byte dynamic)"},
      {"8Byte", ValueKind::kInt64, ""},
      {"Dynamic", ValueKind::kBytes, ""},
      {"name,32bytes", ValueKind::kText, ""},
      {"name,wide", ValueKind::kText, ""},
      {"8byte", ValueKind::kText,
       "vyke: field F: 8byte is a number column and cannot hold its t member"},
      {"name,1byte", ValueKind::kByteVector, ""},
      // A misspelt index element says how an index is asked for.
      {"8byte,idx", ValueKind::kInt64,
       "vyke: field F: \"idx\" is not a column type (1byte 2byte 4byte 8byte 16byte 32byte "
       "64byte 128byte 256byte dynamic); an index is asked for with \"index\" or "
       "\"index=NAME\""},
      {"name,Index", ValueKind::kInt64, ""},
      {"idx=by_f", ValueKind::kInt64, ""},
  };
  for (const Bad& b : bad) {
    MemberDesc m{"F", b.tag, b.kind, true, true, "t"};
    auto fd = parseField(m, 0);
    ASSERT_FALSE(fd) << b.tag;
    EXPECT_TRUE(fd.error().Is(ErrBadAnnotation)) << b.tag;
    if (!b.message.empty()) {
      EXPECT_EQ(fd.error().message(), b.message);
    }
    // Any tag containing "dx" or "ndex" must get the hint about index syntax, and all other tags
    // must not. "name,Index" gets the hint by this rule.
    const bool index_word =
        b.tag.find("dx") != std::string_view::npos || b.tag.find("ndex") != std::string_view::npos;
    EXPECT_EQ(fd.error().message().find("\"index=NAME\"") != std::string_view::npos, index_word)
        << b.tag;
  }
  // A type outside the kind table needs a type word.
  MemberDesc word_size{"U", "", ValueKind::kUint64, false, true, "long long unsigned int"};
  auto rejected = parseField(word_size, 0);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "unsupported type: long long unsigned int");
  word_size.tag = "8byte";
  ASSERT_OK(parseField(word_size, 0));
}

TEST(ParseModel, IndexAnnotationsGiveTheRecordsIndexes) {
  auto info = ParseModel<Indexed>();
  ASSERT_OK(info);
  ExpectColumns(info->Fields, {{"Name", "name", core::FieldType_32byte, 0},
                               {"Age", "Age", core::FieldType_8byte, 1},
                               {"Dept", "Dept", core::FieldType_16byte, 2},
                               {"Level", "Level", core::FieldType_4byte, 3}});
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  // Indexes come out in the order their names first appear. A default name uses the column name,
  // so it is by_name and not by_Name.
  for (const IndexDef& d : info->Indexes) got.push_back({d.Name, d.Columns});
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"by_name", {"name"}},
      {"by_Age", {"Age"}},
      {"by_age_dept", {"Age", "Dept"}},
      {"lvl", {"Level"}}};
  EXPECT_EQ(got, want);
  // A record with no index annotations gets an empty index list.
  EXPECT_TRUE(ParseModel<Record>()->Indexes.empty());

  // Names that do not fit the 24 bytes of an index name are refused, the default ones included.
  for (auto& r : {ParseModel<LongIndexName>(), ParseModel<LongColumnIndexed>()}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrIndexNameTooLong)) << r.error().message();
    EXPECT_NE(r.error().message().find("at most 24"), std::string_view::npos);
  }

  // Malformed index elements; "index" never names the column.
  struct Case {
    std::string_view tag;
    bool ok;
    std::string col;
  } cases[] = {
      {"index", true, "F"},       {"index=ix,8byte", true, "F"},
      {"col,index", true, "col"}, {"index=", false, ""},
      {"index,index", false, ""}, {"index=a,8byte,index=a", false, ""},
      {"index,name", false, ""},  {"indexes", true, "indexes"},
  };
  for (const Case& c : cases) {
    MemberDesc m{"F", c.tag, ValueKind::kInt64, true, true, "t"};
    auto fd = parseField(m, 0);
    if (c.ok) {
      ASSERT_OK(fd);
      EXPECT_EQ(fd->ColName, c.col) << c.tag;
    } else {
      ASSERT_FALSE(fd) << c.tag;
      EXPECT_TRUE(fd.error().Is(ErrBadAnnotation)) << c.tag;
    }
  }
}

}  // namespace
}  // namespace vyke
