// Encoding of one column value in a row image, by field type code (bit 7 ignored):
//   code  width  value kind        encoding
//     1     1    unsigned 8-bit    the byte
//     2     2    signed 16-bit     two's complement, big-endian
//     3     4    signed 32-bit     two's complement, big-endian
//     4     8    unsigned 64-bit   big-endian
//   5..9  16..256 byte string      the bytes, zero-padded to the width
//    10    12    byte string       as 5..9 with width 12
// Text is held as byte strings; trailing zero bytes only pad the column and are not content.
// Row operations refuse a value the column cannot hold as it is (checkColumnValue); the encoder
// below still cuts a longer value at the width, so it never writes outside its column.
// The row image itself (version byte, then the version's columns) is built and read by Table
// (serializeRow, deserializeRow).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/types/field_type.h"
#include "core/util/bytes.h"
#include "vyke/errors.h"  // ErrValueKind, ErrValueTooLong
#include "vyke/result.h"

namespace vyke::core {

// Whether `value` can be stored in column `name` of type `code` (bit 7 ignored) and read back
// unchanged. No value (monostate) stands for the column's zero and is accepted. Errors, naming the
// column: ErrValueKind, ErrValueTooLong.
Status checkColumnValue(std::string_view name, FieldType code, const TypedValue& value);

// Writes `value` into `column` (the column's bytes in a row image; its size is the width it may
// use). Codes 1..4 take only their own kind; byte-string codes take a byte string or text,
// zero-padded or cut to the width. Returns false and writes nothing for a value of the wrong kind,
// an unknown code, or a column shorter than the code's width.
bool writeFieldValue(ByteSpan column, FieldType code, const TypedValue& value);

// Reads the value of `column`: codes 1..4 as numbers of their kind, other codes as a fresh copy
// of all `width` bytes (trailing zeros included). Returns no value (monostate) when the column is
// shorter than the bytes to read.
TypedValue readFieldValue(ConstByteSpan column, FieldType code, std::uint16_t width);
// readFieldValue into `out`: a byte string `out` already holds takes the bytes in its own buffer,
// so that reading row after row into the same values allocates nothing.
void readFieldValueInto(ConstByteSpan column, FieldType code, std::uint16_t width, TypedValue& out);

}  // namespace vyke::core
