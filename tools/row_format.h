// Printing rows as `dump` and `query` do: CSV with a header line, or one JSON object per line.
//
// Columns: the table's key column first, then its other active columns in table order. The key
// column is `_id` when the table has one, else `rowkey` (the engine's row key). Numbers print as
// the tool reads them: 1byte unsigned, 2byte, 4byte and 8byte signed (8byte is int64), so what
// `dump` prints, `import` takes back unchanged.
// Byte-string columns print as text with the padding zero bytes removed when that text is valid
// UTF-8 without other zero bytes; otherwise as "\x" and the hex digits of the bytes (padding
// removed). A text that starts with a backslash is printed with one more in front, so no text
// ever takes the "\x" form (a text such as "0xffff" or "\x41" prints as itself or "\\x41").
// `import` reads all these forms back to the same bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/catalog/table.h"
#include "core/types/field_type.h"
#include "vyke/aggregate.h"

namespace vyke::cli {

enum class OutputFormat { kCsv, kJsonl };

// Parses "csv" or "jsonl".
std::optional<OutputFormat> ParseFormat(std::string_view word);

// The text form of a byte string (see the top of the file).
std::string ByteStringText(std::string_view bytes);
// True when `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

class RowPrinter {
 public:
  // Prints to `out` (must outlive the printer) the rows of `table` (must outlive it too). Without
  // `with_row_key`, a table without `_id` prints no `rowkey` column: for rows whose row key the
  // caller does not know (a query's), rather than a made-up one.
  RowPrinter(const core::Table& table, OutputFormat format, std::FILE* out,
             bool with_row_key = true);

  // Prints only these columns, in this order (each must be an active column of the table, or
  // `rowkey` for a table without `_id` when the printer has it); false, with nothing changed,
  // when one is not.
  bool SelectColumns(std::span<const std::string> names);
  // JSON lines only: every object starts with "_table": `name` (dumps of several tables).
  void SetTableName(std::string name) { table_name_ = std::move(name); }
  // The CSV header line; nothing for JSON lines.
  void PrintHeader();
  // One row: its row key and its values (a row's live columns of its own version; a column the
  // row lacks prints as the column type's zero).
  void PrintRow(std::uint64_t row_key, std::span<const core::FieldValue> values);

 private:
  struct Column {
    std::string name;
    core::FieldType type;
    bool is_row_key;  // the `rowkey` column of a table without `_id`
  };
  void AppendValue(const Column& col, const core::TypedValue* value);

  OutputFormat format_;
  std::FILE* out_;
  std::vector<Column> columns_;
  std::string table_name_;
  std::string line_;  // reused for every row
};

// Printing aggregate rows (vyke query --select with aggregates): named columns holding numbers,
// texts (printed as RowPrinter prints byte strings) or nothing (an aggregate over no rows: an
// empty CSV field, JSON null). Averages print in the shortest form that reads back as the same
// double.
class AggPrinter {
 public:
  AggPrinter(std::vector<std::string> names, OutputFormat format, std::FILE* out)
      : names_(std::move(names)), format_(format), out_(out) {}
  void PrintHeader();
  void PrintRow(std::span<const AggValue> values);

 private:
  std::vector<std::string> names_;
  OutputFormat format_;
  std::FILE* out_;
  std::string line_;
};

}  // namespace vyke::cli
