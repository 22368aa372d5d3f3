// Helpers for the tests of the `vyke` command-line tool: running it, building database files with
// the engine, finding pages in them, and changing their bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/index/btree/bt_node.h"
#include "core/op_gate.h"
#include "core/catalog/table.h"
#include "integration/run_program.h"
#include "support/test_util.h"

namespace vyke::testing {

// A word quoted for the shell.
inline std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `vyke` with `args` (already quoted) in `dir`.
// The lines of a program's output, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline ProgramRun Vyke(const std::filesystem::path& dir, const std::string& args) {
  return RunIn(dir, Q(BuiltProgram("vyke")) + " " + args);
}

inline std::string FileBytes(const std::filesystem::path& p) { return ReadAll(p); }
inline void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// File offset of page `id`.
inline std::uint64_t PageAt(core::PageId id) { return 4096 + std::uint64_t{id - 1} * 16384; }

// Little- and big-endian stores into a file image held as a string.
inline void PutLE32(std::string& img, std::uint64_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) img[off + i] = static_cast<char>(v >> (8 * i));
}
inline void PutBE32(std::string& img, std::uint64_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) img[off + i] = static_cast<char>(v >> (24 - 8 * i));
}
inline void PutBE64(std::string& img, std::uint64_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) img[off + i] = static_cast<char>(v >> (56 - 8 * i));
}
inline std::uint32_t GetLE32(const std::string& img, std::uint64_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(img[off + i]);
  return v;
}
inline std::uint32_t GetBE32(const std::string& img, std::uint64_t off) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(img[off + i]);
  return v;
}
inline std::uint64_t GetBE64(const std::string& img, std::uint64_t off) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(img[off + i]);
  return v;
}

// The sample database: table "items" (_id 8byte, name 32byte, age 8byte, score 4byte) with the
// key index pk_items (primary), by_age (B-tree on age) and by_score (compose on score); rows 1 to
// `rows` inserted, then those of SampleDeleted() removed; committed and closed.
inline std::vector<std::uint64_t> SampleDeleted() { return {5, 6, 7, 1000, 1001, 2500}; }

inline void BuildSample(const std::filesystem::path& path, int rows = 3000) {
  auto db = core::DB::Open(path.string());
  ASSERT_TRUE(db.has_value()) << db.error().Chain();
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto t = (*db)->CreateTable("items", {{core::FieldType_8byte, "_id"},
                                        {core::FieldType_32byte, "name"},
                                        {core::FieldType_8byte, "age"},
                                        {core::FieldType_4byte, "score"}});
  ASSERT_TRUE(t.has_value()) << t.error().Chain();
  core::Table* table = *t;
  {
    core::OpScope scope((*db)->gate());
    const std::uint8_t f0 = 0, f2 = 2, f3 = 3;
    ASSERT_TRUE(table->CreateIndex("pk_items", core::IndexTypePrimary, {&f0, 1}).has_value());
    ASSERT_TRUE(table->CreateIndex("by_age", core::IndexTypeBTree, {&f2, 1}).has_value());
    ASSERT_TRUE(table->CreateIndex("by_score", core::IndexTypeCompose, {&f3, 1}).has_value());
    for (int i = 1; i <= rows; ++i) {
      std::vector<core::FieldValue> v = {{"name", core::ByteString{"item" + std::to_string(i)}},
                                         {"age", static_cast<std::uint64_t>(i % 70)},
                                         {"score", static_cast<std::int32_t>(i % 500)}};
      auto key = table->InsertRow(v);
      ASSERT_TRUE(key.has_value()) << key.error().Chain();
    }
    for (std::uint64_t k : SampleDeleted()) {
      if (k > static_cast<std::uint64_t>(rows)) continue;
      ASSERT_OK(table->DeleteRow("pk_items", BE64(k)));
    }
  }
  ASSERT_OK((*db)->Commit());
  ASSERT_OK((*db)->Close());
}

// Where things are in a closed database file, read through a read-only open.
struct Layout {
  core::PageId free_head = 0;
  std::vector<core::PageId> free_pages;  // the chain in order
  core::PageId pk_root = 0, age_root = 0, score_first = 0;
  std::vector<core::PageId> pk_leaves;   // in key order
  std::vector<core::PageId> age_leaves;  // in key order
};

inline Layout ReadLayout(const std::filesystem::path& path) {
  Layout l;
  core::DBOptions o;
  o.read_only = true;
  auto db = core::DB::Open(path.string(), o);
  EXPECT_TRUE(db.has_value()) << db.error().Chain();
  if (!db) return l;
  core::HandleDb& h = (*db)->handle();
  for (core::PageId id = (*db)->header().FreePageStart; id != 0;) {
    l.free_pages.push_back(id);
    auto page = h.ViewPage(id);
    if (!page || l.free_pages.size() > 100000) break;
    id = core::LoadBE32((*page)->data());
  }
  l.free_head = (*db)->header().FreePageStart;
  core::Table* t = (*db)->FindTable("items");
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return l;
  for (const core::IndexMeta& m : t->indexMeta().metas()) {
    if (m.Name() == "pk_items") l.pk_root = m.EntryPage;
    if (m.Name() == "by_age") l.age_root = m.EntryPage;
    if (m.Name() == "by_score") l.score_first = m.EntryPage;
  }
  // The leftmost leaf of a tree, then the leaf chain.
  auto leaves = [&](core::PageId root, std::size_t entry_len) {
    std::vector<core::PageId> out;
    core::PageId id = root;
    while (id != 0) {
      auto page = h.ViewPage(id);
      if (!page) return out;
      const std::byte* p = (*page)->data();
      if (core::Load8(p + core::kIdxIsLeafOff) == 1) break;
      id = core::LoadBE32(p + core::kIndexHeadSize + entry_len - 4);
    }
    while (id != 0 && out.size() < 100000) {
      out.push_back(id);
      auto page = h.ViewPage(id);
      if (!page) break;
      id = core::NextPageOf((*page)->data());
    }
    return out;
  };
  l.pk_leaves = leaves(l.pk_root, core::kBtEntryLen);
  l.age_leaves = leaves(l.age_root, 16);
  EXPECT_OK((*db)->Close());
  return l;
}

}  // namespace vyke::testing
