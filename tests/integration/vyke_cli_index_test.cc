// The `vyke` tool and indexes: index create and import --index add filled indexes that info
// lists and queries use; query --explain names the access path the planner takes, and the rows
// after it are those of the same query without it. Ranges read as the numbers they
// cover: the key of a signed number is its bit pattern, so an open end is filled in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/cli_fixture.h"

namespace vyke::testing {
namespace {

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(VykeCliIndex, ExplainNamesTheAccessPathBeforeTheRows) {
  ScratchDir dir;
  BuildSample(dir.path() / "db.vyke", 300);
  struct Case {
    std::string where;       // --where options
    std::string plan;        // the first line printed
    std::string count_plan;  // the first line printed with --count, where it differs
  };
  const std::string age5 = "plan: index by_age (b-tree) on age, range age = 5";
  const std::string age5_count = age5 + ", about 4 entries counted, no row read";
  const std::vector<Case> cases = {
      {"--where 'age = 5'", age5 + ", about 4 rows", age5_count},
      // Both bounds of the range, though "< 20" of a signed column is a negated range.
      {"--where 'age >= 10' --where 'age < 20'",
       "plan: index by_age (b-tree) on age, range 10 <= age < 20, about 50 rows",
       "plan: index by_age (b-tree) on age, range 10 <= age < 20, about 50 entries counted, no "
       "row read"},
      {"--where 'age > 60'",
       "plan: index by_age (b-tree) on age, range 61 <= age <= 9223372036854775807, about 36 rows",
       "plan: index by_age (b-tree) on age, range 61 <= age <= 9223372036854775807, about 36 "
       "entries counted, no row read"},
      {"--where 'score <= -1'",
       "plan: index by_score (compose) on score, range -2147483648 <= score <= -1, about 0 rows",
       "plan: index by_score (compose) on score, range -2147483648 <= score <= -1, about 0 "
       "entries counted, no row read"},
      {"--where '_id = 9'", "plan: index pk_items (primary) on _id, range _id = 9, about 1 row"},
      {"--where 'age = 5' --where 'name = item75'",
       age5 + ", about 4 rows, other conditions tested on each row"},
      {"--where 'name = item3'", "plan: full scan of pk_items, 297 rows"},
      {"", "plan: full scan of pk_items, 297 rows"},
      {"--where 'age = 5' --order name", age5 + ", about 4 rows, then sorted", age5_count},
      {"--where 'age = 5 or score = 7'",
       "plan: union of 2 ranges (index by_age (b-tree) on age, range age = 5; index by_score "
       "(compose) on score, range score = 7), each row once in row key order, about 4 rows, "
       "conditions tested on each row"},
      {"--where 'age = 5 or _id >= 298' --where 'name like item%' --order age:DESC --limit 6",
       "plan: union of 2 ranges (index by_age (b-tree) on age, range age = 5; index pk_items "
       "(primary) on _id, range 298 <= _id <= 9223372036854775807), each row once in row key "
       "order, about 301 rows, conditions tested on each row, then sorted"},
      {"--where 'age = 5 or name = item3'", "plan: full scan of pk_items, 297 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ProgramRun plain = Vyke(dir.path(), "query db.vyke items " + c.where);
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    ProgramRun explained = Vyke(dir.path(), "query db.vyke items --explain " + c.where);
    ASSERT_EQ(explained.exit_status, 0) << explained.err;
    EXPECT_EQ(FirstLine(explained.out), c.plan);
    EXPECT_EQ(explained.out, c.plan + "\n" + plain.out);
    ProgramRun count = Vyke(dir.path(), "query db.vyke items --count --explain " + c.where);
    ASSERT_EQ(count.exit_status, 0) << count.err;
    EXPECT_EQ(FirstLine(count.out), c.count_plan.empty() ? c.plan : c.count_plan);
  }
  // A plan for a condition on no column is not printed: the query fails as it does without.
  ProgramRun bad = Vyke(dir.path(), "query db.vyke items --explain --where 'nothing = 1'");
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("has no column nothing"), std::string::npos) << bad.err;
}

// The info line of index `name`, or "".
std::string InfoLine(const std::filesystem::path& dir, const std::string& name) {
  ProgramRun info = Vyke(dir, "info db.vyke");
  EXPECT_EQ(info.exit_status, 0) << info.err;
  const std::string key = "    " + name + " ";
  const std::size_t at = info.out.find(key);
  if (at == std::string::npos) return "";
  std::string line = info.out.substr(at, info.out.find('\n', at) - at);
  return line.substr(line.find_first_not_of(' '));
}

TEST(VykeCliIndex, IndexCreateFillsAnIndexThatInfoListsAndQueriesUse) {
  struct Case {
    std::string args;  // after "index create db.vyke"
    int exit_status;
    std::string info;     // the index's info line without its entry page; or the error
    std::string explain;  // --where 'name = item8' plan when created
  };
  // 300 rows, 3 of them deleted by the sample (5, 6, 7).
  const std::vector<Case> cases = {
      {"items name", 0, "by_name                  b-tree (type 5) on name, 297 entries",
       "plan: index by_name (b-tree) on name, range name = 'item8', about 1 row"},
      {"items name age --name pair", 0,
       "pair                     compose (type 4) on name, age, 297 entries",
       "plan: index pair (compose) on name, range name = 'item8', about 1 row"},
      {"items age", 1, "create index by_age: ", ""},
      {"items nothing", 1, "table items has no column nothing", ""},
      {"other name", 1, "no table other in db.vyke", ""},
      {"items name --name a_name_longer_than_24_bytes", 1,
       "index name 'a_name_longer_than_24_bytes' must have 1 to 24 bytes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ScratchDir dir;
    BuildSample(dir.path() / "db.vyke", 300);
    const std::string before = FileBytes(dir.path() / "db.vyke");
    ProgramRun run = Vyke(dir.path(), "index create db.vyke " + c.args);
    ASSERT_EQ(run.exit_status, c.exit_status) << run.err;
    if (c.exit_status != 0) {
      EXPECT_NE(run.err.find("vyke: index: " + c.info), std::string::npos) << run.err;
      EXPECT_EQ(FileBytes(dir.path() / "db.vyke"), before);
      continue;
    }
    const std::string name = c.info.substr(0, c.info.find(' '));
    EXPECT_EQ(InfoLine(dir.path(), name).rfind(c.info + ", entry page ", 0), 0u)
        << InfoLine(dir.path(), name);
    ProgramRun q = Vyke(dir.path(), "query db.vyke items --explain --where 'name = item8'");
    EXPECT_EQ(q.out, c.explain + "\n_id,name,age,score\n8,item8,8,8\n");
    ProgramRun check = Vyke(dir.path(), "check db.vyke");
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  }
}

TEST(VykeCliIndex, ImportCreatesTheIndexesItIsAskedFor) {
  ScratchDir dir;
  std::string csv = "name,qty\n";
  for (int i = 1; i <= 50; ++i) csv += "n" + std::to_string(i) + "," + std::to_string(i % 7) + "\n";
  WriteBytes(dir.path() / "in.csv", csv);
  const std::string cols = " --columns 'name:16byte,qty:4byte' --csv in.csv";
  ProgramRun run = Vyke(dir.path(), "import db.vyke t" + cols + " --index qty --index name");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(InfoLine(dir.path(), "by_qty")
                .rfind("by_qty                   b-tree (type 5) on qty, "
                       "50 entries",
                       0),
            0u);
  EXPECT_EQ(InfoLine(dir.path(), "by_name")
                .rfind("by_name                  b-tree (type 5) on "
                       "name, 50 entries",
                       0),
            0u);
  // A second import into the table keeps the indexes in step; asking again for one is no error.
  run = Vyke(dir.path(), "import db.vyke t" + cols + " --index qty");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(InfoLine(dir.path(), "by_qty").find("100 entries"), std::string::npos);
  ProgramRun q = Vyke(dir.path(), "query db.vyke t --explain --count --where 'qty = 3'");
  EXPECT_EQ(q.out,
            "plan: index by_qty (b-tree) on qty, range qty = 3, about 14 entries counted, no row "
            "read\n14\n");
  // A column not among --columns is refused before anything is read.
  const std::string before = FileBytes(dir.path() / "db.vyke");
  run = Vyke(dir.path(), "import db.vyke t" + cols + " --index qtyy");
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.err.find("--index qtyy: not among --columns"), std::string::npos) << run.err;
  EXPECT_EQ(FileBytes(dir.path() / "db.vyke"), before);
  EXPECT_EQ(Vyke(dir.path(), "check db.vyke").exit_status, 0);
}

}  // namespace
}  // namespace vyke::testing
