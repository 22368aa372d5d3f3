// Shared pieces of the `vyke` command-line tool: argument parsing, exit codes, opening a database
// for a command, and the commands' entry points.
//
// Exit codes: 0 success (for `check`: the file is clean); 1 the command ran into a problem (bad
// input, a damaged row, problems found by `check`); 2 the command could not start (bad usage, a
// missing, locked or non-database file, a file too damaged to be opened).
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "vyke/platform/file.h"
#include "vyke/result.h"

namespace vyke::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUnusable = 2;

// One command's arguments: positional words in order, and options. An option listed as taking a
// value consumes the next word (or the text after "="); flags take none. Options may repeat.
struct Args {
  std::vector<std::string> positional;
  std::multimap<std::string, std::string> options;
  bool help = false;

  bool Has(const std::string& name) const { return options.count(name) > 0; }
  // The last value given for `name`.
  std::optional<std::string> Get(const std::string& name) const;
  std::vector<std::string> GetAll(const std::string& name) const;
};

struct OptionSpec {
  std::string_view name;  // with the leading dashes, e.g. "--format"
  bool takes_value;
};

// Parses `argv` (the words after the command name). Unknown options and missing values fail with
// a message naming them. "-h" and "--help" set `help`. A lone "-" is a positional word.
Result<Args> ParseArgs(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs);

// Prints "vyke: <message>" on standard error.
void PrintError(std::string_view message);
// An error as the tool prints it: its message and what each cause adds, joined by ": ", each
// level's words once; for a failed system call it ends with the system's words.
inline std::string Describe(const Error& e) { return e.Chain(": "); }

// The file system the commands open databases through: the POSIX one, unless a test installs
// another (one that fails chosen calls) with SetFileSystem (nullptr: the POSIX one again).
platform::FileSystem& FileSystem();
void SetFileSystem(platform::FileSystem* fs);

// Every command that opens a database takes "--cache PAGES": how many pages the engine's cache
// keeps (clean pages beyond it are evicted).
inline constexpr OptionSpec kCacheOption{"--cache", true};
// The --cache value of `args`, or the engine's default when absent. Fails, with a message naming
// the option, for anything but a whole number of at least 1.
Result<std::size_t> CacheCapacity(const Args& args);

// The commands that write take "--wait SECONDS": how long the open waits for another handle (in
// any process) to let go of the file before it fails with "database is locked" (default: it
// fails at once).
inline constexpr OptionSpec kWaitOption{"--wait", true};
// The --wait value of `args` (0 when absent). Fails, with a message naming the option, for
// anything but a number of seconds of at least 0.
Result<std::chrono::milliseconds> LockWait(const Args& args);

// Opens `path` read-only through the engine: a pending committed log is replayed in memory and
// the file's bytes never change. Fails with a message naming the file for a missing, locked or
// non-database file.
Result<std::unique_ptr<core::DB>> OpenReadOnly(const std::string& path,
                                               std::size_t cache_capacity);

// When a read-only open of `path` replayed a pending committed log in memory, says so on standard
// error ("vyke: <command>: <path>: recovered in memory; the file is unchanged"): what the command
// shows is the recovered state, which the file reaches at its next writable open.
void NoteRecoveredInMemory(std::string_view command, const std::string& path,
                           const core::Pager& pager);

// When the file holds fewer whole pages than its header has allocated (a truncated file), what
// to say about it; nullopt otherwise.
std::optional<std::string> TruncationNote(core::DB& db);

// Command entry points: the words after the command name; each returns the exit code.
int RunInfo(const std::vector<std::string>& argv);
int RunCheck(const std::vector<std::string>& argv);
int RunDump(const std::vector<std::string>& argv);
int RunImport(const std::vector<std::string>& argv);
int RunQuery(const std::vector<std::string>& argv);
int RunIndex(const std::vector<std::string>& argv);
int RunBackup(const std::vector<std::string>& argv);
int RunCompact(const std::vector<std::string>& argv);

// Creates a secondary index on `columns` of `table` (inside an operation of `db`) and fills it:
// a b-tree index for one column, a compose index for several. `name` defaults to "by_" and the
// columns joined by "_". Returns the index's name, or a message naming what is wrong (a column
// that is not live, a name that does not fit, the engine's refusal). On failure the table's
// pages may hold a partly filled index: the caller must not commit.
Result<std::string> CreateIndexOn(core::DB& db, core::Table& table,
                                  const std::vector<std::string>& columns,
                                  std::optional<std::string> name);

// Each command's --help text.
extern const char* const kInfoHelp;
extern const char* const kCheckHelp;
extern const char* const kDumpHelp;
extern const char* const kImportHelp;
extern const char* const kQueryHelp;
extern const char* const kIndexHelp;
extern const char* const kCompactHelp;
extern const char* const kBackupHelp;

// The common prologue of a command: parse, answer --help, check the count of positional words.
// Returns the exit code to end with, or nullopt to go on.
std::optional<int> StartCommand(const std::vector<std::string>& argv,
                                const std::vector<OptionSpec>& specs, const char* help,
                                std::size_t min_positional, std::size_t max_positional, Args& out);

}  // namespace vyke::cli
