// vyke index create: adds a secondary index to an existing table and fills it from the table's
// rows, in one commit.
#include <chrono>
#include <filesystem>

#include "cli.h"
#include "core/op_gate.h"

namespace vyke::cli {

// Passed to StartCommand as the command's help text; the first output line of its example has the
// form that the printf at the end of RunIndex produces.
const char* const kIndexHelp =
    "usage: vyke index create FILE TABLE COLUMN... [--name NAME] [--cache PAGES]\n"
    "                         [--wait SECONDS]\n"
    "\n"
    "Creates an index on COLUMN of TABLE in the database FILE and fills it from the table's\n"
    "rows: a b-tree index for one column, a compose index for several (the engine keys a compose\n"
    "index, and plans queries through it, by its first column; the others are recorded with it).\n"
    "The index is named NAME, by default by_ and the columns joined by _ (at most 24 bytes).\n"
    "Queries with a condition on the index's first column then read a key range of it instead of\n"
    "every row ('vyke query --explain' shows which). Nothing is written when the index cannot be\n"
    "created (an index of that name exists, a column is not in the table).\n"
    "\n"
    "  --name NAME     the index's name\n"
    "  --cache PAGES   pages the cache keeps (default 1536, 16 KiB each)\n"
    "  --wait SECONDS  wait up to SECONDS for another program to close FILE\n"
    "                  (default: fail at once with \"database is locked\")\n"
    "\n"
    "The example continues the one of 'vyke import --help', on the database it builds.\n"
    "\n"
    "Example:\n"
    "  $ vyke index create shop.vyke items name\n"
    "  created index by_name on items (4 rows)\n"
    "  $ vyke query shop.vyke items --where \"name = lime\" --explain\n"
    "  plan: index by_name (b-tree) on name, range name = 'lime', about 1 row\n"
    "  _id,name,price\n"
    "  4,lime,90\n";

// Maps each column name to its master position, builds the default name from the columns, and
// picks the index type from the column count. It then creates the index while holding the
// database's operation gate. Returns the index name; RunIndex commits or discards afterwards.
// Example: columns name and price give the default name by_name_price and a compose index on the
// two positions.
Result<std::string> CreateIndexOn(core::DB& db, core::Table& table,
                                  const std::vector<std::string>& columns,
                                  std::optional<std::string> name) {
  std::vector<std::uint8_t> fields;
  std::string joined;
  for (const std::string& c : columns) {
    // Index field ids are master column positions; a dropped column is not one to index.
    const int at = table.findFieldIndex(c);
    // A negative position means no column of that name exists. A name with a position but no
    // active type is a dropped column. Both are rejected before anything is created.
    if (at < 0 || !table.GetActiveFieldType(c)) {
      return Error::Msg("table " + std::string(table.Name()) + " has no column " + c);
    }
    // Field ids are single bytes, so the position is stored as a uint8_t.
    fields.push_back(static_cast<std::uint8_t>(at));
    // Builds the default-name suffix: columns a, b and c give a_b_c.
    joined += (joined.empty() ? "" : "_") + c;
  }
  // A --name value wins even when it is empty; that case is rejected just below.
  const std::string index_name = name.value_or("by_" + joined);
  // The bound is checked in bytes. A default name built from long column names can exceed it, and
  // then --name has to supply a shorter one.
  if (index_name.empty() || index_name.size() > core::kIndexNameSize) {
    return Error::Msg("index name '" + index_name + "' must have 1 to " +
                      std::to_string(core::kIndexNameSize) + " bytes (see --name)");
  }
  // One column gives a b-tree index and two or more give a compose index. fields is never empty
  // here, because RunIndex requires at least one column.
  const std::uint8_t type = fields.size() == 1 ? core::IndexTypeBTree : core::IndexTypeCompose;
  // The gate is held for the whole of CreateIndex and released when the function returns.
  core::OpScope scope(db.gate());
  Result<core::IndexMeta> made = table.CreateIndex(index_name, type, fields);
  if (!made) {
    // Wraps the engine's error, such as an index of that name already existing, with the index
    // name for the message.
    return Error::Wrap("create index " + index_name, made.error());
  }
  return index_name;
}

// Validates the action and arguments, opens the database writable, creates the index, then commits
// and closes. Bad arguments and a file that cannot be opened exit with kExitUnusable. Failures
// after the database is open exit with kExitFailed.
int RunIndex(const std::vector<std::string>& argv) {
  Args args;
  if (auto code = StartCommand(argv, {{"--name", true}, kCacheOption, kWaitOption}, kIndexHelp,
                               0, 255, args)) {
    return *code;
  }
  Result<std::size_t> cache = CacheCapacity(args);
  if (!cache) {
    PrintError("index: " + Describe(cache.error()));
    return kExitUnusable;
  }
  Result<std::chrono::milliseconds> wait = LockWait(args);
  if (!wait) {
    PrintError("index: " + Describe(wait.error()));
    return kExitUnusable;
  }
  // The first positional is the action word, and create is the only one accepted.
  if (args.positional.empty() || args.positional[0] != "create") {
    PrintError("index: the only action is create (see --help)");
    return kExitUnusable;
  }
  // create needs FILE, TABLE and at least one COLUMN after the action word, so at least four
  // positionals.
  if (args.positional.size() < 4) {
    PrintError("missing arguments (see --help)");
    return kExitUnusable;
  }
  const std::string& path = args.positional[1];
  const std::string& table_name = args.positional[2];
  const std::vector<std::string> columns(args.positional.begin() + 3, args.positional.end());
  // Checked before the file is opened, so too many columns fail without touching the database.
  if (columns.size() > core::kIndexMaxFields) {
    PrintError("index: at most " + std::to_string(core::kIndexMaxFields) + " columns");
    return kExitUnusable;
  }
  // Checked before DB::Open, so a missing path gets this message rather than whatever opening it
  // would report.
  if (!std::filesystem::exists(path)) {
    PrintError("open " + path + ": no such file");
    return kExitUnusable;
  }
  core::DBOptions options;
  options.dirty_threshold = 0;  // one commit, at the end
  options.cache_capacity = *cache;
  options.lock_wait = *wait;
  options.fs = &FileSystem();
  auto db = core::DB::Open(path, options);
  if (!db) {
    PrintError("index: open " + path + ": " + Describe(db.error()));
    return kExitUnusable;
  }
  (*db)->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  core::Table* table = (*db)->FindTable(table_name);
  if (table == nullptr) {
    PrintError("index: no table " + table_name + " in " + path);
    // Its error is ignored because the missing table is the error being reported.
    IgnoreError((*db)->Close(), "nothing was changed");
    return kExitFailed;
  }
  // args.Get yields the --name value or nothing; with nothing, CreateIndexOn builds the default
  // name.
  Result<std::string> made = CreateIndexOn(**db, *table, columns, args.Get("--name"));
  if (!made) {
    PrintError("index: " + Describe(made.error()));
    // The index may be half filled in the page cache: discarding drops it, the file stays as it
    // was (closing would commit the pages).
    IgnoreError((*db)->Discard(), "the failure is the error to report");
    return kExitFailed;
  }
  const std::string what = "index " + *made + " on " + table_name;
  // Read while the database is still open, because table points into it; the messages after Commit
  // and Close report this count.
  const std::uint64_t rows = table->TotalRows();
  // What the file holds after a failed commit or close, on a line of its own.
  const auto outcome = [&](const Error& e) {
    // ErrCommittedUnfinished and ErrCommitUncertain each get their own wording. Any other error
    // means the file is left without the index.
    if (e.Is(core::ErrCommittedUnfinished)) {
      PrintError("index: " + what + " was created (" + std::to_string(rows) +
                 " rows) and stays; the next open of " + path + " finishes the file");
    } else if (e.Is(core::ErrCommitUncertain)) {
      PrintError("index: " + what + " may or may not have been created; the next open of " +
                 path + " shows which");
    } else {
      PrintError("index: " + what + " was not created");
    }
    return kExitFailed;
  };
  // A failed commit discards the cached pages, so nothing half-written is committed later. outcome
  // then says what the file holds.
  if (Status st = (*db)->Commit(); !st) {
    PrintError("index: commit: " + Describe(st.error()));
    IgnoreError((*db)->Discard(), "the failure is the error to report");
    return outcome(st.error());
  }
  // Close can still fail after a successful Commit; outcome sorts that error the same way.
  if (Status st = (*db)->Close(); !st) {
    PrintError("index: close: " + Describe(st.error()));
    return outcome(st.error());
  }
  // Printed only after Close succeeds, in the form the help's example shows.
  std::printf("created index %s on %s (%llu rows)\n", made->c_str(), table_name.c_str(),
              static_cast<unsigned long long>(rows));
  return kExitOk;
}

}  // namespace vyke::cli
