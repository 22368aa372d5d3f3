// I/O errors through the whole engine: a session (open, with the recovery of a committed log in
// the second seed file; insert, update, delete, commit, more changes, close) runs with its k-th
// read, write or sync failing, once or from then on, for k = 1, 2, ... until the session completes.
// Every failure is an error with a message; once a commit has failed, the handle refuses every
// later change and commit; and with the fault cleared, a reopen shows a commit boundary and passes
// the structural check.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/storage/wal.h"
#include "integration/engine_state.h"
#include "support/mem_fs.h"

namespace vyke::core {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;
using testing::MemFileSystem;

constexpr char kPath[] = "io.db";

std::vector<FieldValue> Row(int i) {
  return {{"grp", std::int32_t(i % 5)}, {"val", std::int32_t(i * 3)}};
}

Status Ok(Result<std::uint64_t> r) { return r ? OkStatus() : Status(std::move(r).error()); }

// Runs the session; `contents` receives the content at the start and at each commit boundary
// that returned success. Returns the first error, after checking that the failed handle refuses
// further changes.
Status Session(platform::FileSystem& fs, std::vector<std::string>& contents) {
  VYKE_ASSIGN_OR_RETURN(auto db, DB::Open(kPath, {.fs = &fs, .dirty_threshold = 0}));
  db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  contents.push_back(testing::Content(*db));
  Table* t = db->FindTable("t");
  if (t == nullptr) return Error::Msg("table t is missing");
  auto commit = [&](bool close) -> Status {
    std::string content = testing::Content(*db);
    Status st = close ? db->Close() : db->Commit();
    if (!st) {
      // A failed commit fails the handle: no change or commit is taken from then on.
      EXPECT_FALSE(t->InsertRow(Row(999)).has_value());
      EXPECT_FALSE(db->Commit());
      return st;
    }
    contents.push_back(std::move(content));
    return OkStatus();
  };
  for (int i = 100; i < 130; ++i) VYKE_TRY(Ok(t->InsertRow(Row(i))));
  VYKE_TRY(t->UpdateRow("pk", testing::BE64(3), Row(500)));
  VYKE_TRY(commit(false));
  VYKE_TRY(t->DeleteRow("pk", testing::BE64(5)));
  VYKE_TRY(Ok(t->InsertRow(Row(777))));
  return commit(true);
}

TEST(EngineIo, EveryFailedReadWriteOrSyncIsAnErrorAndLeavesABoundary) {
  MemFileSystem seed_fs;
  {
    auto db = DB::Open(kPath, {.fs = &seed_fs, .dirty_threshold = 0});
    ASSERT_OK(db);
    auto t = (*db)->CreateTable(
        "t", {{FieldType_8byte, "id"}, {FieldType_4byte, "grp"}, {FieldType_4byte, "val"}});
    ASSERT_OK(t);
    const std::uint8_t f0 = 0, f2 = 2;
    ASSERT_OK((*t)->CreateIndex("pk", IndexTypePrimary, {&f0, 1}));
    ASSERT_OK((*t)->CreateIndex("by_val", IndexTypeBTree, {&f2, 1}));
    for (int i = 0; i < 60; ++i) ASSERT_OK((*t)->InsertRow(Row(i)));
    ASSERT_OK((*db)->Close());
  }
  // The second seed holds a committed log not yet written home: its open recovers.
  Bytes pending;
  for (std::int64_t k = 1; pending.empty(); ++k) {
    ASSERT_LT(k, 1000);
    testing::CrashFileSystem cut;
    cut.SetBytes(kPath, seed_fs.Contents(kPath));
    auto db = DB::Open(kPath, {.fs = &cut, .dirty_threshold = 0});
    ASSERT_OK(db);
    for (int i = 60; i < 70; ++i) ASSERT_OK((*db)->FindTable("t")->InsertRow(Row(i)));
    cut.CutAfter(k);
    ASSERT_FALSE((*db)->Commit());
    cut.Restart(testing::CrashPolicy::kKeepAll, 0);
    const Bytes image = cut.Current(kPath);
    const HeaderPage h =
        HeaderPage::Unmarshal(std::span<const std::byte, kPageSize4K>(image.data(), kPageSize4K));
    if (h.FirstWALPage != 0 &&
        static_cast<std::uint8_t>(image[PageOffset(h.FirstWALPage) + kWalMarkOff]) == 1) {
      pending = image;
    }
  }
  long faults = 0, tolerated = 0;
  for (const Bytes& seed : {seed_fs.Contents(kPath), pending}) {
    std::vector<std::string> boundaries;
    {
      MemFileSystem mem;
      mem.SetBytes(kPath, seed);
      ASSERT_OK(Session(mem, boundaries));
    }
    for (FaultOp op : {FaultOp::kRead, FaultOp::kWrite, FaultOp::kSync}) {
      for (bool sticky : {false, true}) {
        for (int k = 1;; ++k) {
          SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " k " + std::to_string(k) +
                       (sticky ? " from then on" : " once"));
          ASSERT_LT(k, 10000);
          MemFileSystem mem;
          mem.SetBytes(kPath, seed);
          FaultFileSystem fs(mem);
          fs.FailAt(op, k, sticky);
          std::vector<std::string> reached;
          Status st = Session(fs, reached);
          const bool fired = fs.fired();
          fs.Disarm();
          if (st) {
            if (!fired) break;  // the session completed before the k-th operation
            // A read the session can do without (one of the content snapshots taken here, or a link
            // of the free chain read only to reuse its pages for the log) may fail with the session
            // still whole: the file must then hold the uncut session's end.
            ++tolerated;
            auto db = DB::Open(kPath, {.fs = &mem, .dirty_threshold = 0});
            ASSERT_OK(db);
            ASSERT_EQ(testing::Content(**db), boundaries.back());
            ASSERT_OK((*db)->Close());
            continue;
          }
          ++faults;
          ASSERT_TRUE(fired) << st.error().Chain();
          ASSERT_FALSE(st.error().message().empty());
          // Reopened without faults: the last boundary reached, or the one its commit was making.
          auto db = DB::Open(kPath, {.fs = &mem, .dirty_threshold = 0});
          ASSERT_OK(db);
          const std::string content = testing::Content(**db);
          const std::size_t r = reached.empty() ? 0 : reached.size() - 1;
          const bool ok = content == boundaries[r] ||
                          (r + 1 < boundaries.size() && content == boundaries[r + 1]);
          ASSERT_TRUE(ok) << "content is no allowed boundary after " << st.error().Chain();
          ASSERT_EQ(testing::CheckReport(**db, mem.Contents(kPath).size()), "");
          ASSERT_OK((*db)->Close());
        }
      }
    }
  }
  std::printf(
      "engine I/O faults injected: %ld failing the session, %ld worked around, failures 0\n",
      faults, tolerated);
}

}  // namespace
}  // namespace vyke::core
