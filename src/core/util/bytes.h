// Byte helpers: fixed-width numbers read and written in a named byte order, and the two small
// helpers for names and flag bytes stored on pages.
//
// Two byte orders exist on disk: fixed records (header page, page headers, directory records) are
// little-endian; free-page links, numbers inside row images, row keys and the numbers inside
// index entries are big-endian, so that unsigned byte-wise comparison equals numeric order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyke::core {

using Byte = std::byte;
using ByteSpan = std::span<std::byte>;
using ConstByteSpan = std::span<const std::byte>;
using Bytes = std::vector<std::byte>;  // an owned byte buffer

inline std::uint8_t Load8(const std::byte* p) { return static_cast<std::uint8_t>(*p); }
inline void Store8(std::byte* p, std::uint8_t v) { *p = static_cast<std::byte>(v); }

inline std::uint16_t LoadLE16(const std::byte* p) {
  return static_cast<std::uint16_t>(Load8(p) | (Load8(p + 1) << 8));
}
inline std::uint32_t LoadLE32(const std::byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host (x86_64, aarch64); static_assert below
}
inline std::uint64_t LoadLE64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void StoreLE16(std::byte* p, std::uint16_t v) {
  Store8(p, static_cast<std::uint8_t>(v));
  Store8(p + 1, static_cast<std::uint8_t>(v >> 8));
}
inline void StoreLE32(std::byte* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreLE64(std::byte* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

inline std::uint16_t LoadBE16(const std::byte* p) {
  return static_cast<std::uint16_t>((Load8(p) << 8) | Load8(p + 1));
}
inline std::uint32_t LoadBE32(const std::byte* p) { return __builtin_bswap32(LoadLE32(p)); }
inline std::uint64_t LoadBE64(const std::byte* p) { return __builtin_bswap64(LoadLE64(p)); }
inline void StoreBE16(std::byte* p, std::uint16_t v) {
  Store8(p, static_cast<std::uint8_t>(v >> 8));
  Store8(p + 1, static_cast<std::uint8_t>(v));
}
inline void StoreBE32(std::byte* p, std::uint32_t v) { StoreLE32(p, __builtin_bswap32(v)); }
inline void StoreBE64(std::byte* p, std::uint64_t v) { StoreLE64(p, __builtin_bswap64(v)); }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "LoadLE32/StoreLE32 assume a little-endian host");

// The bytes up to, not including, the first zero byte; all of them when there is none. Reads the
// fixed-width, zero-padded names of tables, indexes and fields.
inline std::string BytesToString(ConstByteSpan bytes) {
  std::size_t n = 0;
  while (n < bytes.size() && bytes[n] != std::byte{0}) ++n;
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}
// Same as BytesToString without allocating.
inline std::string_view BytesToStringView(ConstByteSpan bytes) {
  std::size_t n = 0;
  while (n < bytes.size() && bytes[n] != std::byte{0}) ++n;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), n);
}

// True when bit 7 (0x80) of the byte is set: the "dropped" mark of directory and schema records.
inline bool IsHighBitSet(std::uint8_t b) { return (b & 0x80) != 0; }
inline bool IsHighBitSet(std::byte b) { return IsHighBitSet(static_cast<std::uint8_t>(b)); }

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline std::string_view AsChars(ConstByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace vyke::core
