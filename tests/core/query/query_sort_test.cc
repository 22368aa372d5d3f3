// Sorts without a limit: past their memory they write sorted runs to a scratch file and merge
// them, and the answer is the in-memory sort's exactly (ties in row key order). The scratch file
// is gone afterwards, also when writing or reading it fails, and such a failure fails the query.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <tuple>

#include "core/db.h"
#include "core/query/query.h"
#include "core/query/query_fixture.h"
#include "support/mem_fs.h"

namespace vyke::core {
namespace {

using testing::Column;

// The memory file system, with the scratch files (every file but the database) remembered and,
// when asked, their reads or writes failing.
class ScratchFs : public platform::FileSystem {
 public:
  testing::MemFileSystem mem;
  std::vector<std::string> scratch;
  bool fail_reads = false, fail_writes = false;

  using platform::FileSystem::Open;
  Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                               platform::OpenOptions options) override {
    auto f = mem.Open(path, options);
    if (!f || path == "db") return f;
    scratch.push_back(path);
    return std::unique_ptr<platform::File>(std::make_unique<Failing>(*this, std::move(*f)));
  }
  Status Remove(const std::string& path) override { return mem.Remove(path); }
  bool Exists(const std::string& path) override { return mem.Exists(path); }
  Status SyncDir(const std::string& path) override { return mem.SyncDir(path); }
  bool AnyScratchLeft() {
    return std::any_of(scratch.begin(), scratch.end(), [&](auto& p) { return mem.Exists(p); });
  }

 private:
  class Failing : public platform::File {
   public:
    Failing(ScratchFs& fs, std::unique_ptr<platform::File> f) : fs_(fs), f_(std::move(f)) {}
    Status ReadAt(std::uint64_t off, std::span<std::byte> out) override {
      if (fs_.fail_reads) return Error::Msg("read scratch: Input/output error");
      return f_->ReadAt(off, out);
    }
    Status WriteAt(std::uint64_t off, std::span<const std::byte> data) override {
      if (fs_.fail_writes) return Error::Msg("write scratch: No space left on device");
      return f_->WriteAt(off, data);
    }
    Result<std::uint64_t> Size() override { return f_->Size(); }
    Status Truncate(std::uint64_t size) override { return f_->Truncate(size); }
    Status Sync() override { return f_->Sync(); }
    Status Close() override { return f_->Close(); }

   private:
    ScratchFs& fs_;
    std::unique_ptr<platform::File> f_;
  };
};

struct SortFixture : ::testing::Test {
  ScratchFs fs;
  std::unique_ptr<DB> db;
  Table* t = nullptr;
  static constexpr int kRows = 3000;

  void SetUp() override {
    auto opened = DB::Open("db", DBOptions{.fs = &fs});
    ASSERT_OK(opened);
    db = std::move(*opened);
    db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    auto created = db->CreateTable(
        "s", {{FieldType_8byte, "_id"}, {FieldType_2byte, "band"}, {FieldType_16byte, "name"}});
    ASSERT_OK(created);
    t = *created;
    t->SetOpGate(db->gate());
    {
      OpScope scope(db->gate());
      testing::AddIndex(t, "pk_s", IndexTypePrimary, 0);
    }
    // Few distinct bands, so most rows tie on the first key; names repeat with a longer period.
    for (int i = 0; i < kRows; ++i) {
      const std::string name = "n" + std::to_string((i * 7919) % 211);
      ASSERT_OK(t->InsertRow(std::vector<FieldValue>{
          {"band", std::int16_t(i % 5 - 2)}, {"name", ByteString{name}}}));
    }
    ASSERT_OK(db->Commit());
  }
  void TearDown() override {
    if (db) EXPECT_OK(db->Close());
  }

  // The row ids of a query sorted by `keys`, with `offset`, in a run of `memory` bytes.
  Result<std::vector<std::string>> Ids(const std::vector<SortField>& keys, std::int64_t offset,
                                       std::size_t memory) {
    Query q(*t);
    for (const SortField& k : keys) q.OrderBy(k);
    q.Offset(offset).SortMemory(memory);
    std::vector<std::string> ids;
    Status s = q.Scan([&](ResultRow& row) {
      ids.push_back(Column({row}, "_id").front());
      return true;
    });
    if (!s) return s.error();
    return ids;
  }
};

TEST_F(SortFixture, SpilledRunsMergeToTheInMemoryOrderWithTiesInRowKeyOrder) {
  struct Case {
    const char* what;
    std::vector<SortField> keys;
    std::int64_t offset;
  };
  const Case cases[] = {
      {"one key, ties", {{.Field = "band"}}, 0},
      {"descending, then a second key", {{.Field = "band", .Descending = true}, {.Field = "name"}},
       0},
      {"text key descending, with an offset", {{.Field = "name", .Descending = true}}, 1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs.scratch.clear();
    auto in_memory = Ids(c.keys, c.offset, std::size_t{64} << 20);
    ASSERT_OK(in_memory);
    EXPECT_TRUE(fs.scratch.empty()) << "a sort that fits its memory opened a scratch file";
    auto spilled = Ids(c.keys, c.offset, 2048);  // about 40 rows a run
    ASSERT_OK(spilled);
    EXPECT_FALSE(fs.scratch.empty());
    EXPECT_FALSE(fs.AnyScratchLeft());
    ASSERT_EQ(spilled->size(), static_cast<std::size_t>(kRows - c.offset));
    EXPECT_EQ(*spilled, *in_memory);
  }
  // The order itself, checked against one computed here: band, then row key (ids ascend).
  auto ids = Ids({{.Field = "band"}}, 0, 2048);
  ASSERT_OK(ids);
  std::vector<int> expect(kRows);
  std::iota(expect.begin(), expect.end(), 0);
  std::stable_sort(expect.begin(), expect.end(),
                   [](int a, int b) { return a % 5 - 2 < b % 5 - 2; });
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ((*ids)[static_cast<std::size_t>(i)], std::to_string(expect[static_cast<std::size_t>(i)] + 1))
        << "position " << i;
  }
}

TEST_F(SortFixture, AScratchFileThatFailsFailsTheQueryAndIsRemoved) {
  for (bool writes : {true, false}) {
    SCOPED_TRACE(writes ? "writes fail" : "reads fail");
    fs.fail_writes = writes;
    fs.fail_reads = !writes;
    auto ids = Ids({{.Field = "band"}}, 0, 2048);
    ASSERT_FALSE(ids.has_value());
    EXPECT_NE(ids.error().Chain().find(writes ? "No space left on device" : "Input/output error"),
              std::string::npos)
        << ids.error().Chain();
    EXPECT_FALSE(fs.AnyScratchLeft());
  }
  fs.fail_writes = fs.fail_reads = false;
  auto ids = Ids({{.Field = "band"}}, 0, 2048);
  ASSERT_OK(ids);
  EXPECT_EQ(ids->size(), static_cast<std::size_t>(kRows));
}

// A table outside a database handle has no scratch files: its sort holds every row, whatever its
// memory, and still sorts (no error for the rows beyond it).
TEST(SpillSortWithoutScratch, HoldsEveryRowInMemory) {
  testing::QueryDb qdb;
  Table* t = qdb.Create("s", {{FieldType_8byte, "_id"}, {FieldType_2byte, "band"}});
  testing::AddIndex(t, "pk_s", IndexTypePrimary, 0);
  for (int i = 0; i < 300; ++i) testing::Insert(t, {{"band", std::int16_t(i % 3)}});
  auto rows = Query(*t).OrderBy("band", true).SortMemory(256).Find();
  ASSERT_OK(rows);
  const std::vector<std::string> bands = Column(*rows, "band");
  ASSERT_EQ(bands.size(), 300u);
  EXPECT_TRUE(std::is_sorted(bands.rbegin(), bands.rend()));
  EXPECT_EQ(Column(*rows, "_id")[1], "6");  // ties in row key order: 3, 6, 9, ...
}

}  // namespace
}  // namespace vyke::core
