// Page maps from fuzzer input: a MemHandle whose pages come from the input, for the harnesses of
// the structures that live on pages (schema records, data pages, B+trees).
//
// Layout: N (1, at most kMaxPages), then N page records:
//   page id (1) | offset (2) | length (2) | length bytes, placed at that offset of a zeroed page
// (cut at the page end). A later record for the same id replaces the page.
#pragma once

#include <algorithm>
#include <cstring>

#include "core/page/page.h"
#include "fuzz_input.h"
#include "support/mem_handle.h"

namespace vyke::fuzz {

inline constexpr std::uint8_t kMaxPages = 16;

inline void LoadPages(Input& in, testing::MemHandle& handle) {
  const std::uint8_t n = in.U8() % (kMaxPages + 1);
  for (std::uint8_t i = 0; i < n; ++i) {
    const core::PageId id = in.U8();
    const std::size_t off = std::min<std::size_t>(in.U16(), core::kPageSize);
    const std::uint16_t len = in.U16();
    auto bytes = in.Take(std::min<std::size_t>(len, core::kPageSize - off));
    auto image = core::NewPageImage();
    std::memcpy(image->data() + off, bytes.data(), bytes.size());
    (void)handle.PutPage(id, std::move(image));
  }
}

// Writes the page in the layout LoadPages reads: offset 0, trailing zero bytes left out.
inline void PutPage(core::Bytes& out, std::uint8_t id, core::ConstByteSpan page) {
  std::size_t len = page.size();
  while (len > 0 && page[len - 1] == std::byte{0}) --len;
  PutU8(out, id);
  PutU16(out, 0);
  PutU16(out, static_cast<std::uint16_t>(len));
  PutBytes(out, page.first(len));
}

}  // namespace vyke::fuzz
