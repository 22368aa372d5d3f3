// Assertions and byte helpers that make test failures readable.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/util/bytes.h"
#include "vyke/result.h"

// Passes when the Result/Status holds a value; otherwise fails printing the whole error chain.
#define ASSERT_OK(expr)                                                              \
  do {                                                                               \
    const auto& vyke_ok_ = (expr);                                                   \
    ASSERT_TRUE(vyke_ok_.has_value()) << #expr << " failed: " << vyke_ok_.error().Chain(); \
  } while (0)
// Like ASSERT_OK, but a failure is recorded and the test goes on; `expr` is evaluated once and
// bound to a const reference, which keeps a temporary Result alive through the check.
#define EXPECT_OK(expr)                                                              \
  do {                                                                               \
    const auto& vyke_ok_ = (expr);                                                   \
    EXPECT_TRUE(vyke_ok_.has_value()) << #expr << " failed: " << vyke_ok_.error().Chain(); \
  } while (0)

namespace vyke::testing {

// Each int keeps only its low eight bits: B({0x41, 0x142}) is the two bytes 41 42.
inline core::Bytes B(std::initializer_list<int> v) {
  core::Bytes out;
  for (int x : v) out.push_back(static_cast<std::byte>(x));
  return out;
}
// The characters' bytes as they are, with no terminator added; B("") is empty.
inline core::Bytes B(std::string_view s) {
  auto sp = core::AsBytes(s);
  return core::Bytes(sp.begin(), sp.end());
}
// Most significant byte first: BE64(1) is seven zero bytes, then 01.
inline core::Bytes BE64(std::uint64_t v) {
  core::Bytes out(8);
  core::StoreBE64(out.data(), v);
  return out;
}
// Two lowercase digits per byte, high nibble first, no separators: the byte 0x7a gives "7a"; an
// empty span gives "".
inline std::string Hex(core::ConstByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::byte x : b) {
    s += d[static_cast<int>(x) >> 4];
    s += d[static_cast<int>(x) & 15];
  }
  return s;
}

}  // namespace vyke::testing
