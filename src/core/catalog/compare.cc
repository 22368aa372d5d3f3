/*
 * Compares one fixed-width column of a row image with a typed value and turns the three-way result
 * into the five predicates. Each public function calls CompareColumn once. CompareColumn
 * bounds-checks the column, chooses numeric or byte-string ordering from the type code, and
 * returns kNone when the column does not fit or the value's kind does not match. Each predicate
 * accepts only its own orders, so kNone makes all five false.
 */
#include "core/catalog/compare.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vyke::core {
namespace {

// Three-way result of one comparison; kNone when the column or the value cannot be compared.
enum class Order { kNone, kLess, kEqual, kGreater };

// Uses only operator<, so two values where neither is less than the other give kEqual.
template <typename T>
Order Three(T a, T b) {
  return a < b ? Order::kLess : (b < a ? Order::kGreater : Order::kEqual);
}

// Turns "ab\0\0" into "ab"; an all-zero or empty input becomes empty.
std::string_view TrimZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// Orders the stored column against the value; the one place every comparison goes through.
Order CompareColumn(ConstByteSpan row, std::size_t offset, FieldType code,
                    const TypedValue& value) {
  // Bit 7 is cleared first, so a code carrying it compares as its base type.
  code &= 0x7F;
  const std::size_t width = GetSize(code);
  // Checked as offset, then remaining size, so offset plus width is never computed and cannot
  // wrap; a 4-byte column at offset 10 of a 12-byte image gives kNone.
  if (width == 0 || offset > row.size() || row.size() - offset < width) return Order::kNone;
  const std::byte* p = row.data() + offset;
  switch (code) {
    case FieldType_1byte: {
      const auto* v = std::get_if<std::uint8_t>(&value);
      return v == nullptr ? Order::kNone : Three<std::uint8_t>(Load8(p), *v);
    }
    case FieldType_2byte: {
      const auto* v = std::get_if<std::int16_t>(&value);
      // Both sides compare as unsigned bits: an int16 of -1 becomes 0xFFFF and orders above 32767.
      return v == nullptr ? Order::kNone
                          : Three<std::uint16_t>(LoadBE16(p), static_cast<std::uint16_t>(*v));
    }
    case FieldType_4byte: {
      const auto* v = std::get_if<std::int32_t>(&value);
      return v == nullptr ? Order::kNone
                          : Three<std::uint32_t>(LoadBE32(p), static_cast<std::uint32_t>(*v));
    }
    case FieldType_8byte: {
      const auto* v = std::get_if<std::uint64_t>(&value);
      return v == nullptr ? Order::kNone : Three<std::uint64_t>(LoadBE64(p), *v);
    }
    default: {
      std::string_view want;
      if (const auto* b = std::get_if<ByteString>(&value)) {
        want = TrimZeros(b->bytes);
      } else if (const auto* t = std::get_if<std::string>(&value)) {
        want = *t;
      } else {
        return Order::kNone;
      }
      const std::string_view stored = TrimZeros(AsChars({p, width}));
      const std::size_t n = std::min(stored.size(), want.size());
      // memcmp orders bytes as unsigned char; when either side is empty the call is skipped and
      // the lengths decide.
      const int c = n == 0 ? 0 : std::memcmp(stored.data(), want.data(), n);  // unsigned bytes
      if (c != 0) return c < 0 ? Order::kLess : Order::kGreater;
      // The common prefix is equal here, so the shorter string orders first: stored "ab\0\0" trims
      // to "ab", which is less than "abc".
      return Three(stored.size(), want.size());
    }
  }
}

}  // namespace

bool compareValue(ConstByteSpan row, std::size_t offset, FieldType code, const TypedValue& value) {
  return CompareColumn(row, offset, code, value) == Order::kEqual;
}

bool compareGreater(ConstByteSpan row, std::size_t offset, FieldType code,
                    const TypedValue& value) {
  return CompareColumn(row, offset, code, value) == Order::kGreater;
}

bool compareLess(ConstByteSpan row, std::size_t offset, FieldType code, const TypedValue& value) {
  return CompareColumn(row, offset, code, value) == Order::kLess;
}

bool compareGreaterOrEqual(ConstByteSpan row, std::size_t offset, FieldType code,
                           const TypedValue& value) {
  // kNone is neither, so this is not the negation of compareLess.
  Order o = CompareColumn(row, offset, code, value);
  return o == Order::kGreater || o == Order::kEqual;
}

bool compareLessOrEqual(ConstByteSpan row, std::size_t offset, FieldType code,
                        const TypedValue& value) {
  Order o = CompareColumn(row, offset, code, value);
  return o == Order::kLess || o == Order::kEqual;
}

}  // namespace vyke::core
