// vyke query: rows or a count through the engine's planner, with the typed layer's operator words
// and value conversion.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "cli.h"
#include "core/op_gate.h"
#include "core/query/query.h"
#include "model/table.h"
#include "row_format.h"
#include "vyke/vyke.h"

namespace vyke::cli {

// Help text for vyke query, passed to StartCommand. Its examples show the --explain plan line, the
// csv and jsonl row formats, and aggregate headers built from the --select item names.
const char* const kQueryHelp =
    "usage: vyke query FILE TABLE [--where \"FIELD OP VALUE [or FIELD OP VALUE]...\"]...\n"
    "                  [--order FIELD[:asc|:desc]]... [--limit N] [--offset N] [--count]\n"
    "                  [--select \"ITEM, ...\"] [--group-by COLUMN]...\n"
    "                  [--format csv|jsonl] [--cache PAGES] [--explain]\n"
    "\n"
    "Runs a query through the engine's planner (an index range where a condition allows one, a\n"
    "union of index ranges for conditions joined by 'or' when each of them has one) and prints\n"
    "the rows as 'vyke dump' does (a table without _id without dump's rowkey column: a query's\n"
    "rows carry no row key), or with --count their number. The conditions of one --where\n"
    "may be joined with the word 'or' (any letter case); the --where options are joined with\n"
    "'and'. OP is one of = == eq != <> > gt >= gte ge < lt <= lte le like ilike, 'not like',\n"
    "'not ilike', in any letter case; 'like' takes a pattern where % stands for any run of\n"
    "bytes, 'ilike' is the same without regard to letter case, and 'not like' and 'not ilike'\n"
    "select the rows the pattern does not. VALUE is converted for the column as the typed layer\n"
    "converts it: a number for a numeric column, the padded bytes for a text column; quotes\n"
    "around VALUE are removed (quote a VALUE holding the word 'or'). The file is opened\n"
    "read-only and never changes (a pending committed log is replayed in memory, and a line on\n"
    "standard error says so). Numbers compare as numbers, exactly: a value a column cannot\n"
    "hold equals no row, a bound beyond its range takes in every row or none, and 8-byte columns\n"
    "are int64. FIELD names a column as stored; a record's key member names its key column too\n"
    "(TS for _ts, ID for _id) unless a column has that name. A FIELD or --order naming no\n"
    "column (the message lists the columns), or a pattern on a number column, is an error, and\n"
    "nothing is printed on standard output then.\n"
    "\n"
    "  --where \"FIELD OP VALUE\"  a condition, or several joined by 'or' (repeatable)\n"
    "  --order FIELD[:desc]      a sort key (repeatable; the first is the most significant):\n"
    "                            :asc (the default) or :desc, in any letter case\n"
    "  --limit N, --offset N     at most N rows (0: none; default: all); skip the first N rows\n"
    "  --count                   print the number of rows instead of the rows\n"
    "  --select \"ITEM, ...\"      print only these, in this order: columns, or aggregates\n"
    "                            count(*), sum(C), min(C), max(C), avg(C) over the rows\n"
    "                            (computed as the rows are read; sums are exact and fail\n"
    "                            rather than wrap past 64 bits; avg is the exact quotient\n"
    "                            to within one unit in the last place of a double)\n"
    "  --group-by COLUMN         one output row per distinct value of COLUMN (repeatable, or\n"
    "                            a list), in ascending order, with the aggregates of its rows;\n"
    "                            the columns --select names must then be group columns; at\n"
    "                            most 100000 groups, past which the query fails\n"
    "  --format csv|jsonl        output format (default csv)\n"
    "  --cache PAGES             pages the cache keeps (default 1536, 16 KiB each)\n"
    "  --explain                 print the access path first, on a line of its own: the index,\n"
    "                            its kind and column, the key range it reads and about how many\n"
    "                            rows it holds; the ranges of a union; an index read in the sort\n"
    "                            order that stops after the limit; or a full scan (with the\n"
    "                            range it was cheaper than). With --count, a range whose index\n"
    "                            decides every condition counts its entries and reads no row.\n"
    "                            A text value that is not plain text prints as \\x and hex\n"
    "\n"
    "The example continues the one of 'vyke import --help', on the database it builds.\n"
    "\n"
    "Example:\n"
    "  $ vyke query shop.vyke items --where \"price >= 100\" --order price:desc --explain\n"
    "  plan: index by_price (b-tree) on price, range 100 <= price <= 9223372036854775807, about 2 "
    "rows\n"
    "  _id,name,price\n"
    "  3,plum,150\n"
    "  1,apple,120\n"
    "  $ vyke query shop.vyke items --where \"name like p%\" --where \"price < 100\" --count\n"
    "  1\n"
    "  $ vyke query shop.vyke items --where \"name = lime\" --explain --format jsonl\n"
    "  plan: full scan of pk_items, 4 rows\n"
    "  {\"_id\":4,\"name\":\"lime\",\"price\":90}\n"
    "  $ vyke query shop.vyke items --where \"name ilike P% or price < 100\" --order _id:DESC\n"
    "  _id,name,price\n"
    "  4,lime,90\n"
    "  3,plum,150\n"
    "  2,pear,80\n"
    "  $ vyke query shop.vyke items --select \"name, price\" --where \"price > 100\"\n"
    "  name,price\n"
    "  apple,120\n"
    "  plum,150\n"
    "  $ vyke query shop.vyke items --select \"count(*), sum(price), avg(price), max(name)\"\n"
    "  count(*),sum(price),avg(price),max(name)\n"
    "  4,440,110,plum\n";

namespace {

// One parsed condition: the field as typed, the operator word or symbol as written, and the value
// with surrounding quotes removed. StoredColumn and the query core interpret them later.
struct Clause {
  std::string field, op, value;
};

// Trims only spaces and tabs from both ends; other whitespace such as newlines is kept.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Lowers ASCII letters only and passes other bytes through, so operator words match in any letter
// case regardless of locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first word of `text` and what follows it, blanks trimmed.
std::pair<std::string_view, std::string_view> FirstWord(std::string_view text) {
  // Splits at the first blank; with no blank, the whole text is the word and the rest is empty.
  const std::size_t sp = text.find_first_of(" \t");
  if (sp == std::string_view::npos) return {text, {}};
  return {text.substr(0, sp), TrimView(text.substr(sp))};
}

// Compares case-insensitively against a word that must already be lower case, since only s is
// lowered.
bool IsWord(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != lower_word[i]) return false;
  }
  return true;
}

// The clauses of one --where: the text split at the word "or" (any letter case) standing between
// blanks outside quotes. A quote opens at the start of a word or right after an operator symbol
// ("name='a or b'") and closes at the next quote of the same kind.
std::vector<std::string_view> SplitOr(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  // quote holds the open quote character, or 0 outside quotes. Inside a quote every byte up to the
  // matching quote is skipped, so an or there does not split.
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    const bool word_start = i == 0 || IsBlank(text[i - 1]);
    // A quote in mid-word, as in it's, does not open a quoted span. text[i - 1] is read only when
    // word_start is false, which means i > 0.
    if ((c == '\'' || c == '"') &&
        (word_start || std::string_view("<>=!").find(text[i - 1]) != std::string_view::npos)) {
      quote = c;
      continue;
    }
    // The word or must start the text or follow a blank, and end the text or precede one, so names
    // like order or color never split. Example: "a = 1 or b = 2" gives "a = 1 " and " b = 2";
    // ParseWhere trims both.
    if (word_start && i + 2 <= text.size() && IsWord(text.substr(i, 2), "or") &&
        (i + 2 == text.size() || IsBlank(text[i + 2]))) {
      out.push_back(text.substr(from, i - from));
      from = i + 2;
      // Skips the r; the loop's own increment then moves past the word.
      ++i;
    }
  }
  // The last piece is always added: text without an or gives one element, and a leading or
  // trailing or gives an empty clause that ParseWhere rejects.
  out.push_back(text.substr(from));
  return out;
}

// "FIELD OP VALUE": words separated by blanks, or an operator of symbols written without blanks
// ("Age>=25"). The operators "not like" and "not ilike" are two words. Quotes around the value
// are removed.
Result<Clause> ParseWhere(std::string_view text) {
  text = TrimView(text);
  Clause c;
  // First tries the word form: the field ends at the first blank, and the next word is the
  // operator.
  std::size_t sp = text.find_first_of(" \t");
  std::string_view rest;
  if (sp != std::string_view::npos) {
    c.field = std::string(text.substr(0, sp));
    std::string_view op;
    std::tie(op, rest) = FirstWord(TrimView(text.substr(sp)));
    c.op = std::string(op);
    // not followed by like or ilike becomes a single two-word operator. Otherwise not stays alone
    // and the following word remains part of the value.
    if (IsWord(op, "not")) {
      const auto [second, after] = FirstWord(rest);
      if (IsWord(second, "like") || IsWord(second, "ilike")) {
        c.op += " " + std::string(second);
        rest = after;
      }
    }
  }
  // A symbolic operator glued to its neighbours ("Age>=25", "name='a b'"): the first symbol of
  // the text starts it, and it is the longest operator found there.
  static constexpr std::string_view kSymbols[] = {"<=", ">=", "!=", "<>", "==", "=", "<", ">"};
  // Falls back to the glued form when there is no blank, when the first word already holds a
  // symbol, or when the operator word holds a symbol, is longer than two bytes and nothing follows
  // it. Example: "Age >=25" first gives op ">=25" with an empty rest, so it is reparsed.
  if (sp == std::string_view::npos || c.op.empty() ||
      c.field.find_first_of("<>=!") != std::string::npos ||
      (rest.empty() && c.op.find_first_of("<>=!") != std::string::npos && c.op.size() > 2)) {
    c.field.clear();
    c.op.clear();
    const std::size_t at = text.find_first_of("<>=!");
    // The operator starts at the first symbol byte. Two-byte symbols come first in kSymbols, so >=
    // matches whole rather than as >. Example: "Age>=25" gives field Age, op >= and value 25. A
    // symbol at position 0 leaves no field and fails below.
    for (std::string_view sym : kSymbols) {
      if (at == std::string_view::npos || at == 0 || !text.substr(at).starts_with(sym)) continue;
      c.field = std::string(TrimView(text.substr(0, at)));
      c.op = std::string(sym);
      rest = TrimView(text.substr(at + sym.size()));
      break;
    }
  }
  // An empty field or operator is the only syntax error found here; an unknown operator word
  // passes on to the query core.
  if (c.field.empty() || c.op.empty()) {
    return Error::Msg("--where \"" + std::string(text) + "\": expected FIELD OP VALUE");
  }
  // One pair of matching quotes at both ends is removed: 'lime' gives lime, 'lime stays as
  // written, and "" gives an empty value.
  if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') &&
      rest.back() == rest.front()) {
    rest = rest.substr(1, rest.size() - 2);
  }
  c.value = std::string(rest);
  return c;
}

// The stored column `field` names: itself when the table has a live column of that name, else
// the key column that a record's key member stands for in the typed layer ("TS" for "_ts", "ID"
// for "_id") when the table has it; nullopt when it names none.
std::optional<std::string> StoredColumn(const core::Table& table, const std::string& field) {
  // A live column with exactly this name wins, so a real column named ID is used instead of _id.
  // Dropped columns are never found, because only active types are checked.
  if (table.GetActiveFieldType(field)) return field;
  for (auto [member, column] : {std::pair{"TS", "_ts"}, std::pair{"ID", "_id"}}) {
    if (field == member && table.GetActiveFieldType(column)) return std::string(column);
  }
  return std::nullopt;
}

// The message for a field naming no column: with the table's column names, as stored.
std::string NoColumn(const core::Table& table, const std::string& table_name,
                     const std::string& field) {
  std::string msg = "query: table " + table_name + " has no column " + field + " (its columns:";
  // Lists only the active column names, the ones a condition, order or select may use.
  for (std::string_view n : table.GetActiveFieldNames()) msg += " " + std::string(n);
  return msg + ")";
}

// One item of --select: a column, or an aggregate of a column (count: of the rows).
struct SelectItem {
  std::string name;  // as printed in the header
  // Set for an aggregate, empty for a plain column.
  std::optional<AggFn> fn;
  // The column the item reads, rewritten to its stored name in RunQuery; empty for count(*), which
  // counts rows.
  std::string column;
};

// Splits a comma-separated list into its trimmed, non-empty items.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = TrimView(list.substr(0, comma));
    // Empty items from doubled or trailing commas are dropped: "a,,b," gives a and b.
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// An item without ( is a plain column named by its whole text. Otherwise the function word is
// lowered and matched against the five aggregates. count(*) is the only form that takes a star,
// and it keeps an empty column. The header name is rebuilt in lower case, so SUM( price ) becomes
// sum(price).
Result<SelectItem> ParseSelectItem(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos)
    return SelectItem{std::string(text), std::nullopt, std::string(text)};
  if (text.back() != ')')
    return Error::Msg("--select: " + std::string(text) + ": expected FUNCTION(COLUMN)");
  std::string fn;
  for (char c : TrimView(text.substr(0, open))) fn += Lower(c);
  // The argument is whatever lies between the first ( and the final ), trimmed.
  const std::string arg(TrimView(text.substr(open + 1, text.size() - open - 2)));
  static const std::pair<const char*, AggFn> kFns[] = {{"count", AggFn::kCount},
                                                       {"sum", AggFn::kSum},
                                                       {"min", AggFn::kMin},
                                                       {"max", AggFn::kMax},
                                                       {"avg", AggFn::kAvg}};
  for (const auto& [word, f] : kFns) {
    if (fn != word) continue;
    if (arg.empty() || (arg == "*" && f != AggFn::kCount)) {
      return Error::Msg("--select: " + std::string(text) + ": " + fn + " needs a column");
    }
    return SelectItem{fn + "(" + arg + ")", f, arg == "*" ? "" : arg};
  }
  return Error::Msg("--select: " + std::string(text) +
                    ": the aggregates are count, sum, min, max and avg");
}

// Accepts only a whole, non-negative decimal number. "10" passes; "-1", "+5", "10x", "" and values
// past int64 fail, because from_chars reports an error or leaves bytes unread.
bool ParseCount(const std::string& s, std::int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

}  // namespace

// Checks every option before opening the file, resolves each named field to its stored column, and
// builds the query through the typed layer's QueryCore. It then produces one of three outputs: a
// number with --count, one row per group through AggPrinter when aggregating, or streamed rows
// through RowPrinter. Argument errors exit with kExitUnusable, and errors that depend on the table
// exit with kExitFailed.
int RunQuery(const std::vector<std::string>& argv) {
  Args args;
  if (auto code = StartCommand(argv,
                               {{"--where", true},
                                {"--order", true},
                                {"--limit", true},
                                {"--offset", true},
                                {"--count", false},
                                {"--format", true},
                                {"--explain", false},
                                {"--select", true},
                                {"--group-by", true},
                                kCacheOption},
                               kQueryHelp, 2, 2, args)) {
    return *code;
  }
  Result<std::size_t> cache = CacheCapacity(args);
  if (!cache) {
    PrintError("query: " + Describe(cache.error()));
    return kExitUnusable;
  }
  std::optional<OutputFormat> format = ParseFormat(args.Get("--format").value_or("csv"));
  if (!format) {
    PrintError("query: --format must be csv or jsonl");
    return kExitUnusable;
  }
  std::int64_t limit = -1, offset = 0;  // a negative limit is none
  // ParseCount rejects negatives, so -1 cannot be passed to mean no limit; 0 is a real limit of no
  // rows.
  if (args.Has("--limit") && !ParseCount(*args.Get("--limit"), limit)) {
    PrintError("query: --limit needs a number of rows");
    return kExitUnusable;
  }
  if (args.Has("--offset") && !ParseCount(*args.Get("--offset"), offset)) {
    PrintError("query: --offset needs a number of rows");
    return kExitUnusable;
  }
  // One group of clauses joined by "or" per --where; the groups are joined by "and".
  std::vector<std::vector<Clause>> groups;
  for (const std::string& w : args.GetAll("--where")) {
    std::vector<Clause>& group = groups.emplace_back();
    // "a = 1 or b = 2" gives one group of two clauses; two --where options give two groups.
    for (std::string_view text : SplitOr(w)) {
      Result<Clause> c = ParseWhere(text);
      if (!c) {
        PrintError("query: " + Describe(c.error()));
        return kExitUnusable;
      }
      group.push_back(std::move(c).value());
    }
  }

  std::vector<SelectItem> select;
  if (args.Has("--select")) {
    for (const std::string& item : SplitList(*args.Get("--select"))) {
      Result<SelectItem> parsed = ParseSelectItem(item);
      if (!parsed) {
        PrintError("query: " + Describe(parsed.error()));
        return kExitUnusable;
      }
      select.push_back(std::move(parsed).value());
    }
    // A --select holding only commas or blanks yields no item and is rejected.
    if (select.empty()) {
      PrintError("query: --select needs at least one column or aggregate");
      return kExitUnusable;
    }
  }
  std::vector<std::string> group_by;
  for (const std::string& g : args.GetAll("--group-by")) {
    // Lists and repetition give the same result: --group-by a,b and --group-by a --group-by b both
    // give the order a, b.
    for (std::string& c : SplitList(g)) group_by.push_back(std::move(c));
  }
  // Aggregate mode is chosen by any --group-by or by any aggregate item; a select of plain columns
  // alone stays in row mode.
  const bool aggregate =
      !group_by.empty() || std::any_of(select.begin(), select.end(),
                                       [](const SelectItem& i) { return i.fn.has_value(); });
  if (aggregate && args.Has("--count")) {
    PrintError("query: --count gives the number of rows; with aggregates use count(*) in --select");
    return kExitUnusable;
  }
  if (aggregate && select.empty()) {  // the groups and their sizes
    for (const std::string& g : group_by) select.push_back({g, std::nullopt, g});
    select.push_back({"count(*)", AggFn::kCount, ""});
  }
  // Each output row stands for many rows, so a plain column must be a group column. Names are
  // compared as typed here, before both lists are resolved to stored columns.
  for (const SelectItem& item : select) {
    if (aggregate && !item.fn &&
        std::find(group_by.begin(), group_by.end(), item.column) == group_by.end()) {
      PrintError("query: --select " + item.name +
                 ": with aggregates, a plain column must be one of --group-by");
      return kExitUnusable;
    }
  }

  const std::string& path = args.positional[0];
  // Opened only after every argument check, so a bad option never opens the file.
  auto db = OpenReadOnly(path, *cache);
  if (!db) {
    PrintError(Describe(db.error()));
    return kExitUnusable;
  }
  NoteRecoveredInMemory("query", path, (*db)->pager());
  // A missing table exits with kExitFailed: the arguments were well formed, but the file lacks the
  // table.
  core::Table* table = (*db)->FindTable(args.positional[1]);
  if (table == nullptr) {
    PrintError("query: no table " + args.positional[1] + " in " + path);
    return kExitFailed;
  }
  // The gate is held for the rest of the run, across building, counting, aggregating and scanning.
  core::OpScope scope((*db)->gate());
  // 8-byte columns are the tool's int64: conditions read them as signed numbers, as import takes
  // them and dump prints them.
  auto tcore = std::make_shared<model_detail::TableCore>(
      *table, model_detail::DescribeColumns(*table, ValueKind::kInt64), args.positional[1]);
  // QueryCore gathers conditions, orders, limit, offset and groups; tcore supplies the column
  // descriptions that values are converted with.
  model_detail::QueryCore q(tcore);
  for (const std::vector<Clause>& group : groups) {
    for (std::size_t i = 0; i < group.size(); ++i) {
      const Clause& c = group[i];
      const std::optional<std::string> column = StoredColumn(*table, c.field);
      if (!column) {
        PrintError(NoColumn(*table, args.positional[1], c.field));
        return kExitFailed;
      }
      // The first clause of a group starts a new term, and the later clauses of that group are
      // added to it as alternatives, so separate --where options are and-joined as the help says.
      if (i == 0) {
        q.addWhere(*column, c.op, Value(c.value));
      } else {
        q.addOrWhere(*column, c.op, Value(c.value));
      }
    }
  }
  for (const std::string& o : args.GetAll("--order")) {
    std::string field = o;
    bool desc = false;
    // The direction follows the last colon, so a field name holding a colon still parses:
    // "a:b:desc" gives field a:b in descending order. Any other word after the last colon is an
    // error.
    if (std::size_t colon = o.rfind(':'); colon != std::string::npos) {
      const std::string_view dir = std::string_view(o).substr(colon + 1);
      if (!IsWord(dir, "desc") && !IsWord(dir, "asc")) {
        PrintError("query: --order " + o + ": the direction is asc or desc");
        return kExitUnusable;
      }
      desc = IsWord(dir, "desc");
      field = o.substr(0, colon);
    }
    const std::optional<std::string> column = StoredColumn(*table, field);
    if (!column) {
      PrintError(NoColumn(*table, args.positional[1], field));
      return kExitFailed;
    }
    q.addOrder(*column, desc);
  }
  q.setLimit(limit);
  q.setOffset(offset);
  // Pointers let one loop rewrite group and select columns in place; neither vector changes size
  // after this, so the pointers stay valid.
  std::vector<std::string*> named;
  for (std::string& g : group_by) named.push_back(&g);
  for (SelectItem& item : select) {
    if (!item.column.empty()) named.push_back(&item.column);
  }
  for (std::string* c : named) {
    const std::optional<std::string> column = StoredColumn(*table, *c);
    if (!column) {
      PrintError(NoColumn(*table, args.positional[1], *c));
      return kExitFailed;
    }
    *c = *column;
  }

  // A clause that cannot be built fails before anything is printed: a header followed by an error
  // would read as an empty result.
  Result<core::Query> built = q.buildCoreQuery();
  if (!built) {
    PrintError("query: " + Describe(built.error()));
    return kExitFailed;
  }
  if (args.Has("--explain")) {
    // The plan of a query naming no column would be meaningless: the run below fails on it.
    if (Status st = built->checkColumns(); !st) {
      PrintError("query: " + Describe(st.error()));
      return kExitFailed;
    }
    // The plan line reaches standard output before any rows. signed_8byte matches the int64
    // reading of 8-byte columns, and --count asks for the plan the count would use.
    std::printf("%s\n",
                core::DescribePlan(*built, /*signed_8byte=*/true, args.Has("--count")).c_str());
  }
  if (args.Has("--count")) {
    // Count, Aggregate and Scan all run from q; built only served the column check and the plan.
    Result<std::int64_t> n = q.Count();
    if (!n) {
      PrintError("query: " + Describe(n.error()));
      return kExitFailed;
    }
    // With --count only the number is printed, so a plain --select and --format do not change the
    // output.
    std::printf("%lld\n", static_cast<long long>(*n));
    return kExitOk;
  }
  if (aggregate) {
    // Groups are added only on this path, so the count path above never groups.
    for (const std::string& g : group_by) q.addGroup(g);
    std::vector<Agg> aggs;
    std::vector<std::string> names;
    for (const SelectItem& item : select) {
      names.push_back(item.name);
      // aggs holds only the aggregate items, in select order, while names holds every item, so the
      // header follows --select exactly.
      if (item.fn) aggs.push_back({*item.fn, item.column});
    }
    Result<std::vector<AggRow>> rows = q.Aggregate(aggs);
    if (!rows) {
      PrintError("query: " + Describe(rows.error()));
      return kExitFailed;
    }
    AggPrinter printer(std::move(names), *format, stdout);
    printer.PrintHeader();
    std::vector<AggValue> line;
    for (AggRow& row : *rows) {
      line.clear();
      // Rebuilds each printed row in --select order. Aggregate values are taken in turn from
      // row.values, which follow the order of aggs. A plain column takes the group value at its
      // position in group_by; the check above guarantees the find succeeds. Example: "name,
      // count(*)" grouped by name prints group[0], then values[0].
      std::size_t next_agg = 0;
      for (const SelectItem& item : select) {
        if (item.fn) {
          line.push_back(std::move(row.values[next_agg++]));
        } else {
          const auto at = std::find(group_by.begin(), group_by.end(), item.column);
          line.push_back(row.group[static_cast<std::size_t>(at - group_by.begin())]);
        }
      }
      printer.PrintRow(line);
    }
    std::fflush(stdout);
    return kExitOk;
  }
  // A query's rows carry no row key: a table without _id prints its columns without the
  // rowkey column that dump prints, rather than a number that is not the row's.
  RowPrinter printer(*table, *format, stdout, /*with_row_key=*/false);
  // A plain --select narrows and reorders the printed columns; SelectColumns returns false for a
  // name the printer cannot show.
  if (!select.empty()) {
    std::vector<std::string> names;
    for (const SelectItem& item : select) names.push_back(item.column);
    if (!printer.SelectColumns(names)) {
      PrintError("query: --select names a column the output cannot show");
      return kExitFailed;
    }
  }
  printer.PrintHeader();
  auto print = [&](std::span<const core::FieldValue> row) {
    // The row key argument is 0 because the printer was made without a row key column; returning
    // true keeps the scan going.
    printer.PrintRow(0, row);
    return true;
  };
  // Rows print as the scan delivers them, so an error part way through leaves the rows already
  // printed on standard output before the exit with kExitFailed.
  Status st = q.Scan(model_detail::RowFn::Of(print));
  // Flushed before any error line, so the printed rows come out ahead of the message.
  std::fflush(stdout);
  if (!st) {
    PrintError("query: " + Describe(st.error()));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace vyke::cli
