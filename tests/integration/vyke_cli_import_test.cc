// The `vyke` tool's import on real files: every bad line reported in one run with its line number
// and reason, nothing written unless --skip-bad, empty numbers refused or read as 0; and column
// types named alike by info and import.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/cli_fixture.h"

namespace vyke::testing {
namespace {

// Line 1 is the header; lines 3, 4, 5 and 6 are bad, each for another reason.
constexpr const char* kMixedCsv =
    "name,n\n"
    "a,1\n"
    "b,x\n"
    "c,\n"
    "d,300\n"
    "e\n"
    "f,5\n";

TEST(VykeCliImportLines, EveryBadLineIsReportedInOneRun) {
  const std::string x = "vyke: import: line 3: column n: 'x' is not an integer\n";
  const std::string empty =
      "vyke: import: line 4: column n: empty value in a number column (--empty-as-zero stores "
      "0)\n";
  const std::string range =
      "vyke: import: line 5: column n: 300 is out of range for a 1-byte column (0 to 255)\n";
  const std::string fields = "vyke: import: line 6: 1 fields, the header has 2\n";
  struct Case {
    std::string options;
    int exit_status;
    std::string err;   // all of standard error
    std::string dump;  // the table afterwards; "" when the file must not exist
  };
  const std::vector<Case> cases = {
      {"", 1, x + empty + range + fields + "vyke: import: 4 bad lines; nothing imported\n", ""},
      {"--empty-as-zero", 1, x + range + fields + "vyke: import: 3 bad lines; nothing imported\n",
       ""},
      {"--max-errors 2", 1,
       x + empty + "vyke: import: 2 bad lines (stopped at --max-errors 2); nothing imported\n", ""},
      {"--skip-bad --max-errors 2", 1,
       x + empty + "vyke: import: 2 bad lines (stopped at --max-errors 2); nothing imported\n", ""},
      {"--skip-bad", 0, x + empty + range + fields, "_id,name,n\n1,a,1\n2,f,5\n"},
      {"--skip-bad --empty-as-zero", 0, x + range + fields, "_id,name,n\n1,a,1\n2,c,0\n3,f,5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ScratchDir dir;
    WriteBytes(dir.path() / "in.csv", kMixedCsv);
    ProgramRun run = Vyke(dir.path(),
                          "import db.vyke t --columns 'name:16byte,n:1byte' "
                          "--csv in.csv " +
                              c.options);
    EXPECT_EQ(run.exit_status, c.exit_status);
    EXPECT_EQ(run.err, c.err);
    if (c.dump.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "db.vyke"));
      continue;
    }
    EXPECT_NE(run.out.find(", left out "), std::string::npos) << run.out;
    EXPECT_EQ(Vyke(dir.path(), "dump db.vyke t").out, c.dump);
    EXPECT_EQ(Vyke(dir.path(), "check db.vyke").exit_status, 0);
  }
}

TEST(VykeCliImportLines, BadLinesLeaveAnExistingTableAsItWas) {
  ScratchDir dir;
  WriteBytes(dir.path() / "ok.csv", "name,n\nz,9\n");
  const std::string cols = "import db.vyke t --columns 'name:16byte,n:1byte' --csv ";
  ASSERT_EQ(Vyke(dir.path(), cols + "ok.csv").exit_status, 0);
  const std::string before = FileBytes(dir.path() / "db.vyke");
  WriteBytes(dir.path() / "in.csv", kMixedCsv);
  ProgramRun run = Vyke(dir.path(), cols + "in.csv");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(FileBytes(dir.path() / "db.vyke"), before);
  // A CSV record that cannot be read ends the check there: what follows cannot be trusted.
  WriteBytes(dir.path() / "in.csv", "name,n\nb,x\n\"open,1\nc,2\n");
  run = Vyke(dir.path(), cols + "in.csv --skip-bad");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("line 3: a quoted field is not closed"), std::string::npos) << run.err;
  EXPECT_EQ(FileBytes(dir.path() / "db.vyke"), before);
}

TEST(VykeCliImportLines, InfoPrintsTypeNamesThatImportAccepts) {
  struct Case {
    std::string type;  // as given to import
    std::string info;  // as info prints it
  };
  const std::vector<Case> cases = {
      {"1byte", "int8"},    {"int8", "int8"},       {"2byte", "int16"}, {"int16", "int16"},
      {"4byte", "int32"},   {"int32", "int32"},     {"8byte", "int64"}, {"int64", "int64"},
      {"16byte", "16byte"}, {"dynamic", "dynamic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ScratchDir dir;
    WriteBytes(dir.path() / "in.csv", "v\n7\n");
    ProgramRun run = Vyke(dir.path(), "import db.vyke t --columns v:" + c.type + " --csv in.csv");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    ProgramRun info = Vyke(dir.path(), "info db.vyke");
    const std::size_t at = info.out.find("    v ");
    ASSERT_NE(at, std::string::npos) << info.out;
    std::string line = info.out.substr(at, info.out.find('\n', at) - at);
    const std::string printed = line.substr(line.find_last_of(' ') + 1);
    EXPECT_EQ(printed, c.info);
    // The printed name describes the same column: a second import naming it adds to the table.
    run = Vyke(dir.path(), "import db.vyke t --columns v:" + printed + " --csv in.csv");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Vyke(dir.path(), "query db.vyke t --count").out, "2\n");
  }
  ScratchDir dir;
  WriteBytes(dir.path() / "in.csv", "v\n7\n");
  ProgramRun run = Vyke(dir.path(), "import db.vyke t --columns v:int128 --csv in.csv");
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.err.find("unknown type 'int128' for v"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vyke::testing
