// Test helpers for the catalogue: a MemHandle whose reads of chosen pages fail, and a table
// directory set up over it the way the database handle sets one up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/catalog/table_page.h"
#include "support/mem_handle.h"

namespace vyke::testing {

// Reads (ReadPage, ViewPage, EditPage) of the pages in `failing` fail.
class FailingHandle : public MemHandle {
 public:
  std::set<core::PageId> failing;

  Status ReadPage(core::PageId id, core::PageSpan out) override {
    if (failing.count(id)) return Error::Msg("injected read failure");
    return MemHandle::ReadPage(id, out);
  }
  Result<core::PageRef> ViewPage(core::PageId id) override {
    if (failing.count(id)) return Error::Msg("injected read failure");
    return MemHandle::ViewPage(id);
  }
  Result<core::PagePtr> EditPage(core::PageId id) override {
    if (failing.count(id)) return Error::Msg("injected read failure");
    return MemHandle::EditPage(id);
  }
};

// A directory with its first page, as the database handle creates it for a new file.
struct Catalog {
  FailingHandle h;
  core::TablePage dir{h};
  core::PageId first = 0;

  Catalog() {
    first = h.NewPage();
    dir.InitHeader(first);
    Status s = dir.Init(first);
    EXPECT_TRUE(s.has_value());
  }
  // A second directory object loading the same pages, as a reopen does.
  std::unique_ptr<core::TablePage> Reload() {
    auto d = std::make_unique<core::TablePage>(h);
    Status s = d->Init(first);
    EXPECT_TRUE(s.has_value()) << s.error().Chain();
    return d;
  }
};

// prefix + decimal number. (Built with += : "literal" + std::to_string(i) trips a false -Wrestrict
// warning of g++ 12 at -O3.)
inline std::string Numbered(std::string_view prefix, std::size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

inline std::vector<core::FieldInfo> Fields(
    std::initializer_list<std::pair<core::FieldType, std::string>> list) {
  std::vector<core::FieldInfo> out;
  for (const auto& [t, n] : list) out.push_back(core::FieldInfo{t, n});
  return out;
}

}  // namespace vyke::testing
