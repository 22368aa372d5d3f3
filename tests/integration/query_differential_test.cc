// The model layer against SQLite on the same rows: a table of every member kind is filled with
// random rows that favour edge values (type limits, duplicates, empty and full-width texts,
// non-ASCII UTF-8), every row mirrored into an in-memory SQLite table, and random queries (every
// operator on every column, clauses joined with "and" and "or", counts, one or two sort keys with
// limit and offset) must select the same rows from both. The same rows go into three tables: one
// without indexes, one with an index on every column (one of them a compose index) made before
// the rows, one whose indexes are built from the rows; so an index must give what a full scan
// gives. Random updates and deletes follow, then a reopen, and the queries again. Values vyke
// refuses must change nothing; values it takes must read back exactly. The key column takes part
// through its member name.
//
// Variations: tables that first held rows of a record with two of the columns (the others added
// later, so those rows hold their zeros, and indexes are built after them); a time series (time
// stamps at the edges of 64 bits, repeated, or 0 for the row key; updates and deletes by time).
//
// The `vyke` tool gets the same treatment on rows of its column types: import from CSV (texts
// with commas, quotes, line breaks, blanks at the ends, a leading backslash), dump back exactly,
// and --where queries whose printed rows and --count must be SQLite's.
//
// SQLite is queried with vyke's meaning: number columns hold integers compared exactly (the
// unsigned 64-bit column is kept biased by 2^63 so it fits SQLite's signed integers), texts
// compare bytewise (BINARY), "like" becomes GLOB ("%" the only wildcard, case-sensitive) and
// "ilike" compares Unicode-lower-cased texts.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "integration/cli_fixture.h"
#include "model/db_fixture.h"
#include "support/test_util.h"
#include "vyke/vyke.h"

namespace vyke {
namespace {

using Int = __int128;

// One member of every kind, and members narrower than their column or on a column of another
// signedness.
#define DIFF_ROW_MEMBERS   \
  bool Flag = false;       \
  std::int8_t I8 = 0;      \
  std::uint8_t U8 = 0;     \
  std::int16_t I16 = 0;    \
  std::uint16_t U16 = 0;   \
  std::int32_t I32 = 0;    \
  std::uint32_t U32 = 0;   \
  std::int64_t I64 = 0;    \
  std::uint64_t U64 = 0;   \
  std::int64_t Narrow = 0; \
  std::int64_t Small = 0;  \
  double F64 = 0;          \
  float F32 = 0;           \
  std::string Name;        \
  std::string Note;        \
  std::string Long;

struct Row : BaseModel {
  DIFF_ROW_MEMBERS
};
VYKE_MODEL(Row, (BaseModel), (Flag, ""), (I8, ""), (U8, ""), (I16, ""), (U16, ""), (I32, ""),
           (U32, ""), (I64, ""), (U64, ""), (Narrow, "1byte"), (Small, "2byte"), (F64, ""),
           (F32, ""), (Name, "16byte"), (Note, "dynamic"), (Long, "256byte"));

// The same columns with a b-tree index on each (U32 only through a compose index with Note,
// which the planner keys by U32); opening a table with it creates them.
struct IndexedRow : BaseModel {
  DIFF_ROW_MEMBERS
};
VYKE_MODEL(IndexedRow, (BaseModel), (Flag, "index"), (I8, "index"), (U8, "index"), (I16, "index"),
           (U16, "index"), (I32, "index"), (U32, "index=u32_note"), (I64, "index"), (U64, "index"),
           (Narrow, "1byte,index"), (Small, "2byte,index"), (F64, "index"), (F32, "index"),
           (Name, "16byte,index"), (Note, "dynamic,index,index=u32_note"), (Long, "256byte,index"));
#undef DIFF_ROW_MEMBERS

// Two of Row's columns: the record a table held before the others were added.
struct NarrowRow : BaseModel {
  std::int64_t I64 = 0;
  std::string Name;
};
VYKE_MODEL(NarrowRow, (BaseModel), (I64, ""), (Name, "16byte"));

// A time series: the time stamp is the key (a time index), chosen by the writer, repeats allowed.
// Seq tells rows apart.
#define DIFF_SERIES_MEMBERS \
  std::uint32_t Seq = 0;    \
  std::int64_t I64 = 0;     \
  std::string Name;         \
  std::string Note;
struct SeriesRow : TimeSeriesModel {
  DIFF_SERIES_MEMBERS
};
VYKE_MODEL(SeriesRow, (TimeSeriesModel), (Seq, ""), (I64, ""), (Name, "16byte"), (Note, "dynamic"));
struct IndexedSeriesRow : TimeSeriesModel {
  DIFF_SERIES_MEMBERS
};
VYKE_MODEL(IndexedSeriesRow, (TimeSeriesModel), (Seq, ""), (I64, "index"), (Name, "16byte,index"),
           (Note, "dynamic,index"));
#undef DIFF_SERIES_MEMBERS

constexpr Int kU64Max = static_cast<Int>(std::numeric_limits<std::uint64_t>::max());
constexpr Int kTwo63 = static_cast<Int>(1) << 63;

std::string IntText(Int n) {
  if (n == 0) return "0";
  const bool neg = n < 0;
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(n) : n;
  std::string s;
  for (; u != 0; u /= 10) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  return neg ? "-" + s : s;
}

// A column of the table: how to read and write its member, and what it holds.
struct Col {
  const char* name;  // member name, also the SQLite column
  bool text;
  Int lo, hi;         // numbers: the member's stored range
  std::size_t width;  // texts: the column's width
  std::function<Int(const Row&)> get;
  std::function<void(Row&, Int)> set;
  std::string Row::*str = nullptr;
  bool biased() const { return hi > std::numeric_limits<std::int64_t>::max(); }
};

template <class T>
Col IntCol(const char* name, T Row::*m, Int lo = std::numeric_limits<T>::min(),
           Int hi = std::numeric_limits<T>::max()) {
  return Col{name,
             false,
             lo,
             hi,
             0,
             [m](const Row& r) { return static_cast<Int>(r.*m); },
             [m](Row& r, Int v) { r.*m = static_cast<T>(v); }};
}

const std::vector<Col>& Cols() {
  static const std::vector<Col> cols = [] {
    std::vector<Col> c;
    c.push_back(IntCol("Flag", &Row::Flag, 0, 1));
    c.push_back(IntCol("I8", &Row::I8));
    c.push_back(IntCol("U8", &Row::U8));
    c.push_back(IntCol("I16", &Row::I16));
    c.push_back(IntCol("U16", &Row::U16));
    c.push_back(IntCol("I32", &Row::I32));
    c.push_back(IntCol("U32", &Row::U32));
    c.push_back(IntCol("I64", &Row::I64));
    c.push_back(IntCol("U64", &Row::U64));
    c.push_back(IntCol("Narrow", &Row::Narrow, 0, 255));
    c.push_back(IntCol("Small", &Row::Small, -32768, 32767));
    c.push_back(Col{"F64", false, -kTwo63, kTwo63 - 1, 0,
                    [](const Row& r) { return static_cast<Int>(r.F64); },
                    [](Row& r, Int v) { r.F64 = static_cast<double>(v); }});
    c.push_back(Col{"F32", false, -(Int{1} << 31), (Int{1} << 31) - 1, 0,
                    [](const Row& r) { return static_cast<Int>(r.F32); },
                    [](Row& r, Int v) { r.F32 = static_cast<float>(v); }});
    c.push_back(Col{"Name", true, 0, 0, 16, nullptr, nullptr, &Row::Name});
    c.push_back(Col{"Note", true, 0, 0, 12, nullptr, nullptr, &Row::Note});
    c.push_back(Col{"Long", true, 0, 0, 256, nullptr, nullptr, &Row::Long});
    return c;
  }();
  return cols;
}

// The key column, through its member name. No key comes near 2^63, so SQLite keeps it unbiased
// and a bound above 2^63 - 1 counts as beyond every key.
const Col& KeyCol() {
  static const Col key{"ID",   false,
                       0,      std::numeric_limits<std::int64_t>::max(),
                       0,      [](const Row& r) { return static_cast<Int>(r.ID); },
                       nullptr};
  return key;
}

bool SameRow(const Row& a, const Row& b) {
  if (a.ID != b.ID) return false;
  for (const Col& c : Cols()) {
    if (c.text ? a.*c.str != b.*c.str : c.get(a) != c.get(b)) return false;
  }
  return std::signbit(a.F64) == std::signbit(b.F64) && std::signbit(a.F32) == std::signbit(b.F32);
}

std::string Describe(const Row& r) {
  std::string s = "{ID " + std::to_string(r.ID);
  for (const Col& c : Cols()) {
    s += std::string(", ") + c.name + " ";
    s += c.text ? "\"" + r.*c.str + "\"" : IntText(c.get(r));
  }
  return s + "}";
}

// Pieces texts are made of: ASCII of both cases, the pattern's "%" and "_", UTF-8 of two to four
// bytes with and without case.
const std::vector<std::string>& Tokens() {
  static const std::vector<std::string> t = {
      "a", "b",  "A",  "B",    "ab", "Ab", "z", "0",    "_", "%",  " ", "é",  "É",  "ß",  "Ω", "ω",
      "€", "中", "文", "🙂", "Ä",  "ä",  "~", "\x7f", ",", "\"", "'", "\\", "or", "\n", "\t"};
  return t;
}

// A deterministic random source with the edge values each column favours.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  std::uint64_t U(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool P(int percent) { return static_cast<int>(U(100)) < percent; }

  // A number in [lo, hi], often one at or next to a type limit.
  Int Number(Int lo, Int hi) {
    static const Int kEdges[] = {0,
                                 1,
                                 -1,
                                 2,
                                 127,
                                 128,
                                 -128,
                                 -129,
                                 255,
                                 256,
                                 32767,
                                 32768,
                                 -32768,
                                 -32769,
                                 65535,
                                 65536,
                                 2147483647,
                                 Int{2147483648},
                                 -Int{2147483648},
                                 Int{4294967295},
                                 Int{4294967296},
                                 Int{1} << 53,
                                 (Int{1} << 53) + 1,
                                 kTwo63 - 1,
                                 kTwo63,
                                 -kTwo63,
                                 kU64Max};
    const int pick = static_cast<int>(U(10));
    Int v;
    if (pick < 4) {
      v = kEdges[U(std::size(kEdges))];
    } else if (pick < 5) {
      v = P(50) ? lo + static_cast<Int>(U(3)) : hi - static_cast<Int>(U(3));
    } else if (pick < 7) {
      v = static_cast<Int>(U(7)) - 3;  // duplicates around zero
    } else {
      const unsigned __int128 span = static_cast<unsigned __int128>(hi - lo) + 1;
      const unsigned __int128 r =
          (static_cast<unsigned __int128>(rng_()) << 64 | rng_()) % (span == 0 ? 1 : span);
      v = lo + static_cast<Int>(r);
      if (P(50)) v = lo + static_cast<Int>(r % 1000);
    }
    return std::clamp(v, lo, hi);
  }

  // A text of at most `width` bytes, made of whole UTF-8 characters.
  std::string Text(std::size_t width) {
    const int pick = static_cast<int>(U(10));
    if (pick == 0) return "";
    std::size_t target = pick < 3 ? width : U(width + 1);
    if (pick < 6) target = std::min<std::size_t>(target, 4);  // short texts repeat
    std::string s;
    for (int tries = 0; s.size() < target && tries < 400; ++tries) {
      const std::string& t = Tokens()[U(Tokens().size())];
      if (s.size() + t.size() <= target) s += t;
    }
    return s;
  }

  Row Record(const std::vector<Col>& cols) {
    Row r;
    for (const Col& c : cols) {
      if (c.text) {
        r.*c.str = Text(c.width);
      } else {
        c.set(r, Number(c.lo, c.hi));
        // A float member holds the nearest float; keep it in range.
        if (c.get(r) > c.hi) c.set(r, c.hi - (Int{1} << 10));
      }
    }
    return r;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------------------------
// The SQLite side.

// Lower-cases UTF-8 by Unicode simple case mapping; invalid bytes stay.
std::string Lower(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

void SqlLower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string s =
      Lower(std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// A "%" pattern as a GLOB pattern: the GLOB wildcards stand for themselves.
std::string Glob(std::string_view pattern) {
  std::string g;
  for (char ch : pattern) {
    if (ch == '%') {
      g += '*';
    } else if (ch == '*' || ch == '?' || ch == '[') {
      g += '[';
      g += ch;
      g += ']';
    } else {
      g += ch;
    }
  }
  return g;
}

using Bind = std::variant<std::int64_t, double, std::string>;

class Sqlite {
 public:
  Sqlite() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    sqlite3_create_function(db_, "ulower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            &SqlLower, nullptr, nullptr);
    std::string ddl = "CREATE TABLE t(id INTEGER PRIMARY KEY";
    for (const Col& c : Cols()) ddl += std::string(", ") + c.name + (c.text ? " TEXT" : " INTEGER");
    Exec(ddl + ")");
  }
  ~Sqlite() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err << sql;
  }

  // Inserts the row, or replaces the row with its key.
  void Put(const Row& r) {
    std::string sql = "INSERT OR REPLACE INTO t VALUES(?";
    std::vector<Bind> binds{static_cast<std::int64_t>(r.ID)};
    for (const Col& c : Cols()) {
      sql += ",?";
      if (c.text) {
        binds.emplace_back(r.*c.str);
      } else {
        binds.emplace_back(Stored(c, c.get(r)));
      }
    }
    Run(sql + ")", binds, nullptr);
  }
  void Remove(std::uint64_t id) {
    Run("DELETE FROM t WHERE id = ?", {static_cast<std::int64_t>(id)}, nullptr);
  }

  // The column's value as SQLite keeps it (the unsigned 64-bit column biased by 2^63).
  static std::int64_t Stored(const Col& c, Int v) {
    return static_cast<std::int64_t>(c.biased() ? v - kTwo63 : v);
  }

  // Runs `sql`, calling `row` with each result row's statement.
  void Run(const std::string& sql, const std::vector<Bind>& binds,
           const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_) << ": " << sql;
    for (std::size_t i = 0; i < binds.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      if (const auto* n = std::get_if<std::int64_t>(&binds[i])) sqlite3_bind_int64(st, at, *n);
      if (const auto* x = std::get_if<double>(&binds[i])) sqlite3_bind_double(st, at, *x);
      if (const auto* s = std::get_if<std::string>(&binds[i])) {
        sqlite3_bind_text(st, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      }
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (row) row(st);
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_) << ": " << sql;
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Queries.

// A condition value: what vyke is given, and the exact number it names (numbers only).
struct CondValue {
  Value value;
  std::optional<Int> whole;        // an integer
  std::optional<double> fraction;  // a double that is not an integer
  std::string text;                // texts and patterns
};

struct Clause {
  const Col* col;
  std::string op;  // canonical: = != > >= < <= like ilike "not like" "not ilike"
  std::string spelling;
  CondValue v;
  bool or_previous = false;
};

const std::vector<std::vector<std::string>>& Spellings() {
  static const std::vector<std::vector<std::string>> s = {
      {"=", "==", "eq", "EQ"}, {"!=", "<>"}, {">", "gt", "GT"},
      {">=", "gte", "ge"},     {"<", "lt"},  {"<=", "lte", "le", "LE"}};
  return s;
}

// The SQL test of a number column against an integer bound, exactly.
std::string IntTest(const Col& c, const std::string& op, Int n, std::vector<Bind>& binds) {
  // Outside the column's range every test has one answer for all rows.
  const bool below = n<c.lo, above = n> c.hi;
  if (below || above) {
    bool all;
    if (op == "=")
      all = false;
    else if (op == "!=")
      all = true;
    else if (op == ">" || op == ">=")
      all = below;
    else
      all = above;
    return all ? "1" : "0";
  }
  binds.emplace_back(Sqlite::Stored(c, n));
  return std::string(c.name) + " " + op + " ?";
}

std::string NumberTest(const Clause& k, std::vector<Bind>& binds) {
  const Col& c = *k.col;
  if (k.v.whole) return IntTest(c, k.op, *k.v.whole, binds);
  const double x = *k.v.fraction;
  // A fraction equals no integer; each order test becomes one on the integer next to it.
  if (k.op == "=") return "0";
  if (k.op == "!=") return "1";
  const Int fl = static_cast<Int>(std::floor(x)), ce = static_cast<Int>(std::ceil(x));
  if (k.op == ">") return IntTest(c, ">=", ce, binds);
  if (k.op == ">=") return IntTest(c, ">=", ce, binds);
  if (k.op == "<") return IntTest(c, "<=", fl, binds);
  return IntTest(c, "<=", fl, binds);
}

std::string ClauseSql(const Clause& k, std::vector<Bind>& binds) {
  const std::string col = k.col->name;
  if (!k.col->text) return "(" + NumberTest(k, binds) + ")";
  if (k.op == "like" || k.op == "not like") {
    binds.emplace_back(Glob(k.v.text));
    return std::string(k.op == "like" ? "" : "NOT ") + "(" + col + " GLOB ?)";
  }
  if (k.op == "ilike" || k.op == "not ilike") {
    binds.emplace_back(Lower(Glob(k.v.text)));
    return std::string(k.op == "ilike" ? "" : "NOT ") + "(ulower(" + col + ") GLOB ?)";
  }
  binds.emplace_back(k.v.text);
  return "(" + col + " " + k.op + " ?)";
}

std::string Describe(const std::vector<Clause>& q) {
  std::string s;
  for (const Clause& k : q) {
    if (!s.empty()) s += k.or_previous ? " OR " : " AND ";
    s += std::string(k.col->name) + " " + k.spelling + " ";
    if (k.col->text) {
      s += "\"" + k.v.text + "\"";
    } else if (std::holds_alternative<std::string>(k.v.value.storage())) {
      s += "text \"" + std::get<std::string>(k.v.value.storage()) + "\"";
    } else {
      s += k.v.whole ? IntText(*k.v.whole) : std::to_string(*k.v.fraction);
      s += " (" + std::string(k.v.value.KindName()) + ")";
    }
  }
  return s;
}

// One seed's run: the vyke database, its three tables and the two mirrors.
class DiffRun {
 public:
  explicit DiffRun(std::uint32_t seed) : gen_(seed) {}

  // `grown`: the tables first hold rows of a record with two of the columns (the others are added
  // when the full record opens them, and those rows hold their zeros), so that every index but
  // those two is built after rows were stored without its column.
  void Run(bool grown = false) {
    {
      auto db = testing::OpenDb(path_.path());
      ASSERT_OK(db);
      if (grown) {
        std::vector<Table<NarrowRow>> narrow;
        for (const char* name : kTables) {
          auto t = UseTable<NarrowRow>(*db, name);
          ASSERT_OK(t);
          narrow.push_back(std::move(t).value());
        }
        for (int i = 0; i < kRows / 2; ++i) {
          NarrowRow n;
          n.I64 = static_cast<std::int64_t>(gen_.Number(std::numeric_limits<std::int64_t>::min(),
                                                        std::numeric_limits<std::int64_t>::max()));
          n.Name = gen_.Text(16);
          for (auto& t : narrow) {
            NarrowRow copy = n;
            ASSERT_OK(t.Insert(copy));
            n.ID = copy.ID;
          }
          Row r;
          r.ID = n.ID;
          r.I64 = n.I64;
          r.Name = n.Name;
          model_[r.ID] = r;
          sql_.Put(r);
        }
      }
      ASSERT_OK(UseTable<IndexedRow>(*db, "early"));
      ASSERT_OK(db->Close());
    }
    Open();
    Fill();
    ASSERT_FALSE(HasFailure());
    // The "late" table's indexes are built from its rows.
    ASSERT_OK(UseTable<IndexedRow>(*db_, "late"));
    CheckAll();
    Churn();
    ASSERT_FALSE(HasFailure());
    CheckAll();
    Close();
    Open();
    CheckAll();
    Close();
  }

  // A time series in three tables (no index but its time index; indexes on the other columns
  // made before the rows; the same built from them): time stamps from the edges of 64 bits,
  // repeats and 0 (the row key), conditions and order on the time through the time index, updates
  // and deletes by time stamp, a reopen; always the rows SQLite selects.
  void RunSeries() {
    const Col* time = nullptr;
    std::vector<const Col*> cols;
    for (const Col& c : Cols()) {
      const std::string n = c.name;
      if (n == "U64") time = &c;
      if (n == "U64" || n == "I64" || n == "Name" || n == "Note") cols.push_back(&c);
    }
    const char* const names[] = {"series", "series_early", "series_late"};
    const auto open = [&] {
      auto db = testing::OpenDb(path_.path());
      ASSERT_OK(db);
      db_.emplace(std::move(db).value());
      series_.clear();
      for (const char* name : names) {
        auto t = UseTable<SeriesRow>(*db_, name);
        ASSERT_OK(t);
        series_.push_back(std::move(t).value());
      }
    };
    const auto close = [&] {
      series_.clear();
      ASSERT_OK(db_->Close());
      db_.reset();
    };
    const auto to_row = [](const SeriesRow& s) {
      Row r;
      r.ID = s.Seq;
      r.U64 = s.TS;
      r.I64 = s.I64;
      r.Name = s.Name;
      r.Note = s.Note;
      return r;
    };
    const auto check_all = [&] {
      for (auto& table : series_) {
        auto n = table.Count();
        ASSERT_OK(n);
        EXPECT_EQ(*n, static_cast<std::int64_t>(model_.size())) << table.Name();
      }
      for (int i = 0; i < kQueries && !HasFailure(); ++i) {
        CheckQuery<SeriesRow>(
            series_, cols, *time,
            [&](const Col& c) {
              return &c != time ? std::string(c.name) : gen_.P(50) ? "TS" : "_ts";
            },
            to_row);
      }
    };
    // Time stamps held by exactly one row: updates and deletes by time stamp name that row.
    const auto unique_times = [&] {
      std::map<std::uint64_t, int> seen;
      for (const auto& [k, r] : model_) ++seen[r.U64];
      std::vector<std::uint64_t> out;
      for (const auto& [ts, n] : seen) {
        if (n == 1) out.push_back(ts);
      }
      return out;
    };
    const auto fresh = [&](std::uint32_t seq, std::uint64_t ts) {
      SeriesRow s;
      s.Seq = seq;
      s.TS = ts;
      s.I64 = static_cast<std::int64_t>(gen_.Number(std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()));
      s.Name = gen_.Text(16);
      s.Note = gen_.Text(12);
      return s;
    };
    const auto insert = [&](std::uint32_t seq) {
      std::uint64_t ts;
      if (!model_.empty() && gen_.P(20)) {
        auto it = model_.begin();
        std::advance(it, static_cast<long>(gen_.U(model_.size())));
        ts = it->second.U64;  // a repeat
      } else {
        ts = static_cast<std::uint64_t>(gen_.Number(0, kU64Max));
      }
      const SeriesRow s = fresh(seq, ts);
      std::uint64_t stamped = 0;
      for (auto& table : series_) {
        SeriesRow copy = s;
        ASSERT_OK(table.Insert(copy));
        if (ts != 0) {
          ASSERT_EQ(copy.TS, ts);
        } else if (stamped != 0) {
          ASSERT_EQ(copy.TS, stamped) << "tables disagree on row keys";
        }
        stamped = copy.TS;
      }
      Row r = to_row(s);
      r.U64 = stamped;
      model_[r.ID] = r;
      sql_.Put(r);
    };

    {
      auto db = testing::OpenDb(path_.path());
      ASSERT_OK(db);
      ASSERT_OK(UseTable<IndexedSeriesRow>(*db, "series_early"));
      ASSERT_OK(db->Close());
    }
    open();
    std::uint32_t seq = 0;
    for (int i = 0; i < kRows / 2; ++i) insert(++seq);
    ASSERT_FALSE(HasFailure());
    ASSERT_OK(UseTable<IndexedSeriesRow>(*db_, "series_late"));
    check_all();
    for (int i = 0; i < kRows / 8 && !HasFailure(); ++i) {
      const std::vector<std::uint64_t> once = unique_times();
      if (once.empty()) break;
      const std::uint64_t ts = once[gen_.U(once.size())];
      std::uint64_t id = 0;
      for (const auto& [k, r] : model_) {
        if (r.U64 == ts) id = k;
      }
      if (gen_.P(40)) {
        for (auto& table : series_) ASSERT_OK(table.Delete(ts));
        model_.erase(id);
        sql_.Remove(id);
      } else {
        SeriesRow s = fresh(static_cast<std::uint32_t>(id), ts);
        for (auto& table : series_) ASSERT_OK(table.Update(s));
        model_[id] = to_row(s);
        sql_.Put(model_[id]);
      }
    }
    for (int i = 0; i < kRows / 20; ++i) insert(++seq);
    check_all();
    close();
    open();
    check_all();
    close();
  }

  // The `vyke` tool on the same kind of rows: import from CSV into a table without indexes and
  // one with an index on every column, dump back exactly, and --where queries (clauses joined
  // with "or" inside one --where, the --where options with "and") give SQLite's rows, as the
  // lines dump would print for them, and their number with --count.
  void RunCli() {
    static const char* const kNames[] = {"U8", "I16", "I32", "I64", "Name", "Note", "Long"};
    std::vector<const Col*> cols;
    for (const char* n : kNames) {
      for (const Col& c : Cols()) {
        if (std::string(c.name) == n) cols.push_back(&c);
      }
    }
    ::vyke::testing::ScratchDir dir;
    std::string csv = "U8,I16,I32,I64,Name,Note,Long\n";
    for (int i = 0; i < kCliRows; ++i) {
      Row r = gen_.Record(Cols());
      r.ID = static_cast<std::uint64_t>(i + 1);
      model_[r.ID] = r;
      sql_.Put(r);
      csv += CliLine(r, cols, false) + "\n";
    }
    ::vyke::testing::WriteBytes(dir.path() / "in.csv", csv);
    const std::string columns =
        " --columns U8:1byte,I16:2byte,I32:4byte,I64:8byte,Name:16byte,Note:dynamic,Long:256byte";
    std::string indexes;
    for (const char* n : kNames) indexes += std::string(" --index ") + n;
    for (const std::string& table : {std::string("plain"), std::string("ix")}) {
      auto run =
          ::vyke::testing::Vyke(dir.path(), "import db.vyke " + table + columns +
                                                (table == "ix" ? indexes : "") + " --csv in.csv");
      ASSERT_EQ(run.exit_status, 0) << run.err;
      auto dump = ::vyke::testing::Vyke(dir.path(), "dump db.vyke " + table);
      ASSERT_EQ(dump.exit_status, 0) << dump.err;
      SCOPED_TRACE("dump of " + table);
      ExpectSameOutput(dump.out, Expected(cols, nullptr));
    }
    for (int i = 0; i < kCliQueries && !HasFailure(); ++i) {
      std::string args, where;
      std::vector<Bind> binds;
      const int groups = 1 + static_cast<int>(gen_.U(2));
      std::vector<std::string> trace;
      for (int g = 0; g < groups; ++g) {
        std::string text, group;
        const int n = 1 + static_cast<int>(gen_.U(2));
        for (int j = 0; j < n; ++j) {
          const Clause k = RandomClause(*cols[gen_.U(cols.size())]);
          std::optional<std::string> value = CliValue(k);
          if (!value) continue;
          text += (text.empty() ? ""
                   : gen_.P(50) ? " or "
                                : " OR ") +
                  std::string(k.col->name) + " " + k.spelling + " " + *value;
          group += (group.empty() ? "" : " OR ") + ClauseSql(k, binds);
        }
        if (text.empty()) continue;
        args += " --where " + ::vyke::testing::Q(text);
        trace.push_back(text);
        where += (where.empty() ? "" : " AND ") + ("(" + group + ")");
      }
      if (where.empty()) continue;
      std::vector<std::uint64_t> ids;
      sql_.Run("SELECT id FROM t WHERE " + where + " ORDER BY id", binds, [&](sqlite3_stmt* st) {
        ids.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(st, 0)));
      });
      for (const char* table : {"plain", "ix"}) {
        SCOPED_TRACE(std::string(table) + ":" + args);
        const bool count = gen_.P(40);
        auto run = ::vyke::testing::Vyke(dir.path(), std::string("query db.vyke ") + table + args +
                                                         (count ? " --count" : " --order _id"));
        ASSERT_EQ(run.exit_status, 0) << run.err;
        if (count) {
          EXPECT_EQ(run.out, std::to_string(ids.size()) + "\n");
        } else {
          ExpectSameOutput(run.out, Expected(cols, &ids));
        }
      }
    }
  }

  // A row as dump prints it (with its key) or as import takes it (without).
  static std::string CliLine(const Row& r, const std::vector<const Col*>& cols, bool key) {
    std::string line = key ? std::to_string(r.ID) : "";
    for (const Col* c : cols) {
      if (!line.empty() || key || c != cols.front()) line += ",";
      if (!c->text) {
        line += IntText(c->get(r));
        continue;
      }
      std::string s = r.*c->str;
      if (!s.empty() && s.front() == '\\') s.insert(s.begin(), '\\');
      if (s.find_first_of(",\"\r\n") == std::string::npos) {
        line += s;
        continue;
      }
      line += '"';
      for (char ch : s) line += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      line += '"';
    }
    return line;
  }

  // What dump (`ids` null: every row) or query prints for those rows.
  std::string Expected(const std::vector<const Col*>& cols, const std::vector<std::uint64_t>* ids) {
    std::string out = "_id";
    for (const Col* c : cols) out += std::string(",") + c->name;
    out += "\n";
    if (ids == nullptr) {
      for (const auto& [k, r] : model_) out += CliLine(r, cols, true) + "\n";
    } else {
      for (std::uint64_t k : *ids) out += CliLine(model_.at(k), cols, true) + "\n";
    }
    return out;
  }

  // Equal outputs, or a failure naming the first line that differs.
  static void ExpectSameOutput(const std::string& got, const std::string& want) {
    if (got == want) return;
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const std::size_t line =
        static_cast<std::size_t>(std::count(want.begin(), want.begin() + at, '\n'));
    const std::size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t start = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << "output differs on line " << line + 1 << " (" << got.size() << " bytes, want "
                  << want.size() << "):\n got: " << got.substr(start, 120)
                  << "\nwant: " << want.substr(start, 120);
  }

  // A clause's value as --where takes it: numbers in decimal, texts in a pair of quotes they do
  // not hold (none when the text holds both kinds).
  static std::optional<std::string> CliValue(const Clause& k) {
    if (!k.col->text) {
      if (k.v.whole) return IntText(*k.v.whole);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", *k.v.fraction);
      return std::string(buf);
    }
    for (char quote : {'"', '\''}) {
      if (k.v.text.find(quote) == std::string::npos) return quote + k.v.text + quote;
    }
    return std::nullopt;
  }

 private:
  static bool HasFailure() { return ::testing::Test::HasFailure(); }

  static constexpr int kRows = 1200;
  static constexpr int kQueries = 200;
  static constexpr int kCliRows = 300;
  static constexpr int kCliQueries = 60;
  const char* const kTables[3] = {"plain", "early", "late"};

  void Open() {
    auto db = testing::OpenDb(path_.path());
    ASSERT_OK(db);
    db_.emplace(std::move(db).value());
    tables_.clear();
    for (const char* name : kTables) {
      auto t = UseTable<Row>(*db_, name);
      ASSERT_OK(t);
      tables_.push_back(std::move(t).value());
    }
  }
  void Close() {
    tables_.clear();
    ASSERT_OK(db_->Close());
    db_.reset();
  }

  // A number condition value: integers at the edges and next to the stored values, fractions,
  // doubles beyond 64 bits, sometimes as text.
  CondValue NumberValue(const Col& c) {
    CondValue v;
    Int n;
    if (!model_.empty() && gen_.P(40)) {
      auto it = model_.begin();
      std::advance(it, static_cast<long>(gen_.U(model_.size())));
      n = c.get(it->second) + static_cast<Int>(gen_.U(3)) - 1;
    } else if (gen_.P(10)) {
      n = gen_.P(50) ? kU64Max + 1 + static_cast<Int>(gen_.U(2))
                     : -kTwo63 - 1 - static_cast<Int>(gen_.U(2));
    } else {
      n = gen_.Number(std::min<Int>(c.lo, -kTwo63), kU64Max);
    }
    const int form = static_cast<int>(gen_.U(10));
    if (form < 2) {
      // A fraction near the integer (or the nearest double when there is none).
      const double x = static_cast<double>(n) + (gen_.P(50) ? 0.5 : -0.25);
      if (std::floor(x) != x) {
        v.fraction = x;
        v.value = gen_.P(70) ? Value(x) : Value([&] {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%.17g", x);
          return std::string(buf);
        }());
        return v;
      }
      n = static_cast<Int>(x);
      v.whole = n;
      v.value = Value(x);
      return v;
    }
    v.whole = n;
    if (form < 4) {
      v.value = Value(IntText(n));
    } else if (n >= std::numeric_limits<std::int64_t>::min() &&
               n <= std::numeric_limits<std::int64_t>::max()) {
      v.value = gen_.P(50) && n >= 0 ? Value(static_cast<std::uint64_t>(n))
                                     : Value(static_cast<std::int64_t>(n));
    } else if (n >= 0 && n <= kU64Max) {
      v.value = Value(static_cast<std::uint64_t>(n));
    } else {
      v.value = Value(IntText(n));
    }
    return v;
  }

  // A text: a stored one, a piece of one, a fresh one, or one longer than the column.
  std::string TextValue(const Col& c) {
    if (!model_.empty() && gen_.P(60)) {
      auto it = model_.begin();
      std::advance(it, static_cast<long>(gen_.U(model_.size())));
      std::string s = it->second.*c.str;
      if (gen_.P(30) && !s.empty()) s = Piece(s);
      return s;
    }
    return gen_.P(10) ? gen_.Text(c.width) + "x" + gen_.Text(c.width) : gen_.Text(c.width);
  }

  // A run of whole UTF-8 characters of `s`.
  std::string Piece(const std::string& s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    std::size_t a = starts[gen_.U(starts.size())], b = starts[gen_.U(starts.size())];
    if (a > b) std::swap(a, b);
    return s.substr(a, b - a);
  }

  std::string Pattern(const Col& c) {
    std::string pattern;
    const int parts = 1 + static_cast<int>(gen_.U(3));
    if (gen_.P(50)) pattern += "%";
    for (int i = 0; i < parts; ++i) {
      if (i > 0) pattern += "%";
      std::string piece = gen_.P(70) ? Piece(TextValue(c)) : gen_.Text(3);
      if (gen_.P(30)) piece = Lower(piece);
      pattern += piece;
    }
    if (gen_.P(50)) pattern += "%";
    return pattern;
  }

  Clause RandomClause(const Col& c) {
    Clause k{&c, "", "", {}};
    static const char* const kCanon[] = {"=", "!=", ">", ">=", "<", "<="};
    if (c.text && gen_.P(40)) {
      static const char* const kLike[][2] = {{"like", "like"},
                                             {"like", "LIKE"},
                                             {"ilike", "ilike"},
                                             {"not like", "not like"},
                                             {"not ilike", "NOT  ILIKE"}};
      const auto& w = kLike[gen_.U(std::size(kLike))];
      k.op = w[0];
      k.spelling = w[1];
      k.v.text = Pattern(c);
      k.v.value = Value(k.v.text);
      return k;
    }
    const std::size_t op = gen_.U(6);
    k.op = kCanon[op];
    k.spelling = Spellings()[op][gen_.U(Spellings()[op].size())];
    if (c.text) {
      k.v.text = TextValue(c);
      k.v.value = Value(k.v.text);
    } else {
      k.v = NumberValue(c);
    }
    return k;
  }

  // One random query against every table, compared with SQLite.
  // The columns a query of the Row tables names: every column, and the key.
  static const std::vector<const Col*>& RowCols() {
    static const std::vector<const Col*> cols = [] {
      std::vector<const Col*> c;
      for (const Col& col : Cols()) c.push_back(&col);
      return c;
    }();
    return cols;
  }

  // One random query over `cols` (`key` now and then) against every table, compared with SQLite.
  // `name` gives the field a table's query names for a column, `row` the mirror's form of a
  // record.
  template <class T>
  void CheckQuery(std::vector<Table<T>>& tables, const std::vector<const Col*>& cols,
                  const Col& key, const std::function<std::string(const Col&)>& name,
                  const std::function<Row(const T&)>& row) {
    const auto pick = [&]() -> const Col& { return gen_.P(6) ? key : *cols[gen_.U(cols.size())]; };
    std::vector<Clause> clauses;
    const int n = 1 + static_cast<int>(gen_.U(3));
    for (int i = 0; i < n; ++i) {
      clauses.push_back(RandomClause(pick()));
      if (i > 0) clauses.back().or_previous = gen_.P(35);
    }
    std::string where;
    std::vector<Bind> binds;
    std::string group;
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      const std::string sql = ClauseSql(clauses[i], binds);
      if (i > 0 && !clauses[i].or_previous) {
        where += (where.empty() ? "" : " AND ") + ("(" + group + ")");
        group.clear();
      }
      group += (group.empty() ? "" : " OR ") + sql;
    }
    where += (where.empty() ? "" : " AND ") + ("(" + group + ")");

    // Sometimes ordered (by one or two keys), limited and offset: then the sort columns' values in
    // order must agree (rows equal on every key may come in any order).
    std::vector<std::pair<const Col*, bool>> order;  // column, descending
    for (int k = gen_.P(25) ? 1 + static_cast<int>(gen_.P(30)) : 0; k > 0; --k) {
      order.emplace_back(&pick(), gen_.P(50));
    }
    const std::int64_t limit =
        !order.empty() && gen_.P(60) ? static_cast<std::int64_t>(gen_.U(40)) : -1;
    const std::int64_t offset =
        !order.empty() && gen_.P(40) ? static_cast<std::int64_t>(gen_.U(20)) : 0;
    std::string order_text;
    for (const auto& [col, desc] : order) {
      order_text +=
          (order_text.empty() ? "" : ", ") + std::string(col->name) + (desc ? " DESC" : "");
    }

    std::vector<std::uint64_t> want_ids;
    std::vector<std::string> want_order;
    if (order.empty()) {
      sql_.Run("SELECT id FROM t WHERE " + where + " ORDER BY id", binds, [&](sqlite3_stmt* st) {
        want_ids.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(st, 0)));
      });
    } else {
      std::string cols;
      for (const auto& [col, desc] : order)
        cols += (cols.empty() ? "" : ", ") + std::string(col->name);
      const std::string sql = "SELECT " + cols + " FROM t WHERE " + where + " ORDER BY " +
                              order_text + " LIMIT " + std::to_string(limit) + " OFFSET " +
                              std::to_string(offset);
      sql_.Run(sql, binds, [&](sqlite3_stmt* st) {
        std::string line;
        for (std::size_t k = 0; k < order.size(); ++k) {
          const int at = static_cast<int>(k);
          if (order[k].first->text) {
            line.append(reinterpret_cast<const char*>(sqlite3_column_text(st, at)),
                        static_cast<std::size_t>(sqlite3_column_bytes(st, at)));
          } else {
            Int v = sqlite3_column_int64(st, at);
            if (order[k].first->biased()) v += kTwo63;
            line += IntText(v);
          }
          line += '|';
        }
        want_order.push_back(std::move(line));
      });
    }

    for (auto& table : tables) {
      SCOPED_TRACE(table.Name() + ": " + Describe(clauses) +
                   (order.empty() ? std::string()
                                  : " order by " + order_text + " limit " + std::to_string(limit) +
                                        " offset " + std::to_string(offset)));
      Query<T> q = table.All();
      for (const Clause& k : clauses) {
        if (k.or_previous) {
          q.OrWhere(name(*k.col), k.spelling, k.v.value);
        } else {
          q.Where(name(*k.col), k.spelling, k.v.value);
        }
      }
      for (const auto& [col, desc] : order) q.OrderBy(name(*col), desc);
      if (!order.empty()) q.Limit(limit).Offset(offset);
      auto got = q.Find();
      ASSERT_OK(got);
      auto count = q.Count();
      ASSERT_OK(count);
      EXPECT_EQ(*count, static_cast<std::int64_t>(got->size())) << "count against rows";
      if (order.empty()) {
        std::vector<std::uint64_t> ids;
        for (const T& rec : *got) {
          const Row r = row(rec);
          ids.push_back(r.ID);
          auto it = model_.find(r.ID);
          ASSERT_TRUE(it != model_.end()) << "a row that is not stored: " << Describe(r);
          ASSERT_TRUE(SameRow(r, it->second)) << Describe(r) << " vs " << Describe(it->second);
        }
        std::sort(ids.begin(), ids.end());
        ExpectSameIds(ids, want_ids);
      } else {
        std::vector<std::string> values;
        for (const T& rec : *got) {
          const Row r = row(rec);
          std::string line;
          for (const auto& [col, desc] : order) {
            line += (col->text ? r.*col->str : IntText(col->get(r))) + "|";
          }
          values.push_back(std::move(line));
        }
        EXPECT_EQ(values, want_order);
      }
    }
  }

  void ExpectSameIds(const std::vector<std::uint64_t>& got,
                     const std::vector<std::uint64_t>& want) {
    if (got == want) return;
    std::vector<std::uint64_t> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    std::string s =
        "got " + std::to_string(got.size()) + " rows, want " + std::to_string(want.size());
    if (!missing.empty()) s += "; missing e.g. " + Describe(model_.at(missing.front()));
    if (!extra.empty()) s += "; extra e.g. " + Describe(model_.at(extra.front()));
    ADD_FAILURE() << s;
  }

  // Every stored row reads back as written, in every table.
  void CheckContents() {
    for (auto& table : tables_) {
      SCOPED_TRACE(table.Name());
      std::vector<Row> all;
      ASSERT_OK(table.Select([&](const Row& r) { all.push_back(r); }));
      ASSERT_EQ(all.size(), model_.size());
      for (const Row& r : all) {
        auto it = model_.find(r.ID);
        ASSERT_TRUE(it != model_.end()) << Describe(r);
        ASSERT_TRUE(SameRow(r, it->second)) << Describe(r) << " vs " << Describe(it->second);
      }
      auto count = table.Count();
      ASSERT_OK(count);
      EXPECT_EQ(*count, static_cast<std::int64_t>(model_.size()));
    }
  }

  // A record one of whose members its column cannot hold unchanged.
  Row Refusable(Row r) {
    switch (gen_.U(10)) {
      case 0:
        r.Narrow = gen_.P(50) ? -1 : 256;
        break;
      case 1:
        r.Small = gen_.P(50) ? 32768 : -32769;
        break;
      case 2:
        r.F64 = gen_.P(50) ? 0.5 : -1e-300;
        break;
      case 3:
        r.F64 = gen_.P(50) ? 9223372036854775808.0 : std::numeric_limits<double>::infinity();
        break;
      case 4:
        r.F32 = gen_.P(50) ? 2147483648.0f : std::nanf("");
        break;
      case 5:
        r.Name = std::string(17, 'n');
        break;
      case 6:
        r.Note = "ab" + std::string(11, 'c');
        break;
      case 7:
        r.Long = std::string(257, 'l');
        break;
      case 8:
        r.Name = "中文中文中文x";  // 19 bytes
        break;
      default:  // a zero inside a text: it would read back cut at the zero
        (gen_.P(50) ? r.Name : r.Note) = std::string("a\0b", 3);
        break;
    }
    return r;
  }

  void Insert(Row r) {
    r.ID = 0;
    for (std::size_t t = 0; t < tables_.size(); ++t) {
      Row copy = r;
      ASSERT_OK(tables_[t].Insert(copy));
      if (t > 0) {
        ASSERT_EQ(copy.ID, r.ID) << "tables disagree on keys";
      }
      r.ID = copy.ID;
    }
    model_[r.ID] = r;
    sql_.Put(r);
  }

  void RefusedEverywhere(const Row& bad, bool update) {
    for (auto& table : tables_) {
      Row copy = bad;
      Status st = update ? table.Update(copy) : table.Insert(copy);
      EXPECT_FALSE(st.has_value()) << "accepted " << Describe(bad);
    }
  }

  void Fill() {
    for (int i = 0; i < kRows; ++i) {
      Insert(gen_.Record(Cols()));
      if (gen_.P(3)) RefusedEverywhere(Refusable(gen_.Record(Cols())), false);
    }
  }

  // Random updates (some refused) and deletes, the same on every table and the mirrors.
  void Churn() {
    std::vector<std::uint64_t> keys;
    for (const auto& [k, r] : model_) keys.push_back(k);
    for (int i = 0; i < kRows / 4; ++i) {
      const std::uint64_t k = keys[gen_.U(keys.size())];
      if (!model_.count(k)) continue;
      const int what = static_cast<int>(gen_.U(10));
      if (what < 3) {
        for (auto& table : tables_) ASSERT_OK(table.Delete(k));
        model_.erase(k);
        sql_.Remove(k);
      } else if (what < 4) {
        Row bad = Refusable(gen_.Record(Cols()));
        bad.ID = k;
        RefusedEverywhere(bad, true);
      } else {
        Row r = gen_.Record(Cols());
        r.ID = k;
        for (auto& table : tables_) ASSERT_OK(table.Update(r));
        model_[k] = r;
        sql_.Put(r);
      }
    }
    for (int i = 0; i < kRows / 10; ++i) Insert(gen_.Record(Cols()));
  }

  void CheckAll() {
    CheckContents();
    for (int i = 0; i < kQueries && !HasFailure(); ++i) {
      CheckQuery<Row>(
          tables_, RowCols(), KeyCol(), [](const Col& c) { return std::string(c.name); },
          [](const Row& r) { return r; });
    }
  }

  testing::TempDbPath path_;
  std::optional<DB> db_;
  std::vector<Table<Row>> tables_;
  std::vector<Table<SeriesRow>> series_;
  std::map<std::uint64_t, Row> model_;
  Sqlite sql_;
  Gen gen_;
};

// Runs `run` on a fresh DiffRun for seeds 1..n (n = `seeds`, or VYKE_DIFF_SEEDS for longer
// hunts by hand), stopping at the first that fails.
void ForSeeds(int seeds, const std::function<void(DiffRun&)>& run) {
  if (const char* env = std::getenv("VYKE_DIFF_SEEDS")) seeds = std::atoi(env);
  for (std::uint32_t seed = 1; seed <= static_cast<std::uint32_t>(seeds); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    DiffRun diff(seed);
    run(diff);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(QueryDifferential, SameRowsAsSqliteWithAndWithoutIndexesAcrossChangesAndReopen) {
  ForSeeds(3, [](DiffRun& d) { d.Run(); });
}

// Rows stored before most columns were added hold those columns' zeros, through scans and
// through indexes built after them.
TEST(QueryDifferential, RowsStoredBeforeColumnsWereAddedAsSqliteWithTheirZeros) {
  ForSeeds(1, [](DiffRun& d) { d.Run(/*grown=*/true); });
}

TEST(QueryDifferential, TimeSeriesSameRowsAsSqliteThroughTheTimeIndex) {
  ForSeeds(2, [](DiffRun& d) { d.RunSeries(); });
}

TEST(QueryDifferential, ToolImportsDumpsAndQueriesAsSqliteDoes) {
  ForSeeds(1, [](DiffRun& d) { d.RunCli(); });
}

// ---- Aggregates and groups against SQLite.
//
// A table of every integer width, signed and unsigned, filled with values that favour each
// width's limits (so sums of the 64-bit columns overflow often), grouped by a small signed
// number or a text with an empty value, under random conditions that leave groups and whole
// results empty. SQLite gives the oracle: counts, minima and maxima directly, and each sum
// exactly as sum(c >> 32) * 2^32 + sum(c & 0xffffffff) (two sums that cannot overflow), so that
// vyke's sum must equal it where it fits 64 bits and fail with ErrSumOverflow where it does not;
// where SQLite's own sum() answers it must agree. The unsigned 64-bit column is stored in SQLite
// biased by 2^63, as above. Averages must lie within one unit in the last place of the exact
// quotient.
namespace agg_diff {

struct AggRowRec : BaseModel {
  std::int64_t G = 0;
  std::string Tag;
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int16_t I16 = 0;
  std::uint16_t U16 = 0;
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
};
VYKE_MODEL(AggRowRec, (BaseModel), (G, ""), (Tag, "16byte"), (I8, ""), (U8, ""), (I16, ""),
           (U16, ""), (I32, ""), (U32, ""), (I64, ""), (U64, ""));

struct NumCol {
  const char* name;
  Int lo, hi;
  bool is_signed() const { return lo < 0; }
};
const NumCol kNumCols[] = {
    {"I8", INT8_MIN, INT8_MAX},    {"U8", 0, UINT8_MAX},          {"I16", INT16_MIN, INT16_MAX},
    {"U16", 0, UINT16_MAX},        {"I32", INT32_MIN, INT32_MAX}, {"U32", 0, UINT32_MAX},
    {"I64", INT64_MIN, INT64_MAX}, {"U64", 0, kU64Max},
};

Int Pick(std::mt19937_64& rng, const NumCol& c) {
  switch (rng() % 6) {
    case 0:
      return c.lo;
    case 1:
      return c.hi;
    case 2:
      return c.lo < 0 ? -1 : 1;
    case 3:
      return 0;
    default: {
      const unsigned __int128 span = static_cast<unsigned __int128>(c.hi - c.lo) + 1;
      const unsigned __int128 r = (static_cast<unsigned __int128>(rng()) << 64) | rng();
      return c.lo + static_cast<Int>(span == 0 ? r : r % span);
    }
  }
}

class SqliteOracle {
 public:
  SqliteOracle() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~SqliteOracle() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << sql;
  }
  // Rows of a query, each value as text (NULL: nullopt); `error` receives SQLite's message.
  std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& sql,
                                                            std::string* error = nullptr) {
    std::vector<std::vector<std::optional<std::string>>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
    }
    if (rc != SQLITE_DONE) {
      if (error != nullptr)
        *error = sqlite3_errmsg(db_);
      else
        ADD_FAILURE() << sqlite3_errmsg(db_) << " " << sql;
      out.clear();
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

Int ParseInt(const std::optional<std::string>& s) {
  Int v = 0;
  if (!s) return 0;
  const bool neg = !s->empty() && (*s)[0] == '-';
  for (std::size_t i = neg ? 1 : 0; i < s->size(); ++i) v = v * 10 + ((*s)[i] - '0');
  return neg ? -v : v;
}

// An AggValue's number (Int) or text for comparison.
std::string Show(const AggValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "null";
  if (const auto* x = std::get_if<std::int64_t>(&v)) return IntText(*x);
  if (const auto* x = std::get_if<std::uint64_t>(&v)) return IntText(*x);
  if (const auto* x = std::get_if<std::string>(&v)) return "'" + *x + "'";
  return "double";
}

// What the runs met, printed so that a run shows it covered each case.
struct AggSeen {
  int overflows = 0, sums = 0, empty_results = 0, groups = 0, sqlite_sums = 0;
};

void RunAggregates(std::uint64_t seed, AggSeen& seen) {
  std::mt19937_64 rng(seed);
  testing::TempDbPath path;
  auto db = testing::OpenDb(path.path());
  ASSERT_OK(db);
  auto table = UseTable<AggRowRec>(*db, "agg");
  ASSERT_OK(table);
  SqliteOracle sql;
  sql.Exec(
      "CREATE TABLE t(G INTEGER, Tag BLOB, I8 INTEGER, U8 INTEGER, I16 INTEGER, U16 INTEGER, "
      "I32 INTEGER, U32 INTEGER, I64 INTEGER, U64 INTEGER)");
  const char* const kTags[] = {"", "alpha", "beta", "a\xc3\xa9"};
  for (int i = 0; i < 240; ++i) {
    AggRowRec r;
    r.G = static_cast<std::int64_t>(rng() % 5) - 2;
    r.Tag = kTags[rng() % 4];
    Int v[8];
    for (int c = 0; c < 8; ++c) v[c] = Pick(rng, kNumCols[c]);
    r.I8 = static_cast<std::int8_t>(v[0]);
    r.U8 = static_cast<std::uint8_t>(v[1]);
    r.I16 = static_cast<std::int16_t>(v[2]);
    r.U16 = static_cast<std::uint16_t>(v[3]);
    r.I32 = static_cast<std::int32_t>(v[4]);
    r.U32 = static_cast<std::uint32_t>(v[5]);
    r.I64 = static_cast<std::int64_t>(v[6]);
    r.U64 = static_cast<std::uint64_t>(v[7]);
    ASSERT_OK(table->Insert(r));
    std::string values = IntText(r.G) + ", CAST('" + r.Tag + "' AS BLOB)";
    for (int c = 0; c < 8; ++c) values += ", " + IntText(c == 7 ? v[c] - kTwo63 : v[c]);
    sql.Exec("INSERT INTO t VALUES(" + values + ")");
  }
  for (int q = 0; q < 60; ++q) {
    // A condition that often empties groups or the whole result.
    const NumCol& fc = kNumCols[rng() % 8];
    const Int bound = Pick(rng, fc);
    const bool above = rng() % 2 == 0;
    const std::string fcol = fc.name;
    const Int sql_bound = fcol == "U64" ? bound - kTwo63 : bound;
    const std::string where = fcol + (above ? " > " : " < ") + IntText(sql_bound);
    const int grouping = static_cast<int>(rng() % 3);  // none, G, Tag
    const std::string gcol = grouping == 1 ? "G" : (grouping == 2 ? "Tag" : "");
    SCOPED_TRACE("query " + std::to_string(q) + ": where " + fcol + (above ? " > " : " < ") +
                 IntText(bound) + (gcol.empty() ? "" : " group by " + gcol));
    const Value bound_value = bound < 0 ? Value(static_cast<std::int64_t>(bound))
                                        : Value(static_cast<std::uint64_t>(bound));
    Query<AggRowRec> base = table->Where(fcol, above ? ">" : "<", bound_value);
    if (!gcol.empty()) base.GroupBy(gcol);
    for (const NumCol& c : kNumCols) {
      SCOPED_TRACE(c.name);
      const std::string col = c.name;
      const bool biased = col == "U64";
      const std::string stored = biased ? "(" + col + ")" : col;
      const std::string sel = (gcol.empty() ? "" : gcol + ", ") + "count(*), sum(" + stored +
                              " >> 32), sum(" + stored + " & 4294967295), min(" + stored +
                              "), max(" + stored + ")";
      const std::string tail = " FROM t WHERE " + where +
                               (gcol.empty() ? "" : " GROUP BY " + gcol + " ORDER BY " + gcol);
      const auto expect = sql.Rows("SELECT " + sel + tail);
      auto got = base.Aggregate({Agg::Count(), Agg::Min(col), Agg::Max(col), Agg::Avg(col)});
      ASSERT_OK(got);
      auto sums = base.Aggregate({Agg::Sum(col)});
      ASSERT_EQ(got->size(), expect.size());
      const int off = gcol.empty() ? 0 : 1;
      bool overflow = false;
      std::vector<Int> exact_sums;
      for (std::size_t r = 0; r < expect.size(); ++r) {
        const auto& e = expect[r];
        const AggRow& g = (*got)[r];
        if (gcol == "G") EXPECT_EQ(Show(g.group[0]), *e[0]);
        if (gcol == "Tag") EXPECT_EQ(Show(g.group[0]), "'" + *e[0] + "'");
        const Int n = ParseInt(e[off]);
        EXPECT_EQ(Show(g.values[0]), IntText(n));
        Int exact = ParseInt(e[off + 1]) * (static_cast<Int>(1) << 32) + ParseInt(e[off + 2]);
        if (biased) exact += n * kTwo63;
        exact_sums.push_back(exact);
        const Int shift = biased ? kTwo63 : 0;
        if (n == 0) {
          EXPECT_EQ(Show(g.values[1]), "null");
          EXPECT_EQ(Show(g.values[2]), "null");
          EXPECT_EQ(Show(g.values[3]), "null");
          continue;
        }
        EXPECT_EQ(Show(g.values[1]), IntText(ParseInt(e[off + 3]) + shift));
        EXPECT_EQ(Show(g.values[2]), IntText(ParseInt(e[off + 4]) + shift));
        const long double ref = static_cast<long double>(exact) / static_cast<long double>(n);
        const double avg = std::get<double>(g.values[3]);
        const double ulp =
            std::nextafter(static_cast<double>(ref), HUGE_VAL) - static_cast<double>(ref);
        EXPECT_LE(std::fabs(static_cast<long double>(avg) - ref), ulp)
            << IntText(exact) << "/" << IntText(n);
        if (exact < (c.is_signed() ? static_cast<Int>(INT64_MIN) : 0) ||
            exact > (c.is_signed() ? static_cast<Int>(INT64_MAX) : kU64Max)) {
          overflow = true;
        }
      }
      seen.groups += static_cast<int>(expect.size());
      if (expect.empty() || (gcol.empty() && expect[0][0] == "0")) ++seen.empty_results;
      if (overflow) {
        ++seen.overflows;
        ASSERT_FALSE(sums) << "a sum past 64 bits was returned";
        EXPECT_TRUE(sums.error().Is(ErrSumOverflow)) << sums.error().Chain();
        continue;
      }
      ASSERT_OK(sums);
      ++seen.sums;
      ASSERT_EQ(sums->size(), exact_sums.size());
      for (std::size_t r = 0; r < exact_sums.size(); ++r) {
        const AggValue& s = (*sums)[r].values[0];
        if (expect[r][off] == "0") {
          EXPECT_EQ(Show(s), "null");
        } else {
          EXPECT_EQ(Show(s), IntText(exact_sums[r]));
          EXPECT_TRUE(std::holds_alternative<std::int64_t>(s) == c.is_signed());
        }
      }
      // SQLite's own sum, where it answers, says the same (it may refuse a sum whose running
      // total leaves 64 bits on the way; vyke's is exact then).
      if (!biased) {
        std::string error;
        const auto plain = sql.Rows("SELECT sum(" + col + ")" + tail, &error);
        for (std::size_t r = 0; r < plain.size() && r < exact_sums.size(); ++r) {
          if (!plain[r][0]) continue;
          EXPECT_EQ(*plain[r][0], IntText(exact_sums[r]));
          ++seen.sqlite_sums;
        }
      }
    }
    // Min and max of a text column, per group.
    const auto texts = sql.Rows("SELECT " + (gcol.empty() ? std::string() : gcol + ", ") +
                                "min(Tag), max(Tag) FROM t WHERE " + where +
                                (gcol.empty() ? "" : " GROUP BY " + gcol + " ORDER BY " + gcol));
    auto got = base.Aggregate({Agg::Min("Tag"), Agg::Max("Tag")});
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), texts.size());
    const int off = gcol.empty() ? 0 : 1;
    for (std::size_t r = 0; r < texts.size(); ++r) {
      EXPECT_EQ(Show((*got)[r].values[0]), texts[r][off] ? "'" + *texts[r][off] + "'" : "null");
      EXPECT_EQ(Show((*got)[r].values[1]),
                texts[r][off + 1] ? "'" + *texts[r][off + 1] + "'" : "null");
    }
  }
}

TEST(QueryDifferential, AggregatesAndGroupsAsSqliteAtEveryIntegerLimit) {
  std::uint64_t seeds = 2;
  if (const char* env = std::getenv("VYKE_DIFF_SEEDS")) seeds = std::strtoull(env, nullptr, 10);
  AggSeen seen;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunAggregates(seed, seen);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("aggregates: %d sums compared, %d overflows refused, %d sums SQLite also gave, "
              "%d groups, %d empty results\n",
              seen.sums, seen.overflows, seen.sqlite_sums, seen.groups, seen.empty_results);
}

}  // namespace agg_diff
}  // namespace
}  // namespace vyke
