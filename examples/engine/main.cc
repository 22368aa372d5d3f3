// The engine level, without a record type: a table made from column descriptions, rows as lists
// of named values, a secondary index, lookups by key, an update and a delete, queries with
// conditions and their plans, a commit, and a reopen that checks what was stored. Every step
// returns a vyke::Status or vyke::Result; Run stops at the first error or mismatch and main prints
// it and exits with 1.
//
//   engine [database file]     (default: engine.vyke in the working directory)
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "vyke/engine.h"

namespace {

using vyke::Error;
using vyke::Status;
using vyke::engine::Row;
using vyke::engine::Table;

// A mismatch between what the program stored and what it read back.
Error Mismatch(const std::string& what) { return Error::Msg("mismatch: " + what); }

// The number in an 8byte column of a row (0 when the row has none).
std::uint64_t Number(const Row& row, std::string_view column) {
  const vyke::core::TypedValue* v = vyke::engine::ValueOf(row, column);
  const auto* n = v != nullptr ? std::get_if<std::uint64_t>(v) : nullptr;
  return n != nullptr ? *n : 0;
}

std::string Text(const Row& row, std::string_view column) {
  return std::string(vyke::engine::TextOf(row, column).value_or(""));
}

void Print(const Row& row) {
  std::printf("  %llu  %-10s %5llu cents  %llu in stock\n",
              static_cast<unsigned long long>(Number(row, "_id")), Text(row, "name").c_str(),
              static_cast<unsigned long long>(Number(row, "price")),
              static_cast<unsigned long long>(Number(row, "stock")));
}

struct Item {
  const char* name;
  std::uint64_t price;  // cents
  std::uint64_t stock;
};
constexpr Item kItems[] = {{"apple", 120, 40}, {"pear", 80, 12},   {"plum", 150, 0},
                           {"lime", 90, 25},   {"cherry", 480, 7}, {"fig", 310, 3}};

Status Build(vyke::DB& db) {
  // Columns by name and type word; the table gets the key column "_id" in front.
  const vyke::engine::Column columns[] = {
      {"name", "32byte"}, {"price", "8byte"}, {"stock", "8byte"}};
  VYKE_ASSIGN_OR_RETURN(Table items, Table::Create(db, "items", columns));
  VYKE_TRY(items.CreateIndex("by_price", {"price"}));

  std::vector<std::uint64_t> keys;
  for (const Item& it : kItems) {
    // Values of the kind each column holds: text for a byte-string column, std::uint64_t for an
    // 8byte one.
    VYKE_ASSIGN_OR_RETURN(
        std::uint64_t key,
        items.Insert({{"name", it.name}, {"price", it.price}, {"stock", it.stock}}));
    keys.push_back(key);
  }

  // By key.
  VYKE_ASSIGN_OR_RETURN(Row plum, items.Find(keys[2]));
  if (Text(plum, "name") != "plum" || Number(plum, "price") != 150) return Mismatch("find plum");

  // Update sets the given columns only; delete removes the row.
  VYKE_TRY(items.Update(keys[2], {{"stock", std::uint64_t{30}}}));
  VYKE_TRY(items.Delete(keys[1]));  // pear
  auto pear = items.Find(keys[1]);
  if (pear || !pear.error().Is(vyke::ErrRecordNotFound)) return Mismatch("deleted pear found");

  // A value the column cannot hold is refused, and nothing is stored.
  auto too_long = items.Insert({{"name", std::string(40, 'x')}});
  if (too_long || !too_long.error().Is(vyke::core::ErrValueTooLong)) {
    return Mismatch("a 40-byte name in a 32-byte column was not refused");
  }

  // A query through the price index, dearest first.
  auto dear = items.Where("price", ">=", 100).Where("stock", ">", 0).OrderBy("price", true);
  VYKE_ASSIGN_OR_RETURN(std::string plan, dear.Explain());
  VYKE_ASSIGN_OR_RETURN(std::vector<Row> rows, dear.Find());
  std::printf("price >= 100 and in stock, dearest first\n%s\n", plan.c_str());
  for (const Row& r : rows) Print(r);
  if (rows.size() != 4 || Text(rows[0], "name") != "cherry" || Text(rows[3], "name") != "apple") {
    return Mismatch("the price query");
  }
  if (plan.find("index by_price") == std::string::npos) return Mismatch("plan without by_price");

  VYKE_ASSIGN_OR_RETURN(std::int64_t cheap, items.Where("price", "<", 100).Count());
  if (cheap != 1) return Mismatch("count of items under 100 cents");
  return db.Commit();
}

Status Verify(vyke::DB& db) {
  VYKE_ASSIGN_OR_RETURN(Table items, Table::Open(db, "items"));
  VYKE_ASSIGN_OR_RETURN(std::int64_t n, items.Count());
  VYKE_ASSIGN_OR_RETURN(std::vector<Row> rows, items.All().Find());
  std::printf("after reopening: %lld items\n", static_cast<long long>(n));
  for (const Row& r : rows) Print(r);
  if (n != 5 || rows.size() != 5) return Mismatch("items after reopening");
  for (const Row& r : rows) {
    const std::string name = Text(r, "name");
    bool known = false;
    for (const Item& it : kItems) {
      if (name != it.name) continue;
      known = name != "pear" && Number(r, "price") == it.price &&
              Number(r, "stock") == (name == "plum" ? 30 : it.stock);
    }
    if (!known) return Mismatch("row " + name + " after reopening");
  }
  // The index came back with the table.
  VYKE_ASSIGN_OR_RETURN(std::string plan, items.Where("price", "=", 310).Explain());
  VYKE_ASSIGN_OR_RETURN(std::vector<Row> fig, items.Where("price", "=", 310).Find());
  if (plan.find("index by_price") == std::string::npos || fig.size() != 1 ||
      Text(fig[0], "name") != "fig") {
    return Mismatch("lookup through by_price after reopening");
  }
  return vyke::OkStatus();
}

Status Run(const std::string& path) {
  {
    VYKE_ASSIGN_OR_RETURN(vyke::DB db, vyke::DB::Open(path));
    VYKE_TRY(Build(db));
    VYKE_TRY(db.Close());
  }
  VYKE_ASSIGN_OR_RETURN(vyke::DB db, vyke::DB::Open(path));
  VYKE_TRY(Verify(db));
  return db.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "engine.vyke";
  std::remove(path.c_str());
  vyke::Status st = Run(path);
  if (!st) {
    std::fprintf(stderr, "engine: %s\n", st.error().Chain().c_str());
    return 1;
  }
  std::printf("engine: ok\n");
  return 0;
}
