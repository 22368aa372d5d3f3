#include "model/value_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/catalog/row_image.h"
#include "support/test_util.h"
#include "vyke/model.h"

namespace vyke {
namespace {

using core::ByteString;
using core::FieldValue;
using core::TypedValue;
using testing::B;
using testing::BE64;

struct Record : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::int64_t Score = 0;
  std::string Dept;
};
VYKE_MODEL(Record, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Score, "8byte"),
           (Dept, "16byte"));

// One member of each kind, with the column types that make the conversions bite.
struct Kinds : BaseModel {
  bool Flag = false;
  std::int8_t Small = 0;    // 1byte
  std::int16_t Short = 0;   // stored in 2byte
  std::int64_t Wide16 = 0;  // stored in 2byte: must fit 16 signed bits
  std::uint8_t Byte = 0;
  std::int32_t Mid = 0;
  std::uint32_t UMid = 0;
  std::uint16_t UShort = 0;
  std::int64_t Neg = 0;
  std::uint64_t Big = 0;
  float Ratio = 0;  // stored in 4byte: whole numbers only
  double Real = 0;
  std::string Text;         // 32byte
  std::string Zeroed;       // 16byte
  std::int64_t Packed = 0;  // a number in a 16byte column
  std::vector<std::uint8_t> Blob;
  std::vector<std::byte> Raw;
  std::int64_t FromText = 0;  // an 8-byte column read back from a text member elsewhere
  unsigned long long Word = 0;
  const std::int32_t Fixed = 7;
};
VYKE_MODEL(Kinds, (BaseModel), (Flag, ""), (Small, ""), (Short, ""), (Wide16, "2byte"), (Byte, ""),
           (Mid, ""), (UMid, ""), (UShort, ""), (Neg, ""), (Big, ""), (Ratio, "4byte"), (Real, ""),
           (Text, "32byte"), (Zeroed, "16byte"), (Packed, "16byte"), (Blob, ""), (Raw, ""),
           (FromText, ""), (Word, "8byte"), (Fixed, ""));

struct Other : BaseModel {
  std::string Name;
};
VYKE_MODEL(Other, (BaseModel), (Name, "32byte"));

// No key record: the implicit key column, which its member ID does not hold.
struct Loose {
  std::int64_t ID = 0;
};
VYKE_MODEL(Loose, (ID, "8byte"));

template <class T>
ModelInfo Model() {
  auto m = ParseModel<T>();
  EXPECT_TRUE(m.has_value()) << m.error().Chain();
  return std::move(m).value();
}

const TypedValue& ValueOf(const std::vector<FieldValue>& values, std::string_view name) {
  for (const FieldValue& v : values) {
    if (v.FieldName == name) return v.Value;
  }
  static const TypedValue kNone;
  ADD_FAILURE() << "no value " << name;
  return kNone;
}

ByteString Bytes(std::string s) { return ByteString{std::move(s)}; }
std::string AsString(const core::Bytes& b) { return std::string(core::AsChars(b)); }

TEST(StructToFieldValues, DriverRecordInColumnOrder) {
  ModelInfo m = Model<Record>();
  Record r;
  r.ID = 42;
  r.Name = "Emp0000042";
  r.Age = 62;
  r.Score = 42;
  r.Dept = "dept_2";
  auto values = structToFieldValues(r, m);
  ASSERT_OK(values);
  ASSERT_EQ(values->size(), 5u);
  const char* names[] = {"_id", "Name", "Age", "Score", "Dept"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*values)[i].FieldName, names[i]);
  EXPECT_EQ((*values)[0].Value, TypedValue(std::uint64_t{42}));
  std::string name(32, '\0');
  name.replace(0, 10, "Emp0000042");
  EXPECT_EQ((*values)[1].Value, TypedValue(Bytes(name)));
  EXPECT_EQ((*values)[2].Value, TypedValue(std::uint64_t{62}));
  std::string dept(16, '\0');
  dept.replace(0, 6, "dept_2");
  EXPECT_EQ((*values)[4].Value, TypedValue(Bytes(dept)));

  // Back into a new record.
  Record back;
  ASSERT_OK(fieldValuesToStruct(*values, m, &back));
  EXPECT_EQ(back.ID, 42u);
  EXPECT_EQ(back.Name, "Emp0000042");
  EXPECT_EQ(back.Age, 62);
  EXPECT_EQ(back.Score, 42);
  EXPECT_EQ(back.Dept, "dept_2");
}

TEST(StructToFieldValues, EachKindIsStoredAndReadBackAsItsColumnAllows) {
  ModelInfo m = Model<Kinds>();
  Kinds k;
  k.ID = 3;
  k.Flag = true;
  k.Small = -3;
  k.Short = -2;
  k.Wide16 = -300;
  k.Byte = 200;
  k.Mid = -70000;
  k.UMid = 4000000000u;
  k.UShort = 65535;
  k.Neg = -5;
  k.Big = ~std::uint64_t{0};
  k.Ratio = 3.0f;
  k.Real = -2.0;
  k.Text = std::string(32, 'x');
  k.Zeroed = std::string("ab\0\0", 4);  // trailing zeros only pad
  k.Packed = 25;
  k.Blob = {1, 2, 3};
  k.Raw = {std::byte{9}};
  k.Word = 1ull << 40;
  auto values = structToFieldValues(k, m);
  ASSERT_OK(values);
  const auto& v = *values;
  EXPECT_EQ(ValueOf(v, "Flag"), TypedValue(std::uint8_t{1}));
  EXPECT_EQ(ValueOf(v, "Small"), TypedValue(std::uint8_t{0xFD}));
  EXPECT_EQ(ValueOf(v, "Short"), TypedValue(std::int16_t{-2}));
  EXPECT_EQ(ValueOf(v, "Wide16"), TypedValue(std::int16_t{-300}));
  EXPECT_EQ(ValueOf(v, "Byte"), TypedValue(std::uint8_t{200}));
  EXPECT_EQ(ValueOf(v, "Mid"), TypedValue(std::int32_t{-70000}));
  EXPECT_EQ(ValueOf(v, "UMid"), TypedValue(static_cast<std::int32_t>(4000000000u)));
  EXPECT_EQ(ValueOf(v, "Neg"), TypedValue(static_cast<std::uint64_t>(-5)));  // same bits
  EXPECT_EQ(ValueOf(v, "Ratio"), TypedValue(std::int32_t{3}));
  EXPECT_EQ(ValueOf(v, "Real"), TypedValue(static_cast<std::uint64_t>(-2)));
  EXPECT_EQ(ValueOf(v, "Text"), TypedValue(Bytes(std::string(32, 'x'))));
  EXPECT_EQ(ValueOf(v, "Packed"),
            TypedValue(Bytes(std::string(AsString(BE64(25))) + std::string(8, '\0'))));
  EXPECT_EQ(ValueOf(v, "Blob"), TypedValue(Bytes(std::string("\1\2\3", 3))));
  EXPECT_EQ(ValueOf(v, "Word"), TypedValue(std::uint64_t{1} << 40));
  EXPECT_EQ(ValueOf(v, "Fixed"), TypedValue(std::int32_t{7}));

  // Read back as the engine returns rows: fixed-width byte strings with their zero padding, the
  // dynamic column as its 12-byte slot.
  std::vector<FieldValue> row = v;
  for (FieldValue& fv : row) {
    if (fv.FieldName == "Blob") fv.Value = Bytes(std::string("\1\2\3", 3) + std::string(9, '\0'));
    if (fv.FieldName == "Raw") fv.Value = Bytes(std::string("\x09", 1) + std::string(11, '\0'));
    // Rows written without a record (the engine's own calls, an import) may hold a zero inside.
    if (fv.FieldName == "Zeroed")
      fv.Value = Bytes(std::string("ab\0cd", 5) + std::string(11, '\0'));
  }
  Kinds back;
  ASSERT_OK(fieldValuesToStruct(row, m, &back));
  EXPECT_EQ(back.ID, 3u);
  EXPECT_TRUE(back.Flag);
  EXPECT_EQ(back.Small, -3);
  EXPECT_EQ(back.Short, -2);
  EXPECT_EQ(back.Wide16, -300);
  EXPECT_EQ(back.Byte, 200);
  EXPECT_EQ(back.Mid, -70000);
  EXPECT_EQ(back.UMid, 4000000000u);
  EXPECT_EQ(back.UShort, 65535);
  EXPECT_EQ(back.Neg, -5);
  EXPECT_EQ(back.Big, ~std::uint64_t{0});
  EXPECT_EQ(back.Ratio, 3.0f);
  EXPECT_EQ(back.Real, -2.0);
  EXPECT_EQ(back.Text, std::string(32, 'x'));
  EXPECT_EQ(back.Zeroed, "ab");  // up to the zero byte
  EXPECT_EQ(back.Packed, 0);     // bytes never set a number member
  EXPECT_EQ(back.Blob, (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(back.Raw.size(), 12u);
  EXPECT_EQ(back.Raw[0], std::byte{9});
  EXPECT_EQ(back.Word, 1ull << 40);
  EXPECT_EQ(back.Fixed, 7);  // const: never written
}

bool SameView(const ValueView& a, const ValueView& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<std::span<const std::byte>>(&a)) {
    const auto& y = std::get<std::span<const std::byte>>(b);
    return std::equal(x->begin(), x->end(), y.begin(), y.end());
  }
  return std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::span<const std::byte>>) {
          return false;
        } else {
          return x == std::get<X>(b);
        }
      },
      a);
}

// Every value either reads back into its member unchanged or is refused, naming the column and
// the value; nothing is cut or wrapped.
TEST(StoreValueInto, RefusesWhatWouldNotReadBackUnchanged) {
  ModelInfo m = Model<Kinds>();
  auto field = [&](std::string_view name) -> const FieldDef& {
    for (const FieldDef& fd : m.AllFields) {
      if (fd.Name == name) return fd;
    }
    ADD_FAILURE() << "no field " << name;
    return m.AllFields[0];
  };
  const ErrorKind* const kOk = nullptr;
  const std::string text32(32, 'x');
  struct Case {
    std::string_view field;
    ValueView in;
    const ErrorKind* err;  // nullptr: stored, and it must read back as `in`
    std::string_view message;
  } cases[] = {
      // int64 member in a 2-byte column: the signed 16-bit range.
      {"Wide16", std::int64_t{32767}, kOk, ""},
      {"Wide16", std::int64_t{-32768}, kOk, ""},
      {"Wide16", std::int64_t{40000}, &ErrNumberOutOfRange,
       "vyke: column Wide16: 40000 is out of range for its 2-byte column (-32768 to 32767)"},
      {"Wide16", std::int64_t{-32769}, &ErrNumberOutOfRange, ""},
      // uint16 member in a 2-byte column keeps all 16 bits: 65535 reads back.
      {"UShort", std::uint64_t{65535}, kOk, ""},
      // int32 member in a 4-byte column; uint32 member keeps its full range.
      {"Mid", std::int64_t{-2147483648LL}, kOk, ""},
      {"UMid", std::uint64_t{3000000000u}, kOk, ""},
      // int8 member in the unsigned 1-byte column: its own bits, -128..127.
      {"Small", std::int64_t{-128}, kOk, ""},
      // int64 member in an 8-byte column: negative numbers keep their bits.
      {"Neg", std::int64_t{-5}, kOk, ""},
      {"Big", ~std::uint64_t{0}, kOk, ""},
      // Floating point: whole numbers in range only.
      {"Ratio", 2.0, kOk, ""},
      {"Ratio", 2.75, &ErrNotAnInteger,
       "vyke: column Ratio: 2.75 is not an integer, and the column holds integers"},
      {"Ratio", 3e9, &ErrNumberOutOfRange, ""},
      {"Real", -1.0, kOk, ""},
      {"Real", -1.5, &ErrNotAnInteger, ""},
      {"Real", 1e20, &ErrNotAnInteger, ""},  // beyond every column, like infinity
      {"Real", 1e19, &ErrNumberOutOfRange, ""},
      {"Real", std::nan(""), &ErrNotAnInteger, ""},
      // Texts and byte strings: at most the width; trailing zero bytes are padding.
      {"Text", std::string_view(text32), kOk, ""},
      {"Zeroed", std::string_view("0123456789abcdefg"), &core::ErrValueTooLong,
       "vyke: column Zeroed holds 16 bytes, the value has 17"},
      {"Blob", std::span<const std::byte>(core::AsBytes(std::string_view("twelve bytes"))), kOk,
       ""},
      // A text reads back up to its first zero byte: zeros inside it would lose what follows.
      {"Zeroed", std::string_view("a\0b", 3), &ErrTextHasZero,
       "vyke: column Zeroed: the text has a zero byte at 1 of 3, and a text reads back only up to "
       "its first zero byte"},
      {"Text", std::string_view("\0b", 2), &ErrTextHasZero, ""},
      {"Blob", std::span<const std::byte>(core::AsBytes(std::string_view("sixteen bytes!!!"))),
       &core::ErrValueTooLong, "vyke: column Blob holds 12 bytes, the value has 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " case " + std::to_string(&c - cases));
    const FieldDef& fd = field(c.field);
    TypedValue out;
    Status st = storeValueInto(c.in, fd, out);
    if (c.err != nullptr) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.err)) << st.error().message();
      if (!c.message.empty()) {
        EXPECT_EQ(st.error().message(), c.message);
      }
      continue;
    }
    ASSERT_OK(st);
    // Read back into a fresh record and compare with what went in.
    Kinds back;
    FieldRef ref{reinterpret_cast<char*>(&back) + fd.Member.offset, fd.Member.kind};
    ASSERT_OK(setFieldFromValue(ref, out, fd));
    EXPECT_TRUE(SameView(readMember(&back, fd.Member), c.in));
  }
}

TEST(FieldValuesToStruct, OneByteColumnReadsBackIntoEachIntegerWidth) {
  // 200 in a 1-byte column reads back as -56 into a signed 8-bit member.
  FieldDef fd;
  fd.FieldType = core::FieldType_1byte;
  TypedValue stored = normalizeValue(std::int64_t{200}, fd);
  EXPECT_EQ(stored, TypedValue(std::uint8_t{200}));
  std::int8_t s8 = 0;
  std::uint8_t u8 = 0;
  std::int64_t s64 = 0;
  ASSERT_OK(setFieldFromValue({&s8, ValueKind::kInt8}, stored, fd));
  ASSERT_OK(setFieldFromValue({&u8, ValueKind::kUint8}, stored, fd));
  ASSERT_OK(setFieldFromValue({&s64, ValueKind::kInt64}, stored, fd));
  EXPECT_EQ(s8, -56);
  EXPECT_EQ(u8, 200);
  EXPECT_EQ(s64, 200);
}

TEST(StructToFieldValues, InactiveColumnsAreNeitherWrittenNorExpected) {
  ModelInfo m = Model<Record>();
  Record r;
  r.ID = 1;
  r.Name = "n";
  r.Dept = "d";
  std::vector<std::string> active = {"_id", "Name", "Age", "Score"};  // Dept was dropped
  auto values = structToFieldValues(r, m, &active);
  ASSERT_OK(values);
  ASSERT_EQ(values->size(), 4u);
  for (const FieldValue& v : *values) EXPECT_NE(v.FieldName, "Dept");

  Record back;
  back.Dept = "kept";
  ASSERT_OK(fieldValuesToStruct(*values, m, &back));
  EXPECT_EQ(back.Dept, "kept");
  EXPECT_EQ(back.Name, "n");
}

TEST(StructToFieldValues, RefusesWhatIsNotARecordOfTheModel) {
  ModelInfo m = Model<Record>();
  auto not_struct = structToFieldValues(5, m);
  ASSERT_FALSE(not_struct);
  EXPECT_EQ(not_struct.error().message(), "vyke: expected struct, got int");
  EXPECT_TRUE(not_struct.error().Is(ErrExpectedStruct));

  Other o;
  auto other = structToFieldValues(o, m);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrModelMismatch));

  Record r;
  r.ID = 9;
  auto through_pointer = structToFieldValues(&r, m);
  ASSERT_OK(through_pointer);
  EXPECT_EQ((*through_pointer)[0].Value, TypedValue(std::uint64_t{9}));

  std::vector<FieldValue> row;
  EXPECT_TRUE(fieldValuesToStruct(row, m, r).error().Is(ErrNotStructPointer));
  EXPECT_EQ(fieldValuesToStruct(row, m, r).error().message(),
            "vyke: obj must be a pointer to struct");
  EXPECT_TRUE(
      fieldValuesToStruct(row, m, static_cast<Record*>(nullptr)).error().Is(ErrNotStructPointer));
  EXPECT_TRUE(fieldValuesToStruct(row, m, &o).error().Is(ErrModelMismatch));
}

TEST(StructToFieldValues, UnboundMembersGiveZeroValues) {
  // Described without a probe record: columns exist, members are not located.
  auto m = ParseModel(DescribeType<Record>());
  ASSERT_OK(m);
  Record r;
  r.Age = 5;
  std::vector<FieldValue> out;
  ASSERT_OK(structToFieldValues(&r, *m, nullptr, out));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[2].Value, TypedValue(std::uint64_t{0}));
  EXPECT_EQ(out[1].Value, TypedValue(Bytes(std::string(32, '\0'))));
}

TEST(StructToFieldValues, ReusedOutputKeepsValuesRight) {
  // The output vector is reused from row to row; byte buffers must not leak old content.
  ModelInfo m = Model<Record>();
  std::vector<FieldValue> out;
  Record a;
  a.Name = std::string(30, 'a');
  ASSERT_OK(structToFieldValues(&a, m, nullptr, out));
  Record b;
  b.Name = "b";
  ASSERT_OK(structToFieldValues(&b, m, nullptr, out));
  std::string want(32, '\0');
  want[0] = 'b';
  EXPECT_EQ(out[1].Value, TypedValue(Bytes(want)));
  std::vector<bool> mask = activeMask(m, std::vector<std::string>{"_id", "Dept"});
  ASSERT_OK(structToFieldValues(&b, m, &mask, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].FieldName, "Dept");
  EXPECT_EQ(out[1].Value, TypedValue(Bytes(std::string(16, '\0'))));
}

TEST(RowReader, FollowsRowsOfDifferentSchemaVersions) {
  ModelInfo m = Model<Record>();
  RowReader reader(m);
  const std::uint64_t kAge = 30;
  // Version 1 rows: all columns. Version 2 rows: Score dropped, and a column the record lacks.
  std::vector<FieldValue> v1 = {
      {"_id", std::uint64_t{1}}, {"Name", Bytes("a")}, {"Age", kAge}, {"Score", std::uint64_t{7}}};
  std::vector<FieldValue> v2 = {{"_id", std::uint64_t{2}},
                                {"Extra", std::uint64_t{99}},
                                {"Age", std::uint64_t{31}},
                                {"Name", Bytes("b")}};
  for (int round = 0; round < 2; ++round) {
    Record r1;
    ASSERT_OK(reader.Fill(v1, &r1));
    EXPECT_EQ(r1.ID, 1u);
    EXPECT_EQ(r1.Name, "a");
    EXPECT_EQ(r1.Score, 7);
    Record r2;
    ASSERT_OK(reader.Fill(v2, &r2));
    EXPECT_EQ(r2.ID, 2u);
    EXPECT_EQ(r2.Name, "b");
    EXPECT_EQ(r2.Age, 31);
    EXPECT_EQ(r2.Score, 0);
  }
  // Of two values with one name the last counts.
  std::vector<FieldValue> twice = {{"Age", std::uint64_t{1}}, {"Age", std::uint64_t{2}}};
  Record r;
  ASSERT_OK(reader.Fill(twice, &r));
  EXPECT_EQ(r.Age, 2);
}

TEST(PKValue, ReadsWritesAndEncodesTheKey) {
  ModelInfo m = Model<Record>();
  Record r;
  EXPECT_EQ(getPKValue(r, m), 0u);
  setPKValue(r, m, 17);
  EXPECT_EQ(r.ID, 17u);
  EXPECT_EQ(getPKValue(&r, m), 17u);
  auto key = encodePKKey(0x0102030405060708ULL);
  EXPECT_EQ(testing::Hex(key), "0102030405060708");

  // A record whose key is not a member: 0, and nothing is written.
  ModelInfo loose = Model<Loose>();
  Loose l;
  l.ID = 5;
  EXPECT_EQ(getPKValue(l, loose), 0u);
  setPKValue(l, loose, 9);
  EXPECT_EQ(l.ID, 5);
  // A record of another type than the model's: 0, and nothing is written.
  Other o;
  o.ID = 4;
  EXPECT_EQ(getPKValue(o, m), 0u);
  setPKValue(o, m, 9);
  EXPECT_EQ(o.ID, 4u);
}

TEST(ToUint64, ConvertsEveryKind) {
  struct Case {
    ValueView in;
    std::uint64_t want;
  } cases[] = {
      {std::int64_t{-5}, static_cast<std::uint64_t>(-5)},
      {std::uint64_t{7}, 7},
      {3.9, 3},
      {-3.9, static_cast<std::uint64_t>(-3)},
      {9223372036854775808.0, 9223372036854775808ULL},  // 2^63 as the unsigned number
      {1e30, ~std::uint64_t{0}},
      {-1e30, static_cast<std::uint64_t>(INT64_MIN)},
      {std::nan(""), 0},
      {true, 1},
      {false, 0},
      {std::string_view("25"), 0},
      {std::monostate{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(toUint64(c.in), c.want) << c.in.index();
  EXPECT_EQ(toInt16(std::int64_t{65536 + 5}), 5);
  EXPECT_EQ(toInt16(std::int64_t{65535}), -1);
  EXPECT_EQ(toInt32(std::uint64_t{0x1FFFFFFFFULL}), -1);
}

TEST(ToFixedBytes, PlacesTextsAndNumbersAtTheStart) {
  struct Case {
    ValueView in;
    std::size_t width;
    std::string want;
  } cases[] = {
      {std::string_view("abc"), 5, std::string("abc\0\0", 5)},
      {std::string_view("abcdef"), 4, "abcd"},
      {std::int64_t{-1}, 16, std::string(8, '\xff') + std::string(8, '\0')},
      {std::uint64_t{25}, 16, AsString(BE64(25)) + std::string(8, '\0')},
      {std::uint64_t{0x0102030405060708ULL}, 4, "\x01\x02\x03\x04"},
      {2.5, 16, std::string(16, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(toFixedBytes(c.in, c.width).bytes, c.want);
  EXPECT_FALSE(toBytes(std::int64_t{1}));
  EXPECT_EQ(toBytes(std::string_view("hi"))->size(), 2u);
}

TEST(ZeroValue, IsTheColumnsZero) {
  FieldDef fd;
  fd.FieldType = core::FieldType_1byte;
  EXPECT_EQ(zeroValue(fd), TypedValue(std::uint8_t{0}));
  fd.FieldType = core::FieldType_2byte;
  EXPECT_EQ(zeroValue(fd), TypedValue(std::int16_t{0}));
  fd.FieldType = core::FieldType_4byte;
  EXPECT_EQ(zeroValue(fd), TypedValue(std::int32_t{0}));
  fd.FieldType = core::FieldType_8byte;
  EXPECT_EQ(zeroValue(fd), TypedValue(std::uint64_t{0}));
  fd.FieldType = core::FieldType_64byte;
  EXPECT_EQ(zeroValue(fd), TypedValue(Bytes(std::string(64, '\0'))));
  fd.FieldType = core::FieldType_Dynamicbyte;
  EXPECT_EQ(zeroValue(fd), TypedValue(Bytes(std::string(12, '\0'))));
  fd.FieldType = 42;
  EXPECT_EQ(zeroValue(fd), TypedValue(Bytes(std::string(12, '\0'))));
}

TEST(ConditionValues, NumbersStayWholeAndBytesStayUncut) {
  struct NumberCase {
    Value in;
    ValueView want;
  } numbers[] = {
      {25, std::int64_t{25}},
      {25u, std::uint64_t{25}},
      {"25", std::uint64_t{25}},
      {"-5", std::int64_t{-5}},
      {"+7", std::uint64_t{7}},
      {"2.5", 2.5},
      {"300", std::uint64_t{300}},  // not cut to any column: conditions compare it as it is
      {"18446744073709551616", 36893488147419103232.0},  // beyond 64 bits: 2^65
      {"-9223372036854775809", -36893488147419103232.0},
      {true, true},
      {Value(), std::int64_t{0}},
  };
  for (const NumberCase& c : numbers) {
    auto got = conditionNumber(c.in);
    ASSERT_OK(got);
    EXPECT_TRUE(SameView(*got, c.want)) << c.in.KindName();
  }
  struct BytesCase {
    Value in;
    core::FieldType ft;
    TypedValue want;
  } bytes[] = {
      {"Emp%", core::FieldType_32byte, Bytes("Emp%")},
      {std::string(20, 'z'), core::FieldType_16byte, Bytes(std::string(20, 'z'))},  // whole
      {25, core::FieldType_16byte, Bytes(AsString(BE64(25)) + std::string(8, '\0'))},
      {std::vector<std::uint8_t>{1, 2}, core::FieldType_16byte, Bytes("\1\2")},
      {Value(), core::FieldType_16byte, TypedValue()},
  };
  for (const BytesCase& c : bytes) {
    EXPECT_EQ(conditionBytes(c.in, c.ft), c.want) << c.in.KindName();
  }
}

TEST(ConditionValues, NumberOnAByteColumnMatchesWhatAnInsertStored) {
  // A record member holding 25 in a 16-byte column and the condition value 25 for that column
  // give the same bytes, so the condition finds the row.
  FieldDef fd;
  fd.FieldType = core::FieldType_16byte;
  EXPECT_EQ(conditionBytes(25, core::FieldType_16byte), normalizeValue(std::int64_t{25}, fd));
}

TEST(ConditionValues, TextThatIsNotANumberFails) {
  for (Value bad : {Value("abc"), Value(""), Value("25 "), Value("0x10"), Value("+-7"),
                    Value("+-1.5"), Value(std::vector<std::uint8_t>{1})}) {
    auto got = conditionNumber(bad);
    ASSERT_FALSE(got) << bad.KindName();
    EXPECT_TRUE(got.error().Is(ErrNotANumber));
  }
  EXPECT_EQ(conditionNumber("abc").error().message(),
            "vyke: condition value \"abc\" is not a number");
}

TEST(Value, BuildsImplicitlyFromNumbersStringsAndBytes) {
  auto kind = [](Value v) { return std::string(v.KindName()); };
  EXPECT_EQ(kind(25), "int64");
  EXPECT_EQ(kind(std::int8_t{-1}), "int64");
  EXPECT_EQ(kind(25u), "uint64");
  EXPECT_EQ(kind(std::uint64_t{1}), "uint64");
  EXPECT_EQ(kind(2.5f), "float64");
  EXPECT_EQ(kind(true), "bool");
  EXPECT_EQ(kind("x"), "text");
  EXPECT_EQ(kind(std::string("x")), "text");
  EXPECT_EQ(kind(std::string_view("x")), "text");
  EXPECT_EQ(kind(std::vector<std::uint8_t>{1}), "bytes");
  EXPECT_EQ(kind(std::vector<std::byte>{}), "bytes");
  EXPECT_EQ(kind(Value()), "none");
  EXPECT_EQ(toUint64(viewOf(Value(std::int16_t{-2}))), static_cast<std::uint64_t>(-2));
}

}  // namespace
}  // namespace vyke
