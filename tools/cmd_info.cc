// vyke info: the header and every table's columns, schema versions and indexes.
#include <ctime>
#include <string>

#include "cli.h"
#include "core/storage/header_page.h"
#include "core/index/registry.h"
#include "core/op_gate.h"
#include "core/query/query.h"  // IndexKindName
#include "core/types/field_type.h"
#include "vyke/platform/file.h"

namespace vyke::cli {

// Help text for vyke info, passed to StartCommand; its example lines use the printf formats of
// PrintTable.
const char* const kInfoHelp =
    "usage: vyke info FILE [--cache PAGES]\n"
    "\n"
    "Prints the header (format version, page size, pages in use and free, the pending log and\n"
    "whether it is committed, creation and modification times), then for each table its row\n"
    "count, columns with their types (active and dropped), schema versions, and indexes with\n"
    "kind, type code, columns, number of entries and entry page. The file is opened read-only\n"
    "and never changes; a pending committed log is replayed in memory, and a line on standard\n"
    "error says so.\n"
    "\n"
    "The example continues the one of 'vyke import --help', on the database it builds.\n"
    "\n"
    "  --cache PAGES   pages the cache keeps (default 1536, 16 KiB each)\n"
    "\n"
    "Example:\n"
    "  $ vyke info shop.vyke\n"
    "  ...\n"
    "  table items\n"
    "    rows: 4\n"
    "    columns:\n"
    "      _id                      int64\n"
    "      name                     32byte\n"
    "      price                    int64\n"
    "  ...\n"
    "    indexes:\n"
    "      pk_items                 primary (type 2) on _id, 4 entries, entry page 7\n"
    "      by_price                 b-tree (type 5) on price, 4 entries, entry page 8\n";

namespace {

// Formats nanoseconds since the epoch as UTC with nine fractional digits. Division truncates
// toward zero, so a negative remainder is floored by borrowing one second. Example: -1 ns gives
// secs -1 and frac 999999999, printed as 1969-12-31 23:59:59.999999999 UTC. A time gmtime_r cannot
// represent is printed as the raw nanosecond count.
std::string TimeText(std::int64_t ns) {
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return std::to_string(ns) + " ns";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // buf holds the 19-character date and time; out adds the dot, nine digits and the zone suffix.
  char out[96];
  std::snprintf(out, sizeof out, "%s.%09ld UTC", buf, frac);
  return out;
}

std::string TypeName(core::FieldType code) {
  // The 0x80 bit of a stored type code marks a dropped column (see PrintTable), so it is masked
  // off before the lookup. A code with no registered type prints its number.
  auto info = core::LookupType(code & 0x7F);
  if (!info) return "unknown type " + std::to_string(code & 0x7F);
  return std::string(info->Name);
}

// What the file itself says about a pending log (the engine has already replayed a committed
// one into memory, and its header no longer names it).
std::string PendingLog(const std::string& path) {
  // Reads the header directly from the file with a separate read-only handle, because the opened
  // database's header has already changed after a replay.
  platform::OpenOptions o;
  o.read_only = true;
  auto f = FileSystem().Open(path, o);
  if (!f) return "unknown (" + Describe(f.error()) + ")";
  core::HeaderImage img;
  if (!(*f)->ReadAt(0, img)) return "unknown (header unreadable)";
  core::HeaderPage h = core::HeaderPage::Unmarshal(img);
  // A first log page of 0 means the header names no log.
  if (h.FirstWALPage == 0) return "none";
  std::string where =
      "pages " + std::to_string(h.FirstWALPage) + ".." + std::to_string(h.LastWALPage);
  // 33 bytes is enough for the two values read below, at offsets 0 and 32.
  std::byte head[33];
  if (!(*f)->ReadAt(core::PageOffset(h.FirstWALPage), head)) {
    return where + ", unreadable (ignored)";
  }
  // A log is reported as committed only when its first page starts with the WALIndex marker and
  // the value at offset 32 is 1. Anything else is reported as ignored.
  if (core::Load8(head) == core::WALIndex && core::Load8(head + 32) == 1) {
    return where + ", committed (replayed in memory for reading)";
  }
  return where + ", not committed (ignored)";
}

// The number of entries of an index, counted by walking it whole ("entries unknown" for a kind
// without a handler, or the walk's error).
std::string EntryCount(core::Table& t, const core::IndexMeta& m) {
  core::IndexHandler* handler = core::Compose().GetHandler(m.IndexType);
  if (handler == nullptr) return "entries unknown";
  std::uint64_t n = 0;
  // An entry page of 0 is treated as an empty index: there is no scan and the count is zero.
  if (m.EntryPage != 0) {
    // A scan with no lower or upper key visits every entry, so the cost grows with the index size.
    // The callback only counts and returns true to keep going.
    Status st = handler->RangeScan(t.handle(), m.EntryPage, std::nullopt, std::nullopt, false,
                                   false, false, [&](core::ConstByteSpan) {
                                     ++n;
                                     return true;
                                   });
    if (!st) return "entries unreadable (" + Describe(st.error()) + ")";
  }
  // Singular only for exactly one: 0 entries, 1 entry, 2 entries.
  return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

// Prints one table's block: row count, every master column including dropped ones, each schema
// version's column list, and each index with its entry count. A column id outside the master list
// prints as #id instead of indexing past the list.
void PrintTable(core::Table& t) {
  std::printf("\ntable %.*s\n", static_cast<int>(t.Name().size()), t.Name().data());
  std::printf("  rows: %llu\n", static_cast<unsigned long long>(t.TotalRows()));
  std::printf("  columns:\n");
  for (const core::FieldInfo& f : t.Field()) {
    // The high bit of the type code marks a dropped column; TypeName masks it off for the name.
    const bool dropped = (f.Type & 0x80) != 0;
    std::printf("    %-24s %s%s\n", f.FieldName.c_str(), TypeName(f.Type).c_str(),
                dropped ? " (dropped)" : "");
  }
  std::printf("  schema versions: %zu (active %u)\n", t.versions().size(),
              static_cast<unsigned>(t.activeVersion()));
  for (const core::SchemaVersion& v : t.versions()) {
    std::string cols;
    for (std::uint8_t idx : v.FieldIndices) {
      if (!cols.empty()) cols += ", ";
      // A schema version lists master positions. One beyond the list prints as #N, for example #9
      // in a table with fewer than ten columns.
      cols += idx < t.Field().size() ? t.Field()[idx].FieldName : "#" + std::to_string(idx);
    }
    std::printf("    v%u: %s\n", static_cast<unsigned>(v.Version), cols.c_str());
  }
  std::printf("  indexes:\n");
  if (t.indexMeta().metas().empty()) std::printf("    (none)\n");
  for (const core::IndexMeta& m : t.indexMeta().metas()) {
    std::string columns;
    // Bounded by both FieldCnt and the size of FieldIDs, so a count larger than the stored ids
    // never reads past them.
    for (std::size_t i = 0; i < m.FieldCnt && i < m.FieldIDs.size(); ++i) {
      const std::uint8_t id = m.FieldIDs[i];
      if (!columns.empty()) columns += ", ";
      if (id < t.Field().size()) {
        columns += t.Field()[id].FieldName;
      } else {
        columns += '#';
        columns += std::to_string(id);
      }
    }
    // The name is a view with no terminator, so its length is passed through .* while it is padded
    // to 24 columns.
    std::printf("    %-24.*s %s (type %u) on %s, %s, entry page %u\n",
                static_cast<int>(m.Name().size()), m.Name().data(),
                core::IndexKindName(m.IndexType), static_cast<unsigned>(m.IndexType),
                columns.c_str(), EntryCount(t, m).c_str(), m.EntryPage);
  }
}

}  // namespace

// Opens the file read-only, prints the header and every table, and flushes the output. If
// TruncationNote returns a note, it goes to standard error and the command exits with kExitFailed
// after the full report.
int RunInfo(const std::vector<std::string>& argv) {
  Args args;
  if (auto code = StartCommand(argv, {kCacheOption}, kInfoHelp, 1, 1, args)) return *code;
  Result<std::size_t> cache = CacheCapacity(args);
  if (!cache) {
    PrintError("info: " + Describe(cache.error()));
    return kExitUnusable;
  }
  const std::string& path = args.positional[0];
  auto db = OpenReadOnly(path, *cache);
  if (!db) {
    PrintError(Describe(db.error()));
    return kExitUnusable;
  }
  // Writes a line to standard error when a committed log was replayed in memory, as the help says.
  NoteRecoveredInMemory("info", path, (*db)->pager());
  core::DB& d = **db;
  const core::HeaderPage& h = d.header();
  // The first two pages are left out of the allocated count: NextFreePage 10 gives 8 allocated,
  // and a value of 2 or less gives 0.
  const std::uint64_t allocated = h.NextFreePage > 2 ? h.NextFreePage - 2 : 0;
  std::printf("file: %s\n", path.c_str());
  std::printf("format version: %u\n", h.Version);
  std::printf("page size: %u\n", h.PageSize);
  // In-use is allocated minus free, clamped at 0 so an inconsistent header cannot wrap the
  // unsigned subtraction. Example: 8 allocated and 3 free print 5 in use.
  std::printf("pages: %llu allocated, %u free, %llu in use\n",
              static_cast<unsigned long long>(allocated), h.FreePageCount,
              static_cast<unsigned long long>(
                  allocated >= h.FreePageCount ? allocated - h.FreePageCount : 0));
  // PendingLog reads the file itself, since the open database's header no longer names a log that
  // was replayed.
  std::printf("pending log: %s\n", PendingLog(path).c_str());
  std::printf("next transaction id: %llu\n", static_cast<unsigned long long>(h.NextTxnID));
  std::printf("created: %s\n", TimeText(h.CreateTime).c_str());
  std::printf("modified: %s\n", TimeText(h.ModifyTime).c_str());
  std::printf("tables: %zu\n", d.tables().tables().size());
  // The gate is held while PrintTable walks the tables and scans their indexes to count entries.
  core::OpScope scope(d.gate());
  for (const auto& t : d.tables().tables()) PrintTable(*t);
  // Flushed before the possible standard-error note, so the report comes out ahead of the note
  // when both go to one terminal.
  std::fflush(stdout);
  if (std::optional<std::string> note = TruncationNote(d)) {
    PrintError("info: " + path + ": " + *note);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace vyke::cli
