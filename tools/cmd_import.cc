// vyke import: loads CSV rows into a table, creating it the way the model layer creates the
// table of a record with BaseModel: key column _id (8 bytes) first, then the given columns, and
// the key index "pk_" + table name of type 2.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cli.h"
#include "core/op_gate.h"
#include "csv.h"
#include "import_rows.h"
#include "mapped_input.h"
#include "vyke/platform/file.h"

namespace vyke::cli {

const char* const kImportHelp =
    "usage: vyke import FILE TABLE --columns \"NAME:TYPE,...\" [--csv PATH|-] [--ignore-id]\n"
    "                   [--index COLUMN]... [--max-errors N] [--skip-bad] [--empty-as-zero]\n"
    "                   [--batch PAGES]\n"
    "\n"
    "Loads rows from CSV (a file, or standard input for '-' and by default) into TABLE of the\n"
    "database FILE (created when absent). TABLE is created when absent, with the key column _id\n"
    "(8 bytes) first, then the given columns, and the key index pk_TABLE; an existing table must\n"
    "have exactly these columns. TYPE is one of 1byte 2byte 4byte 8byte 16byte 32byte 64byte\n"
    "128byte 256byte dynamic, or for the number columns the names 'vyke info' prints: int8 (the\n"
    "same as 1byte), int16, int32, int64 (2byte, 4byte, 8byte). The CSV header line names the\n"
    "columns in any order. Keys come from the engine: an _id column (as 'vyke dump' writes it)\n"
    "is accepted when its values are the keys the rows get, one after the other from the\n"
    "table's next key; --ignore-id skips it.\n"
    "Numbers must be whole and fit their column (1byte 0..255, 2byte, 4byte and 8byte signed,\n"
    "8byte being int64); byte-string columns take text, or \\x and hex digits for raw bytes, of\n"
    "at most the column's width (a text starting with a backslash takes one more in front, as\n"
    "'vyke dump' writes it). Nothing is cut or wrapped. A UTF-8 byte-order mark in front and\n"
    "blank lines at the end are not rows.\n"
    "The whole input is checked first, before the database is opened: every bad line is reported\n"
    "with its line number, column and reason (up to --max-errors), and then nothing is imported\n"
    "(a new FILE is not created), or with --skip-bad the good lines are. An empty value in a\n"
    "number column is a bad line unless --empty-as-zero.\n"
    "The rows are stored in batches, a commit each time their changes fill --batch pages, so\n"
    "memory does not grow with the input (standard input is first copied to a temporary file).\n"
    "Each batch is one transaction: all of its rows are stored, or none of them.\n"
    "Should the import fail after the checks (a full disk, say), a FILE it created is removed;\n"
    "in an existing FILE the rows of the batches committed so far stay (always the first rows\n"
    "of the input; the error says how many) and the rest are not imported. A crash or power cut\n"
    "leaves the batches committed before it, in a new FILE too. On a terminal a progress line\n"
    "shows the rows stored, rows per second and bytes read.\n"
    "\n"
    "  --columns LIST   the table's columns, NAME:TYPE separated by commas (required)\n"
    "  --csv PATH|-     the CSV input (default: standard input)\n"
    "  --ignore-id      skip an _id column of the input\n"
    "  --cache PAGES    pages the cache keeps (default 1536, 16 KiB each)\n"
    "  --max-errors N   report at most N bad lines (default 100); reaching N stops the check and\n"
    "                   nothing is imported, --skip-bad or not\n"
    "  --skip-bad       import the good lines and report the bad ones\n"
    "  --empty-as-zero  store an empty value in a number column as 0\n"
    "  --batch PAGES    commit the rows so far whenever their changes fill PAGES pages\n"
    "                   (default 1024, 16 KiB each)\n"
    "  --index COLUMN   after the rows, create the b-tree index by_COLUMN on COLUMN, filled from\n"
    "                   every row of the table, in the last commit (repeatable)\n"
    "\n"
    "Example:\n"
    "  $ cat items.csv\n"
    "  name,price\n"
    "  apple,120\n"
    "  pear,80\n"
    "  plum,150\n"
    "  $ vyke import shop.vyke items --columns \"name:32byte,price:8byte\" --csv items.csv --index "
    "price\n"
    "  imported 3 rows into items\n"
    "  $ cat more.csv\n"
    "  name,price\n"
    "  fig,\n"
    "  kiwi,abc\n"
    "  lime,90\n"
    "  $ vyke import shop.vyke items --columns \"name:32byte,price:int64\" --csv more.csv\n"
    "  vyke: import: line 2: column price: empty value in a number column (--empty-as-zero stores "
    "0)\n"
    "  vyke: import: line 3: column price: 'abc' is not an integer\n"
    "  vyke: import: 2 bad lines; nothing imported\n"
    "  $ vyke import shop.vyke items --columns \"name:32byte,price:int64\" --csv more.csv "
    "--skip-bad\n"
    "  vyke: import: line 2: column price: empty value in a number column (--empty-as-zero stores "
    "0)\n"
    "  vyke: import: line 3: column price: 'abc' is not an integer\n"
    "  imported 1 rows into items, left out 2 bad lines\n";

namespace {

// Rows between looks at the clock for the progress line, and between giving back the input's
// pages that a pass has read.
constexpr std::uint64_t kProgressEvery = 4096;
constexpr std::size_t kReleaseEvery = 65536;
// Dirty pages at which the import commits the rows so far (16 MiB; --batch): its memory stays
// the same whatever the size of the input.
constexpr std::uint64_t kBatchPages = 1024;

// The existing table's columns against the wanted ones; "" when they match.
std::string Mismatch(const core::Table& t, const std::vector<ColumnSpec>& cols) {
  std::vector<std::string_view> names = t.GetActiveFieldNames();
  std::string have;
  for (std::string_view n : names) {
    if (!have.empty()) have += ",";
    auto type = t.GetActiveFieldType(n);
    have += std::string(n) + ":" +
            std::string(type ? core::LookupType(*type).value_or(core::TypeInfo{}).Name : "?");
  }
  bool same = names.size() == cols.size() + 1 && names[0] == "_id" &&
              t.GetActiveFieldType("_id") == core::FieldType_8byte;
  for (std::size_t i = 0; same && i < cols.size(); ++i) {
    same = names[i + 1] == cols[i].name && t.GetActiveFieldType(names[i + 1]) == cols[i].type;
  }
  if (same) return "";
  return "has the columns " + have;
}

// Ends a run that changed nothing: closing commits nothing and writes nothing. A database file this
// run created is removed again (`created` names it; empty when the file was there before).
int CloseUnchanged(core::DB& db, int code, const std::string& created) {
  IgnoreError(db.Close(), "nothing was changed");
  if (!created.empty()) std::filesystem::remove(created);
  return code;
}

// Ends a run that failed after the database was opened: the changes since the last commit are
// dropped. A database file this run created is removed altogether; in an existing one the rows
// of the batches committed so far (`committed`) stay, and the message says so.
int FailImport(core::DB& db, const std::string& message, std::uint64_t committed,
               const std::string& created) {
  IgnoreError(db.Discard(), "the failure is the error to report");
  if (!created.empty()) {
    std::filesystem::remove(created);
    committed = 0;
  }
  if (committed == 0) {
    PrintError("import: " + message + "; nothing imported");
  } else {
    PrintError("import: " + message + "; the first " + std::to_string(committed) +
               " rows were committed before and stay, the rest were not imported");
  }
  return kExitFailed;
}

// The progress line on a terminal: rows, rows per second, bytes read. Written over itself.
class Progress {
 public:
  Progress(std::uint64_t total, std::size_t bytes)
      : on_(::isatty(STDERR_FILENO) == 1), total_(total), bytes_(bytes) {}
  void Update(std::uint64_t rows, std::size_t read, bool last = false) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - shown_ < std::chrono::milliseconds(500)) return;
    shown_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\rvyke: import: %llu of %llu rows, %.0f rows/s, %.1f of %.1f MB read%s",
                 static_cast<unsigned long long>(rows), static_cast<unsigned long long>(total_),
                 secs > 0 ? static_cast<double>(rows) / secs : 0.0, static_cast<double>(read) / 1e6,
                 static_cast<double>(bytes_) / 1e6, last ? "\n" : "");
    std::fflush(stderr);
  }

 private:
  bool on_;
  std::uint64_t total_;
  std::size_t bytes_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point shown_{};
};

}  // namespace

int RunImport(const std::vector<std::string>& argv) {
  Args args;
  if (auto code = StartCommand(argv,
                               {{"--columns", true},
                                {"--csv", true},
                                {"--ignore-id", false},
                                {"--index", true},
                                {"--max-errors", true},
                                {"--skip-bad", false},
                                {"--empty-as-zero", false},
                                {"--batch", true},
                                kCacheOption},
                               kImportHelp, 2, 2, args)) {
    return *code;
  }
  Result<std::size_t> cache = CacheCapacity(args);
  if (!cache) {
    PrintError("import: " + std::string(cache.error().message()));
    return kExitUnusable;
  }
  const std::string& path = args.positional[0];
  const std::string& table_name = args.positional[1];
  if (!args.Has("--columns")) {
    PrintError("import: --columns is required (see --help)");
    return kExitUnusable;
  }
  auto cols = ParseColumns(*args.Get("--columns"));
  if (!cols) {
    PrintError("import: " + std::string(cols.error().message()));
    return kExitUnusable;
  }
  const bool skip_bad = args.Has("--skip-bad");
  const bool empty_as_zero = args.Has("--empty-as-zero");
  std::uint64_t max_errors = 100;
  if (args.Has("--max-errors") &&
      (!ParseInt(*args.Get("--max-errors"), max_errors) || max_errors == 0)) {
    PrintError("import: --max-errors needs a number of lines (at least 1)");
    return kExitUnusable;
  }
  std::uint64_t batch_pages = kBatchPages;
  if (args.Has("--batch") && (!ParseInt(*args.Get("--batch"), batch_pages) || batch_pages == 0 ||
                              batch_pages > INT32_MAX)) {
    PrintError("import: --batch needs a number of pages (at least 1)");
    return kExitUnusable;
  }
  // Index columns are checked before anything is read or opened: a typo costs no import.
  const std::vector<std::string> index_columns = args.GetAll("--index");
  for (const std::string& c : index_columns) {
    bool known = false;
    for (const ColumnSpec& column : *cols) known = known || column.name == c;
    if (!known) {
      PrintError("import: --index " + c + ": not among --columns");
      return kExitUnusable;
    }
    if (c.size() + 3 > core::kIndexNameSize) {
      PrintError("import: --index " + c + ": the index name by_" + c + " must fit 24 bytes");
      return kExitUnusable;
    }
  }
  if (table_name.empty() || table_name.size() + 3 > core::kIndexNameSize) {
    PrintError("import: table name '" + table_name +
               "' must have 1 to 21 bytes (its key index "
               "pk_" +
               table_name + " must fit 24)");
    return kExitUnusable;
  }
  // An existing file is opened first, so that a database in use is reported before the input is
  // read; a new one only once the whole input has been checked, so a bad input creates nothing.
  std::error_code exists_error;
  const std::string created = std::filesystem::exists(path, exists_error) ? "" : path;
  core::DBOptions options;
  options.dirty_threshold = 0;  // the import commits its batches itself
  options.cache_capacity = *cache;
  std::unique_ptr<core::DB> opened_db;
  const auto open_db = [&]() -> bool {
    auto opened = core::DB::Open(path, options);
    if (!opened) {
      PrintError("import: open " + path + ": " + std::string(opened.error().message()));
      return false;
    }
    opened_db = std::move(opened).value();
    opened_db->SetAutoCommitDelay(std::chrono::nanoseconds(0));
    return true;
  };
  if (created.empty() && !open_db()) return kExitUnusable;
  // Ends a run that stopped before anything was written.
  const auto unopened = [&](int code) {
    if (opened_db != nullptr) IgnoreError(opened_db->Close(), "nothing was changed");
    return code;
  };
  auto input = MappedInput::Open(args.Get("--csv").value_or("-"));
  if (!input) {
    PrintError("import: " + std::string(input.error().message()));
    return unopened(kExitUnusable);
  }
  const std::string_view body = CsvBody((*input)->text());
  // Where `body` starts in the input, for giving back the pages a pass has read.
  const std::size_t body_at = static_cast<std::size_t>(body.data() - (*input)->text().data());

  // The header line: every given column once, in any order, and the key column _id when its
  // values are to be checked (or, with --ignore-id, skipped).
  const bool ignore_id = args.Has("--ignore-id");
  CsvReader header_reader(body);
  std::vector<std::string> fields;
  auto has_header = header_reader.Next(fields);
  if (!has_header || !*has_header) {
    PrintError("import: line 1: " +
               std::string(has_header ? "no header line" : has_header.error().message()));
    return unopened(kExitFailed);
  }
  Result<HeaderMap> header = MapHeader(fields, *cols, ignore_id);
  if (!header) {
    PrintError("import: line 1: " + std::string(header.error().message()));
    return unopened(kExitFailed);
  }
  constexpr int kIdField = HeaderMap::kIdField;
  constexpr int kSkipped = HeaderMap::kSkipped;
  const std::vector<int>& column_of = header->column_of;
  const int id_field = header->id_field;

  // Every line is checked before the database is opened: a bad input leaves no trace. Every bad
  // line is reported (up to --max-errors), so that one run names all that is wrong with a file;
  // with --skip-bad the good lines are imported and the bad ones left out.
  std::uint64_t total = 0;       // good rows
  std::uint64_t first_id = 0;    // the _id of the first row, when the input has them
  std::vector<bool> bad_record;  // by record number after the header
  std::uint64_t bad_count = 0;
  bool stopped = false;  // too many bad lines, or input that cannot be read as CSV any further
  {
    CsvReader r(body);
    IgnoreError(r.Next(fields), "the header, read above");
    core::TypedValue scratch;  // each checked value, converted into one buffer
    const auto report = [&](const std::string& what) {
      PrintError("import: line " + std::to_string(r.line()) + ": " + what);
      if (++bad_count >= max_errors) stopped = true;
    };
    while (!stopped) {
      Result<bool> more = r.Next(fields);
      if (!more) {
        // The reader cannot find where the next record starts: nothing after it can be trusted.
        report(std::string(more.error().message()));
        stopped = true;
        break;
      }
      if (!*more) break;
      const std::size_t before = bad_count;
      if (fields.size() != column_of.size()) {
        report(std::to_string(fields.size()) + " fields, the header has " +
               std::to_string(column_of.size()));
      }
      for (std::size_t i = 0; i < fields.size() && bad_count == before; ++i) {
        if (column_of[i] == kSkipped) continue;
        if (column_of[i] == kIdField) {
          // Keys come from the engine, one after the other: the input's keys must be exactly
          // those (a dump's are), or the rows would be stored under other keys than they name.
          std::uint64_t id = 0;
          if (!ParseInt(fields[i], id) || id == 0 || (total > 0 && id != first_id + total)) {
            report("column _id: '" + fields[i] + "' is not the key this row gets (" +
                   (total > 0 ? std::to_string(first_id + total) : "a positive number") +
                   "); keys come from the engine (--ignore-id skips the column)");
            break;
          }
          if (total == 0) first_id = id;
          continue;
        }
        const ColumnSpec& c = (*cols)[static_cast<std::size_t>(column_of[i])];
        if (Status v = ConvertCellInto(fields[i], c.type, empty_as_zero, scratch); !v) {
          report("column " + c.name + ": " + std::string(v.error().message()));
        }
      }
      bad_record.push_back(bad_count != before);
      if (bad_count == before) ++total;
      if (bad_record.size() % kReleaseEvery == 0) (*input)->Release(body_at + r.pos());
    }
  }
  (*input)->Rewind();
  if (bad_count > 0 && (!skip_bad || stopped)) {
    std::string why = std::to_string(bad_count) + (bad_count == 1 ? " bad line" : " bad lines");
    if (stopped && bad_count >= max_errors)
      why += " (stopped at --max-errors " + std::to_string(max_errors) + ")";
    PrintError("import: " + why + "; nothing imported");
    return unopened(kExitFailed);
  }

  if (opened_db == nullptr && !open_db()) {
    if (!created.empty()) std::filesystem::remove(created);
    return kExitUnusable;
  }
  core::DB& db = *opened_db;
  std::uint64_t committed = 0;  // rows in the batches committed so far
  const auto fail = [&](const std::string& message) {
    return FailImport(db, message, committed, created);
  };

  core::Table* table = db.FindTable(table_name);
  if (table != nullptr) {
    if (std::string why = Mismatch(*table, *cols); !why.empty()) {
      PrintError("import: table " + table_name + " " + why + "; nothing imported");
      return CloseUnchanged(db, kExitFailed, created);
    }
  } else {
    Result<core::Table*> created_table = CreateImportTable(db, table_name, *cols);
    if (!created_table) return fail(std::string(created_table.error().message()));
    table = *created_table;
  }
  if (id_field >= 0 && !ignore_id && total > 0) {
    const std::uint64_t next = table->NextRowKey();
    if (first_id != next) {
      return fail("line 2: column _id: " + std::to_string(first_id) +
                  " is not the key this row gets (" + std::to_string(next) +
                  "); keys come from the engine (--ignore-id skips the column)");
    }
  }

  // The rows go in batches: a commit whenever the changes fill kBatchPages pages.
  core::BufferPool& pool = *db.pager().file().pool();
  // The row's values in CSV order: the names are set once, the values converted in place.
  std::vector<core::FieldValue> values;
  for (int column : column_of) {
    if (column >= 0) values.push_back({(*cols)[static_cast<std::size_t>(column)].name, {}});
  }
  Progress progress(total, body.size());
  CsvReader r(body);
  IgnoreError(r.Next(fields), "the header, read above");
  std::uint64_t done = 0;
  for (std::size_t record = 0;; ++record) {
    Result<bool> more = r.Next(fields);
    if (!more || !*more) break;        // checked above
    if (bad_record[record]) continue;  // reported above, left out under --skip-bad
    std::size_t n = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (column_of[i] < 0) continue;  // _id: checked above, or skipped
      const ColumnSpec& c = (*cols)[static_cast<std::size_t>(column_of[i])];
      // Checked by the first pass; a failure here would mean the input changed under us.
      if (Status v = ConvertCellInto(fields[i], c.type, empty_as_zero, values[n++].Value); !v) {
        return fail("line " + std::to_string(r.line()) + ": column " + c.name + ": " +
                    std::string(v.error().message()));
      }
    }
    // InsertRow is an operation of its own (whole or nothing); a failure discards the batch.
    Result<std::uint64_t> key = table->InsertRow(values);
    if (!key) {
      return fail("line " + std::to_string(r.line()) + ": " + std::string(key.error().message()));
    }
    if (id_field >= 0 && !ignore_id && *key != first_id + done) {
      return fail("line " + std::to_string(r.line()) + ": the row got key " +
                  std::to_string(*key) + ", not its _id " + std::to_string(first_id + done));
    }
    ++done;
    if (static_cast<std::uint64_t>(pool.dirty_count()) >= batch_pages) {
      if (Status st = db.Commit(); !st) return fail("commit: " + std::string(st.error().message()));
      committed = done;
    }
    if (done % kProgressEvery == 0) {
      (*input)->Release(body_at + r.pos());
      progress.Update(done, r.pos());
    }
  }
  progress.Update(done, body.size(), /*last=*/true);
  // Each index is created after the rows and filled from the whole table; an index already
  // there under that name is left as it is.
  for (const std::string& c : index_columns) {
    if (table->indexMeta().findIndexMetaByName("by_" + c) != nullptr) continue;
    Result<std::string> made = CreateIndexOn(db, *table, {c}, std::nullopt);
    if (!made) return fail(std::string(made.error().message()));
  }
  if (Status st = db.Commit(); !st) return fail("commit: " + std::string(st.error().message()));
  committed = done;
  if (Status st = db.Close(); !st) {
    PrintError("import: close: " + std::string(st.error().message()));
    return kExitFailed;
  }
  std::printf("imported %llu rows into %s", static_cast<unsigned long long>(done),
              table_name.c_str());
  if (bad_count > 0) {
    std::printf(", left out %llu bad %s", static_cast<unsigned long long>(bad_count),
                bad_count == 1 ? "line" : "lines");
  }
  std::printf("\n");
  return kExitOk;
}

}  // namespace vyke::cli
