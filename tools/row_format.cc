/*
 * Prints table rows and aggregate results as CSV or JSON lines. RowPrinter fixes its columns at
 * construction, and SelectColumns may narrow or reorder them. It then writes a CSV header once and
 * one line per row, while AggPrinter does the same for named aggregate values. Each line is
 * assembled in the reused line_ buffer and written with one fwrite. Byte values pass through
 * ByteStringText, whose plain, doubled-backslash and \x hex forms are the ones import reads back.
 */
#include "row_format.h"

#include <algorithm>
#include <charconv>
#include <variant>

namespace vyke::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendNumber(std::string& out, auto n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

bool NeedsCsvQuotes(std::string_view s) {
  return s.find_first_of(",\"\r\n") != std::string_view::npos;
}

// The field is quoted only when needed, and a quote inside is doubled, so a"b becomes "a""b".
void AppendCsvText(std::string& out, std::string_view s) {
  if (!NeedsCsvQuotes(s)) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendJsonText(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::optional<OutputFormat> ParseFormat(std::string_view word) {
  if (word == "csv") return OutputFormat::kCsv;
  if (word == "jsonl") return OutputFormat::kJsonl;
  return std::nullopt;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A lead byte with n continuation bytes needs the bytes at i+1 through i+n, so i + n must be
    // below the size. A lone 0xC3 as the last byte fails here.
    if (i + n >= s.size()) return false;  // the sequence runs past the end
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the continuation count. A two-byte form below 0x80, such as C0 80 for
    // U+0000, is overlong and refused.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Trailing zero bytes are dropped first. What remains is printed as text if it holds no zero byte
// and is valid UTF-8. Otherwise it is printed as \x with two lowercase hex digits per byte, so the
// bytes a, NUL, b give \x610062. An empty value prints as empty text.
std::string ByteStringText(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  const bool as_text = bytes.find('\0') == std::string_view::npos && IsValidUtf8(bytes);
  if (as_text) {
    // A backslash in front is the mark of the escaped forms: a text starting with one gets
    // another, so it can never read as raw bytes.
    return bytes.starts_with('\\') ? "\\" + std::string(bytes) : std::string(bytes);
  }
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

RowPrinter::RowPrinter(const core::Table& table, OutputFormat format, std::FILE* out,
                       bool with_row_key)
    : format_(format), out_(out) {
  // If the table has an _id field, it goes first with its own type. Otherwise, when with_row_key
  // is set, a rowkey column takes that place and PrintRow fills it from the row key. The remaining
  // active fields follow in the table's order.
  std::vector<std::string_view> names = table.GetActiveFieldNames();
  bool has_id = false;
  for (std::string_view n : names) has_id = has_id || n == "_id";
  if (has_id) {
    columns_.push_back({"_id", *table.GetActiveFieldType("_id"), false});
  } else if (with_row_key) {
    columns_.push_back({"rowkey", core::FieldType_8byte, true});
  }
  for (std::string_view n : names) {
    if (n == "_id") continue;
    columns_.push_back({std::string(n), *table.GetActiveFieldType(n), false});
  }
}

// The new list is built aside, so an unknown name leaves columns_ unchanged and returns false. The
// names may reorder or repeat columns.
bool RowPrinter::SelectColumns(std::span<const std::string> names) {
  std::vector<Column> chosen;
  for (const std::string& n : names) {
    auto it = std::find_if(columns_.begin(), columns_.end(),
                           [&](const Column& c) { return c.name == n; });
    if (it == columns_.end()) return false;
    chosen.push_back(*it);
  }
  columns_ = std::move(chosen);
  return true;
}

void RowPrinter::PrintHeader() {
  if (format_ != OutputFormat::kCsv) return;
  line_.clear();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) line_ += ',';
    AppendCsvText(line_, columns_[i].name);
  }
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

void RowPrinter::AppendValue(const Column& col, const core::TypedValue* value) {
  const core::FieldType code = col.type & 0x7F;
  const bool numeric = code >= core::FieldType_1byte && code <= core::FieldType_8byte;
  // A missing value prints as 0 in a number column. In any other column it prints as "" in JSONL
  // and as an empty field in CSV.
  if (value == nullptr || std::holds_alternative<std::monostate>(*value)) {
    if (numeric) {
      line_ += '0';
    } else if (format_ == OutputFormat::kJsonl) {
      line_ += "\"\"";
    }
    return;
  }
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
        } else if constexpr (std::is_same_v<V, std::uint8_t>) {
          AppendNumber(line_, static_cast<unsigned>(v));
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          // An 8-byte column holds the int64's bits in a uint64, so it is printed signed, as
          // import stored it.
          AppendNumber(line_, static_cast<std::int64_t>(v));  // the tool's int64
        } else if constexpr (std::is_integral_v<V>) {
          AppendNumber(line_, v);
        } else {
          std::string_view raw;
          if constexpr (std::is_same_v<V, core::ByteString>) {
            raw = v.bytes;
          } else {
            raw = v;
          }
          std::string text = ByteStringText(raw);
          if (format_ == OutputFormat::kCsv) {
            AppendCsvText(line_, text);
          } else {
            AppendJsonText(line_, text);
          }
        }
      },
      *value);
}

void RowPrinter::PrintRow(std::uint64_t row_key, std::span<const core::FieldValue> values) {
  line_.clear();
  if (format_ == OutputFormat::kJsonl) {
    line_ += '{';
    // In JSONL, a non-empty table_name_ adds a leading key, as in {"_table":"t","_id":1}.
    if (!table_name_.empty()) {
      AppendJsonText(line_, "_table");
      line_ += ':';
      AppendJsonText(line_, table_name_);
      line_ += ',';
    }
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& col = columns_[i];
    if (i > 0) line_ += ',';
    if (format_ == OutputFormat::kJsonl) {
      AppendJsonText(line_, col.name);
      line_ += ':';
    }
    if (col.is_row_key) {
      AppendNumber(line_, row_key);
      continue;
    }
    const core::TypedValue* value = nullptr;
    // Values are matched to columns by field name, and the first match is taken. A column with no
    // value gets the defaults from AppendValue.
    for (const core::FieldValue& fv : values) {
      if (fv.FieldName == col.name) {
        value = &fv.Value;
        break;
      }
    }
    AppendValue(col, value);
  }
  if (format_ == OutputFormat::kJsonl) line_ += '}';
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

}  // namespace vyke::cli

namespace vyke::cli {

void AggPrinter::PrintHeader() {
  if (format_ != OutputFormat::kCsv) return;
  line_.clear();
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) line_ += ',';
    AppendCsvText(line_, names_[i]);
  }
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

void AggPrinter::PrintRow(std::span<const AggValue> values) {
  line_.clear();
  if (format_ == OutputFormat::kJsonl) line_ += '{';
  // The count printed is the smaller of the value count and the name count.
  for (std::size_t i = 0; i < values.size() && i < names_.size(); ++i) {
    if (i > 0) line_ += ',';
    if (format_ == OutputFormat::kJsonl) {
      AppendJsonText(line_, names_[i]);
      line_ += ':';
    }
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            // A missing aggregate prints as null in JSONL and as an empty field in CSV.
            if (format_ == OutputFormat::kJsonl) line_ += "null";
          } else if constexpr (std::is_same_v<V, std::string>) {
            const std::string text = ByteStringText(v);
            if (format_ == OutputFormat::kJsonl) {
              AppendJsonText(line_, text);
            } else {
              AppendCsvText(line_, text);
            }
          } else if constexpr (std::is_same_v<V, double>) {
            char buf[32];
            // With no format given, to_chars writes the shortest text that reads back as the same
            // double.
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
            line_.append(buf, end);
          } else {
            AppendNumber(line_, v);
          }
        },
        values[i]);
  }
  line_ += format_ == OutputFormat::kJsonl ? "}\n" : "\n";
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

}  // namespace vyke::cli
