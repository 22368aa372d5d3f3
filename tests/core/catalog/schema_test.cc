/*
 * Tests Table's versioned schema. Dropping a field sets 0x80 in its stored type but keeps its
 * master slot, adding a new name takes the next master index, and reviving a dropped name reuses
 * its slot and stored type; each change makes a new version listing master indexes. The schema
 * stream is stored from offset 100 of the directory page in 250-byte segments, each ending in a
 * (page, offset 20) link to the next DataOverflowPage. Other tests cover rollback when a write
 * fails, one-byte limits, lookups by name, saveTableInfo, parsing of cut streams and self-linked
 * segments. ExpectSameSchema compares a table with its copy loaded again from the pages.
 */
#include "core/catalog/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog_fixture.h"
#include "core/catalog/table.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::B;
using testing::Catalog;
using testing::Fields;
using testing::Hex;

std::vector<std::uint8_t> Idx(std::initializer_list<int> v) {
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

// Gives an empty list when the table has no such version.
std::vector<std::uint8_t> VersionOf(const Table& t, std::uint8_t v) {
  const SchemaVersion* sv = t.getVersion(v);
  return sv == nullptr ? std::vector<std::uint8_t>{} : sv->FieldIndices;
}

// The state a reload sees must equal the in-memory state.
void ExpectSameSchema(const Table& a, const Table& b) {
  // Compares the active version, each master field's type and name, every version's index list,
  // both field counts and the overflow links.
  EXPECT_EQ(a.activeVersion(), b.activeVersion());
  ASSERT_EQ(a.Field().size(), b.Field().size());
  for (std::size_t i = 0; i < a.Field().size(); ++i) {
    EXPECT_EQ(a.Field()[i].Type, b.Field()[i].Type) << i;
    EXPECT_EQ(a.Field()[i].FieldName, b.Field()[i].FieldName) << i;
  }
  ASSERT_EQ(a.versions().size(), b.versions().size());
  for (std::size_t i = 0; i < a.versions().size(); ++i) {
    EXPECT_EQ(a.versions()[i].Version, b.versions()[i].Version);
    EXPECT_EQ(a.versions()[i].FieldIndices, b.versions()[i].FieldIndices);
  }
  EXPECT_EQ(a.info().FieldCount, b.info().FieldCount);
  EXPECT_EQ(a.info().ActiveFieldCount, b.info().ActiveFieldCount);
  EXPECT_EQ(a.info().FirstOverflow, b.info().FirstOverflow);
  EXPECT_EQ(a.info().LastOverflow, b.info().LastOverflow);
}

TEST(Schema, DropAddAndReviveMakeNewVersionsAndRevivalKeepsTheStoredType) {
  Catalog c;
  Table* t = *c.dir.Create(
      "t", Fields({{FieldType_8byte, "a"}, {FieldType_4byte, "b"}, {FieldType_2byte, "c"}}));
  EXPECT_EQ(VersionOf(*t, 1), Idx({0, 1, 2}));

  ASSERT_OK(t->DropField("b"));
  EXPECT_EQ(t->activeVersion(), 2);
  EXPECT_EQ(VersionOf(*t, 2), Idx({0, 2}));
  EXPECT_EQ(t->info().ActiveFieldCount, 2);
  // b keeps master slot 1 and its stored type with the 0x80 drop bit, and FieldCount still counts
  // it.
  EXPECT_EQ(t->Field()[1].Type, 0x80 | FieldType_4byte);

  ASSERT_OK(t->AddField({FieldType_16byte, "d"}));
  // The new name d takes the next master index, 3, appended to the version's list.
  EXPECT_EQ(VersionOf(*t, 3), Idx({0, 2, 3}));
  EXPECT_EQ(t->info().FieldCount, 4);

  // Revived with another type: b keeps its stored type, so rows of version 1 stay readable.
  ASSERT_OK(t->AddField({FieldType_64byte, "b"}));
  EXPECT_EQ(t->activeVersion(), 4);
  // Revival appends b's existing slot 1 to the new version's list, with no new master index, so
  // FieldCount stays 4.
  EXPECT_EQ(VersionOf(*t, 4), Idx({0, 2, 3, 1}));
  EXPECT_EQ(t->Field()[1].Type, FieldType_4byte);
  EXPECT_EQ(t->info().FieldCount, 4);
  EXPECT_EQ(t->info().ActiveFieldCount, 4);
  // The row size follows the active version: version byte plus a 8, c 2, d 16 and b 4, which is
  // 31.
  EXPECT_EQ(t->calcRowDataSize(), 1u + 8 + 2 + 16 + 4);

  // Offsets in images of each version, by master index.
  struct Case {
    // An offset is 1 plus the widths of the columns before it in that version: version 1 puts b at
    // 1 + 8 = 9 and c at 9 + 4 = 13, version 3 puts d at 1 + 8 + 2 = 11, and version 4 puts b
    // after d at 11 + 16 = 27. An index absent from the version, the unknown version 5 and an
    // index outside the field list give nullopt.
    std::uint8_t version;
    int master;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {1, 0, 1},
      {1, 1, 9},
      {1, 2, 13},  // a | b | c
      {2, 2, 9},
      {2, 1, std::nullopt},  // a | c
      {3, 3, 11},
      {4, 1, 27},
      {4, 3, 11},  // a | c | d | b
      {5, 0, std::nullopt},
      {4, 9, std::nullopt},
      {4, -1, std::nullopt},
  };
  for (const Case& k : cases) {
    // Only the version byte is read, so a one-byte image is enough.
    const std::byte image[1] = {static_cast<std::byte>(k.version)};
    EXPECT_EQ(t->getVersionedOffset(image, k.master), k.want) << int(k.version) << "/" << k.master;
    EXPECT_EQ(t->columnOffset(k.version, k.master), k.want);
  }
  // An empty image has no version byte.
  EXPECT_EQ(t->getVersionedOffset({}, 0), std::nullopt);

  // The record on the page holds the same state.
  auto reloaded = c.Reload();
  ExpectSameSchema(*t, *reloaded->Find("t"));
  // TableInfo sits at offset 20 of the directory page.
  const TableInfo stored = TableInfo::Read(c.h.Page(c.first).data() + 20);
  EXPECT_EQ(stored.FieldCount, 4);
  EXPECT_EQ(stored.ActiveFieldCount, 4);
}

TEST(Schema, DropOfAMissingOrDroppedNameAndAddOfALiveNameAreRefused) {
  Catalog c;
  Table* t = *c.dir.Create("t", Fields({{FieldType_8byte, "a"}, {FieldType_4byte, "b"}}));
  ASSERT_OK(t->DropField("b"));
  // The snapshot is taken after the valid drop, so every refused call below must leave the page as
  // it is.
  const PageImage before = c.h.Page(c.first);
  // Each call runs while the array is built, in the order listed.
  struct Case {
    const char* what;
    Status got;
    const ErrorKind* want;
  } cases[] = {
      {"drop dropped", t->DropField("b"), &ErrFieldNotFound},
      {"drop missing", t->DropField("zz"), &ErrFieldNotFound},
      {"add live", t->AddField({FieldType_8byte, "a"}), &ErrFieldExists},
      {"add long", t->AddField({FieldType_8byte, std::string(256, 'n')}), &ErrFieldNameTooLong},
      {"add bad type", t->AddField({12, "e"}), &ErrInvalidFieldType},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.got.has_value()) << k.what;
    EXPECT_TRUE(k.got.error().Is(*k.want)) << k.what << ": " << k.got.error().message();
  }
  EXPECT_EQ(c.h.Page(c.first), before);
  EXPECT_EQ(t->activeVersion(), 2);
  EXPECT_EQ(ErrFieldExists.text, "字段已存在");
  EXPECT_EQ(ErrFieldNotFound.text, "字段未找到");
}

// The stream's first 250 bytes stay in the directory page, followed by a 6-byte link (4-byte page
// id, 2-byte offset) to the rest in a DataOverflowPage.
TEST(Schema, LongStreamSplitsIntoTheOverflowPageAtOffset20) {
  Catalog c;
  Table* t = *c.dir.Create("t", Fields({{FieldType_8byte, "a"}}));
  // Record so far: 01 01 04 01 61 01 01 01 00 (9 bytes); each added 40-byte name adds 42 bytes
  // of field record and a version record.
  int i = 0;
  // Each added field adds at least 42 bytes, so the loop stops soon after the stream passes 250
  // bytes, still within two segments.
  while (t->serializeSchema().size() <= 250) {
    ASSERT_OK(t->AddField({FieldType_8byte, std::string(39, 'x') + char('A' + i++)}));
  }
  const Bytes stream = t->serializeSchema();
  ASSERT_GT(stream.size(), 250u);
  ASSERT_LE(stream.size(), 500u);
  const PageId ovf = t->info().FirstOverflow;
  ASSERT_NE(ovf, 0u);
  EXPECT_EQ(t->info().LastOverflow, ovf);

  const PageImage& dir = c.h.Page(c.first);
  EXPECT_EQ(Hex({dir.data() + 100, 250}), Hex({stream.data(), 250}));
  EXPECT_EQ(LoadLE32(dir.data() + 100 + 250), ovf);  // link: (overflow page, 20)
  EXPECT_EQ(LoadLE16(dir.data() + 100 + 254), 20);
  const PageImage& op = c.h.Page(ovf);
  EXPECT_EQ(PageTypeOf(op.data()), DataOverflowPage);
  EXPECT_EQ(PageIdOf(op.data()), ovf);
  // 20 header bytes plus a 256-byte segment: 250 data bytes and the 6-byte link.
  EXPECT_EQ(UseSizeOf(op.data()), 20u + 256);
  const std::size_t rest = stream.size() - 250;
  EXPECT_EQ(Hex({op.data() + 20, rest}), Hex({stream.data() + 250, rest}));
  EXPECT_EQ(Hex({op.data() + 20 + rest, 6}), "000000000000");
  // The zero link ends the chain.
  EXPECT_EQ(LoadLE32(op.data() + 20 + 250), 0u);  // no further segment

  const TableInfo stored = TableInfo::Read(dir.data() + 20);
  EXPECT_EQ(stored.FirstOverflow, ovf);
  EXPECT_EQ(stored.LastOverflow, ovf);
  ExpectSameSchema(*t, *c.Reload()->Find("t"));

  // Later rewrites reuse the same overflow page.
  const int allocs = c.h.allocs();
  // The rewritten stream still fits two segments, so the same overflow page holds it with no new
  // allocation.
  ASSERT_OK(t->DropField("a"));
  EXPECT_EQ(c.h.allocs(), allocs);
  ExpectSameSchema(*t, *c.Reload()->Find("t"));
}

TEST(Schema, RecordsLongerThanTwoSegmentsChainFurtherOverflowPages) {
  Catalog c;
  Table* t = *c.dir.Create("t", Fields({{FieldType_8byte, "a"}}));
  for (int i = 0; i < 30; ++i) {
    // Names of 61 or 62 bytes push the stream past 1250 bytes.
    ASSERT_OK(t->AddField({FieldType_8byte, std::string(60, 'y') + std::to_string(i)}));
  }
  const std::size_t len = t->serializeSchema().size();
  ASSERT_GT(len, 5u * 250);  // at least six segments
  const PageId first_ovf = t->info().FirstOverflow;
  const PageId last_ovf = t->info().LastOverflow;
  EXPECT_NE(first_ovf, last_ovf);
  // The first link still names (FirstOverflow, 20): a two-segment reader sees the old layout.
  EXPECT_EQ(LoadLE32(c.h.Page(c.first).data() + 100 + 250), first_ovf);
  // Walk the chain: one segment per overflow page, each at offset 20, ending at LastOverflow.
  std::size_t segments = 1;
  PageId p = first_ovf, last = 0;
  while (p != 0) {
    const PageImage& img = c.h.Page(p);
    EXPECT_EQ(PageTypeOf(img.data()), DataOverflowPage);
    // Each overflow page holds a full 256-byte segment, link included.
    EXPECT_EQ(UseSizeOf(img.data()), 276u);
    ++segments;
    last = p;
    p = LoadLE32(img.data() + 20 + 250);
    if (p != 0) {
      EXPECT_EQ(LoadLE16(img.data() + 20 + 254), 20);
    }
  }
  // One segment in the directory page plus one for each overflow page equals the length divided by
  // 250, rounded up.
  EXPECT_EQ(segments, (len + 249) / 250);
  EXPECT_EQ(last, last_ovf);
  ExpectSameSchema(*t, *c.Reload()->Find("t"));
}

TEST(Schema, FailedRecordWriteLeavesSchemaAndPagesAsTheyWere) {
  Catalog c;
  Table* t = *c.dir.Create("t", Fields({{FieldType_8byte, "a"}}));
  while (t->info().FirstOverflow == 0) {
    ASSERT_OK(t->AddField({FieldType_8byte, std::string(50, 'z') + char('a' + t->Field().size())}));
  }
  const Bytes before_stream = t->serializeSchema();
  const PageImage before_dir = c.h.Page(c.first);
  c.h.failing = {t->info().FirstOverflow};
  // The write needs the overflow page, so it fails, and the in-memory schema must be left as it
  // was: no new field and the same stream.
  Status s = t->AddField({FieldType_8byte, "new"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "injected read failure");
  EXPECT_EQ(t->serializeSchema(), before_stream);
  EXPECT_EQ(t->findFieldIndex("new"), -1);
  s = t->DropField("a");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(t->serializeSchema(), before_stream);
  EXPECT_EQ(t->GetActiveFieldType("a"), FieldType_8byte);
  c.h.failing.clear();
  // The directory page is also unchanged.
  EXPECT_EQ(c.h.Page(c.first), before_dir);
}

TEST(Schema, OneByteCountsAreNeverPassed) {
  Catalog c;
  Table* t = *c.dir.Create("t", Fields({{FieldType_1byte, "f0"}}));
  // 254 more fields: FieldCount reaches 255, version 255.
  for (int i = 1; i < 255; ++i) {
    ASSERT_OK(t->AddField({FieldType_1byte, testing::Numbered("f", i)}));
  }
  EXPECT_EQ(t->info().FieldCount, 255);
  EXPECT_EQ(t->activeVersion(), 255);
  EXPECT_EQ(t->versions().size(), 255u);
  const Bytes stream = t->serializeSchema();
  // A drop would need version 256, which one byte cannot hold, so it is refused with
  // ErrTooManyVersions; the add below is refused as well.
  Status s = t->DropField("f3");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrTooManyVersions));
  s = t->AddField({FieldType_1byte, "one_more"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(t->serializeSchema(), stream);
  ExpectSameSchema(*t, *c.Reload()->Find("t"));

  // The field limit on its own, on a table with versions to spare: master index 255 would not fit.
  Catalog c2;
  std::vector<FieldInfo> many;
  for (int i = 0; i < 254; ++i) many.push_back({FieldType_1byte, testing::Numbered("g", i)});
  // 254 fields created together make only version 1, leaving versions to spare.
  Table* u = *c2.dir.Create("u", many);
  ASSERT_OK(u->AddField({FieldType_1byte, "g254"}));
  // g254 took master index 254, so g255 would need index 255.
  s = u->AddField({FieldType_1byte, "g255"});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrInvalidFieldCount));
  // Reviving a dropped field needs no new master index.
  ASSERT_OK(u->DropField("g0"));
  ASSERT_OK(u->AddField({FieldType_1byte, "g0"}));
  ExpectSameSchema(*u, *c2.Reload()->Find("u"));
}

TEST(Schema, LookupsByName) {
  Catalog c;
  Table* t = *c.dir.Create(
      "t", Fields({{FieldType_8byte, "id"}, {FieldType_32byte, "name"}, {FieldType_4byte, "age"}}));
  ASSERT_OK(t->DropField("name"));
  ASSERT_OK(t->AddField({FieldType_1byte, "flag"}));
  EXPECT_EQ(t->findFieldIndex("name"), 1);  // dropped fields keep their index
  EXPECT_EQ(t->findFieldIndex("flag"), 3);
  // Only whole names match; a prefix gives -1.
  EXPECT_EQ(t->findFieldIndex("nam"), -1);
  EXPECT_EQ(t->GetActiveFieldType("age"), FieldType_4byte);
  EXPECT_EQ(t->GetActiveFieldType("name"), std::nullopt);
  // The name compares up to its first zero byte, so "age" followed by a zero and more bytes finds
  // field 2, while "ag" finds nothing.
  EXPECT_EQ(t->findFieldByName(std::string("age\0xy", 6)), &t->Field()[2]);
  EXPECT_EQ(t->findFieldByName("ag"), nullptr);
  std::vector<std::string_view> want = {"id", "age", "flag"};
  EXPECT_EQ(t->GetActiveFieldNames(), want);
}

TEST(Schema, SaveTableInfoWritesOnlyTheChangingFields) {
  Catalog c;
  Table* t = *c.dir.Create("t", Fields({{FieldType_8byte, "a"}}));
  const PageImage before = c.h.Page(c.first);
  t->info().TotalRows = 0x0102030405060708ULL;
  t->info().RowSize = 999;  // fixed at creation: not written back
  ASSERT_OK(t->saveTableInfo());
  const PageImage& after = c.h.Page(c.first);
  // Only TotalRows' 8 bytes at TableInfo offset 32, page bytes 52 to 59, may differ.
  for (std::size_t i = 0; i < kPageSize; ++i) {
    if (i >= 20 + 32 && i < 20 + 40) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
  EXPECT_EQ(LoadLE64(after.data() + 20 + 32), 0x0102030405060708ULL);
  // With the page unreadable, the save reports an error.
  c.h.failing = {c.first};
  EXPECT_FALSE(t->saveTableInfo().has_value());
}

// parseSchema reports no error and keeps what it read before the stream ran out. A field cut
// inside its name is dropped, a stream that ends before the version count gives no versions, and
// "cut indices" comes back as one version with three zero indices.
TEST(Schema, ParseToleratesCutRecords) {
  struct Case {
    const char* what;
    Bytes stream;
    std::uint8_t active;
    std::size_t fields;
    std::vector<std::vector<std::uint8_t>> versions;
  } cases[] = {
      {"empty", B({}), 0, 0, {}},
      {"one byte", B({1}), 0, 0, {}},
      {"fields only", B({1, 1, 4, 1, 'a'}), 1, 1, {}},
      {"cut name", B({1, 2, 4, 1, 'a', 4, 5, 'b'}), 1, 1, {}},
      {"whole", B({2, 1, 4, 1, 'a', 2, 1, 1, 0, 2, 0}), 2, 1, {{0}, {}}},
      {"cut indices", B({2, 1, 4, 1, 'a', 2, 1, 3, 0}), 2, 1, {{0, 0, 0}}},
      {"missing count", B({2, 1, 4, 1, 'a', 2, 1}), 2, 1, {}},
  };
  for (const Case& k : cases) {
    Schema s = parseSchema(k.stream);
    EXPECT_EQ(s.activeVersion, k.active) << k.what;
    EXPECT_EQ(s.Field.size(), k.fields) << k.what;
    ASSERT_EQ(s.versions.size(), k.versions.size()) << k.what;
    for (std::size_t i = 0; i < k.versions.size(); ++i) {
      EXPECT_EQ(s.versions[i].FieldIndices, k.versions[i]) << k.what;
    }
  }
}

TEST(Schema, SelfLinkedSegmentIsAnErrorNotAnEndlessRead) {
  Catalog c;
  Table* t = *c.dir.Create("t", Fields({{FieldType_8byte, "a"}}));
  while (t->info().FirstOverflow == 0) {
    ASSERT_OK(t->AddField({FieldType_8byte, std::string(50, 'w') + char('a' + t->Field().size())}));
  }
  const PageId ovf = t->info().FirstOverflow;
  // The layout an older writer left for longer records: the overflow segment linking to itself.
  std::byte* p = (*c.h.EditPage(ovf))->data();
  // The overflow segment's link now names its own page at offset 20, so following it would never
  // reach a zero link.
  StoreLE32(p + 20 + 250, ovf);
  StoreLE16(p + 20 + 254, 20);
  auto r = readSchema(c.h, c.first, 100, 256);
  ASSERT_FALSE(r.has_value());
  // The read ends with ErrSchemaCorrupt instead of following the self-link forever.
  EXPECT_TRUE(r.error().Is(ErrSchemaCorrupt));
}

}  // namespace
}  // namespace vyke::core
