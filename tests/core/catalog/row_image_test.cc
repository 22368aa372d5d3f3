/*
 * Tests the row image codec, Table's serializeRow and deserializeRow, together with
 * writeFieldValue and readFieldValue. An image is a version byte followed by that schema version's
 * columns at fixed widths, with numbers big-endian and byte strings zero-padded or cut to the
 * width. Users builds a five-column table. The tests check exact bytes, how values are matched to
 * columns, decoding of older versions after drops, adds and revivals, cut images, and how long
 * decoded names stay valid.
 */
#include "core/catalog/row_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog_fixture.h"
#include "core/catalog/table.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::Catalog;
using testing::Fields;
using testing::Hex;

// ID (code 4), Name (code 6), Age (code 4), Score (code 4), Dept (code 5).
struct Users : Catalog {
  // The widths 8 + 32 + 8 + 8 + 16 make 72 bytes, 73 with the version byte.
  Table* t = *dir.Create("users", Fields({{FieldType_8byte, "ID"},
                                          {FieldType_32byte, "Name"},
                                          {FieldType_8byte, "Age"},
                                          {FieldType_8byte, "Score"},
                                          {FieldType_16byte, "Dept"}}));
};

std::vector<std::string> Names(const std::vector<FieldValue>& row) {
  std::vector<std::string> out;
  for (const FieldValue& v : row) out.emplace_back(v.FieldName);
  return out;
}

// Expected bytes: version 01, ID left at zero (8 bytes), "Alice" plus 27 zero bytes filling Name's
// 32, Age 30 as big-endian 0x1e, then 24 zero bytes for Score and Dept.
TEST(RowImage, SeventyThreeByteImageOfTheActiveVersion) {
  Users u;
  const FieldValue values[] = {{"Name", ByteString{"Alice"}}, {"Age", std::uint64_t{30}}};
  const Bytes image = u.t->serializeRow(values);
  ASSERT_EQ(image.size(), 73u);
  EXPECT_EQ(Hex(image), "01" + std::string(16, '0') + "416c696365" + std::string(54, '0') +
                            "000000000000001e" + std::string(48, '0'));
}

TEST(RowImage, ValuesAreMatchedToColumnsByName) {
  Users u;
  // The drop makes version 2 the active one, so the image below uses its four columns.
  ASSERT_OK(u.t->DropField("Score"));
  const FieldValue values[] = {
      {"Age", std::uint64_t{1}},
      {"Age", std::uint64_t{2}},     // a second value for a column: ignored
      {"Nope", std::uint64_t{3}},    // no such column
      {"Score", std::uint64_t{4}},   // dropped column
      {"ID", std::int32_t{5}},       // wrong kind for code 4: the column stays zero
      {"Dept", std::string("ops")},  // text into a byte-string column
  };
  const Bytes image = u.t->serializeRow(values);
  // That is 65 bytes: ID, Name, Age and Dept, without Score.
  ASSERT_EQ(image.size(), 1u + 8 + 32 + 8 + 16);
  EXPECT_EQ(image[0], std::byte{2});
  // ID at offset 1 stays zero because the int32 value was refused.
  EXPECT_EQ(LoadBE64(image.data() + 1), 0u);
  // Age follows ID and Name at 1 + 8 + 32 = 41 and holds the first of the two Age values.
  EXPECT_EQ(LoadBE64(image.data() + 41), 1u);
  // Dept starts at 41 + 8 = 49: the three text bytes, then 13 zero bytes.
  EXPECT_EQ(Hex({image.data() + 49, 16}), "6f7073" + std::string(26, '0'));
}

TEST(RowImage, NumbersAreBigEndianAndLongBytesAreCutAtTheWidth) {
  Catalog c;
  Table* t = *c.dir.Create("t", Fields({{FieldType_1byte, "u8"},
                                        {FieldType_2byte, "i16"},
                                        {FieldType_4byte, "i32"},
                                        {FieldType_32byte, "s"},
                                        {FieldType_4byte, "after"}}));
  const FieldValue values[] = {{"u8", std::uint8_t{0xAB}},
                               {"i16", std::int16_t{-2}},
                               {"i32", std::int32_t{-70000}},
                               {"s", ByteString{std::string(40, 'q')}},
                               {"after", std::int32_t{7}}};
  const Bytes image = t->serializeRow(values);
  ASSERT_EQ(image.size(), 1u + 1 + 2 + 4 + 32 + 4);
  // AB, then -2 as FFFE, then -70000 as FFFEEE90: two's complement with the most significant byte
  // first.
  EXPECT_EQ(Hex({image.data() + 1, 7}), "abfffefffeee90");
  EXPECT_EQ(std::string(AsChars({image.data() + 8, 32})), std::string(32, 'q'));
  EXPECT_EQ(Hex({image.data() + 40, 4}), "00000007");  // the next column is untouched

  // Decoding gives each column the variant that matches its code: uint8_t, int16_t, int32_t and a
  // 32-byte ByteString.
  const std::vector<FieldValue> row = t->deserializeRow(image);
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(std::get<std::uint8_t>(row[0].Value), 0xAB);
  EXPECT_EQ(std::get<std::int16_t>(row[1].Value), -2);
  EXPECT_EQ(std::get<std::int32_t>(row[2].Value), -70000);
  EXPECT_EQ(std::get<ByteString>(row[3].Value).bytes, std::string(32, 'q'));
  EXPECT_EQ(std::get<std::int32_t>(row[4].Value), 7);
}

TEST(RowImage, OlderImagesDecodeUnderTheirOwnVersion) {
  Users u;
  const FieldValue values[] = {{"ID", std::uint64_t{9}},
                               {"Name", ByteString{"Bo"}},
                               {"Age", std::uint64_t{41}},
                               {"Score", std::uint64_t{77}},
                               {"Dept", ByteString{"hr"}}};
  const Bytes v1 = u.t->serializeRow(values);

  ASSERT_OK(u.t->DropField("Age"));
  // The version-1 image is read at version 1's offsets, but the dropped Age is left out, so Score
  // at index 2 still reads 77.
  std::vector<FieldValue> row = u.t->deserializeRow(v1);
  EXPECT_EQ(Names(row), (std::vector<std::string>{"ID", "Name", "Score", "Dept"}));
  EXPECT_EQ(std::get<std::uint64_t>(row[2].Value), 77u);
  // Byte strings come back at full width, trailing zeros included.
  EXPECT_EQ(std::get<ByteString>(row[1].Value).bytes, std::string("Bo") + std::string(30, '\0'));

  ASSERT_OK(u.t->AddField({FieldType_8byte, "Level"}));
  // Level is not in version 1, so the old image still yields four columns.
  row = u.t->deserializeRow(v1);
  EXPECT_EQ(row.size(), 4u);

  // Reviving Age brings its version-1 value back: the column kept its width.
  ASSERT_OK(u.t->AddField({FieldType_16byte, "Age"}));
  row = u.t->deserializeRow(v1);
  // Age comes back in its version-1 position, read as uint64_t.
  ASSERT_EQ(Names(row), (std::vector<std::string>{"ID", "Name", "Age", "Score", "Dept"}));
  EXPECT_EQ(std::get<std::uint64_t>(row[2].Value), 41u);
  const FieldValue v4_values[] = {{"Age", std::uint64_t{42}}, {"Level", std::uint64_t{3}}};
  // New images use version 4, which appended Age after Level, hence the order below.
  const Bytes v4 = u.t->serializeRow(v4_values);
  row = u.t->deserializeRow(v4);
  ASSERT_EQ(Names(row), (std::vector<std::string>{"ID", "Name", "Score", "Dept", "Level", "Age"}));
  EXPECT_EQ(std::get<std::uint64_t>(row[5].Value), 42u);
  EXPECT_EQ(std::get<std::uint64_t>(row[4].Value), 3u);
}

TEST(RowImage, CutImagesAndUnknownVersionsNeverReadPastTheEnd) {
  Users u;
  const FieldValue values[] = {{"ID", std::uint64_t{1}}, {"Name", ByteString{"x"}}};
  const Bytes image = u.t->serializeRow(values);
  struct Case {
    std::size_t len;
    std::size_t want_fields;
  } cases[] = {{0, 0}, {1, 0}, {8, 0}, {9, 1}, {40, 1}, {41, 2}, {72, 4}, {73, 5}};
  for (const Case& k : cases) {
    // A copy of exactly `len` bytes, so that ASan sees any read past it.
    const Bytes cut(image.begin(), image.begin() + static_cast<long>(k.len));
    EXPECT_EQ(u.t->deserializeRow(cut).size(), k.want_fields) << k.len;
  }
  Bytes unknown = image;
  // No version 9 exists, so nothing is decoded.
  unknown[0] = std::byte{9};
  EXPECT_TRUE(u.t->deserializeRow(unknown).empty());
}

TEST(RowImage, DecodedNamesPointAtTheTablesOwnNamesAndStayValid) {
  Users u;
  const FieldValue values[] = {{"ID", std::uint64_t{1}}};
  const std::vector<FieldValue> row = u.t->deserializeRow(u.t->serializeRow(values));
  ASSERT_FALSE(row.empty());
  const char* name_at = row[0].FieldName.data();
  // The decoded name points into the table's own field name, not into a copy.
  EXPECT_EQ(name_at, u.t->Field()[0].FieldName.data());
  for (int i = 0; i < 100; ++i)
    ASSERT_OK(u.t->AddField({FieldType_1byte, testing::Numbered("n", i)}));
  // Adding 100 fields grows the field list, yet the earlier name pointer must still point at the
  // same characters.
  EXPECT_EQ(row[0].FieldName.data(), u.t->Field()[0].FieldName.data());
  EXPECT_EQ(row[0].FieldName, "ID");
}

// A refused write returns false and leaves every column byte as it was. The value's kind must
// match the code exactly, the buffer must hold the code's width, and code 11 is unknown. A dynamic
// code takes the whole buffer it is given.
TEST(WriteFieldValue, RefusesWrongKindsAndShortColumns) {
  struct Case {
    const char* what;
    FieldType code;
    TypedValue value;
    std::size_t column;
    bool written;
  } cases[] = {
      {"u8 ok", FieldType_1byte, std::uint8_t{1}, 1, true},
      {"u8 from u64", FieldType_1byte, std::uint64_t{1}, 1, false},
      {"i16 from i32", FieldType_2byte, std::int32_t{1}, 2, false},
      {"i32 from bytes", FieldType_4byte, ByteString{"abcd"}, 4, false},
      {"u64 from text", FieldType_8byte, std::string("12345678"), 8, false},
      {"u64 short column", FieldType_8byte, std::uint64_t{1}, 7, false},
      {"bytes from number", FieldType_16byte, std::uint64_t{1}, 16, false},
      {"bytes from none", FieldType_16byte, std::monostate{}, 16, false},
      {"dynamic takes 12", FieldType_Dynamicbyte, std::string("hello"), 12, true},
      {"unknown code", 11, std::uint64_t{1}, 16, false},
  };
  for (const Case& k : cases) {
    // The 0xEE fill makes any partial write visible.
    Bytes column(k.column, std::byte{0xEE});
    EXPECT_EQ(writeFieldValue(column, k.code, k.value), k.written) << k.what;
    if (!k.written) {
      EXPECT_EQ(column, Bytes(k.column, std::byte{0xEE})) << k.what;
    }
  }
  // A byte-string write pads the rest of the column with zeros.
  Bytes column(12, std::byte{0xEE});
  ASSERT_TRUE(writeFieldValue(column, FieldType_Dynamicbyte, std::string("hi")));
  // "hi" followed by 10 zero bytes fills the 12-byte column.
  EXPECT_EQ(Hex(column), "6869" + std::string(20, '0'));
  // A 3-byte buffer is shorter than either width, so the read yields no value.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(readFieldValue(Bytes(3), FieldType_8byte, 8)));
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(readFieldValue(Bytes(3), FieldType_16byte, 16)));
}

}  // namespace
}  // namespace vyke::core
