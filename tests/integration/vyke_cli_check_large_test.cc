// `vyke check` on the integrity program's workload at full size: one million records written
// through the model layer, committed, one updated and one deleted, closed. The file is clean,
// and the checker's memory stays bounded.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "integration/cli_fixture.h"
#include "vyke/vyke.h"

namespace {

struct Record : vyke::BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::int64_t Score = 0;
  std::string Dept;
};
VYKE_MODEL(Record, (vyke::BaseModel), (Name, "32byte"), (Age, "8byte"), (Score, "8byte"),
           (Dept, "16byte"));

}  // namespace

namespace vyke::testing {
namespace {

TEST(VykeCheckLarge, IntegrityWorkloadAfterUpdateAndDeleteIsClean) {
  ScratchDir dir;
  const std::string path = (dir.path() / "integrity.db").string();
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value()) << db.error().Chain();
    db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    auto table = UseTable<Record>(*db, "test");
    ASSERT_TRUE(table.has_value()) << table.error().Chain();
    for (std::int64_t i = 1; i <= 1000000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Emp%07" PRId64, i);
      Record r;
      r.Name = name;
      r.Age = i % 50 + 20;
      r.Score = i % 1000;
      r.Dept = "Dept" + std::to_string(i % 10);
      ASSERT_OK(table->Insert(r));
    }
    ASSERT_OK(db->Commit());
    auto rec = table->Find(500);
    ASSERT_TRUE(rec.has_value());
    rec->Dept = "UPDATED";
    ASSERT_OK(table->Update(*rec));
    ASSERT_OK(db->Commit());
    ASSERT_OK(table->Delete(999));
    ASSERT_OK(db->Commit());
    ASSERT_OK(db->Close());
  }
  // The checker's peak memory, from the shell's resource report.
  const bool timed = std::filesystem::exists("/usr/bin/time");
  ProgramRun run = RunIn(dir.path(), std::string(timed ? "/usr/bin/time -f 'maxrss_kb %M' " : "") +
                                         Q(BuiltProgram("vyke")) + " check integrity.db");
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("tables: 1, rows: 999999"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("no problems found"), std::string::npos) << run.out;
  // Under AddressSanitizer freed page images stay in its quarantine, so the figure says nothing
  // about the checker there.
#ifndef __SANITIZE_ADDRESS__
  const std::size_t at = run.err.find("maxrss_kb ");
  if (at != std::string::npos) {
    const long kb = std::stol(run.err.substr(at + 10));
    EXPECT_LT(kb, 256 * 1024) << "the checker should not hold the file in memory";
  }
#endif
}

}  // namespace
}  // namespace vyke::testing
