// The header page: the first 4096 bytes of the database file, and page allocation with the
// free-page chain.
//
// HeaderPage: 4096 bytes at offset 0, little-endian, stored exactly as laid out:
//   off size field            off size field
//     0    4 Magic "VYKE"      40    4 FreePageStart (head of the free chain, 0 = empty)
//     4    4 Version (1)       44    4 FreePageCount
//     8    4 PageSize (16384)  48    8 GlobalFlags (reserved, never changed)
//    12    4 NextFreePage      56    4 FirstWALPage (pending log, 0 = none)
//    16    4 TablePage         60    4 LastWALPage
//    20    4 TableCount        64    8 NextTxnID
//    24    8 CreateTime (ns)   72  256 ExtConfig (reserved)
//    32    8 ModifyTime (ns)  328  512 Comment (description, zero-padded)
//                             840 3256 reserved
//
// Free page (on the chain): bytes 0..3 hold, big-endian, the next free page id (0 = end), all
// other bytes zero; no PageHdr. The chain is a stack: the most recently freed page is its head.
//
// Every page id from 2 up to below NextFreePage is in use or on the free chain; page 1 is never
// handed out, so its bytes stay zero.
//
// The record here lives in memory. Allocation and freeing change only the record and hand the
// freed page's image to a write function; when, and how, any of it reaches the file is the
// caller's business (the database handle keeps it all in the page cache until a commit).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/page/page.h"
#include "vyke/errors.h"  // ErrNotDatabase
#include "vyke/platform/clock.h"

namespace vyke::core {

inline constexpr std::uint32_t kVersion = 1;  // Version: format version written into new headers
inline constexpr std::size_t kMaxCommentLen = 512;
inline constexpr std::string_view kMagic = "VYKE";

inline constexpr std::size_t kHdrMagicOff = 0;
inline constexpr std::size_t kHdrVersionOff = 4;
inline constexpr std::size_t kHdrPageSizeOff = 8;
inline constexpr std::size_t kHdrNextFreePageOff = 12;
inline constexpr std::size_t kHdrTablePageOff = 16;
inline constexpr std::size_t kHdrTableCountOff = 20;
inline constexpr std::size_t kHdrCreateTimeOff = 24;
inline constexpr std::size_t kHdrModifyTimeOff = 32;
inline constexpr std::size_t kHdrFreePageStartOff = 40;
inline constexpr std::size_t kHdrFreePageCountOff = 44;
inline constexpr std::size_t kHdrGlobalFlagsOff = 48;
inline constexpr std::size_t kHdrFirstWALPageOff = 56;
inline constexpr std::size_t kHdrLastWALPageOff = 60;
inline constexpr std::size_t kHdrNextTxnIDOff = 64;
inline constexpr std::size_t kHdrExtConfigOff = 72;
inline constexpr std::size_t kHdrCommentOff = 328;
inline constexpr std::size_t kHdrReservedOff = 840;
static_assert(kHdrExtConfigOff + 256 == kHdrCommentOff);
static_assert(kHdrCommentOff + kMaxCommentLen == kHdrReservedOff);
static_assert(kHdrReservedOff + 3256 == kPageSize4K);

// The description given to newHeader is longer than the Comment field.
inline constexpr ErrorKind ErrDescriptionTooLong{"描述字符串长度 %d 超过最大限制 %d"};

using HeaderImage = std::array<std::byte, kPageSize4K>;

// Reads a page's free-chain link: the page's latest image (from the cache when the page was freed
// since the last commit, else from the file).
using PageReader = std::function<Result<PageRef>(PageId)>;
// Receives a freed page's free-page image.
using PageWriter = std::function<void(PageId, PagePtr)>;

struct HeaderPage {
  std::array<std::byte, 4> Magic{};
  std::uint32_t Version = 0;
  std::uint32_t PageSize = 0;
  PageId NextFreePage = 0;
  PageId TablePage = 0;
  std::uint32_t TableCount = 0;
  std::int64_t CreateTime = 0;
  std::int64_t ModifyTime = 0;
  PageId FreePageStart = 0;
  std::uint32_t FreePageCount = 0;
  std::uint64_t GlobalFlags = 0;
  PageId FirstWALPage = 0;
  PageId LastWALPage = 0;
  std::uint64_t NextTxnID = 0;
  std::array<std::byte, 256> ExtConfig{};
  std::array<std::byte, kMaxCommentLen> Comment{};
  std::array<std::byte, 3256> Reserved{};

  // The record of a new file: magic, Version, PageSize 16384, NextFreePage 2, both times from the
  // clock (ModifyTime read second), `description` in Comment. Fails with ErrDescriptionTooLong
  // ("描述字符串长度 513 超过最大限制 512") when the description exceeds 512 bytes.
  static Result<HeaderPage> newHeader(std::string_view description,
                                      platform::Clock& clock = platform::SystemClock());
  static HeaderPage Unmarshal(std::span<const std::byte, kPageSize4K> image);
  // marshalHeader: the 4096-byte image.
  void marshalHeader(std::span<std::byte, kPageSize4K> out) const;
  HeaderImage marshalHeader() const;

  // ErrNotDatabase unless magic, version and page size are this format's.
  Status Validate() const;

  // Allocation: the head of the free chain when the chain is not empty and `read` can read it
  // (its link becomes the head), else NextFreePage (which grows by one).
  PageId newPageWithReader(const PageReader& read);
  // Allocation of the first table directory page at open; the same rule.
  PageId newPage(const PageReader& read) { return newPageWithReader(read); }
  // Pushes `id` on the free chain and hands its free-page image to `write`.
  void recyclePage(PageId id, const PageWriter& write);

  friend bool operator==(const HeaderPage&, const HeaderPage&) = default;
};

// File offset of page `id`: 4096 + (id - 1) * 16384, with id - 1 taken as u32.
inline std::uint64_t PageOffset(PageId id, std::size_t len = kPageSize) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(id - 1)) * len + kPageSize4K;
}

// The free-page image linking to `next`.
PagePtr FreePageImage(PageId next);

}  // namespace vyke::core
