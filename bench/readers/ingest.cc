// What a reader costs the writer: an event service ingests batches of 10,000 rows with a commit
// each, once alone and once with a reader thread running short read transactions (a count and a
// top 10, then done) as fast as it can, the two runs taking turns. With `backup` it instead times
// DB::Backup of a file of `rows` rows, once idle and once while the writer ingests.
//
//   build/release/bench_ingest [batches=30] [rounds=3]
//   build/release/bench_ingest backup [rows=1000000]
//   build/release/bench_ingest procs [batches=30] [rows=10000] [readers=2] [rounds=3]
//
// `procs` times the writer ingesting `batches` commits of `rows` rows once alone and once with
// `readers` reader processes (forked) that open the file read-only, count and take a top 10, and
// close, as fast as they can; the runs take turns. It prints the writer's time, its peak resident
// memory during the run, the most pages it left pending for the readers, the file's size, and
// the readers' states and expiries.
//
// Prints each run's ingest time, the reader's transactions and errors, and the most bytes kept
// for readers at once (in memory and in the file beside the database).
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bench_common.h"
#include "core/db.h"
#include "core/storage/snapshot_file.h"
#include "vyke/vyke.h"

namespace {

using vyke_bench::Must;
using Clock = std::chrono::steady_clock;

struct Event : vyke::BaseModel {
  std::int64_t At = 0;
  std::int64_t Kind = 0;
  std::string Source;
  std::string Payload;
};
VYKE_MODEL(Event, (vyke::BaseModel), (At, "8byte"), (Kind, "8byte"), (Source, "32byte"),
           (Payload, "128byte"));

// Rows per commit in the default and backup modes; procs mode takes its row count from the command
// line.
constexpr int kBatch = 10000;

// The same Event is reused for each insert, so ID goes back to 0 every time; for i = 100 this
// gives Kind 15, Source host-3 and payload number 91879.
void Fill(Event& e, std::int64_t i) {
  e.ID = 0;
  e.At = i;
  e.Kind = i % 17;
  e.Source = "host-" + std::to_string(i % 97);
  e.Payload = "event payload " + std::to_string(i * 7919 % 100003) + " status=ok";
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// CPU time of the calling thread: the writer's own cost, apart from the reader's share of a
// loaded machine.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// kept_peak is the largest RetainedBytes the reader saw after a transaction; txns and errors stay
// zero in a run without a reader.
struct RunResult {
  double seconds = 0;
  double cpu = 0;  // the writer thread's
  int txns = 0;
  int errors = 0;
  std::size_t kept_peak = 0;
};

RunResult Ingest(int batches, bool with_reader) {
  vyke_bench::ScratchFile file(with_reader ? "ingest_reader" : "ingest_alone");
  vyke::DB db = Must(vyke::DB::Open(file.path()), "open");
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto events = Must(vyke::UseTable<Event>(db, "events"), "table");
  // The table is created and committed before the clock starts, so only batch ingest is timed.
  Must(db.Commit(), "commit");
  RunResult r;
  std::atomic<bool> done{false};
  std::atomic<int> txns{0}, errors{0};
  std::atomic<std::size_t> kept_peak{0};
  std::thread reader;
  if (with_reader) {
    reader = std::thread([&] {
      auto& store = *db.coreDB().pager().snapshots();
      while (!done.load(std::memory_order_relaxed)) {
        // A failed BeginRead or table lookup counts as an error and the loop retries at once,
        // without counting a transaction.
        auto txn = db.BeginRead();
        if (!txn) {
          errors++;
          continue;
        }
        auto t = vyke::UseTable<Event>(*txn, "events");
        if (!t) {
          errors++;
          continue;
        }
        auto n = t->Count();
        auto top = t->All().OrderBy("At", true).Limit(10).Find();
        if (!n || !top) errors++;
        // Counted even when the count or top 10 failed; those failures are also in errors.
        txns++;
        // Only the reader thread writes kept_peak, so a plain load and store keeps the maximum.
        kept_peak = std::max(kept_peak.load(), store.RetainedBytes());
      }
    });
  }
  Event e;
  // The clock starts after the reader thread is launched, so both run together for the whole timed
  // span.
  const auto t0 = Clock::now();
  const double c0 = ThreadCpuSeconds();
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      Fill(e, static_cast<std::int64_t>(b) * kBatch + i);
      Must(events.Insert(e), "insert");
    }
    Must(db.Commit(), "commit");
  }
  const auto t1 = Clock::now();
  // Both readings are taken before stopping and joining the reader, so waiting for it is not
  // charged to the writer.
  r.cpu = ThreadCpuSeconds() - c0;
  done.store(true);
  if (reader.joinable()) reader.join();
  Must(db.Close(), "close");
  r.seconds = Seconds(t0, t1);
  r.txns = txns.load();
  r.errors = errors.load();
  r.kept_peak = kept_peak.load();
  return r;
}

// Alone and with-reader runs alternate within each round, so slow drift of the machine touches
// both; each list is sorted on its own and the element at size/2 taken, index 1 for 3 rounds, the
// upper middle for an even count.
void RunIngest(int batches, int rounds) {
  std::printf("ingest of %d batches of %d rows, one commit each\n", batches, kBatch);
  std::vector<double> alone, with, alone_cpu, with_cpu;
  for (int round = 0; round < rounds; ++round) {
    RunResult a = Ingest(batches, false);
    RunResult w = Ingest(batches, true);
    alone.push_back(a.seconds);
    with.push_back(w.seconds);
    alone_cpu.push_back(a.cpu);
    with_cpu.push_back(w.cpu);
    std::printf("round %d: alone %.2f s (writer cpu %.2f s); with a reader %.2f s (writer cpu "
                "%.2f s), %d read transactions, %d errors, at most %.1f MiB kept\n",
                round + 1, a.seconds, a.cpu, w.seconds, w.cpu, w.txns, w.errors,
                static_cast<double>(w.kept_peak) / (1 << 20));
  }
  std::sort(alone.begin(), alone.end());
  std::sort(with.begin(), with.end());
  std::sort(alone_cpu.begin(), alone_cpu.end());
  std::sort(with_cpu.begin(), with_cpu.end());
  const double ma = alone[alone.size() / 2], mw = with[with.size() / 2];
  const double ca = alone_cpu[alone.size() / 2], cw = with_cpu[with.size() / 2];
  std::printf("median: alone %.2f s, with a reader %.2f s (%.2fx); writer cpu %.2f s vs %.2f s "
              "(%.2fx)\n",
              ma, mw, mw / ma, ca, cw, cw / ca);
}

// Builds the source with a commit every 100,000 rows plus a final one: 250,000 rows commit at
// 100,000, 200,000 and the end.
void RunBackup(int rows) {
  vyke_bench::ScratchFile file("backup_src");
  vyke_bench::ScratchFile copy1("backup_idle");
  vyke_bench::ScratchFile copy2("backup_busy");
  vyke::DB db = Must(vyke::DB::Open(file.path()), "open");
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto events = Must(vyke::UseTable<Event>(db, "events"), "table");
  Event e;
  for (int i = 0; i < rows; ++i) {
    Fill(e, i);
    Must(events.Insert(e), "insert");
    if ((i + 1) % 100000 == 0) Must(db.Commit(), "commit");
  }
  Must(db.Commit(), "commit");
  // Size is read after the last commit, from the main file only.
  const double mib = static_cast<double>(std::filesystem::file_size(file.path())) / (1 << 20);
  std::printf("backup of %d rows (%.0f MiB)\n", rows, mib);

  auto t0 = Clock::now();
  Must(db.Backup(copy1.path()), "backup idle");
  auto t1 = Clock::now();
  std::printf("idle writer: %.2f s\n", Seconds(t0, t1));

  std::atomic<bool> done{false};
  std::atomic<int> batches{0};
  // Keeps ingesting batches of kBatch rows, continuing At past the rows already loaded, until done
  // is set; batches counts finished commits.
  std::thread writer([&] {
    Event w;
    std::int64_t i = rows;
    while (!done.load()) {
      for (int k = 0; k < kBatch; ++k) {
        Fill(w, i++);
        Must(events.Insert(w), "insert");
      }
      Must(db.Commit(), "commit");
      batches++;
    }
  });
  // The pause lets the writer get going before the busy backup starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int before = batches.load();
  t0 = Clock::now();
  Must(db.Backup(copy2.path()), "backup busy");
  t1 = Clock::now();
  // Commits finished while Backup ran, as the counter's difference across the call.
  const int during = batches.load() - before;
  done.store(true);
  // The writer finishes its current batch and commit before join returns; Close comes only after,
  // with no other thread using the DB.
  writer.join();
  std::printf("busy writer: %.2f s (%d commits of %d rows meanwhile)\n", Seconds(t0, t1), during,
              kBatch);
  Must(db.Close(), "close");
}

// The resident memory of this process now, in KiB (VmRSS).
long ResidentKiB() {
  // A line reads like "VmRSS:   1234 kB"; atol skips the spaces after the six-character prefix and
  // stops at the unit. 0 when the line is absent.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct ProcsResult {
  double seconds = 0;
  long rss_peak_kib = 0;
  std::size_t pending_peak = 0;
  std::uintmax_t file_bytes = 0;
  long states = 0, expired = 0, failed = 0;
};

// Creates the file and its table, then closes it, so readers that open read-only find the table
// before the writer starts.
ProcsResult IngestBesideProcs(int batches, int rows, int readers) {
  vyke_bench::ScratchFile file(readers > 0 ? "procs_readers" : "procs_alone");
  {
    vyke::DB db = Must(vyke::DB::Open(file.path()), "open");
    Must(vyke::UseTable<Event>(db, "events"), "table");
    Must(db.Close(), "close");
  }
  const std::string stop = file.path() + ".stop";
  // The stop file is the children's signal to finish; a leftover one would end them at once.
  std::filesystem::remove(stop);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::vector<pid_t> pids;
  for (int k = 0; k < readers; ++k) {
    // Flushing before fork keeps buffered output from being written once by the parent and again
    // by each child.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Each child sends its three counters once, in one write, when it sees the stop file, and
      // leaves with _exit so objects copied from the parent are not destroyed in the child.
      long counts[3] = {0, 0, 0};  // states, expired, failed
      while (!std::filesystem::exists(stop)) {
        vyke::core::DBOptions o;
        o.read_only = true;
        auto db = vyke::DB::Open(file.path(), o);
        bool ok = db.has_value();
        // Opening read-only may fail with ErrSnapshotExpired, counted apart from other failures.
        bool expired = !ok && db.error().Is(vyke::core::ErrSnapshotExpired);
        if (ok) {
          auto t = vyke::UseTable<Event>(*db, "events");
          std::optional<vyke::Error> err;
          if (!t) {
            err = t.error();
          } else {
            auto n = t->Count();
            auto top = t->All().OrderBy("At", true).Limit(10).Find();
            if (!n) err = n.error();
            if (!top) err = top.error();
          }
          if (err) {
            ok = false;
            expired = err->Is(vyke::core::ErrSnapshotExpired);
          }
        }
        // ok goes to slot 0, an expired snapshot to 1, anything else to 2.
        counts[ok ? 0 : expired ? 1 : 2]++;
      }
      (void)!::write(fds[1], counts, sizeof counts);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);
  ProcsResult r;
  vyke::DB db = Must(vyke::DB::Open(file.path()), "open");
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  auto events = Must(vyke::UseTable<Event>(db, "events"), "table");
  Event e;
  const auto t0 = Clock::now();
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < rows; ++i) {
      Fill(e, static_cast<std::int64_t>(b) * rows + i);
      Must(events.Insert(e), "insert");
    }
    Must(db.Commit(), "commit");
    // Sampled after each commit: the peak of pages pending for readers and of resident memory.
    r.pending_peak = std::max(r.pending_peak, db.coreDB().pager().pending_pages());
    r.rss_peak_kib = std::max(r.rss_peak_kib, ResidentKiB());
  }
  r.seconds = Seconds(t0, Clock::now());
  r.file_bytes = std::filesystem::file_size(file.path());
  // Creating the stop file ends the children's loops; their counters then arrive through the pipe.
  std::ofstream(stop) << "x";
  // Each child's 24-byte record is written in one call, under PIPE_BUF, so records never
  // interleave; the parent closed its write end before, so read hits end of file once every child
  // has exited.
  for (long counts[3]; ::read(fds[0], counts, sizeof counts) == sizeof counts;) {
    r.states += counts[0];
    r.expired += counts[1];
    r.failed += counts[2];
  }
  ::close(fds[0]);
  // Reaps every child before the writer closes its database.
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  Must(db.Close(), "close");
  std::filesystem::remove(stop);
  std::filesystem::remove(file.path() + "-shm");
  return r;
}

void RunProcs(int batches, int rows, int readers, int rounds) {
  std::printf("ingest of %d commits of %d rows, alone and beside %d reader processes\n", batches,
              rows, readers);
  std::vector<double> alone, with;
  for (int round = 0; round < rounds; ++round) {
    // readers = 0 forks no process, so the alone run is the same code without readers.
    ProcsResult a = IngestBesideProcs(batches, rows, 0);
    ProcsResult w = IngestBesideProcs(batches, rows, readers);
    alone.push_back(a.seconds);
    with.push_back(w.seconds);
    std::printf("round %d: alone %.2f s, peak RSS %.1f MiB, file %.1f MiB; with readers %.2f s, "
                "peak RSS %.1f MiB, file %.1f MiB, at most %zu pages pending; readers: %ld "
                "states, %ld expired, %ld failed\n",
                round + 1, a.seconds, a.rss_peak_kib / 1024.0,
                static_cast<double>(a.file_bytes) / (1 << 20), w.seconds, w.rss_peak_kib / 1024.0,
                static_cast<double>(w.file_bytes) / (1 << 20), w.pending_peak, w.states,
                w.expired, w.failed);
  }
  std::sort(alone.begin(), alone.end());
  std::sort(with.begin(), with.end());
  const double ma = alone[alone.size() / 2], mw = with[with.size() / 2];
  std::printf("median: alone %.2f s, with readers %.2f s (%.2fx)\n", ma, mw, mw / ma);
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument picks the mode; atoi turns text that is not a number into 0.
  if (argc > 1 && std::string(argv[1]) == "backup") {
    RunBackup(argc > 2 ? std::atoi(argv[2]) : 1000000);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "procs") {
    RunProcs(argc > 2 ? std::atoi(argv[2]) : 30, argc > 3 ? std::atoi(argv[3]) : 10000,
             argc > 4 ? std::atoi(argv[4]) : 2, argc > 5 ? std::atoi(argv[5]) : 3);
    return 0;
  }
  const int batches = argc > 1 ? std::atoi(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  RunIngest(batches, rounds);
  return 0;
}
