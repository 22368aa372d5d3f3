// bench_events: an event service's table and queries on vyke and SQLite, side by side.
//
//   bench_events [--events N] [--rounds R] [--dir DIR]
//
// N events (default 2,000,000) go into a time-series table in batches of 10,000 with a commit
// each; then each query of the service runs (workload.h lists them). Each round runs both engines
// once, in turn (vyke, SQLite, vyke, ...), each in a child process of its own, so no engine
// inherits another's cache or memory. Every answer (row count and a digest of the rows) must be
// the same for every engine in every round: a mismatch ends the benchmark with the answers and no
// figures. Printed: vyke's plan for each query (first round), then per phase the median over the
// rounds of wall time and CPU time with the ratio vyke/SQLite (below 1: vyke is faster), and the
// largest peak resident memory of each engine in the phase (VmHWM, reset at the phase's start).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../peer_support.h"
#include "workload.h"

namespace events {

void Fail(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "bench_events: failure: %s\n", what.c_str());
  std::_Exit(2);
}

namespace {

struct Engine {
  const char* name;
  void (*run)(const Config&, Outcome&);
};
constexpr Engine kEngines[] = {{"vyke", RunVyke}, {"sqlite", RunSqlite}};
constexpr int kEngineCount = static_cast<int>(std::size(kEngines));

// Runs `engine` in a child; false when the child failed (its message is on stderr).
bool RunChild(const Engine& engine, const Config& config, Outcome& outcome) {
  return vyke_bench::RunInChild([&](Outcome& out) { engine.run(config, out); }, outcome);
}

double MedianOf(const std::vector<Outcome>& runs, double (Outcome::*figures)[kPhaseCount],
                int phase) {
  std::vector<double> v;
  for (const Outcome& r : runs) v.push_back((r.*figures)[phase]);
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double MaxOf(const std::vector<Outcome>& runs, int phase) {
  double most = 0;
  for (const Outcome& r : runs) most = std::max(most, r.peak_mib[phase]);
  return most;
}

std::string Seconds(double s) {
  char buf[32];
  if (s < 0.01) {
    std::snprintf(buf, sizeof buf, "%.3f ms", s * 1e3);
  } else if (s < 10) {
    std::snprintf(buf, sizeof buf, "%.1f ms", s * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f s", s);
  }
  return buf;
}

// Fails the benchmark when `run`'s answers differ from `first`'s.
void CompareAnswers(const Outcome& first, const char* first_name, const Outcome& run,
                    const char* name, int round) {
  bool same = true;
  for (int p = 0; p < kPhaseCount; ++p) {
    const Answer& a = first.answers[p];
    const Answer& b = run.answers[p];
    if (a.rows == b.rows && a.digest == b.digest) continue;
    same = false;
    std::fprintf(stderr,
                 "bench_events: ANSWERS DIFFER in round %d, %s: %s %llu rows (digest %016llx), "
                 "%s %llu rows (digest %016llx)\n",
                 round, kPhaseNames[p], first_name, static_cast<unsigned long long>(a.rows),
                 static_cast<unsigned long long>(a.digest), name,
                 static_cast<unsigned long long>(b.rows),
                 static_cast<unsigned long long>(b.digest));
  }
  if (!same) std::exit(1);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: bench_events [--events N] [--rounds R] [--dir DIR]\n");
  std::exit(1);
}

}  // namespace
}  // namespace events

int main(int argc, char** argv) {
  using namespace events;
  Config config;
  config.dir = ".";
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (a == "--events") {
      config.events = std::strtoull(v, nullptr, 10);
    } else if (a == "--rounds") {
      rounds = std::atoi(v);
    } else if (a == "--dir") {
      config.dir = v;
    } else {
      Usage();
    }
  }
  // The updates and deletes take 1,000 distinct events each, apart from each other.
  if (config.events < 10 * kChanged || rounds < 1) Usage();

  std::printf("bench_events: %llu events, %d rounds, files in %s\n",
              static_cast<unsigned long long>(config.events), rounds, config.dir.c_str());
  std::vector<Outcome> runs[kEngineCount];
  for (int round = 1; round <= rounds; ++round) {
    for (int e = 0; e < kEngineCount; ++e) {
      config.explain = round == 1 && e == 0;
      Outcome out;
      if (!RunChild(kEngines[e], config, out)) {
        std::fprintf(stderr, "bench_events: %s failed in round %d\n", kEngines[e].name, round);
        return 1;
      }
      double total = 0;
      for (double s : out.seconds) total += s;
      std::printf("  round %d %-7s %8.2f s\n", round, kEngines[e].name, total);
      CompareAnswers(runs[0].empty() ? out : runs[0].front(), kEngines[0].name, out,
                     kEngines[e].name, round);
      runs[e].push_back(out);
    }
  }

  std::printf("\nmedian of %d rounds, N = %llu; peak = the largest resident memory in the phase\n",
              rounds, static_cast<unsigned long long>(config.events));
  std::printf("%-17s %10s %11s %11s %11s %11s %7s %9s %9s\n", "phase", "rows", "vyke", "sqlite",
              "vyke cpu", "sqlite cpu", "ratio", "vyke pk", "sqlite pk");
  for (int p = 0; p < kPhaseCount; ++p) {
    const double vyke = MedianOf(runs[0], &Outcome::seconds, p);
    const double sqlite = MedianOf(runs[1], &Outcome::seconds, p);
    std::printf("%-17s %10llu %11s %11s %11s %11s %7.2f %5.0f MiB %5.0f MiB\n", kPhaseNames[p],
                static_cast<unsigned long long>(runs[0].front().answers[p].rows),
                Seconds(vyke).c_str(), Seconds(sqlite).c_str(),
                Seconds(MedianOf(runs[0], &Outcome::cpu_seconds, p)).c_str(),
                Seconds(MedianOf(runs[1], &Outcome::cpu_seconds, p)).c_str(),
                sqlite > 0 ? vyke / sqlite : 0, MaxOf(runs[0], p), MaxOf(runs[1], p));
  }
  std::printf("%-17s %10s %8.1f MiB %7.1f MiB\n", "file size", "",
              static_cast<double>(runs[0].back().file_bytes) / (1024.0 * 1024.0),
              static_cast<double>(runs[1].back().file_bytes) / (1024.0 * 1024.0));
  std::printf("answers: the same from every engine in every round\n");
  return 0;
}
