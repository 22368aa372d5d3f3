// Test helpers for row operations: the two tables the tests use, and a check that every index of a
// table agrees with a model of its rows (row key -> expected row image).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/catalog_fixture.h"
#include "core/index/registry.h"
#include "core/catalog/table.h"
#include "support/test_util.h"

namespace vyke::testing {

using RowModel = std::map<std::uint64_t, core::Bytes>;

// A row of the "people" table: id (8 bytes), age (4), name (16), score (8), and, once added,
// extra (8).
struct Person {
  std::uint64_t id = 0;
  std::int32_t age = 0;
  std::string name;
  std::uint64_t score = 0;
  std::optional<std::uint64_t> extra;
};

inline std::vector<core::FieldValue> Values(const Person& p) {
  std::vector<core::FieldValue> v{
      {"id", p.id}, {"age", p.age}, {"name", p.name}, {"score", p.score}};
  if (p.extra) v.push_back({"extra", *p.extra});
  return v;
}

inline std::vector<core::FieldInfo> PeopleFields() {
  return Fields({{core::FieldType_8byte, "id"},
                 {core::FieldType_4byte, "age"},
                 {core::FieldType_16byte, "name"},
                 {core::FieldType_8byte, "score"}});
}

// A row of the "series" table: ts (8 bytes, the time key), val (4), tag (16), pad (256, to fill
// data pages quickly).
struct Sample {
  std::uint64_t ts = 0;
  std::int32_t val = 0;
  std::string tag;
};

inline std::vector<core::FieldValue> Values(const Sample& s) {
  return {{"ts", s.ts}, {"val", s.val}, {"tag", s.tag}, {"pad", std::string(200, 'p')}};
}

inline std::vector<core::FieldInfo> SeriesFields() {
  return Fields({{core::FieldType_8byte, "ts"},
                 {core::FieldType_4byte, "val"},
                 {core::FieldType_16byte, "tag"},
                 {core::FieldType_256byte, "pad"}});
}

inline Status AddIndex(core::Table& t, std::string_view name, std::uint8_t type,
                       std::uint8_t field) {
  auto r = t.CreateIndex(name, type, std::span<const std::uint8_t>(&field, 1));
  if (!r) return std::move(r).error();
  return OkStatus();
}

// The image InsertRow stores for `values` under row key `pk`: the active version's image with the
// key written into column 0 when it is an 8-byte column left 0.
inline core::Bytes ExpectedImage(const core::Table& t, std::span<const core::FieldValue> values,
                                 std::uint64_t pk, bool keyColumn) {
  core::Bytes img = t.serializeRow(values);
  if (keyColumn) {
    auto off = t.columnOffset(static_cast<std::uint8_t>(img[0]), 0);
    if (off && core::LoadBE64(img.data() + *off) == 0) core::StoreBE64(img.data() + *off, pk);
  }
  return img;
}

// The raw bytes of column `field` in `image`, read by the image's own version.
inline std::optional<core::Bytes> ColumnBytes(const core::Table& t, core::ConstByteSpan image,
                                              std::uint8_t field) {
  if (image.empty()) return std::nullopt;
  auto off = t.columnOffset(static_cast<std::uint8_t>(image[0]), field);
  if (!off) return std::nullopt;
  const std::size_t w = core::getFieldSize(t.Field()[field].Type);
  if (*off + w > image.size()) return std::nullopt;
  return core::Bytes(image.begin() + *off, image.begin() + *off + static_cast<long>(w));
}

// Field values as text ("name=value ..."), for readable comparisons.
inline std::string Format(const std::vector<core::FieldValue>& values) {
  std::string out;
  for (const core::FieldValue& v : values) {
    out += v.FieldName;
    out += '=';
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>) {
            out += "?";
          } else if constexpr (std::is_same_v<X, core::ByteString>) {
            out += Hex(core::AsBytes(x.bytes));
          } else if constexpr (std::is_same_v<X, std::string>) {
            out += x;
          } else {
            out += std::to_string(x);
          }
        },
        v.Value);
    out += ' ';
  }
  return out;
}

// The decoded values of an image (its own version's live columns; padding behind them ignored).
inline std::string Decoded(const core::Table& t, core::ConstByteSpan image) {
  return Format(t.deserializeRow(image));
}

// Checks that the table holds exactly the rows of `model` and that every live index agrees:
// - each row index stores every model row once, with its values, and nothing else; lookups by row
//   key (ResolveByPK) and through the index's own key find it;
// - each other index has exactly one entry per row whose image has the indexed column, under the
//   column's bytes: a range scan of each key gives exactly the rows with that key, a full scan
//   gives no more entries, and SearchByIndex with the key finds a row having it;
// - TotalRows counts the rows.
inline void ExpectConsistent(core::Table& t, const RowModel& model) {
  using namespace core;
  EXPECT_EQ(t.TotalRows(), model.size());
  HandleDb& h = t.handle();
  for (const IndexMeta& m : t.indexMeta().metas()) {
    if (m.IsDead()) continue;
    SCOPED_TRACE("index " + std::string(m.Name()));
    IndexHandler* handler = Compose().GetHandler(m.IndexType);
    ASSERT_NE(handler, nullptr);
    const std::uint8_t field = m.FieldIDs[0];
    if (m.IndexType == IndexTypePrimary || m.IndexType == IndexTypeTime) {
      std::map<std::uint64_t, Bytes> stored;
      for (PageId dp : handler->GetDataPageIDs(h, m.EntryPage)) {
        for (const Bytes& row : handler->ReadDataPageRows(h, dp)) {
          ASSERT_GE(row.size(), 9u);
          Bytes img(row.begin() + 8, row.end());
          EXPECT_TRUE(stored.emplace(LoadBE64(row.data()), img).second)
              << "row " << LoadBE64(row.data()) << " stored twice";
        }
      }
      EXPECT_EQ(stored.size(), model.size());
      for (const auto& [pk, img] : model) {
        auto it = stored.find(pk);
        if (it == stored.end()) {
          ADD_FAILURE() << "row " << pk << " is not stored";
          continue;
        }
        EXPECT_EQ(Decoded(t, it->second), Decoded(t, img)) << "row " << pk;
        std::optional<Bytes> resolved = t.indexMeta().ResolveByPK(pk);
        ASSERT_TRUE(resolved.has_value()) << "row " << pk;
        EXPECT_EQ(Decoded(t, ConstByteSpan(*resolved).subspan(8)), Decoded(t, img));
        Bytes key = m.IndexType == IndexTypePrimary ? BE64(pk) : *ColumnBytes(t, img, field);
        auto found = t.SearchByIndex(m.Name(), key);
        ASSERT_TRUE(found.has_value()) << "row " << pk << ": " << found.error().Chain();
        EXPECT_EQ(Format(*found), Decoded(t, img)) << "row " << pk;
      }
      continue;
    }
    // (key, row key) of every entry the model calls for.
    std::map<Bytes, std::set<std::uint64_t>> want;
    std::size_t entries = 0;
    for (const auto& [pk, img] : model) {
      if (auto key = ColumnBytes(t, img, field)) {
        want[*key].insert(pk);
        ++entries;
      }
    }
    std::size_t scanned = 0;
    ASSERT_OK(handler->RangeScan(h, m.EntryPage, std::nullopt, std::nullopt, true, true, false,
                                 [&](ConstByteSpan) {
                                   ++scanned;
                                   return true;
                                 }));
    EXPECT_EQ(scanned, entries) << "entries in the whole index";
    for (const auto& [key, pks] : want) {
      std::multiset<std::uint64_t> got;
      ASSERT_OK(handler->RangeScan(h, m.EntryPage, ConstByteSpan(key), ConstByteSpan(key), true,
                                   true, false, [&](ConstByteSpan pk) {
                                     got.insert(LoadBE64(pk.data()));
                                     return true;
                                   }));
      EXPECT_EQ(std::multiset<std::uint64_t>(pks.begin(), pks.end()), got) << "key " << Hex(key);
      auto found = t.SearchByIndex(m.Name(), key);
      ASSERT_TRUE(found.has_value()) << "key " << Hex(key) << ": " << found.error().Chain();
      bool matches = false;
      for (std::uint64_t pk : pks) matches |= Format(*found) == Decoded(t, model.at(pk));
      EXPECT_TRUE(matches) << "key " << Hex(key) << " found " << Format(*found);
    }
  }
}

}  // namespace vyke::testing
