// `vyke compact`: the copy holds the same tables, column histories, indexes and rows as the source
// (dumps, info and planned queries read the same), has no free pages and passes the check; an
// existing destination is never overwritten, and a failure leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "integration/cli_fixture.h"

namespace vyke::testing {
namespace {

// The sample database, then: rows 100 to 1999 deleted (their pages freed), a column added and
// rows holding it, a column dropped, and a time-series table. Free pages and three schema
// versions, so a copy that drops or renumbers anything shows.
void BuildWithHoles(const std::filesystem::path& path) {
  BuildSample(path);
  auto db = core::DB::Open(path.string());
  ASSERT_TRUE(db.has_value()) << db.error().Chain();
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  core::Table* items = (*db)->FindTable("items");
  ASSERT_NE(items, nullptr);
  {
    core::OpScope scope((*db)->gate());
    const std::vector<std::uint64_t> gone = SampleDeleted();
    for (std::uint64_t k = 100; k < 2000; ++k) {
      if (std::find(gone.begin(), gone.end(), k) == gone.end()) {
        ASSERT_OK(items->DeleteRow("pk_items", BE64(k)));
      }
    }
    ASSERT_OK(items->AddField({core::FieldType_8byte, "extra"}));
    for (int i = 0; i < 50; ++i) {
      std::vector<core::FieldValue> v = {{"name", core::ByteString{"late" + std::to_string(i)}},
                                         {"age", static_cast<std::uint64_t>(i)},
                                         {"extra", static_cast<std::uint64_t>(i * 3)}};
      ASSERT_TRUE(items->InsertRow(v).has_value());
    }
    ASSERT_OK(items->DropField("name"));
  }
  auto t = (*db)->CreateTable("readings",
                              {{core::FieldType_8byte, "_ts"}, {core::FieldType_8byte, "v"}});
  ASSERT_TRUE(t.has_value()) << t.error().Chain();
  {
    core::OpScope scope((*db)->gate());
    const std::uint8_t f0 = 0;
    ASSERT_TRUE((*t)->CreateIndex("ts_readings", core::IndexTypeTime, {&f0, 1}).has_value());
    for (std::uint64_t i = 1; i <= 500; ++i) {
      std::vector<core::FieldValue> v = {{"_ts", 1700000000000 + (i * 7919) % 500 * 1000},
                                         {"v", i}};
      ASSERT_TRUE((*t)->InsertRow(v).has_value());
    }
  }
  ASSERT_OK((*db)->Commit());
  ASSERT_OK((*db)->Close());
}

// What a database holds, as the tool shows it: info without page ids, counts and times, every
// table's dump, and a query planned through each secondary index.
std::string Content(const std::filesystem::path& dir, const std::string& file) {
  std::string out;
  for (const std::string& line : Lines(Vyke(dir, "info " + file).out)) {
    if (line.starts_with("file:") || line.starts_with("pages:") || line.starts_with("created:") ||
        line.starts_with("modified:") || line.starts_with("next transaction")) {
      continue;
    }
    // Where a tree starts is layout, not content.
    out += line.substr(0, line.find(", entry page ")) + "\n";
  }
  out += Vyke(dir, "dump " + file + " items").out;
  out += Vyke(dir, "dump " + file + " readings").out;
  out += Vyke(dir, "query " + file + " items --where 'age = 7' --explain").out;
  out += Vyke(dir, "query " + file + " items --where 'score = 7' --explain").out;
  return out;
}

std::set<std::string> Files(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::string InfoPages(const std::filesystem::path& dir, const std::string& file) {
  for (const std::string& line : Lines(Vyke(dir, "info " + file).out)) {
    if (line.starts_with("pages:")) return line;
  }
  return "";
}

TEST(VykeCliCompact, CopyHoldsTheSameContentWithNoFreePages) {
  ScratchDir dir;
  BuildWithHoles(dir.path() / "src.vyke");
  const std::string before = Content(dir.path(), "src.vyke");
  ASSERT_EQ(InfoPages(dir.path(), "src.vyke").find(" allocated, 0 free"), std::string::npos);
  const std::string src_bytes = FileBytes(dir.path() / "src.vyke");

  ProgramRun run = Vyke(dir.path(), "compact src.vyke dst.vyke");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("compacted src.vyke into dst.vyke: ")) << run.out;
  EXPECT_NE(run.out.find(", saved "), std::string::npos) << run.out;
  EXPECT_EQ(FileBytes(dir.path() / "src.vyke"), src_bytes);
  EXPECT_EQ(Vyke(dir.path(), "check dst.vyke").exit_status, 0);
  EXPECT_NE(InfoPages(dir.path(), "dst.vyke").find(" allocated, 0 free"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(dir.path() / "dst.vyke"), src_bytes.size());
  EXPECT_EQ(Content(dir.path(), "dst.vyke"), before);
  EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"src.vyke", "dst.vyke"}));

  // The copy goes on as the source would: the next row gets the same key.
  WriteBytes(dir.path() / "more.csv", "age,score,extra\n1,2,3\n");
  for (const char* f : {"src.vyke", "dst.vyke"}) {
    ProgramRun more = Vyke(dir.path(), std::string("import ") + f +
                                           " items --columns 'age:8byte,score:4byte,extra:8byte'"
                                           " --csv more.csv");
    EXPECT_EQ(more.exit_status, 0) << more.err;
  }
  EXPECT_EQ(Vyke(dir.path(), "dump dst.vyke items").out,
            Vyke(dir.path(), "dump src.vyke items").out);
}

TEST(VykeCliCompact, InPlaceReplacesTheFileAndLeavesNothingElse) {
  ScratchDir dir;
  BuildWithHoles(dir.path() / "db.vyke");
  const std::string before = Content(dir.path(), "db.vyke");
  const auto size = std::filesystem::file_size(dir.path() / "db.vyke");
  ProgramRun run = Vyke(dir.path(), "compact db.vyke");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("compacted db.vyke: ")) << run.out;
  EXPECT_LT(std::filesystem::file_size(dir.path() / "db.vyke"), size);
  EXPECT_EQ(Vyke(dir.path(), "check db.vyke").exit_status, 0);
  EXPECT_EQ(Content(dir.path(), "db.vyke"), before);
  EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"db.vyke"}));
}

TEST(VykeCliCompact, RefusesAnExistingDestinationAndLeavesNothingOnFailure) {
  ScratchDir dir;
  BuildWithHoles(dir.path() / "src.vyke");
  const std::string src_bytes = FileBytes(dir.path() / "src.vyke");
  WriteBytes(dir.path() / "dst.vyke", "keep me");
  ProgramRun run = Vyke(dir.path(), "compact src.vyke dst.vyke");
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err, "vyke: compact: dst.vyke exists; it is not overwritten\n");
  EXPECT_EQ(FileBytes(dir.path() / "dst.vyke"), "keep me");

  // A full disk halfway (the shell's file size limit, its signal ignored so that the write
  // fails): nothing is left, in place or not, and the source is as it was.
  for (const std::string target : {"other.vyke", ""}) {
    SCOPED_TRACE(target);
    const std::string script = "ulimit -f 64; trap '' XFSZ; exec " + Q(BuiltProgram("vyke")) +
                               " compact src.vyke " + target;
    run = RunIn(dir.path(), "bash -c " + Q(script));
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with("vyke: compact: ")) << run.err;
    EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"src.vyke", "dst.vyke"}));
    EXPECT_EQ(FileBytes(dir.path() / "src.vyke"), src_bytes);
  }
}

}  // namespace
}  // namespace vyke::testing
