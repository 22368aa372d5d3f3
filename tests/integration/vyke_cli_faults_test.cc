// The tool under failing system calls: its commands run in this process over a file system that
// fails the k-th read, write or sync (for every k until the command gets through), with the
// system's words of a full disk or an I/O error. Checked: the error line ends with those words,
// once; and what `import` and `index create` say they left is what the next open finds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "core/db.h"
#include "integration/cli_fixture.h"
#include "support/mem_fs.h"

namespace vyke::testing {
namespace {

constexpr char kNoSpace[] = "No space left on device";
constexpr char kIoError[] = "Input/output error";
constexpr int kSeedRows = 200;
constexpr int kMoreRows = 3000;

struct ToolRun {
  int code = -1;
  std::string out, err;
};

// Runs a command of the tool in this process over `fs`, with its output captured.
ToolRun Tool(int (*command)(const std::vector<std::string>&), const std::vector<std::string>& argv,
             platform::FileSystem* fs) {
  cli::SetFileSystem(fs);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ToolRun r;
  r.code = command(argv);
  std::fflush(stdout);
  std::fflush(stderr);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  cli::SetFileSystem(nullptr);
  return r;
}

std::string Csv(int from, int n) {
  std::string csv = "name,price\n";
  for (int i = from; i < from + n; ++i) {
    csv += "item" + std::to_string(i) + "," + std::to_string(i * 7 % 1000) + "\n";
  }
  return csv;
}

int Occurrences(const std::string& text, const std::string& words) {
  int n = 0;
  for (std::size_t at = text.find(words); at != std::string::npos;
       at = text.find(words, at + words.size())) {
    ++n;
  }
  return n;
}

// The first line of standard error ends with the system's words, and holds them once.
void ExpectEndsWithWords(const ToolRun& run, const std::string& words) {
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_FALSE(lines.empty()) << "exit " << run.code << " without a message";
  const std::string& first = lines.front();
  EXPECT_TRUE(first.size() > words.size() &&
              first.compare(first.size() - words.size(), words.size(), words) == 0)
      << first;
  EXPECT_EQ(Occurrences(first, words), 1) << first;
}

// What a writable open of the file finds: the rows of `table` and whether it has index `index`.
struct Found {
  std::int64_t rows = -1;
  bool has_index = false;
};
Found Reopen(const std::filesystem::path& db_path, const std::string& index = "") {
  auto db = core::DB::Open(db_path.string());
  EXPECT_TRUE(db.has_value()) << db.error().Chain();
  if (!db) return {};
  Found f;
  if (core::Table* t = (*db)->FindTable("items")) {
    f.rows = static_cast<std::int64_t>(t->TotalRows());
    const core::IndexMeta* m = index.empty() ? nullptr : t->indexMeta().findIndexMetaByName(index);
    f.has_index = m != nullptr && !m->IsDead();
  }
  EXPECT_TRUE((*db)->Close());
  return f;
}

// The number after `prefix` in `line`, or -1.
std::int64_t NumberAfter(const std::string& line, const std::string& prefix) {
  const std::size_t at = line.find(prefix);
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + prefix.size()));
}

class VykeCliFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() / "shop.vyke";
    WriteBytes(dir_.path() / "seed.csv", Csv(0, kSeedRows));
    WriteBytes(dir_.path() / "more.csv", Csv(kSeedRows, kMoreRows));
    const ToolRun seeded = Tool(cli::RunImport, Import("seed.csv"), nullptr);
    ASSERT_EQ(seeded.code, 0) << seeded.err;
    seed_ = FileBytes(db_);
  }

  std::vector<std::string> Import(const std::string& csv) const {
    return {db_.string(), "items", "--columns", "name:32byte,price:int64",
            "--csv", (dir_.path() / csv).string(), "--batch", "4"};
  }

  // Runs `run` with the k-th `op` failing (once or from then on), for k = 1, 2, ... until a run
  // does not reach its k-th operation; `check` sees each run whose fault fired, after the seed
  // file was restored before it.
  void Sweep(const std::string& words, const std::vector<testing::FaultOp>& ops,
             const std::function<ToolRun(platform::FileSystem*)>& run,
             const std::function<void(const ToolRun&)>& check) {
    for (testing::FaultOp op : ops) {
      for (bool sticky : {false, true}) {
        for (int k = 1;; ++k) {
          SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " k " + std::to_string(k) +
                       (sticky ? " from then on" : " once"));
          ASSERT_LT(k, 2000);
          WriteBytes(db_, seed_);
          testing::FaultFileSystem fs(platform::PosixFileSystem());
          fs.SetWords(words);
          fs.FailAt(op, k, sticky);
          const ToolRun r = run(&fs);
          if (!fs.fired()) {
            EXPECT_EQ(r.code, 0) << r.err;
            break;
          }
          ++runs_;
          ASSERT_NO_FATAL_FAILURE(check(r));
          for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            ASSERT_EQ(e.path().filename().string().find(".compact-"), std::string::npos)
                << "a failed compact left " << e.path();
          }
        }
      }
    }
  }

  ScratchDir dir_;
  std::filesystem::path db_;
  std::string seed_;
  int runs_ = 0;
};

TEST_F(VykeCliFaults, ImportSaysWhichRowsTheFileHolds) {
  int partial = 0;
  Sweep(kNoSpace, {testing::FaultOp::kWrite, testing::FaultOp::kSync},
        [&](platform::FileSystem* fs) { return Tool(cli::RunImport, Import("more.csv"), fs); },
        [&](const ToolRun& r) {
          const Found found = Reopen(db_);
          if (r.code == 0) {
            EXPECT_EQ(found.rows, kSeedRows + kMoreRows);
            return;
          }
          ExpectEndsWithWords(r, kNoSpace);
          const std::vector<std::string> lines = Lines(r.err);
          const std::string& last = lines.back();
          if (r.code == 2 || last == "vyke: import: nothing imported") {
            EXPECT_EQ(found.rows, kSeedRows) << r.err;
          } else if (last.find(" may or may not ") != std::string::npos) {
            const std::int64_t sure = NumberAfter(last, "the first ");
            const std::int64_t maybe = NumberAfter(last, "the next ");
            EXPECT_TRUE(found.rows == kSeedRows + sure || found.rows == kSeedRows + sure + maybe)
                << r.err << found.rows;
          } else if (last.find("import: all ") != std::string::npos) {
            EXPECT_EQ(found.rows, kSeedRows + kMoreRows) << r.err;
          } else {
            const std::int64_t n = NumberAfter(last, "the first ");
            ASSERT_GT(n, 0) << r.err;
            EXPECT_EQ(found.rows, kSeedRows + n) << r.err;
            ++partial;
          }
        });
  EXPECT_GT(partial, 0);  // some runs failed between batches
}

TEST_F(VykeCliFaults, IndexCreateSaysWhetherTheIndexIsThere) {
  int created = 0, not_created = 0;
  Sweep(kNoSpace, {testing::FaultOp::kWrite, testing::FaultOp::kSync},
        [&](platform::FileSystem* fs) {
          return Tool(cli::RunIndex, {"create", db_.string(), "items", "price"}, fs);
        },
        [&](const ToolRun& r) {
          const Found found = Reopen(db_, "by_price");
          EXPECT_EQ(found.rows, kSeedRows);
          if (r.code == 0) {
            EXPECT_TRUE(found.has_index);
            return;
          }
          ExpectEndsWithWords(r, kNoSpace);
          const std::string last = Lines(r.err).back();
          if (last.find(" may or may not ") != std::string::npos) return;
          if (last.find(" was created ") != std::string::npos) {
            EXPECT_TRUE(found.has_index) << r.err;
            ++created;
          } else {
            EXPECT_FALSE(found.has_index) << r.err;
            ++not_created;
          }
        });
  EXPECT_GT(created, 0);
  EXPECT_GT(not_created, 0);
}

// Every command that fails for a failed read says why, in the system's words, once.
TEST_F(VykeCliFaults, FailedReadsEndWithTheSystemsWords) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> argv;
    int (*command)(const std::vector<std::string>&);
  };
  const std::string copy = (dir_.path() / "copy.vyke").string();
  const Case cases[] = {
      {"import", [&] { return Import("more.csv"); }, cli::RunImport},
      {"index", [&] { return std::vector<std::string>{"create", db_.string(), "items", "price"}; },
       cli::RunIndex},
      {"compact",
       [&] {
         std::filesystem::remove(copy);
         return std::vector<std::string>{db_.string(), copy, "--cache", "4"};
       },
       cli::RunCompact},
      {"dump", [&] { return std::vector<std::string>{db_.string(), "items", "--cache", "4"}; },
       cli::RunDump},
      {"query",
       [&] {
         return std::vector<std::string>{db_.string(), "items", "--where", "price > 5",
                                         "--cache", "4"};
       },
       cli::RunQuery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failed = 0;
    Sweep(kIoError, {testing::FaultOp::kRead},
          [&](platform::FileSystem* fs) { return Tool(c.command, c.argv(), fs); },
          [&](const ToolRun& r) {
            if (r.code == 0) return;  // a read the command could do without
            ++failed;
            ExpectEndsWithWords(r, kIoError);
          });
    EXPECT_GT(failed, 0);
  }
}

ino_t InodeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An in-place compact with each write or sync failing: the source is either untouched or
// replaced by its copy, and a failure after the rename (the directory's sync) says the source is
// replaced already.
TEST_F(VykeCliFaults, CompactSaysWhetherTheSourceIsReplaced) {
  int replaced_unsynced = 0;
  ino_t before = 0;
  Sweep(kNoSpace, {testing::FaultOp::kWrite, testing::FaultOp::kSync},
        [&](platform::FileSystem* fs) {
          before = InodeOf(db_);
          return Tool(cli::RunCompact, {db_.string()}, fs);
        },
        [&](const ToolRun& r) {
          const bool replaced = InodeOf(db_) != before;
          EXPECT_EQ(Reopen(db_).rows, kSeedRows);
          if (r.code == 0) {
            EXPECT_TRUE(replaced);
            return;
          }
          ExpectEndsWithWords(r, kNoSpace);
          const bool says_replaced = r.err.find("is already replaced by its copy") != std::string::npos;
          EXPECT_EQ(says_replaced, replaced) << r.err;
          if (replaced) {
            ++replaced_unsynced;
          } else {
            EXPECT_EQ(FileBytes(db_), seed_) << r.err;
          }
        });
  EXPECT_GT(replaced_unsynced, 0);
}

// The copies a killed compact left are removed by the next compact of the file: only files of
// exactly that name that are vyke files (or empty) and that nobody holds open.
TEST_F(VykeCliFaults, CompactRemovesOnlyTheCopiesAKilledCompactLeft) {
  const std::filesystem::path dir = dir_.path();
  struct Left {
    std::string name;
    std::string bytes;
    bool removed;
  };
  const Left files[] = {
      {"shop.vyke.compact-AbC123", seed_.substr(0, 8192), true},
      {"shop.vyke.compact-zz0000", "", true},
      {"shop.vyke.compact-NotOur", "hello", false},     // not a vyke file
      {"shop.vyke.compact-abc", seed_, false},          // not the name mkstemp gives
      {"shop.vyke.compact-Lck123", seed_, false},       // held open, locked, below
      {"other.vyke.compact-AbC123", seed_, false},      // another file's
  };
  for (const Left& f : files) WriteBytes(dir / f.name, f.bytes);
  auto held = platform::PosixFileSystem().Open((dir / "shop.vyke.compact-Lck123").string(),
                                               {.read_only = false, .lock = true});
  ASSERT_TRUE(held.has_value());
  const ToolRun r = Tool(cli::RunCompact, {db_.string()}, nullptr);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const Left& f : files) {
    EXPECT_EQ(std::filesystem::exists(dir / f.name), !f.removed) << f.name;
    EXPECT_EQ(r.err.find(f.name) != std::string::npos, f.removed) << f.name << "\n" << r.err;
  }
  EXPECT_EQ(Reopen(db_).rows, kSeedRows);
  EXPECT_TRUE((*held)->Close());
}

// Import from standard input copies it to a temporary file whose name it removes first: when
// the name cannot be removed, nothing is copied, and the message names the empty file left.
TEST_F(VykeCliFaults, ImportFromStandardInputLeavesNoCopyOfIt) {
  const std::filesystem::path tmp = dir_.path() / "tmp";
  std::filesystem::create_directory(tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const int saved_stdin = ::dup(STDIN_FILENO);
  const auto import_stdin = [&](platform::FileSystem* fs) {
    const int in = ::open((dir_.path() / "more.csv").c_str(), O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::close(in);
    std::vector<std::string> argv = Import("more.csv");
    argv[5] = "-";
    return Tool(cli::RunImport, argv, fs);
  };
  testing::FaultFileSystem fs(platform::PosixFileSystem());
  fs.SetWords(kIoError);
  fs.FailRemoves(true);
  const ToolRun failed = import_stdin(&fs);
  const ToolRun worked = import_stdin(nullptr);
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  EXPECT_EQ(failed.code, 2);
  ExpectEndsWithWords(failed, kIoError);
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(left[0]), 0u);
  EXPECT_NE(failed.err.find(left[0].string()), std::string::npos) << failed.err;
  std::filesystem::remove(left[0]);
  ASSERT_EQ(worked.code, 0) << worked.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_EQ(Reopen(db_).rows, kSeedRows + kMoreRows);
}

}  // namespace
}  // namespace vyke::testing
