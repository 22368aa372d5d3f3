// Scans whose row callback changes the table: every access path, over a table whose rows live in
// a primary index and over a time-series table, with callbacks that delete, update and insert
// rows. The scan must meet every row that was live when it started and is still live when
// reached, exactly once, never a row deleted before it was reached, and each row as it is when
// reached.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/query/query.h"
#include "core/query/query_fixture.h"

namespace vyke::core {
namespace {

using testing::AddIndex;
using testing::BE64;

enum class Path { kFull, kRowIndexRange, kSecondaryRange, kUnion, kSorted };
enum class Action {
  kDeleteItself,
  kDeleteTheNextTwo,
  kDeleteItselfAndFarAhead,
  kUpdateTheNext,
  kInsertOne
};

const char* Name(Path p) {
  switch (p) {
    case Path::kFull:
      return "full scan";
    case Path::kRowIndexRange:
      return "row index range";
    case Path::kSecondaryRange:
      return "secondary range";
    case Path::kUnion:
      return "union of overlapping ranges";
    default:
      return "sorted";
  }
}
const char* Name(Action a) {
  switch (a) {
    case Action::kDeleteItself:
      return "delete itself";
    case Action::kDeleteTheNextTwo:
      return "delete the next two";
    case Action::kDeleteItselfAndFarAhead:
      return "delete itself and one far ahead";
    case Action::kUpdateTheNext:
      return "update the next";
    default:
      return "insert one";
  }
}

// k (8-byte: the key column, or the time of a time series), v (8-byte: the row key, indexed by
// the B-tree "by_v"), g (2-byte), pad (64 bytes, so that rows fill many pages). Row v has time
// 10 v and g = v mod 5.
struct Rows : testing::QueryDb {
  static constexpr int kRows = 5000;
  bool series;
  Table* t = Create("rows", {{FieldType_8byte, "k"},
                             {FieldType_8byte, "v"},
                             {FieldType_2byte, "g"},
                             {FieldType_64byte, "pad"}});
  std::map<std::uint64_t, std::int16_t> live;  // v -> g of every live row

  explicit Rows(bool timeSeries) : series(timeSeries) {
    AddIndex(t, "rows_pk", series ? IndexTypeTime : IndexTypePrimary, 0);
    AddIndex(t, "by_v", IndexTypeBTree, 1);
    for (std::uint64_t v = 1; v <= kRows; ++v) Add(v);
  }
  std::vector<FieldValue> Values(std::uint64_t v, std::int16_t g) const {
    return {{"k", series ? 10 * v : v},
            {"v", v},
            {"g", g},
            {"pad", ByteString{"row " + std::to_string(v)}}};
  }
  void Add(std::uint64_t v) {
    const std::int16_t g = static_cast<std::int16_t>(v % 5);
    EXPECT_EQ(testing::Insert(t, Values(v, g)), v);
    live[v] = g;
  }
  void Delete(std::uint64_t v) {
    if (live.erase(v) == 0) return;
    EXPECT_OK(t->DeleteRow("by_v", BE64(v)));
  }
  void Update(std::uint64_t v, std::int16_t g) {
    auto it = live.find(v);
    if (it == live.end()) return;
    EXPECT_OK(t->UpdateRow("by_v", BE64(v), Values(v, g)));
    it->second = g;
  }
};

TEST(QueryCallback, ScansMeetEveryRowLiveWhenReachedWhateverTheCallbackChanges) {
  for (bool series : {false, true}) {
    for (Path path :
         {Path::kFull, Path::kRowIndexRange, Path::kSecondaryRange, Path::kUnion, Path::kSorted}) {
      for (Action action :
           {Action::kDeleteItself, Action::kDeleteTheNextTwo, Action::kDeleteItselfAndFarAhead,
            Action::kUpdateTheNext, Action::kInsertOne}) {
        const std::string what =
            std::string(series ? "time series, " : "primary, ") + Name(path) + ", " + Name(action);
        Rows r(series);
        Query q(*r.t);
        q.WeighCosts(false);  // each path as named, though most of the table is read
        if (path == Path::kRowIndexRange) q.Where(Ge("k", std::uint64_t{1}, FieldType_8byte));
        if (path == Path::kSecondaryRange) q.Where(Ge("v", std::uint64_t{1}, FieldType_8byte));
        // Every row lies in one of the two ranges, many in both.
        if (path == Path::kUnion) {
          q.Where(Or(Le("v", std::uint64_t{3000}, FieldType_8byte),
                     Ge("k", std::uint64_t{2000}, FieldType_8byte)));
        }
        if (path == Path::kSorted) q.OrderBy("g");
        const std::optional<scanPlan> plan = q.buildScanPlan();
        // A time series is never read through a union (its scan order is not row key order).
        ASSERT_EQ(plan.has_value(), path == Path::kRowIndexRange || path == Path::kSecondaryRange ||
                                        (path == Path::kUnion && !series))
            << what;
        if (plan) EXPECT_EQ(plan->isUnion(), path == Path::kUnion) << what;
        if (plan) EXPECT_EQ(plan->isPrimary, path == Path::kRowIndexRange) << what;

        std::set<std::uint64_t> met, gone_before_met;
        std::uint64_t next_new = Rows::kRows + 1;
        int problems = 0;
        Status st = q.Scan([&](ResultRow& row) {
          const std::uint64_t v = std::get<std::uint64_t>(row[1].Value);
          const std::int16_t g = std::get<std::int16_t>(row[2].Value);
          auto it = r.live.find(v);
          if (it == r.live.end() || !met.insert(v).second || it->second != g) {
            ADD_FAILURE() << what << ": row " << v << " met deleted, twice or out of date";
            return ++problems < 5;
          }
          auto drop = [&](std::uint64_t d) {
            if (r.live.count(d) != 0 && met.count(d) == 0) gone_before_met.insert(d);
            r.Delete(d);
          };
          switch (action) {
            case Action::kDeleteItself:
              r.Delete(v);
              break;
            case Action::kDeleteTheNextTwo:
              drop(v + 1);
              drop(v + 2);
              break;
            case Action::kDeleteItselfAndFarAhead:
              r.Delete(v);
              drop(v + Rows::kRows / 2);
              break;
            case Action::kUpdateTheNext:
              r.Update(v + 1, 7);
              break;
            case Action::kInsertOne:
              if (v <= Rows::kRows) r.Add(next_new++);
              break;
          }
          return true;
        });
        EXPECT_TRUE(st.has_value()) << what << ": " << st.error().Chain();
        std::uint64_t missed = 0;
        for (std::uint64_t v = 1; v <= Rows::kRows; ++v) {
          missed += met.count(v) == 0 && gone_before_met.count(v) == 0;
        }
        EXPECT_EQ(missed, 0u) << what << ": rows live when reached but never met";
        EXPECT_GT(met.size(), 0u) << what;
      }
    }
  }
}

}  // namespace
}  // namespace vyke::core
