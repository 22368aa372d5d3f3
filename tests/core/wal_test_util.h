// Shared helpers of the log tests: page images with a chosen UseSize, and byte access to pages of
// an in-memory file.
#pragma once

#include <random>

#include "core/wal_pager.h"
#include "support/mem_fs.h"
#include "support/test_util.h"

namespace vyke::core::waltest {

// A data page: header with type 2, `id` and `use` as UseSize; bytes from 20 on filled from
// `seed`, also beyond UseSize (which the log does not keep).
inline PagePtr MakePage(PageId id, std::uint32_t use, std::uint32_t seed) {
  PagePtr p = NewPageImage();
  std::mt19937 rng(seed);
  for (std::size_t i = kPageHdrSize; i < kPageSize; ++i) (*p)[i] = static_cast<std::byte>(rng());
  PageHdr{DataIndex, id, 0, 0, use}.Write(p->data());
  return p;
}

// The image as it comes back from the log: the first L bytes, zeros behind.
inline PageImage AsLogged(const PageImage& img) {
  PageImage out{};
  std::uint32_t len = StoredLength(img);
  std::copy_n(img.begin(), len, out.begin());
  return out;
}

inline PageImage PageOf(const Bytes& file, PageId id) {
  PageImage out{};
  std::uint64_t off = PageOffset(id);
  if (off < file.size()) {
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(off),
                std::min<std::uint64_t>(kPageSize, file.size() - off), out.begin());
  }
  return out;
}

inline HeaderPage HeaderOf(const Bytes& file) {
  return HeaderPage::Unmarshal(std::span<const std::byte, kPageSize4K>(file.data(), kPageSize4K));
}

}  // namespace vyke::core::waltest
