// The event-service workload: a time-series table of events (one every 43 ms, 1,000 sources, 16
// kinds, an integer value and a 24-byte text) with a compose index on (source, kind) and an index
// on value, a table of sources with an index on name, and the queries such a service runs. Each
// engine runs it inside a child process and reports back its phase times, its peak memory per
// phase and its answers, which the parent compares between engines.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace events {

enum Phase {
  kIngest,            // N events in batches of 10,000, a commit after each
  kSourceKind,        // source = s AND kind = k, 20 pairs
  kSourceKindWindow,  // the same 20 pairs inside a 1-hour window each
  kTopValue,          // the 10 events of highest value
  kValueCount,        // count of value >= kValueFloor
  kByName,            // a source found by name, then its events
  kOrCount,           // (kind = 3 OR kind = 4) AND source < 10, count
  kWindowCount,       // a 10-minute window, count
  kUpdate,            // 1,000 x (find by time stamp + update of value), then a commit
  kDelete,            // 1,000 deletes by time stamp, then a commit
  kPhaseCount
};

inline constexpr const char* kPhaseNames[kPhaseCount] = {
    "ingest",         "source+kind x20",  "+1h window x20", "top 10 by value", "value>=999000",
    "source by name", "kind 3|4, src<10", "10-min window",  "1000 upd+commit", "1000 del+commit"};

inline constexpr std::uint64_t kBatch = 10000;
inline constexpr std::uint64_t kStartMs = 1'700'000'000'000;  // the first event's time stamp
inline constexpr std::uint64_t kStepMs = 43;
inline constexpr std::int64_t kSources = 1000;  // source ids 1..1000, the sources' row keys
inline constexpr std::int64_t kKinds = 16;
inline constexpr std::int64_t kValues = 1'000'000;  // values 0..999,999
inline constexpr std::int64_t kValueFloor = 999'000;
inline constexpr std::int64_t kOrSourceBelow = 10;
inline constexpr int kPairs = 20;
inline constexpr std::uint64_t kHourMs = 3'600'000;
inline constexpr std::uint64_t kTenMinutesMs = 600'000;
inline constexpr int kChanged = 1000;  // rows updated, then rows deleted
inline constexpr int kTop = 10;
inline constexpr std::size_t kTextBytes = 24;

inline std::uint64_t Mix(std::uint64_t z) {  // splitmix64's finaliser
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Event i (0-based), the same for every engine.
struct Event {
  std::uint64_t ts = 0;
  std::int64_t source = 0;
  std::int64_t kind = 0;
  std::int64_t value = 0;
  char text[kTextBytes + 1] = {};
};
inline void EventOf(std::uint64_t i, Event& e) {
  const std::uint64_t h = Mix(i * 0x9e3779b97f4a7c15ULL + 1);
  e.ts = kStartMs + kStepMs * i;
  e.source = 1 + static_cast<std::int64_t>(h % kSources);
  e.kind = static_cast<std::int64_t>((h >> 20) % kKinds);
  e.value = static_cast<std::int64_t>((h >> 32) % kValues);
  std::snprintf(e.text, sizeof e.text, "evt-%020" PRIu64, Mix(h));
}
inline std::uint64_t TsOf(std::uint64_t i) { return kStartMs + kStepMs * i; }

// Source id's name: "source-0001" ... "source-1000".
inline std::string SourceName(std::int64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "source-%04" PRId64, id);
  return buf;
}
inline constexpr std::int64_t kNamedSource = 38;

// The 20 (source, kind) pairs, and the 1-hour windows [from, from + 1 h) spread over the events.
struct Pair {
  std::int64_t source, kind;
  std::uint64_t from;
};
inline std::vector<Pair> Pairs(std::uint64_t n) {
  std::vector<Pair> pairs;
  const std::uint64_t span = kStepMs * n;
  for (int j = 0; j < kPairs; ++j) {
    pairs.push_back({1 + (j * 37 + 37) % kSources, j % kKinds,
                     kStartMs + span / kPairs * static_cast<std::uint64_t>(j)});
  }
  return pairs;
}
inline std::uint64_t WindowFrom(std::uint64_t n) { return kStartMs + kStepMs * (n / 2); }

// The events updated and deleted: 1,000 distinct indexes each, the deleted ones apart from the
// updated ones.
inline std::vector<std::uint64_t> Changed(std::uint64_t n, std::uint64_t offset) {
  std::vector<std::uint64_t> out;
  const std::uint64_t stride = n / kChanged;
  for (std::uint64_t j = 0; j < kChanged; ++j) out.push_back(j * stride + offset % stride);
  return out;
}
inline std::vector<std::uint64_t> Updated(std::uint64_t n) { return Changed(n, 3); }
inline std::vector<std::uint64_t> Deleted(std::uint64_t n) { return Changed(n, 7); }

// What a query answered: its row count and a digest of its rows. A digest of rows in no defined
// order is a sum (any order gives it); an ordered answer folds in sequence.
struct Answer {
  std::uint64_t rows = 0;
  std::uint64_t digest = 0;
};
inline std::uint64_t RowHash(std::uint64_t ts, std::int64_t source, std::int64_t kind,
                             std::int64_t value, std::string_view text) {
  std::uint64_t h = Mix(ts);
  h = Mix(h ^ static_cast<std::uint64_t>(source));
  h = Mix(h ^ static_cast<std::uint64_t>(kind));
  h = Mix(h ^ static_cast<std::uint64_t>(value));
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return Mix(h);
}
inline void AddRow(Answer& a, std::uint64_t ts, std::int64_t source, std::int64_t kind,
                   std::int64_t value, std::string_view text) {
  ++a.rows;
  a.digest += RowHash(ts, source, kind, value, text);
}
inline void AddCount(Answer& a, std::int64_t count) {
  a.rows += static_cast<std::uint64_t>(count);
  a.digest = Mix(a.digest ^ static_cast<std::uint64_t>(count));
}
// A figure that checks the phase's effect without being its row count.
inline void AddCheck(Answer& a, std::int64_t figure) {
  a.digest = Mix(a.digest ^ static_cast<std::uint64_t>(figure));
}

// The top rows by value, highest first, as the engine returned them: their values in order, and
// the rows whose value is above the last one's (rows tied with the last may be any of the tied
// ones, in any order: engines choose differently).
struct TopRow {
  std::uint64_t hash;
  std::int64_t value;
};
inline Answer TopAnswer(const std::vector<TopRow>& rows) {
  Answer a;
  a.rows = rows.size();
  for (const TopRow& r : rows) a.digest = Mix(a.digest ^ static_cast<std::uint64_t>(r.value));
  for (const TopRow& r : rows) {
    if (r.value > rows.back().value) a.digest += r.hash;
  }
  return a;
}

// What a child writes into its pipe: a plain struct, read back whole by the parent.
struct Outcome {
  double seconds[kPhaseCount] = {};
  double cpu_seconds[kPhaseCount] = {};  // the child's user + system time in the phase
  double peak_mib[kPhaseCount] = {};     // the child's peak resident memory in the phase
  Answer answers[kPhaseCount] = {};
  std::int64_t file_bytes = 0;  // the database's files at the end
};

struct Config {
  std::uint64_t events = 2'000'000;
  std::string dir;       // where the database files go
  bool explain = false;  // vyke prints its plan for each query
};

using Clock = std::chrono::steady_clock;

inline double CpuSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The process's peak resident set since the last ResetPeak, in MiB (VmHWM).
inline double PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
// Writing 5 to clear_refs resets VmHWM to the current resident set, so each phase reports its own
// peak rather than the largest of the phases before it.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Times consecutive phases: Lap(out, phase) stores the wall and CPU seconds and the peak memory
// since the previous lap; Lap() starts a new one without storing (work that is not part of a
// phase, such as checking an answer).
class Laps {
 public:
  Laps() { Lap(); }
  void Lap(Outcome& out, Phase phase) {
    const auto now = Clock::now();
    const double cpu = CpuSeconds();
    out.seconds[phase] = std::chrono::duration<double>(now - last_).count();
    out.cpu_seconds[phase] = cpu - last_cpu_;
    out.peak_mib[phase] = PeakMiB();
    Lap();
  }
  void Lap() {
    ResetPeak();
    last_ = Clock::now();
    last_cpu_ = CpuSeconds();
  }

 private:
  Clock::time_point last_;
  double last_cpu_ = 0;
};

// Prints the message and ends the child with exit code 2: a failed call makes the engine's
// figures meaningless, so the parent reports none.
[[noreturn]] void Fail(const std::string& what);
inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

inline std::int64_t FileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// The engines' runners: each runs every phase on a fresh database under config.dir, fills `out`
// and removes its files.
void RunVyke(const Config& config, Outcome& out);
void RunSqlite(const Config& config, Outcome& out);

}  // namespace events
