// The plan of a query in words: which index a run reads and which key range of it, a union of
// ranges, or a full scan. The command-line tool prints it for `query --explain`, the engine
// interface for Query::Explain.
#include <algorithm>
#include <string>

#include "core/catalog/table.h"
#include "core/query/query.h"

namespace vyke::core {

const char* IndexKindName(std::uint8_t index_type) {
  switch (index_type) {
    case IndexTypeTime:
      return "time";
    case IndexTypePrimary:
      return "primary";
    case IndexTypeStr:
      return "string b-tree";
    case IndexTypeCompose:
      return "compose";
    case IndexTypeBTree:
      return "b-tree";
    default:
      return "unknown";
  }
}

namespace {

// An index key as the column's values read: numbers as numbers, byte strings as quoted text
// without the zero bytes that pad them to the column's width.
std::string KeyText(const Bytes& key, FieldType type, bool signed_8byte) {
  const auto* p = reinterpret_cast<const std::byte*>(key.data());
  switch (type) {
    case FieldType_1byte:
      if (key.size() >= 1) return std::to_string(static_cast<unsigned>(Load8(p)));
      break;
    case FieldType_2byte:
      if (key.size() >= 2) return std::to_string(static_cast<std::int16_t>(LoadBE16(p)));
      break;
    case FieldType_4byte:
      if (key.size() >= 4) return std::to_string(static_cast<std::int32_t>(LoadBE32(p)));
      break;
    case FieldType_8byte:
      if (key.size() < 8) break;
      if (signed_8byte) return std::to_string(static_cast<std::int64_t>(LoadBE64(p)));
      return std::to_string(LoadBE64(p));
    default: {
      std::string text(reinterpret_cast<const char*>(key.data()), key.size());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      // The plan is one line: a value holding a control byte (a newline, a zero byte) is printed
      // as dump prints bytes that are not text, \x and two hex digits a byte, unquoted.
      const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
      });
      if (plain) return "'" + text + "'";
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "\\x";
      for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += kHex[u >> 4];
        out += kHex[u & 15];
      }
      return out;
    }
  }
  return "?";
}

// One index range of a plan: "index NAME (KIND) on COLUMN, range ...".
std::string DescribeRange(const Table& table, const scanPlan& range, bool signed_8byte) {
  const std::string column(fieldNameFromMeta(table, *range.meta));
  const FieldType type = fieldTypeFromMeta(table, *range.meta) & 0x7F;
  std::string out = "index " + std::string(range.meta->Name()) + " (" +
                    IndexKindName(range.meta->IndexType) + ") on " + column + ", range ";
  bool has_start = range.startKey.has_value(), has_end = range.endKey.has_value();
  // An ordered read of the whole index.
  if (!has_start && !has_end) return out.substr(0, out.size() - 8) + ", every key";
  Bytes start = range.startKey.value_or(Bytes{}), end = range.endKey.value_or(Bytes{});
  bool start_inclusive = range.startInclusive, end_inclusive = range.endInclusive;
  // Keys of numbers are their bit patterns, compared as unsigned bytes: an open end of the range
  // is the smallest or largest bit pattern, which for a signed column is not the smallest or
  // largest number. The range is printed with those ends filled in, so that it reads as the
  // numbers it covers.
  if (type == FieldType_2byte || type == FieldType_4byte || type == FieldType_8byte) {
    const std::size_t width = GetSize(type);
    if (!has_start) {
      start.assign(width, std::byte{0});
      has_start = start_inclusive = true;
    }
    if (!has_end) {
      end.assign(width, std::byte{0xFF});
      has_end = end_inclusive = true;
    }
  }
  if (has_start && has_end && start == end && start_inclusive && end_inclusive) {
    out += column + " = " + KeyText(start, type, signed_8byte);
  } else {
    if (has_start) out += KeyText(start, type, signed_8byte) + (start_inclusive ? " <= " : " < ");
    out += column;
    if (has_end) out += (end_inclusive ? " <= " : " < ") + KeyText(end, type, signed_8byte);
  }
  if (!range.keys.empty()) {
    out += " (" + std::to_string(range.keys.size()) + " pieces, entries outside them skipped)";
  }
  return out;
}

// "N rows" (or "N entries") for an estimate, "1 row" for one.
std::string Rows(double estimate, const char* what = "rows") {
  if (estimate < 0) return std::string("an unknown number of ") + what;
  const std::uint64_t n = static_cast<std::uint64_t>(estimate + 0.5);
  std::string word = what;
  if (n == 1) word.pop_back();
  if (n == 1 && word == "entrie") word = "entry";
  return std::to_string(n) + " " + word;
}

}  // namespace

std::string DescribePlan(const Query& query, bool signed_8byte, bool count) {
  const Table& table = query.table();
  std::string out = "plan: ";
  if (count) {
    const std::optional<scanPlan> entries = query.filterPlan(true);
    if (entries && CountsByEntries(table, *entries)) {
      return out + DescribeRange(table, *entries, signed_8byte) + ", about " +
             Rows(entries->estimate, "entries") + " counted, no row read";
    }
  }
  const std::optional<scanPlan> plan = query.buildScanPlan(count);
  if (!plan) {
    out += "full scan";
    for (const IndexMeta& m : table.indexMeta().metas()) {
      if (m.IndexType == IndexTypePrimary || m.IndexType == IndexTypeTime) {
        out += " of " + std::string(m.Name());
        break;
      }
    }
    out += ", " + Rows(static_cast<double>(table.TotalRows()));
    // A range that the costs turned down.
    if (const std::optional<scanPlan> range = query.filterPlan(count)) {
      double rows = 0;
      if (range->isUnion()) {
        for (const scanPlan& side : range->unionOf) rows += std::max(side.estimate, 0.0);
      } else {
        rows = range->estimate;
      }
      out += " (cheaper than " +
             (range->isUnion() ? std::string("the union of ranges")
                               : "index " + std::string(range->meta->Name())) +
             ", about " + Rows(rows) + " read by row key)";
    }
  } else if (plan->ordered) {
    out += DescribeRange(table, *plan, signed_8byte);
    out += ", read in the order of the sort key" +
           std::string(query.orderBys()[0].Descending ? " backwards" : "") + ", stops after " +
           std::to_string(query.limit() + std::max<std::int64_t>(query.offset(), 0)) +
           " rows (about " + Rows(plan->estimate) + " read)";
    if (plan->remainingCond != nullptr) out += ", conditions tested on each row";
  } else if (plan->isUnion()) {
    out += "union of " + std::to_string(plan->unionOf.size()) + " ranges (";
    for (std::size_t i = 0; i < plan->unionOf.size(); ++i) {
      out += (i == 0 ? "" : "; ") + DescribeRange(table, plan->unionOf[i], signed_8byte);
    }
    double rows = 0;
    for (const scanPlan& side : plan->unionOf) rows += std::max(side.estimate, 0.0);
    out += "), each row once in row key order, about " + Rows(rows) +
           ", conditions tested on each row";
  } else {
    out += DescribeRange(table, *plan, signed_8byte);
    out += ", about " + Rows(plan->estimate);
    if (plan->remainingCond != nullptr) out += ", other conditions tested on each row";
  }
  if (query.needsSort(plan)) out += ", then sorted";
  return out;
}

}  // namespace vyke::core
