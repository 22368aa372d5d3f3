// The `vyke` tool and indexes: query --explain names the access path the planner takes, and
// the rows after it are those of the same query without it. Ranges read as the numbers they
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
    std::string where;  // --where options
    std::string plan;   // the first line printed
  };
  const std::vector<Case> cases = {
      {"--where 'age = 5'", "plan: index by_age (b-tree) on age, range age = 5"},
      {"--where 'age >= 10' --where 'age < 20'",
       "plan: index by_age (b-tree) on age, range 10 <= age <= 9223372036854775807, "
       "other conditions tested on each row"},
      {"--where 'age > 60'", "plan: index by_age (b-tree) on age, range 61 <= age <= 9223372036854775807"},
      {"--where 'score <= -1'", "plan: index by_score (compose) on score, range -2147483648 <= score <= -1"},
      {"--where '_id = 9'", "plan: index pk_items (primary) on _id, range _id = 9"},
      {"--where 'age = 5' --where 'name = item75'",
       "plan: index by_age (b-tree) on age, range age = 5, other conditions tested on each row"},
      {"--where 'name = item3'", "plan: full scan of pk_items"},
      {"", "plan: full scan of pk_items"},
      {"--where 'age = 5' --order name", "plan: index by_age (b-tree) on age, range age = 5, then sorted"},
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
    EXPECT_EQ(FirstLine(count.out), c.plan);
  }
  // A plan for a condition on no column is not printed: the query fails as it does without.
  ProgramRun bad = Vyke(dir.path(), "query db.vyke items --explain --where 'nothing = 1'");
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("has no column nothing"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace vyke::testing
