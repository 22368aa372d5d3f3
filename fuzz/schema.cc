// Schema records. The first input byte chooses the source of the record stream:
//   even: the rest of the input is the stream itself;
//   odd:  S (2) | start (2) | pages (page_input.h); the record is read with readSchema from page 1
//         at `start` with segment size S, following the segment links through the pages.
// A parsed record must survive serializeSchema and parseSchema unchanged, and the table built on
// it (as opening a database builds it) must lay out every version's rows.
#include <cstdint>

#include "core/catalog/schema.h"
#include "core/catalog/table.h"
#include "fuzz_input.h"
#include "page_input.h"
#include "support/mem_handle.h"

namespace vyke::fuzz {
namespace {

using namespace vyke::core;

bool SameSchema(const Schema& a, const Schema& b) {
  if (a.activeVersion != b.activeVersion || a.Field.size() != b.Field.size() ||
      a.versions.size() != b.versions.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Field.size(); ++i) {
    if (a.Field[i].Type != b.Field[i].Type || a.Field[i].FieldName != b.Field[i].FieldName) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.versions.size(); ++i) {
    if (a.versions[i].Version != b.versions[i].Version ||
        a.versions[i].FieldIndices != b.versions[i].FieldIndices) {
      return false;
    }
  }
  return true;
}

void Check(const Schema& schema, testing::MemHandle& handle) {
  if (!SameSchema(parseSchema(serializeSchema(schema)), schema)) __builtin_trap();
  const Table table(handle, TableInfo{}, schema, 0, 0);
  (void)table.calcRowDataSize();
  (void)table.GetActiveFieldNames();
  for (const SchemaVersion& v : schema.versions) {
    for (int m = 0; m <= static_cast<int>(schema.Field.size()); ++m) {
      (void)table.columnOffset(v.Version, m);
    }
  }
  // A row image of the active version, decoded again.
  const Bytes row = table.serializeRow({});
  (void)table.deserializeRow(row);
}

void Run(Input& in) {
  testing::MemHandle handle;
  if (in.U8() % 2 == 0) {
    Check(parseSchema(in.Rest()), handle);
    return;
  }
  const std::uint16_t S = in.U16();
  const std::uint16_t start = in.U16();
  LoadPages(in, handle);
  auto schema = readSchema(handle, 1, start, S);
  if (schema) Check(*schema, handle);
}

void WriteSeeds(const char* dir) {
  Schema s;
  s.activeVersion = 3;
  s.Field = {{FieldType_8byte, "_id"}, {FieldType_32byte, "title"},
             {FieldType_4byte | kDroppedBit, "count"}, {FieldType_Dynamicbyte, "note"}};
  s.versions = {{1, {0, 1, 2}}, {2, {0, 1}}, {3, {0, 1, 3}}};
  const Bytes rec = serializeSchema(s);
  Bytes direct;
  PutU8(direct, 0);
  PutBytes(direct, rec);
  WriteSeed(dir, "stream", direct);

  // The same record in segments of 16 bytes (10 stream bytes each): the first at offset 100 of
  // page 1, the rest at offset 20 of pages 2, 3, ...
  constexpr std::uint16_t S = 16, seg = S - 6;
  const std::size_t nsegs = (rec.size() + seg - 1) / seg;
  std::vector<PagePtr> pages;
  for (std::size_t i = 0; i < nsegs; ++i) {
    pages.push_back(NewPageImage());
    const std::size_t off = i == 0 ? 100 : 20;
    const std::size_t n = std::min<std::size_t>(seg, rec.size() - i * seg);
    std::memcpy(pages[i]->data() + off, rec.data() + i * seg, n);
    if (i + 1 < nsegs) {
      StoreLE32(pages[i]->data() + off + seg, static_cast<PageId>(i + 2));
      StoreLE16(pages[i]->data() + off + seg + 4, 20);
    }
  }
  Bytes chained;
  PutU8(chained, 1);
  PutU16(chained, S);
  PutU16(chained, 100);
  PutU8(chained, static_cast<std::uint8_t>(pages.size()));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    PutPage(chained, static_cast<std::uint8_t>(i + 1), *pages[i]);
  }
  WriteSeed(dir, "chained", chained);
}

}  // namespace
}  // namespace vyke::fuzz

VYKE_FUZZ_ENTRY_POINTS(vyke::fuzz::WriteSeeds, vyke::fuzz::Run)
