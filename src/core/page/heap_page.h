// Heap page: one page image in memory with the page callbacks it was made with. It stores raw
// bytes at offsets its user chooses; its PageHdr carries the type given at creation (HeapIndex 3
// for a table's first heap page, DataOverflowPage 6 for schema overflow pages).
#pragma once

#include "core/page/page.h"

namespace vyke::core {

class HeapPage {
 public:
  // Takes a fresh page id from `handle.NewPage` and builds an image with the given type, that id
  // and UseSize 20, all else zero. Nothing is written.
  static HeapPage NewHeapPage(HandleDb& handle, std::uint8_t page_type);
  // Reads the page through `handle.ReadPage`; a read error is returned as is.
  static Result<HeapPage> LoadHeapPage(HandleDb& handle, PageId id);

  PageId page_id() const { return PageIdOf(image_->data()); }
  // The image, header included, addressed by page offset.
  PageImage& Get() { return *image_; }
  const PageImage& Get() const { return *image_; }
  // Saves the image through the handle without copying it; the HeapPage must not be changed
  // afterwards.
  Status Save();

 private:
  HeapPage(HandleDb& handle, PagePtr image) : handle_(&handle), image_(std::move(image)) {}
  HandleDb* handle_;  // must outlive this page
  PagePtr image_;
};

}  // namespace vyke::core
