// Field types: the one-byte code of a column that fixes its width in a row image, the registry of
// codes, the column description (`FieldInfo`) and a named value (`FieldValue`).
//
//   code name      size   value kind        code name      size   value kind
//     1  int8        1    unsigned 8-bit      6  32byte     32    byte string
//     2  int16       2    signed 16-bit       7  64byte     64    byte string
//     3  int32       4    signed 32-bit       8  128byte   128    byte string
//     4  int64       8    unsigned 64-bit     9  256byte   256    byte string
//     5  16byte     16    byte string        10  dynamic    12    byte string (12-byte slot)
// In a stored schema, bit 7 of a code marks a dropped column; lookups use the low seven bits.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vyke::core {

using FieldType = std::uint8_t;

inline constexpr FieldType FieldType_1byte = 1;
inline constexpr FieldType FieldType_2byte = 2;
inline constexpr FieldType FieldType_4byte = 3;
inline constexpr FieldType FieldType_8byte = 4;
inline constexpr FieldType FieldType_16byte = 5;
inline constexpr FieldType FieldType_32byte = 6;
inline constexpr FieldType FieldType_64byte = 7;
inline constexpr FieldType FieldType_128byte = 8;
inline constexpr FieldType FieldType_256byte = 9;
inline constexpr FieldType FieldType_Dynamicbyte = 10;

inline constexpr std::uint16_t MaxInlineStringSize = 256;
inline constexpr std::uint16_t MaxFieldSize = 256;

struct TypeInfo {
  std::string_view Name;
  std::uint16_t Size = 0;
  bool IsDynamic = false;
};

// The registry entry of a code, or nullopt for a code outside 1..10. The registry is a constant
// table indexed by code (a lookup is one bounds check).
std::optional<TypeInfo> LookupType(FieldType code);

// The registry's Size; 0 for a code not in the registry (bit 7 is not cleared). Inline: row
// encoding and decoding ask for it once per column.
constexpr std::uint16_t GetSize(FieldType code) {
  constexpr std::uint16_t kSizes[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 12};
  return code < std::size(kSizes) ? kSizes[code] : 0;
}
// The registry's IsDynamic; false for a code not in the registry.
bool IsDynamic(FieldType code);
// GetSize of the code with bit 7 cleared: sizes a stored schema code.
constexpr std::uint16_t getFieldSize(FieldType code) { return GetSize(code & 0x7F); }

// Describes one column. `FieldName` is at most 255 bytes (its length is stored in one byte).
struct FieldInfo {
  FieldType Type = 0;  // the code, possibly with bit 7 set (dropped)
  std::string FieldName;
};

// Sum over the fields of 12 for a dynamic field and GetSize otherwise.
std::uint16_t CalcRowSize(const std::vector<FieldInfo>& fields);

// A byte-string value (columns of codes 5 to 10). Trailing zero bytes only pad a column.
struct ByteString {
  std::string bytes;
  friend bool operator==(const ByteString&, const ByteString&) = default;
};

// The value of one field. The kind each code requires: code 1 uint8_t, 2 int16_t, 3 int32_t,
// 4 uint64_t, 5..10 a byte string; text (std::string) is accepted where bytes are.
using TypedValue = std::variant<std::monostate, std::uint8_t, std::int16_t, std::int32_t,
                                std::uint64_t, ByteString, std::string>;

enum class ValueKind : std::uint8_t { kNone, kU8, kI16, kI32, kU64, kBytes, kText };
inline ValueKind KindOf(const TypedValue& v) { return static_cast<ValueKind>(v.index()); }

// One named value of a row. The name is borrowed, not owned: values built by the engine point at
// the table's own field names (valid while the table is open); values passed in by callers point
// at whatever the caller keeps alive for the call.
struct FieldValue {
  std::string_view FieldName;
  TypedValue Value;
};

}  // namespace vyke::core
