// Shared pieces of the benchmarks: the integrity program's record, its row contents, and scratch
// database files under /tmp that are removed when the benchmark ends.
#pragma once

#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vyke/vyke.h"

namespace vyke_bench {

struct Record : vyke::BaseModel {
  std::string Name;
  std::int64_t Age = 0;
  std::int64_t Score = 0;
  std::string Dept;
};
VYKE_MODEL(Record, (vyke::BaseModel), (Name, "32byte"), (Age, "8byte"), (Score, "8byte"),
           (Dept, "16byte"));

// Row i of the integrity program: Name "Emp%07d", Dept "dept_%d" of i mod 10, Age i mod 50 + 20,
// Score i mod 1000; key left 0 for the model layer to assign.
inline void FillRow(Record& r, std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Emp%07" PRIu64, i);
  r.ID = 0;
  r.Name = buf;
  std::snprintf(buf, sizeof buf, "dept_%" PRIu64, i % 10);
  r.Dept = buf;
  r.Age = static_cast<std::int64_t>(i % 50 + 20);
  r.Score = static_cast<std::int64_t>(i % 1000);
}

// A database file path in /tmp, unique per process and tag, removed (with any leftover) on
// construction and destruction.
class ScratchFile {
 public:
  explicit ScratchFile(const char* tag)
      : path_("/tmp/vyke_bench_" + std::to_string(::getpid()) + "_" + tag + ".db") {
    std::remove(path_.c_str());
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Stops the benchmark binary with the error: a benchmark that measures a failing call would
// report a meaningless figure.
[[noreturn]] inline void Die(const char* what, const vyke::Error& e) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(e.message().size()),
               e.message().data());
  std::exit(1);
}

template <class T>
T Must(vyke::Result<T> r, const char* what) {
  if (!r.has_value()) Die(what, r.error());
  return std::move(r).value();
}
inline void Must(const vyke::Status& s, const char* what) {
  if (!s.has_value()) Die(what, s.error());
}

}  // namespace vyke_bench
