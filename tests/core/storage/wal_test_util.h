// Shared helpers of the log tests: page images with a chosen UseSize, and byte access to pages of
// an in-memory file.
#pragma once

#include <random>
#include <set>
#include <string>

#include "core/storage/wal_pager.h"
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

// Page accounting of an open store: every page from 2 up to below NextFreePage is exactly one of
// live (in `live`), on the free chain, or a spare of the store. `problem` says what is wrong with
// the chain or names a page claimed twice; `leaked` lists the pages that are none of the three.
struct Accounting {
  std::string problem;
  std::vector<PageId> leaked;
};

inline Accounting CountPages(Pager& p, const std::set<PageId>& live) {
  Accounting out;
  const HeaderPage& h = p.header();
  std::vector<int> claims(h.NextFreePage, 0);
  auto claim = [&](PageId id, const char* what) {
    if (id < 2 || id >= h.NextFreePage) {
      out.problem = std::string(what) + " page " + std::to_string(id) + " out of range";
    } else if (++claims[id] > 1) {
      out.problem = std::string(what) + " page " + std::to_string(id) + " claimed twice";
    }
    return out.problem.empty();
  };
  for (PageId id : live) {
    if (!claim(id, "live")) return out;
  }
  for (PageId id : p.spares()) {
    if (!claim(id, "spare")) return out;
  }
  std::uint32_t chain = 0;
  for (PageId at = h.FreePageStart; at != 0; ++chain) {
    if (!claim(at, "free")) return out;
    auto v = p.ViewPage(at);
    if (!v) {
      out.problem = "free page " + std::to_string(at) + " unreadable";
      return out;
    }
    at = LoadBE32((*v)->data());
  }
  if (chain != h.FreePageCount) {
    out.problem = "chain of " + std::to_string(chain) + " pages, FreePageCount " +
                  std::to_string(h.FreePageCount);
    return out;
  }
  for (PageId id = 2; id < h.NextFreePage; ++id) {
    if (claims[id] == 0) out.leaked.push_back(id);
  }
  return out;
}

// "" when every page is live, free or a spare; else what is wrong, or the first leaked page.
inline std::string PageAccountingProblem(Pager& p, const std::set<PageId>& live) {
  Accounting a = CountPages(p, live);
  if (!a.problem.empty()) return a.problem;
  if (!a.leaked.empty()) {
    return std::to_string(a.leaked.size()) + " pages leaked, the first " +
           std::to_string(a.leaked.front());
  }
  return "";
}

}  // namespace vyke::core::waltest
