// vyke check: the structural check of a whole database file (see checker.h).
#include <utility>

#include "checker.h"
#include "cli.h"
#include "core/storage/wal_pager.h"
#include "vyke/platform/file.h"

namespace vyke::cli {

const char* const kCheckHelp =
    "usage: vyke check FILE [--cache PAGES]\n"
    "\n"
    "Checks the structure of the whole file: the header and the free-page chain, the table and\n"
    "index directories, schema records, every tree (node format, key order within and across\n"
    "nodes, uniform depth, the leaf chain both ways, primary entries naming the data page of\n"
    "their live row, secondary entries naming live rows), compose and time index pages, data\n"
    "pages (records, counts, MinPK/MaxPK), live rows no index reaches, pages used twice and\n"
    "pages past the end of the file. Prints one line per problem with its page id (page 0 is\n"
    "the header), then a summary. The file is opened read-only and never changes; a pending\n"
    "committed log is replayed in memory first, and a line on standard error says so.\n"
    "\n"
    "Exit status: 0 no problem, 1 problems found, 2 the file cannot be read as a database.\n"
    "\n"
    "  --cache PAGES   pages the cache keeps (default 1536, 16 KiB each)\n"
    "\n"
    "The example continues the one of 'vyke import --help', on the database it builds.\n"
    "\n"
    "Example:\n"
    "  $ vyke check shop.vyke\n"
    "  tables: 1, rows: 4\n"
    "  ...\n"
    "  no problems found\n";

int RunCheck(const std::vector<std::string>& argv) {
  Args args;
  if (auto code = StartCommand(argv, {kCacheOption}, kCheckHelp, 1, 1, args)) return *code;
  Result<std::size_t> cache = CacheCapacity(args);
  if (!cache) {
    PrintError("check: " + Describe(cache.error()));
    return kExitUnusable;
  }
  const std::string& path = args.positional[0];
  platform::FileSystem& fs = FileSystem();
  if (!fs.Exists(path)) {
    PrintError("check: open " + path + ": no such file");
    return kExitUnusable;
  }
  core::PagerOptions options;
  options.read_only = true;
  options.lock = true;
  options.cache_capacity = *cache;
  // A check reads files that may be damaged: every page through a read, so that a page the disk
  // cannot deliver is reported as an error instead of stopping the process (file_mapping.h).
  options.map_pages = false;
  auto pager = core::Pager::Open(fs, path, options);
  if (!pager) {
    PrintError("check: open " + path + ": " + Describe(pager.error()));
    return kExitUnusable;
  }
  NoteRecoveredInMemory("check", path, **pager);
  Result<std::uint64_t> size = (*pager)->file().Size();
  if (!size) {
    PrintError("check: " + path + ": " + Describe(size.error()));
    return kExitUnusable;
  }
  const std::uint64_t file_pages =
      *size > core::kPageSize4K ? (*size - core::kPageSize4K) / core::kPageSize : 0;
  Checker checker(**pager, (*pager)->header(), file_pages, stdout);
  checker.Run();
  std::fflush(stdout);
  const std::optional<Error>& last = (*pager)->last_page_error();
  if (last && last->Is(core::ErrSnapshotExpired)) {
    // A process writing the file wrote home past its bound under this check: what it reported
    // is about reads that failed, not about the file.
    PrintError("check: " + path + ": " + Describe(*last));
    IgnoreError((*pager)->Close(), "read-only");
    return kExitUnusable;
  }
  IgnoreError((*pager)->Close(), "read-only: nothing to write, closing only releases the lock");
  return checker.problems() == 0 ? kExitOk : kExitFailed;
}

}  // namespace vyke::cli
