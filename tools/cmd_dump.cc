// vyke dump: every live row of a table (or of every table) in row-key order.
#include <algorithm>
#include <utility>

#include "cli.h"
#include "core/index/registry.h"
#include "core/op_gate.h"
#include "row_format.h"

namespace vyke::cli {

const char* const kDumpHelp =
    "usage: vyke dump FILE [TABLE] [--format csv|jsonl] [--cache PAGES]\n"
    "\n"
    "Prints every live row of TABLE in row-key order (default format csv). CSV starts with a\n"
    "header line: _id (or rowkey for a table without _id), then the other active columns in\n"
    "table order. Numbers print as numbers (8-byte ones as int64); byte-string columns as text\n"
    "without their padding zero bytes when that is valid UTF-8 with no other zero byte (a text\n"
    "starting with a backslash gets one more in front), otherwise as \\x and hex digits. What\n"
    "dump prints, 'vyke import' takes back unchanged, _id column included.\n"
    "Without TABLE every table is printed; with several tables each CSV block starts with a\n"
    "line '# table NAME', and each JSON object names its table in \"_table\".\n"
    "The file is opened read-only and never changes; a pending committed log is replayed in\n"
    "memory, and a line on standard error says so.\n"
    "\n"
    "  --format csv|jsonl   output format (default csv)\n"
    "  --cache PAGES        pages the cache keeps (default 1536, 16 KiB each)\n"
    "\n"
    "The example continues the one of 'vyke import --help', on the database it builds.\n"
    "\n"
    "Example:\n"
    "  $ vyke dump shop.vyke items\n"
    "  _id,name,price\n"
    "  1,apple,120\n"
    "  2,pear,80\n"
    "  3,plum,150\n"
    "  4,lime,90\n"
    "  $ vyke dump shop.vyke items --format jsonl\n"
    "  {\"_id\":1,\"name\":\"apple\",\"price\":120}\n"
    "  ...\n";

namespace {

// The table's row index (the first live primary or time index), or nullptr.
const core::IndexMeta* RowIndexOf(const core::Table& table) {
  for (const core::IndexMeta& m : table.indexMeta().metas()) {
    if (!m.IsDead() &&
        (m.IndexType == core::IndexTypePrimary || m.IndexType == core::IndexTypeTime))
      return &m;
  }
  return nullptr;
}

// Prints one table's rows; returns the number printed, or an error for a row that cannot be read.
Result<std::uint64_t> DumpTable(core::DB& db, core::Table& table, RowPrinter& printer) {
  // The scope stays open for the whole function, so in the time-index case the sort and the
  // printing also run inside the operation; each scan's status passes through scope.Keep.
  core::OpScope scope(db.gate());
  const core::IndexMeta* meta = RowIndexOf(table);
  // A table without a live row index, or whose index has no entry page yet, dumps as zero rows;
  // RunDump then checks that count against TotalRows.
  if (meta == nullptr || meta->EntryPage == 0) return std::uint64_t{0};
  core::IndexHandler* handler = core::Compose().GetHandler(meta->IndexType);
  if (handler == nullptr) return Error::Msg("no handler for the table's row index");
  std::vector<core::FieldValue> values;
  std::uint64_t printed = 0;
  std::optional<Error> bad;
  // Each stored row is an 8-byte big-endian row key followed by the row image, whose first byte is
  // the schema version, so 9 bytes is the shortest readable row. Returning false stops the scan
  // and leaves the reason in `bad`.
  auto print = [&](core::ConstByteSpan stored) {
    if (stored.size() < 9) {
      bad = Error::Msg("a stored row of " + std::to_string(stored.size()) + " bytes is too short");
      return false;
    }
    core::ConstByteSpan image = stored.subspan(8);
    // The version is checked before deserializing, so an image of an unknown version is never
    // decoded.
    if (table.getVersion(static_cast<std::uint8_t>(image[0])) == nullptr) {
      bad = Error::Msg("row " + std::to_string(core::LoadBE64(stored.data())) +
                       " has unknown schema version " +
                       std::to_string(static_cast<unsigned>(image[0])));
      return false;
    }
    // `values` is reused for every row and refilled by each call.
    table.deserializeRowInto(image, values);
    printer.PrintRow(core::LoadBE64(stored.data()), values);
    ++printed;
    return true;
  };
  Status scanned = OkStatus();
  if (meta->IndexType == core::IndexTypePrimary) {
    // With no lower or upper bound the scan covers the whole primary index, which already yields
    // rows in row-key order, so they print as they come.
    scanned = scope.Keep(handler->RangeScan(db.handle(), meta->EntryPage, std::nullopt,
                                            std::nullopt, false, false, false, print));
  } else {
    // A time index yields rows in time order; gather them to print them in row-key order.
    std::vector<core::Bytes> rows;
    // Each row is copied into `rows` because the sort below needs them after the scan has
    // finished.
    scanned = scope.Keep(handler->RangeScan(db.handle(), meta->EntryPage, std::nullopt,
                                            std::nullopt, false, false, false,
                                            [&](core::ConstByteSpan stored) {
                                              rows.emplace_back(stored.begin(), stored.end());
                                              return true;
                                            }));
    // A row shorter than 8 bytes sorts as key 0, which puts it first; print then reports it as too
    // short and stops.
    auto key = [](const core::Bytes& r) { return r.size() >= 8 ? core::LoadBE64(r.data()) : 0; };
    // A stable sort keeps rows with equal keys in the time order the index gave them.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const core::Bytes& a, const core::Bytes& b) { return key(a) < key(b); });
    for (const core::Bytes& r : rows) {
      // The first unreadable row stops the printing; the rows sorted after it are not printed.
      if (!print(r)) break;
    }
  }
  // A scan failure is reported ahead of a row error recorded in `bad`.
  if (!scanned) return std::move(scanned).error();
  if (bad) return *bad;
  return printed;
}

}  // namespace

int RunDump(const std::vector<std::string>& argv) {
  Args args;
  // FILE is required and TABLE is optional (one or two positionals); a returned code means
  // StartCommand has already ended the run, for example for --help or bad arguments.
  if (auto code = StartCommand(argv, {{"--format", true}, kCacheOption}, kDumpHelp, 1, 2, args)) {
    return *code;
  }
  Result<std::size_t> cache = CacheCapacity(args);
  if (!cache) {
    PrintError("dump: " + Describe(cache.error()));
    return kExitUnusable;
  }
  std::optional<OutputFormat> format = ParseFormat(args.Get("--format").value_or("csv"));
  if (!format) {
    PrintError("dump: --format must be csv or jsonl");
    return kExitUnusable;
  }
  const std::string& path = args.positional[0];
  auto db = OpenReadOnly(path, *cache);
  if (!db) {
    PrintError(Describe(db.error()));
    return kExitUnusable;
  }
  // When a pending committed log was replayed in memory, this writes the note on standard error.
  NoteRecoveredInMemory("dump", path, (*db)->pager());
  std::vector<core::Table*> tables;
  if (args.positional.size() == 2) {
    core::Table* t = (*db)->FindTable(args.positional[1]);
    if (t == nullptr) {
      PrintError("dump: no table " + args.positional[1] + " in " + path);
      return kExitFailed;
    }
    tables.push_back(t);
  } else {
    // Without TABLE, the tables are dumped in the order the database lists them.
    for (const auto& t : (*db)->tables().tables()) tables.push_back(t.get());
  }
  int code = kExitOk;
  for (core::Table* t : tables) {
    // The '# table NAME' separator is written only in CSV and only when several tables are dumped;
    // in JSONL each object names its table through SetTableName.
    if (tables.size() > 1 && *format == OutputFormat::kCsv) {
      std::printf("# table %.*s\n", static_cast<int>(t->Name().size()), t->Name().data());
    }
    RowPrinter printer(*t, *format, stdout);
    if (tables.size() > 1) printer.SetTableName(std::string(t->Name()));
    printer.PrintHeader();
    Result<std::uint64_t> n = DumpTable(**db, *t, printer);
    std::string name(t->Name());
    if (!n) {
      // The error's own words end its line (a system's for a failed read); the advice follows.
      PrintError("dump: table " + name + ": " + Describe(n.error()));
      PrintError("dump: table " + name + ": run 'vyke check' on the file");
      code = kExitFailed;
      // A table that fails does not stop the dump; the remaining tables are still printed, and the
      // run ends with kExitFailed.
      continue;
    }
    // A count that disagrees with the table's own total leaves the printed rows in place but marks
    // the run as failed.
    if (*n != t->TotalRows()) {
      PrintError("dump: table " + name + ": " + std::to_string(*n) +
                 " rows found but the table counts " + std::to_string(t->TotalRows()) +
                 " (run 'vyke check' on the file)");
      code = kExitFailed;
    }
  }
  // Standard output is flushed before the truncation note goes to standard error, so every row is
  // out before the note appears.
  std::fflush(stdout);
  // A truncation note fails the run even when every table dumped cleanly.
  if (std::optional<std::string> note = TruncationNote(**db)) {
    PrintError("dump: " + path + ": " + *note);
    code = kExitFailed;
  }
  return code;
}

}  // namespace vyke::cli
