// Comparisons of one stored column of a row image with a given value, as query conditions use
// them on every row of a scan. They allocate nothing and never read outside the image: a column
// that does not fit the image, an unknown code, or a value of the wrong kind for a number column
// matches nothing (every comparison is false).
//
// Orders, the same ones index keys use, so a query selects the same rows with or without an index:
//   code 1            the byte, unsigned
//   codes 2, 3, 4     the unsigned value of the stored big-endian bits (a negative 2- or 4-byte
//                     number orders above every non-negative one)
//   byte strings      the stored bytes with trailing zero bytes removed, against the value's bytes
//                     (a byte string with its trailing zeros removed, text unchanged), in unsigned
//                     byte order, a prefix before any longer string
// `offset` is where the column starts in the image (Table::getVersionedOffset); `code` is the
// column's type code as the condition carries it.
#pragma once

#include <cstddef>

#include "core/types/field_type.h"
#include "core/util/bytes.h"

namespace vyke::core {

// Stored value equals `value`.
bool compareValue(ConstByteSpan row, std::size_t offset, FieldType code, const TypedValue& value);
// Stored value orders after `value`.
bool compareGreater(ConstByteSpan row, std::size_t offset, FieldType code, const TypedValue& value);
// Stored value orders before `value`.
bool compareLess(ConstByteSpan row, std::size_t offset, FieldType code, const TypedValue& value);
// compareGreater or compareValue.
bool compareGreaterOrEqual(ConstByteSpan row, std::size_t offset, FieldType code,
                           const TypedValue& value);
// compareLess or compareValue.
bool compareLessOrEqual(ConstByteSpan row, std::size_t offset, FieldType code,
                        const TypedValue& value);

}  // namespace vyke::core
