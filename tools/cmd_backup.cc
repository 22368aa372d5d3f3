// vyke backup: a copy of the last commit of a database, made through the engine's backup (a
// temporary file beside the destination, synced, renamed into place, the directory synced).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "vyke/platform/file.h"

namespace vyke::cli {

const char* const kBackupHelp =
    "usage: vyke backup SRC DST [--cache PAGES]\n"
    "\n"
    "Writes a copy of the last commit of the database SRC to DST, which must not exist. The copy\n"
    "goes to DST.tmp, is made durable and only then renamed to DST: a failure leaves nothing\n"
    "behind. SRC is opened read-only and its bytes never change. On a terminal, the progress of\n"
    "a large copy is shown on standard error.\n"
    "\n"
    "  --cache PAGES   pages the cache keeps (default 1536, 16 KiB each)\n"
    "\n"
    "Example:\n"
    "  $ vyke backup events.vyke events-monday.vyke\n"
    "  backed up events.vyke to events-monday.vyke: 109531136 bytes\n";

namespace {

// Files below this size copy too fast for a progress line to help.
constexpr std::uint64_t kProgressFrom = std::uint64_t{64} << 20;

}  // namespace

int RunBackup(const std::vector<std::string>& argv) {
  Args args;
  // Exactly two positional words, SRC and DST.
  if (auto code = StartCommand(argv, {kCacheOption}, kBackupHelp, 2, 2, args)) return *code;
  Result<std::size_t> cache = CacheCapacity(args);
  if (!cache) {
    PrintError("backup: " + Describe(cache.error()));
    return kExitUnusable;
  }
  const std::string& src_path = args.positional[0];
  const std::string& dst_path = args.positional[1];
  std::error_code ec;
  // symlink_status treats a symlink at DST as existing even when its target is missing.
  if (std::filesystem::exists(std::filesystem::symlink_status(dst_path, ec))) {
    PrintError("backup: " + dst_path + " exists; it is not overwritten");
    return kExitUnusable;
  }
  auto src = OpenReadOnly(src_path, *cache);
  if (!src) {
    PrintError("backup: " + Describe(src.error()));
    return kExitUnusable;
  }
  NoteRecoveredInMemory("backup", src_path, (*src)->pager());

  // The progress line is drawn only when standard error is a terminal.
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  int shown = -1;  // the percentage on the progress line
  // A line is printed only when the whole percentage changes, and "\r" redraws it in place: 52 MiB
  // done of 100 MiB shows 52%.
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    if (!tty || total < kProgressFrom) return;
    const int pct = static_cast<int>(done * 100 / total);
    if (pct == shown) return;
    shown = pct;
    std::fprintf(stderr, "\rbackup: %3d%% of %llu bytes", pct,
                 static_cast<unsigned long long>(total));
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
  };
  Status st = (*src)->Backup(dst_path, progress);
  // Backup returned before the line reached 100%, so end it here and let the next message start on
  // its own line.
  if (shown >= 0 && shown < 100) std::fputc('\n', stderr);
  if (!st) {
    PrintError(Describe(st.error()));
    // DST already being there counts as an unusable start (exit 2); any other failure means the
    // copy itself failed (exit 1).
    return st.error().Is(platform::ErrExists) ? kExitUnusable : kExitFailed;
  }
  // The copy is already made, but a failed close of SRC still exits 1.
  Status closed = (*src)->Close();
  if (!closed) {
    PrintError("backup: close " + src_path + ": " + Describe(closed.error()));
    return kExitFailed;
  }
  std::printf("backed up %s to %s: %llu bytes\n", src_path.c_str(), dst_path.c_str(),
              static_cast<unsigned long long>(std::filesystem::file_size(dst_path, ec)));
  return kExitOk;
}

}  // namespace vyke::cli
