// Reader processes beside a writer process, all real processes (fork, and the tool). The writer
// moves one unit between two accounts per commit and counts its commits in a second table, so
// every committed state sums to the same total and its count never goes back. Readers check
// each state they open twice over (it must not move), its sum, and its count against the last
// they saw; the tool dumps, checks and backs up the live file; writers and readers are killed
// at random moments and the file must still hold every acknowledged commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/cli_fixture.h"

namespace vyke::testing {
namespace {

using core::DB;
using core::DBOptions;

constexpr int kAccounts = 5000;  // more pages than a read-only handle's smallest cache
constexpr std::uint64_t kStart = 1000;
constexpr std::uint64_t kTotal = kAccounts * kStart;

void BuildAccounts(const std::filesystem::path& path) {
  auto db = DB::Open(path.string());
  ASSERT_TRUE(db.has_value()) << db.error().Chain();
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto acct = (*db)->CreateTable("acct", {{core::FieldType_8byte, "_id"},
                                          {core::FieldType_8byte, "bal"},
                                          {core::FieldType_32byte, "pad"}});
  ASSERT_TRUE(acct.has_value()) << acct.error().Chain();
  auto meta = (*db)->CreateTable("meta", {{core::FieldType_8byte, "_id"},
                                          {core::FieldType_8byte, "n"}});
  ASSERT_TRUE(meta.has_value()) << meta.error().Chain();
  {
    core::OpScope scope((*db)->gate());
    const std::uint8_t f0 = 0;
    ASSERT_TRUE((*acct)->CreateIndex("pk_acct", core::IndexTypePrimary, {&f0, 1}).has_value());
    ASSERT_TRUE((*meta)->CreateIndex("pk_meta", core::IndexTypePrimary, {&f0, 1}).has_value());
    for (int i = 1; i <= kAccounts; ++i) {
      std::vector<core::FieldValue> v = {{"bal", kStart}, {"pad", std::string("account")}};
      ASSERT_TRUE((*acct)->InsertRow(v).has_value());
    }
    std::vector<core::FieldValue> n = {{"n", std::uint64_t{0}}};
    ASSERT_TRUE((*meta)->InsertRow(n).has_value());
  }
  ASSERT_OK((*db)->Commit());
  ASSERT_OK((*db)->Close());
}

struct State {
  std::vector<std::uint64_t> bal;
  std::uint64_t n = 0;
  std::uint64_t Sum() const {
    std::uint64_t s = 0;
    for (std::uint64_t b : bal) s += b;
    return s;
  }
};

Result<std::uint64_t> Field(core::Table& t, const char* index, std::uint64_t key,
                            std::string_view name) {
  VYKE_ASSIGN_OR_RETURN(auto row, t.SearchByIndex(index, BE64(key)));
  for (const core::FieldValue& f : row) {
    if (f.FieldName == name) return std::get<std::uint64_t>(f.Value);
  }
  return Error::Msg("no field " + std::string(name));
}

// Every balance, then the commit count, as the handle reads them.
Result<State> ReadState(DB& db) {
  core::OpScope scope(db.gate());
  core::Table* acct = db.FindTable("acct");
  core::Table* meta = db.FindTable("meta");
  if (acct == nullptr || meta == nullptr) return Error::Msg("tables missing");
  State s;
  for (int k = 1; k <= kAccounts; ++k) {
    VYKE_ASSIGN_OR_RETURN(std::uint64_t b, Field(*acct, "pk_acct", k, "bal"));
    s.bal.push_back(b);
  }
  VYKE_ASSIGN_OR_RETURN(s.n, Field(*meta, "pk_meta", 1, "n"));
  return s;
}

bool Expired(const Error& e) { return e.Chain().find(core::ErrSnapshotExpired.text) != std::string::npos; }

// The writer: `commits` transfers (0: until killed), each commit's number written to `report`.
int RunWriter(const std::string& path, int commits, std::size_t hold_pages, int report) {
  DBOptions o;
  o.reader_hold_pages = hold_pages;
  o.lock_wait = std::chrono::seconds(20);
  auto db = DB::Open(path, o);
  if (!db) {
    std::fprintf(stderr, "writer: %s\n", db.error().Chain().c_str());
    return 1;
  }
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  auto first = ReadState(**db);
  if (!first) return 1;
  std::uint64_t n = first->n;
  for (int i = 0; commits == 0 || i < commits; ++i) {
    {
      core::OpScope scope((*db)->gate());
      core::Table* acct = (*db)->FindTable("acct");
      core::Table* meta = (*db)->FindTable("meta");
      const std::uint64_t a = 1 + rng() % kAccounts, b = 1 + (a + rng() % (kAccounts - 1)) % kAccounts;
      auto ba = Field(*acct, "pk_acct", a, "bal");
      auto bb = Field(*acct, "pk_acct", b, "bal");
      if (!ba || !bb) return 1;
      if (*ba > 0) {
        std::vector<core::FieldValue> va = {{"bal", *ba - 1}, {"pad", std::string("account")}};
        std::vector<core::FieldValue> vb = {{"bal", *bb + 1}, {"pad", std::string("account")}};
        if (!acct->UpdateRow("pk_acct", BE64(a), va) || !acct->UpdateRow("pk_acct", BE64(b), vb)) {
          return 1;
        }
      }
      std::vector<core::FieldValue> vn = {{"n", ++n}};
      if (!meta->UpdateRow("pk_meta", BE64(1), vn)) return 1;
    }
    if (Status st = (*db)->Commit(); !st) {
      std::fprintf(stderr, "writer: commit: %s\n", st.error().Chain().c_str());
      return 1;
    }
    if (report >= 0 && ::write(report, &n, sizeof n) != sizeof n) return 1;
  }
  return (*db)->Close() ? 0 : 1;
}

// A reader: opens, reads its state twice, checks it, closes; again until `stop` exists.
// Returns 0, or 1 after saying what was wrong; `expiries` counts the expired states.
int RunReader(const std::string& path, const std::filesystem::path& stop, bool may_expire) {
  std::uint64_t last = 0;
  int expired = 0, states = 0;
  while (!std::filesystem::exists(stop) || states == 0) {
    DBOptions o;
    o.read_only = true;
    auto db = DB::Open(path, o);
    if (!db && Expired(db.error())) {  // the open's own reads met a forced write home
      ++expired;
      continue;
    }
    if (!db) {
      std::fprintf(stderr, "reader: open: %s\n", db.error().Chain().c_str());
      return 1;
    }
    auto a = ReadState(**db);
    auto b = a ? ReadState(**db) : a;
    if (!a || !b) {
      const Error& e = !a ? a.error() : b.error();
      if (!Expired(e)) {
        std::fprintf(stderr, "reader: read: %s\n", e.Chain().c_str());
        return 1;
      }
      ++expired;
      continue;
    }
    ++states;
    if (a->bal != b->bal || a->n != b->n) {
      std::fprintf(stderr, "reader: the state moved inside one handle (%llu, %llu)\n",
                   static_cast<unsigned long long>(a->n), static_cast<unsigned long long>(b->n));
      return 1;
    }
    if (a->Sum() != kTotal || a->n < last) {
      std::fprintf(stderr, "reader: state %llu sums to %llu after state %llu\n",
                   static_cast<unsigned long long>(a->n),
                   static_cast<unsigned long long>(a->Sum()), static_cast<unsigned long long>(last));
      return 1;
    }
    last = a->n;
  }
  if (expired > 0 && !may_expire) {
    std::fprintf(stderr, "reader: %d states expired under a writer that had no cause to\n", expired);
    return 1;
  }
  return 0;
}

// Holds one state from before the writer starts to after it ends: it must read the same, or,
// when the writer had to write home (a small bound), expire. The smallest cache (16 pages, fewer
// than the state has) makes it read the file again.
int RunOldReader(const std::string& path, const std::filesystem::path& started,
                 const std::filesystem::path& stop, bool expect_expiry) {
  DBOptions o;
  o.read_only = true;
  o.cache_capacity = 2;
  auto db = DB::Open(path, o);
  if (!db) return 1;
  auto before = ReadState(**db);
  if (!before) return 1;
  std::ofstream(started.string()) << "x";
  while (!std::filesystem::exists(stop)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto after = ReadState(**db);
  if (!after) {
    if (Expired(after.error()) && expect_expiry) return 0;
    std::fprintf(stderr, "old reader: %s\n", after.error().Chain().c_str());
    return 1;
  }
  if (expect_expiry) {
    std::fprintf(stderr, "old reader: the writer wrote home past the bound, yet it read on\n");
    return 1;
  }
  if (after->bal != before->bal || after->n != before->n) {
    std::fprintf(stderr, "old reader: its state moved\n");
    return 1;
  }
  return 0;
}

template <class F>
pid_t Spawn(F body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void WaitFor(const std::filesystem::path& p) {
  while (!std::filesystem::exists(p)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The sum of the balances in `vyke dump FILE acct --format csv`.
std::uint64_t DumpedSum(const std::string& csv) {
  std::vector<std::string> lines = Lines(csv);
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t c1 = lines[i].find(',');
    std::size_t c2 = lines[i].find(',', c1 + 1);
    sum += std::stoull(lines[i].substr(c1 + 1, c2 - c1 - 1));
  }
  return sum;
}

// The log the header at offset 0 names (0: none).
std::uint32_t NamedLog(const std::filesystem::path& path) {
  std::string bytes = FileBytes(path);
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[56])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[57])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[58])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[59])) << 24;
}

// Readers and the tool beside a running writer; with a bound of 2 pending pages the writer
// writes home under live readers, so states may expire (and the long-held one must).
TEST(ReaderProcesses, ReadWholeCommitsThatNeverMoveBesideAWriter) {
  struct Case {
    const char* name;
    std::size_t hold_pages;
    bool forced;
  } cases[] = {{"pending logs", core::DefaultReaderHoldPages, false},
               {"forced writes home", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::filesystem::path db = dir.path() / "live.vyke";
    BuildAccounts(db);
    const std::filesystem::path stop = dir.path() / "stop", started = dir.path() / "started";
    pid_t old = Spawn([&] { return RunOldReader(db.string(), started, stop, c.forced); });
    WaitFor(started);
    pid_t writer = Spawn([&] { return RunWriter(db.string(), 400, c.hold_pages, -1); });
    std::vector<pid_t> readers;
    for (int i = 0; i < 3; ++i) {
      readers.push_back(Spawn([&] { return RunReader(db.string(), stop, c.forced); }));
    }
    // The tool on the live file, while the writer commits.
    // Only an expired state may stop a command, and only under forced writes home.
    auto ran = [&](const ProgramRun& run) {
      if (run.exit_status == 0) return true;
      EXPECT_TRUE(c.forced) << run.out << run.err;
      EXPECT_NE(run.err.find("expired"), std::string::npos) << run.err;
      return false;
    };
    for (int round = 0; round < 3; ++round) {
      ProgramRun dump = Vyke(dir.path(), "dump live.vyke acct --format csv");
      if (ran(dump)) EXPECT_EQ(DumpedSum(dump.out), kTotal);
      ran(Vyke(dir.path(), "check live.vyke"));
      ran(Vyke(dir.path(), "info live.vyke"));
      const std::string copy = "copy" + std::to_string(round) + ".vyke";
      if (!ran(Vyke(dir.path(), "backup live.vyke " + copy))) continue;
      EXPECT_EQ(Vyke(dir.path(), "check " + copy).exit_status, 0);
      EXPECT_EQ(DumpedSum(Vyke(dir.path(), "dump " + copy + " acct --format csv").out), kTotal);
    }
    EXPECT_EQ(Wait(writer), 0);
    std::ofstream(stop.string()) << "x";
    for (pid_t r : readers) EXPECT_EQ(Wait(r), 0);
    EXPECT_EQ(Wait(old), 0);
    DBOptions o;
    o.read_only = true;
    auto final_db = DB::Open(db.string(), o);
    ASSERT_TRUE(final_db.has_value()) << final_db.error().Chain();
    auto s = ReadState(**final_db);
    ASSERT_TRUE(s.has_value()) << s.error().Chain();
    EXPECT_EQ(s->n, 400u);
    EXPECT_EQ(s->Sum(), kTotal);
  }
}

// A live reader keeps the writer's commits pending in the file (the header names a log); a
// second writer, in any process, is refused (or waits); once the reader is killed the next
// commit writes home.
TEST(ReaderProcesses, AKilledReaderFreesTheWriterAndWritersStayExclusive) {
  ScratchDir dir;
  const std::filesystem::path db = dir.path() / "live.vyke";
  BuildAccounts(db);
  const std::filesystem::path started = dir.path() / "started", never = dir.path() / "never";
  pid_t reader = Spawn([&] { return RunOldReader(db.string(), started, never, false); });
  WaitFor(started);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t writer = Spawn([&] {
    ::close(pipe_fds[0]);
    return RunWriter(db.string(), 0, core::DefaultReaderHoldPages, pipe_fds[1]);
  });
  ::close(pipe_fds[1]);
  std::uint64_t n = 0;
  ASSERT_EQ(::read(pipe_fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
  EXPECT_NE(NamedLog(db), 0u) << "a commit under a live reader leaves its log pending";

  for (const char* cmd : {"compact live.vyke", "compact live.vyke --wait 0.05",
                          "import live.vyke meta --columns 'n:8byte' --csv none.csv"}) {
    ProgramRun run = Vyke(dir.path(), cmd);
    EXPECT_EQ(run.exit_status, 2) << cmd;
    EXPECT_NE(run.err.find("database is locked"), std::string::npos) << cmd << ": " << run.err;
  }
  ::kill(reader, SIGKILL);
  Wait(reader);
  ::kill(writer, SIGKILL);
  Wait(writer);
  ::close(pipe_fds[0]);

  // The next writer recovers the file with every acknowledged commit; with no reader live its
  // commit goes home, and a compact waiting for it goes through once it closes.
  auto w = DB::Open(db.string());
  ASSERT_TRUE(w.has_value()) << w.error().Chain();
  (*w)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto s = ReadState(**w);
  ASSERT_TRUE(s.has_value()) << s.error().Chain();
  EXPECT_GE(s->n, n);
  EXPECT_EQ(s->Sum(), kTotal);
  {
    core::OpScope scope((*w)->gate());
    std::vector<core::FieldValue> vn = {{"n", s->n + 1}};
    ASSERT_OK((*w)->FindTable("meta")->UpdateRow("pk_meta", BE64(1), vn));
  }
  ASSERT_OK((*w)->Commit());
  EXPECT_EQ(NamedLog(db), 0u);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_OK((*w)->Close());
  });
  ProgramRun compact = Vyke(dir.path(), "compact live.vyke --wait 60");
  closer.join();
  EXPECT_EQ(compact.exit_status, 0) << compact.err;
  EXPECT_EQ(Vyke(dir.path(), "check live.vyke").exit_status, 0);
}

// Writers and readers killed at random moments: the file, its locks and the counter file stay
// usable, and no acknowledged commit is lost.
TEST(ReaderProcesses, KilledWritersAndReadersLoseNoCommit) {
  ScratchDir dir;
  const std::filesystem::path db = dir.path() / "live.vyke";
  BuildAccounts(db);
  std::mt19937 rng(20261217);
  std::uint64_t acknowledged = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::filesystem::path stop = dir.path() / ("stop" + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A small bound in odd rounds: killed in the middle of writes home forced by the bound too.
    const std::size_t hold = round % 2 == 1 ? 3 : core::DefaultReaderHoldPages;
    pid_t writer = Spawn([&] {
      ::close(pipe_fds[0]);
      return RunWriter(db.string(), 0, hold, pipe_fds[1]);
    });
    ::close(pipe_fds[1]);
    std::vector<pid_t> readers;
    for (int i = 0; i < 2; ++i) {
      readers.push_back(Spawn([&] { return RunReader(db.string(), stop, true); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
    ::kill(readers[0], SIGKILL);  // a reader dies holding its state
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
    ::kill(writer, SIGKILL);
    EXPECT_EQ(Wait(writer), 128 + SIGKILL);
    for (std::uint64_t n; ::read(pipe_fds[0], &n, sizeof n) == sizeof n;) acknowledged = n;
    ::close(pipe_fds[0]);
    // The surviving reader goes on reading whole states of a file whose writer died.
    std::ofstream(stop.string()) << "x";
    Wait(readers[0]);
    EXPECT_EQ(Wait(readers[1]), 0);
  }
  auto w = DB::Open(db.string());
  ASSERT_TRUE(w.has_value()) << w.error().Chain();
  auto s = ReadState(**w);
  ASSERT_TRUE(s.has_value()) << s.error().Chain();
  EXPECT_GE(s->n, acknowledged);
  EXPECT_GT(acknowledged, 0u);
  EXPECT_EQ(s->Sum(), kTotal);
  ASSERT_OK((*w)->Close());
  ProgramRun check = Vyke(dir.path(), "check live.vyke");
  EXPECT_EQ(check.exit_status, 0) << check.out;
}

}  // namespace
}  // namespace vyke::testing
