// The `vyke` command-line tool: inspect, check, dump, import, query, compact and back up database
// files.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace {

// This is printed to stderr with kExitUnusable when no command is given, and to stdout with
// kExitOk when help is asked for. The options of each command are left to that command's own
// --help.
constexpr const char* kUsage =
    "usage: vyke COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  info FILE                  header, tables, columns, schema versions and indexes\n"
    "  check FILE                 structural check of the whole file (exit 0 clean, 1 problems,\n"
    "                             2 unreadable)\n"
    "  dump FILE [TABLE]          every live row in row-key order, as CSV or JSON lines\n"
    "  import FILE TABLE          load rows from CSV into a table (created when absent)\n"
    "  query FILE TABLE           rows or a count through the query planner\n"
    "  index create FILE TABLE COLUMN...\n"
    "                             add an index on a table's column(s), filled from its rows\n"
    "  compact SRC [DST]          a copy with no free pages, as DST or in place of SRC\n"
    "  backup SRC DST             a copy of the last commit, as DST\n"
    "\n"
    "Run 'vyke COMMAND --help' for the options of a command. Commands that only read open the\n"
    "file read-only and never change its bytes.\n";

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>&);
};

// The table is searched in order by exact name. Each function gets the arguments after the command
// word, so `index create FILE ...` reaches RunIndex with "create" first.
constexpr Command kCommands[] = {
    {"info", vyke::cli::RunInfo},       {"check", vyke::cli::RunCheck},
    {"dump", vyke::cli::RunDump},       {"import", vyke::cli::RunImport},
    {"query", vyke::cli::RunQuery},     {"index", vyke::cli::RunIndex},
    {"compact", vyke::cli::RunCompact}, {"backup", vyke::cli::RunBackup},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return vyke::cli::kExitUnusable;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return vyke::cli::kExitOk;
  }
  // argv[0] and the command word are dropped. argc is at least 2 here, so the range is never
  // reversed.
  std::vector<std::string> rest(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (cmd == c.name) return c.run(rest);
  }
  // An unknown command exits with the same code as a missing one.
  vyke::cli::PrintError("unknown command '" + cmd + "' (see 'vyke --help')");
  return vyke::cli::kExitUnusable;
}
