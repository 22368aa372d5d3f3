/*
 * Checks the five column comparisons against one-column row images whose column sits at offset 1.
 * Row encodes a value with writeFieldValue, and Rel runs all five comparisons on that image and
 * folds them into one symbol. Rel also checks that the inclusive pair agrees with the strict ones
 * and that at most one strict result holds. The cases cover numeric order, byte strings compared
 * without trailing zeros, a seeded random check against memcmp of padded keys, and columns or
 * kinds that must match nothing.
 */
#include "core/catalog/compare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/catalog/row_image.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

// A row image holding one column at offset 1, written as the row encoder writes it.
Bytes Row(FieldType code, const TypedValue& v) {
  Bytes image(1 + GetSize(code));
  // The leading byte is the version byte, 1 here, which puts the column at offset 1 as every
  // comparison below passes.
  image[0] = std::byte{1};
  // EXPECT_TRUE makes a value of the wrong kind fail the test here instead of leaving the column
  // unwritten.
  EXPECT_TRUE(writeFieldValue(ByteSpan(image).subspan(1), code, v));
  return image;
}

// The five comparisons at once: "<", "=", ">" or "" (nothing matches), checking that the two
// inclusive ones agree with the others.
std::string Rel(const Bytes& row, FieldType code, const TypedValue& v) {
  const bool lt = compareLess(row, 1, code, v);
  const bool eq = compareValue(row, 1, code, v);
  const bool gt = compareGreater(row, 1, code, v);
  EXPECT_EQ(compareLessOrEqual(row, 1, code, v), lt || eq);
  EXPECT_EQ(compareGreaterOrEqual(row, 1, code, v), gt || eq);
  // All three false gives "", the answer for a kind mismatch or a column outside the image.
  EXPECT_LE(int(lt) + int(eq) + int(gt), 1);
  return lt ? "<" : eq ? "=" : gt ? ">" : "";
}

// The symbols read as stored versus given: int16 -2 is stored as 0xFFFE, which as unsigned 65534
// is above 5, hence ">". Likewise int32 -1 (0xFFFFFFFF) is above 0x7FFFFFFF.
TEST(Compare, NumbersOrderByTheUnsignedValueOfTheirStoredBits) {
  struct Case {
    const char* what;
    FieldType code;
    TypedValue stored;
    TypedValue given;
    const char* want;
  } cases[] = {
      {"-2 vs 5", FieldType_2byte, std::int16_t{-2}, std::int16_t{5}, ">"},
      {"5 vs -2", FieldType_2byte, std::int16_t{5}, std::int16_t{-2}, "<"},
      {"-2 vs -1", FieldType_2byte, std::int16_t{-2}, std::int16_t{-1}, "<"},
      {"i16 equal", FieldType_2byte, std::int16_t{300}, std::int16_t{300}, "="},
      {"i32 -1 vs max", FieldType_4byte, std::int32_t{-1}, std::int32_t{0x7FFFFFFF}, ">"},
      {"i32 256 vs 255", FieldType_4byte, std::int32_t{256}, std::int32_t{255}, ">"},
      {"u64 big", FieldType_8byte, std::uint64_t{1} << 63, std::uint64_t{1}, ">"},
      {"u64 equal", FieldType_8byte, std::uint64_t{42}, std::uint64_t{42}, "="},
      {"u8 200 vs 7", FieldType_1byte, std::uint8_t{200}, std::uint8_t{7}, ">"},
      {"u8 7 vs 200", FieldType_1byte, std::uint8_t{7}, std::uint8_t{200}, "<"},
      {"u8 equal", FieldType_1byte, std::uint8_t{9}, std::uint8_t{9}, "="},
  };
  for (const Case& k : cases) {
    const Bytes row = Row(k.code, k.stored);
    EXPECT_EQ(Rel(row, k.code, k.given), k.want) << k.what;
  }
  // -2 is stored as FF FE.
  EXPECT_EQ(testing::Hex(Row(FieldType_2byte, std::int16_t{-2})), "01fffe");
}

TEST(Compare, ByteStringsCompareWithoutTrailingZerosInByteOrder) {
  const FieldType code = FieldType_32byte;
  // The stored "abc" fills a 32-byte column padded with zeros. A ByteString with trailing zeros
  // still equals it, but a std::string keeps its zeros, so "abc\0" is greater; 0xC3 is above 'c'
  // because bytes compare unsigned; a number or no value gives no relation.
  const Bytes abc = Row(code, std::string("abc"));
  struct Case {
    const char* what;
    TypedValue given;
    const char* want;
  } cases[] = {
      {"text", std::string("abc"), "="},
      {"bytes with zeros", ByteString{std::string("abc\0\0", 5)}, "="},
      {"trailing space", std::string("abc "), "<"},
      {"prefix", std::string("ab"), ">"},
      {"longer", std::string("abcd"), "<"},
      {"greater byte", std::string("abd"), "<"},
      {"high bit is above ascii", std::string("ab\xC3"), "<"},
      {"empty", std::string(), ">"},
      {"text keeps its zeros", std::string("abc\0", 4), "<"},
      {"number", std::uint64_t{1}, ""},
      {"no value", std::monostate{}, ""},
  };
  for (const Case& k : cases) EXPECT_EQ(Rel(abc, code, k.given), k.want) << k.what;
  // An all-zero column equals the empty value.
  EXPECT_EQ(Rel(Row(code, std::string()), code, ByteString{}), "=");
}

// The order of the comparisons must be the order of index keys (the column's zero-padded bytes
// compared unsigned), so a range over an index and a scan with the same condition agree.
TEST(Compare, ByteStringOrderEqualsTheOrderOfPaddedKeys) {
  // A fixed seed keeps the 3000 pairs reproducible, and the trace prints it on failure.
  const unsigned seed = 20261216;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // Zero, the bytes either side of 0x7f/0x80, and 0xff exercise zero padding and
  // signed-versus-unsigned byte handling.
  const char alphabet[] = {'\0', 'a', 'b', '\x7f', '\x80', '\xff'};
  auto random_value = [&] {
    // Lengths run 0 to 16, so a value either fills the 16-byte column or leaves zero padding after
    // it.
    std::string s(rng() % 17, '\0');
    for (char& ch : s) ch = alphabet[rng() % sizeof(alphabet)];
    return s;
  };
  const FieldType code = FieldType_16byte;
  for (int i = 0; i < 3000; ++i) {
    const std::string stored = random_value();
    const std::string given = random_value();
    const Bytes row = Row(code, ByteString{stored});
    // The given value is encoded the same way as the stored one to obtain its zero-padded key
    // form.
    const Bytes key = Row(code, ByteString{given});
    // memcmp compares unsigned bytes over the 16 column bytes after the version byte, giving the
    // reference order.
    const int c = std::memcmp(row.data() + 1, key.data() + 1, 16);
    const char* want = c < 0 ? "<" : c > 0 ? ">" : "=";
    // ASSERT stops at the first disagreement instead of reporting up to 3000.
    ASSERT_EQ(Rel(row, code, ByteString{given}), want)
        << testing::Hex(row) << " vs " << testing::Hex(key);
  }
}

TEST(Compare, ColumnsPastTheImageAndWrongKindsMatchNothing) {
  const Bytes row = Row(FieldType_8byte, std::uint64_t{5});  // 9 bytes
  // Offset 2 with an 8-byte column needs bytes 2 to 9, one past the 9-byte image; a 16-byte column
  // at offset 1 needs 17 bytes; code 0 is no known type.
  struct Case {
    const char* what;
    std::size_t offset;
    FieldType code;
    TypedValue given;
  } cases[] = {
      {"number past the end", 2, FieldType_8byte, std::uint64_t{5}},
      {"offset beyond the image", 100, FieldType_1byte, std::uint8_t{0}},
      {"bytes past the end", 1, FieldType_16byte, std::string()},
      {"i32 given for code 4", 1, FieldType_8byte, std::int32_t{5}},
      {"u64 given for code 1", 1, FieldType_1byte, std::uint64_t{0}},
      {"text given for code 3", 1, FieldType_4byte, std::string("x")},
      {"unknown code", 1, 0, std::uint64_t{5}},
  };
  for (const Case& k : cases) {
    // Exactly 9 bytes, so that ASan reports any read past the image.
    const Bytes exact(row);
    // Every comparison must return false for each case, without reading past the image.
    EXPECT_FALSE(compareValue(exact, k.offset, k.code, k.given)) << k.what;
    EXPECT_FALSE(compareGreater(exact, k.offset, k.code, k.given)) << k.what;
    EXPECT_FALSE(compareLess(exact, k.offset, k.code, k.given)) << k.what;
    EXPECT_FALSE(compareGreaterOrEqual(exact, k.offset, k.code, k.given)) << k.what;
    EXPECT_FALSE(compareLessOrEqual(exact, k.offset, k.code, k.given)) << k.what;
  }
}

}  // namespace
}  // namespace vyke::core
