// Value conversion between records and the engine's named values (core::FieldValue), and of
// condition values to a column's kind.
//
// Engine value kind by column type: 1byte uint8_t, 2byte int16_t, 4byte int32_t, 8byte uint64_t,
// 16byte..256byte a byte string of exactly that width, dynamic a byte string of any length.
// Truth values count as the numbers 0 and 1 (a bool member is stored as 0 or 1 and reads back).
//
// Record values going in (storeValueInto, structToFieldValues) are stored only when they read
// back unchanged into their member: a number must be whole and lie in its column's range for that
// member (columnRange), a text or byte string must fit the column's width (12 bytes for dynamic).
// Anything else is refused with an error naming the column and the value; nothing is ever cut.
// The unchecked conversions (normalizeValue) remain for values that are not stored.
//
// Records are reached through the members bound in their ModelInfo (FieldDef::Member); nothing
// here looks a member up by name. The `void*` forms trust the caller that the record is of the
// model's type; the typed templates check it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/types/field_type.h"
#include "vyke/model.h"
#include "vyke/result.h"

namespace vyke {

// A record given for a model of another record type.
inline constexpr ErrorKind ErrModelMismatch{"vyke: record type does not match the model"};
// Bases of the conversion messages; the formatted variants name the kind or field.
inline constexpr ErrorKind ErrExpectedStruct{"vyke: expected struct"};
inline constexpr ErrorKind ErrNotStructPointer{"vyke: obj must be a pointer to struct"};

// A value seen without copying it: a record member's value or a condition value. The string_view
// alternative is text, the span a byte string.
using ValueView = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string_view, std::span<const std::byte>>;

ValueView viewOf(const Value& v);
// The value of a bound member of `record`; none when the member is not bound.
ValueView readMember(const void* record, const MemberRef& member);

// Signed integers sign-extended, unsigned zero-extended, floating point truncated toward zero (2^63
// and above as the unsigned number; NaN gives 0 and values beyond the range saturate), truth
// values 0 or 1, anything else 0.
std::uint64_t toUint64(const ValueView& v);
// The low 16 / 32 bits of toUint64, as a signed number.
std::int16_t toInt16(const ValueView& v);
std::int32_t toInt32(const ValueView& v);
// A byte string as it is, a text as its bytes; nullopt for anything else.
std::optional<std::span<const std::byte>> toBytes(const ValueView& v);
// `width` bytes: a text or byte string copied to the start (cut at the width), an integer or truth
// value as its 64-bit big-endian form in the first bytes, zeros for anything else.
core::ByteString toFixedBytes(const ValueView& v, std::size_t width);

// The numbers a column of type `ft` holds for a member of kind `member` such that each reads back
// into the member unchanged: the member's own range when the member is no wider than the column
// (its bits are kept whole), else the member's range narrowed to what the engine reads back from
// the column (1byte 0..255, 2byte and 4byte signed, 8byte 0..2^64-1). Floating-point members count
// as signed 64-bit integers; kOther (a column without a member) has the engine's range. `lo` > `hi`
// for a type that is not a number.
struct NumberRange {
  __int128 lo = 0;
  __int128 hi = -1;
  bool Contains(__int128 n) const { return n >= lo && n <= hi; }
};
NumberRange columnRange(core::FieldType ft, ValueKind member);
// The engine value stored for the in-range number `n` of a numeric column: its low bits.
core::TypedValue numberForColumn(__int128 n, core::FieldType ft);

// The engine value of member value `v` for column `fd` into `out` (reusing its byte buffer), or an
// error naming fd.ColName when the value would not read back unchanged: ErrNumberOutOfRange,
// ErrNotAnInteger, core::ErrValueTooLong, ErrTextHasZero (a text with a zero byte before its
// end), core::ErrValueKind (a text or byte string for a number column). No value (an unbound
// member) stores the column's zero.
Status storeValueInto(const ValueView& v, const FieldDef& fd, core::TypedValue& out);

// The engine value of `v` for column `fd` (see the table at the top), unchecked: numbers are cut
// to the column's width, texts to a fixed column's width. A dynamic column takes the whole byte
// string or text.
core::TypedValue normalizeValue(const ValueView& v, const FieldDef& fd);
// normalizeValue into `out`, reusing the byte buffer `out` already holds.
void normalizeValueInto(const ValueView& v, const FieldDef& fd, core::TypedValue& out);
// The engine's zero of column `fd`: number 0 of the column's kind, or zero bytes of its width (12
// for a type without a registry entry).
core::TypedValue zeroValue(const FieldDef& fd);
// A condition value for a numeric column as the number it names: numbers and truth values as they
// are, no value as 0, a text parsed as a number ("25", "-5", "2.5", "1e3"). A text that is not a
// number, or a byte string, fails with ErrNotANumber.
Result<ValueView> conditionNumber(const Value& v);
// A condition value for a byte-string column of type `ft`: a text or byte string as its bytes,
// whole (a value longer than the column then equals no stored value), a number as toFixedBytes of
// the column's width, as inserts store it; no value as no value.
core::TypedValue conditionBytes(const Value& v, core::FieldType ft);

// One member of a record, for the setters.
struct FieldRef {
  void* addr;
  ValueKind kind;
};
// Sets `field` from an engine value: numbers through setIntField, byte strings through
// setBytesField, a text assigned to a text member only. Never fails.
Status setFieldFromValue(FieldRef field, const core::TypedValue& value, const FieldDef& fd);
// Integer members get n cut to their width, floating-point members n converted, truth values
// n != 0; other members are left alone.
void setIntField(FieldRef field, std::int64_t n);
// Signed members get x truncated toward zero, unsigned ones x as in toUint64, floating-point
// members x, truth values x != 0; other members are left alone.
void setFloatField(FieldRef field, double x);
// Byte-vector members get the bytes, text members the bytes up to the first zero byte; other
// members are left alone.
void setBytesField(FieldRef field, std::span<const std::byte> bytes, const FieldDef& fd);

// The record's key: 0 when the key is not a member (PKInStruct false) or not bound.
std::uint64_t getPKValue(const void* record, const ModelInfo& model);
// Stores `key` in the record's key member; nothing when the key is not a member.
void setPKValue(void* record, const ModelInfo& model, std::uint64_t key);
// A key as the key index holds it: 8 bytes, big-endian.
std::array<std::byte, 8> encodePKKey(std::uint64_t key);

// For each AllFields entry, whether `active` (the table's current column names) holds its column.
// Computed once per table, so conversions test a bit instead of a name.
std::vector<bool> activeMask(const ModelInfo& model, std::span<const std::string> active);

// The engine values of `record` into `out` (resized; its byte buffers are reused): one per
// AllFields entry in column order, key column included, skipping columns whose `mask` bit is
// false (no mask: every column). Names borrow the model's ColName strings. A column without a
// bound member gets zeroValue. Fails with the first value storeValueInto refuses.
Status structToFieldValues(const void* record, const ModelInfo& model,
                           const std::vector<bool>* mask, std::vector<core::FieldValue>& out);

// Fills records from rows. Matching values to columns by name is done once for each distinct
// list of value names (rows of one schema version share it), not per row.
class RowReader {
 public:
  explicit RowReader(const ModelInfo& model) : model_(&model) {}  // model must outlive the reader

  // Sets each member whose column has a value (the last of equal names wins); members without a
  // value and values without a member are left alone. Errors: "vyke: set field %s: %w".
  Status Fill(std::span<const core::FieldValue> values, void* record);

 private:
  void bind(std::span<const core::FieldValue> values);

  const ModelInfo* model_;
  std::vector<std::string> names_;  // the value names the slots were computed for
  std::vector<int> slots_;          // per AllFields entry: position of its value, or -1
};

// ---------------------------------------------------------------------------------------------
// Typed forms: the record's type is checked against the model.

namespace value_detail {
template <class T>
bool describes(const ModelInfo& model) {
  return std::is_class_v<T> && model.StructType == &DescribeType<T>();
}
template <class T>
Error mismatch(const ModelInfo& model) {
  std::string_view want = model.StructType != nullptr ? model.StructType->name : "nothing";
  return Error(ErrModelMismatch, "vyke: record type " + std::string(DescribeType<T>().name) +
                                     " does not match the model of " + std::string(want));
}
}  // namespace value_detail

// The engine values of a record (or of the record a pointer names). Errors: "vyke: expected
// struct, got %s" for a value that is not a record; ErrModelMismatch for a record of another type;
// the errors of storeValueInto.
template <class T>
Result<std::vector<core::FieldValue>> structToFieldValues(
    const T& record, const ModelInfo& model, const std::vector<std::string>* active = nullptr) {
  if constexpr (std::is_pointer_v<T>) {
    using R = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (std::is_class_v<R>) {
      if (record == nullptr) {
        return Error(ErrExpectedStruct, "vyke: expected struct, got null pointer");
      }
      return structToFieldValues<R>(*record, model, active);
    } else {
      return Error(ErrExpectedStruct,
                   "vyke: expected struct, got " + std::string(DescribeType<T>().name));
    }
  } else if constexpr (!std::is_class_v<T>) {
    return Error(ErrExpectedStruct,
                 "vyke: expected struct, got " + std::string(DescribeType<T>().name));
  } else {
    if (!value_detail::describes<T>(model)) return value_detail::mismatch<T>(model);
    std::vector<core::FieldValue> out;
    if (active != nullptr) {
      std::vector<bool> mask = activeMask(model, *active);
      VYKE_TRY(structToFieldValues(&record, model, &mask, out));
    } else {
      VYKE_TRY(structToFieldValues(&record, model, nullptr, out));
    }
    return out;
  }
}

// Fills *record from a row. Errors: "vyke: obj must be a pointer to struct" unless `record` is a
// non-null pointer to a record; ErrModelMismatch for a record of another type.
template <class T>
Status fieldValuesToStruct(std::span<const core::FieldValue> values, const ModelInfo& model,
                           T&& record) {
  using P = std::remove_cvref_t<T>;
  if constexpr (std::is_pointer_v<P> && std::is_class_v<std::remove_pointer_t<P>> &&
                !std::is_const_v<std::remove_pointer_t<P>>) {
    using R = std::remove_pointer_t<P>;
    if (record == nullptr) return Error(ErrNotStructPointer);
    if (!value_detail::describes<R>(model)) return value_detail::mismatch<R>(model);
    RowReader reader(model);
    return reader.Fill(values, record);
  } else {
    return Error(ErrNotStructPointer);
  }
}

template <class T>
std::uint64_t getPKValue(const T& record, const ModelInfo& model) {
  if constexpr (std::is_pointer_v<T>) {
    return record == nullptr ? 0 : getPKValue(*record, model);
  } else {
    return value_detail::describes<T>(model) ? getPKValue(static_cast<const void*>(&record), model)
                                             : 0;
  }
}
template <class T>
void setPKValue(T& record, const ModelInfo& model, std::uint64_t key) {
  if constexpr (std::is_pointer_v<T>) {
    if (record != nullptr) setPKValue(*record, model, key);
  } else if (value_detail::describes<T>(model)) {
    setPKValue(static_cast<void*>(&record), model, key);
  }
}

}  // namespace vyke
