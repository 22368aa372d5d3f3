/*
 * Holds the typed-table plumbing: naming the key index, building a TableCore over an engine table,
 * prefixing error messages, describing a table's live columns as a member-less record, and filling
 * records from rows. The constructor ends by listing the live columns, deriving their mask and
 * building an image writer over it, so a TableCore can encode rows from the moment it exists.
 */
#include "model/table.h"

#include <utility>

#include "core/db.h"
#include "core/catalog/table.h"
#include "model/table_image_writer.h"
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

// The message becomes "prefix: cause" (prefix "open", cause message "x" gives "open: x") while the
// cause itself is kept.
Error wrap(std::string prefix, Error cause) {
  prefix += ": ";
  prefix += cause.message();
  return Error::Wrap(std::move(prefix), std::move(cause));
}

// Index numbers every live column in order, _id and _ts included; Fields leaves those two out,
// while AllFields and CoreFields keep every column.
ModelInfo DescribeColumns(const core::Table& table, ValueKind eight_byte) {
  ModelInfo m;
  int i = 0;
  for (std::string_view n : table.GetActiveFieldNames()) {
    FieldDef fd;
    fd.Name = fd.ColName = std::string(n);
    fd.FieldType = *table.GetActiveFieldType(n);
    if (fd.FieldType == core::FieldType_8byte) fd.ValueKind = eight_byte;
    fd.Index = i++;
    m.AllFields.push_back(fd);
    if (n != "_id" && n != "_ts") m.Fields.push_back(fd);
    m.CoreFields.push_back({fd.FieldType, fd.ColName});
  }
  return m;
}

// A null flag means the table is never reported closed.
Status TableCore::checkOpen() const {
  if (closed_ != nullptr && *closed_) return Error(core::ErrDBClosed);
  return OkStatus();
}

// The column list is rebuilt from scratch, so a dropped column does not linger in active_.
void TableCore::refreshActiveColumns() {
  active_.clear();
  for (std::string_view n : table_->GetActiveFieldNames()) active_.emplace_back(n);
  mask_ = activeMask(model_, active_);
  // A plan made over the former mask would write the former columns.
  writer_ = std::make_unique<ImageWriter>(*table_, model_, &mask_);
}

Status TableCore::Fill(std::span<const core::FieldValue> row, void* record) {
  return reader_->Fill(row, record);
}

}  // namespace model_detail
}  // namespace vyke
