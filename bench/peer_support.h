// Pieces the side-by-side benchmarks share: running one engine's turn in a child process of its
// own (no engine inherits another's cache or memory; its peak memory is its own) and a thin
// wrapper of a SQLite connection that ends the benchmark on any failure.
#pragma once

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace vyke_bench {

// Runs `body(out)` in a child process and copies the child's `out` back through a pipe (Out must
// be trivially copyable). False when the child failed (its message is on stderr). With
// `max_rss_kib`, stores the child's peak resident memory.
template <typename Out, typename Body>
bool RunInChild(Body&& body, Out& out, long* max_rss_kib = nullptr) {
  static_assert(std::is_trivially_copyable_v<Out>);
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    Out mine{};
    body(mine);
    std::fflush(stdout);
    const char* p = reinterpret_cast<const char*>(&mine);
    std::size_t left = sizeof mine;
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) std::_Exit(3);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    std::_Exit(0);
  }
  ::close(fds[1]);
  char* p = reinterpret_cast<char*>(&out);
  std::size_t got = 0;
  while (got < sizeof out) {
    const ssize_t n = ::read(fds[0], p + got, sizeof out - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  if (max_rss_kib != nullptr) *max_rss_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == sizeof out;
}

// A SQLite connection whose every failure goes to `Fail` (the benchmark's own: it never returns);
// the statements it prepared are finalized at Close.
template <void (*Fail)(const std::string&)>
class SqliteDb {
 public:
  explicit SqliteDb(const std::string& path) { Ok(sqlite3_open(path.c_str(), &db_), "open"); }
  ~SqliteDb() { Close(); }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  void Close() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    statements_.clear();
    if (db_ != nullptr) Ok(sqlite3_close(db_), "close");
    db_ = nullptr;
  }
  void Ok(int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
      Fail(std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    }
  }
  void Exec(const char* sql) { Ok(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    Ok(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), sql);
    statements_.push_back(s);
    return s;
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

}  // namespace vyke_bench
