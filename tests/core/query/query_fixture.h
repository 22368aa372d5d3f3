// Test helpers for queries: a page map that counts page views and can fail chosen pages, a table
// directory over it, and readable forms of result rows.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/query/query.h"
#include "core/catalog/table.h"
#include "core/catalog/table_page.h"
#include "support/mem_handle.h"
#include "support/test_util.h"

namespace vyke::testing {

// Counts ViewPage calls; reads of the pages in `failing` fail.
class QueryHandle : public MemHandle {
 public:
  std::set<core::PageId> failing;
  long views = 0;

  Status ReadPage(core::PageId id, core::PageSpan out) override {
    if (failing.count(id)) return Error::Msg("injected read failure");
    return MemHandle::ReadPage(id, out);
  }
  Result<core::PageRef> ViewPage(core::PageId id) override {
    ++views;
    if (failing.count(id)) return Error::Msg("injected read failure");
    return MemHandle::ViewPage(id);
  }
  Result<core::PagePtr> EditPage(core::PageId id) override {
    if (failing.count(id)) return Error::Msg("injected read failure");
    return MemHandle::EditPage(id);
  }
};

// A table directory over a QueryHandle, as the database handle sets one up for a new file.
struct QueryDb {
  QueryHandle h;
  core::TablePage dir{h};

  QueryDb() {
    const core::PageId first = h.NewPage();
    dir.InitHeader(first);
    EXPECT_TRUE(dir.Init(first).has_value());
  }
  core::Table* Create(const char* name, std::vector<core::FieldInfo> fields) {
    auto t = dir.Create(name, fields);
    EXPECT_TRUE(t.has_value()) << t.error().Chain();
    return t.has_value() ? *t : nullptr;
  }
};

inline void AddIndex(core::Table* t, const char* name, std::uint8_t type, std::uint8_t field) {
  const std::uint8_t ids[] = {field};
  auto r = t->CreateIndex(name, type, ids);
  ASSERT_TRUE(r.has_value()) << r.error().Chain();
}

inline std::uint64_t Insert(core::Table* t, std::vector<core::FieldValue> values) {
  auto r = t->InsertRow(values);
  EXPECT_TRUE(r.has_value()) << r.error().Chain();
  return r.has_value() ? *r : 0;
}

// "name=value ..." with numbers in decimal and byte strings without their trailing zeros.
inline std::string ValueStr(const core::TypedValue& v) {
  switch (core::KindOf(v)) {
    case core::ValueKind::kU8:
      return std::to_string(std::get<std::uint8_t>(v));
    case core::ValueKind::kI16:
      return std::to_string(std::get<std::int16_t>(v));
    case core::ValueKind::kI32:
      return std::to_string(std::get<std::int32_t>(v));
    case core::ValueKind::kU64:
      return std::to_string(std::get<std::uint64_t>(v));
    case core::ValueKind::kBytes: {
      std::string s = std::get<core::ByteString>(v).bytes;
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return "'" + s + "'";
    }
    case core::ValueKind::kText:
      return "text:" + std::get<std::string>(v);
    default:
      return "none";
  }
}
inline std::string RowStr(std::span<const core::FieldValue> row) {
  std::string s;
  for (const core::FieldValue& v : row) {
    if (!s.empty()) s += ' ';
    s += std::string(v.FieldName) + "=" + ValueStr(v.Value);
  }
  return s;
}
inline std::vector<std::string> RowStrs(const std::vector<core::ResultRow>& rows) {
  std::vector<std::string> out;
  for (const core::ResultRow& r : rows) out.push_back(RowStr(r));
  return out;
}
// The values of one column over the rows, as text.
inline std::vector<std::string> Column(const std::vector<core::ResultRow>& rows,
                                       std::string_view field) {
  std::vector<std::string> out;
  for (const core::ResultRow& r : rows) {
    const core::TypedValue* v = core::findFieldValue(r, field);
    out.push_back(v == nullptr ? "-" : ValueStr(*v));
  }
  return out;
}

}  // namespace vyke::testing
