// The pieces of `vyke import` that turn CSV text into rows and make the table they go into,
// callable on their own (the import command and the CSV import fuzzer use them).
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/db.h"
#include "core/types/field_type.h"
#include "vyke/result.h"

namespace vyke::cli {

struct ColumnSpec {
  std::string name;
  core::FieldType type;
};

// `s` without spaces and tabs at either end.
std::string Trim(std::string_view s);

// The --columns list: NAME:TYPE separated by commas. TYPE is a width word (1byte .. 256byte,
// dynamic) or the engine's type name. Fails on an unknown type, a missing or repeated name, or
// the key column _id (or _ts).
Result<std::vector<ColumnSpec>> ParseColumns(std::string_view list);

// A whole number in `s` (one sign in front, '+' or '-', the latter for signed T); false for
// anything else or an overflow. "+-7" is no number: from_chars alone would read the "-7" left
// after the '+'.
template <typename T>
bool ParseInt(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The engine value of one cell for a column of type `type`: numbers that fit the column (1byte
// 0..255, the others signed), byte strings as text or \x and hex digits, at most the column's
// width. An empty cell of a number column is refused, or read as 0 when `empty_as_zero`.
Result<core::TypedValue> ConvertCell(std::string_view cell, core::FieldType type,
                                     bool empty_as_zero);
// ConvertCell into `out`, reusing the buffer of a byte string it holds; on failure `out` is left
// as it was.
Status ConvertCellInto(std::string_view cell, core::FieldType type, bool empty_as_zero,
                       core::TypedValue& out);

// The text of a CSV input without a UTF-8 byte-order mark in front and blank lines at the end:
// both are what editors add, neither is a row.
std::string_view CsvBody(std::string_view text);

// Where each field of the header line goes: a position in the --columns list, or the key column
// _id (its values checked, or skipped with --ignore-id).
struct HeaderMap {
  static constexpr int kIdField = -3;  // the _id column: its values must be the keys rows get
  static constexpr int kSkipped = -4;  // the _id column under --ignore-id
  std::vector<int> column_of;          // CSV field -> position in the columns, or one of the above
  int id_field = -1;                   // position of _id among the CSV fields
};
// Every given column once, in any order, and at most one _id. Fails naming a column that is not
// among `cols` or appears twice, or when a column of `cols` is missing.
Result<HeaderMap> MapHeader(const std::vector<std::string>& fields,
                            const std::vector<ColumnSpec>& cols, bool ignore_id);

// Creates the table the import fills: key column _id (8 bytes) first, then `cols`, and the key
// index "pk_" + name. The error names the step that failed.
Result<core::Table*> CreateImportTable(core::DB& db, const std::string& name,
                                       const std::vector<ColumnSpec>& cols);

}  // namespace vyke::cli
