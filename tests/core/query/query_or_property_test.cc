// Random condition trees with disjunctions over indexed and unindexed columns, on a table whose
// rows also went through updates and deletions: every query returns exactly the rows, in exactly
// the order, that the test's own evaluation of the tree over its copy of the rows gives (row key
// order, then a stable sort by the sort keys, then offset and limit), and Count agrees. The
// evaluation here is written from the meaning of the conditions, not through the engine's Match.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/query/query.h"
#include "core/query/query_fixture.h"

namespace vyke::core {
namespace {

using testing::AddIndex;
using testing::Insert;
using testing::QueryDb;
using testing::RowStr;
using testing::RowStrs;

// One row of the copy.
struct Row {
  std::uint64_t a = 0;  // 8-byte, B-tree index
  std::int32_t b = 0;   // 4-byte, compose index
  std::string s;        // 16-byte, string B-tree index
  std::uint64_t u = 0;  // 8-byte, no index
  std::string w;        // 16-byte, no index
};

// A condition as the test sees it.
struct Node {
  enum Kind { kCmp, kLike, kNot, kAnd, kOr } kind = kCmp;
  char col = 'a';          // a b s u w
  CondKind op = CondKind::kEq;
  std::uint64_t num = 0;   // for a, u; b takes it as int32 bits
  std::string text;        // for s, w; the pattern of kLike
  bool case_sensitive = true;
  std::vector<Node> kids;
};

bool IsText(char col) { return col == 's' || col == 'w'; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// "%" is any run of bytes; every other byte stands for itself.
bool Glob(std::string_view text, std::string_view pat) {
  if (pat.empty()) return text.empty();
  if (pat.front() == '%') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (Glob(text.substr(i), pat.substr(1))) return true;
    }
    return false;
  }
  return !text.empty() && text.front() == pat.front() && Glob(text.substr(1), pat.substr(1));
}

// -1, 0, 1 as the column's stored bits order: numbers unsigned (a 4-byte number by its 32 bits),
// text bytewise.
int Order(const Row& r, const Node& n) {
  auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (n.col) {
    case 'a':
      return three(r.a, n.num);
    case 'u':
      return three(r.u, n.num);
    case 'b':
      return three(static_cast<std::uint32_t>(r.b), static_cast<std::uint32_t>(n.num));
    case 's':
      return three(r.s, n.text);
    default:
      return three(r.w, n.text);
  }
}

bool Eval(const Node& n, const Row& r) {
  switch (n.kind) {
    case Node::kCmp: {
      const int c = Order(r, n);
      switch (n.op) {
        case CondKind::kEq:
          return c == 0;
        case CondKind::kGe:
          return c >= 0;
        case CondKind::kGt:
          return c > 0;
        case CondKind::kLe:
          return c <= 0;
        default:
          return c < 0;
      }
    }
    case Node::kLike: {
      const std::string& v = n.col == 's' ? r.s : r.w;
      return n.case_sensitive ? Glob(v, n.text) : Glob(Lower(v), Lower(n.text));
    }
    case Node::kNot:
      return !Eval(n.kids[0], r);
    case Node::kAnd:
      return std::all_of(n.kids.begin(), n.kids.end(), [&](const Node& k) { return Eval(k, r); });
    case Node::kOr:
      return std::any_of(n.kids.begin(), n.kids.end(), [&](const Node& k) { return Eval(k, r); });
  }
  return false;
}

FieldType TypeOf(char col) {
  switch (col) {
    case 'b':
      return FieldType_4byte;
    case 's':
    case 'w':
      return FieldType_16byte;
    default:
      return FieldType_8byte;
  }
}

CondPtr ToCond(const Node& n) {
  const std::string col(1, n.col);
  switch (n.kind) {
    case Node::kCmp: {
      TypedValue v;
      if (IsText(n.col)) {
        v = ByteString{n.text};
      } else if (n.col == 'b') {
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(n.num));
      } else {
        v = n.num;
      }
      switch (n.op) {
        case CondKind::kEq:
          return Eq(col, v, TypeOf(n.col));
        case CondKind::kGe:
          return Ge(col, v, TypeOf(n.col));
        case CondKind::kGt:
          return Gt(col, v, TypeOf(n.col));
        case CondKind::kLe:
          return Le(col, v, TypeOf(n.col));
        default:
          return Lt(col, v, TypeOf(n.col));
      }
    }
    case Node::kLike:
      return n.case_sensitive ? Like(col, n.text) : ILike(col, n.text);
    case Node::kNot:
      return Not(ToCond(n.kids[0]));
    case Node::kAnd:
    case Node::kOr: {
      std::vector<CondPtr> parts;
      for (const Node& k : n.kids) parts.push_back(ToCond(k));
      return n.kind == Node::kAnd ? And(std::move(parts)) : Or(std::move(parts));
    }
  }
  return nullptr;
}

class World {
 public:
  explicit World(std::uint32_t seed) : rng_(seed) {
    t_ = db_.Create("t", {{FieldType_8byte, "_id"},
                          {FieldType_8byte, "a"},
                          {FieldType_4byte, "b"},
                          {FieldType_16byte, "s"},
                          {FieldType_8byte, "u"},
                          {FieldType_16byte, "w"}});
    AddIndex(t_, "pk", IndexTypePrimary, 0);
    AddIndex(t_, "ia", IndexTypeBTree, 1);
    AddIndex(t_, "cb", IndexTypeCompose, 2);
    AddIndex(t_, "is", IndexTypeStr, 3);
  }

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string Text() {
    static const char* const texts[] = {"", "a", "ab", "abc", "b", "ba", "B", "Ab"};
    return texts[Pick(8)];
  }
  Row RandomRow() {
    return Row{std::uint64_t(Pick(12)), std::int32_t(Pick(9) - 3), Text(), std::uint64_t(Pick(12)),
               Text()};
  }
  std::vector<FieldValue> Values(const Row& r) {
    return {{"a", r.a}, {"b", r.b}, {"s", ByteString{r.s}}, {"u", r.u}, {"w", ByteString{r.w}}};
  }

  void Populate() {
    for (int i = 0; i < 400; ++i) {
      const Row r = RandomRow();
      rows_[Insert(t_, Values(r))] = r;
    }
    // Deletions leave gaps in the row keys; updates move index entries.
    for (int i = 0; i < 120; ++i) {
      auto it = rows_.begin();
      std::advance(it, Pick(static_cast<int>(rows_.size())));
      if (Pick(2) == 0) {
        ASSERT_OK(t_->DeleteRow("pk", testing::BE64(it->first)));
        rows_.erase(it);
      } else {
        it->second = RandomRow();
        ASSERT_OK(t_->UpdateRow("pk", testing::BE64(it->first), Values(it->second)));
      }
    }
  }

  // A comparison or pattern; `indexed` favours the columns with an index.
  Node Leaf(bool indexed = false) {
    static const char cols[] = {'a', 'b', 's', 'u', 'w'};
    static const CondKind ops[] = {CondKind::kEq, CondKind::kGe, CondKind::kGt, CondKind::kLe,
                                   CondKind::kLt};
    Node n;
    n.col = cols[indexed && Pick(4) != 0 ? Pick(3) : Pick(5)];
    if (IsText(n.col) && Pick(3) == 0) {
      static const char* const patterns[] = {"%", "a%", "%b", "a%b", "ab", "%a%", "A%"};
      n.kind = Node::kLike;
      n.text = patterns[Pick(7)];
      n.case_sensitive = Pick(2) == 0;
      if (Pick(3) == 0) return Node{Node::kNot, 'a', {}, 0, {}, true, {n}};  // not like
      return n;
    }
    n.op = ops[Pick(5)];
    if (IsText(n.col)) {
      n.text = Text();
    } else {
      n.num = n.col == 'b' ? static_cast<std::uint32_t>(Pick(9) - 3) : std::uint64_t(Pick(12));
    }
    return n;
  }

  Node Tree(int depth) {
    const int k = Pick(depth >= 2 ? 4 : 8);
    if (k < 4) return Leaf();
    Node n;
    if (k == 4) {
      n.kind = Node::kNot;
      n.kids.push_back(Tree(depth + 1));
      return n;
    }
    n.kind = k == 5 ? Node::kAnd : Node::kOr;
    for (int i = Pick(3) + (n.kind == Node::kOr ? 1 : 0); i > 0; --i) n.kids.push_back(Tree(depth + 1));
    return n;
  }

  // Often a disjunction at the top, its sides leaves or conjunctions, so that unions are planned.
  Node TopCondition() {
    if (Pick(3) == 0) return Tree(0);
    Node n;
    n.kind = Node::kOr;
    for (int i = 2 + Pick(2); i > 0; --i) n.kids.push_back(Pick(3) == 0 ? Tree(1) : Leaf(true));
    if (Pick(3) == 0) return Node{Node::kAnd, 'a', {}, 0, {}, true, {n, Tree(1)}};
    return n;
  }

  // The expected result as text: rows in row key order, stably sorted by the keys, then cut.
  std::vector<std::string> Expected(const Node& cond, const std::vector<SortField>& keys,
                                    std::int64_t offset, std::int64_t limit) const {
    std::vector<std::pair<std::uint64_t, const Row*>> sel;
    for (const auto& [key, row] : rows_) {
      if (Eval(cond, row)) sel.push_back({key, &row});
    }
    auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    std::stable_sort(sel.begin(), sel.end(), [&](const auto& x, const auto& y) {
      for (const SortField& k : keys) {
        const Row& p = *x.second;
        const Row& q = *y.second;
        int c = 0;
        switch (k.Field[0]) {
          case '_':
            c = three(x.first, y.first);
            break;
          case 'a':
            c = three(p.a, q.a);
            break;
          case 'b':
            c = three(p.b, q.b);  // results sort 4-byte numbers by their signed value
            break;
          case 's':
            c = three(p.s, q.s);
            break;
          case 'u':
            c = three(p.u, q.u);
            break;
          default:
            c = three(p.w, q.w);
            break;
        }
        if (c != 0) return k.Descending ? c > 0 : c < 0;
      }
      return false;
    });
    std::vector<std::string> out;
    const std::size_t begin = std::min<std::size_t>(std::max<std::int64_t>(offset, 0), sel.size());
    std::size_t end = sel.size();
    if (limit >= 0) end = std::min(end, begin + static_cast<std::size_t>(limit));
    for (std::size_t i = begin; i < end; ++i) {
      const Row& r = *sel[i].second;
      out.push_back(RowStr(std::vector<FieldValue>{{"_id", sel[i].first},
                                                   {"a", r.a},
                                                   {"b", r.b},
                                                   {"s", ByteString{r.s}},
                                                   {"u", r.u},
                                                   {"w", ByteString{r.w}}}));
    }
    return out;
  }

  // Returns how many of the queries were planned as unions.
  int RunQueries(int n) {
    static const char* const cols[] = {"a", "b", "s", "u", "w", "_id"};
    int unions = 0;
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("query " + std::to_string(i));
      const Node cond = TopCondition();
      Query q(*t_);
      q.Where(ToCond(cond));
      std::vector<SortField> keys;
      for (int j = Pick(3); j > 0; --j) {
        keys.push_back(SortField{cols[Pick(6)], Pick(2) == 0});
        q.OrderBy(keys.back().Field, keys.back().Descending);
      }
      const std::optional<scanPlan> plan = q.buildScanPlan();
      unions += plan && plan->isUnion();
      // A single range of a secondary index hands its rows over in index order: a last key on
      // the row key makes the order of rows equal in every other key the expected one.
      if (plan && !plan->isUnion() && !plan->isPrimary) {
        keys.push_back(SortField{"_id", false});
        q.OrderBy("_id");
      }
      const std::int64_t offset = Pick(3) == 0 ? Pick(30) : 0;
      const std::int64_t limit = Pick(3) == 0 ? Pick(40) : -1;
      q.Offset(offset).Limit(limit);
      auto found = q.Find();
      if (!found) {
        ADD_FAILURE() << found.error().Chain();
        return unions;
      }
      const std::vector<std::string> want = Expected(cond, keys, offset, limit);
      EXPECT_EQ(RowStrs(*found), want);
      auto count = q.Count();
      EXPECT_TRUE(count.has_value());
      if (count) EXPECT_EQ(*count, static_cast<std::int64_t>(want.size()));
      if (HasFailure()) return unions;
    }
    return unions;
  }

 private:
  static bool HasFailure() { return ::testing::Test::HasFailure(); }

  std::mt19937 rng_;
  QueryDb db_;
  Table* t_ = nullptr;
  std::map<std::uint64_t, Row> rows_;
};

TEST(QueryOrProperty, DisjunctionsReturnTheRowsOfTheTestsOwnFilterInScanOrder) {
  for (std::uint32_t seed : {11u, 22u, 33u, 44u, 55u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    World w(seed);
    w.Populate();
    if (HasFatalFailure()) return;
    const int n = 200;
    const int unions = w.RunQueries(n);
    if (HasFailure()) return;
    EXPECT_GT(unions, n / 8) << "unions of index ranges should be exercised";
  }
}

// A time-series table (rows found by time through the time index, and by row key through its
// pages) with disjunctions over its time and two indexed columns: sorted queries and counts,
// planned as unions, return exactly the rows of the test's own filter, in sort order.
TEST(QueryOrProperty, UnionsOnATimeSeriesTableReturnTheSortedRowsOfTheFilter) {
  QueryDb db;
  Table* t = db.Create("series", {{FieldType_8byte, "t"},
                                  {FieldType_8byte, "x"},
                                  {FieldType_16byte, "s"}});
  AddIndex(t, "time", IndexTypeTime, 0);
  AddIndex(t, "ix", IndexTypeBTree, 1);
  AddIndex(t, "is", IndexTypeStr, 2);
  struct Row {
    std::uint64_t t, x;
    std::string s;
  };
  std::mt19937 rng(7);
  std::vector<Row> rows;
  // Times mostly rising, with late arrivals: every time distinct, so (x, t) orders rows fully.
  for (std::uint64_t i = 0; i < 600; ++i) {
    const std::uint64_t time = rng() % 5 == 0 ? 10 * (i / 2) + 3 : 10 * i;
    if (std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.t == time; })) continue;
    rows.push_back(Row{time, rng() % 20, std::string(1, static_cast<char>('a' + rng() % 6))});
    Insert(t, {{"t", rows.back().t}, {"x", rows.back().x}, {"s", ByteString{rows.back().s}}});
  }
  const auto T = [](CondPtr (*op)(std::string, TypedValue, FieldType), std::uint64_t v) {
    return op("t", v, FieldType_8byte);
  };
  int unions = 0;
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE("query " + std::to_string(i));
    const std::uint64_t x = rng() % 20, lo = rng() % 6000, hi = lo + rng() % 400;
    const std::string s(1, static_cast<char>('a' + rng() % 6));
    const CondPtr cond = Or(Eq("x", x, FieldType_8byte), Eq("s", ByteString{s}, FieldType_16byte),
                            And(T(Ge, lo), T(Lt, hi)));
    std::vector<const Row*> want;
    for (const Row& r : rows) {
      if (r.x == x || r.s == s || (r.t >= lo && r.t < hi)) want.push_back(&r);
    }
    const bool desc = i % 2 == 1;
    std::sort(want.begin(), want.end(), [&](const Row* a, const Row* b) {
      if (a->x != b->x) return desc ? a->x > b->x : a->x < b->x;
      return a->t < b->t;
    });
    const std::int64_t limit = i % 3 == 0 ? 7 : -1;
    if (limit >= 0 && want.size() > static_cast<std::size_t>(limit)) want.resize(limit);
    std::vector<std::string> expect;
    for (const Row* r : want) {
      expect.push_back(RowStr(std::vector<FieldValue>{
          {"t", r->t}, {"x", r->x}, {"s", ByteString{r->s}}}));
    }
    Query q(*t);
    q.Where(cond).OrderBy("x", desc).OrderBy("t").Limit(limit).WeighCosts(false);
    const std::optional<scanPlan> plan = q.buildScanPlan();
    unions += plan && plan->isUnion();
    auto found = q.Find();
    ASSERT_OK(found);
    EXPECT_EQ(RowStrs(*found), expect);
    auto count = Query(*t).Where(cond).Limit(limit).WeighCosts(false).Count();
    ASSERT_OK(count);
    EXPECT_EQ(*count, static_cast<std::int64_t>(expect.size()));
  }
  EXPECT_EQ(unions, 60);
}

}  // namespace
}  // namespace vyke::core
