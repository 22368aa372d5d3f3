// Query execution: access paths, offset and limit, sorting, Find, Count, and the faults mended in
// planning and execution.
#include "core/query/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/index/datapage/data_page.h"
#include "core/index/registry.h"
#include "core/query/query_fixture.h"

namespace vyke::core {
namespace {

using testing::AddIndex;
using testing::Column;
using testing::Insert;
using testing::QueryDb;
using testing::RowStrs;

std::vector<std::string> Ids(std::initializer_list<int> ids) {
  std::vector<std::string> out;
  for (int i : ids) out.push_back(std::to_string(i));
  return out;
}

std::string EmpName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Emp%07d", i);
  return buf;
}

// _id (8-byte key column), age (4-byte), name (32-byte), dept (1-byte), score (2-byte); a primary
// index on _id, B-tree indexes on score and name, a compose index on age. Row i (from 1) has
// age (7i mod 10) - 3, name EmpNNNNNNN, dept i mod 3, score (5i mod 9) - 4.
struct Emp : QueryDb {
  Table* t = Create("emp", {{FieldType_8byte, "_id"},
                            {FieldType_4byte, "age"},
                            {FieldType_32byte, "name"},
                            {FieldType_1byte, "dept"},
                            {FieldType_2byte, "score"}});

  explicit Emp(int rows = 20) {
    AddIndex(t, "pk_emp", IndexTypePrimary, 0);
    AddIndex(t, "i_score", IndexTypeBTree, 4);
    AddIndex(t, "i_name", IndexTypeStr, 2);
    AddIndex(t, "c_age", IndexTypeCompose, 1);
    for (int i = 1; i <= rows; ++i) {
      EXPECT_EQ(Insert(t, {{"age", std::int32_t((7 * i) % 10 - 3)},
                           {"name", ByteString{EmpName(i)}},
                           {"dept", std::uint8_t(i % 3)},
                           {"score", std::int16_t((5 * i) % 9 - 4)}}),
                std::uint64_t(i));
    }
  }
  Query Q() const { return Query(*t); }
  std::vector<ResultRow> Find(const Query& q) const {
    auto r = q.Find();
    EXPECT_TRUE(r.has_value()) << r.error().Chain();
    return r.has_value() ? *r : std::vector<ResultRow>{};
  }
  std::int64_t Count(const Query& q) const {
    auto r = q.Count();
    EXPECT_TRUE(r.has_value()) << r.error().Chain();
    return r.has_value() ? *r : -1;
  }
  // The rows a plain filter over every row gives, in key order.
  std::vector<std::string> Filtered(const CondPtr& c) const {
    std::vector<std::string> out;
    EXPECT_OK(Q().fullTableScan([&](ConstByteSpan image) {
      if (c == nullptr || c->Match(image, *t))
        out.push_back(testing::RowStr(t->deserializeRow(image)));
      return true;
    }));
    return out;
  }
};

CondPtr Id(CondPtr (*op)(std::string, TypedValue, FieldType), std::uint64_t v) {
  return op("_id", v, FieldType_8byte);
}

TEST(Query, OffsetAndLimitWithoutSortTakeRowsInAccessOrder) {
  Emp e;
  EXPECT_EQ(Column(e.Find(e.Q().Offset(2).Limit(3)), "_id"), Ids({3, 4, 5}));
  EXPECT_EQ(Column(e.Find(e.Q().Where(Id(Ge, 10)).Offset(2).Limit(3)), "_id"), Ids({12, 13, 14}));
  // Backwards through the primary index for a descending key on it: no sort, same cut.
  EXPECT_EQ(Column(e.Find(e.Q().Where(Id(Le, 10)).OrderBy("_id", true).Offset(2).Limit(3)), "_id"),
            Ids({8, 7, 6}));
  // Limit 0 delivers no row, a negative one every row; a negative offset skips none.
  EXPECT_EQ(e.Find(e.Q().Limit(0)).size(), 0u);
  EXPECT_EQ(e.Find(e.Q().Limit(-4)).size(), 20u);
  EXPECT_EQ(Column(e.Find(e.Q().Offset(-3).Limit(2)), "_id"), Ids({1, 2}));
  EXPECT_EQ(e.Find(e.Q().Offset(20)).size(), 0u);
  // A callback's false stops the scan.
  int delivered = 0;
  ASSERT_OK(e.Q().Scan([&](ResultRow&) { return ++delivered < 4; }));
  EXPECT_EQ(delivered, 4);
}

TEST(Query, LimitStopsThePageWalk) {
  Emp e(3000);
  // The data page list comes from a walk of the tree's leaves; the rows from the pages.
  const IndexMeta* pk = e.t->indexMeta().findIndexMetaByName("pk_emp");
  ASSERT_NE(pk, nullptr);
  e.h.views = 0;
  const auto pages = Compose().GetHandler(IndexTypePrimary)->GetDataPageIDs(e.h, pk->EntryPage);
  const long tree = e.h.views;
  ASSERT_GE(pages.size(), 8u) << "the table should span several data pages";
  e.h.views = 0;
  EXPECT_EQ(e.Count(e.Q()), 3000);
  EXPECT_GE(e.h.views, tree + static_cast<long>(pages.size()));
  e.h.views = 0;
  EXPECT_EQ(Column(e.Find(e.Q().Offset(2).Limit(3)), "_id"), Ids({3, 4, 5}));
  EXPECT_LE(e.h.views, tree + 1) << "the walk should stop on the first data page";
}

TEST(Query, CountAppliesOffsetAndLimitWithoutDecoding) {
  Emp e(1000);
  EXPECT_EQ(e.Count(e.Q().Limit(10)), 10);
  EXPECT_EQ(e.Count(e.Q().Offset(995)), 5);
  EXPECT_EQ(e.Count(e.Q().Offset(995).Limit(3)), 3);
  EXPECT_EQ(e.Count(e.Q().Offset(1000)), 0);
  EXPECT_EQ(e.Count(e.Q().OrderBy("name").Offset(990).Limit(20)), 10);
  EXPECT_EQ(e.Count(e.Q().Where(And(Id(Gt, 100), Id(Le, 200)))), 100);
  EXPECT_EQ(e.Count(e.Q().Where(Eq("dept", std::uint8_t{1}, FieldType_1byte))), 334);
}

TEST(Query, SortingIsStableAndCutsAfterSorting) {
  Emp e;
  // Ties on dept keep scan order (ascending _id).
  const auto by_dept = e.Find(e.Q().OrderBy("dept"));
  EXPECT_EQ(Column(by_dept, "_id"),
            Ids({3, 6, 9, 12, 15, 18, 1, 4, 7, 10, 13, 16, 19, 2, 5, 8, 11, 14, 17, 20}));
  // A second key forces a full sort even though the first is the primary column.
  EXPECT_EQ(Column(e.Find(e.Q().Where(Id(Le, 9)).OrderBy("_id", true).OrderBy("dept")), "_id"),
            Ids({9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(
      Column(e.Find(e.Q().Where(Id(Le, 9)).OrderBy("dept", true).OrderBy("_id", true)), "_id"),
      Ids({8, 5, 2, 7, 4, 1, 9, 6, 3}));
  // Offset and limit cut the sorted list.
  EXPECT_EQ(Column(e.Find(e.Q().OrderBy("dept").Offset(5).Limit(3)), "_id"), Ids({18, 1, 4}));
  EXPECT_TRUE(e.Find(e.Q().OrderBy("dept").Offset(20)).empty());
  EXPECT_TRUE(e.Find(e.Q().OrderBy("dept").Offset(25)).empty());
}

TEST(Query, TwoAndFourByteColumnsSortBySignedValueEvenThroughTheirIndex) {
  Emp e;
  // score has a B-tree index, whose keys order -4 after 4 (bit pattern); the query must still
  // sort by signed value rather than take index order.
  const CondPtr any_score = And(Ge("score", std::int16_t{0}, FieldType_2byte));  // every row
  const auto rows = e.Find(e.Q().Where(any_score).OrderBy("score"));
  ASSERT_EQ(rows.size(), 20u);
  std::vector<int> scores;
  for (const ResultRow& r : rows)
    scores.push_back(std::get<std::int16_t>(*findFieldValue(r, "score")));
  EXPECT_TRUE(std::is_sorted(scores.begin(), scores.end()));
  EXPECT_EQ(scores.front(), -4);
  const auto desc = e.Find(e.Q().Where(any_score).OrderBy("score", true));
  EXPECT_EQ(std::get<std::int16_t>(*findFieldValue(desc.front(), "score")), 4);
  // The compose chain on age (4-byte) likewise.
  const auto ages = Column(
      e.Find(e.Q().Where(Ge("age", std::int32_t{0}, FieldType_4byte)).OrderBy("age")), "age");
  ASSERT_FALSE(ages.empty());
  EXPECT_EQ(ages.front(), "-3");
}

TEST(Query, SecondaryAndComposePlansResolveRowsByKey) {
  Emp e;
  EXPECT_EQ(RowStrs(e.Find(e.Q().Where(Eq("name", ByteString{EmpName(7)}, FieldType_32byte)))),
            (std::vector<std::string>{"_id=7 age=6 name='Emp0000007' dept=1 score=4"}));
  // Unsigned order on age: 0 <= age < 3.
  const CondPtr ages =
      And(Ge("age", std::int32_t{0}, FieldType_4byte), Lt("age", std::int32_t{3}, FieldType_4byte),
          Not(Eq("dept", std::uint8_t{0}, FieldType_1byte)));
  auto rows = RowStrs(e.Find(e.Q().Where(ages)));
  std::sort(rows.begin(), rows.end());
  auto want = e.Filtered(ages);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows, want);
  EXPECT_FALSE(want.empty());
  // Text comparisons on a text index go by bytes, with and without the index.
  const CondPtr names = And(Gt("name", ByteString{"Emp0000015"}, FieldType_32byte),
                            Le("name", ByteString{"Emp00000185"}, FieldType_32byte));
  EXPECT_EQ(Column(e.Find(e.Q().Where(names)), "_id"), Ids({16, 17, 18}));
  EXPECT_EQ(Column(e.Find(e.Q().Where(names).OrderBy("name", true)), "_id"), Ids({18, 17, 16}));
}

TEST(Query, SelectedColumnsKeepTheRowsOrder) {
  Emp e;
  Query q = e.Q().Where(Id(Le, 2));
  EXPECT_EQ(RowStrs(e.Find(q.Select({"name", "_id", "name"}))),
            (std::vector<std::string>{"_id=1 name='Emp0000001'", "_id=2 name='Emp0000002'"}));
}

// A name that is no column of the table, or a pattern on a number column, fails the run with an
// error naming the column, through every access path; it never quietly selects nothing or
// everything.
TEST(Query, UnknownColumnsAndPatternsOnNumbersFail) {
  Emp e;
  struct Case {
    const char* what;
    Query q;
    const ErrorKind* err;
    const char* message;
  };
  const Case cases[] = {
      {"condition", e.Q().Where(Eq("nope", std::uint64_t{1}, FieldType_8byte)), &ErrUnknownColumn,
       "query: table emp has no column nope (in a condition)"},
      {"negated condition", e.Q().Where(Not(Eq("nope", std::uint64_t{1}, FieldType_8byte))),
       &ErrUnknownColumn, ""},
      {"condition beside an index range",
       e.Q().Where(And(Id(Le, 4), Lt("nope", std::uint64_t{1}, FieldType_8byte))),
       &ErrUnknownColumn, ""},
      {"pattern", e.Q().Where(Like("nope", "a%")), &ErrUnknownColumn, ""},
      {"sort key", e.Q().Where(Id(Le, 4)).OrderBy("nope", true), &ErrUnknownColumn,
       "query: table emp has no column nope (in a sort key)"},
      {"selected column", e.Q().Select({"name", "nope"}), &ErrUnknownColumn,
       "query: table emp has no column nope (in the selected columns)"},
      {"pattern on a number", e.Q().Where(Like("age", "1%")), &ErrLikeOnNumber,
       "query: like on age: the column holds numbers, not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = c.q.Find();
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().Is(*c.err)) << found.error().message();
    if (*c.message != '\0') {
      EXPECT_EQ(found.error().message(), c.message);
    }
    EXPECT_FALSE(c.q.Count().has_value());
    EXPECT_FALSE(c.q.Scan([](ResultRow&) { return true; }).has_value());
  }
}

// Limit 0 gives no rows, through the index path and the full scan, sorted or streamed; a negative
// limit is no limit.
TEST(Query, LimitZeroGivesNoRowsAndNegativeIsNoLimit) {
  Emp e;
  const CondPtr indexed = Ge("score", std::int16_t{0}, FieldType_2byte);
  const CondPtr scanned = Not(Eq("dept", std::uint8_t{9}, FieldType_1byte));
  for (const CondPtr& c : {indexed, scanned}) {
    const std::int64_t all = e.Count(e.Q().Where(c));
    ASSERT_GT(all, 0);
    EXPECT_EQ(e.Q().Where(c).buildScanPlan().has_value(), c == indexed);
    for (bool sorted : {false, true}) {
      Query q = e.Q().Where(c);
      if (sorted) q.OrderBy("name");
      EXPECT_TRUE(e.Find(Query(q).Limit(0)).empty());
      EXPECT_EQ(e.Count(Query(q).Limit(0)), 0);
      EXPECT_EQ(e.Count(Query(q).Limit(0).Offset(2)), 0);
      EXPECT_EQ(static_cast<std::int64_t>(e.Find(Query(q).Limit(-1)).size()), all);
      EXPECT_EQ(e.Count(Query(q).Limit(-5)), all);
      EXPECT_EQ(e.Find(Query(q).Limit(1)).size(), 1u);
    }
  }
}

TEST(Query, ValuesThatCannotBeKeysSelectByTheFilterAlone) {
  Emp e;
  // A signed 32-bit value under the 8-byte key column: no key, no match, no error.
  const CondPtr bad = Eq("_id", std::int32_t{3}, FieldType_8byte);
  EXPECT_FALSE(e.Q().Where(bad).buildScanPlan());
  EXPECT_EQ(e.Count(e.Q().Where(bad)), 0);
  EXPECT_EQ(e.Count(e.Q().Where(Not(bad))), 20);
  // Text is no key for the name index, but the filter compares it with the stored bytes.
  const CondPtr text = Eq("name", std::string(EmpName(4)), FieldType_32byte);
  EXPECT_FALSE(e.Q().Where(text).buildScanPlan());
  EXPECT_EQ(Column(e.Find(e.Q().Where(text)), "_id"), Ids({4}));
}

TEST(Query, CutByteStringBoundFindsTheRowsAFullScanFinds) {
  QueryDb db;
  Table* t = db.Create("s", {{FieldType_8byte, "_id"}, {FieldType_16byte, "name"}});
  AddIndex(t, "pk", IndexTypePrimary, 0);
  AddIndex(t, "i_name", IndexTypeBTree, 1);
  for (const char* n : {"aa", "ab", "abc", "b"}) Insert(t, {{"name", ByteString{n}}});
  Insert(t, {{"name", ByteString{"ab" + std::string(14, 'z')}}});
  // "ab", 14 zeros, "x": longer than the column; a stored "ab" orders below it.
  const ByteString long_value{"ab" + std::string(14, '\0') + "x"};
  struct Case {
    CondPtr cond;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {Lt("name", long_value, FieldType_16byte), Ids({1, 2})},
      {Le("name", long_value, FieldType_16byte), Ids({1, 2})},
      {Gt("name", long_value, FieldType_16byte), Ids({3, 4, 5})},
      {Eq("name", long_value, FieldType_16byte), Ids({})},
      {Eq("name", ByteString{"ab" + std::string(14, 'z') + "!"}, FieldType_16byte), Ids({})},
  };
  for (const Case& c : cases) {
    Query q(*t);
    q.Where(c.cond);
    ASSERT_TRUE(q.buildScanPlan());
    auto rows = q.Find();
    ASSERT_OK(rows);
    auto ids = Column(*rows, "_id");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(Query, DroppedColumnsIndexIsNotUsed) {
  QueryDb db;
  Table* t =
      db.Create("d", {{FieldType_8byte, "_id"}, {FieldType_8byte, "x"}, {FieldType_8byte, "y"}});
  AddIndex(t, "pk", IndexTypePrimary, 0);
  AddIndex(t, "ix", IndexTypeBTree, 1);
  for (std::uint64_t i = 1; i <= 6; ++i) Insert(t, {{"x", i % 2}, {"y", i}});
  ASSERT_OK(t->DropField("x"));
  for (std::uint64_t i = 7; i <= 10; ++i) Insert(t, {{"y", i}});
  const CondPtr x1 = Eq("x", std::uint64_t{1}, FieldType_8byte);
  const CondPtr x0 = Eq("x", std::uint64_t{0}, FieldType_8byte);
  Query q(*t);
  EXPECT_FALSE(q.Where(x1).buildScanPlan());
  // Rows written while x was live match on it; later rows hold no x and match only negations.
  auto ids = [&](CondPtr c) {
    auto rows = Query(*t).Where(std::move(c)).Find();
    EXPECT_TRUE(rows.has_value());
    return Column(*rows, "_id");
  };
  EXPECT_EQ(ids(x1), Ids({1, 3, 5}));
  EXPECT_EQ(ids(x0), Ids({2, 4, 6}));
  EXPECT_EQ(ids(Not(x1)), Ids({2, 4, 6, 7, 8, 9, 10}));
  // Dropped columns are not in result rows.
  auto rows = Query(*t).Where(Eq("_id", std::uint64_t{1}, FieldType_8byte)).Find();
  ASSERT_OK(rows);
  EXPECT_EQ(RowStrs(*rows), (std::vector<std::string>{"_id=1 y=1"}));
}

TEST(Query, TimeIndexRowsAreCheckedAgainstTheWholeFilter) {
  QueryDb db;
  Table* t =
      db.Create("ts", {{FieldType_8byte, "t"}, {FieldType_8byte, "v"}, {FieldType_128byte, "pad"}});
  AddIndex(t, "time", IndexTypeTime, 0);
  // Enough rows for many data pages, times mostly ascending with some out of order.
  for (std::uint64_t i = 0; i < 600; ++i) {
    const std::uint64_t time = (i % 50 == 7) ? i / 3 : i;
    Insert(t, {{"t", time}, {"v", i % 7}, {"pad", ByteString{"x"}}});
  }
  struct Case {
    CondPtr cond;
  };
  const CondPtr in_range = And(Ge("t", std::uint64_t{150}, FieldType_8byte),
                               Lt("t", std::uint64_t{170}, FieldType_8byte));
  const CondPtr conds[] = {
      in_range,
      And(in_range, Eq("v", std::uint64_t{3}, FieldType_8byte)),
      Gt("t", std::uint64_t{590}, FieldType_8byte),
      Le("t", std::uint64_t{2}, FieldType_8byte),
      Eq("t", std::uint64_t{100}, FieldType_8byte),
  };
  for (const CondPtr& c : conds) {
    Query q(*t);
    q.Where(c);
    ASSERT_TRUE(q.buildScanPlan());
    auto got = q.Find();
    ASSERT_OK(got);
    std::vector<std::string> want;
    ASSERT_OK(Query(*t).fullTableScan([&](ConstByteSpan image) {
      if (c->Match(image, *t)) want.push_back(testing::RowStr(t->deserializeRow(image)));
      return true;
    }));
    auto have = RowStrs(*got);
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want);
    EXPECT_FALSE(want.empty());
  }
}

TEST(Query, IndexRangesNeverYieldARowFailingItsCondition) {
  // A damaged file: row 5 holds 9 in its key column _id. The primary tree still files it under
  // row key 5, so a range on _id reaches it for _id = 5, where it fails the condition.
  Emp e;
  const IndexMeta* pk = e.t->indexMeta().findIndexMetaByName("pk_emp");
  ASSERT_NE(pk, nullptr);
  const PageId dp = Compose().GetHandler(IndexTypePrimary)->GetDataPageIDs(e.h, pk->EntryPage)[0];
  {
    auto page = DataPage::Edit(e.h, dp);
    ASSERT_OK(page);
    const std::optional<std::uint32_t> off = page->FindRecordByPK(5, false);
    ASSERT_TRUE(off.has_value());
    Bytes image(page->RowAt(*off).begin() + 8, page->RowAt(*off).end());
    StoreBE64(image.data() + 1, 9);
    ASSERT_OK(page->UpdateAt(*off, testing::BE64(5), image));
    page->Save();
  }
  struct Case {
    const char* what;
    CondPtr cond;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"equality on the damaged key", Id(Eq, 5), {}},
      {"range over it", And(Id(Ge, 4), Id(Le, 6)), Ids({4, 6})},
      {"equality on the number it holds", Id(Eq, 9), Ids({9})},
  };
  for (const Case& c : cases) {
    Query q = e.Q().Where(c.cond);
    ASSERT_TRUE(q.buildScanPlan().has_value()) << c.what;
    EXPECT_EQ(Column(e.Find(q), "_id"), c.want) << c.what;
    EXPECT_EQ(e.Count(q), static_cast<std::int64_t>(c.want.size())) << c.what;
  }
}

TEST(Query, ReadErrorsAreReturnedNotSwallowed) {
  Emp e(1500);
  const IndexMeta* pk = e.t->indexMeta().findIndexMetaByName("pk_emp");
  ASSERT_NE(pk, nullptr);
  const auto pages = Compose().GetHandler(IndexTypePrimary)->GetDataPageIDs(e.h, pk->EntryPage);
  ASSERT_GE(pages.size(), 3u);
  // A data page that cannot be read ends a full scan with the error (rather than success with
  // rows missing).
  e.h.failing = {pages[1]};
  EXPECT_FALSE(e.Q().Find().has_value());
  EXPECT_FALSE(e.Q().Count().has_value());
  EXPECT_FALSE(e.Q().OrderBy("name").Scan([](ResultRow&) { return true; }).has_value());
  // A limit that stops before the page never reads it.
  EXPECT_EQ(e.Count(e.Q().Limit(5)), 5);
}

// Forwards to the registered B-tree handler, but its range scans fail after their first entry.
class FailingScanHandler final : public IndexHandler {
 public:
  explicit FailingScanHandler(IndexHandler& real) : real_(real) {}
  Status Delete(HandleDb& h, PageId& e, ConstByteSpan k, int n, std::uint64_t pk) override {
    return real_.Delete(h, e, k, n, pk);
  }
  std::vector<PageId> GetDataPageIDs(HandleDb& h, PageId e) override {
    return real_.GetDataPageIDs(h, e);
  }
  Result<PageId> Insert(HandleDb& h, PageId& e, ConstByteSpan k, std::uint64_t pk,
                        ConstByteSpan row, int n) override {
    return real_.Insert(h, e, k, pk, row, n);
  }
  Status RangeScan(HandleDb& h, PageId e, std::optional<ConstByteSpan> s,
                   std::optional<ConstByteSpan> end, bool si, bool ei, bool rev,
                   const ScanFn& fn) override {
    bool first = true;
    VYKE_TRY(real_.RangeScan(h, e, s, end, si, ei, rev, [&](ConstByteSpan item) {
      if (!first) return false;
      first = false;
      return fn(item);
    }));
    return Error::Msg("injected scan failure");
  }
  std::vector<Bytes> ReadDataPageRows(HandleDb& h, PageId id) override {
    return real_.ReadDataPageRows(h, id);
  }
  std::optional<Bytes> Search(HandleDb& h, PageId e, ConstByteSpan k, int n) override {
    return real_.Search(h, e, k, n);
  }
  Status Update(HandleDb& h, PageId& e, ConstByteSpan o, ConstByteSpan nk, ConstByteSpan row,
                std::uint64_t pk, int n) override {
    return real_.Update(h, e, o, nk, row, pk, n);
  }

 private:
  IndexHandler& real_;
};

TEST(Query, IndexScanErrorsComeBackFromScanFindAndCount) {
  Emp e;
  IndexHandler* real = Compose().GetHandler(IndexTypeBTree);
  ASSERT_NE(real, nullptr);
  FailingScanHandler failing(*real);
  Compose().RegisterHandler(IndexTypeBTree, failing);
  const CondPtr cond = Ge("score", std::int16_t{0}, FieldType_2byte);  // the i_score B-tree
  int delivered = 0;
  const Status scan = e.Q().Where(cond).Scan([&](ResultRow&) {
    ++delivered;
    return true;
  });
  const auto found = e.Q().Where(cond).Find();
  const auto counted = e.Q().Where(cond).Count();
  const auto sorted = e.Q().Where(cond).OrderBy("name").Find();
  Compose().RegisterHandler(IndexTypeBTree, *real);
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().message(), "injected scan failure");
  EXPECT_EQ(delivered, 1);  // rows before the failure were streamed
  EXPECT_FALSE(found.has_value());
  EXPECT_FALSE(counted.has_value());
  EXPECT_FALSE(sorted.has_value());
}

TEST(Query, TableWithoutARowIndexYieldsNothing) {
  QueryDb db;
  Table* t = db.Create("bare", {{FieldType_8byte, "x"}});
  AddIndex(t, "ix", IndexTypeBTree, 0);
  auto rows = Query(*t).Where(Eq("x", std::uint64_t{1}, FieldType_8byte)).Find();
  ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
  auto n = Query(*t).Count();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace vyke::core
