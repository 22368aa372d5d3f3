// A CSV reader (RFC 4180): fields separated by commas, records by LF or CRLF; a field in double
// quotes may hold commas, line breaks and doubled quotes. Reads from text held in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vyke/result.h"

namespace vyke::cli {

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next record into `fields` (cleared first). False at the end of the text. A record that
  // is not valid CSV fails with a message; `line()` is then its first line.
  Result<bool> Next(std::vector<std::string>& fields);
  // The line (1-based) the last record returned by Next started on.
  std::size_t line() const { return record_line_; }
  // Bytes of the text consumed so far.
  std::size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
};

}  // namespace vyke::cli
