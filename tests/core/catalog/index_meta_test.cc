/*
 * Tests IndexMetaPage, a table's index directory kept as 60-byte records on a chain of pages. The
 * pages live in a FailingHandle, which can be told to fail reads of chosen pages. Dir allocates
 * and loads an empty first page, and Reload opens a second IndexMetaPage over the same handle to
 * see what a fresh load finds. The tests pin the record layout at offset 20 and the chaining after
 * 272 records. They also cover refused creations that write nothing, 24-byte names, the primary
 * that serves each secondary index, dead records, saveMeta, and errors on unreadable, looping or
 * oversized pages.
 */
#include "core/catalog/index_meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog_fixture.h"
#include "support/test_util.h"

namespace vyke::core {
namespace {

using testing::FailingHandle;
using testing::Hex;

// Narrows the literals to the byte-wide field numbers CreateIndex takes.
std::vector<std::uint8_t> Ids(std::initializer_list<int> v) {
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

// A table's fresh index directory: one empty page, loaded.
struct Dir {
  FailingHandle h;
  // Declared after h, so the handle already exists when the directory is built on it.
  IndexMetaPage dir{h};
  PageId first;
  Dir() {
    first = h.NewPage();
    // The header is written before Init, which then loads a valid empty page: 20 bytes used, type
    // IndexMetaIndex.
    dir.InitHeader(first);
    EXPECT_OK(dir.Init(first));
  }
  // A second IndexMetaPage over the same handle sees only what reached the pages, not dir's
  // in-memory list.
  std::vector<std::string> Reload() {
    IndexMetaPage again(h);
    EXPECT_OK(again.Init(first));
    std::vector<std::string> names;
    for (const IndexMeta& m : again.metas()) names.emplace_back(m.Name());
    return names;
  }
};

TEST(IndexMetaPage, FirstRecordGoesToOffset20WithItsStoredLayout) {
  Dir d;
  EXPECT_EQ(UseSizeOf(d.h.Page(d.first).data()), 20u);
  EXPECT_EQ(PageTypeOf(d.h.Page(d.first).data()), IndexMetaIndex);
  auto m = d.dir.CreateIndex("pk_users", IndexTypePrimary, Ids({0, 3}));
  ASSERT_OK(m);
  const PageImage& page = d.h.Page(d.first);
  // One record takes 60 bytes after the 20-byte header.
  EXPECT_EQ(UseSizeOf(page.data()), 80u);
  // name (24, zero-padded) | type | count | 16 ids | 2 reserved | entry page | prev | next |
  // flag | 3 reserved
  EXPECT_EQ(Hex({page.data() + 20, 60}), "706b5f7573657273" + std::string(32, '0') + "02" + "02" +
                                             "0003" + std::string(28, '0') + "0000" + "00000000" +
                                             "00000000" + "00000000" + "00" + "000000");
  IndexMeta copy = *m;
  EXPECT_EQ(copy.Name(), "pk_users");
  EXPECT_EQ(d.dir.metas().size(), 1u);
}

// 272 records fill 20 + 272 * 60 = 16340 bytes. The 273rd would need 16400, which the last test
// shows is past the page, so it goes to a newly linked page.
TEST(IndexMetaPage, RecordAfterThe272ndOpensAChainedPageAndReloadsInOrder) {
  Dir d;
  for (int i = 0; i < 273; ++i) {
    ASSERT_OK(d.dir.CreateIndex(testing::Numbered("ix", i), IndexTypeBTree, Ids({1})));
  }
  const PageImage& p1 = d.h.Page(d.first);
  EXPECT_EQ(UseSizeOf(p1.data()), 16340u);
  PageId second = NextPageOf(p1.data());
  ASSERT_NE(second, 0u);
  // New records go to the tail page, which lastPageID tracks.
  EXPECT_EQ(d.dir.lastPageID(), second);
  const PageImage& p2 = d.h.Page(second);
  EXPECT_EQ(PageTypeOf(p2.data()), IndexMetaIndex);
  EXPECT_EQ(UseSizeOf(p2.data()), 80u);
  EXPECT_EQ(IndexMeta::Read(p2.data() + 20).Name(), "ix272");

  std::vector<std::string> names = d.Reload();
  ASSERT_EQ(names.size(), 273u);
  for (int i = 0; i < 273; ++i) EXPECT_EQ(names[i], testing::Numbered("ix", i));
}

TEST(IndexMetaPage, RefusesBadFieldCountsAndTakenOrOverlongNamesWritingNothing) {
  Dir d;
  ASSERT_OK(d.dir.CreateIndex("taken", IndexTypeBTree, Ids({1})));
  // Sixteen ids are accepted, so 16 is the upper bound. The cases then try 0 and 17 ids, an
  // existing name with another type, and 25- and 30-byte names against the 24-byte name field.
  ASSERT_OK(d.dir.CreateIndex("sixteen", IndexTypeCompose,
                              Ids({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})));
  struct Case {
    std::string name;
    std::uint8_t type;
    std::vector<std::uint8_t> ids;
    const ErrorKind* want;
  } cases[] = {
      {"none", IndexTypeBTree, {}, &ErrIndexFieldCount},
      {"seventeen", IndexTypeBTree, std::vector<std::uint8_t>(17, 1), &ErrIndexFieldCount},
      {"taken", IndexTypePrimary, Ids({2, 3}), &ErrIndexExists},
      {std::string(25, 'n'), IndexTypeBTree, Ids({1}), &ErrIndexNameTooLong},
      {std::string(30, 'n'), IndexTypeBTree, Ids({1}), &ErrIndexNameTooLong},
  };
  // A whole-page copy, compared after the loop to show that no refused call wrote anything.
  const PageImage before = d.h.Page(d.first);
  for (const Case& c : cases) {
    auto r = d.dir.CreateIndex(c.name, c.type, c.ids);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.want->text);
  }
  EXPECT_EQ(d.h.Page(d.first), before);
  EXPECT_EQ(d.dir.metas().size(), 2u);
  EXPECT_EQ(ErrIndexFieldCount.text, "索引字段数量必须在 1-16 之间");
  EXPECT_EQ(ErrIndexExists.text, "索引已存在");
}

TEST(IndexMetaPage, TwentyFourByteNameIsStoredWithoutTerminatorAndFound) {
  Dir d;
  const std::string name(24, 'k');
  ASSERT_OK(d.dir.CreateIndex(name, IndexTypeBTree, Ids({0})));
  const PageImage& page = d.h.Page(d.first);
  std::string want;
  for (int i = 0; i < 24; ++i) want += "6b";
  EXPECT_EQ(Hex({page.data() + 20, 25}), want + "05");  // no terminator before the type byte
  // The lookup must stop at 24 bytes, because the stored name has no terminator.
  ASSERT_NE(d.dir.findIndexMetaByName(name), nullptr);
  EXPECT_EQ(d.Reload(), std::vector<std::string>{name});
  // A name sharing the first 24 bytes cannot take over the record any more.
  auto r = d.dir.CreateIndex(name + "x", IndexTypeBTree, Ids({1}));
  ASSERT_FALSE(r.has_value());
  // The 25-byte name is refused as too long rather than matched as a duplicate of its 24-byte
  // prefix.
  EXPECT_TRUE(r.error().Is(ErrIndexNameTooLong));
}

// From the expectations, a secondary index is served by the nearest IndexTypePrimary or
// IndexTypeTime index created before it, so "b" maps to "p" and "c" to "t". "a" comes before any
// of them, and the primaries themselves and an unknown name get nullptr.
TEST(IndexMetaPage, SecondaryIndexesAreServedByTheNearestPrimaryBeforeThem) {
  Dir d;
  struct Idx {
    const char* name;
    std::uint8_t type;
  } order[] = {{"a", IndexTypeBTree},
               {"p", IndexTypePrimary},
               {"b", IndexTypeBTree},
               {"t", IndexTypeTime},
               {"c", IndexTypeCompose}};
  for (const Idx& i : order) ASSERT_OK(d.dir.CreateIndex(i.name, i.type, Ids({0})));
  struct Want {
    const char* sec;
    const char* primary;  // nullptr = none
  } wants[] = {{"a", nullptr}, {"b", "p"},     {"c", "t"},
               {"p", nullptr}, {"t", nullptr}, {"zz", nullptr}};
  for (const Want& w : wants) {
    IndexMeta* got = d.dir.getPrimaryFor(w.sec);
    if (w.primary == nullptr) {
      EXPECT_EQ(got, nullptr) << w.sec;
    } else {
      ASSERT_NE(got, nullptr) << w.sec;
      EXPECT_EQ(got->Name(), w.primary);
      EXPECT_EQ(got, d.dir.findIndexMetaByName(w.primary));  // the list's own entry
    }
  }
  // Built once: an index created afterwards has no primary until the directory is loaded again.
  ASSERT_OK(d.dir.CreateIndex("late", IndexTypeBTree, Ids({0})));
  EXPECT_EQ(d.dir.getPrimaryFor("late"), nullptr);
  IndexMetaPage again(d.h);
  ASSERT_OK(again.Init(d.first));
  ASSERT_NE(again.getPrimaryFor("late"), nullptr);
  EXPECT_EQ(again.getPrimaryFor("late")->Name(), "t");
}

TEST(IndexMetaPage, DeadRecordsAreNeitherLoadedNorFoundNorOverwritten) {
  Dir d;
  ASSERT_OK(d.dir.CreateIndex("x", IndexTypePrimary, Ids({0})));
  ASSERT_OK(d.dir.CreateIndex("y", IndexTypeBTree, Ids({1})));
  // Mark "x" dead and give "y" the name "x", as a drop and re-create would leave them.
  {
    PagePtr p = *d.h.EditPage(d.first);
    // Offset 56 of a record is the flag byte (24 name + 1 type + 1 count + 16 ids + 2 reserved + 4
    // entry page + 4 prev + 4 next); 0x80 there marks "x" dead.
    p->data()[20 + 56] = std::byte{0x80};
    // Offset 80 is the first name byte of the second record (20 + 60).
    p->data()[80] = std::byte{'x'};
  }
  IndexMetaPage again(d.h);
  ASSERT_OK(again.Init(d.first));
  ASSERT_EQ(again.metas().size(), 1u);
  IndexMeta* live = again.findIndexMetaByName("x");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->IndexType, IndexTypeBTree);
  live->EntryPage = 77;
  // saveMeta finds the slot by name, so it must pass over the dead record that also reads "x".
  ASSERT_OK(again.saveMeta(*live));
  const PageImage& page = d.h.Page(d.first);
  // The entry page sits at record offset 44 (24 + 1 + 1 + 16 + 2), stored little-endian.
  EXPECT_EQ(LoadLE32(page.data() + 80 + 44), 77u);  // the live slot
  EXPECT_EQ(LoadLE32(page.data() + 20 + 44), 0u);   // the dead one untouched
}

TEST(IndexMetaPage, SaveMetaWritesTheChangedRecordBack) {
  Dir d;
  ASSERT_OK(d.dir.CreateIndex("pk", IndexTypePrimary, Ids({0})));
  IndexMeta* m = d.dir.findIndexMetaByName("pk");
  ASSERT_NE(m, nullptr);
  m->EntryPage = 0x01020304;
  ASSERT_OK(d.dir.saveMeta(*m));
  IndexMetaPage again(d.h);
  ASSERT_OK(again.Init(d.first));
  EXPECT_EQ(again.findIndexMetaByName("pk")->EntryPage, 0x01020304u);

  // The copy is renamed to "q", which no stored record has, so saveMeta has no slot to write.
  IndexMeta ghost = *m;
  ghost.IndexName.fill(std::byte{0});
  ghost.IndexName[0] = std::byte{'q'};
  Status s = d.dir.saveMeta(ghost);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrNotFound));
}

TEST(IndexMetaPage, UnreadableLastPageFailsCreateIndexChangingNothing) {
  Dir d;
  ASSERT_OK(d.dir.CreateIndex("pk", IndexTypePrimary, Ids({0})));
  // The only page is also the last one, which CreateIndex must read before appending.
  d.h.failing.insert(d.first);
  const int allocs = d.h.allocs();
  auto r = d.dir.CreateIndex("ix", IndexTypeBTree, Ids({1}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "injected read failure");
  // No page was allocated, and neither the list nor the page gained the record.
  EXPECT_EQ(d.h.allocs(), allocs);
  EXPECT_EQ(d.dir.metas().size(), 1u);
  d.h.failing.clear();
  EXPECT_EQ(UseSizeOf(d.h.Page(d.first).data()), 80u);
}

TEST(IndexMetaPage, InitReportsUnreadableOrLoopingChains) {
  Dir d;
  for (int i = 0; i < 273; ++i)
    ASSERT_OK(d.dir.CreateIndex(testing::Numbered("i", i), 5, Ids({0})));
  PageId second = d.dir.lastPageID();

  // With the second page unreadable, Init fails but keeps the 272 records it already read from the
  // first page.
  d.h.failing.insert(second);
  IndexMetaPage partial(d.h);
  Status s = partial.Init(d.first);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(partial.metas().size(), 272u);  // the records before the failing page stay
  d.h.failing.clear();

  (*d.h.EditPage(second))->data()[12] = static_cast<std::byte>(d.first);  // NextPage -> first
  // Only the low byte of the second page's NextPage field (header offset 12) was written over a
  // zero link. That byte names the first page only while the first page's id is below 256.
  ASSERT_LT(d.first, 256u);
  IndexMetaPage looping(d.h);
  s = looping.Init(d.first);
  ASSERT_FALSE(s.has_value());
  // The link back to the first page is reported as corruption rather than followed forever.
  EXPECT_TRUE(s.error().Is(ErrIndexPageCorrupt));
}

TEST(IndexMetaPage, UseSizeBeyondThePageIsAnErrorNotAnOverread) {
  Dir d;
  // 16400 is what 273 records would use (20 + 273 * 60).
  SetUseSize((*d.h.EditPage(d.first))->data(), 16400);
  IndexMetaPage again(d.h);
  Status s = again.Init(d.first);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrIndexPageCorrupt));
  // d.dir was loaded before the edit, yet CreateIndex reads the page again and refuses rather than
  // appending past its end.
  auto r = d.dir.CreateIndex("pk", IndexTypePrimary, Ids({0}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrIndexPageCorrupt));
}

}  // namespace
}  // namespace vyke::core
