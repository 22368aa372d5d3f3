// Indexes asked for by record annotations: UseTable creates the ones a table lacks, filled from
// the rows it holds, keeps them across reopening, and refuses (changing nothing) an index of the
// same name over other columns. Queries on those members read the index; with OrWhere, ilike and
// not like they return exactly the records a filter over the stored records gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/catalog/index_meta.h"
#include "core/catalog/table.h"
#include "core/db.h"
#include "core/index/registry.h"
#include "core/query/query.h"
#include "model/db_fixture.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct Staff : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string Dept;
};
VYKE_MODEL(Staff, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Dept, "16byte"));

// The same table with indexes: one on Name, a compose index on Age and Dept.
struct IndexedStaff : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string Dept;
};
VYKE_MODEL(IndexedStaff, (BaseModel), (Name, "32byte,index"), (Age, "8byte,index=by_age_dept"),
           (Dept, "16byte,index=by_age_dept"));

// The staff table with two columns more, each indexed: its old rows were stored without them.
struct GradedStaff : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::string Dept;
  std::int32_t Grade = 0;
  std::string Team;
};
VYKE_MODEL(GradedStaff, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Dept, "16byte"),
           (Grade, "index"), (Team, "16byte,index"));

struct TooLong : BaseModel {
  std::int64_t Age = 0;
};
VYKE_MODEL(TooLong, (BaseModel), (Age, "index=a_name_which_has_25_bytes"));

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

class TableIndexes : public ::testing::Test {
 protected:
  // Table staff written through the record without indexes: 300 rows, every seventh deleted.
  void SetUp() override {
    auto db = testing::OpenDb(path_.path());
    ASSERT_OK(db);
    auto staff = UseTable<Staff>(*db, "staff");
    ASSERT_OK(staff);
    for (int i = 1; i <= 300; ++i) {
      Staff s;
      s.Name = (i % 3 == 0 ? "N" : "n") + std::to_string(i % 37);
      s.Age = i % 50 - 10;
      s.Dept = "d" + std::to_string(i % 5);
      ASSERT_OK(staff->Insert(s));
      if (i % 7 == 0) {
        ASSERT_OK(staff->Delete(s.ID));
      } else {
        kept_.push_back(s);
      }
    }
    ASSERT_OK(db->Close());
  }

  // The IDs of the kept records that pass `keep`, in key order.
  std::vector<std::uint64_t> Want(const std::function<bool(const Staff&)>& keep) const {
    std::vector<std::uint64_t> out;
    for (const Staff& s : kept_) {
      if (keep(s)) out.push_back(s.ID);
    }
    return out;
  }

  // Entries of index `name` of `t`, counted by walking it; -1 when there is no such index.
  static long Entries(core::Table& t, std::string_view name) {
    const core::IndexMeta* m = t.indexMeta().findIndexMetaByName(name);
    if (m == nullptr) return -1;
    long n = 0;
    if (m->EntryPage == 0) return 0;
    EXPECT_OK(core::Compose()
                  .GetHandler(m->IndexType)
                  ->RangeScan(t.handle(), m->EntryPage, std::nullopt, std::nullopt, false, false,
                              false, [&](core::ConstByteSpan) {
                                ++n;
                                return true;
                              }));
    return n;
  }

  testing::TempDbPath path_;
  std::vector<Staff> kept_;
};

TEST_F(TableIndexes, UseTableAddsTheRecordsIndexesFilledFromTheRows) {
  for (int open = 0; open < 2; ++open) {  // created, then found again after reopening
    SCOPED_TRACE(open == 0 ? "created" : "reopened");
    auto db = testing::OpenDb(path_.path());
    ASSERT_OK(db);
    auto staff = UseTable<IndexedStaff>(*db, "staff");
    ASSERT_OK(staff);
    core::Table& t = staff->core().coreTable();
    EXPECT_EQ(t.indexMeta().metas().size(), 3u);  // pk_staff, by_Name, by_age_dept
    const core::IndexMeta* name = t.indexMeta().findIndexMetaByName("by_Name");
    const core::IndexMeta* compose = t.indexMeta().findIndexMetaByName("by_age_dept");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(compose, nullptr);
    EXPECT_EQ(name->IndexType, core::IndexTypeBTree);
    EXPECT_EQ(compose->IndexType, core::IndexTypeCompose);
    ASSERT_EQ(compose->FieldCnt, 2);
    EXPECT_EQ(compose->FieldIDs[0], t.findFieldIndex("Age"));
    EXPECT_EQ(compose->FieldIDs[1], t.findFieldIndex("Dept"));
    EXPECT_EQ(Entries(t, "by_Name"), static_cast<long>(kept_.size()));
    EXPECT_EQ(Entries(t, "by_age_dept"), static_cast<long>(kept_.size()));

    struct Case {
      const char* what;
      Query<IndexedStaff> query;
      std::string plan;  // the index read; "union" or "" (a full scan)
      std::function<bool(const Staff&)> keep;
    };
    const std::vector<Case> cases = {
        {"name", staff->Where("Name", "=", "n5"), "by_Name",
         [](const Staff& s) { return s.Name == "n5"; }},
        {"age range", staff->Where("Age", ">=", 30).Where("Age", "<", 35), "by_age_dept",
         [](const Staff& s) { return s.Age >= 30 && s.Age < 35; }},
        {"negative ages", staff->Where("Age", "<", 0), "by_age_dept",
         [](const Staff& s) { return s.Age < 0; }},
        {"dept is not the compose index's first column", staff->Where("Dept", "=", "d2"), "",
         [](const Staff& s) { return s.Dept == "d2"; }},
        {"or over both indexes", staff->Where("Age", "=", 3).OrWhere("Name", "=", "N6"), "union",
         [](const Staff& s) { return s.Age == 3 || s.Name == "N6"; }},
        {"or with an unindexed side", staff->Where("Age", "=", 3).OrWhere("Dept", "=", "d1"), "",
         [](const Staff& s) { return s.Age == 3 || s.Dept == "d1"; }},
        {"or group and another clause",
         staff->Where("Age", "=", 1).OrWhere("Age", "=", 2).Where("Name", "like", "n%"),
         "by_age_dept",
         [](const Staff& s) { return (s.Age == 1 || s.Age == 2) && s.Name[0] == 'n'; }},
        {"ilike", staff->Where("Name", "ilike", "N1%"), "",
         [](const Staff& s) { return Lower(s.Name).rfind("n1", 0) == 0; }},
        {"not like", staff->Where("Name", "not like", "n1%").Where("Age", ">=", 20), "by_age_dept",
         [](const Staff& s) { return s.Name.rfind("n1", 0) != 0 && s.Age >= 20; }},
        {"not ilike or", staff->Where("Dept", "NOT  ILIKE", "D1").OrWhere("Name", "=", "n2"), "",
         [](const Staff& s) { return s.Dept != "d1" || s.Name == "n2"; }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto built = c.query.core().buildCoreQuery();
      ASSERT_OK(built);
      const std::optional<core::scanPlan> plan = built->buildScanPlan();
      if (c.plan.empty()) {
        EXPECT_FALSE(plan.has_value());
      } else {
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->isUnion() ? std::string("union") : std::string(plan->meta->Name()), c.plan);
      }
      const std::vector<std::uint64_t> want = Want(c.keep);
      auto got = c.query.Find();
      ASSERT_OK(got);
      std::vector<std::uint64_t> ids;
      for (const IndexedStaff& s : *got) ids.push_back(s.ID);
      // A union and a full scan give key order; one index range gives the index's order.
      if (c.plan != "union" && !c.plan.empty()) std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, want);
      auto n = c.query.Count();
      ASSERT_OK(n);
      EXPECT_EQ(*n, static_cast<std::int64_t>(want.size()));
      // Sorted by age, descending, cut: the same records as the filter sorted alike.
      auto cut = Query<IndexedStaff>(c.query)
                     .OrderBy("Age", true)
                     .OrderBy("_id")
                     .Offset(2)
                     .Limit(5)
                     .Find();
      ASSERT_OK(cut);
      std::vector<Staff> sorted;
      for (const Staff& s : kept_) {
        if (c.keep(s)) sorted.push_back(s);
      }
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Staff& a, const Staff& b) { return a.Age > b.Age; });
      std::vector<std::uint64_t> want_cut;
      for (std::size_t i = 2; i < sorted.size() && want_cut.size() < 5; ++i) {
        want_cut.push_back(sorted[i].ID);
      }
      std::vector<std::uint64_t> cut_ids;
      for (const IndexedStaff& s : *cut) cut_ids.push_back(s.ID);
      EXPECT_EQ(cut_ids, want_cut);
    }
    ASSERT_OK(db->Close());
  }
}

// Rows stored before a column was added read it as 0 (or ""), and queries select them as rows
// holding 0: "Grade = 0" and "Team like %" used to miss them, "Grade != 0" and "Team not like %"
// returned them (each reading Grade 0), and the index built after the rows (which has no entry
// for them) answered "= 0" alike. A sort puts them among the zeros.
TEST_F(TableIndexes, RowsStoredBeforeAColumnWasAddedQueryAsItsZero) {
  auto db = testing::OpenDb(path_.path());
  ASSERT_OK(db);
  auto staff = UseTable<GradedStaff>(*db, "staff");
  ASSERT_OK(staff);
  std::vector<GradedStaff> added(3);
  added[0].Grade = 5, added[0].Team = "t";
  added[1].Grade = -3;
  added[2].Team = "u";  // Grade 0, stored
  for (GradedStaff& g : added) ASSERT_OK(staff->Insert(g));
  auto read = staff->Find(kept_.front().ID);
  ASSERT_OK(read);
  EXPECT_EQ(read->Grade, 0);
  EXPECT_EQ(read->Team, "");

  const std::int64_t old_rows = static_cast<std::int64_t>(kept_.size());
  struct Case {
    const char* what;
    Query<GradedStaff> query;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"= 0", staff->Where("Grade", "=", 0), old_rows + 1},
      {"!= 0", staff->Where("Grade", "!=", 0), 2},
      {"<= 0", staff->Where("Grade", "<=", 0), old_rows + 2},
      {"> 0", staff->Where("Grade", ">", 0), 1},
      {"team = ''", staff->Where("Team", "=", ""), old_rows + 1},
      {"team like %", staff->Where("Team", "like", "%"), old_rows + 3},
      {"team not like %", staff->Where("Team", "not like", "%"), 0},
      {"team != ''", staff->Where("Team", "!=", ""), 2},
      {"or", staff->Where("Grade", "=", 0).OrWhere("Team", "=", "t"), old_rows + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto n = c.query.Count();
    ASSERT_OK(n);
    EXPECT_EQ(*n, c.want);
    auto rows = c.query.Find();
    ASSERT_OK(rows);
    EXPECT_EQ(static_cast<std::int64_t>(rows->size()), c.want);
  }
  // Sorted by grade: -3, then every zero, then 5.
  auto sorted = staff->All().OrderBy("Grade").Find();
  ASSERT_OK(sorted);
  ASSERT_EQ(static_cast<std::int64_t>(sorted->size()), old_rows + 3);
  EXPECT_EQ(sorted->front().Grade, -3);
  EXPECT_EQ(sorted->back().Grade, 5);
  auto top = staff->All().OrderBy("Grade", true).Limit(2).Find();
  ASSERT_OK(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Grade, 5);
  EXPECT_EQ((*top)[1].Grade, 0);
  ASSERT_OK(db->Close());
}

TEST_F(TableIndexes, AnIndexOfTheSameNameOverOtherColumnsUndoesTheWholeOpen) {
  {
    auto db = testing::OpenDb(path_.path());
    ASSERT_OK(db);
    core::Table* t = db->coreDB().FindTable("staff");
    ASSERT_NE(t, nullptr);
    const auto name = static_cast<std::uint8_t>(t->findFieldIndex("Name"));
    core::OpScope scope(db->coreDB().gate());
    ASSERT_OK(t->CreateIndex("by_age_dept", core::IndexTypeBTree, std::span(&name, 1)));
  }
  auto db = testing::OpenDb(path_.path());
  ASSERT_OK(db);
  auto staff = UseTable<IndexedStaff>(*db, "staff");
  ASSERT_FALSE(staff);
  EXPECT_TRUE(staff.error().Is(ErrIndexMismatch)) << staff.error().message();
  EXPECT_NE(staff.error().message().find("by_age_dept"), std::string_view::npos);
  // by_Name, created before the refusal in the same operation, is gone with it.
  core::Table* t = db->coreDB().FindTable("staff");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->indexMeta().findIndexMetaByName("by_Name"), nullptr);
  EXPECT_EQ(t->indexMeta().metas().size(), 2u);
  ASSERT_OK(db->Commit());

  // A name too long for the file is refused before anything is written.
  auto too_long = UseTable<TooLong>(*db, "other");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(ErrIndexNameTooLong)) << too_long.error().message();
  EXPECT_EQ(db->coreDB().FindTable("other"), nullptr);
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace vyke
