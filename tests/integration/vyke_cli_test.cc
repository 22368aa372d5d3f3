// The `vyke` tool end to end: help, info, import, dump and query, errors and locking.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "integration/cli_fixture.h"

namespace vyke::testing {
namespace {

// The top-level help must list each command indented by two spaces, and each command's own help
// must start with "usage: vyke CMD" (rfind at 0 tests the prefix) and hold an "Example:" section.
TEST(VykeCli, HelpForTheToolAndEveryCommand) {
  ScratchDir dir;
  ProgramRun top = Vyke(dir.path(), "--help");
  EXPECT_EQ(top.exit_status, 0);
  for (const char* cmd : {"info", "check", "dump", "import", "query", "index"}) {
    EXPECT_NE(top.out.find(std::string("  ") + cmd), std::string::npos) << cmd;
    ProgramRun run = Vyke(dir.path(), std::string(cmd) + " --help");
    EXPECT_EQ(run.exit_status, 0) << cmd;
    EXPECT_EQ(run.out.rfind(std::string("usage: vyke ") + cmd, 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Example:"), std::string::npos) << cmd;
  }
  // An empty argument string runs the tool with no command at all; like an unknown command, this
  // is a usage error with status 2.
  ProgramRun none = Vyke(dir.path(), "");
  EXPECT_EQ(none.exit_status, 2);
  ProgramRun unknown = Vyke(dir.path(), "frobnicate x");
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("unknown command"), std::string::npos);
}

// Whether `actual` holds the lines of `expected` in order: a line "..." stands for any lines.
::testing::AssertionResult MatchesExample(const std::vector<std::string>& expected,
                                          const std::vector<std::string>& actual) {
  // pos walks `actual` once, never backwards; skipping is set by a "..." line and lets only the
  // next expected line be searched for further on.
  std::size_t pos = 0;
  bool skipping = false;
  for (const std::string& want : expected) {
    // Example: expected {"a", "...", "d"} against actual {"a", "b", "c", "d"}: "a" matches at 0,
    // "..." sets skipping, and "d" is found by scanning from 1 to 3, leaving pos at 4, the end, so
    // it succeeds.
    if (want == "...") {
      skipping = true;
      continue;
    }
    while (skipping && pos < actual.size() && actual[pos] != want) ++pos;
    // This fails both when `actual` ran out and when the line at pos differs.
    if (pos >= actual.size() || actual[pos] != want) {
      return ::testing::AssertionFailure() << "no line '" << want << "' where expected";
    }
    ++pos;
    // Cleared after each match, so the lines after a found line must follow it directly unless
    // another "..." comes first.
    skipping = false;
  }
  // A trailing "..." leaves skipping true and accepts any extra lines; otherwise every line of
  // `actual` must have been matched, so with an extra "e" after "d" the failure names 'e'.
  if (!skipping && pos != actual.size()) {
    return ::testing::AssertionFailure() << "more lines than shown, from '" << actual[pos] << "'";
  }
  return ::testing::AssertionSuccess();
}

// The worked examples of the commands' help, run in the order they build on each other: every
// "$ vyke ..." line is run (standard error joined to standard output), the lines under it are what
// it prints, and the lines under "$ cat FILE" are written to FILE first.
TEST(VykeCli, EveryWorkedExamplePrintsWhatItsHelpShows) {
  // One directory serves every command, and import runs first, so the files its example creates
  // are there for the examples of the commands listed after it.
  ScratchDir dir;
  for (const char* cmd : {"import", "query", "dump", "info", "check", "index"}) {
    SCOPED_TRACE(cmd);
    ProgramRun help = Vyke(dir.path(), std::string(cmd) + " --help");
    std::vector<std::string> lines = Lines(help.out);
    // The example section starts at the first line beginning with "Example"; every line after it
    // must be indented by two spaces, which are cut off.
    auto at = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("Example", 0) == 0; });
    ASSERT_NE(at, lines.end());
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;
    for (++at; at != lines.end(); ++at) {
      ASSERT_EQ(at->rfind("  ", 0), 0u) << *at;
      std::string line = at->substr(2);
      // A "$ " line starts a new step and the lines after it become that step's expected output;
      // an output line before any step fails the test.
      if (line.rfind("$ ", 0) == 0) {
        steps.push_back({line.substr(2), {}});
      } else {
        ASSERT_FALSE(steps.empty()) << line;
        steps.back().second.push_back(line);
      }
    }
    ASSERT_FALSE(steps.empty());
    for (const auto& [command, shown] : steps) {
      SCOPED_TRACE(command);
      // A "cat FILE" step is not run: the lines shown under it, each ended by a newline, are
      // written to FILE instead.
      if (command.rfind("cat ", 0) == 0) {
        std::string text;
        for (const std::string& l : shown) text += l + "\n";
        WriteBytes(dir.path() / command.substr(4), text);
        continue;
      }
      ASSERT_EQ(command.rfind("vyke ", 0), 0u);
      // The shown command minus its leading "vyke " runs through the shell with standard error
      // sent to standard output, so messages are matched in the same stream as the output they
      // come between.
      ProgramRun run =
          RunIn(dir.path(), "{ " + Q(BuiltProgram("vyke")) + " " + command.substr(5) + " 2>&1; }");
      EXPECT_TRUE(MatchesExample(shown, Lines(run.out))) << run.out;
    }
  }
}

TEST(VykeCli, MissingNonDatabaseAndLockedFilesFailClearly) {
  ScratchDir dir;
  WriteBytes(dir.path() / "text.txt", "hello, this is not a database\n");
  for (const char* cmd : {"info", "check", "dump", "query"}) {
    SCOPED_TRACE(cmd);
    // query takes a table name, so " t" is added to give it the full argument list its usage asks
    // for.
    std::string extra = std::string(cmd) == "query" ? " t" : "";
    ProgramRun missing = Vyke(dir.path(), std::string(cmd) + " nothing.vyke" + extra);
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
    // A read command given a missing path must fail without creating the file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nothing.vyke"));
    ProgramRun text = Vyke(dir.path(), std::string(cmd) + " text.txt" + extra);
    EXPECT_EQ(text.exit_status, 2);
    EXPECT_NE(text.err.find("text.txt"), std::string::npos) << text.err;
  }
  // Reading the text file as a database, with any of the four commands, left its bytes unchanged.
  EXPECT_EQ(FileBytes(dir.path() / "text.txt"), "hello, this is not a database\n");

  BuildSample(dir.path() / "db.vyke", 10);
  // holder keeps a writable open of the database for the rest of the test, so the tool runs beside
  // a live writer.
  auto holder = core::DB::Open((dir.path() / "db.vyke").string());
  ASSERT_TRUE(holder.has_value());
  // Commands that read work beside the writer; one that writes is refused.
  for (const char* cmd : {"info db.vyke", "check db.vyke", "dump db.vyke", "query db.vyke items"}) {
    ProgramRun run = Vyke(dir.path(), cmd);
    EXPECT_EQ(run.exit_status, 0) << cmd << ": " << run.err;
  }
  // import writes, so with the writer holding the file it is refused with status 2 and a locked
  // message.
  ProgramRun run = Vyke(dir.path(), "import db.vyke t --columns a:8byte --csv -");
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.err.find("database is locked"), std::string::npos) << run.err;
  // Once the writer is closed, the tool opens the file again normally.
  ASSERT_OK((*holder)->Close());
  EXPECT_EQ(Vyke(dir.path(), "info db.vyke").exit_status, 0);
}

// --cache sets the engine's cache size for every command that opens a database: a small cache
// (far below the sample's pages, so pages are evicted and read again) changes no output, and a
// value that is not a number of pages is refused before anything is opened.
TEST(VykeCli, CacheOptionOnEveryCommandChangesNoOutput) {
  ScratchDir dir;
  // 3000 rows make the sample far larger than a cache of 4 pages, so reads with the small cache
  // must evict pages.
  BuildSample(dir.path() / "db.vyke", 3000);
  const std::string before = FileBytes(dir.path() / "db.vyke");
  for (const char* cmd : {"info db.vyke", "check db.vyke", "dump db.vyke",
                          "query db.vyke items --order age:desc --limit 5",
                          "query db.vyke items --where 'age < 40'"}) {
    SCOPED_TRACE(cmd);
    ProgramRun plain = Vyke(dir.path(), cmd);
    ProgramRun small = Vyke(dir.path(), std::string(cmd) + " --cache 4");
    EXPECT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(small.exit_status, 0) << small.err;
    EXPECT_EQ(small.out, plain.out);
    // Zero, a word, a negative number, trailing letters and an empty value are each refused with
    // status 2 and a message naming --cache.
    for (const char* bad : {"0", "x", "-3", "12abc", ""}) {
      ProgramRun run = Vyke(dir.path(), std::string(cmd) + " --cache '" + bad + "'");
      EXPECT_EQ(run.exit_status, 2) << bad;
      EXPECT_NE(run.err.find("--cache"), std::string::npos) << bad << ": " << run.err;
    }
  }
  // None of the read commands, with any cache value, changed the file's bytes.
  EXPECT_EQ(FileBytes(dir.path() / "db.vyke"), before);

  std::string csv = "a,b\n";
  // Column b is i % 7 for i from 0 to 1999, so b = 3 holds for i = 3, 10, ..., 1998: (1998 - 3) /
  // 7 + 1 = 286 rows, the count checked below.
  for (int i = 0; i < 2000; ++i) csv += std::to_string(i) + "," + std::to_string(i % 7) + "\n";
  WriteBytes(dir.path() / "in.csv", csv);
  // A bad --cache on import must be refused before the database file is created, which the exists
  // check confirms.
  ProgramRun bad = Vyke(dir.path(), "import new.vyke t --columns a:8byte,b:8byte --csv in.csv "
                                    "--cache 0");
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new.vyke"));
  ProgramRun bad_index = Vyke(dir.path(), "index create db.vyke items name --cache x");
  EXPECT_EQ(bad_index.exit_status, 2);
  EXPECT_NE(bad_index.err.find("--cache"), std::string::npos) << bad_index.err;
  // Building an index with a 4-page cache must still leave a file that check accepts.
  ProgramRun indexed = Vyke(dir.path(), "index create db.vyke items name --cache 4");
  EXPECT_EQ(indexed.exit_status, 0) << indexed.err;
  EXPECT_EQ(Vyke(dir.path(), "check db.vyke").exit_status, 0);
  ProgramRun imported = Vyke(dir.path(), "import new.vyke t --columns a:8byte,b:8byte --csv in.csv "
                                         "--cache 4");
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_EQ(Vyke(dir.path(), "query new.vyke t --count --where 'b = 3'").out, "286\n");
  EXPECT_EQ(Vyke(dir.path(), "check new.vyke").exit_status, 0);
}

// The sample's items table has score dropped and a 16byte tag added before info runs, so the
// output must show the dropped column, three schema versions and both the first and the third
// column lists.
TEST(VykeCli, InfoShowsHeaderTablesColumnsAndIndexes) {
  ScratchDir dir;
  BuildSample(dir.path() / "db.vyke", 50);
  {
    auto db = core::DB::Open((dir.path() / "db.vyke").string());
    ASSERT_TRUE(db.has_value());
    core::Table* t = (*db)->FindTable("items");
    core::OpScope scope((*db)->gate());
    ASSERT_OK(t->DropField("score"));
    ASSERT_OK(t->AddField({core::FieldType_16byte, "tag"}));
  }
  ProgramRun run = Vyke(dir.path(), "info db.vyke");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  for (const char* want :
       {"format version: 1", "page size: 16384", "pending log: none", "created: 20", "table items",
        "rows: 47", "score", "int32 (dropped)", "tag", "16byte", "schema versions: 3 (active 3)",
        "v1: _id, name, age, score", "v3: _id, name, age, tag", "pk_items",
        "primary (type 2) on _id, 47 entries, entry page", "by_age",
        "b-tree (type 5) on age, 47 entries", "by_score",
        "compose (type 4) on score, 47 entries"}) {
    EXPECT_NE(run.out.find(want), std::string::npos) << want << "\n" << run.out;
  }
}

// The generated rows of the round trip: name, age, score, code (raw bytes), small.
struct Row {
  // The fields follow the table's column order after _id.
  std::string name;
  std::uint64_t age;
  std::int32_t score;
  std::string code;  // 16 raw bytes, some not text
  std::int16_t small;
};

// Row i (from 1) is stored under key i, which is why Expected passes index + 1 to DumpLine.
std::vector<Row> MakeRows(int n) {
  std::vector<Row> rows;
  for (int i = 1; i <= n; ++i) {
    Row r;
    // Every seventh name holds a comma, double quotes and a non-ASCII letter, so its CSV form must
    // be quoted and its JSON form escaped.
    r.name = (i % 7 == 0 ? "Émile, \"the\" " : "emp") + std::to_string(i);
    // Ages fall in 0..89: row 1 gets 37 and row 7 gets 259 % 90 = 79, as the JSON lines checked
    // later show.
    r.age = static_cast<std::uint64_t>((i * 37) % 90);
    // Scores fall in -1000..999 and are signed: row 1 gets 101 - 1000 = -899 and row 7 gets 707 -
    // 1000 = -293.
    r.score = (i * 101) % 2000 - 1000;
    // Every third code starts with the bytes 01 00 ff, so it is not text; the others are "c" and a
    // number below 50.
    r.code = i % 3 == 0 ? std::string("\x01\x00\xff", 3) + std::to_string(i)
                        : "c" + std::to_string(i % 50);
    // small falls in -150..149: row 1 gets -149 and row 7 gets -143.
    r.small = static_cast<std::int16_t>(i % 300 - 150);
    rows.push_back(r);
  }
  return rows;
}

std::string Csv(const std::string& s) {
  // A field is quoted only if it holds a comma, a double quote or a newline; inside, each quote is
  // doubled, so Émile, "the" 7 becomes "Émile, ""the"" 7".
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string CodeText(const std::string& bytes) {
  std::string t = bytes;
  while (!t.empty() && t.back() == '\0') t.pop_back();
  // Only a zero byte or a 0xff byte makes the value non-text; other control bytes still pass as
  // text.
  bool text = t.find('\0') == std::string::npos && t.find('\xff') == std::string::npos;
  if (text) return t;
  // Non-text is written as "\x" followed by two lowercase hex digits per byte: the code of row 3
  // (01 00 ff '3') becomes \x0100ff33.
  static const char* kHex = "0123456789abcdef";
  std::string out = "\\x";
  for (unsigned char c : t) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// This builds one line of dump CSV: the key, then every column in table order, with names quoted
// and codes hex-coded as above.
std::string DumpLine(std::uint64_t id, const Row& r) {
  return std::to_string(id) + "," + Csv(r.name) + "," + std::to_string(r.age) + "," +
         std::to_string(r.score) + "," + CodeText(r.code) + "," + std::to_string(r.small);
}

class RoundTrip : public ::testing::Test {
 protected:
  // The suite's 3000 rows are imported once, in SetUpTestSuite, and shared by every test, which
  // each check the import's status first.
  static constexpr int kRows = 3000;
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    // The shared directory, rows and import result live on the heap as statics so they outlast
    // each test and are freed in TearDownTestSuite.
    rows_ = new std::vector<Row>(MakeRows(kRows));
    // The CSV names the columns in another order than --columns.
    std::string csv = "small,code,name,age,score\n";
    for (const Row& r : *rows_) {
      csv += std::to_string(r.small) + "," + CodeText(r.code) + "," + Csv(r.name) + "," +
             std::to_string(r.age) + "," + std::to_string(r.score) + "\n";
    }
    WriteBytes(dir_->path() / "in.csv", csv);
    // The import's result is only stored here; each test asserts its status, so a failed import
    // fails every test with its message.
    import_ = new ProgramRun(Vyke(dir_->path(),
                                  "import db.vyke staff --columns "
                                  "'name:32byte,age:8byte,score:4byte,code:16byte,small:2byte' "
                                  "--csv in.csv"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete rows_;
    delete import_;
  }
  // The dump lines (without header) of the rows a predicate keeps, in key order.
  static std::vector<std::string> Expected(const std::function<bool(const Row&)>& keep) {
    // The expected lines keep index order, which is key order since row i + 1 is stored under key
    // i + 1.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows_->size(); ++i) {
      if (keep((*rows_)[i])) out.push_back(DumpLine(i + 1, (*rows_)[i]));
    }
    return out;
  }
  static ScratchDir* dir_;
  static std::vector<Row>* rows_;
  static ProgramRun* import_;
};
ScratchDir* RoundTrip::dir_ = nullptr;
std::vector<Row>* RoundTrip::rows_ = nullptr;
ProgramRun* RoundTrip::import_ = nullptr;

TEST_F(RoundTrip, DumpGivesBackEveryImportedRow) {
  ASSERT_EQ(import_->exit_status, 0) << import_->err;
  EXPECT_NE(import_->out.find("imported 3000 rows into staff"), std::string::npos);
  ProgramRun dump = Vyke(dir_->path(), "dump db.vyke staff");
  ASSERT_EQ(dump.exit_status, 0) << dump.err;
  std::vector<std::string> got = Lines(dump.out);
  std::vector<std::string> want = Expected([](const Row&) { return true; });
  // CSV dump output starts with a header naming _id and the columns.
  want.insert(want.begin(), "_id,name,age,score,code,small");
  EXPECT_EQ(got, want);

  ProgramRun json = Vyke(dir_->path(), "dump db.vyke staff --format jsonl");
  ASSERT_EQ(json.exit_status, 0) << json.err;
  std::vector<std::string> jl = Lines(json.out);
  // JSON lines carry no header, so there is exactly one line per row.
  ASSERT_EQ(jl.size(), 3000u);
  // Row 1's values are the ones traced in MakeRows: age 37, score -899, code c1, small -149.
  EXPECT_EQ(jl[0],
            "{\"_id\":1,\"name\":\"emp1\",\"age\":37,\"score\":-899,\"code\":\"c1\","
            "\"small\":-149}");
  // Row 7's name keeps its comma and its quotes are escaped with backslashes in JSON.
  EXPECT_EQ(jl[6],
            "{\"_id\":7,\"name\":\"Émile, \\\"the\\\" 7\",\"age\":79,\"score\":-293,"
            "\"code\":\"c7\",\"small\":-143}");

  // Dumped CSV imports again into a second table unchanged (0x forms included).
  std::string again = "name,age,score,code,small\n";
  // Cutting at the first comma drops the _id field, which never contains a comma; the new table
  // gives keys 1..3000 again, so its dump must equal the first one.
  for (std::size_t i = 1; i < got.size(); ++i) again += got[i].substr(got[i].find(',') + 1) + "\n";
  WriteBytes(dir_->path() / "again.csv", again);
  ProgramRun imp = Vyke(dir_->path(),
                        "import db.vyke staff2 --columns "
                        "'name:32byte,age:8byte,score:4byte,code:16byte,"
                        "small:2byte' --csv again.csv");
  ASSERT_EQ(imp.exit_status, 0) << imp.err;
  ProgramRun dump2 = Vyke(dir_->path(), "dump db.vyke staff2");
  std::vector<std::string> got2 = Lines(dump2.out);
  EXPECT_EQ(got2, got);
  EXPECT_EQ(Vyke(dir_->path(), "check db.vyke").exit_status, 0);
}

TEST_F(RoundTrip, QueryWithEveryOperatorMatchesAFilter) {
  ASSERT_EQ(import_->exit_status, 0) << import_->err;
  struct Case {
    std::string where;
    std::function<bool(const Row&)> keep;
  };
  // The cases cover each operator's symbol and word forms, keywords in any letter case, no spaces
  // around the operator, quoted patterns, and or-groups.
  const std::vector<Case> cases = {
      {"age = 40", [](const Row& r) { return r.age == 40; }},
      {"age == 41", [](const Row& r) { return r.age == 41; }},
      {"age eq 42", [](const Row& r) { return r.age == 42; }},
      {"age != 40", [](const Row& r) { return r.age != 40; }},
      {"age <> 40", [](const Row& r) { return r.age != 40; }},
      {"age > 80", [](const Row& r) { return r.age > 80; }},
      {"age gt 80", [](const Row& r) { return r.age > 80; }},
      {"age >= 85", [](const Row& r) { return r.age >= 85; }},
      {"age gte 85", [](const Row& r) { return r.age >= 85; }},
      {"age GE 85", [](const Row& r) { return r.age >= 85; }},
      {"age < 3", [](const Row& r) { return r.age < 3; }},
      {"age lt 3", [](const Row& r) { return r.age < 3; }},
      {"age <= 3", [](const Row& r) { return r.age <= 3; }},
      {"age lte 3", [](const Row& r) { return r.age <= 3; }},
      {"age le 3", [](const Row& r) { return r.age <= 3; }},
      {"age>=88", [](const Row& r) { return r.age >= 88; }},
      {"name like emp12%", [](const Row& r) { return r.name.rfind("emp12", 0) == 0; }},
      {"name LIKE '%9'", [](const Row& r) { return r.name.back() == '9'; }},
      {"name = emp77", [](const Row& r) { return r.name == "emp77"; }},
      {"small = -5", [](const Row& r) { return r.small == -5; }},
      {"code = c17", [](const Row& r) { return r.code == "c17"; }},
      {"name ilike EMP12%", [](const Row& r) { return r.name.rfind("emp12", 0) == 0; }},
      {"name ILIKE '%the\" 7'", [](const Row& r) { return r.name.ends_with("the\" 7"); }},
      {"name not like emp1%", [](const Row& r) { return r.name.rfind("emp1", 0) != 0; }},
      {"name NOT ILIKE 'EMP%'", [](const Row& r) { return r.name.rfind("emp", 0) != 0; }},
      {"age = 40 or age = 41", [](const Row& r) { return r.age == 40 || r.age == 41; }},
      {"age < 3 OR name like emp12% or small>=140",
       [](const Row& r) { return r.age < 3 || r.name.rfind("emp12", 0) == 0 || r.small >= 140; }},
      {"name = 'emp1 or emp2' or code = c17", [](const Row& r) { return r.code == "c17"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::vector<std::string> want = Expected(c.keep);
    ProgramRun run = Vyke(dir_->path(), "query db.vyke staff --where " + Q(c.where));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    std::vector<std::string> got = Lines(run.out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "_id,name,age,score,code,small");
    got.erase(got.begin());
    // The result order is not compared here: both lists are sorted before comparing.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    ProgramRun count = Vyke(dir_->path(), "query db.vyke staff --count --where " + Q(c.where));
    // --count prints only the number of matching rows and a newline.
    EXPECT_EQ(count.out, std::to_string(want.size()) + "\n");
  }
}

TEST_F(RoundTrip, QueryOrdersLimitsOffsetsAndJoinsConditions) {
  ASSERT_EQ(import_->exit_status, 0) << import_->err;
  // (age, index) of the rows with age < 10 and score > 0 (4-byte numbers compare signed).
  std::vector<std::pair<std::uint64_t, std::size_t>> sel;
  for (std::size_t i = 0; i < rows_->size(); ++i) {
    const Row& r = (*rows_)[i];
    if (r.age < 10 && r.score > 0) sel.push_back({r.age, i});
  }
  // Descending by age; equal ages keep key order (a stable sort).
  std::stable_sort(sel.begin(), sel.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> want;
  // --offset 5 skips the first five selected rows and --limit 20 keeps at most twenty after them.
  for (std::size_t k = 5; k < sel.size() && want.size() < 20; ++k) {
    want.push_back(DumpLine(sel[k].second + 1, (*rows_)[sel[k].second]));
  }
  ProgramRun run = Vyke(dir_->path(),
                        "query db.vyke staff --where 'age < 10' --where 'score > 0' "
                        "--order age:desc --offset 5 --limit 20");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::vector<std::string> got = Lines(run.out);
  // The header line is dropped so only data lines are compared.
  got.erase(got.begin());
  EXPECT_EQ(got, want);

  // The direction is read in any letter case.
  for (const char* desc : {"age:DESC", "age:Desc"}) {
    ProgramRun upper = Vyke(dir_->path(),
                            "query db.vyke staff --where 'age < 10' --where 'score > 0' "
                            "--order " +
                                std::string(desc) + " --offset 5 --limit 20");
    ASSERT_EQ(upper.exit_status, 0) << upper.err;
    EXPECT_EQ(upper.out, run.out);
  }
  ProgramRun asc = Vyke(dir_->path(), "query db.vyke staff --where 'age < 3' --order age:ASC");
  ProgramRun plain = Vyke(dir_->path(), "query db.vyke staff --where 'age < 3' --order age");
  ASSERT_EQ(asc.exit_status, 0) << asc.err;
  EXPECT_EQ(asc.out, plain.out);
  // A direction other than asc or desc, in any case, is a usage error with status 2.
  EXPECT_EQ(Vyke(dir_->path(), "query db.vyke staff --order age:down").exit_status, 2);

  // A group joined by or, and'ed with the next --where, counted after offset and limit.
  std::size_t grouped = 0;
  // Each row adds 1 when the or-group and the second condition both hold, since a bool converts to
  // 0 or 1.
  for (const Row& r : *rows_) grouped += (r.age < 10 || r.age > 80) && r.score > 0;
  ProgramRun or_count = Vyke(dir_->path(),
                             "query db.vyke staff --count --where 'age < 10 or age > 80' "
                             "--where 'score > 0' --offset 3");
  // The count is taken after the offset, so three fewer rows are counted than match.
  EXPECT_EQ(or_count.out, std::to_string(grouped - 3) + "\n");
  ProgramRun dangling = Vyke(dir_->path(), "query db.vyke staff --where 'age < 10 or'");
  // An or with nothing after it is a syntax error with status 2, while below an unknown operator,
  // a non-number or an unknown column fail with status 1.
  EXPECT_EQ(dangling.exit_status, 2);
  EXPECT_NE(dangling.err.find("expected FIELD OP VALUE"), std::string::npos) << dangling.err;

  ProgramRun count = Vyke(dir_->path(),
                          "query db.vyke staff --count --where 'age < 10' "
                          "--where 'score > 0' --limit 7");
  // With --limit 7 the count is capped at 7.
  EXPECT_EQ(count.out, "7\n");
  ProgramRun bad = Vyke(dir_->path(), "query db.vyke staff --where 'age ~ 3'");
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.err.find("unknown operator"), std::string::npos) << bad.err;
  ProgramRun nan = Vyke(dir_->path(), "query db.vyke staff --where 'age = old'");
  EXPECT_EQ(nan.exit_status, 1);
  EXPECT_NE(nan.err.find("not a number"), std::string::npos) << nan.err;
  ProgramRun nocol = Vyke(dir_->path(), "query db.vyke staff --where 'height = 3'");
  EXPECT_EQ(nocol.exit_status, 1);
}

TEST_F(RoundTrip, QuerySelectsColumnsAndAggregatesPerGroup) {
  ASSERT_EQ(import_->exit_status, 0) << import_->err;
  // Chosen columns, in the order asked for.
  ProgramRun cols =
      Vyke(dir_->path(), "query db.vyke staff --select 'score, age' --where 'age < 2'");
  ASSERT_EQ(cols.exit_status, 0) << cols.err;
  std::string want = "score,age\n";
  for (const Row& r : *rows_) {
    if (r.age < 2) want += std::to_string(r.score) + "," + std::to_string(r.age) + "\n";
  }
  EXPECT_EQ(cols.out, want);
  // Per age below 5: the count, the exact sum and the extremes of the signed 4-byte score.
  std::map<std::uint64_t, std::vector<std::int64_t>> groups;
  for (const Row& r : *rows_) {
    if (r.age < 5) groups[r.age].push_back(r.score);
  }
  want = "age,count(*),sum(score),min(score),max(score)\n";
  for (const auto& [age, scores] : groups) {
    std::int64_t sum = 0;
    for (std::int64_t s : scores) sum += s;
    want += std::to_string(age) + "," + std::to_string(scores.size()) + "," + std::to_string(sum) +
            "," + std::to_string(*std::min_element(scores.begin(), scores.end())) + "," +
            std::to_string(*std::max_element(scores.begin(), scores.end())) + "\n";
  }
  ProgramRun agg = Vyke(dir_->path(),
                        "query db.vyke staff --where 'age < 5' --group-by age "
                        "--select 'age, COUNT(*), sum(score), min(score), max(score)'");
  ASSERT_EQ(agg.exit_status, 0) << agg.err;
  EXPECT_EQ(agg.out, want);
  // Over no rows: one line, the count 0 and empty aggregates (null in JSON).
  ProgramRun none = Vyke(dir_->path(),
                         "query db.vyke staff --where 'age > 1000' --select 'count(*), max(age)' "
                         "--format jsonl");
  // Over no rows there is still one line: count(*) is 0 and max has no value, shown as null in
  // JSON.
  EXPECT_EQ(none.out, "{\"count(*)\":0,\"max(age)\":null}\n");
  // Mistakes found from the arguments alone exit with 2; those that need the table's columns (a
  // byte column summed, an unknown column) exit with 1.
  struct Bad {
    const char* args;
    int status;
    const char* says;
  } bad[] = {
      {"--select 'name, count(*)'", 2, "must be one of --group-by"},
      {"--select 'sum(*)'", 2, "needs a column"},
      {"--select 'median(age)'", 2, "count, sum, min, max and avg"},
      {"--select 'sum(name)'", 1, "holds bytes"},
      {"--select 'max(height)'", 1, "no column height"},
      {"--group-by age --count", 2, "count(*)"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.args);
    ProgramRun run = Vyke(dir_->path(), std::string("query db.vyke staff ") + b.args);
    EXPECT_EQ(run.exit_status, b.status);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(b.says), std::string::npos) << run.err;
  }
}

TEST(VykeCliImport, ABadLineStopsTheImportBeforeAnythingIsStored) {
  ScratchDir dir;
  // A 16byte name and a 1byte n: a name longer than 16 bytes or an n of 256 cannot be stored.
  const std::string cols = " --columns 'name:16byte,n:1byte'";
  WriteBytes(dir.path() / "ok.csv", "name,n\na,1\nb,2\n");
  ASSERT_EQ(Vyke(dir.path(), "import db.vyke t" + cols + " --csv ok.csv").exit_status, 0);
  // The file's bytes after the first good import; every bad import below must leave them exactly
  // as they are.
  const std::string before = FileBytes(dir.path() / "db.vyke");
  struct Bad {
    std::string csv, message;
  };
  const std::vector<Bad> bad = {
      {"name,n\nc,3\nd,256\ne,4\n", "line 3: column n"},
      {"name,n\nc,3\nd\n", "line 3: 1 fields"},
      {"name,n\nc,x\n", "line 2: column n: 'x' is not an integer"},
      {"name,n\nthis name is far too long,1\n", "line 2: column name"},
      {"name,n\n\"open,1\n", "line 2: a quoted field is not closed"},
      // A CR alone is no line break: "c" then CR is not a record of its own.
      {"name,n\n\"c\"\rd,1\n", "line 2: text after a closing quote"},
      {"_id,name,n\n1,a,1\n", "line 2: column _id: 1 is not the key this row gets (3)"},
      {"name,m\na,1\n", "line 1: column 'm' is not among --columns"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.csv);
    WriteBytes(dir.path() / "bad.csv", b.csv);
    ProgramRun run = Vyke(dir.path(), "import db.vyke t" + cols + " --csv bad.csv");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find(b.message), std::string::npos) << run.err;
    EXPECT_TRUE(FileBytes(dir.path() / "db.vyke") == before);
  }
  ProgramRun other =
      Vyke(dir.path(), "import db.vyke t --columns 'name:32byte,n:1byte' --csv ok.csv");
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_NE(other.err.find("has the columns"), std::string::npos) << other.err;
  // Importing ok.csv again with the same columns adds its two rows as keys 3 and 4, shown in the
  // dump below.
  ProgramRun more = Vyke(dir.path(), "import db.vyke t" + cols + " --csv ok.csv");
  EXPECT_EQ(more.exit_status, 0) << more.err;
  ProgramRun dump = Vyke(dir.path(), "dump db.vyke t");
  EXPECT_EQ(dump.out, "_id,name,n\n1,a,1\n2,b,2\n3,a,1\n4,b,2\n");
}

}  // namespace
}  // namespace vyke::testing
