// The `vyke` tool's values: import refuses numbers outside their column, fractional numbers and
// over-long texts, naming line, column and value; 8-byte columns are int64 in import, dump and
// query; query conditions compare exactly as numbers, through an index and through a full scan,
// checked against a filter the test computes itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "integration/cli_fixture.h"
#include "vyke/vyke.h"

namespace vyke::testing {
namespace {

TEST(VykeCliValues, ImportRefusesWhatItsColumnCannotHold) {
  ScratchDir dir;
  const std::string cols = " --columns 'u8:1byte,i16:2byte,i32:4byte,i64:8byte,name:16byte'";
  struct Case {
    std::string row;      // u8,i16,i32,i64,name
    std::string message;  // empty: imported, and dumped back as given
  };
  const std::vector<Case> cases = {
      {"255,32767,2147483647,9223372036854775807,sixteen bytes!!!", ""},
      {"0,-32768,-2147483648,-9223372036854775808,", ""},
      {"1,2,3,-5,a", ""},
      {"256,0,0,0,a", "column u8: 256 is out of range for a 1-byte column (0 to 255)"},
      {"-1,0,0,0,a", "column u8: -1 is out of range for a 1-byte column (0 to 255)"},
      {"0,40000,0,0,a", "column i16: 40000 is out of range for a 2-byte column (-32768 to 32767)"},
      {"0,0,3000000000,0,a",
       "column i32: 3000000000 is out of range for a 4-byte column (-2147483648 to 2147483647)"},
      {"0,0,0,9223372036854775808,a", "column i64: 9223372036854775808 is out of range"},
      {"0,0,0,-99999999999999999999,a", "column i64: -99999999999999999999 is out of range"},
      {"0,2.5,0,0,a", "column i16: '2.5' is not an integer"},
      {"0,0,+-7,0,a", "column i32: '+-7' is not an integer"},  // not stored as -7
      {"0,0,0,0,seventeen bytes!!",
       "column name: a value of 17 bytes does not fit the column's 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    WriteBytes(dir.path() / "in.csv", "u8,i16,i32,i64,name\n" + c.row + "\n");
    std::filesystem::remove(dir.path() / "db.vyke");
    ProgramRun run = Vyke(dir.path(), "import db.vyke t" + cols + " --csv in.csv");
    if (!c.message.empty()) {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_NE(run.err.find("line 2: " + c.message), std::string::npos) << run.err;
      continue;
    }
    ASSERT_EQ(run.exit_status, 0) << run.err;
    ProgramRun dump = Vyke(dir.path(), "dump db.vyke t");
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    EXPECT_EQ(dump.out, "_id,u8,i16,i32,i64,name\n1," + c.row + "\n");
  }
}

// One row of the query tables.
struct Row {
  std::uint8_t inst;
  std::int16_t small;
  std::int32_t mid;
  std::int64_t big;
  std::string name;
};

std::vector<Row> MakeRows() {
  std::vector<Row> rows = {
      {0, -32768, std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int64_t>::min(), "exactly16bytes!!"},
      {255, 32767, std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int64_t>::max(), "exactly16bytes!"},
      {99, -1, -1, -1, "pkg"},
      {100, 0, 0, 0, "0x41"},
  };
  for (int i = 0; i < 300; ++i) {
    rows.push_back({static_cast<std::uint8_t>(i * 37), static_cast<std::int16_t>(i * 211 - 30000),
                    static_cast<std::int32_t>(std::int64_t{i} * 14316557 - 2100000000),
                    (static_cast<std::int64_t>(i) - 150) * 61489146912365172LL,
                    "pkg" + std::to_string(i)});
  }
  return rows;
}

// Tables "ix" (a B-tree index on every column) and "plain" (only the key index), same rows.
void BuildTables(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto db = core::DB::Open(path.string());
  ASSERT_TRUE(db.has_value()) << db.error().Chain();
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  for (const char* name : {"ix", "plain"}) {
    auto t = (*db)->CreateTable(name, {{core::FieldType_8byte, "_id"},
                                       {core::FieldType_1byte, "inst"},
                                       {core::FieldType_2byte, "small"},
                                       {core::FieldType_4byte, "mid"},
                                       {core::FieldType_8byte, "big"},
                                       {core::FieldType_16byte, "name"}});
    ASSERT_TRUE(t.has_value()) << t.error().Chain();
    core::Table* table = *t;
    core::OpScope scope((*db)->gate());
    const std::uint8_t key = 0;
    ASSERT_OK(table->CreateIndex(std::string("pk_") + name, core::IndexTypePrimary, {&key, 1}));
    if (std::string(name) == "ix") {
      for (std::uint8_t f = 1; f <= 5; ++f) {
        ASSERT_OK(table->CreateIndex("ix" + std::to_string(f), core::IndexTypeBTree, {&f, 1}));
      }
    }
    for (const Row& r : rows) {
      std::vector<core::FieldValue> v = {{"inst", r.inst},
                                         {"small", r.small},
                                         {"mid", r.mid},
                                         {"big", static_cast<std::uint64_t>(r.big)},
                                         {"name", core::ByteString{r.name}}};
      ASSERT_OK(table->InsertRow(v));
    }
  }
  ASSERT_OK((*db)->Commit());
  ASSERT_OK((*db)->Close());
}

TEST(VykeCliValues, QueriesCompareExactlyAsNumbersWithAndWithoutAnIndex) {
  ScratchDir dir;
  const std::vector<Row> rows = MakeRows();
  BuildTables(dir.path() / "db.vyke", rows);
  using Keep = std::function<bool(const Row&)>;
  struct Case {
    std::string where;
    Keep keep;
  };
  const std::vector<Case> cases = {
      {"inst = 256", [](const Row&) { return false; }},
      {"inst < 256", [](const Row&) { return true; }},
      {"inst = 6.5", [](const Row&) { return false; }},
      {"inst >= 99.5", [](const Row& r) { return r.inst >= 100; }},
      {"inst < 99.5", [](const Row& r) { return r.inst <= 99; }},
      {"inst > -1", [](const Row&) { return true; }},
      {"inst != 256", [](const Row&) { return true; }},
      {"small = 40000", [](const Row&) { return false; }},
      {"small >= -5", [](const Row& r) { return r.small >= -5; }},
      {"small < 0", [](const Row& r) { return r.small < 0; }},
      {"small > 100", [](const Row& r) { return r.small > 100; }},
      {"mid < 3000000000", [](const Row&) { return true; }},
      {"mid >= -0.5", [](const Row& r) { return r.mid >= 0; }},
      {"mid <= -1", [](const Row& r) { return r.mid <= -1; }},
      {"big < 4294967296", [](const Row& r) { return r.big < 4294967296LL; }},
      {"big >= -1", [](const Row& r) { return r.big >= -1; }},
      {"big < 0", [](const Row& r) { return r.big < 0; }},
      {"big = -1", [](const Row& r) { return r.big == -1; }},
      {"big < 99999999999999999999", [](const Row&) { return true; }},
      {"big > 9223372036854775807", [](const Row&) { return false; }},
      {"name = exactly16bytes!!", [](const Row& r) { return r.name == "exactly16bytes!!"; }},
      {"name = exactly16bytes!!x", [](const Row&) { return false; }},
      {"name = 0x41", [](const Row& r) { return r.name == "0x41"; }},
  };
  for (const char* table : {"plain", "ix"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(table) + ": " + c.where);
      std::vector<std::string> want;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (c.keep(rows[i])) want.push_back(std::to_string(i + 1));
      }
      ProgramRun run = Vyke(dir.path(), "query db.vyke " + std::string(table) + " --where " +
                                            Q(c.where) + " --order _id");
      ASSERT_EQ(run.exit_status, 0) << run.err;
      std::vector<std::string> got;
      for (const std::string& line : Lines(run.out)) got.push_back(line.substr(0, line.find(',')));
      ASSERT_FALSE(got.empty());
      got.erase(got.begin());  // the header
      EXPECT_EQ(got, want);
    }
    // int64 columns sort signed (their stored bits would put negative numbers last).
    for (const char* order : {"big", "big:desc", "small", "inst:desc"}) {
      SCOPED_TRACE(std::string(table) + ": --order " + order);
      const std::string col = std::string(order).substr(0, std::string(order).find(':'));
      const bool desc = std::string(order).find(":desc") != std::string::npos;
      std::vector<std::size_t> idx(rows.size());
      for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
      auto value = [&](std::size_t i) -> std::int64_t {
        if (col == "big") return rows[i].big;
        if (col == "small") return rows[i].small;
        return rows[i].inst;
      };
      std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
        return desc ? value(a) > value(b) : value(a) < value(b);
      });
      std::vector<std::string> want;
      for (std::size_t i : idx) want.push_back(std::to_string(i + 1));
      ProgramRun run = Vyke(dir.path(), "query db.vyke " + std::string(table) +
                                            " --where 'big >= -99999999999999999999' --order " +
                                            order + " --order _id");
      ASSERT_EQ(run.exit_status, 0) << run.err;
      std::vector<std::string> got;
      for (const std::string& line : Lines(run.out)) got.push_back(line.substr(0, line.find(',')));
      got.erase(got.begin());
      EXPECT_EQ(got, want);
    }
  }
}

// --limit 0 prints no rows (the header only) and counts 0; a condition or sort key naming no
// column, or "like" on a number column, fails naming it and prints nothing on standard output.
TEST(VykeCliValues, LimitZeroAndUnknownNames) {
  ScratchDir dir;
  const std::vector<Row> rows = MakeRows();
  BuildTables(dir.path() / "db.vyke", rows);
  for (const char* table : {"plain", "ix"}) {
    SCOPED_TRACE(table);
    const std::string q = "query db.vyke " + std::string(table);
    for (const char* where : {" --where 'small >= 0'", " --where 'name like pkg%'", ""}) {
      SCOPED_TRACE(where);
      for (const char* order : {"", " --order name:desc"}) {
        ProgramRun none = Vyke(dir.path(), q + where + order + " --limit 0");
        ASSERT_EQ(none.exit_status, 0) << none.err;
        EXPECT_EQ(none.out, "_id,inst,small,mid,big,name\n");
        EXPECT_EQ(Vyke(dir.path(), q + where + order + " --limit 0 --count").out, "0\n");
        EXPECT_EQ(Lines(Vyke(dir.path(), q + where + order + " --limit 3").out).size(), 4u);
      }
    }
    struct Bad {
      std::string args, message;
    };
    const std::vector<Bad> bad = {
        {" --where 'nmae = pkg7'", "has no column nmae"},
        {" --where 'small > 1' --where 'smal < 3'", "has no column smal"},
        {" --order nmae", "has no column nmae"},
        {" --where 'small like 1%'", "like on small: the column holds numbers"},
        {" --count --where 'big like 1%'", "like on big: the column holds numbers"},
    };
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.args);
      ProgramRun run = Vyke(dir.path(), q + b.args);
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(b.message), std::string::npos) << run.err;
    }
  }
}

// What dump writes, import takes back as it is, _id column included; a byte-order mark and blank
// lines at the end change nothing; a failed import into a new path leaves no file.
TEST(VykeCliValues, DumpImportsBackAndFailedImportsLeaveNoFile) {
  ScratchDir dir;
  const std::string cols = " --columns 'n:8byte,name:16byte'";
  const std::string csv = "n,name\n-5,a\n7,\"b,c\"\n";
  struct Variant {
    const char* what;
    std::string input;
  } variants[] = {
      {"plain", csv},
      {"byte-order mark", "\xEF\xBB\xBF" + csv},
      {"blank lines at the end", csv + "\n\r\n\n"},
      {"no final line break", csv.substr(0, csv.size() - 1)},
  };
  std::string first_dump;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    std::filesystem::remove(dir.path() / "db.vyke");
    WriteBytes(dir.path() / "in.csv", v.input);
    ProgramRun run = Vyke(dir.path(), "import db.vyke t" + cols + " --csv in.csv");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    ProgramRun dump = Vyke(dir.path(), "dump db.vyke t");
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    EXPECT_EQ(dump.out, "_id,n,name\n1,-5,a\n2,7,\"b,c\"\n");
  }
  // The dump, _id and all, into a new table of another file gives the same dump.
  ProgramRun dump = Vyke(dir.path(), "dump db.vyke t");
  WriteBytes(dir.path() / "dump.csv", dump.out);
  ASSERT_EQ(Vyke(dir.path(), "import copy.vyke t" + cols + " --csv dump.csv").exit_status, 0);
  EXPECT_EQ(Vyke(dir.path(), "dump copy.vyke t").out, dump.out);
  // Into a table that already has rows, the keys would differ: refused, unless ignored.
  ProgramRun again = Vyke(dir.path(), "import copy.vyke t" + cols + " --csv dump.csv");
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("line 2: column _id: 1 is not the key this row gets (3)"),
            std::string::npos)
      << again.err;
  ASSERT_EQ(
      Vyke(dir.path(), "import copy.vyke t" + cols + " --csv dump.csv --ignore-id").exit_status, 0);
  EXPECT_EQ(Lines(Vyke(dir.path(), "dump copy.vyke t").out).back(), "4,7,\"b,c\"");
  // Keys that do not follow one another are refused before anything is opened.
  WriteBytes(dir.path() / "gap.csv", "_id,n,name\n1,1,a\n3,2,b\n");
  ProgramRun gap = Vyke(dir.path(), "import gap.vyke t" + cols + " --csv gap.csv");
  EXPECT_EQ(gap.exit_status, 1);
  EXPECT_NE(gap.err.find("line 3: column _id: '3' is not the key this row gets (2)"),
            std::string::npos)
      << gap.err;
  EXPECT_EQ(gap.out, "");
  // No failed import into a new path leaves a file behind: bad values, bad keys, a first key the
  // new table would not give.
  WriteBytes(dir.path() / "late.csv", "_id,n,name\n5,1,a\n");
  for (const char* input : {"gap.csv", "late.csv", "nothing.csv"}) {
    SCOPED_TRACE(input);
    ProgramRun bad =
        Vyke(dir.path(), "import fresh.vyke t" + cols + " --csv " + std::string(input));
    EXPECT_NE(bad.exit_status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh.vyke"));
  }
}

// A text always comes back as itself, whatever it looks like, and raw bytes as themselves: dump and
// import are an exact round trip for both, and a query finds a text by its name.
TEST(VykeCliValues, TextsAndRawBytesKeepTheirForms) {
  ScratchDir dir;
  struct Cell {
    std::string csv;     // as written in the input
    std::string dumped;  // as dump prints it
  };
  const std::vector<Cell> cells = {
      {"0xffff", "0xffff"},       {"0x41", "0x41"},
      {"plain", "plain"},         {"\\\\x41", "\\\\x41"},  // the text \x41, escaped
      {"\\\\", "\\\\"},                                    // the text of one backslash
      {"\\x00ff41", "\\x00ff41"},                          // raw bytes 00 ff 41
      {"\\xff", "\\xff"},                                  // a byte that is no UTF-8
      {"Émile", "Émile"},
  };
  std::string csv = "name\n";
  std::string want = "_id,name\n";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    csv += cells[i].csv + "\n";
    want += std::to_string(i + 1) + "," + cells[i].dumped + "\n";
  }
  WriteBytes(dir.path() / "in.csv", csv);
  ASSERT_EQ(Vyke(dir.path(), "import a.vyke t --columns name:16byte --csv in.csv").exit_status, 0);
  ProgramRun dump = Vyke(dir.path(), "dump a.vyke t");
  ASSERT_EQ(dump.exit_status, 0) << dump.err;
  EXPECT_EQ(dump.out, want);
  WriteBytes(dir.path() / "dump.csv", dump.out);
  ASSERT_EQ(Vyke(dir.path(), "import b.vyke t --columns name:16byte --csv dump.csv").exit_status,
            0);
  EXPECT_EQ(Vyke(dir.path(), "dump b.vyke t").out, want);
  // Found by its own text: two bytes "0xffff" would not be.
  ProgramRun found = Vyke(dir.path(), "query b.vyke t --where 'name = 0xffff'");
  EXPECT_EQ(found.out, "_id,name\n1,0xffff\n");
}

struct Event : TimeSeriesModel {
  std::int64_t Value = 0;
  std::string Text;
};
VYKE_MODEL(Event, (TimeSeriesModel), (Value, "index"), (Text, "16byte"));

// A time-series table has no _id: dump prints each row's key as `rowkey`, and a query, whose rows
// carry no key, prints the stored columns only, on every path (a scan, an index range, a sort).
// The key member's name TS stands for the column _ts, as in the typed layer; a name that is no
// column gets the stored names in its error.
TEST(VykeCliValues, QueriesOnATimeSeriesTablePrintStoredValuesAndTakeMemberNames) {
  ScratchDir dir;
  {
    auto db = DB::Open((dir.path() / "ts.vyke").string());
    ASSERT_OK(db);
    auto events = UseTable<Event>(*db, "events");
    ASSERT_OK(events);
    // Times out of insertion order, so that no row's key equals its time or its rank.
    const std::uint64_t times[] = {5000, 1000, 3000, 2000, 4000};
    const std::int64_t values[] = {30, 10, 50, 20, 40};
    for (int i = 0; i < 5; ++i) {
      Event e;
      e.TS = times[i];
      e.Value = values[i];
      e.Text = "e" + std::to_string(i + 1);
      ASSERT_OK(events->Insert(e));
    }
    ASSERT_OK(db->Close());
  }
  ProgramRun dump = Vyke(dir.path(), "dump ts.vyke events");
  ASSERT_EQ(dump.exit_status, 0) << dump.err;
  EXPECT_EQ(dump.out,
            "rowkey,_ts,Value,Text\n1,5000,30,e1\n2,1000,10,e2\n3,3000,50,e3\n4,2000,20,e4\n"
            "5,4000,40,e5\n");

  struct Case {
    std::string args;
    std::vector<std::string> rows;  // in order when the query orders them
    bool ordered;
  };
  const std::vector<Case> cases = {
      {"", {"1000,10,e2", "2000,20,e4", "3000,50,e3", "4000,40,e5", "5000,30,e1"}, false},
      {"--where 'Value >= 30'", {"3000,50,e3", "4000,40,e5", "5000,30,e1"}, false},
      {"--order Value:desc --limit 2", {"3000,50,e3", "4000,40,e5"}, true},
      {"--where 'Value < 30' --order Value", {"1000,10,e2", "2000,20,e4"}, true},
      {"--where 'TS >= 3000' --order TS:desc", {"5000,30,e1", "4000,40,e5", "3000,50,e3"}, true},
      {"--where '_ts >= 3000' --order _ts:desc", {"5000,30,e1", "4000,40,e5", "3000,50,e3"}, true},
      {"--where 'TS = 2000 or Value = 40'", {"2000,20,e4", "4000,40,e5"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ProgramRun run = Vyke(dir.path(), "query ts.vyke events " + c.args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "_ts,Value,Text");
    lines.erase(lines.begin());
    if (!c.ordered) std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.rows);
  }
  ProgramRun jsonl =
      Vyke(dir.path(), "query ts.vyke events --order Value:desc --limit 1 --format jsonl");
  EXPECT_EQ(jsonl.out, "{\"_ts\":3000,\"Value\":50,\"Text\":\"e3\"}\n");
  EXPECT_EQ(Vyke(dir.path(), "query ts.vyke events --where 'TS < 3000' --count").out, "2\n");

  for (const char* args : {"--where 'ts = 1000'", "--order Time"}) {
    SCOPED_TRACE(args);
    ProgramRun run = Vyke(dir.path(), std::string("query ts.vyke events ") + args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("(its columns: _ts Value Text)"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace vyke::testing
