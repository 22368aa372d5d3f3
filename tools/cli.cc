/*
 * Shared plumbing for the vyke commands. StartCommand runs ParseArgs against a command's option
 * specs, answers --help and checks how many positional words there are. Commands then read options
 * through Args::Get or GetAll, and turn --cache and --wait into values with CacheCapacity and
 * LockWait. OpenReadOnly opens databases through the file system FileSystem returns, which a test
 * can swap with SetFileSystem. Errors reach standard error through PrintError.
 */
#include "cli.h"

#include <charconv>
#include <utility>

#include "vyke/platform/file.h"

namespace vyke::cli {
namespace {

// Null until a test installs a file system; while null, FileSystem hands out the POSIX one.
platform::FileSystem* installed_fs = nullptr;

}  // namespace

platform::FileSystem& FileSystem() {
  return installed_fs != nullptr ? *installed_fs : platform::PosixFileSystem();
}

void SetFileSystem(platform::FileSystem* fs) { installed_fs = fs; }

// Equal keys of a multimap keep their insertion order, so the element before the range's end is
// the last one given: "--format a --format b" gives "b".
std::optional<std::string> Args::Get(const std::string& name) const {
  auto [lo, hi] = options.equal_range(name);
  if (lo == hi) return std::nullopt;
  return std::prev(hi)->second;
}

// Values come back in command-line order, one per occurrence.
std::vector<std::string> Args::GetAll(const std::string& name) const {
  std::vector<std::string> out;
  auto [lo, hi] = options.equal_range(name);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

Result<Args> ParseArgs(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // Help is only noted and parsing goes on, so an unknown option later in argv still fails.
    if (w == "-h" || w == "--help") {
      args.help = true;
      continue;
    }
    // Words shorter than two characters are positional, so both "" and "-" land here.
    if (w.size() < 2 || w[0] != '-') {
      args.positional.push_back(w);
      continue;
    }
    std::string name = w;
    std::optional<std::string> inline_value;
    // The split is at the first '=' only: "--format=a=b" gives name "--format" and value "a=b".
    if (std::size_t eq = w.find('='); eq != std::string::npos) {
      name = w.substr(0, eq);
      inline_value = w.substr(eq + 1);
    }
    const OptionSpec* option = nullptr;
    // A linear scan where a later spec of the same name overrides an earlier one.
    for (const OptionSpec& s : specs) {
      if (s.name == name) option = &s;
    }
    if (option == nullptr) return Error::Msg("unknown option " + name);
    if (!option->takes_value) {
      if (inline_value) return Error::Msg("option " + name + " takes no value");
      // Flags are stored with an empty value so that Has finds them.
      args.options.emplace(name, "");
      continue;
    }
    if (inline_value) {
      args.options.emplace(name, *inline_value);
    } else if (i + 1 < argv.size()) {
      // The next word is taken whatever it looks like: "--cache --help" makes "--help" the cache
      // value.
      args.options.emplace(name, argv[++i]);
    } else {
      return Error::Msg("option " + name + " needs a value");
    }
  }
  return args;
}

void PrintError(std::string_view message) {
  // Flushing first keeps earlier standard output ahead of the error when both go to the same
  // place.
  std::fflush(stdout);
  std::fprintf(stderr, "vyke: %.*s\n", static_cast<int>(message.size()), message.data());
}

Result<std::size_t> CacheCapacity(const Args& args) {
  const std::optional<std::string> v = args.Get(std::string(kCacheOption.name));
  if (!v) return core::DefaultBufferPoolCapacity;
  std::size_t pages = 0;
  // The whole word must parse as an unsigned decimal: "12x" stops early, "-3" fails to convert and
  // "0" is refused, and all three give the same message.
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), pages);
  if (ec != std::errc() || end != v->data() + v->size() || pages == 0) {
    return Error::Msg("--cache needs a number of pages (at least 1)");
  }
  return pages;
}

Result<std::chrono::milliseconds> LockWait(const Args& args) {
  const std::optional<std::string> v = args.Get(std::string(kWaitOption.name));
  if (!v) return std::chrono::milliseconds(0);
  // Starting at -1 means a value that never parses cannot pass the range test.
  double seconds = -1;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
  // "!(seconds >= 0)" also rejects NaN, which from_chars can produce from "nan"; "inf" fails the
  // upper bound.
  if (ec != std::errc() || end != v->data() + v->size() || !(seconds >= 0) || seconds > 1e6) {
    return Error::Msg("--wait needs a number of seconds (0 or more)");
  }
  // The value is truncated to whole milliseconds: "0.0015" gives 1 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

Result<std::unique_ptr<core::DB>> OpenReadOnly(const std::string& path,
                                               std::size_t cache_capacity) {
  // Checking for the file first gives a missing path a plain "no such file" instead of whatever
  // the engine reports.
  if (!platform::PosixFileSystem().Exists(path)) {
    return Error::Msg("open " + path + ": no such file");
  }
  core::DBOptions options;
  options.read_only = true;
  options.cache_capacity = cache_capacity;
  options.fs = &FileSystem();
  auto db = core::DB::Open(path, options);
  if (!db) {
    Error cause = std::move(db).error();
    std::string msg = "open " + path + ": " + Describe(cause);
    // The message already spells out the cause's chain, and the cause itself stays wrapped
    // underneath.
    return Error::Wrap(std::move(msg), std::move(cause));
  }
  return std::move(db).value();
}

void NoteRecoveredInMemory(std::string_view command, const std::string& path,
                           const core::Pager& pager) {
  if (!pager.replayed_in_memory()) return;
  PrintError(std::string(command) + ": " + path + ": recovered in memory; the file is unchanged");
}

std::optional<std::string> TruncationNote(core::DB& db) {
  Result<std::uint64_t> size = db.pager().file().Size();
  if (!size) return "its size cannot be read: " + Describe(size.error());
  // The whole pages after the 4 KiB header: a file of 4096 + 3 × kPageSize + 100 bytes holds 3.
  const std::uint64_t pages =
      *size > core::kPageSize4K ? (*size - core::kPageSize4K) / core::kPageSize : 0;
  const core::PageId next = db.header().NextFreePage;
  // Page 1 is never handed out: with nothing allocated the header page alone is the whole file.
  if (next <= 2) return std::nullopt;
  // A page past the end of the file is not missing when the cache holds it: a read-only open
  // replays a pending committed log into the cache, and the writable open that would write those
  // pages home finds nothing wrong either.
  const core::BufferPool* pool = db.pager().file().pool();
  // Ids from one past the file's last page up to NextFreePage - 1 are checked; with 3 pages and
  // NextFreePage 6, pages 4 and 5 must be in the cache or the file is reported truncated.
  for (std::uint64_t id = pages + 1; id < next; ++id) {
    // Without a pool, every page past the end counts as missing.
    if (pool == nullptr || !pool->Contains(static_cast<core::PageId>(id))) {
      return "the file holds " + std::to_string(pages) + " pages but its header has allocated " +
             std::to_string(next - 1) + ": it is truncated (run 'vyke check')";
    }
  }
  return std::nullopt;
}

std::optional<int> StartCommand(const std::vector<std::string>& argv,
                                const std::vector<OptionSpec>& specs, const char* help,
                                std::size_t min_positional, std::size_t max_positional, Args& out) {
  Result<Args> args = ParseArgs(argv, specs);
  if (!args) {
    PrintError(Describe(args.error()) + " (see --help)");
    return kExitUnusable;
  }
  // Help is answered only after a successful parse, and before the positional count is checked.
  if (args->help) {
    std::fputs(help, stdout);
    return kExitOk;
  }
  const std::size_t n = args->positional.size();
  if (n < min_positional || n > max_positional) {
    PrintError(n < min_positional ? "missing arguments (see --help)"
                                  : "too many arguments (see --help)");
    return kExitUnusable;
  }
  // `out` is written only when the command goes on.
  out = std::move(args).value();
  return std::nullopt;
}

}  // namespace vyke::cli
