// ImageWriter makes row images from records exactly as structToFieldValues followed by
// Table::encodeRowInto does: the same bytes for every record they accept, the same first error for
// every record they refuse, across schema changes made after the writer was set up (columns added,
// dropped, revived), and it declines a table whose column has another type than its model column.
#include "model/table_image_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/catalog_fixture.h"
#include "core/rows/table_rows_check.h"
#include "model/value_convert.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

// Every member kind, in columns of their own width, narrower and wider.
struct Every : BaseModel {
  bool Flag = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Name;                // 16byte
  std::string Note;                // dynamic
  std::vector<std::uint8_t> Blob;  // dynamic
  std::vector<std::byte> Raw;      // 16byte
  std::int64_t Narrow = 0;         // 1byte
  std::uint64_t Small = 0;         // 2byte
  std::int32_t Wide = 0;           // 8byte
  double Real = 0;                 // 4byte
};
VYKE_MODEL(Every, (BaseModel), (Flag, ""), (I8, ""), (I16, ""), (I32, ""), (I64, ""), (U8, ""),
           (U16, ""), (U32, ""), (U64, ""), (F32, ""), (F64, ""), (Name, "16byte"),
           (Note, "dynamic"), (Blob, ""), (Raw, "16byte"), (Narrow, "1byte"), (Small, "2byte"),
           (Wide, "8byte"), (Real, "4byte"));

struct Case {
  const char* what;
  std::function<void(Every&)> set;
};

std::vector<std::byte> Raw(std::size_t n, char c) {
  return std::vector<std::byte>(n, static_cast<std::byte>(c));
}

// Records accepted and refused, and refused for two reasons at once (the first column's counts).
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"all zero", [](Every&) {}},
      {"ordinary values",
       [](Every& e) {
         e.ID = 7, e.Flag = true, e.I8 = -3, e.I16 = 300, e.I32 = -70000, e.I64 = 1LL << 40;
         e.U8 = 200, e.U16 = 60000, e.U32 = 4000000000u, e.U64 = 1ULL << 63;
         e.F32 = -12, e.F64 = 1e15, e.Name = "Ada", e.Note = "note", e.Blob = {1, 0, 2};
         e.Raw = Raw(3, 'r'), e.Narrow = 255, e.Small = 32767, e.Wide = -5, e.Real = -7;
       }},
      {"extremes",
       [](Every& e) {
         e.I8 = std::numeric_limits<std::int8_t>::min();
         e.I16 = std::numeric_limits<std::int16_t>::min();
         e.I32 = std::numeric_limits<std::int32_t>::min();
         e.I64 = std::numeric_limits<std::int64_t>::min();
         e.U64 = std::numeric_limits<std::uint64_t>::max();
         e.Wide = std::numeric_limits<std::int32_t>::min();
         e.Real = 2147483647;
       }},
      {"texts that fill their columns",
       [](Every& e) {
         e.Name = std::string(16, 'n'), e.Note = std::string(12, 'o');
         e.Blob = std::vector<std::uint8_t>(12, 7), e.Raw = Raw(16, 'r');
       }},
      {"texts longer than their columns by zeros only",
       [](Every& e) {
         e.Name = std::string(16, 'n') + std::string(5, '\0');
         e.Note = std::string("ab") + std::string(20, '\0');
         e.Blob = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         e.Raw = Raw(16, 'r');
         e.Raw.resize(40);
       }},
      {"a zero inside a text", [](Every& e) { e.Name = std::string("a\0b", 3); }},
      {"a 1-byte column over its range", [](Every& e) { e.Narrow = 256; }},
      {"a 1-byte column under its range", [](Every& e) { e.Narrow = -1; }},
      {"a 2-byte column over its range", [](Every& e) { e.Small = 32768; }},
      {"a fraction", [](Every& e) { e.Real = 2.5; }},
      {"not a number", [](Every& e) { e.F64 = std::nan(""); }},
      {"a float beyond 64 bits", [](Every& e) { e.F64 = 1e300; }},
      {"a float over a 4-byte column", [](Every& e) { e.Real = 1e10; }},
      {"a fraction of a float member", [](Every& e) { e.F32 = 1.5f; }},
      {"a text too long", [](Every& e) { e.Name = std::string(17, 'n'); }},
      {"a dynamic text too long", [](Every& e) { e.Note = std::string(13, 'o'); }},
      {"a byte string too long", [](Every& e) { e.Blob = std::vector<std::uint8_t>(13, 1); }},
      {"a byte vector too long", [](Every& e) { e.Raw = Raw(17, 'r'); }},
      {"two refusals: the earlier column's",
       [](Every& e) {
         e.Name = std::string(17, 'n');
         e.Narrow = 300;
       }},
      {"two refusals in later columns",
       [](Every& e) {
         e.Small = 70000;
         e.Real = 0.5;
       }},
  };
  return cases;
}

class ImageWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = ParseModel<Every>();
    ASSERT_OK(m);
    model_ = std::move(m).value();
  }

  // A table of the model's columns, `without` left out and `retyped` given another type; the
  // mask is what a typed table takes from it when opened.
  core::Table* Open(const char* name, std::string_view without = {},
                    std::string_view retyped = {}) {
    std::vector<core::FieldInfo> fields;
    for (const core::FieldInfo& f : model_.CoreFields) {
      if (f.FieldName == without) continue;
      fields.push_back(f);
      if (f.FieldName == retyped) fields.back().Type = core::FieldType_8byte;
    }
    auto t = cat_.dir.Create(name, fields);
    EXPECT_TRUE(t.has_value());
    core::Table* table = *t;
    std::vector<std::string> active;
    for (std::string_view n : table->GetActiveFieldNames()) active.emplace_back(n);
    mask_ = activeMask(model_, active);
    return table;
  }

  // Every case through both ways.
  void ExpectAllSame(core::Table& table, model_detail::ImageWriter& writer) {
    ASSERT_TRUE(writer.Covers());
    for (const Case& c : Cases()) {
      SCOPED_TRACE(c.what);
      Every e;
      c.set(e);
      std::vector<core::FieldValue> values;
      core::Bytes want, got;
      Status general = structToFieldValues(&e, model_, &mask_, values);
      if (general) general = table.encodeRowInto(values, want);
      Status direct = writer.Encode(&e, got);
      ASSERT_EQ(direct.has_value(), general.has_value())
          << (general ? direct.error().message() : general.error().message());
      if (general) {
        EXPECT_EQ(got, want);
        continue;
      }
      EXPECT_EQ(direct.error().message(), general.error().message());
      for (const ErrorKind* kind :
           {&ErrNumberOutOfRange, &ErrNotAnInteger, &core::ErrValueTooLong, &core::ErrValueKind}) {
        EXPECT_EQ(direct.error().Is(*kind), general.error().Is(*kind));
      }
    }
  }

  testing::Catalog cat_;
  ModelInfo model_;
  std::vector<bool> mask_;
};

TEST_F(ImageWriterTest, WritesAndRefusesAsEngineValuesDoAcrossSchemaChanges) {
  core::Table* t = Open("every");
  // Made before the schema changes below: it must notice each of them.
  model_detail::ImageWriter writer(*t, model_, &mask_);
  ExpectAllSame(*t, writer);

  ASSERT_OK(t->AddField(core::FieldInfo{core::FieldType_8byte, "Extra"}));
  ExpectAllSame(*t, writer);
  // A dropped column is not written, but its value is still checked.
  ASSERT_OK(t->DropField("I16"));
  ASSERT_OK(t->DropField("Name"));
  ExpectAllSame(*t, writer);
  // Revived, they come back at the end of the row.
  ASSERT_OK(t->AddField(core::FieldInfo{core::FieldType_2byte, "I16"}));
  ASSERT_OK(t->AddField(core::FieldInfo{core::FieldType_16byte, "Name"}));
  ExpectAllSame(*t, writer);
}

TEST_F(ImageWriterTest, ColumnsOutsideTheMaskAreNeitherWrittenNorChecked) {
  // Small is not a column when the table is opened; added later, it is still not the record's.
  core::Table* t = Open("nosmall", "Small");
  model_detail::ImageWriter writer(*t, model_, &mask_);
  ExpectAllSame(*t, writer);
  ASSERT_OK(t->AddField(core::FieldInfo{core::FieldType_2byte, "Small"}));
  ExpectAllSame(*t, writer);
}

TEST_F(ImageWriterTest, DeclinesAColumnOfAnotherTypeUntilItIsDropped) {
  // Narrow is 8 bytes in the table, 1 byte in the model: the table's own checks would refuse its
  // values, which only the general way reports as they are.
  core::Table* t = Open("retyped", "", "Narrow");
  model_detail::ImageWriter writer(*t, model_, &mask_);
  EXPECT_FALSE(writer.Covers());
  ASSERT_OK(t->DropField("Narrow"));
  ExpectAllSame(*t, writer);
}

TEST_F(ImageWriterTest, InsertImageStoresWhatInsertRowStoresAndRefusesAnOldLayout) {
  core::Table* a = Open("a");
  core::Table* b = Open("b");
  ASSERT_OK(testing::AddIndex(*a, "pk_a", core::IndexTypePrimary, 0));
  ASSERT_OK(testing::AddIndex(*b, "pk_b", core::IndexTypePrimary, 0));
  model_detail::ImageWriter writer(*b, model_, &mask_);
  Every e;
  Cases()[1].set(e);
  e.ID = 0;  // filled with the row key
  std::vector<core::FieldValue> values;
  ASSERT_OK(structToFieldValues(&e, model_, &mask_, values));
  auto by_values = a->InsertRow(values);
  ASSERT_OK(by_values);
  ASSERT_TRUE(writer.Covers());
  core::Bytes image;
  ASSERT_OK(writer.Encode(&e, image));
  auto by_image = b->InsertImage(image);
  ASSERT_OK(by_image);
  EXPECT_EQ(*by_image, *by_values);
  auto want = a->SearchByIndex("pk_a", testing::BE64(*by_values));
  auto got = b->SearchByIndex("pk_b", testing::BE64(*by_image));
  ASSERT_OK(want);
  ASSERT_OK(got);
  EXPECT_EQ(b->serializeRow(*got), a->serializeRow(*want));

  // An image of the version before a column was added is refused, and nothing is stored.
  ASSERT_OK(writer.Encode(&e, image));
  ASSERT_OK(b->AddField(core::FieldInfo{core::FieldType_8byte, "Extra"}));
  auto stale = b->InsertImage(image);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(core::ErrRowImageLayout));
  EXPECT_EQ(b->TotalRows(), 1u);
}

}  // namespace
}  // namespace vyke
