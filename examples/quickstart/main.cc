// Quick start: declare a record, open a database, insert, query with conditions, update, delete,
// close and reopen. Every step returns a vyke::Status or vyke::Result; Run stops at the first
// error and main prints it and exits with 1.
//
//   quickstart [database file]     (default: quickstart.vyke in the working directory)
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vyke/vyke.h"

namespace shop {

// A record: a struct embedding vyke::BaseModel (which gives it the key member ID), registered at
// namespace scope with its columns in order. Annotations fix a column's name and type; "" lets
// the member's C++ type decide (std::int64_t -> 8 bytes).
struct Product : vyke::BaseModel {
  std::string Name;
  std::int64_t PriceCents = 0;
  std::int32_t Stock = 0;
  std::string Category;
};
VYKE_MODEL(Product, (vyke::BaseModel), (Name, "32byte"), (PriceCents, ""), (Stock, ""),
           (Category, "category,16byte"));

}  // namespace shop

namespace {

void Print(const char* what, const std::vector<shop::Product>& products) {
  std::printf("%s:\n", what);
  for (const shop::Product& p : products) {
    std::printf("  #%llu %-12s %6lld cents  stock %d  %s\n", static_cast<unsigned long long>(p.ID),
                p.Name.c_str(), static_cast<long long>(p.PriceCents), p.Stock, p.Category.c_str());
  }
}

vyke::Status Run(const std::string& path) {
  {
    VYKE_ASSIGN_OR_RETURN(vyke::DB db, vyke::DB::Open(path));
    // Creates table "products" with its key index on first use; later opens adapt it to the
    // record.
    VYKE_ASSIGN_OR_RETURN(auto products, vyke::UseTable<shop::Product>(db, "products"));

    const shop::Product stock[] = {
        {{}, "kettle", 2499, 12, "kitchen"},
        {{}, "teapot", 1899, 0, "kitchen"},
        {{}, "lamp", 3450, 4, "living"},
        {{}, "mug", 650, 40, "kitchen"},
    };
    std::uint64_t lamp_id = 0;
    for (shop::Product p : stock) {
      VYKE_TRY(products.Insert(p));  // p.ID now holds the key the row was given
      if (p.Name == "lamp") lamp_id = p.ID;
    }

    // Conditions are joined with "and"; fields are record members (or column names).
    VYKE_ASSIGN_OR_RETURN(auto in_stock, products.Where("Category", "=", "kitchen")
                                             .Where("Stock", ">", 0)
                                             .OrderBy("PriceCents", /*desc=*/true)
                                             .Find());
    Print("kitchen products in stock, dearest first", in_stock);
    if (in_stock.size() != 2) return vyke::Error::Msg("expected 2 kitchen products in stock");

    // Update: change the record and store it back under its key.
    VYKE_ASSIGN_OR_RETURN(shop::Product lamp, products.Find(lamp_id));
    lamp.PriceCents = 2999;
    VYKE_TRY(products.Update(lamp));

    // Delete by key; a second delete reports that the record is gone.
    VYKE_ASSIGN_OR_RETURN(auto sold_out, products.Where("Stock", "=", 0).Find());
    for (const shop::Product& p : sold_out) VYKE_TRY(products.Delete(p.ID));
    if (!sold_out.empty()) {
      vyke::Status again = products.Delete(sold_out.front().ID);
      if (again || !again.error().Is(vyke::ErrRecordNotFound)) {
        return vyke::Error::Msg("deleting a deleted record should report ErrRecordNotFound");
      }
    }

    // A value its column cannot hold is refused, and nothing is stored.
    shop::Product too_long{{}, std::string(40, 'x'), 1, 1, "kitchen"};
    vyke::Status refused = products.Insert(too_long);
    if (refused || !refused.error().Is(vyke::core::ErrValueTooLong)) {
      return vyke::Error::Msg("a 40-byte name in a 32-byte column should be refused");
    }

    VYKE_TRY(db.Close());  // commits; the handle and its tables are unusable afterwards
  }

  // Reopen: everything committed is there.
  VYKE_ASSIGN_OR_RETURN(vyke::DB db, vyke::DB::Open(path));
  VYKE_ASSIGN_OR_RETURN(auto products, vyke::UseTable<shop::Product>(db, "products"));
  VYKE_ASSIGN_OR_RETURN(auto all, products.All().OrderBy("Name").Find());
  Print("after reopening", all);
  VYKE_ASSIGN_OR_RETURN(std::int64_t count, products.Count());
  VYKE_ASSIGN_OR_RETURN(auto lamps, products.Where("Name", "=", "lamp").Find());
  if (count != 3 || lamps.size() != 1 || lamps[0].PriceCents != 2999) {
    return vyke::Error::Msg("the reopened database does not hold what was committed");
  }
  return db.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "quickstart.vyke";
  std::remove(path.c_str());  // start afresh on every run
  vyke::Status st = Run(path);
  if (!st) {
    // Chain() is the message followed by every error it wraps.
    std::fprintf(stderr, "quickstart: %s\n", st.error().Chain().c_str());
    return 1;
  }
  std::printf("quickstart: ok\n");
  return 0;
}
