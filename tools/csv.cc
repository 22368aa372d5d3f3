#include "csv.h"

#include <algorithm>
#include <array>

namespace vyke::cli {

namespace {
// The characters an unquoted field stops at to look closer: the rest are copied as they are.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {',', '\n', '\r', '"'}) t[c] = true;
  return t;
}();
}  // namespace

Result<bool> CsvReader::Next(std::vector<std::string>& fields) {
  if (pos_ >= text_.size()) {
    fields.clear();
    return false;
  }
  record_line_ = line_;
  const std::size_t size = text_.size();
  // The strings already in `fields` are reused, so that a record like the one before it
  // allocates nothing; each field is copied in runs rather than character by character.
  std::size_t n = 0;
  while (true) {
    // One field.
    if (n == fields.size()) fields.emplace_back();
    std::string& field = fields[n++];
    field.clear();
    if (pos_ < size && text_[pos_] == '"') {
      ++pos_;
      while (true) {
        const std::size_t quote = text_.find('"', pos_);
        const std::size_t end = quote == std::string_view::npos ? size : quote;
        const std::string_view run = text_.substr(pos_, end - pos_);
        line_ += static_cast<std::size_t>(std::count(run.begin(), run.end(), '\n'));
        field.append(run);
        pos_ = end;
        if (quote == std::string_view::npos) {
          fields.resize(n - 1);  // the fields complete so far
          return Error::Msg("a quoted field is not closed");
        }
        ++pos_;
        if (pos_ < size && text_[pos_] == '"') {  // a doubled quote stands for one
          field += '"';
          ++pos_;
          continue;
        }
        break;
      }
      // A closing quote ends the field: a comma or the record's end must follow. A CR ends a
      // record only before LF or at the end of the text, as after an unquoted field; a CR alone
      // between two records is not a line break here, so it is refused rather than read as one.
      if (pos_ < size && text_[pos_] != ',' && text_[pos_] != '\n' &&
          !(text_[pos_] == '\r' && (pos_ + 1 == size || text_[pos_ + 1] == '\n'))) {
        fields.resize(n - 1);
        return Error::Msg("text after a closing quote");
      }
    } else {
      const std::size_t start = pos_;
      while (pos_ < size) {
        const char c = text_[pos_];
        if (!kSpecial[static_cast<unsigned char>(c)]) {
          ++pos_;
          continue;
        }
        if (c == ',' || c == '\n') break;
        if (c == '\r' && (pos_ + 1 == size || text_[pos_ + 1] == '\n')) break;
        if (c == '"') {
          fields.resize(n - 1);
          return Error::Msg("a quote inside an unquoted field");
        }
        ++pos_;
      }
      field.assign(text_.substr(start, pos_ - start));
    }
    if (pos_ >= size) break;
    const char c = text_[pos_++];
    if (c == ',') continue;
    if (c == '\r') {
      if (pos_ < size && text_[pos_] == '\n') ++pos_;
    }
    ++line_;
    break;
  }
  fields.resize(n);
  return true;
}

}  // namespace vyke::cli
