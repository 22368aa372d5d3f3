// The kill soak's two halves (scripts/kill_soak.sh drives them):
//
//   kill_soak init DB
//       creates DB with the mixed workload's table.
//   kill_soak work DB JOURNAL SEED DELAY_US THRESHOLD
//       runs the mixed workload (support/mixed_workload.h) on DB for ever, with the automatic
//       commit DELAY_US microseconds after the last write, threshold commits at THRESHOLD dirty
//       pages and now and then an explicit commit. After every commit has returned it appends
//       "STEPS TXN DIGEST" to JOURNAL and syncs it: the number of workload steps done, the
//       header's next transaction id, and a digest of the content that commit made durable.
//   kill_soak verify DB START JOURNAL SEED
//       after the worker was killed: reopens DB (recovering it), runs the structural check, and
//       replays the workload from START (a copy of DB taken before the worker began) in memory
//       with the same seed. Every journaled digest must be the replay's content after that many
//       steps, and DB's content the last journaled one or a later step's (a commit that returned
//       just before the kill, or was cut by it). Every page the check finds unreferenced must be
//       a leftover log page or a free-page image: the spares of the killed handle's log (a kill
//       leaks those by design) and nothing else. Prints one "ok ..." line, or what is wrong and
//       exits 1.
//
// The workload is deterministic given the file it starts from and the seed, and commits never
// change the content, so the replay meets every state the worker could have committed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/engine_state.h"
#include "support/mem_fs.h"
#include "support/mixed_workload.h"

namespace vyke {
namespace {

using core::DB;
using testing::MixedWorkload;

// How many steps past the last journaled commit the verifier looks for the file's content.
constexpr std::uint64_t kMaxStepsPastJournal = 20000;

std::uint64_t Digest(const std::string& s) {  // FNV-1a
  std::uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::uint64_t ContentDigest(DB& db) { return Digest(testing::Content(db, testing::NextKey::kOmit)); }

int Fail(const std::string& what) {
  std::fprintf(stderr, "kill_soak: %s\n", what.c_str());
  return 1;
}

int Init(const std::string& path) {
  auto db = DB::Open(path);
  if (!db) return Fail("open: " + db.error().Chain());
  Status st = MixedWorkload::Create(**db);
  if (st) st = (*db)->Close();
  return st ? 0 : Fail("create: " + st.error().Chain());
}

bool Acceptable(const MixedWorkload::Outcome& o) {
  return o.status || o.status.error().Is(core::ErrNotFound) ||
         o.status.error().Is(core::ErrFieldNotFound);
}

int Work(const std::string& path, const std::string& journal, std::uint64_t seed,
         long delay_us, int threshold) {
  auto db = DB::Open(path, {.dirty_threshold = threshold});
  if (!db) return Fail("open: " + db.error().Chain());
  core::Table* t = (*db)->FindTable(MixedWorkload::kTable);
  if (t == nullptr) return Fail("no table");
  const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return Fail("cannot open the journal");
  (*db)->SetAutoCommitDelay(std::chrono::microseconds(delay_us));
  MixedWorkload work(seed);
  std::mt19937_64 pace(seed ^ 0x9e3779b97f4a7c15ull);  // apart from the workload's own
  std::uint64_t txn = 0;
  {
    core::OpScope scope((*db)->gate());
    txn = (*db)->header().NextTxnID;
  }
  for (std::uint64_t steps = 0;; ++steps) {
    {
      // Holding the gate: no commit runs, and any that ran since the last step took exactly the
      // content after `steps` steps.
      core::OpScope scope((*db)->gate());
      if ((*db)->pager().failure()) return Fail("commit failed: " + (*db)->pager().failure()->Chain());
      if ((*db)->header().NextTxnID != txn) {
        txn = (*db)->header().NextTxnID;
        char line[96];
        const int n = std::snprintf(line, sizeof line, "%llu %llu %016llx\n",
                                    static_cast<unsigned long long>(steps),
                                    static_cast<unsigned long long>(txn),
                                    static_cast<unsigned long long>(ContentDigest(**db)));
        if (::write(fd, line, static_cast<std::size_t>(n)) != n || ::fsync(fd) != 0) {
          return Fail("cannot write the journal");
        }
      }
    }
    MixedWorkload::Outcome o = work.Step(*t);
    if (!Acceptable(o)) return Fail("step " + std::to_string(steps) + ": " + o.status.error().Chain());
    const std::uint64_t p = pace() % 64;
    if (p == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(2 * delay_us));  // the timer fires
    } else if (p == 1) {
      Status st = (*db)->Commit();
      if (!st) return Fail("commit: " + st.error().Chain());
    }
  }
}

struct Entry {
  std::uint64_t steps, txn, digest;
};

// The journal's complete lines (a line the kill cut short was never synced: its commit counts as
// not journaled).
std::vector<Entry> ReadJournal(const std::string& path) {
  std::vector<Entry> out;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::istringstream line(text.substr(at, nl - at));
    Entry e{};
    line >> e.steps >> e.txn >> std::hex >> e.digest;
    if (line) out.push_back(e);
  }
  return out;
}

// "" when every unreferenced page the check counted is a log page or a free-page image (the
// summary line "unreferenced N (kind n, ...)"); `count` receives N.
std::string UnexpectedUnreferenced(const std::string& report, std::uint64_t* count) {
  const std::string key = "  unreferenced ";
  const std::size_t at = report.find(key);
  if (at == std::string::npos) return "no unreferenced count in the check's summary";
  const std::size_t eol = report.find('\n', at);
  const std::string line = report.substr(at + key.size(), eol - at - key.size());
  *count = std::strtoull(line.c_str(), nullptr, 10);
  if (*count == 0) return "";
  const std::size_t open = line.find(" (");
  const std::size_t close = line.find(')', open);
  std::istringstream kinds(line.substr(open + 2, close - open - 2));
  std::string part;
  while (std::getline(kinds, part, ',')) {
    if (!part.empty() && part[0] == ' ') part.erase(0, 1);
    const std::string kind = part.substr(0, part.rfind(' '));
    if (kind != "log" && kind != "zero/untyped") return "unreferenced pages that no log left: " + line;
  }
  return "";
}

int Verify(const std::string& path, const std::string& start, const std::string& journal,
           std::uint64_t seed) {
  std::uint64_t found = 0, unreferenced = 0;
  {
    auto db = DB::Open(path);
    if (!db) return Fail("reopen: " + db.error().Chain());
    found = ContentDigest(**db);
    testing::CheckRun check = testing::RunCheck(**db, std::filesystem::file_size(path));
    if (check.problems != 0) return Fail("check:\n" + check.text);
    const std::string leak = UnexpectedUnreferenced(check.text, &unreferenced);
    if (!leak.empty()) return Fail(leak);
    Status closed = (*db)->Close();
    if (!closed) return Fail("close: " + closed.error().Chain());
  }

  const std::vector<Entry> entries = ReadJournal(journal);
  testing::MemFileSystem mem;
  {
    std::ifstream in(start, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* b = reinterpret_cast<const std::byte*>(bytes.data());
    mem.SetBytes("db", core::Bytes(b, b + bytes.size()));
  }
  auto replay = DB::Open("db", {.fs = &mem, .dirty_threshold = 0});
  if (!replay) return Fail("replay open: " + replay.error().Chain());
  (*replay)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  core::Table* t = (*replay)->FindTable(MixedWorkload::kTable);
  if (t == nullptr) return Fail("replay: no table");
  MixedWorkload work(seed);
  std::uint64_t steps = 0;
  auto advance = [&](std::uint64_t to) {
    for (; steps < to; ++steps) {
      if (!Acceptable(work.Step(*t))) return false;
    }
    return true;
  };
  for (const Entry& e : entries) {
    if (!advance(e.steps)) return Fail("replay failed before step " + std::to_string(e.steps));
    if (ContentDigest(**replay) != e.digest) {
      return Fail("journaled commit at step " + std::to_string(e.steps) +
                  " is not the replayed content");
    }
  }
  const std::uint64_t last = steps;
  for (std::uint64_t d = ContentDigest(**replay); d != found; d = ContentDigest(**replay)) {
    if (steps >= last + kMaxStepsPastJournal || !advance(steps + 1)) {
      return Fail("the reopened content is neither the last journaled commit (step " +
                  std::to_string(last) + ") nor any later state within " +
                  std::to_string(kMaxStepsPastJournal) + " steps: committed work was lost");
    }
  }
  std::printf("ok commits=%zu steps=%llu ahead=%llu unreferenced=%llu\n", entries.size(),
              static_cast<unsigned long long>(last),
              static_cast<unsigned long long>(steps - last),
              static_cast<unsigned long long>(unreferenced));
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kill_soak init DB\n"
               "       kill_soak work DB JOURNAL SEED DELAY_US THRESHOLD\n"
               "       kill_soak verify DB START JOURNAL SEED\n");
  return 2;
}

}  // namespace
}  // namespace vyke

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "init") return vyke::Init(a[1]);
  if (a.size() == 6 && a[0] == "work") {
    return vyke::Work(a[1], a[2], std::strtoull(a[3].c_str(), nullptr, 10),
                      std::strtol(a[4].c_str(), nullptr, 10), std::atoi(a[5].c_str()));
  }
  if (a.size() == 5 && a[0] == "verify") {
    return vyke::Verify(a[1], a[2], a[3], std::strtoull(a[4].c_str(), nullptr, 10));
  }
  return vyke::Usage();
}
