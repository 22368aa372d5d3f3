// A MemHandle that counts page views: every call that hands out a page's bytes (ReadPage,
// ViewPage, EditPage) is one view. Cost tests measure operations by this count, which is exact
// and repeatable where a clock is neither.
#pragma once

#include <cstdint>

#include "support/mem_handle.h"

namespace vyke::testing {

class CountingHandle : public MemHandle {
 public:
  Status ReadPage(core::PageId id, core::PageSpan out) override {
    ++views_;
    return MemHandle::ReadPage(id, out);
  }
  Result<core::PageRef> ViewPage(core::PageId id) override {
    ++views_;
    return MemHandle::ViewPage(id);
  }
  Result<core::PagePtr> EditPage(core::PageId id) override {
    ++views_;
    return MemHandle::EditPage(id);
  }

  std::uint64_t views() const { return views_; }

 private:
  std::uint64_t views_ = 0;
};

}  // namespace vyke::testing
