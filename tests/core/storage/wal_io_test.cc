// I/O errors during a commit: every failed write or sync returns the error, fails the store, and
// a reopen shows the previous commit when the failure came before the mark was written, this
// commit when it came after the mark's sync, and one of the two in between.
#include <gtest/gtest.h>

#include "core/storage/wal_test_util.h"

namespace vyke::core {
namespace {

using namespace waltest;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::MemFileSystem;

struct Outcome {
  bool ok;
  bool shows_second;  // after reopen: the second commit's content (else the first's)
};

// Base commit of pages 2..4 (seeds 1..3), then a second commit changing them all (seeds 11..13)
// with the given fault armed.
Outcome CommitWithFault(FaultOp op, int n) {
  MemFileSystem mem;
  FaultFileSystem fs(mem);
  {
    auto p = std::move(*Pager::Open(fs, "db"));
    for (std::uint32_t i = 0; i < 3; ++i) {
      PageId id = p->NewPage();
      EXPECT_OK(p->PutPage(id, MakePage(id, 64, 1 + i)));
    }
    EXPECT_OK(p->Commit());
    for (PageId id = 2; id <= 4; ++id) EXPECT_OK(p->PutPage(id, MakePage(id, 64, 9 + id)));
    fs.FailAt(op, n);
    Status st = p->Commit();
    if (!st) {
      EXPECT_TRUE(st.error().Is(testing::ErrInjected)) << st.error().Chain();
      // The store is failed: later writes, commits and Close report the same error.
      EXPECT_FALSE(p->PutPage(2, MakePage(2, 64, 99)));
      Status again = p->Commit();
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_TRUE(again.error().Is(testing::ErrInjected));
      }
      EXPECT_FALSE(p->Close());
    }
    fs.Disarm();
    Outcome out{st.has_value(), false};
    p.reset();
    auto q = Pager::Open(mem, "db");
    EXPECT_TRUE(q.has_value()) << q.error().Chain();
    if (!q) return out;
    auto v = (*q)->ViewPage(2);
    EXPECT_TRUE(v.has_value());
    out.shows_second = v && AsLogged(**v) == AsLogged(*MakePage(2, 64, 11));
    bool shows_first = v && AsLogged(**v) == AsLogged(*MakePage(2, 64, 1));
    EXPECT_TRUE(out.shows_second || shows_first);
    for (PageId id = 3; id <= 4; ++id) {  // all of one commit, never a mix
      auto w = (*q)->ViewPage(id);
      EXPECT_EQ(AsLogged(**w), AsLogged(*MakePage(id, 64, out.shows_second ? 9 + id : id - 1)));
    }
    return out;
  }
}

TEST(WalIoTest, FailedWriteAtEachStepOfTheCommit) {
  // The second commit's writes: 4 log pages (1-4), the header naming the log (5), the mark (6),
  // 3 home writes (7-9), the header (10), the header without log pointers (11).
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    Outcome o = CommitWithFault(FaultOp::kWrite, n);
    if (n == 12) {
      EXPECT_TRUE(o.ok);  // there is no 12th write
    } else {
      EXPECT_FALSE(o.ok);
    }
    // Up to and including the mark's write: the first commit; after it: the second.
    EXPECT_EQ(o.shows_second, n > 6);
  }
}

TEST(WalIoTest, FailedSyncAtEachStepOfTheCommit) {
  // Syncs: after the log (1), after the header and mark (2), after the home writes (3), after
  // clearing the log pointers (4).
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE("sync " + std::to_string(n));
    Outcome o = CommitWithFault(FaultOp::kSync, n);
    EXPECT_EQ(o.ok, n == 5);
    if (n == 1) {
      EXPECT_FALSE(o.shows_second);
    }
    // Sync 2 fails after the mark was written: either commit may show (here the write stayed).
    if (n >= 3) {
      EXPECT_TRUE(o.shows_second);
    }
  }
}

// A read error while recovery walks a committed log fails the open and changes nothing; taken
// for the end of the log, it made recovery give the committed log away as never committed.
TEST(WalIoTest, UnreadableLogPageFailsRecoveryInsteadOfDroppingTheCommit) {
  MemFileSystem mem;
  FaultFileSystem fs(mem);
  {
    auto p = std::move(*Pager::Open(fs, "db"));
    PageId id = p->NewPage();
    ASSERT_OK(p->PutPage(id, MakePage(id, 64, 1)));
    ASSERT_OK(p->Commit());
    ASSERT_OK(p->PutPage(id, MakePage(id, 64, 2)));
    // Writes 1-2: the log, 3: the header naming it, 4: the mark; the home writes fail.
    fs.FailAt(FaultOp::kWrite, 5, /*sticky=*/true);
    ASSERT_FALSE(p->Commit());
    fs.Disarm();
  }
  const Bytes before = mem.Contents("db");
  ASSERT_NE(HeaderOf(before).FirstWALPage, 0u);
  fs.FailAt(FaultOp::kRead, 2);  // 1: the header, 2: the first log page
  auto failed = Pager::Open(fs, "db");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(testing::ErrInjected)) << failed.error().Chain();
  EXPECT_EQ(mem.Contents("db"), before);
  fs.Disarm();
  auto q = Pager::Open(mem, "db");
  ASSERT_OK(q);
  auto v = (*q)->ViewPage(2);
  ASSERT_OK(v);
  EXPECT_EQ(AsLogged(**v), AsLogged(*MakePage(2, 64, 2)));
}

}  // namespace
}  // namespace vyke::core
