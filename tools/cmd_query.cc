// vyke query: rows or a count through the engine's planner, with the typed layer's operator words
// and value conversion.
#include <charconv>

#include "cli.h"
#include "core/op_gate.h"
#include "core/query/query.h"
#include "model/table.h"
#include "row_format.h"
#include "vyke/vyke.h"

namespace vyke::cli {

const char* const kQueryHelp =
    "usage: vyke query FILE TABLE [--where \"FIELD OP VALUE\"]... [--order FIELD[:desc]]...\n"
    "                  [--limit N] [--offset N] [--count] [--format csv|jsonl] [--cache PAGES]\n"
    "\n"
    "Runs a query through the engine's planner (an index range where a condition allows one)\n"
    "and prints the rows as 'vyke dump' does, or with --count their number. Conditions are\n"
    "joined with 'and'. OP is one of = == eq != <> > gt >= gte ge < lt <= lte le like, in any\n"
    "letter case; 'like' takes a pattern where % stands for any run of bytes. VALUE is\n"
    "converted for the column as the typed layer converts it: a number for a numeric column, the\n"
    "padded bytes for a text column; quotes around VALUE are removed. The file is opened\n"
    "read-only and never changes. Numbers compare as numbers, exactly: a value a column cannot\n"
    "hold equals no row, a bound beyond its range takes in every row or none, and 8-byte columns\n"
    "are int64. A FIELD or --order naming no column, or 'like' on a number column, is an error,\n"
    "and nothing is printed on standard output then.\n"
    "\n"
    "  --where \"FIELD OP VALUE\"  a condition (repeatable)\n"
    "  --order FIELD[:desc]      a sort key (repeatable; the first is the most significant)\n"
    "  --limit N, --offset N     at most N rows (0: none; default: all); skip the first N rows\n"
    "  --count                   print the number of rows instead of the rows\n"
    "  --format csv|jsonl        output format (default csv)\n"
    "  --cache PAGES             pages the cache keeps (default 2048, 16 KiB each)\n"
    "  --explain                 print the access path first, on a line of its own: the index,\n"
    "                            its kind and column, and the key range it reads; or a full scan\n"
    "\n"
    "The example continues the one of 'vyke import --help', on the database it builds.\n"
    "\n"
    "Example:\n"
    "  $ vyke query shop.vyke items --where \"price >= 100\" --order price:desc --explain\n"
    "  plan: index by_price (b-tree) on price, range 100 <= price <= 9223372036854775807\n"
    "  _id,name,price\n"
    "  3,plum,150\n"
    "  1,apple,120\n"
    "  $ vyke query shop.vyke items --where \"name like p%\" --where \"price < 100\" --count\n"
    "  1\n"
    "  $ vyke query shop.vyke items --where \"name = lime\" --explain --format jsonl\n"
    "  plan: full scan of pk_items\n"
    "  {\"_id\":4,\"name\":\"lime\",\"price\":90}\n";

namespace {

struct Clause {
  std::string field, op, value;
};

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "FIELD OP VALUE": words separated by blanks, or an operator of symbols written without blanks
// ("Age>=25"). Quotes around the value are removed.
Result<Clause> ParseWhere(std::string_view text) {
  text = TrimView(text);
  Clause c;
  std::size_t sp = text.find_first_of(" \t");
  std::string_view rest;
  if (sp != std::string_view::npos) {
    c.field = std::string(text.substr(0, sp));
    rest = TrimView(text.substr(sp));
    std::size_t sp2 = rest.find_first_of(" \t");
    c.op = std::string(rest.substr(0, sp2));
    rest = sp2 == std::string_view::npos ? std::string_view() : TrimView(rest.substr(sp2));
  }
  // A symbolic operator glued to its neighbours.
  static constexpr std::string_view kSymbols[] = {"<=", ">=", "!=", "<>", "==", "=", "<", ">"};
  if (sp == std::string_view::npos || c.op.empty() ||
      (rest.empty() && c.op.find_first_of("<>=!") != std::string::npos && c.op.size() > 2)) {
    for (std::string_view sym : kSymbols) {
      std::size_t at = text.find(sym);
      if (at == std::string_view::npos || at == 0) continue;
      c.field = std::string(TrimView(text.substr(0, at)));
      c.op = std::string(sym);
      rest = TrimView(text.substr(at + sym.size()));
      break;
    }
  } else if (c.field.find_first_of("<>=!") != std::string::npos) {
    return Error::Msg("--where \"" + std::string(text) + "\": expected FIELD OP VALUE");
  }
  if (c.field.empty() || c.op.empty()) {
    return Error::Msg("--where \"" + std::string(text) + "\": expected FIELD OP VALUE");
  }
  if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') &&
      rest.back() == rest.front()) {
    rest = rest.substr(1, rest.size() - 2);
  }
  c.value = std::string(rest);
  return c;
}

bool ParseCount(const std::string& s, std::int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

// The table's active columns as a record description without members: what the typed layer's
// query needs to find each clause's column and type.
ModelInfo DescribeColumns(const core::Table& t) {
  ModelInfo m;
  int i = 0;
  for (std::string_view n : t.GetActiveFieldNames()) {
    FieldDef fd;
    fd.Name = fd.ColName = std::string(n);
    fd.FieldType = *t.GetActiveFieldType(n);
    // 8-byte columns are the tool's int64: conditions read them as signed numbers, as import
    // takes them and dump prints them. The other number columns hold what the engine reads.
    if (fd.FieldType == core::FieldType_8byte) fd.ValueKind = ValueKind::kInt64;
    fd.Index = i++;
    m.AllFields.push_back(fd);
    if (n != "_id" && n != "_ts") m.Fields.push_back(fd);
    m.CoreFields.push_back({fd.FieldType, fd.ColName});
  }
  return m;
}

// An index key as the tool prints the column's values: numbers as dump prints them, byte strings
// as quoted text without the zero bytes that pad them to the column's width.
std::string KeyText(const core::Bytes& key, core::FieldType type) {
  const auto* p = reinterpret_cast<const std::byte*>(key.data());
  switch (type) {
    case core::FieldType_1byte:
      if (key.size() >= 1) return std::to_string(static_cast<unsigned>(core::Load8(p)));
      break;
    case core::FieldType_2byte:
      if (key.size() >= 2) return std::to_string(static_cast<std::int16_t>(core::LoadBE16(p)));
      break;
    case core::FieldType_4byte:
      if (key.size() >= 4) return std::to_string(static_cast<std::int32_t>(core::LoadBE32(p)));
      break;
    case core::FieldType_8byte:
      if (key.size() >= 8) return std::to_string(static_cast<std::int64_t>(core::LoadBE64(p)));
      break;
    default: {
      std::string text(reinterpret_cast<const char*>(key.data()), key.size());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return "'" + text + "'";
    }
  }
  return "?";
}

// One line saying how the query reads the table: the plan the engine's planner chooses for it.
std::string DescribePlan(const core::Query& query) {
  const core::Table& table = query.table();
  std::optional<core::scanPlan> plan = query.buildScanPlan();
  std::string out = "plan: ";
  if (!plan) {
    out += "full scan";
    for (const core::IndexMeta& m : table.indexMeta().metas()) {
      if (m.IndexType == core::IndexTypePrimary || m.IndexType == core::IndexTypeTime) {
        out += " of " + std::string(m.Name());
        break;
      }
    }
  } else {
    const std::string column(core::fieldNameFromMeta(table, *plan->meta));
    const core::FieldType type = core::fieldTypeFromMeta(table, *plan->meta) & 0x7F;
    out += "index " + std::string(plan->meta->Name()) + " (" +
           IndexKindName(plan->meta->IndexType) + ") on " + column + ", range ";
    // Keys of signed numbers are their bit patterns, compared as unsigned bytes: an open end of
    // the range is the smallest or largest bit pattern, not the smallest or largest number. The
    // range is printed with those ends filled in, so that it reads as the numbers it covers.
    if (type == core::FieldType_2byte || type == core::FieldType_4byte ||
        type == core::FieldType_8byte) {
      const std::size_t width = core::GetSize(type);
      if (!plan->startKey) {
        plan->startKey = core::Bytes(width, std::byte{0});
        plan->startInclusive = true;
      }
      if (!plan->endKey) {
        plan->endKey = core::Bytes(width, std::byte{0xFF});
        plan->endInclusive = true;
      }
    }
    if (plan->startKey && plan->endKey && *plan->startKey == *plan->endKey &&
        plan->startInclusive && plan->endInclusive) {
      out += column + " = " + KeyText(*plan->startKey, type);
    } else {
      if (plan->startKey) {
        out += KeyText(*plan->startKey, type) + (plan->startInclusive ? " <= " : " < ");
      }
      out += column;
      if (plan->endKey) {
        out += (plan->endInclusive ? " <= " : " < ") + KeyText(*plan->endKey, type);
      }
    }
    if (plan->remainingCond != nullptr) out += ", other conditions tested on each row";
  }
  if (query.needsSort(plan)) out += ", then sorted";
  return out;
}

}  // namespace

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
                                kCacheOption},
                               kQueryHelp, 2, 2, args)) {
    return *code;
  }
  Result<std::size_t> cache = CacheCapacity(args);
  if (!cache) {
    PrintError("query: " + std::string(cache.error().message()));
    return kExitUnusable;
  }
  std::optional<OutputFormat> format = ParseFormat(args.Get("--format").value_or("csv"));
  if (!format) {
    PrintError("query: --format must be csv or jsonl");
    return kExitUnusable;
  }
  std::int64_t limit = -1, offset = 0;  // a negative limit is none
  if (args.Has("--limit") && !ParseCount(*args.Get("--limit"), limit)) {
    PrintError("query: --limit needs a number of rows");
    return kExitUnusable;
  }
  if (args.Has("--offset") && !ParseCount(*args.Get("--offset"), offset)) {
    PrintError("query: --offset needs a number of rows");
    return kExitUnusable;
  }
  std::vector<Clause> clauses;
  for (const std::string& w : args.GetAll("--where")) {
    Result<Clause> c = ParseWhere(w);
    if (!c) {
      PrintError("query: " + std::string(c.error().message()));
      return kExitUnusable;
    }
    clauses.push_back(std::move(c).value());
  }

  const std::string& path = args.positional[0];
  auto db = OpenReadOnly(path, *cache);
  if (!db) {
    PrintError(db.error().message());
    return kExitUnusable;
  }
  core::Table* table = (*db)->FindTable(args.positional[1]);
  if (table == nullptr) {
    PrintError("query: no table " + args.positional[1] + " in " + path);
    return kExitFailed;
  }
  core::OpScope scope((*db)->gate());
  auto tcore = std::make_shared<model_detail::TableCore>(*table, DescribeColumns(*table),
                                                         args.positional[1]);
  model_detail::QueryCore q(tcore);
  for (const Clause& c : clauses) {
    if (!table->GetActiveFieldType(c.field)) {
      PrintError("query: table " + args.positional[1] + " has no column " + c.field);
      return kExitFailed;
    }
    q.addWhere(c.field, c.op, Value(c.value));
  }
  for (const std::string& o : args.GetAll("--order")) {
    std::string field = o;
    bool desc = false;
    if (std::size_t colon = o.rfind(':'); colon != std::string::npos) {
      std::string dir = o.substr(colon + 1);
      if (dir != "desc" && dir != "asc") {
        PrintError("query: --order " + o + ": the direction is asc or desc");
        return kExitUnusable;
      }
      desc = dir == "desc";
      field = o.substr(0, colon);
    }
    if (!table->GetActiveFieldType(field)) {
      PrintError("query: table " + args.positional[1] + " has no column " + field);
      return kExitFailed;
    }
    q.addOrder(field, desc);
  }
  q.setLimit(limit);
  q.setOffset(offset);

  // A clause that cannot be built fails before anything is printed: a header followed by an error
  // would read as an empty result.
  Result<core::Query> built = q.buildCoreQuery();
  if (!built) {
    PrintError("query: " + std::string(built.error().message()));
    return kExitFailed;
  }
  if (args.Has("--explain")) {
    // The plan of a query naming no column would be meaningless: the run below fails on it.
    if (Status st = built->checkColumns(); !st) {
      PrintError("query: " + std::string(st.error().message()));
      return kExitFailed;
    }
    std::printf("%s\n", DescribePlan(*built).c_str());
  }
  if (args.Has("--count")) {
    Result<std::int64_t> n = q.Count();
    if (!n) {
      PrintError("query: " + std::string(n.error().message()));
      return kExitFailed;
    }
    std::printf("%lld\n", static_cast<long long>(*n));
    return kExitOk;
  }
  RowPrinter printer(*table, *format, stdout);
  printer.PrintHeader();
  // Rows carry no row key of their own in a query's result; a table without _id prints the
  // key column as 0 there (dump prints the row keys).
  auto print = [&](std::span<const core::FieldValue> row) {
    printer.PrintRow(0, row);
    return true;
  };
  Status st = q.Scan(model_detail::RowFn::Of(print));
  std::fflush(stdout);
  if (!st) {
    PrintError("query: " + std::string(st.error().message()));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace vyke::cli
