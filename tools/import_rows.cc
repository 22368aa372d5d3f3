/*
 * Turns the CSV text of an import into engine values and prepares the table they go into.
 * ParseColumns reads the --columns list into ColumnSpecs, and MapHeader matches the CSV header
 * line against them. ConvertCellInto then turns each cell into a TypedValue for its column's type.
 * CreateImportTable makes the table with an 8-byte _id key in front and a primary index on it.
 */
#include "import_rows.h"

#include <cstdint>
#include <iterator>
#include <optional>

#include "core/op_gate.h"

namespace vyke::cli {
namespace {

// The width words map by position to codes 1 to 10, so "1byte" is 1 and "dynamic" is 10. Any other
// word is looked up among the engine's type names, and nullopt means that neither list matched.
std::optional<core::FieldType> TypeFromWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {"1byte",   "2byte",  "4byte",  "8byte",
                                                "16byte",  "32byte", "64byte", "128byte",
                                                "256byte", "dynamic"};
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    if (w == kWords[i]) return static_cast<core::FieldType>(i + 1);
  }
  // The engine's own names of the types, which 'vyke info' prints and a table mismatch names:
  // a column type copied from either reads back.
  for (core::FieldType code = core::FieldType_1byte; code <= core::FieldType_Dynamicbyte; ++code) {
    if (std::optional<core::TypeInfo> info = core::LookupType(code); info && info->Name == w) {
      return code;
    }
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Each pass takes the text up to the next comma, and the last item, which has no comma after it,
// ends the loop. An empty list or a trailing comma leaves an item without a colon, so "a:4byte,"
// fails on ''.
Result<std::vector<ColumnSpec>> ParseColumns(std::string_view list) {
  std::vector<ColumnSpec> out;
  while (true) {
    std::size_t comma = list.find(',');
    std::string item = Trim(list.substr(0, comma));
    std::size_t colon = item.find(':');
    if (colon == std::string::npos) {
      return Error::Msg("--columns: '" + item + "' is not NAME:TYPE");
    }
    std::string name = Trim(std::string_view(item).substr(0, colon));
    std::string word = Trim(std::string_view(item).substr(colon + 1));
    std::optional<core::FieldType> type = TypeFromWord(word);
    if (name.empty()) return Error::Msg("--columns: a column without a name");
    if (name == "_id" || name == "_ts") {
      return Error::Msg("--columns: " + name + " is the key column and is not given");
    }
    if (!type) return Error::Msg("--columns: unknown type '" + word + "' for " + name);
    for (const ColumnSpec& c : out) {
      if (c.name == name) return Error::Msg("--columns: column " + name + " given twice");
    }
    out.push_back({name, *type});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

Status ConvertCellInto(std::string_view cell, core::FieldType type, bool empty_as_zero,
                       core::TypedValue& out) {
  if (type <= core::FieldType_8byte) {
    if (cell.empty()) {
      if (!empty_as_zero) {
        return Error::Msg("empty value in a number column (--empty-as-zero stores 0)");
      }
      cell = "0";
    }
    // The numbers each column reads back as itself: 1byte unsigned, the others signed (an 8-byte
    // column is the tool's int64). A number outside is refused, never wrapped.
    static constexpr std::int64_t kMin[] = {0, 0, INT16_MIN, INT32_MIN, INT64_MIN};
    // Both tables are indexed by the type code itself, which TypeFromWord gives as 1 to 4 for
    // 1byte to 8byte, so entry 0 is not read. For "300" in a 1byte column, n is 300, which is
    // above kMax[1] = 255, so out_of_range reports 0 to 255.
    static constexpr std::int64_t kMax[] = {0, UINT8_MAX, INT16_MAX, INT32_MAX, INT64_MAX};
    const auto out_of_range = [&] {
      return Error::Msg(std::string(cell) + " is out of range for a " +
                        std::to_string(core::GetSize(type)) + "-byte column (" +
                        std::to_string(kMin[type]) + " to " + std::to_string(kMax[type]) + ")");
    };
    std::int64_t n;
    // ParseInt fails on overflow as well as on other text, so a failure is split in two. A value
    // that fits a uint64, or a '-' followed only by digits, is a number too large for int64 and
    // gets the range message. Anything else, such as "12a" or "1.5", is not an integer.
    if (!ParseInt(cell, n)) {
      // Digits only, yet no int64: a number too large in size for any column.
      std::uint64_t big;
      const bool digits = ParseInt(cell, big) ||
                          (cell.size() > 1 && cell.front() == '-' &&
                           cell.find_first_not_of("0123456789", 1) == std::string_view::npos);
      if (digits) return out_of_range();
      std::string msg = "'";
      msg.append(cell);
      msg += "' is not an integer";
      return Error::Msg(std::move(msg));
    }
    if (n < kMin[type] || n > kMax[type]) return out_of_range();
    // After the range check, narrowing the uint64 bits keeps the value. For example, -5 in a 2byte
    // column becomes 0xFFFB and reads back as int16 -5. An 8-byte column stores the int64's bits
    // in a uint64.
    const auto bits = static_cast<std::uint64_t>(n);
    switch (type) {
      case core::FieldType_1byte:
        out = static_cast<std::uint8_t>(bits);
        break;
      case core::FieldType_2byte:
        out = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
        break;
      case core::FieldType_4byte:
        out = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
        break;
      default:
        out = bits;
        break;
    }
    return OkStatus();
  }
  // Raw bytes are "\x" and hex digits; a text starting with a backslash has one more in front
  // (the forms `dump` prints). Any other cell is its text, "0x41" included. The width is checked
  // before anything is stored, and a byte string already in `out` keeps its buffer.
  const std::size_t width = core::GetSize(type);
  const auto too_long = [&](std::size_t size) {
    return Error::Msg("a value of " + std::to_string(size) + " bytes does not fit the column's " +
                      std::to_string(width));
  };
  const bool hex = cell.starts_with("\\x");
  if (hex) {
    const std::string_view digits = cell.substr(2);
    if (digits.size() % 2 != 0) return Error::Msg("\\x needs an even number of hex digits");
    for (char c : digits) {
      if (HexDigit(c) < 0) {
        std::string msg = "'";
        msg.append(cell);
        msg += "' is not \\x and hex digits";
        return Error::Msg(std::move(msg));
      }
    }
    if (digits.size() / 2 > width) return too_long(digits.size() / 2);
  } else {
    // Only one backslash is removed, so the cell `\\x41` becomes the four-byte text `\x41` rather
    // than hex.
    if (cell.starts_with("\\\\")) cell.remove_prefix(1);
    if (cell.size() > width) return too_long(cell.size());
  }
  // `out` is changed only here, after every check has passed. If it already holds a ByteString,
  // its string is reused.
  if (!std::holds_alternative<core::ByteString>(out)) out = core::ByteString{};
  std::string& bytes = std::get<core::ByteString>(out).bytes;
  if (hex) {
    bytes.clear();
    for (std::size_t i = 2; i < cell.size(); i += 2) {
      bytes += static_cast<char>(HexDigit(cell[i]) * 16 + HexDigit(cell[i + 1]));
    }
  } else {
    bytes.assign(cell);
  }
  return OkStatus();
}

Result<core::TypedValue> ConvertCell(std::string_view cell, core::FieldType type,
                                     bool empty_as_zero) {
  core::TypedValue v;
  VYKE_TRY(ConvertCellInto(cell, type, empty_as_zero, v));
  return v;
}

std::string_view CsvBody(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The reader takes a last row without its line break.
  const std::size_t last = text.find_last_not_of("\r\n");
  // Every trailing CR and LF is dropped, so "a,b\r\n\r\n" gives "a,b", and an input that is empty
  // or only line breaks gives an empty view. Without this, each blank line at the end would read
  // as a record with one empty field.
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

Result<HeaderMap> MapHeader(const std::vector<std::string>& fields,
                            const std::vector<ColumnSpec>& cols, bool ignore_id) {
  HeaderMap h;
  for (const std::string& f : fields) {
    std::string name = Trim(f);
    // Only the first _id takes the key role. A second _id falls through to the column search,
    // where no ParseColumns column can match it, so it gets the "appears twice" message.
    if (name == "_id" && h.id_field < 0) {
      h.id_field = static_cast<int>(h.column_of.size());
      h.column_of.push_back(ignore_id ? HeaderMap::kSkipped : HeaderMap::kIdField);
      continue;
    }
    int found = -1;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].name == name) found = static_cast<int>(i);
    }
    // A column that is already mapped turns `found` into -2, which tells a repeated header name
    // apart from an unknown one (-1).
    for (int c : h.column_of) {
      if (found >= 0 && c == found) found = -2;
    }
    if (found < 0) {
      return Error::Msg(
          "column '" + name +
          (found == -2 || name == "_id" ? "' appears twice" : "' is not among --columns"));
    }
    h.column_of.push_back(found);
  }
  // Each mapped column is distinct and valid, so equal counts mean every column of `cols` was
  // named. For cols a,b and the header "_id,b,a", column_of is {kIdField, 1, 0} with id_field 0,
  // and 3 - 1 = 2 matches.
  if (h.column_of.size() - (h.id_field >= 0 ? 1 : 0) != cols.size()) {
    return Error::Msg("the header does not name every column of --columns");
  }
  return h;
}

Result<core::Table*> CreateImportTable(core::DB& db, const std::string& name,
                                       const std::vector<ColumnSpec>& cols) {
  std::vector<core::FieldInfo> fi{{core::FieldType_8byte, "_id"}};
  for (const ColumnSpec& c : cols) fi.push_back({c.type, c.name});
  Result<core::Table*> table = db.CreateTable(name, fi);
  if (!table) {
    return Error::Wrap("create table " + name, table.error());
  }
  const std::uint8_t key_field = 0;
  core::OpScope scope(db.gate());
  Result<core::IndexMeta> idx =
      (*table)->CreateIndex("pk_" + name, core::IndexTypePrimary, {&key_field, 1});
  if (!idx) {
    return Error::Wrap("create index pk_" + name, idx.error());
  }
  return *table;
}

}  // namespace vyke::cli
