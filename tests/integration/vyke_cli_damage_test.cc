// Damaged files given to `vyke info`, `check` and `dump`: each run ends with a message and a
// status (never a signal or a sanitizer report); `check` reports every damage below as 1 or 2.
#include <gtest/gtest.h>

#include <random>

#include "integration/cli_fixture.h"

namespace vyke::testing {
namespace {

class Damage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new ScratchDir;
    BuildSample(base_->path() / "base.vyke", 2000);
    image_ = new std::string(FileBytes(base_->path() / "base.vyke"));
  }
  static void TearDownTestSuite() {
    delete base_;
    delete image_;
  }

  // Runs the three commands on `img`. `must_fail` commands must end with status 1 or 2; the
  // others may also succeed. Every run ends normally, and a failure always says something.
  static void RunAll(const std::string& img, bool info_and_dump_must_fail) {
    ScratchDir dir;
    WriteBytes(dir.path() / "d.vyke", img);
    for (const char* cmd : {"check d.vyke", "info d.vyke", "dump d.vyke items"}) {
      SCOPED_TRACE(cmd);
      ProgramRun run = Vyke(dir.path(), cmd);
      ASSERT_NE(run.exit_status, -1) << "ended by a signal\n" << run.err;
      EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
      const bool is_check = std::string(cmd).rfind("check", 0) == 0;
      if (is_check || info_and_dump_must_fail) {
        EXPECT_TRUE(run.exit_status == 1 || run.exit_status == 2)
            << "status " << run.exit_status << "\n"
            << run.out << run.err;
      } else {
        EXPECT_TRUE(run.exit_status >= 0 && run.exit_status <= 2) << run.exit_status;
      }
      if (run.exit_status != 0) {
        const bool said = !run.err.empty() || run.out.find("problem") != std::string::npos;
        EXPECT_TRUE(said) << "failed without a message";
      }
    }
  }
  static ScratchDir* base_;
  static std::string* image_;
};
ScratchDir* Damage::base_ = nullptr;
std::string* Damage::image_ = nullptr;

TEST_F(Damage, TruncatedFiles) {
  const std::size_t size = image_->size();
  ASSERT_EQ((size - 4096) % 16384, 0u);
  for (std::size_t keep : {std::size_t{1}, std::size_t{100}, std::size_t{4095}, std::size_t{4096},
                           std::size_t{4096 + 16384 * 3}, size / 2, size - 16384, size - 1}) {
    SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(size) + " bytes");
    RunAll(image_->substr(0, keep), true);
  }
}

TEST_F(Damage, ZeroedHeader) {
  std::string img = *image_;
  std::fill(img.begin(), img.begin() + 4096, '\0');
  RunAll(img, true);
}

// One bit flipped per run (fixed seeds), in bytes that the engine always writes with a known
// meaning: the header's format and page fields, and the first 20 bytes of every page (page
// header, or a free page's link and zeros).
TEST_F(Damage, RandomBitFlips) {
  // Page ids 1..pages lie in the file.
  const std::uint32_t pages = static_cast<std::uint32_t>((image_->size() - 4096) / 16384);
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::string img = *image_;
    std::uint64_t off;
    if (rng() % 4 == 0) {
      static constexpr int kHeaderBytes[] = {0,  1,  2,  3,  4,  5,  8,  9,  12, 13, 14,
                                             16, 17, 20, 21, 40, 41, 44, 45, 48, 52, 55};
      off = static_cast<std::uint64_t>(kHeaderBytes[rng() % std::size(kHeaderBytes)]);
    } else {
      const core::PageId page = 2 + rng() % (pages - 1);
      off = PageAt(page) + rng() % 20;
    }
    const int bit = static_cast<int>(rng() % 8);
    img[off] = static_cast<char>(img[off] ^ (1 << bit));
    SCOPED_TRACE("seed " + std::to_string(seed) + ": byte " + std::to_string(off) + " bit " +
                 std::to_string(bit));
    RunAll(img, false);
  }
}

}  // namespace
}  // namespace vyke::testing
