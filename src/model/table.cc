#include "model/table.h"

#include <utility>

#include "core/db.h"
#include "core/catalog/table.h"
#include "model/value_convert.h"

namespace vyke {

std::string pkIndexName(std::string_view table) {
  std::string out = "pk_";
  out += table;
  return out;
}

namespace model_detail {

TableCore::TableCore(core::Table& table, ModelInfo model, std::string name,
                     std::shared_ptr<const bool> closed)
    : closed_(std::move(closed)),
      table_(&table),
      model_(std::move(model)),
      name_(std::move(name)),
      pk_index_name_(::vyke::pkIndexName(name_)),
      reader_(std::make_unique<RowReader>(model_)) {
  refreshActiveColumns();
}

TableCore::~TableCore() = default;

Status TableCore::checkOpen() const {
  if (closed_ != nullptr && *closed_) return Error(core::ErrDBClosed);
  return OkStatus();
}

void TableCore::refreshActiveColumns() {
  active_.clear();
  for (std::string_view n : table_->GetActiveFieldNames()) active_.emplace_back(n);
  mask_ = activeMask(model_, active_);
}

Status TableCore::Fill(std::span<const core::FieldValue> row, void* record) {
  return reader_->Fill(row, record);
}

}  // namespace model_detail
}  // namespace vyke
