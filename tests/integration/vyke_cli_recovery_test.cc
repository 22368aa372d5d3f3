// Read-only commands on files a crash left behind: every state that a writable open recovers
// reads read-only (info, dump, query, check), recovered in memory, and the file stays as it is.
// A command that replayed a committed log says so; one that found nothing to replay does not.
#include <gtest/gtest.h>

#include "core/storage/wal_test_util.h"
#include "integration/cli_fixture.h"
#include "support/mem_fs.h"

namespace vyke::testing {
namespace {

using core::Bytes;

std::string AsString(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<core::FieldValue> Item(int i) {
  return {{"name", core::ByteString{"item" + std::to_string(i)}},
          {"age", static_cast<std::uint64_t>(i % 70)}};
}

// A file whose second commit failed at a write: with `marked`, the first home write, so the log is
// committed (its mark is durable) and the data page the commit added past the first commit's
// pages (its first pages took the first commit's spare log pages) holds nothing yet; else the
// mark's write, so the log is named but not committed. `durable_rows` receives the rows the
// recovered file holds. Empty when no such state was found.
Bytes CrashedSecondCommit(bool marked, int* durable_rows) {
  for (int n = 1; n <= 200; ++n) {
    MemFileSystem mem;
    FaultFileSystem fault(mem);
    auto db = core::DB::Open("db", {.fs = &fault});
    if (!db) return {};
    auto t = (*db)->CreateTable("items", {{core::FieldType_8byte, "_id"},
                                          {core::FieldType_32byte, "name"},
                                          {core::FieldType_8byte, "age"}});
    if (!t) return {};
    int rows = 0;
    {
      core::OpScope scope((*db)->gate());
      const std::uint8_t f0 = 0;
      if (!(*t)->CreateIndex("pk_items", core::IndexTypePrimary, {&f0, 1})) return {};
      for (; rows < 600; ++rows) {
        if (!(*t)->InsertRow(Item(rows))) return {};
      }
    }
    if (!(*db)->Commit()) return {};
    *durable_rows = rows;
    // Rows until one takes a page past the end of the file.
    const core::PageId next_free = (*db)->header().NextFreePage;
    {
      core::OpScope scope((*db)->gate());
      while ((*db)->header().NextFreePage == next_free && rows < 2000) {
        if (!(*t)->InsertRow(Item(rows++))) return {};
      }
    }
    fault.FailAt(FaultOp::kWrite, n, /*sticky=*/true);
    if ((*db)->Commit()) return {};  // the commit has fewer writes than n
    IgnoreError((*db)->Close(), "the store failed with the injected error");
    Bytes bytes = mem.Contents("db");
    const core::HeaderPage h = core::waltest::HeaderOf(bytes);
    if (h.FirstWALPage == 0) continue;
    if (!marked) return bytes;
    if (bytes[core::PageOffset(h.FirstWALPage) + core::kWalMarkOff] == std::byte{1}) {
      *durable_rows = rows;
      return bytes;
    }
  }
  return {};
}

TEST(VykeCliRecovery, ReadOnlyCommandsReadEveryStateAWritableOpenRecovers) {
  ScratchDir dir;
  int rows = 0, unmarked_rows = 0;
  const Bytes pending = CrashedSecondCommit(true, &rows);
  ASSERT_FALSE(pending.empty());
  const Bytes unmarked = CrashedSecondCommit(false, &unmarked_rows);
  ASSERT_FALSE(unmarked.empty());
  core::HeaderImage fresh = core::HeaderPage::newHeader("vyke")->marshalHeader();
  const Bytes header_only(fresh.begin(), fresh.end());
  const Bytes torn_header(fresh.begin(), fresh.begin() + 1024);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* table;  // nullptr: the file holds no table
    int rows;
    bool replayed;  // a committed log is pending: read-only opens replay it in memory
  };
  const Case cases[] = {
      {"header-only file cut before its first commit", header_only, nullptr, 0, false},
      {"first header write torn", torn_header, nullptr, 0, false},
      {"committed log not yet written home", pending, "items", rows, true},
      {"log named but not committed", unmarked, "items", unmarked_rows, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir.path() / "s.vyke";
    WriteBytes(file, AsString(c.bytes));
    std::vector<std::string> commands = {"info s.vyke", "check s.vyke"};
    if (c.table) {
      commands.push_back(std::string("dump s.vyke ") + c.table);
      commands.push_back(std::string("query s.vyke ") + c.table + " --count");
    } else {
      commands.push_back("dump s.vyke");
    }
    std::string dump_before, query_before;
    for (const std::string& cmd : commands) {
      ProgramRun run = Vyke(dir.path(), cmd);
      EXPECT_EQ(run.exit_status, 0) << cmd << "\n" << run.out << run.err;
      EXPECT_EQ(FileBytes(file), AsString(c.bytes)) << cmd << " changed the file";
      const std::string note = "vyke: " + cmd.substr(0, cmd.find(' ')) +
                               ": s.vyke: recovered in memory; the file is unchanged\n";
      EXPECT_EQ(run.err.find(note) != std::string::npos, c.replayed) << cmd << ": " << run.err;
      if (cmd.rfind("dump", 0) == 0) dump_before = run.out;
      if (cmd.rfind("query", 0) == 0) {
        query_before = run.out;
        EXPECT_NE(run.out.find(std::to_string(c.rows)), std::string::npos) << run.out;
      }
    }
    // What the read-only commands read is what the writable open recovers.
    {
      auto db = core::DB::Open(file.string());
      ASSERT_TRUE(db.has_value()) << db.error().Chain();
      ASSERT_OK((*db)->Close());
    }
    // The writable open wrote the log home: nothing is left to replay.
    if (c.table) {
      ProgramRun after = Vyke(dir.path(), std::string("dump s.vyke ") + c.table);
      EXPECT_EQ(after.exit_status, 0) << after.err;
      EXPECT_EQ(after.out, dump_before);
      EXPECT_EQ(after.err.find("recovered in memory"), std::string::npos) << after.err;
      ProgramRun count = Vyke(dir.path(), std::string("query s.vyke ") + c.table + " --count");
      EXPECT_EQ(count.exit_status, 0) << count.err;
      EXPECT_EQ(count.out, query_before);
    }
  }
}

// A file that really lost its last page is still reported as truncated.
TEST(VykeCliRecovery, ALostLastPageIsStillTruncated) {
  ScratchDir dir;
  BuildSample(dir.path() / "s.vyke", 500);
  std::string bytes = FileBytes(dir.path() / "s.vyke");
  WriteBytes(dir.path() / "s.vyke", bytes.substr(0, bytes.size() - core::kPageSize));
  for (const char* cmd : {"info s.vyke", "dump s.vyke items"}) {
    ProgramRun run = Vyke(dir.path(), cmd);
    EXPECT_EQ(run.exit_status, 1) << cmd;
    EXPECT_NE(run.err.find("it is truncated"), std::string::npos) << cmd << ": " << run.err;
  }
}

}  // namespace
}  // namespace vyke::testing
