// The integrity program's fatal path: a database it cannot open.
#include <gtest/gtest.h>

#include <fstream>

#include "integration/run_program.h"

namespace vyke::testing {
namespace {

TEST(IntegrityProgram, UnopenableDatabaseExitsOneWithTheError) {
  ScratchDir dir;
  // A directory holding a file: the program's first removal cannot delete it (tests run as root,
  // so permissions alone would not stop it), and opening it as a database fails.
  std::filesystem::create_directory(dir.path() / "integrity_test.db");
  std::ofstream(dir.path() / "integrity_test.db" / "keep") << "x";
  ProgramRun run = RunIn(dir.path(), "'" + BuiltProgram("integrity_test") + "'");
  EXPECT_EQ(run.exit_status, 1) << run.out;
  EXPECT_NE(run.err.find("vyke: open integrity_test.db: "), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Phase 2"), std::string::npos) << run.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "integrity_test.db" / "keep"));
}

}  // namespace
}  // namespace vyke::testing
