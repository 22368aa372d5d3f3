// The side-by-side workload: the phases of the integrity program, run on one engine inside a
// child process, and what the child reports back to the parent (phase times, file size, or the
// first wrong answer). Each engine's runner lives in its own file (run_*.cc).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../bench_common.h"

namespace peers {

enum Phase {
  kInsert,         // N rows, nothing committed yet (vyke commits on its own past the dirty limit)
  kCommit,         // makes the N rows durable
  kSampleLookups,  // the integrity program's 8 keys
  kRandomLookups,  // 100,000 keys drawn from 1..N with a fixed seed
  kFullScan,       // every row into a typed record
  kAgeScan,        // WHERE Age = 25 without an index, records materialised
  kScoreScan,      // WHERE Score = 500 without an index
  kIndexBuild,     // secondary indexes on Age and Score, filled and committed
  kAgeIndexed,     // WHERE Age = 25 through the index
  kScoreIndexed,   // WHERE Score = 500 through the index
  kUpdate,         // read row 500, set Dept, write it back, commit
  kDelete,         // delete row 999, commit
  kCount,          // the number of rows
  kClose,          // close the database
  kReopen,         // open again and find row 1
  kPhaseCount
};

inline constexpr const char* kPhaseNames[kPhaseCount] = {
    "insert",        "commit",         "8 lookups",   "100k lookups", "full scan",
    "Age=25 scan",   "Score=500 scan", "index build", "Age=25 index", "Score=500 index",
    "update+commit", "delete+commit",  "count",       "close",        "reopen+lookup"};

inline constexpr std::uint64_t kRandomLookupCount = 100000;
inline constexpr std::uint64_t kSampleKeys[] = {1,      100,    1000,   10000,
                                                100000, 500000, 999999, 1000000};
inline constexpr std::uint64_t kUpdatedKey = 500;
inline constexpr std::uint64_t kDeletedKey = 999;

// What a child writes into its pipe: a plain struct, read back whole by the parent.
struct Outcome {
  double seconds[kPhaseCount] = {};
  double cpu_seconds[kPhaseCount] = {};  // the child's user + system time in the phase
  std::int64_t file_bytes = 0;           // the database's files after close
};

struct Config {
  std::uint64_t rows = 1000000;
  std::string dir;  // where the database files go
};

using Clock = std::chrono::steady_clock;

// The process's CPU time (user + system, every thread) in seconds.
inline double CpuSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times consecutive phases: Lap(out, phase) stores the wall and CPU seconds since the previous
// lap; Lap() starts a new one without storing (work that is not part of a phase).
class Laps {
 public:
  Laps() : last_(Clock::now()), last_cpu_(CpuSeconds()) {}
  void Lap(Outcome& out, Phase phase) {
    const auto now = Clock::now();
    const double cpu = CpuSeconds();
    out.seconds[phase] = std::chrono::duration<double>(now - last_).count();
    out.cpu_seconds[phase] = cpu - last_cpu_;
    last_ = now;
    last_cpu_ = cpu;
  }
  void Lap() {
    last_ = Clock::now();
    last_cpu_ = CpuSeconds();
  }

 private:
  Clock::time_point last_;
  double last_cpu_;
};

// Prints the message and ends the child with exit code 2: a wrong answer makes the engine's
// figures meaningless, so the parent reports none.
[[noreturn]] void Fail(const std::string& what);
// A literal message costs nothing until it is needed: the scans check every row.
inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}
inline void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

// Row i's values, the same for every engine.
inline vyke_bench::Record RowOf(std::uint64_t i) {
  vyke_bench::Record r;
  vyke_bench::FillRow(r, i);
  r.ID = i;
  return r;
}
inline std::string NameOf(std::uint64_t i) { return RowOf(i).Name; }

// The 8 sample keys, each capped at N (smaller runs keep the phase's shape).
inline std::vector<std::uint64_t> SampleKeys(std::uint64_t rows) {
  std::vector<std::uint64_t> keys;
  for (std::uint64_t k : kSampleKeys) keys.push_back(k < rows ? k : rows);
  return keys;
}

// 100,000 keys in 1..N from a fixed seed (splitmix64), the same sequence for every engine.
inline std::vector<std::uint64_t> RandomKeys(std::uint64_t rows) {
  std::vector<std::uint64_t> keys(kRandomLookupCount);
  std::uint64_t s = 0x5eed;
  for (auto& k : keys) {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    k = (z ^ (z >> 31)) % rows + 1;
  }
  return keys;
}

// Rows of 1..N with Age = 25 (i mod 50 = 5) and with Score = 500 (i mod 1000 = 500).
inline std::uint64_t ExpectedAge25(std::uint64_t rows) { return rows / 50 + (rows % 50 >= 5); }
inline std::uint64_t ExpectedScore500(std::uint64_t rows) {
  return rows / 1000 + (rows % 1000 >= 500);
}

inline std::int64_t FileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// The engines' runners: each runs every phase on a fresh database under config.dir, checks every
// answer, fills `out` and removes its files.
void RunVyke(const Config& config, Outcome& out);
void RunSqlite(const Config& config, Outcome& out);
void RunLmdb(const Config& config, Outcome& out);

}  // namespace peers
