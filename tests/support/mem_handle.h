// A HandleDb over a std::map: trees, data pages and chains are tested with no file and no cache.
// It counts allocations and frees and keeps freed ids for reuse, so tests can check that a
// structure frees exactly what it allocated.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "core/page/page.h"

namespace vyke::testing {

class MemHandle : public core::HandleDb {
 public:
  core::PageId NewPage() override {
    core::PageId id;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
    } else {
      id = next_++;
    }
    ++allocs_;
    return id;
  }
  void FreePage(core::PageId id) override {
    pages_.erase(id);
    free_.push_back(id);
    ++frees_;
  }
  Status SavePage(core::PageId id, core::ConstPageSpan image) override {
    auto p = core::NewPageImage();
    std::copy(image.begin(), image.end(), p->begin());
    pages_[id] = std::move(p);
    return OkStatus();
  }
  Status ReadPage(core::PageId id, core::PageSpan out) override {
    auto it = pages_.find(id);
    if (it == pages_.end()) return Error::Msg("read of a missing page");
    std::copy(it->second->begin(), it->second->end(), out.begin());
    return OkStatus();
  }
  Result<core::PageRef> ViewPage(core::PageId id) override {
    auto it = pages_.find(id);
    if (it == pages_.end()) return Error::Msg("read of a missing page");
    return core::PageRef(it->second);
  }
  Result<core::PagePtr> EditPage(core::PageId id) override {
    auto it = pages_.find(id);
    if (it == pages_.end()) return Error::Msg("read of a missing page");
    if (it->second.use_count() > 1) it->second = std::make_shared<core::PageImage>(*it->second);
    return it->second;
  }
  Status PutPage(core::PageId id, core::PagePtr image) override {
    pages_[id] = std::move(image);
    return OkStatus();
  }

  bool Has(core::PageId id) const { return pages_.count(id) != 0; }
  const core::PageImage& Page(core::PageId id) const { return *pages_.at(id); }
  std::size_t live_pages() const { return pages_.size(); }
  int allocs() const { return allocs_; }
  int frees() const { return frees_; }
  const std::vector<core::PageId>& free_list() const { return free_; }

 private:
  std::map<core::PageId, core::PagePtr> pages_;
  std::vector<core::PageId> free_;
  core::PageId next_ = 2;
  int allocs_ = 0;
  int frees_ = 0;
};

}  // namespace vyke::testing
