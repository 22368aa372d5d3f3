// Values going into rows: a value its column cannot hold as it is (a byte string longer than the
// column, a number of another width) is refused by InsertRow and UpdateRow with an error naming
// the column, and nothing is written; it is never cut or left as zero.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog/row_image.h"
#include "core/catalog/table.h"
#include "core/rows/table_rows_check.h"

namespace vyke::core {
namespace {

using testing::AddIndex;
using testing::BE64;
using testing::Catalog;

struct Case {
  const char* what;
  FieldValue value;
  const ErrorKind* err;  // nullptr: accepted
  const char* message;   // checked when not empty
};

// id 8byte, u8 1byte, i16 2byte, i32 4byte, name 16byte, blob dynamic.
std::vector<FieldInfo> Columns() {
  return testing::Fields({{FieldType_8byte, "id"},
                          {FieldType_1byte, "u8"},
                          {FieldType_2byte, "i16"},
                          {FieldType_4byte, "i32"},
                          {FieldType_16byte, "name"},
                          {FieldType_Dynamicbyte, "blob"}});
}

const Case kCases[] = {
    {"16 bytes fill the column", {"name", ByteString{std::string(16, 'n')}}, nullptr, ""},
    {"trailing zeros are padding", {"name", ByteString{std::string(16, 'n') + '\0'}}, nullptr, ""},
    {"17 bytes",
     {"name", ByteString{std::string(17, 'n')}},
     &ErrValueTooLong,
     "column name holds 16 bytes, the value has 17"},
    {"17 bytes of text", {"name", std::string(17, 't')}, &ErrValueTooLong, ""},
    {"12 bytes in a dynamic slot", {"blob", ByteString{std::string(12, 'b')}}, nullptr, ""},
    {"16 bytes in a dynamic slot",
     {"blob", ByteString{std::string(16, 'b')}},
     &ErrValueTooLong,
     "column blob holds 12 bytes, the value has 16"},
    {"uint64 for a 2-byte column",
     {"i16", std::uint64_t{40000}},
     &ErrValueKind,
     "column i16 takes int16, got uint64"},
    {"int32 for a 1-byte column", {"u8", std::int32_t{7}}, &ErrValueKind, ""},
    {"int16 for an 8-byte column", {"id", std::int16_t{-5}}, &ErrValueKind, ""},
    {"text for a 4-byte column", {"i32", std::string("5")}, &ErrValueKind, ""},
    {"a number for a byte column", {"name", std::uint64_t{5}}, &ErrValueKind, ""},
    {"no value stands for zero", {"i32", TypedValue{}}, nullptr, ""},
    {"a name that is no column", {"nope", std::string(100, 'x')}, nullptr, ""},
};

TEST(RowValues, InsertAndUpdateRefuseWhatTheColumnCannotHold) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Catalog cat;
    Table* t = *cat.dir.Create("t", Columns());
    ASSERT_OK(AddIndex(*t, "pk_t", IndexTypePrimary, 0));
    const std::vector<FieldValue> first = {{"name", ByteString{"first"}}};
    auto key = t->InsertRow(first);
    ASSERT_OK(key);
    const std::vector<FieldValue> row = {c.value};

    auto inserted = t->InsertRow(row);
    Status updated = t->UpdateRow("pk_t", BE64(*key), row);
    if (c.err == nullptr) {
      EXPECT_OK(inserted);
      EXPECT_OK(updated);
      EXPECT_EQ(t->TotalRows(), 2u);
      continue;
    }
    ASSERT_FALSE(inserted);
    EXPECT_TRUE(inserted.error().Is(*c.err)) << inserted.error().message();
    if (*c.message != '\0') {
      EXPECT_EQ(inserted.error().message(), c.message);
    }
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().Is(*c.err)) << updated.error().message();
    // Nothing written: one row, unchanged, and the refused insert used up no key.
    EXPECT_EQ(t->TotalRows(), 1u);
    auto stored = t->SearchByIndex("pk_t", BE64(*key));
    ASSERT_OK(stored);
    const TypedValue* name = nullptr;
    for (const FieldValue& v : *stored) {
      if (v.FieldName == "name") name = &v.Value;
    }
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::get<ByteString>(*name).bytes, "first" + std::string(11, '\0'));
    EXPECT_EQ(t->NextRowKey(), *key + 1);
  }
}

}  // namespace
}  // namespace vyke::core
