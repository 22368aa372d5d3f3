// bench_peers: the integrity program's workload on vyke, SQLite and LMDB, side by side.
//
//   bench_peers [--rows N] [--rounds R] [--dir DIR] [--chart FILE] [--only ENGINE]
//
// --only runs one engine alone (vyke, sqlite or lmdb), without the comparison: for profiling.
// Each round runs every engine once, in turn (vyke, SQLite, LMDB, vyke, ...), each in a child
// process of its own: its peak resident memory (ru_maxrss from wait4) is then its own, and no
// engine inherits another's cache. Per phase two tables show the median over the rounds and the
// ratio vyke/peer (below 1: vyke is faster), of wall time and of the child's CPU time (the second
// stays meaningful on a machine that other work keeps busy); then each engine's peak memory and
// file size. The wall-time ratios go into a PNG chart drawn by gnuplot when it is installed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "../peer_support.h"
#include "workload.h"

namespace peers {

void Fail(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "wrong answer or failure: %s\n", what.c_str());
  std::_Exit(2);
}

namespace {

struct Engine {
  const char* name;
  void (*run)(const Config&, Outcome&);
};
constexpr Engine kEngines[] = {{"vyke", RunVyke}, {"sqlite", RunSqlite}, {"lmdb", RunLmdb}};
constexpr int kEngineCount = static_cast<int>(std::size(kEngines));

struct Run {
  Outcome outcome;
  long max_rss_kib = 0;
};

// Runs `engine` in a child; false when the child failed (its message is on stderr).
bool RunChild(const Engine& engine, const Config& config, Run& run) {
  return vyke_bench::RunInChild([&](Outcome& out) { engine.run(config, out); }, run.outcome,
                                &run.max_rss_kib);
}

// The median over the runs of one phase's figure.
double MedianOf(const std::vector<Run>& runs, double (Outcome::*times)[kPhaseCount], int phase) {
  std::vector<double> v;
  for (const Run& r : runs) v.push_back((r.outcome.*times)[phase]);
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string Seconds(double s) {
  char buf[32];
  if (s < 0.01) {
    std::snprintf(buf, sizeof buf, "%.3f ms", s * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f s", s);
  }
  return buf;
}

// Draws the ratios with gnuplot; says so and draws nothing when gnuplot is missing.
void Chart(const std::string& png, const double ratios[][kEngineCount - 1]) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
    std::printf("\ngnuplot is not installed: no chart (Debian package gnuplot-nox)\n");
    return;
  }
  const std::string data = png + ".dat";
  FILE* f = std::fopen(data.c_str(), "w");
  if (f == nullptr) return;
  for (int p = 0; p < kPhaseCount; ++p) {
    std::fprintf(f, "\"%s\"", kPhaseNames[p]);
    for (int e = 0; e < kEngineCount - 1; ++e) std::fprintf(f, " %g", ratios[p][e]);
    std::fprintf(f, "\n");
  }
  std::fclose(f);
  const std::string script =
      "set terminal png size 1200,560\n"
      "set output '" +
      png +
      "'\n"
      "set title 'vyke time / peer time per phase (below 1: vyke faster; log scale)'\n"
      "set style data histograms\nset style histogram clustered gap 1\n"
      "set style fill solid 0.8 border -1\nset logscale y\nset grid ytics\n"
      "set xtics rotate by -35 scale 0\nset key top left\n"
      "plot '" +
      data +
      "' using 2:xtic(1) title 'vyke/sqlite', '' using 3 title 'vyke/lmdb', "
      "1 with lines lc rgb 'black' notitle\n";
  FILE* g = ::popen("gnuplot", "w");
  if (g == nullptr) return;
  std::fputs(script.c_str(), g);
  const bool drawn = ::pclose(g) == 0;
  std::remove(data.c_str());
  std::printf("\nchart: %s\n", drawn ? png.c_str() : "gnuplot failed, no chart");
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench_peers [--rows N] [--rounds R] [--dir DIR] [--chart FILE] "
               "[--only ENGINE]\n");
  std::exit(1);
}

}  // namespace
}  // namespace peers

int main(int argc, char** argv) {
  using namespace peers;
  Config config;
  config.dir = ".";
  int rounds = 3;
  std::string chart = "peers.png";
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (a == "--rows") {
      config.rows = std::strtoull(v, nullptr, 10);
    } else if (a == "--rounds") {
      rounds = std::atoi(v);
    } else if (a == "--dir") {
      config.dir = v;
    } else if (a == "--chart") {
      chart = v;
    } else if (a == "--only") {
      only = v;
    } else {
      Usage();
    }
  }
  if (config.rows < 1000 || rounds < 1) Usage();  // the workload's keys 500 and 999 must exist

  std::printf("bench_peers: %" PRIu64 " rows, %d rounds, files in %s\n", config.rows, rounds,
              config.dir.c_str());
  std::vector<Run> runs[kEngineCount];
  for (int round = 1; round <= rounds; ++round) {
    for (int e = 0; e < kEngineCount; ++e) {
      if (!only.empty() && only != kEngines[e].name) continue;
      Run run;
      if (!RunChild(kEngines[e], config, run)) {
        std::fprintf(stderr, "bench_peers: %s failed in round %d\n", kEngines[e].name, round);
        return 1;
      }
      double total = 0;
      for (double s : run.outcome.seconds) total += s;
      std::printf("  round %d %-7s %8.2f s\n", round, kEngines[e].name, total);
      runs[e].push_back(run);
    }
  }
  if (!only.empty()) {
    for (int e = 0; e < kEngineCount; ++e) {
      if (runs[e].empty()) continue;
      std::printf("%-16s %12s %12s\n", "phase", "wall", "cpu");
      for (int p = 0; p < kPhaseCount; ++p) {
        std::printf("%-16s %12s %12s\n", kPhaseNames[p],
                    Seconds(MedianOf(runs[e], &Outcome::seconds, p)).c_str(),
                    Seconds(MedianOf(runs[e], &Outcome::cpu_seconds, p)).c_str());
      }
    }
    return 0;
  }

  double ratios[kPhaseCount][kEngineCount - 1];
  const double n = static_cast<double>(config.rows);
  for (auto [times, title] : {std::pair{&Outcome::seconds, "wall time"},
                              std::pair{&Outcome::cpu_seconds, "CPU time (user + system)"}}) {
    double median[kPhaseCount][kEngineCount];
    for (int p = 0; p < kPhaseCount; ++p) {
      for (int e = 0; e < kEngineCount; ++e) median[p][e] = MedianOf(runs[e], times, p);
    }
    std::printf("\n%s, median of %d rounds, N = %" PRIu64 "\n", title, rounds, config.rows);
    std::printf("%-16s %12s %12s %12s %12s %12s\n", "phase", "vyke", "sqlite", "lmdb",
                "vyke/sqlite", "vyke/lmdb");
    for (int p = 0; p < kPhaseCount; ++p) {
      double r[kEngineCount - 1];
      for (int e = 1; e < kEngineCount; ++e) {
        r[e - 1] = median[p][e] > 0 ? median[p][0] / median[p][e] : 0;
        if (times == &Outcome::seconds) ratios[p][e - 1] = r[e - 1];
      }
      std::printf("%-16s %12s %12s %12s %12.2f %12.2f\n", kPhaseNames[p],
                  Seconds(median[p][0]).c_str(), Seconds(median[p][1]).c_str(),
                  Seconds(median[p][2]).c_str(), r[0], r[1]);
    }
    std::printf("%-16s %12.0f %12.0f %12.0f   rows/s\n", "insert+commit",
                n / (median[kInsert][0] + median[kCommit][0]),
                n / (median[kInsert][1] + median[kCommit][1]),
                n / (median[kInsert][2] + median[kCommit][2]));
    std::printf("%-16s %12.0f %12.0f %12.0f   rows/s\n", "full scan", n / median[kFullScan][0],
                n / median[kFullScan][1], n / median[kFullScan][2]);
  }

  std::printf("\n%-16s %12s %12s\n", "engine", "peak RSS", "file size");
  for (int e = 0; e < kEngineCount; ++e) {
    long rss = 0;
    for (const Run& r : runs[e]) rss = std::max(rss, r.max_rss_kib);
    std::printf("%-16s %9.1f MiB %9.1f MiB\n", kEngines[e].name, static_cast<double>(rss) / 1024,
                static_cast<double>(runs[e].back().outcome.file_bytes) / (1024.0 * 1024.0));
  }
  Chart(chart, ratios);
  return 0;
}
