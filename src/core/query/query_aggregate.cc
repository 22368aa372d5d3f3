/*
 * Computes grouped aggregates (count, sum, average, minimum, maximum) over the rows of a query
 * scan or of any row source. Every column is resolved against the table before any row is read,
 * and an unknown column or a sum or average of byte strings fails at once. Each row's group
 * columns are reduced to Scalars and packed into a byte key, which a hash map uses to find or
 * create that row's Group, whose accumulators the row then updates. After the scan, groups are
 * sorted by key and turned into AggRows; a sum outside 64 bits fails the whole call.
 */
#include "core/query/query_aggregate.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/catalog/table.h"

namespace vyke::core {
namespace {

// A column's value in a row as the aggregates compare it: a number (exact, in 128 bits) or the
// bytes of a byte string without the zero bytes that pad it.
struct Scalar {
  bool text = false;
  __int128 number = 0;
  std::string_view bytes;
};

struct ColumnInfo {
  const AggColumn* column;
  FieldType type;
  bool text;
  unsigned bits;
};

// With column->bits set below the type's width, only those low bits count: a 2-byte value -1 with
// bits 4 gives raw 0xF = 15, top 8, so 15 - 16 = -1 when signed, else 15. Without a narrower
// width, a 2-byte -1 gives 0xFFFF, which is -1 signed or 65535 unsigned.
Scalar ScalarOf(const TypedValue* v, const ColumnInfo& c) {
  Scalar s;
  s.text = c.text;
  if (v == nullptr) return s;  // a row stored before the column: zero, or empty
  unsigned __int128 raw = 0;
  if (const auto* a = std::get_if<std::uint8_t>(v)) raw = *a;
  if (const auto* a = std::get_if<std::int16_t>(v)) raw = static_cast<std::uint16_t>(*a);
  if (const auto* a = std::get_if<std::int32_t>(v)) raw = static_cast<std::uint32_t>(*a);
  if (const auto* a = std::get_if<std::uint64_t>(v)) raw = *a;
  if (const auto* b = std::get_if<ByteString>(v)) s.bytes = b->bytes;
  if (const auto* t = std::get_if<std::string>(v)) s.bytes = *t;
  // Trailing zero bytes are padding, so "ab\0\0" and "ab" become the same group key and compare
  // equal in Min/Max.
  if (c.text) {
    while (!s.bytes.empty() && s.bytes.back() == '\0') s.bytes.remove_suffix(1);
    return s;
  }
  const unsigned bits = c.column->bits != 0 && c.column->bits < c.bits ? c.column->bits : c.bits;
  raw &= (static_cast<unsigned __int128>(1) << bits) - 1;
  const unsigned __int128 top = static_cast<unsigned __int128>(1) << (bits - 1);
  if (c.column->signed_numbers && raw >= top) {
    s.number = static_cast<__int128>(raw) - static_cast<__int128>(top << 1);
  } else {
    s.number = static_cast<__int128>(raw);
  }
  return s;
}

// The value is cut to 64 bits. Keys and Min/Max come from at most 64-bit columns and always fit;
// sums are range-checked by the caller first.
AggValue NumberValue(__int128 n, bool is_signed) {
  if (is_signed) return static_cast<std::int64_t>(n);
  return static_cast<std::uint64_t>(n);
}

// One aggregate of one group.
struct Acc {
  // Counts every row of the group, including rows stored before the column existed; Sum and Avg
  // use it as their row count.
  std::int64_t count = 0;
  __int128 sum = 0;
  // Set by the first row for Min/Max, so that row is always taken whatever the compare says.
  bool seen = false;
  __int128 number = 0;  // Min/Max of numbers
  std::string text;     // Min/Max of byte strings
};

struct Group {
  std::vector<AggValue> key;
  // For a byte-string column the entry is 0; CompareKeys orders such columns by their text
  // instead.
  std::vector<__int128> key_numbers;  // per group column, for ordering numbers
  std::vector<Acc> accs;
};

// The group's key as bytes for the hash map: per column 16 bytes of the number, or the length
// (8 bytes) and the bytes of the text.
void AppendKey(std::string& out, const Scalar& s) {
  // The length prefix keeps ("a","bc") and ("ab","c") apart. Numbers go in native byte order,
  // which is enough because the map only tests equality.
  if (s.text) {
    const std::uint64_t n = s.bytes.size();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(s.bytes);
  } else {
    out.append(reinterpret_cast<const char*>(&s.number), sizeof s.number);
  }
}

// The value of a group column or of Min/Max as the public type.
AggValue ValueOf(const Scalar& s, const ColumnInfo& c) {
  if (s.text) return std::string(s.bytes);
  return NumberValue(s.number, c.column->signed_numbers);
}

// Every group has the same group columns, so both keys hold the same kind at each position.
// Numbers are compared by their 128-bit value, which is signed for signed columns.
int CompareKeys(const Group& a, const Group& b) {
  for (std::size_t i = 0; i < a.key.size(); ++i) {
    if (const auto* x = std::get_if<std::string>(&a.key[i])) {
      const int c = x->compare(std::get<std::string>(b.key[i]));
      if (c != 0) return c < 0 ? -1 : 1;
    } else if (a.key_numbers[i] != b.key_numbers[i]) {
      return a.key_numbers[i] < b.key_numbers[i] ? -1 : 1;
    }
  }
  return 0;
}

// Quotient plus remainder over count avoids turning the whole 128-bit sum into a double. For
// example, sum -7 and count 2 give q -3 and r -1, so -3 + -0.5 = -3.5. The count must be positive:
// callers check for zero.
double AvgOf(__int128 sum, std::int64_t count) {
  const __int128 q = sum / count;
  const __int128 r = sum % count;
  return static_cast<double>(q) + static_cast<double>(r) / static_cast<double>(count);
}

}  // namespace

Result<std::vector<AggRow>> Aggregate(const Query& query, std::span<const AggColumn> groups,
                                      std::span<const AggSpec> aggs, std::size_t max_groups) {
  // Adapts the query's Scan to a row source; fn's return value stops the scan.
  const AggRowSource rows = [&](const AggRowFn& fn) {
    return query.Scan([&](ResultRow& row) { return fn(row); });
  };
  return Aggregate(query.table(), rows, groups, aggs, max_groups);
}

Result<std::vector<AggRow>> Aggregate(const Table& table, const AggRowSource& source,
                                      std::span<const AggColumn> groups,
                                      std::span<const AggSpec> aggs, std::size_t max_groups) {
  auto info = [&](const AggColumn& c, const char* what) -> Result<ColumnInfo> {
    std::optional<FieldType> t = table.GetActiveFieldType(c.name);
    if (!t) {
      return Error(ErrUnknownColumn, std::string(what) + ": table " + std::string(table.Name()) +
                                         " has no column " + c.name);
    }
    // Types from 1- to 8-byte numbers are numeric; every other type is treated as bytes. bits is
    // the type's full width.
    const bool text = !(*t >= FieldType_1byte && *t <= FieldType_8byte);
    return ColumnInfo{&c, *t, text, 8u * GetSize(*t)};
  };
  std::vector<ColumnInfo> group_cols;
  for (const AggColumn& g : groups) {
    VYKE_ASSIGN_OR_RETURN(ColumnInfo ci, info(g, "group by"));
    group_cols.push_back(ci);
  }
  std::vector<std::optional<ColumnInfo>> agg_cols;
  for (const AggSpec& a : aggs) {
    if (a.fn == AggFn::kCount) {
      // Count reads no column; the empty entry keeps agg_cols aligned index by index with aggs.
      agg_cols.emplace_back();
      continue;
    }
    VYKE_ASSIGN_OR_RETURN(ColumnInfo ci, info(a.column, "aggregate"));
    if (ci.text && (a.fn == AggFn::kSum || a.fn == AggFn::kAvg)) {
      return Error(ErrAggregateOnText, std::string(a.fn == AggFn::kSum ? "sum" : "avg") +
                                           " of column " + a.column.name +
                                           ", which holds bytes, not numbers");
    }
    agg_cols.emplace_back(ci);
  }

  std::vector<Group> out_groups;
  std::unordered_map<std::string, std::size_t> index;
  std::string key;  // reused from row to row: a lookup of a known group allocates nothing
  std::optional<Error> failed;
  // The returned reference points into out_groups and holds only until the next push_back; the
  // caller uses it at once.
  auto new_group = [&](std::span<const FieldValue> row) -> Group& {
    Group g;
    for (const ColumnInfo& c : group_cols) {
      const Scalar s = ScalarOf(findFieldValue(row, c.column->name), c);
      g.key.push_back(ValueOf(s, c));
      g.key_numbers.push_back(s.number);
    }
    g.accs.resize(aggs.size());
    out_groups.push_back(std::move(g));
    return out_groups.back();
  };
  // Without group columns there is exactly one group, made before the scan, so empty input still
  // yields one row (count 0, the other values empty).
  if (group_cols.empty()) new_group({});

  Status scanned = source([&](std::span<const FieldValue> row) {
    Group* g = nullptr;
    if (group_cols.empty()) {
      g = &out_groups.front();
    } else {
      key.clear();
      for (const ColumnInfo& c : group_cols) {
        AppendKey(key, ScalarOf(findFieldValue(row, c.column->name), c));
      }
      auto it = index.find(key);
      if (it != index.end()) {
        g = &out_groups[it->second];
      } else {
        // The callback can only return bool, so the error is kept in failed. It is checked before
        // scanned so that it wins over the status of the stopped scan.
        if (out_groups.size() >= max_groups) {
          failed = Error(ErrTooManyGroups, "more than " + std::to_string(max_groups) +
                                               " groups: group by fewer values or filter the rows");
          return false;
        }
        // emplace copies key, which is then reused for the next row.
        index.emplace(key, out_groups.size());
        g = &new_group(row);
      }
    }
    for (std::size_t i = 0; i < aggs.size(); ++i) {
      Acc& acc = g->accs[i];
      ++acc.count;
      if (!agg_cols[i]) continue;
      const Scalar s = ScalarOf(findFieldValue(row, agg_cols[i]->column->name), *agg_cols[i]);
      switch (aggs[i].fn) {
        case AggFn::kSum:
        case AggFn::kAvg:
          acc.sum += s.number;  // at most 2^64 per row: 2^63 rows before 128 bits could overflow
          break;
        case AggFn::kMin:
        case AggFn::kMax: {
          const bool min = aggs[i].fn == AggFn::kMin;
          if (s.text) {
            const int c = std::string_view(acc.text).compare(s.bytes);
            // Byte strings compare bytewise on their trimmed bytes, so a proper prefix is smaller.
            if (!acc.seen || (min ? c > 0 : c < 0)) acc.text.assign(s.bytes);
          } else if (!acc.seen || (min ? s.number < acc.number : s.number > acc.number)) {
            acc.number = s.number;
          }
          acc.seen = true;
          break;
        }
        case AggFn::kCount:
          break;
      }
    }
    return true;
  });
  if (failed) return *std::move(failed);
  VYKE_TRY(std::move(scanned));

  // Groups come out in key order, not in the order they were first met.
  std::sort(out_groups.begin(), out_groups.end(),
            [](const Group& a, const Group& b) { return CompareKeys(a, b) < 0; });
  std::vector<AggRow> rows;
  rows.reserve(out_groups.size());
  for (Group& g : out_groups) {
    AggRow row;
    row.group = std::move(g.key);
    for (std::size_t i = 0; i < aggs.size(); ++i) {
      const Acc& acc = g.accs[i];
      const bool is_signed = agg_cols[i] && agg_cols[i]->column->signed_numbers;
      switch (aggs[i].fn) {
        case AggFn::kCount:
          row.values.emplace_back(acc.count);
          break;
        case AggFn::kSum: {
          // Count is 0 only for the ungrouped group on empty input; that case gives an empty
          // value, not 0.
          if (acc.count == 0) {
            row.values.emplace_back();
            break;
          }
          const __int128 lo = is_signed ? std::numeric_limits<std::int64_t>::min() : 0;
          const __int128 hi =
              is_signed ? static_cast<__int128>(std::numeric_limits<std::int64_t>::max())
                        : static_cast<__int128>(std::numeric_limits<std::uint64_t>::max());
          // For example, a signed sum of 2^62 + 2^62 = 2^63 exceeds the int64 maximum and fails
          // the whole call with ErrSumOverflow.
          if (acc.sum < lo || acc.sum > hi) {
            return Error(ErrSumOverflow, "sum of column " + aggs[i].column.name + " does not fit " +
                                             (is_signed ? "a signed" : "an unsigned") +
                                             " 64-bit number");
          }
          row.values.push_back(NumberValue(acc.sum, is_signed));
          break;
        }
        case AggFn::kAvg:
          if (acc.count == 0) {
            row.values.emplace_back();
          } else {
            row.values.emplace_back(AvgOf(acc.sum, acc.count));
          }
          break;
        case AggFn::kMin:
        case AggFn::kMax:
          if (!acc.seen) {
            row.values.emplace_back();
          } else if (agg_cols[i]->text) {
            row.values.emplace_back(acc.text);
          } else {
            row.values.push_back(NumberValue(acc.number, is_signed));
          }
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vyke::core
