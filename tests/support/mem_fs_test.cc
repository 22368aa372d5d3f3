#include "support/mem_fs.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_util.h"

namespace vyke::testing {
namespace {

using core::Bytes;

Bytes Fill(std::size_t n, int v) { return Bytes(n, static_cast<std::byte>(v)); }

TEST(MemFileSystemTest, ReadsWritesLocksAndRemoves) {
  MemFileSystem fs;
  auto f = fs.Open("a", {.lock = true});
  ASSERT_OK(f);
  ASSERT_OK((*f)->WriteAt(4, B("xy")));
  EXPECT_EQ(Hex(fs.Contents("a")), "000000007879");
  Bytes out(3);
  EXPECT_FALSE((*f)->ReadAt(4, out));  // past the end
  auto second = fs.Open("a", {.lock = true});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(platform::ErrLocked));
  ASSERT_OK((*f)->Close());
  EXPECT_OK(fs.Open("a", {.lock = true}));
  ASSERT_OK(fs.Remove("a"));
  EXPECT_FALSE(fs.Exists("a"));
}

TEST(FaultFileSystemTest, FailsTheNthOperationOnceOrFromThenOn) {
  struct Case {
    FaultOp op;
    int n;
    bool sticky;
    std::vector<bool> want_ok;  // results of 4 operations of that kind
  };
  const Case cases[] = {
      {FaultOp::kWrite, 2, false, {true, false, true, true}},
      {FaultOp::kWrite, 2, true, {true, false, false, false}},
      {FaultOp::kRead, 1, false, {false, true, true, true}},
      {FaultOp::kSync, 3, true, {true, true, false, false}},
  };
  for (const Case& c : cases) {
    MemFileSystem mem;
    mem.SetBytes("f", Fill(64, 1));
    FaultFileSystem fs(mem);
    auto f = fs.Open("f");
    ASSERT_OK(f);
    fs.FailAt(c.op, c.n, c.sticky);
    for (int i = 0; i < 4; ++i) {
      Bytes buf(8);
      Status st = c.op == FaultOp::kRead    ? (*f)->ReadAt(0, buf)
                  : c.op == FaultOp::kWrite ? (*f)->WriteAt(0, buf)
                                            : (*f)->Sync();
      EXPECT_EQ(st.has_value(), c.want_ok[i]) << "op " << static_cast<int>(c.op) << " call " << i;
      if (!st) {
        EXPECT_TRUE(st.error().Is(ErrInjected));
      }
    }
    // Other kinds are untouched.
    Bytes buf(8);
    if (c.op != FaultOp::kRead) EXPECT_OK((*f)->ReadAt(0, buf));
    if (c.op != FaultOp::kSync) EXPECT_OK((*f)->Sync());
  }
}

// A durable file of 2048 bytes of 0x11, then unsynced writes: one over sectors 0..1 (0x22), one
// unaligned across sectors 2..3 (0x33), one extending the file (0x44).
CrashFileSystem::Node Scenario() {
  CrashFileSystem::Node n;
  n.durable = Fill(2048, 0x11);
  n.pending.push_back({0, Fill(1024, 0x22)});
  n.pending.push_back({1500, Fill(600, 0x33)});  // bytes 1500..2099: sectors 2, 3, 4
  n.pending.push_back({2100, Fill(100, 0x44)});
  return n;
}

TEST(CrashFileSystemTest, PostCrashImageKeepsDropsOrTearsUnsyncedWrites) {
  CrashFileSystem::Node n = Scenario();
  Bytes kept = n.durable;
  kept.resize(2200);
  std::fill(kept.begin(), kept.begin() + 1024, std::byte{0x22});
  std::fill(kept.begin() + 1500, kept.begin() + 2100, std::byte{0x33});
  std::fill(kept.begin() + 2100, kept.end(), std::byte{0x44});

  EXPECT_EQ(CrashFileSystem::PostCrashImage(n, CrashPolicy::kKeepAll, 1), kept);
  EXPECT_EQ(CrashFileSystem::PostCrashImage(n, CrashPolicy::kDropAll, 1), n.durable);

  // Torn: every 512-byte sector range a write touches holds either the old or the new bytes as a
  // whole, and over several seeds both a mixed image and differing images occur.
  std::set<Bytes> seen;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    Bytes img = CrashFileSystem::PostCrashImage(n, CrashPolicy::kTear, seed);
    ASSERT_GE(img.size(), 2048u);
    for (std::size_t s = 0; s < 2048; s += 512) {
      // Within one sector, the 0x33 write covers 1500..1535 of sector 2: split the check at it.
      auto uniform = [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) {
          if (img[i] != img[a]) return false;
        }
        return true;
      };
      if (s == 1024) {
        EXPECT_TRUE(uniform(1024, 1500) && uniform(1500, 1536)) << "seed " << seed;
        EXPECT_EQ(img[1024], std::byte{0x11});
      } else {
        EXPECT_TRUE(uniform(s, s + 512)) << "seed " << seed << " sector " << s / 512;
      }
    }
    seen.insert(img);
  }
  EXPECT_GT(seen.size(), 4u);
}

TEST(CrashFileSystemTest, PowerCutFreezesAfterTheKthEventAndRestartBuildsTheFile) {
  struct Case {
    std::int64_t cut_after;
    CrashPolicy policy;
    Bytes want;
  };
  // Events: 1 write "AA" at 0, 2 sync, 3 write "BB" at 0, 4 write "CC" at 2.
  const Case cases[] = {
      {1, CrashPolicy::kKeepAll, B("AA")},   {1, CrashPolicy::kDropAll, B("")},
      {2, CrashPolicy::kDropAll, B("AA")},   {3, CrashPolicy::kKeepAll, B("BB")},
      {4, CrashPolicy::kKeepAll, B("BBCC")}, {4, CrashPolicy::kDropAll, B("AA")},
  };
  for (const Case& c : cases) {
    CrashFileSystem fs;
    fs.SetBytes("db", {});  // an existing file: its name is durable
    auto f = fs.Open("db");
    ASSERT_OK(f);
    fs.CutAfter(c.cut_after);
    Status steps[] = {(*f)->WriteAt(0, B("AA")), (*f)->Sync(), (*f)->WriteAt(0, B("BB")),
                      (*f)->WriteAt(2, B("CC"))};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(steps[i].has_value(), i < c.cut_after) << "cut " << c.cut_after << " step " << i;
    }
    EXPECT_TRUE(fs.is_cut());
    fs.Restart(c.policy, 7);
    EXPECT_EQ(Hex(fs.Durable("db")), Hex(c.want)) << "cut " << c.cut_after;
    Bytes one(1);
    EXPECT_FALSE((*f)->ReadAt(0, one));  // the crashed process's file is dead
    auto g = fs.Open("db", {.lock = true});
    ASSERT_OK(g);
    EXPECT_EQ(Hex(fs.Current("db")), Hex(c.want));
  }
}

// A created file's name is durable only once its directory is synced: the file's own syncs keep
// its bytes, not its name. A directory sync names the files of that directory only. An unsynced
// name is kept or dropped like any unsynced write.
TEST(CrashFileSystemTest, ANewFileSurvivesAPowerCutOnlyOnceItsDirectoryIsSynced) {
  struct Case {
    const char* synced_dir;  // nullptr: no directory sync
    CrashPolicy policy;
    bool db_kept;
  };
  const Case cases[] = {{nullptr, CrashPolicy::kDropAll, false},
                        {nullptr, CrashPolicy::kKeepAll, true},
                        {"d/db", CrashPolicy::kDropAll, true},
                        {"d/other", CrashPolicy::kDropAll, true},
                        {"e/db", CrashPolicy::kDropAll, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.synced_dir ? c.synced_dir : "no directory sync") + ", policy " +
                 std::to_string(static_cast<int>(c.policy)));
    CrashFileSystem fs;
    auto f = fs.Open("d/db");
    ASSERT_OK(f);
    ASSERT_OK((*f)->WriteAt(0, B("AA")));
    ASSERT_OK((*f)->Sync());
    if (c.synced_dir) ASSERT_OK(fs.SyncDir(c.synced_dir));
    EXPECT_TRUE(fs.Exists("d/db"));
    fs.Restart(c.policy, 1);
    EXPECT_EQ(fs.Exists("d/db"), c.db_kept);
    EXPECT_EQ(Hex(fs.Durable("d/db")), Hex(c.db_kept ? B("AA") : B("")));
  }
  // Torn: over many seeds the unsynced name is sometimes kept, sometimes not.
  std::set<bool> outcomes;
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    CrashFileSystem fs;
    ASSERT_OK(fs.Open("db"));
    fs.Restart(CrashPolicy::kTear, seed);
    outcomes.insert(fs.Exists("db"));
  }
  EXPECT_EQ(outcomes.size(), 2u);
}

}  // namespace
}  // namespace vyke::testing
