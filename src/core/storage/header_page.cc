/*
 * Builds, encodes, decodes and checks the 4096-byte header record, and allocates and frees pages
 * through its in-memory free chain. newHeader makes a new file's record and Validate checks one
 * read back; Unmarshal and marshalHeader convert between the record and its little-endian image
 * field by field. newPageWithReader pops the free chain or grows NextFreePage, and recyclePage
 * pushes a page onto the chain, passing its link image to a caller-supplied writer. None of them
 * touches the file itself.
 */
#include "core/storage/header_page.h"

#include <algorithm>
#include <string>

namespace vyke::core {

Result<HeaderPage> HeaderPage::newHeader(std::string_view description, platform::Clock& clock) {
  // Checked up front because Comment holds exactly kMaxCommentLen bytes and the copy below does no
  // bounds check.
  if (description.size() > kMaxCommentLen) {
    return Error(ErrDescriptionTooLong, "描述字符串长度 " + std::to_string(description.size()) +
                                            " 超过最大限制 " + std::to_string(kMaxCommentLen));
  }
  HeaderPage h;
  std::copy(kMagic.begin(), kMagic.end(), reinterpret_cast<char*>(h.Magic.data()));
  h.Version = kVersion;
  h.PageSize = static_cast<std::uint32_t>(kPageSize);
  // Allocation starts at 2, since page 1 is never handed out.
  h.NextFreePage = 2;
  h.CreateTime = clock.WallNanos();
  h.ModifyTime = clock.WallNanos();
  auto d = AsBytes(description);
  // Comment starts zeroed, so a description shorter than 512 bytes leaves the rest as zero
  // padding.
  std::copy(d.begin(), d.end(), h.Comment.begin());
  return h;
}

// Takes every field as stored, without checks; Validate decides whether the image belongs to this
// format.
HeaderPage HeaderPage::Unmarshal(std::span<const std::byte, kPageSize4K> p) {
  HeaderPage h;
  std::copy_n(p.begin() + kHdrMagicOff, 4, h.Magic.begin());
  const std::byte* b = p.data();
  h.Version = LoadLE32(b + kHdrVersionOff);
  h.PageSize = LoadLE32(b + kHdrPageSizeOff);
  h.NextFreePage = LoadLE32(b + kHdrNextFreePageOff);
  h.TablePage = LoadLE32(b + kHdrTablePageOff);
  h.TableCount = LoadLE32(b + kHdrTableCountOff);
  h.CreateTime = static_cast<std::int64_t>(LoadLE64(b + kHdrCreateTimeOff));
  h.ModifyTime = static_cast<std::int64_t>(LoadLE64(b + kHdrModifyTimeOff));
  h.FreePageStart = LoadLE32(b + kHdrFreePageStartOff);
  h.FreePageCount = LoadLE32(b + kHdrFreePageCountOff);
  h.GlobalFlags = LoadLE64(b + kHdrGlobalFlagsOff);
  h.FirstWALPage = LoadLE32(b + kHdrFirstWALPageOff);
  h.LastWALPage = LoadLE32(b + kHdrLastWALPageOff);
  h.NextTxnID = LoadLE64(b + kHdrNextTxnIDOff);
  std::copy_n(b + kHdrExtConfigOff, h.ExtConfig.size(), h.ExtConfig.begin());
  std::copy_n(b + kHdrCommentOff, h.Comment.size(), h.Comment.begin());
  std::copy_n(b + kHdrReservedOff, h.Reserved.size(), h.Reserved.begin());
  return h;
}

// Writes every byte of the image: the fields and the three byte arrays together span offsets 0 to
// 4096.
void HeaderPage::marshalHeader(std::span<std::byte, kPageSize4K> out) const {
  std::byte* b = out.data();
  std::copy(Magic.begin(), Magic.end(), b + kHdrMagicOff);
  StoreLE32(b + kHdrVersionOff, Version);
  StoreLE32(b + kHdrPageSizeOff, PageSize);
  StoreLE32(b + kHdrNextFreePageOff, NextFreePage);
  StoreLE32(b + kHdrTablePageOff, TablePage);
  StoreLE32(b + kHdrTableCountOff, TableCount);
  StoreLE64(b + kHdrCreateTimeOff, static_cast<std::uint64_t>(CreateTime));
  StoreLE64(b + kHdrModifyTimeOff, static_cast<std::uint64_t>(ModifyTime));
  StoreLE32(b + kHdrFreePageStartOff, FreePageStart);
  StoreLE32(b + kHdrFreePageCountOff, FreePageCount);
  StoreLE64(b + kHdrGlobalFlagsOff, GlobalFlags);
  StoreLE32(b + kHdrFirstWALPageOff, FirstWALPage);
  StoreLE32(b + kHdrLastWALPageOff, LastWALPage);
  StoreLE64(b + kHdrNextTxnIDOff, NextTxnID);
  std::copy(ExtConfig.begin(), ExtConfig.end(), b + kHdrExtConfigOff);
  std::copy(Comment.begin(), Comment.end(), b + kHdrCommentOff);
  std::copy(Reserved.begin(), Reserved.end(), b + kHdrReservedOff);
}

HeaderImage HeaderPage::marshalHeader() const {
  HeaderImage img;
  marshalHeader(img);
  return img;
}

Status HeaderPage::Validate() const {
  // Magic is compared as text, so a file whose first four bytes differ is reported with those
  // bytes in the message.
  if (AsChars(Magic) != kMagic || Version != kVersion || PageSize != kPageSize) {
    return Error(ErrNotDatabase, "file is not a vyke database (magic \"" +
                                     std::string(AsChars(Magic)) + "\", version " +
                                     std::to_string(Version) + ", page size " +
                                     std::to_string(PageSize) + ")");
  }
  return OkStatus();
}

PageId HeaderPage::newPageWithReader(const PageReader& read) {
  // A zero head means the chain is empty.
  if (FreePageStart != 0) {
    auto head = read(FreePageStart);
    if (head) {
      PageId id = FreePageStart;
      // The popped page's first four bytes, big-endian, give the new head. For example, a head of
      // 7 whose page links to 3 returns 7, leaves 3 as the head and lowers the count by one.
      FreePageStart = LoadBE32((*head)->data());
      --FreePageCount;
      return id;
    }
    // An unreadable head leaves the chain as it is; a fresh page serves the allocation.
  }
  // Post-increment: with NextFreePage 2 this returns 2 and leaves 3.
  return NextFreePage++;
}

PagePtr FreePageImage(PageId next) {
  PagePtr image = NewPageImage();
  StoreBE32(image->data(), next);
  return image;
}

void HeaderPage::recyclePage(PageId id, const PageWriter& write) {
  // The freed page links to the current head, then becomes the head itself: the chain is pushed
  // like a stack.
  PagePtr image = FreePageImage(FreePageStart);
  FreePageStart = id;
  ++FreePageCount;
  // The record is already updated when `write` runs; the image is handed over and not kept here.
  write(id, std::move(image));
}

}  // namespace vyke::core
