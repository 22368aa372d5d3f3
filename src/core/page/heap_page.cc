/*
 * Creates, loads and saves heap pages: a new page gets a fresh id and a header-only image, a
 * loaded page is read through the handle, and Save hands the image over without copying it.
 */
#include "core/page/heap_page.h"

namespace vyke::core {

HeapPage HeapPage::NewHeapPage(HandleDb& handle, std::uint8_t page_type) {
  PageId id = handle.NewPage();
  PagePtr image = NewPageImage();
  // UseSize starts at the header's 20 bytes, so until the user raises it the log keeps only the
  // header of this page.
  PageHdr{page_type, id, 0, 0, static_cast<std::uint32_t>(kPageHdrSize)}.Write(image->data());
  return HeapPage(handle, std::move(image));
}

Result<HeapPage> HeapPage::LoadHeapPage(HandleDb& handle, PageId id) {
  PagePtr image = NewPageImage();
  VYKE_TRY(handle.ReadPage(id, *image));
  return HeapPage(handle, std::move(image));
}

Status HeapPage::Save() {
  PageId id = page_id();
  return handle_->PutPage(id, image_);
}

}  // namespace vyke::core
