// Schema synchronisation: the stored columns follow the record, by name.
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/table.h"
#include "vyke/vyke.h"

namespace vyke {

void DB::syncSchema(core::Table& table, const ModelInfo& model) {
  auto isKey = [](std::string_view n) { return n == "_id" || n == "_ts"; };
  // The table's columns as they were before this call; the additions below do not extend it.
  std::vector<std::string> current;
  for (std::string_view n : table.GetActiveFieldNames()) current.emplace_back(n);
  auto inCurrent = [&](std::string_view n) {
    for (const std::string& c : current) {
      if (c == n && !isKey(c)) return true;
    }
    return false;
  };
  auto inModel = [&](std::string_view n) {
    for (const FieldDef& fd : model.Fields) {
      if (fd.ColName == n) return true;
    }
    return false;
  };
  for (const FieldDef& fd : model.Fields) {
    if (inCurrent(fd.ColName)) continue;
    IgnoreError(table.AddField(core::FieldInfo{fd.FieldType, fd.ColName}),
                "a column that cannot be added is missing from the table; UseTable checks");
  }
  for (const std::string& n : current) {
    if (isKey(n) || inModel(n)) continue;
    IgnoreError(table.DropField(n), "a column that cannot be dropped stays; it is never written");
  }
}

}  // namespace vyke
