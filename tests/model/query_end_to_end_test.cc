// The model layer end to end on a few thousand rows, against an in-memory copy: insert, find,
// update, delete, select, count, where with every operator spelling, chained where, order, limit,
// offset; then close, reopen and the same answers again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/db_fixture.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

struct Employee : BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::int64_t Score = 0;
  std::string Dept;
};
VYKE_MODEL(Employee, (BaseModel), (Name, "32byte"), (Age, "8byte"), (Score, "8byte"),
           (Dept, "dept,16byte"));

constexpr int kRows = 3000;
const char* const kDepts[] = {"Sales", "R&D", "Ops", "HR", "Legal"};

bool Same(const Employee& a, const Employee& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Age == b.Age && a.Score == b.Score &&
         a.Dept == b.Dept;
}

std::string Describe(const Employee& e) {
  return std::to_string(e.ID) + " " + e.Name + " " + std::to_string(e.Age) + " " +
         std::to_string(e.Score) + " " + e.Dept;
}

class ModelEndToEndTest : public ::testing::Test {
 protected:
  using Pred = std::function<bool(const Employee&)>;

  void Open() {
    auto db = testing::OpenDb(path_.path());
    ASSERT_OK(db);
    db_.emplace(std::move(db).value());
    auto t = UseTable<Employee>(*db_, "staff");
    ASSERT_OK(t);
    staff_.emplace(std::move(t).value());
  }
  void Close() {
    staff_.reset();
    ASSERT_OK(db_->Close());
    db_.reset();
  }

  // The model's records that satisfy `p`, in key order.
  std::vector<Employee> Expect(const Pred& p) const {
    std::vector<Employee> out;
    for (const auto& [k, e] : model_) {
      if (p(e)) out.push_back(e);
    }
    return out;
  }

  void ExpectRecords(const Result<std::vector<Employee>>& got, const std::vector<Employee>& want) {
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(Same((*got)[i], want[i]))
          << "row " << i << ": " << Describe((*got)[i]) << " vs " << Describe(want[i]);
    }
  }

  // Every query of the test against the model.
  void CheckAll() {
    // Find by key, also of deleted keys.
    for (std::uint64_t k = 1; k <= kRows; k += 13) {
      // Keys run 1, 14, 27, … in steps of 13, so some land on deleted multiples of 7 (14, 91) and
      // some on updated multiples of 10 (130); a deleted key must give no value.
      auto got = staff_->Find(k);
      auto it = model_.find(k);
      if (it == model_.end()) {
        EXPECT_FALSE(got.has_value()) << k;
      } else {
        ASSERT_OK(got);
        EXPECT_TRUE(Same(*got, it->second)) << Describe(*got);
      }
    }
    // Count and Select see every record, in key order.
    auto n = staff_->Count();
    ASSERT_OK(n);
    EXPECT_EQ(*n, static_cast<std::int64_t>(model_.size()));
    std::vector<Employee> all;
    // Select visits each record through the callback; returning true keeps the scan going, and the
    // collected rows must match the model in key order.
    ASSERT_OK(staff_->Select([&](const Employee& e) {
      all.push_back(e);
      return true;
    }));
    ExpectRecords(all, Expect([](const Employee&) { return true; }));

    // Every operator spelling, on a number column.
    struct OpCase {
      std::string op;
      std::function<bool(std::int64_t, std::int64_t)> holds;
    };
    const OpCase ops[] = {
        {"=", std::equal_to<>()},       {"==", std::equal_to<>()},
        {"eq", std::equal_to<>()},      {"EQ", std::equal_to<>()},
        {"!=", std::not_equal_to<>()},  {"<>", std::not_equal_to<>()},
        {">", std::greater<>()},        {"gt", std::greater<>()},
        {">=", std::greater_equal<>()}, {"gte", std::greater_equal<>()},
        {"ge", std::greater_equal<>()}, {"GE", std::greater_equal<>()},
        {"<", std::less<>()},           {"lt", std::less<>()},
        {"<=", std::less_equal<>()},    {"lte", std::less_equal<>()},
        {"le", std::less_equal<>()},    {"Lte", std::less_equal<>()},
    };
    for (const OpCase& c : ops) {
      SCOPED_TRACE("Age " + c.op);
      // The number 42 and the text "42" must select the same rows, so a text value is compared as
      // the number it names.
      for (Value v : {Value(42), Value("42")}) {
        auto q = staff_->Where("Age", c.op, v);
        auto want = Expect([&](const Employee& e) { return c.holds(e.Age, 42); });
        ExpectRecords(q.Find(), want);
        auto count = q.Count();
        ASSERT_OK(count);
        EXPECT_EQ(*count, static_cast<std::int64_t>(want.size()));
      }
    }
    // The key column through its member name and its column name (an index range).
    ExpectRecords(staff_->Where("ID", "<=", 50).Find(),
                  Expect([](const Employee& e) { return e.ID <= 50; }));
    // The bound is 2960, so this expects the surviving keys among 2961..3000 in key order.
    ExpectRecords(staff_->Where("_id", "gt", kRows - 40).Find(),
                  Expect([](const Employee& e) { return e.ID > kRows - 40; }));
    // Text columns: equality, inequality and patterns, by member name and by column name.
    ExpectRecords(staff_->Where("Dept", "=", "Ops").Find(),
                  Expect([](const Employee& e) { return e.Dept == "Ops"; }));
    // "dept" is the column name the model declaration gives Dept, so this reaches the same column
    // as the member name "Dept" above.
    ExpectRecords(staff_->Where("dept", "<>", "Ops").Find(),
                  Expect([](const Employee& e) { return e.Dept != "Ops"; }));
    ExpectRecords(staff_->Where("Name", "like", "Emp01%").Find(),
                  Expect([](const Employee& e) { return e.Name.starts_with("Emp01"); }));
    ExpectRecords(staff_->Where("Name", "LIKE", "%7").Find(),
                  Expect([](const Employee& e) { return e.Name.ends_with("7"); }));

    // Chained clauses join with "and".
    auto chained = staff_->Where("Age", ">=", 30).Where("Age", "<", 40).Where("Dept", "eq", "R&D");
    ExpectRecords(chained.Find(), Expect([](const Employee& e) {
                    return e.Age >= 30 && e.Age < 40 && e.Dept == "R&D";
                  }));

    // Order, offset and limit.
    auto ordered = Expect([](const Employee& e) { return e.Dept != "HR"; });
    // Age descending, then Name ascending. Names are unique, so the order is total and the 25-row
    // page from offset 10 is fixed.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Employee& a, const Employee& b) {
      if (a.Age != b.Age) return a.Age > b.Age;
      return a.Name < b.Name;
    });
    std::vector<Employee> page(ordered.begin() + 10, ordered.begin() + 35);
    ExpectRecords(staff_->Where("Dept", "!=", "HR")
                      .OrderBy("Age", true)
                      .OrderBy("Name")
                      .Offset(10)
                      .Limit(25)
                      .Find(),
                  page);
    // The model in reverse key order, cut to five, gives the highest five surviving keys.
    auto byKeyDesc = Expect([](const Employee&) { return true; });
    std::reverse(byKeyDesc.begin(), byKeyDesc.end());
    byKeyDesc.resize(5);
    ExpectRecords(staff_->Where("_id", ">", 0).OrderBy("ID", true).Limit(5).Find(), byKeyDesc);
    auto firstScores = Expect([](const Employee& e) { return e.Score < 500; });
    // Without OrderBy the expected rows are the first seven matches in key order.
    firstScores.resize(7);
    ExpectRecords(staff_->Where("Score", "<", 500).Limit(7).Find(), firstScores);
    // An offset past every row gives an empty result, not an error.
    auto beyond = staff_->All().Offset(kRows * 2).Find();
    ASSERT_OK(beyond);
    EXPECT_TRUE(beyond->empty());
    // Count applies Limit too, so it gives 10 rather than the full row count.
    auto limited = staff_->All().Limit(10).Count();
    ASSERT_OK(limited);
    EXPECT_EQ(*limited, 10);
  }

  testing::TempDbPath path_;
  // Both are optionals so Close can drop them and Open can build them again on the same path.
  std::optional<DB> db_;
  std::optional<Table<Employee>> staff_;
  // The expected state: every insert, update and delete is applied here right after the same call
  // on the table, and queries are checked against it.
  std::map<std::uint64_t, Employee> model_;
};

TEST_F(ModelEndToEndTest, ThousandsOfRowsGiveTheSameAnswersBeforeAndAfterReopen) {
  Open();
  for (int i = 1; i <= kRows; ++i) {
    Employee e;
    char name[16];
    std::snprintf(name, sizeof name, "Emp%04d", i);
    e.Name = name;
    // Age ranges 20..64, since (i*7)%45 is 0..44; for example i=1 gives 27. Score ranges 0..999.
    e.Age = 20 + (i * 7) % 45;
    e.Score = (i * 37) % 1000;
    // Departments cycle with i: i=5 gives "Sales" and i=6 gives "R&D".
    e.Dept = kDepts[i % 5];
    ASSERT_OK(staff_->Insert(e));
    // Insert sets the key on e, and keys run from 1 in insert order, so model keys match table
    // keys.
    ASSERT_EQ(e.ID, static_cast<std::uint64_t>(i));
    model_[e.ID] = e;
  }
  for (int i = 10; i <= kRows; i += 10) {
    // at() requires key i to exist; no row has been deleted yet at this point.
    Employee e = model_.at(i);
    e.Age += 1;
    // Updated scores are 5010 and above, so updated rows never match Score < 500.
    e.Score = 5000 + i;
    ASSERT_OK(staff_->Update(e));
    model_[e.ID] = e;
  }
  // This removes 428 rows (7..2996), leaving 2572. Multiples of 70 were updated first and are now
  // gone.
  for (int i = 7; i <= kRows; i += 7) {
    ASSERT_OK(staff_->Delete(i));
    model_.erase(i);
  }
  CheckAll();
  // The reopened database must give the same answers, so the changes are committed before Close.
  ASSERT_OK(db_->Commit());
  Close();

  Open();
  CheckAll();
  // Inserts after the reopen continue the keys and show up in the same queries.
  Employee late;
  late.Name = "Late";
  late.Age = 42;
  late.Dept = "Ops";
  ASSERT_OK(staff_->Insert(late));
  // The new key follows the highest key inserted before the reopen, 3000, which was never deleted.
  EXPECT_EQ(late.ID, static_cast<std::uint64_t>(kRows + 1));
  model_[late.ID] = late;
  CheckAll();
  Close();
}

}  // namespace
}  // namespace vyke
