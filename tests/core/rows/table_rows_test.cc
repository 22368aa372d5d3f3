#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/index/chain.h"
#include "core/catalog/table.h"
#include "core/rows/table_rows_check.h"

namespace vyke::core {
namespace {

using testing::AddIndex;
using testing::BE64;
using testing::Catalog;
using testing::ExpectConsistent;
using testing::ExpectedImage;
using testing::Person;
using testing::RowModel;
using testing::Sample;
using testing::Values;

// The people table with its key index "pk_people" (primary, over id), "by_name" (B-tree over the
// 16-byte name) and "by_age" (compose chain over the 4-byte age: keys shorter than a word).
struct People {
  Catalog c;
  Table* t = nullptr;
  RowModel model;

  explicit People(bool withIndexes = true) {
    auto r = c.dir.Create("people", testing::PeopleFields());
    EXPECT_TRUE(r.has_value());
    t = *r;
    if (!withIndexes) return;
    EXPECT_OK(AddIndex(*t, "pk_people", IndexTypePrimary, 0));
    EXPECT_OK(AddIndex(*t, "by_name", IndexTypeBTree, 2));
    EXPECT_OK(AddIndex(*t, "by_age", IndexTypeCompose, 1));
  }
  // Inserts and records the row in the model; returns its key (0 on failure).
  std::uint64_t Insert(const Person& p) {
    auto values = Values(p);
    auto key = t->InsertRow(values);
    EXPECT_TRUE(key.has_value()) << key.error().Chain();
    if (!key) return 0;
    model[*key] = ExpectedImage(*t, values, *key, true);
    return *key;
  }
};

// A time-series table: the time index stores the rows; "by_tag" maps tags to row keys.
struct Series {
  Catalog c;
  Table* t = nullptr;
  RowModel model;

  Series() {
    auto r = c.dir.Create("series", testing::SeriesFields());
    EXPECT_TRUE(r.has_value());
    t = *r;
    EXPECT_OK(AddIndex(*t, "pk_series", IndexTypeTime, 0));
    EXPECT_OK(AddIndex(*t, "by_tag", IndexTypeBTree, 2));
  }
  std::uint64_t Insert(const Sample& s) {
    auto values = Values(s);
    auto key = t->InsertRow(values);
    EXPECT_TRUE(key.has_value()) << key.error().Chain();
    if (!key) return 0;
    model[*key] = ExpectedImage(*t, values, *key, false);
    return *key;
  }
};

Bytes Age(std::int32_t age) {
  Bytes b(4);
  StoreBE32(b.data(), static_cast<std::uint32_t>(age));
  return b;
}
Bytes Name(std::string_view name) {
  Bytes b(16);
  std::copy(name.begin(), name.end(), reinterpret_cast<char*>(b.data()));
  return b;
}

TEST(TableRows, EdgeCasesOfRowKeys) {
  People p;
  EXPECT_EQ(p.t->NextRowKey(), 1u);
  EXPECT_EQ(p.Insert({0, 30, "ann"}), 1u);
  EXPECT_EQ(p.Insert({0, 20, "bob"}), 2u);
  EXPECT_EQ(p.Insert({0, 40, "cid"}), 3u);
  EXPECT_EQ(p.t->TotalRows(), 3u);
  ASSERT_OK(p.t->DeleteRow("pk_people", BE64(2)));
  p.model.erase(2);
  // TotalRows + 1 would be 3, the key of a live row.
  EXPECT_EQ(p.t->NextRowKey(), 4u);
  EXPECT_EQ(p.Insert({0, 50, "dan"}), 4u);
  ExpectConsistent(*p.t, p.model);

  // After a reopen the key comes from the stored rows: rows 1, 3, 4 and TotalRows 3.
  ASSERT_OK(p.t->DeleteRow("pk_people", BE64(1)));
  p.model.erase(1);
  auto dir = p.c.Reload();
  Table* again = dir->Find("people");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->TotalRows(), 2u);
  EXPECT_EQ(again->NextRowKey(), 5u);
  auto key = again->InsertRow(Values(Person{0, 60, "eve"}));
  ASSERT_OK(key);
  EXPECT_EQ(*key, 5u);
  p.model[5] = ExpectedImage(*again, Values(Person{0, 60, "eve"}), 5, true);
  ExpectConsistent(*again, p.model);
}

TEST(TableRows, KeyColumnHoldsTheRowKeyOrTheChangeIsRefused) {
  People p;
  // 0 in the key column takes the row key; the row key itself is accepted as it stands.
  const std::uint64_t first = p.Insert({0, 30, "ann"});
  auto row = p.t->SearchByIndex("pk_people", BE64(first));
  ASSERT_OK(row);
  EXPECT_EQ(std::get<std::uint64_t>((*row)[0].Value), first);
  const std::uint64_t second = p.t->NextRowKey();
  EXPECT_EQ(p.Insert({second, 31, "bob"}), second);

  // Any other number would file the row under one key and show it under another: refused, with
  // nothing changed and no row key used up.
  struct Case {
    const char* what;
    bool update;
    std::uint64_t id;
  };
  const Case cases[] = {
      {"insert with a key of its own", false, 777},
      {"insert with the key of a live row", false, first},
      {"update to another key", true, 777},
      {"update to the key of another live row", true, first},
  };
  for (const Case& c : cases) {
    const std::uint64_t next = p.t->NextRowKey();
    const std::uint64_t rows = p.t->TotalRows();
    const auto values = Values(Person{c.id, 50, "zed"});
    std::optional<Error> err;
    if (c.update) {
      Status st = p.t->UpdateRow("pk_people", BE64(second), values);
      if (!st) err = st.error();
    } else {
      auto key = p.t->InsertRow(values);
      if (!key) err = key.error();
    }
    ASSERT_TRUE(err.has_value()) << c.what;
    EXPECT_TRUE(err->Is(ErrKeyColumnMismatch)) << c.what << ": " << err->Chain();
    EXPECT_EQ(p.t->TotalRows(), rows) << c.what;
    EXPECT_EQ(p.t->NextRowKey(), next) << c.what;
    ExpectConsistent(*p.t, p.model);
  }

  // An update that leaves the key column 0 or writes the row's own key is taken.
  for (std::uint64_t id : {std::uint64_t{0}, second}) {
    const auto values = Values(Person{id, 60, "cid"});
    ASSERT_OK(p.t->UpdateRow("pk_people", BE64(second), values));
    p.model[second] = ExpectedImage(*p.t, values, second, true);
    ExpectConsistent(*p.t, p.model);
  }
}

TEST(TableRows, CreateIndexRefusesASecondRowIndexAndATimeIndexOffTheFirstColumn) {
  // Rows live in one row index: a second one would hold copies that deletes and updates through
  // the first never touch. A time index reads the time from a row's first column: on another
  // column it would file rows under one time and look for them under another.
  struct Case {
    const char* what;
    bool series;  // the table already holds rows in a time index (else a primary one)
    std::uint8_t type;
    std::uint8_t field;
    const ErrorKind* want;  // nullptr: created
  };
  const Case cases[] = {
      {"second primary", false, IndexTypePrimary, 0, &ErrSecondRowIndex},
      {"time index beside a primary", false, IndexTypeTime, 0, &ErrSecondRowIndex},
      {"primary beside a time index", true, IndexTypePrimary, 0, &ErrSecondRowIndex},
      {"second time index", true, IndexTypeTime, 0, &ErrSecondRowIndex},
      {"a B-tree beside a primary", false, IndexTypeBTree, 3, nullptr},
      {"a B-tree beside a time index", true, IndexTypeBTree, 1, nullptr},
  };
  for (const Case& c : cases) {
    People p;
    Series s;
    Table& t = c.series ? *s.t : *p.t;
    const RowModel& model = c.series ? s.model : p.model;
    for (int i = 1; i <= 3; ++i) {
      if (c.series) {
        s.Insert({static_cast<std::uint64_t>(100 * i), i, "tag"});
      } else {
        p.Insert({0, 20 + i, "name"});
      }
    }
    const std::size_t indexes = t.indexMeta().metas().size();
    const std::uint8_t ids[] = {c.field};
    auto r = t.CreateIndex("extra", c.type, ids);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().Chain();
      EXPECT_EQ(t.indexMeta().metas().size(), indexes + 1) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.what << ": " << r.error().Chain();
      EXPECT_EQ(t.indexMeta().metas().size(), indexes) << c.what;
    }
    ExpectConsistent(t, model);
  }

  // A time index goes on the table's first column only.
  People q(/*withIndexes=*/false);
  const std::uint8_t score[] = {3};
  auto r = q.t->CreateIndex("by_time", IndexTypeTime, score);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeIndexColumn)) << r.error().Chain();
  EXPECT_TRUE(q.t->indexMeta().metas().empty());
  const std::uint8_t first[] = {0};
  EXPECT_OK(q.t->CreateIndex("by_time", IndexTypeTime, first));
}

TEST(TableRows, TableWithoutRowIndexRefusesInserts) {
  People p(/*withIndexes=*/false);
  auto r = p.t->InsertRow(Values(Person{0, 30, "ann"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNoRowIndex));
  ASSERT_OK(AddIndex(*p.t, "by_name", IndexTypeBTree, 2));
  r = p.t->InsertRow(Values(Person{0, 30, "ann"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNoRowIndex));
  EXPECT_EQ(p.t->TotalRows(), 0u);
  EXPECT_EQ(p.t->indexMeta().findIndexMetaByName("by_name")->EntryPage, 0u);
}

TEST(TableRows, RowIndexWhoseColumnWasDroppedStillStoresOrRefuses) {
  // A primary files rows by row key: the row is stored even though its image lacks the column.
  People p;
  p.Insert({0, 30, "ann"});
  ASSERT_OK(p.t->DropField("id"));
  p.Insert({0, 31, "bob"});
  ExpectConsistent(*p.t, p.model);
  // A time index reads the time from the row's first column: its column cannot be dropped (the
  // next column would become the time of new rows), and rows go on being stored.
  Series s;
  s.Insert({100, 1, "a"});
  Status dropped = s.t->DropField("ts");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().Is(ErrTimeIndexColumn)) << dropped.error().Chain();
  EXPECT_TRUE(s.t->GetActiveFieldType("ts").has_value());
  s.Insert({200, 2, "b"});
  ExpectConsistent(*s.t, s.model);
}

// One table of steps over the people table; after each, every index agrees with the model.
TEST(TableRows, EveryOperationThroughEveryIndexKeepsTheIndexesInStep) {
  enum Op { kInsert, kUpdate, kDelete, kFind };
  struct Step {
    const char* what;
    Op op;
    const char* via = nullptr;    // the index the row is found through
    Bytes key;                    // its key there
    Person row;                   // insert, update: the new values
    std::uint64_t expectRow = 0;  // the row meant (0: none, the operation must fail)
    const ErrorKind* err = nullptr;
  };
  // clang-format off
  const Step steps[] = {
      {"insert ann", kInsert, nullptr, {}, {0, 30, "ann", 1}},
      {"insert bob", kInsert, nullptr, {}, {0, 20, "bob", 2}},
      {"insert cid, ann's age", kInsert, nullptr, {}, {0, 30, "cid", 3}},
      {"insert dan", kInsert, nullptr, {}, {0, 40, "dan", 4}},
      {"find by key", kFind, "pk_people", BE64(2), {}, 2},
      {"find by name, short key", kFind, "by_name", Bytes{std::byte{'d'}, std::byte{'a'},
                                                         std::byte{'n'}}, {}, 4},
      {"find by age", kFind, "by_age", Age(20), {}, 2},
      {"update through the key: both indexed columns change", kUpdate, "pk_people", BE64(2),
       {2, 35, "bobby", 22}, 2},
      {"update through the name: age changes", kUpdate, "by_name", Name("ann"),
       {1, 31, "ann", 11}, 1},
      {"update through the age: only the score changes", kUpdate, "by_age", Age(30),
       {3, 30, "cid", 33}, 3},
      {"old name is gone", kFind, "by_name", Name("bob"), {}, 0, &ErrFieldNotFound},
      {"old age is gone", kFind, "by_age", Age(20), {}, 0, &ErrFieldNotFound},
      {"delete through the name", kDelete, "by_name", Name("bobby"), {}, 2},
      {"delete through the age", kDelete, "by_age", Age(31), {}, 1},
      {"delete through the key", kDelete, "pk_people", BE64(4), {}, 4},
      {"delete a missing key", kDelete, "pk_people", BE64(4), {}, 0, &ErrNotFound},
      {"delete a missing name", kDelete, "by_name", Name("nobody"), {}, 0, &ErrNotFound},
      {"delete a missing age", kDelete, "by_age", Age(99), {}, 0, &ErrNotFound},
      {"delete through no such index", kDelete, "nope", BE64(3), {}, 0, &ErrNotFound},
      {"update a missing row", kUpdate, "pk_people", BE64(9), {9, 1, "x"}, 0, &ErrFieldNotFound},
      {"update through no such index", kUpdate, "nope", BE64(3), {3, 1, "x"}, 0,
       &ErrFieldNotFound},
      {"insert eve, cid's age", kInsert, nullptr, {}, {0, 30, "eve", 5}},
      {"delete cid by key: eve keeps her age entry", kDelete, "pk_people", BE64(3), {}, 3},
      {"eve by age", kFind, "by_age", Age(30), {}, 5},
  };
  // clang-format on
  People p;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.op) {
      case kInsert:
        p.Insert(s.row);
        break;
      case kFind: {
        auto r = p.t->SearchByIndex(s.via, s.key);
        if (s.err != nullptr) {
          ASSERT_FALSE(r.has_value());
          EXPECT_TRUE(r.error().Is(*s.err)) << r.error().Chain();
        } else {
          ASSERT_OK(r);
          EXPECT_EQ(testing::Format(*r), testing::Decoded(*p.t, p.model.at(s.expectRow)));
        }
        break;
      }
      case kUpdate: {
        auto values = Values(s.row);
        Status st = p.t->UpdateRow(s.via, s.key, values);
        if (s.err != nullptr) {
          ASSERT_FALSE(st.has_value());
          EXPECT_TRUE(st.error().Is(*s.err)) << st.error().Chain();
        } else {
          ASSERT_OK(st);
          p.model[s.expectRow] = ExpectedImage(*p.t, values, s.expectRow, true);
        }
        break;
      }
      case kDelete: {
        Status st = p.t->DeleteRow(s.via, s.key);
        if (s.err != nullptr) {
          ASSERT_FALSE(st.has_value());
          EXPECT_TRUE(st.error().Is(*s.err)) << st.error().Chain();
        } else {
          ASSERT_OK(st);
          p.model.erase(s.expectRow);
        }
        break;
      }
    }
    ExpectConsistent(*p.t, p.model);
  }
}

TEST(TableRows, IndexCreatedOnATableWithRowsIsFilled) {
  People p(/*withIndexes=*/false);
  ASSERT_OK(AddIndex(*p.t, "pk_people", IndexTypePrimary, 0));
  for (int i = 0; i < 300; ++i) {
    p.Insert({0, 20 + i % 7, testing::Numbered("n", i % 50), static_cast<std::uint64_t>(i)});
  }
  ASSERT_OK(p.t->DeleteRow("pk_people", BE64(10)));
  p.model.erase(10);
  auto made = p.t->CreateIndex("by_name", IndexTypeBTree, std::vector<std::uint8_t>{2});
  ASSERT_OK(made);
  EXPECT_NE(made->EntryPage, 0u);  // the record handed back is the filled one
  ASSERT_OK(AddIndex(*p.t, "by_age", IndexTypeCompose, 1));
  ExpectConsistent(*p.t, p.model);
  // Later rows go into the filled indexes like any other.
  p.Insert({0, 99, "late"});
  ASSERT_OK(p.t->DeleteRow("by_name", Name("n7")));
  p.model.erase(8);  // rows 8, 58, ... are named n7; the first inserted is found first
  ExpectConsistent(*p.t, p.model);
}

TEST(TableRows, UpdateOfARowWrittenBeforeAColumnWasAddedMovesIt) {
  People p;
  for (int i = 0; i < 5; ++i) p.Insert({0, 20 + i, testing::Numbered("n", i)});
  ASSERT_OK(p.t->AddField({FieldType_8byte, "extra"}));
  // Row 3 was written under version 1: its image is 8 bytes shorter than the new one.
  Person longer{3, 44, "moved", 5, 77};
  auto values = Values(longer);
  ASSERT_OK(p.t->UpdateRow("by_name", Name("n2"), values));
  p.model[3] = ExpectedImage(*p.t, values, 3, true);
  auto row = p.t->SearchByIndex("pk_people", BE64(3));
  ASSERT_OK(row);
  EXPECT_NE(testing::Format(*row).find("extra=77"), std::string::npos) << testing::Format(*row);
  ExpectConsistent(*p.t, p.model);
  // And once more in place, now that it has the new length.
  longer.extra = 78;
  values = Values(longer);
  ASSERT_OK(p.t->UpdateRow("pk_people", BE64(3), values));
  p.model[3] = ExpectedImage(*p.t, values, 3, true);
  ExpectConsistent(*p.t, p.model);
}

TEST(TableRows, FailedInsertLeavesTheRowInNoIndex) {
  People p;
  p.Insert({0, 30, "ann"});
  const PageId agePage = p.t->indexMeta().findIndexMetaByName("by_age")->EntryPage;
  ASSERT_NE(agePage, 0u);
  p.c.h.failing.insert(agePage);  // the compose index, last in the directory, cannot take a row
  auto r = p.t->InsertRow(Values(Person{0, 31, "bob"}));
  EXPECT_FALSE(r.has_value());
  p.c.h.failing.clear();
  ExpectConsistent(*p.t, p.model);  // neither the primary nor by_name kept the row
  EXPECT_NE(p.Insert({0, 32, "cid"}), 0u);
  ExpectConsistent(*p.t, p.model);
}

TEST(TableRows, TimeSeriesRowsThroughTheTimeIndexAndASecondary) {
  Series s;
  // 280-byte rows: about 56 to a data page, so 200 rows open several pages.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(
        s.Insert({1000 + 10 * static_cast<std::uint64_t>(i), i, testing::Numbered("g", i % 9)}),
        static_cast<std::uint64_t>(i + 1));
  }
  ExpectConsistent(*s.t, s.model);
  // Delete through the time and through the tag; update moving a row in time and keeping it.
  ASSERT_OK(s.t->DeleteRow("pk_series", BE64(1000 + 10 * 57)));
  s.model.erase(58);
  auto first_g3 = s.t->SearchByIndex("by_tag", Name("g3"));
  ASSERT_OK(first_g3);
  const std::uint64_t g3 = 1 + (std::get<std::uint64_t>((*first_g3)[0].Value) - 1000) / 10;
  ASSERT_OK(s.t->DeleteRow("by_tag", Name("g3")));
  s.model.erase(g3);
  Sample moved{5, -1, "moved"};
  ASSERT_OK(s.t->UpdateRow("pk_series", BE64(1000 + 10 * 100), Values(moved)));
  s.model[101] = ExpectedImage(*s.t, Values(moved), 101, false);
  Sample kept{1000 + 10 * 12, 7, "kept"};
  ASSERT_OK(s.t->UpdateRow("by_tag", Name("g3"), Values(kept)));  // the next g3: row 13
  s.model[13] = ExpectedImage(*s.t, Values(kept), 13, false);
  ExpectConsistent(*s.t, s.model);
  // A reopen takes the next key from the data pages' largest keys (TotalRows is 198).
  auto dir = s.c.Reload();
  Table* again = dir->Find("series");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->NextRowKey(), 201u);
  ExpectConsistent(*again, s.model);
}

}  // namespace
}  // namespace vyke::core
