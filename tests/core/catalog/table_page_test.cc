/*
 * Tests the table directory, which keeps one catalogue entry per table in a chain of directory
 * pages. Each test builds a Catalog fixture over an in-memory handle, calls Create or Init, then
 * reads the raw page bytes (use size, next-page link, entry fields, schema record) and often
 * reloads a second directory from the same first page to check what persists. Refused creates must
 * leave the first page byte-identical, allocate no page and register no table. Reads made to fail
 * through the handle's failing set, and hand-edited bytes, cover failed loads, dropped entries,
 * page loops and sizes past the page.
 */
#include "core/catalog/table_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog_fixture.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::Catalog;
using testing::Fields;
using testing::Hex;

// Builds n 8-byte columns named c0, c1, ..., so the names never collide and only the count
// matters.
std::vector<FieldInfo> ShortColumns(std::size_t n) {
  std::vector<FieldInfo> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({FieldType_8byte, testing::Numbered("c", i)});
  return out;
}

TEST(TablePage, FiveColumnEntryEndsAt356WithItsPagesAndRecord) {
  Catalog c;
  auto fields = Fields({{FieldType_8byte, "ID"},
                        {FieldType_32byte, "Name"},
                        {FieldType_8byte, "Age"},
                        {FieldType_8byte, "Score"},
                        {FieldType_16byte, "Dept"}});
  auto t = c.dir.Create("users", fields);
  ASSERT_OK(t);
  const PageImage& page = c.h.Page(c.first);
  // 356 = the 20-byte page header + an 80-byte fixed entry part + FieldAllocateSize 256; the
  // schema record therefore starts at 20 + 80 = 100.
  EXPECT_EQ(UseSizeOf(page.data()), 356u);
  EXPECT_EQ((*t)->tablePageID(), c.first);
  EXPECT_EQ((*t)->tableStartOffset(), 20);

  const TableInfo info = TableInfo::Read(page.data() + 20);
  EXPECT_EQ(info.NameView(), "users");
  EXPECT_EQ(info.Flag, 0);
  EXPECT_EQ(info.FieldCount, 5);
  EXPECT_EQ(info.ActiveFieldCount, 5);
  EXPECT_EQ(info.TotalRows, 0u);
  // 72 = 8 + 32 + 8 + 8 + 16, the sum of the five column widths.
  EXPECT_EQ(info.RowSize, 72);
  EXPECT_EQ(info.FieldAllocateSize, 256);
  EXPECT_EQ(info.IndexCount, 0);
  EXPECT_EQ(info.FirstOverflow, 0u);
  EXPECT_EQ(info.LastOverflow, 0u);
  // Creation allocates exactly one page of each kind, so each chain's first and last page match.
  EXPECT_EQ(info.FirstData, info.LastData);
  EXPECT_EQ(info.FirstHeap, info.LastHeap);
  EXPECT_EQ(info.FirstIndexID, info.LastIndexID);
  struct PageWant {
    PageId id;
    std::uint8_t type;
  } pages[] = {{info.FirstData, DataIndex},
               {info.FirstHeap, HeapIndex},
               {info.FirstIndexID, IndexMetaIndex}};
  for (const PageWant& w : pages) {
    ASSERT_TRUE(c.h.Has(w.id));
    const PageImage& p = c.h.Page(w.id);
    EXPECT_EQ(PageTypeOf(p.data()), w.type);
    EXPECT_EQ(PageIdOf(p.data()), w.id);
    // A freshly allocated page holds only its 20-byte header.
    EXPECT_EQ(UseSizeOf(p.data()), 20u);
  }
  // Reserved bytes of the entry stay zero.
  EXPECT_EQ(Hex({page.data() + 20 + 27, 5}), "0000000000");
  EXPECT_EQ(Hex({page.data() + 20 + 61, 3}), "000000");
  // The schema record: active 1, F 5, the field records, V 1, version 1 = [0..4], then zeros.
  const std::string record =
      "01"
      "05"
      "04"
      "02"
      "4944"
      "06"
      "04"
      "4e616d65"
      "04"
      "03"
      "416765"
      "04"
      "05"
      "53636f7265"
      "05"
      "04"
      "44657074"
      "01"
      "01"
      "05"
      "0001020304";
  // The 38 record bytes plus 6 more that must be zero, which shows nothing is written past the
  // record.
  EXPECT_EQ(Hex({page.data() + 100, record.size() / 2 + 6}), record + "000000000000");
  // One byte above the RowSize of 72.
  EXPECT_EQ((*t)->calcRowDataSize(), 73u);
}

TEST(TablePage, NameAndColumnLimits) {
  struct Case {
    std::string name;
    std::vector<FieldInfo> fields;
    const ErrorKind* want;  // nullptr = accepted
  } cases[] = {
      {std::string(24, 't'), ShortColumns(1), nullptr},
      {std::string(25, 't'), ShortColumns(1), &ErrTableNameTooLong},
      {"zero", {}, &ErrInvalidFieldCount},
      {"max", ShortColumns(254), nullptr},
      {"over", ShortColumns(255), &ErrInvalidFieldCount},
      // Refusals of entries that would corrupt the directory or the schema record.
      {"longname", Fields({{FieldType_8byte, std::string(256, 'f')}}), &ErrFieldNameTooLong},
      {"name255", Fields({{FieldType_8byte, std::string(255, 'f')}}), nullptr},
      {"dup", Fields({{FieldType_8byte, "a"}, {FieldType_4byte, "a"}}), &ErrFieldExists},
      {"badtype", Fields({{11, "a"}}), &ErrInvalidFieldType},
      {"dropbit", Fields({{0x84, "a"}}), &ErrInvalidFieldType},
      // 32 names of 253 bytes: allocateSize 16322, so the entry (16402 bytes) cannot fit even an
      // empty directory page.
      {"huge", std::vector<FieldInfo>(32, FieldInfo{FieldType_8byte, ""}),
       &ErrFieldAllocateTooLarge},
  };
  // Fills case 10 ("huge") with 32 distinct 253-byte names (252 'h' plus A, B, ...), so the
  // duplicate-name check cannot refuse it before the size check does.
  for (std::size_t i = 0; i < 32; ++i) {
    cases[10].fields[i].FieldName = std::string(252, 'h') + static_cast<char>('A' + i);
  }
  for (const Case& k : cases) {
    Catalog c;
    // A copy is taken before Create, so the byte comparison below shows that a refusal wrote
    // nothing.
    const PageImage before = c.h.Page(c.first);
    const int allocs = c.h.allocs();
    auto t = c.dir.Create(k.name, k.fields);
    if (k.want == nullptr) {
      ASSERT_OK(t);
      EXPECT_EQ(c.dir.Find(k.name), *t) << k.name;
      // A reload must see every accepted column, up to the 254 of "max".
      EXPECT_EQ(c.Reload()->Find(k.name)->Field().size(), k.fields.size());
      continue;
    }
    ASSERT_FALSE(t.has_value()) << k.name;
    EXPECT_TRUE(t.error().Is(*k.want)) << k.name << ": " << t.error().message();
    // The allocation count must not change, so validation must finish before any page is
    // allocated.
    EXPECT_EQ(c.h.allocs(), allocs) << k.name;
    EXPECT_EQ(c.h.Page(c.first), before) << k.name;
    EXPECT_TRUE(c.dir.tables().empty());
  }
  // Pins the message texts that callers see.
  EXPECT_EQ(ErrTableNameTooLong.text, "表名过长");
  EXPECT_EQ(ErrInvalidFieldCount.text, "字段数量非法");
  EXPECT_EQ(ErrFieldAllocateTooLarge.text, "字段分配空间过大");
}

TEST(TablePage, ExistingNameIsRefusedAndTheDirectoryStaysAsItWas) {
  Catalog c;
  ASSERT_OK(c.dir.Create("t", ShortColumns(2)));
  const PageImage before = c.h.Page(c.first);
  const int allocs = c.h.allocs();
  // A different column count shows that the name alone causes the refusal.
  auto again = c.dir.Create("t", ShortColumns(3));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrTableExists));
  EXPECT_EQ(again.error().message(), "表已存在");
  EXPECT_EQ(c.h.Page(c.first), before);
  EXPECT_EQ(c.h.allocs(), allocs);
  EXPECT_EQ(c.dir.tables().size(), 1u);
}

TEST(TablePage, FullPageSpillsToASecondPageAndReloadsInCreationOrder) {
  Catalog c;
  // Each entry takes 336 bytes: 48 fit behind the header (20 + 48 * 336 = 16148), the 49th
  // does not.
  std::vector<std::string> names;
  // 48 entries fill page one to 16148 bytes; the 49th does not fit, so a new page is linked
  // through the next-page field.
  for (int i = 0; i < 49; ++i) {
    names.push_back(testing::Numbered("t", i));
    ASSERT_OK(c.dir.Create(names.back(), ShortColumns(3)));
  }
  const PageImage& p1 = c.h.Page(c.first);
  EXPECT_EQ(UseSizeOf(p1.data()), 20u + 48 * 336);
  const PageId second = NextPageOf(p1.data());
  ASSERT_NE(second, 0u);
  EXPECT_EQ(c.dir.LastPageID(), second);
  const PageImage& p2 = c.h.Page(second);
  EXPECT_EQ(PageTypeOf(p2.data()), TableIndex);
  // The second page holds only t48's entry: 20 + 336.
  EXPECT_EQ(UseSizeOf(p2.data()), 356u);
  EXPECT_EQ(TableInfo::Read(p2.data() + 20).NameView(), "t48");
  EXPECT_EQ(c.dir.tables().back()->tablePageID(), second);
  EXPECT_EQ(c.dir.tables().back()->tableStartOffset(), 20);

  // A reload follows the next-page link, and the tables must come back in creation order across
  // both pages.
  auto reloaded = c.Reload();
  ASSERT_EQ(reloaded->tables().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(reloaded->tables()[i]->Name(), names[i]);
  }
  EXPECT_EQ(reloaded->LastPageID(), second);
  EXPECT_EQ(reloaded->tables()[48]->Field()[2].FieldName, "c2");
}

TEST(TablePage, UnreadableLastPageFailsCreateWithoutTouchingAnything) {
  Catalog c;
  ASSERT_OK(c.dir.Create("keep", ShortColumns(2)));
  // The first page is also the last one here; Create must fail on reading it before it allocates
  // anything.
  c.h.failing.insert(c.first);
  const int allocs = c.h.allocs();
  auto t = c.dir.Create("new", ShortColumns(2));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "injected read failure");
  EXPECT_EQ(c.h.allocs(), allocs);
  EXPECT_EQ(c.dir.tables().size(), 1u);
  // Failures are cleared only to inspect the page: it still holds "keep" alone and still has no
  // next page.
  c.h.failing.clear();
  EXPECT_EQ(TableInfo::Read(c.h.Page(c.first).data() + 20).NameView(), "keep");
  EXPECT_EQ(NextPageOf(c.h.Page(c.first).data()), 0u);
}

TEST(TablePage, InitFailsOnAnUnreadablePageAndKeepsItsTables) {
  Catalog c;
  for (int i = 0; i < 49; ++i) ASSERT_OK(c.dir.Create(testing::Numbered("t", i), ShortColumns(3)));
  const PageId second = c.dir.LastPageID();
  c.h.failing.insert(second);
  // Init runs again on the loaded directory with its second page unreadable; the 49 tables already
  // loaded must survive the failure.
  Status s = c.dir.Init(c.first);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "injected read failure");
  EXPECT_EQ(c.dir.tables().size(), 49u);  // nothing dropped silently
  EXPECT_EQ(c.dir.LastPageID(), second);

  // An unreadable index directory page of one table fails the load too.
  c.h.failing = {c.dir.Find("t3")->info().FirstIndexID};
  TablePage other(c.h);
  s = other.Init(c.first);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(other.tables().empty());
}

TEST(TablePage, InitSkipsDroppedEntriesAndRejectsLoopsAndBadSizes) {
  Catalog c;
  ASSERT_OK(c.dir.Create("a", ShortColumns(1)));
  ASSERT_OK(c.dir.Create("b", ShortColumns(1)));
  ASSERT_OK(c.dir.Create("c", ShortColumns(1)));
  (*c.h.EditPage(c.first))->data()[20 + 336 + 24] = std::byte{0x80};  // drop "b"
  auto reloaded = c.Reload();
  ASSERT_EQ(reloaded->tables().size(), 2u);
  EXPECT_EQ(reloaded->tables()[1]->Name(), "c");
  EXPECT_EQ(reloaded->Find("b"), nullptr);

  // The first page's next link points to itself; Init must report corruption instead of looping.
  SetNextPage((*c.h.EditPage(c.first))->data(), c.first);
  TablePage looping(c.h);
  Status s = looping.Init(c.first);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrTablePageCorrupt));

  // The link is reset first, so the size field alone causes the next refusal.
  SetNextPage((*c.h.EditPage(c.first))->data(), 0);
  StoreLE16((*c.h.EditPage(c.first))->data() + 20 + 58, 16300);  // "a"'s segment past the page
  TablePage bad(c.h);
  s = bad.Init(c.first);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrTablePageCorrupt));
}

TEST(TablePage, TableCreateIndexForwardsAndChecksFieldIds) {
  Catalog c;
  Table* t = *c.dir.Create("users", ShortColumns(3));
  // Field ids index the columns: 0 is the first of the three.
  std::uint8_t key[] = {0};
  auto pk = t->CreateIndex("pk_users", IndexTypePrimary, key);
  ASSERT_OK(pk);
  EXPECT_EQ(pk->Name(), "pk_users");
  // Id 3 is past the last column, which has id 2.
  std::uint8_t bad[] = {3};
  auto r = t->CreateIndex("ix", IndexTypeBTree, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrFieldNotFound));
  // The name is taken, so the index is refused even though its type differs.
  r = t->CreateIndex("pk_users", IndexTypeBTree, key);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrIndexExists));

  // After the reload only the primary index exists, so the refused calls left no index meta.
  auto reloaded = c.Reload();
  Table* again = reloaded->Find("users");
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->indexMeta().metas().size(), 1u);
  EXPECT_EQ(again->indexMeta().metas()[0].IndexType, IndexTypePrimary);
}

TEST(TablePage, FreshDirectoryWithoutAPageCreatesItsFirstPage) {
  testing::FailingHandle h;
  TablePage dir(h);
  // Page id 0 means the directory has no page yet; Create allocates the first one and records it
  // in hdr().PageID.
  ASSERT_OK(dir.Init(0));
  auto t = dir.Create("t", ShortColumns(1));
  ASSERT_OK(t);
  const PageId first = dir.hdr().PageID;
  ASSERT_NE(first, 0u);
  EXPECT_EQ(dir.LastPageID(), first);
  EXPECT_EQ(PageTypeOf(h.Page(first).data()), TableIndex);
  TablePage again(h);
  ASSERT_OK(again.Init(first));
  EXPECT_NE(again.Find("t"), nullptr);
}

}  // namespace
}  // namespace vyke::core
