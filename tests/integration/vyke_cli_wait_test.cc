// `--wait SECONDS` on the tool's writing commands: while another program holds the file, an
// import fails at once with "database is locked" by default, fails after a wait that ends
// first, and goes through once the holder closes within its wait.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "integration/cli_fixture.h"

namespace vyke::testing {
namespace {

TEST(VykeCliWait, AnImportWaitsForTheHolderOrFailsAsLocked) {
  ScratchDir dir;
  BuildSample(dir.path() / "db.vyke", 100);
  WriteBytes(dir.path() / "more.csv", "name,age,score\nlate,1,2\n");
  const std::string import =
      "import db.vyke items --columns 'name:32byte,age:8byte,score:4byte' --csv more.csv";
  auto holder = core::DB::Open((dir.path() / "db.vyke").string());
  ASSERT_TRUE(holder.has_value()) << holder.error().Chain();

  for (const char* wait : {"", " --wait 0.05"}) {
    ProgramRun run = Vyke(dir.path(), import + wait);
    EXPECT_EQ(run.exit_status, 2) << wait;
    EXPECT_NE(run.err.find("database is locked"), std::string::npos) << run.err;
  }
  EXPECT_EQ(Vyke(dir.path(), import + " --wait -1").exit_status, 2);

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_OK((*holder)->Close());
  });
  ProgramRun run = Vyke(dir.path(), import + " --wait 60");
  closer.join();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(Vyke(dir.path(), "dump db.vyke items").out.find("late"), std::string::npos);
}

}  // namespace
}  // namespace vyke::testing
