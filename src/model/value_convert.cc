/*
 * Converts values between record members, engine values and query conditions. readMember turns a
 * member at a record offset into a ValueView. storeValueInto checks that view against its column's
 * type (a whole number within range, a byte length that fits, no zero byte in text), and
 * normalizeValueInto then builds the engine value. structToFieldValues runs this over the masked
 * model columns in AllFields order into a vector reused row after row. RowReader goes the other
 * way: it maps model columns to positions in a row's values by name, keeps that map while the
 * names stay the same, and writes each value into its member through setFieldFromValue.
 */
#include "model/value_convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/catalog/row_image.h"
#include "core/util/bytes.h"

namespace vyke {
namespace {

// Merges several lambdas into one visitor for std::visit; the deduction guide below lets
// Overload{...} be written without template arguments.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// load and store go through memcpy, so members are read and written at any alignment without
// breaking aliasing rules.
template <class N>
N load(const void* p) {
  N n;
  std::memcpy(&n, p, sizeof n);
  return n;
}
template <class N>
void store(void* p, N n) {
  std::memcpy(p, &n, sizeof n);
}

// Floating point to a 64-bit pattern: truncated toward zero, 2^63 and above as unsigned, NaN 0,
// out-of-range values saturated (a plain cast would be undefined there).
std::uint64_t floatToUint64(double x) {
  // Both constants are powers of two, exactly representable as doubles, so the comparisons below
  // are exact.
  constexpr double k2p63 = 9223372036854775808.0;
  constexpr double k2p64 = 18446744073709551616.0;
  if (std::isnan(x)) return 0;
  if (x >= k2p64) return std::numeric_limits<std::uint64_t>::max();
  // Example: 1e19 lies between 2^63 and 2^64, so it converts straight to unsigned; going through
  // int64 would overflow.
  if (x >= k2p63) return static_cast<std::uint64_t>(x);
  if (x < -k2p63) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  // Values in the signed range go through int64, so -1.5 truncates to -1 and comes out as the
  // all-ones pattern.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
}

// Truncation toward zero into the signed 64-bit range, saturating.
std::int64_t floatToInt64(double x) {
  constexpr double k2p63 = 9223372036854775808.0;
  if (std::isnan(x)) return 0;
  // 2^63 itself is already past the largest int64, hence >= rather than >.
  if (x >= k2p63) return std::numeric_limits<std::int64_t>::max();
  if (x < -k2p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Writes `v` as `width` bytes into `out` (see toFixedBytes).
void fixedBytesInto(const ValueView& v, std::size_t width, std::string& out) {
  // The output is zeroed to the full width first, so a shorter value leaves zero padding and a
  // longer one is cut at the width.
  out.assign(width, '\0');
  auto copy = [&](const void* p, std::size_t n) {
    // An empty byte vector may have no buffer at all: memcpy must not see its null pointer.
    if (n != 0) std::memcpy(out.data(), p, n < width ? n : width);
  };
  // Numbers are written as 8 big-endian bytes at the front of the column, then cut to the width by
  // copy.
  auto number = [&](std::uint64_t bits) {
    std::byte be[8];
    core::StoreBE64(be, bits);
    copy(be, 8);
  };
  // A double or monostate falls to the generic lambda (an exact match beats a conversion), so it
  // leaves all zero bytes.
  std::visit(Overload{
                 [&](std::string_view s) { copy(s.data(), s.size()); },
                 [&](std::span<const std::byte> b) { copy(b.data(), b.size()); },
                 [&](std::int64_t n) { number(static_cast<std::uint64_t>(n)); },
                 [&](std::uint64_t n) { number(n); },
                 [&](bool b) { number(b ? 1 : 0); },
                 [](auto) {},
             },
             v);
}

// Reuses a ByteString already held in `out`, keeping its buffer; any other alternative is replaced
// by an empty ByteString.
core::ByteString& byteStringIn(core::TypedValue& out) {
  if (auto* b = std::get_if<core::ByteString>(&out)) return *b;
  return out.emplace<core::ByteString>();
}

// A condition's text for a numeric column, as the number it names.
Result<ValueView> parseNumber(std::string_view text) {
  // Traces: "-5" gives int64 -5, "42" gives uint64 42, "1e3" fails both integer reads at 'e' and
  // becomes the double 1000, and "" or "+-7" give ErrNotANumber.
  std::string_view s = text;
  // One sign at most: from_chars would read "+-7" as the "-7" after the '+'.
  bool signs_ok = true;
  // from_chars accepts no leading '+', so a single one is stripped here.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    signs_ok = s.empty() || s.front() != '-';
  }
  const char* end = s.data() + s.size();
  if (!s.empty() && signs_ok) {
    std::errc ec;
    const char* stop;
    if (s.front() == '-') {
      std::int64_t n = 0;
      auto r = std::from_chars(s.data(), end, n);
      if (r.ec == std::errc() && r.ptr == end) return ValueView(n);
      ec = r.ec;
      stop = r.ptr;
    } else {
      std::uint64_t n = 0;
      auto r = std::from_chars(s.data(), end, n);
      if (r.ec == std::errc() && r.ptr == end) return ValueView(n);
      ec = r.ec;
      stop = r.ptr;
    }
    // A whole number beyond 64 bits lies outside every column; as a double it could round onto
    // the edge of one (-2^63 - 1 rounds to -2^63), so it stands as 2^65 of its sign.
    if (ec == std::errc::result_out_of_range && stop == end) {
      return ValueView(s.front() == '-' ? -36893488147419103232.0 : 36893488147419103232.0);
    }
    // Fractions and exponents end up here, as does an integer that stopped early; the double read
    // must also use up the whole text.
    double d = 0;
    auto r = std::from_chars(s.data(), end, d);
    if (r.ec == std::errc() && r.ptr == end) return ValueView(d);
  }
  return Error(ErrNotANumber,
               "vyke: condition value \"" + std::string(text) + "\" is not a number");
}

// Digits are taken from the low end and prepended. The value is negated in unsigned form, so the
// most negative __int128 does not overflow. Example: -120 gives u = 120, then "120", then "-120".
std::string int128Text(__int128 n) {
  if (n == 0) return "0";
  const bool neg = n < 0;
  unsigned __int128 u =
      neg ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
  std::string out;
  for (; u != 0; u /= 10)
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  if (neg) out.insert(out.begin(), '-');
  return out;
}

std::string doubleText(double x) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);  // shortest form that reads back as x
  return std::string(buf, r.ptr);
}

// 2^64, used to keep only the low 64 bits of an __int128 in numberForColumn.
constexpr __int128 kTwo64 = static_cast<__int128>(1) << 64;

// Example: signedBits(16) is -32768 to 32767 and unsignedBits(8) is 0 to 255; a width of 64 still
// fits in __int128.
NumberRange signedBits(int bits) {
  const __int128 half = static_cast<__int128>(1) << (bits - 1);
  return {-half, half - 1};
}
NumberRange unsignedBits(int bits) { return {0, (static_cast<__int128>(1) << bits) - 1}; }

// The range of a member kind, and its width in bytes (0 for kinds that are not numbers).
std::pair<NumberRange, int> memberRange(ValueKind kind) {
  // Floating-point members get the int64 range and 8 bytes. The range for non-numbers has lo above
  // hi, and columnRange ignores it because the width is 0.
  switch (kind) {
    case ValueKind::kBool:
      return {{0, 1}, 1};
    case ValueKind::kInt8:
      return {signedBits(8), 1};
    case ValueKind::kInt16:
      return {signedBits(16), 2};
    case ValueKind::kInt32:
      return {signedBits(32), 4};
    case ValueKind::kInt64:
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return {signedBits(64), 8};
    case ValueKind::kUint8:
      return {unsignedBits(8), 1};
    case ValueKind::kUint16:
      return {unsignedBits(16), 2};
    case ValueKind::kUint32:
      return {unsignedBits(32), 4};
    case ValueKind::kUint64:
      return {unsignedBits(64), 8};
    default:
      return {{0, -1}, 0};
  }
}

// A number value as an exact integer; a message saying why not otherwise.
Result<__int128> exactInteger(const ValueView& v, const std::string& column) {
  // Doubles pass only when finite, whole and under 2^64 in size: 3.0 gives 3, while 3.5, infinity
  // and NaN give ErrNotAnInteger. Bools give 0 or 1, and text or bytes give ErrValueKind.
  if (const auto* x = std::get_if<double>(&v)) {
    // Whole numbers beyond 2^64 in size are out of every column's range either way.
    if (std::isfinite(*x) && std::trunc(*x) == *x && std::fabs(*x) < 18446744073709551616.0) {
      return static_cast<__int128>(*x);
    }
    return Error(ErrNotAnInteger, "vyke: column " + column + ": " + doubleText(*x) +
                                      " is not an integer, and the column holds integers");
  }
  if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<__int128>(*n);
  if (const auto* n = std::get_if<std::uint64_t>(&v)) return static_cast<__int128>(*n);
  if (const auto* b = std::get_if<bool>(&v)) return static_cast<__int128>(*b ? 1 : 0);
  return Error(core::ErrValueKind,
               "vyke: column " + column + " holds numbers; a text or byte string cannot go there");
}

// For an error message, a double is shown as it was given rather than as its truncated integer.
std::string numberText(const ValueView& v, __int128 n) {
  if (const auto* x = std::get_if<double>(&v)) return doubleText(*x);
  return int128Text(n);
}

}  // namespace

// The engine's ranges: 1 byte unsigned, 2 and 4 bytes signed, 8 bytes unsigned. Non-number column
// types return a default NumberRange.
NumberRange columnRange(core::FieldType ft, ValueKind member) {
  NumberRange engine;
  switch (ft) {
    case core::FieldType_1byte:
      engine = unsignedBits(8);
      break;
    case core::FieldType_2byte:
      engine = signedBits(16);
      break;
    case core::FieldType_4byte:
      engine = signedBits(32);
      break;
    case core::FieldType_8byte:
      engine = unsignedBits(64);
      break;
    default:
      return {};
  }
  // Structured binding: `range` is the member kind's own range, and a width of 0 means the member
  // is not a number, so the engine range applies.
  const auto [range, width] = memberRange(member);
  if (width == 0) return engine;
  // A member no wider than the column keeps all its bits there, and reading them back into the
  // member's width restores it, whatever order the engine gives the bits.
  if (width <= core::GetSize(ft)) return range;
  // Example: a uint16 member in a 1-byte column is 2 bytes wide, wider than 1, so the range is
  // 0..255. An int8 member there keeps -128..127 instead, and -1 is stored as 0xFF and reads back
  // as -1.
  return {std::max(range.lo, engine.lo), std::min(range.hi, engine.hi)};
}

// Negative n wraps through unsigned __int128, so its low 64 bits are its two's complement: -1
// gives all ones, which becomes 255 in a 1-byte column and -1 in a 2-byte one.
core::TypedValue numberForColumn(__int128 n, core::FieldType ft) {
  const auto bits = static_cast<std::uint64_t>(static_cast<unsigned __int128>(n) % kTwo64);
  switch (ft) {
    case core::FieldType_1byte:
      return static_cast<std::uint8_t>(bits);
    case core::FieldType_2byte:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
    case core::FieldType_4byte:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    default:
      return bits;
  }
}

// Indexed by the variant's alternative index, so these seven names must follow the order of
// Value's alternatives.
std::string_view Value::KindName() const {
  static constexpr std::string_view kNames[] = {"none",    "bool", "int64", "uint64",
                                                "float64", "text", "bytes"};
  return kNames[v_.index()];
}

// Text and byte vectors are viewed in place, so the view lives only as long as `v`; other
// alternatives are copied into it.
ValueView viewOf(const Value& v) {
  return std::visit(
      Overload{
          [](const std::string& s) { return ValueView(std::string_view(s)); },
          [](const Value::Bytes& b) { return ValueView(std::span<const std::byte>(b)); },
          [](const auto& x) { return ValueView(x); },
      },
      v.storage());
}

// A member that is not found gives monostate, which storeValueInto turns into the column's zero.
// Small integers widen to int64 or uint64 by signedness, and float to double. Text and byte
// members are viewed in place in the record.
ValueView readMember(const void* record, const MemberRef& member) {
  if (!member.found()) return std::monostate{};
  const char* p = static_cast<const char*>(record) + member.offset;
  switch (member.kind) {
    case ValueKind::kBool:
      return load<bool>(p);
    case ValueKind::kInt8:
      return std::int64_t{load<std::int8_t>(p)};
    case ValueKind::kInt16:
      return std::int64_t{load<std::int16_t>(p)};
    case ValueKind::kInt32:
      return std::int64_t{load<std::int32_t>(p)};
    case ValueKind::kInt64:
      return load<std::int64_t>(p);
    case ValueKind::kUint8:
      return std::uint64_t{load<std::uint8_t>(p)};
    case ValueKind::kUint16:
      return std::uint64_t{load<std::uint16_t>(p)};
    case ValueKind::kUint32:
      return std::uint64_t{load<std::uint32_t>(p)};
    case ValueKind::kUint64:
      return load<std::uint64_t>(p);
    case ValueKind::kFloat32:
      return double{load<float>(p)};
    case ValueKind::kFloat64:
      return load<double>(p);
    case ValueKind::kText:
      return std::string_view(*reinterpret_cast<const std::string*>(p));
    case ValueKind::kBytes: {
      const auto& v = *reinterpret_cast<const std::vector<std::uint8_t>*>(p);
      return std::span<const std::byte>(reinterpret_cast<const std::byte*>(v.data()), v.size());
    }
    case ValueKind::kByteVector:
      return std::span<const std::byte>(*reinterpret_cast<const std::vector<std::byte>*>(p));
    case ValueKind::kOther:
      break;
  }
  return std::monostate{};
}

// Negative integers keep their two's-complement bits, doubles saturate through floatToUint64, and
// monostate, text and bytes give 0.
std::uint64_t toUint64(const ValueView& v) {
  return std::visit(Overload{
                        [](std::int64_t n) { return static_cast<std::uint64_t>(n); },
                        [](std::uint64_t n) { return n; },
                        [](double x) { return floatToUint64(x); },
                        [](bool b) { return std::uint64_t{b ? 1u : 0u}; },
                        [](auto) { return std::uint64_t{0}; },
                    },
                    v);
}

// Keeps only the low bits: 70000 becomes 4464 as an int16.
std::int16_t toInt16(const ValueView& v) { return static_cast<std::int16_t>(toUint64(v)); }
std::int32_t toInt32(const ValueView& v) { return static_cast<std::int32_t>(toUint64(v)); }

// Text gives its bytes; numbers and monostate have no byte form and give nullopt.
std::optional<std::span<const std::byte>> toBytes(const ValueView& v) {
  if (auto* b = std::get_if<std::span<const std::byte>>(&v)) return *b;
  if (auto* s = std::get_if<std::string_view>(&v)) return core::AsBytes(*s);
  return std::nullopt;
}

core::ByteString toFixedBytes(const ValueView& v, std::size_t width) {
  core::ByteString out;
  fixedBytesInto(v, width, out.bytes);
  return out;
}

// Checks nothing: out-of-range numbers wrap to the column width (300 becomes 44 in a 1-byte
// column), and fixed byte columns are padded or cut; callers that must refuse bad values run
// storeValueInto first.
void normalizeValueInto(const ValueView& v, const FieldDef& fd, core::TypedValue& out) {
  switch (fd.FieldType) {
    case core::FieldType_1byte:
      out = static_cast<std::uint8_t>(toUint64(v));
      return;
    case core::FieldType_2byte:
      out = toInt16(v);
      return;
    case core::FieldType_4byte:
      out = toInt32(v);
      return;
    case core::FieldType_8byte:
      out = toUint64(v);
      return;
    case core::FieldType_16byte:
    case core::FieldType_32byte:
    case core::FieldType_64byte:
    case core::FieldType_128byte:
    case core::FieldType_256byte:
      // Writes into the ByteString `out` already holds, so its buffer is reused row after row.
      fixedBytesInto(v, core::GetSize(fd.FieldType), byteStringIn(out).bytes);
      return;
    case core::FieldType_Dynamicbyte: {
      auto bytes = toBytes(v);
      std::string& dst = byteStringIn(out).bytes;
      // A number or a missing value in a variable byte column stores an empty string.
      if (bytes)
        dst.assign(core::AsChars(*bytes));
      else
        dst.clear();
      return;
    }
    default:
      break;
  }
  // A type outside the registry: the value as it is, in the nearest engine kind.
  std::visit(Overload{
                 [&](std::monostate) { out = std::monostate{}; },
                 [&](std::string_view s) { out = std::string(s); },
                 [&](std::span<const std::byte> b) {
                   out = core::ByteString{std::string(core::AsChars(b))};
                 },
                 [&](const auto&) { out = toUint64(v); },
             },
             v);
}

core::TypedValue normalizeValue(const ValueView& v, const FieldDef& fd) {
  core::TypedValue out;
  normalizeValueInto(v, fd, out);
  return out;
}

// Number columns get a typed 0, and byte columns get as many zero bytes as their width, or 12 when
// GetSize gives 0.
core::TypedValue zeroValue(const FieldDef& fd) {
  switch (fd.FieldType) {
    case core::FieldType_1byte:
      return std::uint8_t{0};
    case core::FieldType_2byte:
      return std::int16_t{0};
    case core::FieldType_4byte:
      return std::int32_t{0};
    case core::FieldType_8byte:
      return std::uint64_t{0};
    default:
      break;
  }
  std::uint16_t width = core::GetSize(fd.FieldType);
  return core::ByteString{std::string(width != 0 ? width : 12, '\0')};
}

// Text is parsed as a number and byte strings are refused. A missing value compares as int64 0,
// and numbers and bools pass through unchanged.
Result<ValueView> conditionNumber(const Value& v) {
  ValueView view = viewOf(v);
  if (auto* text = std::get_if<std::string_view>(&view)) return parseNumber(*text);
  if (std::holds_alternative<std::span<const std::byte>>(view)) {
    // A byte string compared with a number column would otherwise select the rows holding 0.
    return Error(ErrNotANumber, "vyke: condition value is a byte string, not a number");
  }
  if (std::holds_alternative<std::monostate>(view)) return ValueView(std::int64_t{0});
  return view;
}

// A missing value gives an empty TypedValue; text and bytes are used as raw bytes.
core::TypedValue conditionBytes(const Value& v, core::FieldType ft) {
  ValueView view = viewOf(v);
  if (std::holds_alternative<std::monostate>(view)) return core::TypedValue{};
  if (auto bytes = toBytes(view)) return core::ByteString{std::string(core::AsChars(*bytes))};
  // Numbers take the bytes an insert stores for them, so equal values match.
  return toFixedBytes(view, core::GetSize(ft));
}

// Narrowing casts wrap (300 into a uint8 member stores 44) and a bool stores n != 0; text, byte
// and other members are left untouched.
void setIntField(FieldRef field, std::int64_t n) {
  void* p = field.addr;
  switch (field.kind) {
    case ValueKind::kBool:
      store<bool>(p, n != 0);
      break;
    case ValueKind::kInt8:
      store(p, static_cast<std::int8_t>(n));
      break;
    case ValueKind::kInt16:
      store(p, static_cast<std::int16_t>(n));
      break;
    case ValueKind::kInt32:
      store(p, static_cast<std::int32_t>(n));
      break;
    case ValueKind::kInt64:
      store(p, n);
      break;
    case ValueKind::kUint8:
      store(p, static_cast<std::uint8_t>(n));
      break;
    case ValueKind::kUint16:
      store(p, static_cast<std::uint16_t>(n));
      break;
    case ValueKind::kUint32:
      store(p, static_cast<std::uint32_t>(n));
      break;
    case ValueKind::kUint64:
      store(p, static_cast<std::uint64_t>(n));
      break;
    case ValueKind::kFloat32:
      store(p, static_cast<float>(n));
      break;
    case ValueKind::kFloat64:
      store(p, static_cast<double>(n));
      break;
    default:
      break;
  }
}

// Integers saturate first and then wrap to the member width. Example: 1e20 into int8 saturates to
// the int64 maximum, whose low byte stores as -1, and -1.0 into uint8 stores 255.
void setFloatField(FieldRef field, double x) {
  switch (field.kind) {
    case ValueKind::kBool:
      store<bool>(field.addr, x != 0);
      break;
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
      setIntField(field, floatToInt64(x));
      break;
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
      setIntField(field, static_cast<std::int64_t>(floatToUint64(x)));
      break;
    case ValueKind::kFloat32:
      store(field.addr, static_cast<float>(x));
      break;
    case ValueKind::kFloat64:
      store(field.addr, x);
      break;
    default:
      break;
  }
}

// Numeric members are left untouched here. Byte vectors take every byte, while text keeps only
// what precedes the first zero, which drops a fixed column's padding.
void setBytesField(FieldRef field, std::span<const std::byte> bytes, const FieldDef& /*fd*/) {
  switch (field.kind) {
    case ValueKind::kBytes: {
      auto* u8 = reinterpret_cast<const std::uint8_t*>(bytes.data());
      static_cast<std::vector<std::uint8_t>*>(field.addr)->assign(u8, u8 + bytes.size());
      break;
    }
    case ValueKind::kByteVector:
      static_cast<std::vector<std::byte>*>(field.addr)->assign(bytes.begin(), bytes.end());
      break;
    case ValueKind::kText: {
      // The bytes up to the first zero (BytesToStringView), found with memchr: typed scans read
      // every text column of every row through here.
      const void* zero = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
      const std::size_t n =
          zero == nullptr
              ? bytes.size()
              : static_cast<std::size_t>(static_cast<const std::byte*>(zero) - bytes.data());
      static_cast<std::string*>(field.addr)->assign(reinterpret_cast<const char*>(bytes.data()), n);
      break;
    }
    default:
      break;
  }
}

// Each engine integer goes through setIntField; a uint64 is passed as int64 and cast back at the
// member's width, so its bits survive. A plain std::string goes only into a text member, and
// monostate leaves the member as it is. This always returns OK.
Status setFieldFromValue(FieldRef field, const core::TypedValue& value, const FieldDef& fd) {
  std::visit(
      Overload{
          [&](std::uint8_t n) { setIntField(field, n); },
          [&](std::int16_t n) { setIntField(field, n); },
          [&](std::int32_t n) { setIntField(field, n); },
          [&](std::uint64_t n) { setIntField(field, static_cast<std::int64_t>(n)); },
          [&](const core::ByteString& b) { setBytesField(field, core::AsBytes(b.bytes), fd); },
          [&](const std::string& s) {
            if (field.kind == ValueKind::kText) *static_cast<std::string*>(field.addr) = s;
          },
          [](std::monostate) {},
      },
      value);
  return OkStatus();
}

// Gives 0 when the record has no key member or the member is not found; a negative key member
// reads as its two's-complement bits.
std::uint64_t getPKValue(const void* record, const ModelInfo& model) {
  if (!model.PKInStruct) return 0;
  return toUint64(readMember(record, model.AllFields[model.PKIndex].Member));
}

// Does nothing when the key member is missing or not settable, so callers cannot assume the record
// shows the key afterwards.
void setPKValue(void* record, const ModelInfo& model, std::uint64_t key) {
  if (!model.PKInStruct) return;
  const MemberRef& m = model.AllFields[model.PKIndex].Member;
  if (!m.found() || !m.settable) return;
  setIntField(FieldRef{static_cast<char*>(record) + m.offset, m.kind},
              static_cast<std::int64_t>(key));
}

// Big-endian, so keys compare as byte strings in the same order as the numbers they hold.
std::array<std::byte, 8> encodePKKey(std::uint64_t key) {
  std::array<std::byte, 8> out;
  core::StoreBE64(out.data(), key);
  return out;
}

// One entry per AllFields position, true when its column name is among `active`; this is the mask
// structToFieldValues and ImageWriter take.
std::vector<bool> activeMask(const ModelInfo& model, std::span<const std::string> active) {
  std::vector<bool> mask(model.AllFields.size(), false);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    for (const std::string& name : active) {
      if (name == model.AllFields[i].ColName) {
        mask[i] = true;
        break;
      }
    }
  }
  return mask;
}

// Order of checks: a missing value gives the zero value; number columns need an exact integer in
// range; byte columns need the value to fit and text to have no zero byte; only then
// normalizeValueInto builds the value.
Status storeValueInto(const ValueView& v, const FieldDef& fd, core::TypedValue& out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out = zeroValue(fd);
    return OkStatus();
  }
  const core::FieldType ft = fd.FieldType;
  if (ft >= core::FieldType_1byte && ft <= core::FieldType_8byte) {
    VYKE_ASSIGN_OR_RETURN(__int128 n, exactInteger(v, fd.ColName));
    // The range follows the member's kind, or the definition's ValueKind when no member was found.
    const NumberRange range = columnRange(ft, fd.Member.found() ? fd.Member.kind : fd.ValueKind);
    // Example: an int32 member holding 300 for a 1-byte column is 4 bytes wide, so the range
    // narrows to 0..255 and the value is refused with that range in the message.
    if (!range.Contains(n)) {
      return Error(ErrNumberOutOfRange, "vyke: column " + fd.ColName + ": " + numberText(v, n) +
                                            " is out of range for its " +
                                            std::to_string(core::GetSize(ft)) + "-byte column (" +
                                            int128Text(range.lo) + " to " + int128Text(range.hi) +
                                            ")");
    }
    out = numberForColumn(n, ft);
    return OkStatus();
  }
  // A width of 0 means no length to check, so the value goes straight to normalizeValueInto.
  const std::uint16_t width = core::GetSize(ft);
  if (width != 0) {
    if (const auto bytes = toBytes(v)) {
      std::string_view content = core::AsChars(*bytes);
      // Trailing zero bytes only pad a column: they read back as padding either way.
      while (!content.empty() && content.back() == '\0') content.remove_suffix(1);
      if (content.size() > width) {
        return Error(core::ErrValueTooLong, "vyke: column " + fd.ColName + " holds " +
                                                std::to_string(width) + " bytes, the value has " +
                                                std::to_string(content.size()));
      }
      // A text member reads the column up to its first zero byte: "a\0b" would come back "a".
      const std::size_t zero = content.find('\0');
      // Only text is refused; a byte-string member reads back every byte, zeros included.
      if (std::holds_alternative<std::string_view>(v) && zero != std::string_view::npos) {
        return Error(ErrTextHasZero, "vyke: column " + fd.ColName +
                                         ": the text has a zero byte at " + std::to_string(zero) +
                                         " of " + std::to_string(content.size()) +
                                         ", and a text reads back only up to its first zero byte");
      }
    }
  }
  normalizeValueInto(v, fd, out);
  return OkStatus();
}

// `out` is reused: entries are overwritten in place, added only when short, and trimmed at the
// end, so their buffers carry over between rows. The first error returns with `out` partly
// rewritten. `mask` is indexed by AllFields position.
Status structToFieldValues(const void* record, const ModelInfo& model,
                           const std::vector<bool>* mask, std::vector<core::FieldValue>& out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < model.AllFields.size(); ++i) {
    if (mask != nullptr && !(*mask)[i]) continue;
    const FieldDef& fd = model.AllFields[i];
    // Grows only when this row needs more entries than any earlier row has used.
    if (n == out.size()) out.emplace_back();
    core::FieldValue& fv = out[n++];
    fv.FieldName = fd.ColName;
    if (fd.Member.found()) {
      VYKE_TRY(storeValueInto(readMember(record, fd.Member), fd, fv.Value));
    } else {
      fv.Value = zeroValue(fd);
    }
  }
  out.resize(n);
  return OkStatus();
}

// Only found, settable members are bound. When a column name repeats among the values, the last
// match wins, and unmatched members stay -1 and are skipped by Fill.
void RowReader::bind(std::span<const core::FieldValue> values) {
  const std::vector<FieldDef>& defs = model_->AllFields;
  slots_.assign(defs.size(), -1);
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (!defs[i].Member.found() || !defs[i].Member.settable) continue;
    for (std::size_t j = 0; j < values.size(); ++j) {
      if (values[j].FieldName == defs[i].ColName) slots_[i] = static_cast<int>(j);
    }
  }
  // The names are saved so Fill can tell when a row has the same columns in the same order and
  // skip binding again.
  names_.assign(values.size(), {});
  for (std::size_t j = 0; j < values.size(); ++j) names_[j] = values[j].FieldName;
}

Status RowReader::Fill(std::span<const core::FieldValue> values, void* record) {
  // An empty slots_ means nothing is bound yet, so the first call always binds; later rows with
  // other names, or names in another order, bind again.
  bool same = values.size() == names_.size() && !slots_.empty();
  for (std::size_t j = 0; same && j < values.size(); ++j) same = values[j].FieldName == names_[j];
  if (!same) bind(values);
  const std::vector<FieldDef>& defs = model_->AllFields;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (slots_[i] < 0) continue;
    const FieldDef& fd = defs[i];
    // The member is addressed by its offset in the record, as in readMember.
    FieldRef field{static_cast<char*>(record) + fd.Member.offset, fd.Member.kind};
    Status s = setFieldFromValue(field, values[slots_[i]].Value, fd);
    if (!s) {
      std::string msg = "vyke: set field " + fd.Name + ": " + std::string(s.error().message());
      return Error::Wrap(std::move(msg), std::move(s).error());
    }
  }
  return OkStatus();
}

}  // namespace vyke
