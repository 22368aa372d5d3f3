// Typed table operations: opening (creation, schema synchronisation, the key index) and the row
// operations, over the engine's table and query.
#include <algorithm>
#include <utility>

#include "core/catalog/index_meta.h"
#include "core/catalog/table.h"
#include "core/db.h"
#include "core/query/query.h"
#include "model/table.h"
#include "model/table_image_reader.h"
#include "model/table_image_writer.h"
#include "model/value_convert.h"
#include "vyke/engine.h"  // ErrNoSuchTable

namespace vyke::model_detail {

namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether the table has its key index (named pk, of the model's kind, over the key column).
// A key index that serves another column or kind would file records under keys that are not
// theirs, and a table without the key column cannot hold the key: both are refused, before
// anything is changed.
Result<bool> hasKeyIndex(core::Table& table, const ModelInfo& model, std::string_view name,
                         const std::string& pk) {
  const std::string& keyCol = model.AllFields[model.PKIndex].ColName;
  int master = table.GetActiveFieldType(keyCol) ? table.findFieldIndex(keyCol) : -1;
  if (master < 0) {
    return Error(ErrKeyIndexMismatch,
                 "vyke: table " + std::string(name) + " has no key column " + keyCol);
  }
  const core::IndexMeta* meta = table.indexMeta().findIndexMetaByName(pk);
  if (meta == nullptr) return false;
  if (meta->IndexType != model.GetIndexType() || meta->FieldCnt == 0 ||
      static_cast<int>(meta->FieldIDs[0]) != master) {
    return Error(ErrKeyIndexMismatch, "vyke: table " + std::string(name) + ": key index " + pk +
                                          " does not index column " + keyCol +
                                          " the way the record's key needs");
  }
  return true;
}

// Creates the key index over the key column. A table whose key index is missing (its creation
// failed half-way, or another program made the table) would store nothing on insert.
Status createKeyIndex(core::Table& table, const ModelInfo& model, std::string_view name,
                      const std::string& pk) {
  const std::string& keyCol = model.AllFields[model.PKIndex].ColName;
  std::uint8_t field = static_cast<std::uint8_t>(table.findFieldIndex(keyCol));
  auto created = table.CreateIndex(pk, model.GetIndexType(), std::span(&field, 1));
  if (!created) {
    return wrap("vyke: create index for " + std::string(name), std::move(created).error());
  }
  return OkStatus();
}

// Creates each index of the record the table lacks, filled from the table's rows. An index of
// that name that the table has already must be a secondary index on the same columns: one over
// other columns would be taken for the record's and plan its queries wrongly.
Status createRecordIndexes(core::Table& table, const ModelInfo& model, std::string_view name) {
  for (const IndexDef& def : model.Indexes) {
    std::vector<std::uint8_t> fields;
    for (const std::string& col : def.Columns) {
      fields.push_back(static_cast<std::uint8_t>(table.findFieldIndex(col)));
    }
    if (const core::IndexMeta* meta = table.indexMeta().findIndexMetaByName(def.Name)) {
      const bool row_index =
          meta->IndexType == core::IndexTypePrimary || meta->IndexType == core::IndexTypeTime;
      if (row_index || meta->FieldCnt != fields.size() ||
          !std::equal(fields.begin(), fields.end(), meta->FieldIDs.begin())) {
        return Error(ErrIndexMismatch, "vyke: table " + std::string(name) + ": index " + def.Name +
                                           " exists but is not the record's index on " +
                                           def.Columns.front() +
                                           (def.Columns.size() > 1 ? " and more" : ""));
      }
      continue;
    }
    const std::uint8_t type = fields.size() == 1 ? core::IndexTypeBTree : core::IndexTypeCompose;
    auto created = table.CreateIndex(def.Name, type, fields);
    if (!created) {
      return wrap("vyke: create index " + def.Name + " for " + std::string(name),
                  std::move(created).error());
    }
  }
  return OkStatus();
}

bool isNumber(core::FieldType t) {
  return t >= core::FieldType_1byte && t <= core::FieldType_8byte;
}

std::string typeName(core::FieldType t) {
  const auto info = core::LookupType(t);
  return info ? std::string(info->Name) : "type " + std::to_string(t);
}

// A column kept from an earlier record (the member's type changed since, or a dropped column was
// revived) keeps its stored type: values convert through that type, with its range, instead of
// being built for the record's type and stored as 0. A number member and a byte-string column (or
// the reverse) have no conversion between them.
Status adoptStoredTypes(const core::Table& table, ModelInfo& model, std::string_view name) {
  for (std::vector<FieldDef>* defs : {&model.AllFields, &model.Fields}) {
    for (FieldDef& fd : *defs) {
      const std::optional<core::FieldType> stored = table.GetActiveFieldType(fd.ColName);
      if (!stored || *stored == fd.FieldType) continue;
      if (isNumber(*stored) != isNumber(fd.FieldType)) {
        return Error(ErrColumnTypeMismatch, "vyke: table " + std::string(name) + ": column " +
                                                fd.ColName + " is stored as " + typeName(*stored) +
                                                ", the record gives it " + typeName(fd.FieldType) +
                                                " (member " + fd.Name + ")");
      }
      fd.FieldType = *stored;
    }
  }
  return OkStatus();
}

}  // namespace

Result<std::shared_ptr<TableCore>> TableCore::Open(DB& db, std::string_view name,
                                                   Result<ModelInfo> parsed) {
  if (db.closedFlag() == nullptr || *db.closedFlag()) return Error(core::ErrDBClosed);
  if (name.empty()) return Error(ErrEmptyTableName, "vyke: a table needs a name");
  if (!parsed) return wrap("vyke: parse model", std::move(parsed).error());
  ModelInfo model = std::move(parsed).value();
  // The key index's name is stored in 24 bytes; a longer one would be created but never found
  // again, and every lookup by key would fail.
  std::string pk = ::vyke::pkIndexName(name);
  if (pk.size() > core::kIndexNameSize) {
    return Error(ErrTableNameTooLong, "vyke: table name " + std::string(name) +
                                          " too long: its key index name " + pk + " passes " +
                                          std::to_string(core::kIndexNameSize) + " bytes");
  }
  core::DB& engine = db.coreDB();
  // One operation: no commit falls between creating the table and its key index, or in the
  // middle of adapting its columns.
  core::OpScope scope(engine.gate(), core::OpScope::kAtomic);
  return scope.Keep([&]() -> Result<std::shared_ptr<TableCore>> {
    core::Table* table = engine.FindTable(name);
    bool indexed = false;
    if (table != nullptr) {
      VYKE_ASSIGN_OR_RETURN(indexed, hasKeyIndex(*table, model, name, pk));
      DB::syncSchema(*table, model);
    } else if (engine.read_only()) {
      // Creating it would fail with "database is opened read-only", which hides the reason.
      return Error(engine::ErrNoSuchTable,
                   "vyke: no table " + std::string(name) +
                       (engine.read_transaction()
                            ? " at this read transaction's snapshot (a table created after "
                              "BeginRead is not seen)"
                            : " (a database opened read-only cannot create one)"));
    } else {
      auto created = engine.CreateTable(name, model.CoreFields);
      if (!created) {
        return wrap("vyke: create table " + std::string(name), std::move(created).error());
      }
      table = *created;
    }
    VYKE_TRY(adoptStoredTypes(*table, model, name));
    if (!indexed) VYKE_TRY(createKeyIndex(*table, model, name, pk));
    auto core =
        std::make_shared<TableCore>(*table, std::move(model), std::string(name), db.closedFlag());
    // A record column the schema refused (too many columns or versions, a page that could not be
    // read) would silently never be stored.
    for (const FieldDef& fd : core->model().Fields) {
      if (!contains(core->activeColumns(), fd.ColName)) {
        return Error(ErrColumnNotAdded, "vyke: table " + std::string(name) + ": column " +
                                            fd.ColName + " of the record could not be added");
      }
    }
    VYKE_TRY(createRecordIndexes(*table, core->model(), name));
    return core;
  }());
}

Result<std::shared_ptr<TableCore>> TableCore::OpenView(DB& db, std::string_view name,
                                                       Result<ModelInfo> parsed) {
  if (db.closedFlag() == nullptr || *db.closedFlag()) return Error(core::ErrDBClosed);
  if (!parsed) return wrap("vyke: parse model", std::move(parsed).error());
  ModelInfo model = std::move(parsed).value();
  const std::string pk = ::vyke::pkIndexName(name);
  core::DB& engine = db.coreDB();
  core::OpScope scope(engine.gate());
  core::Table* table = engine.FindTable(name);
  if (table == nullptr) {
    return Error(engine::ErrNoSuchTable, "vyke: view: no table " + std::string(name));
  }
  VYKE_ASSIGN_OR_RETURN(bool indexed, hasKeyIndex(*table, model, name, pk));
  if (!indexed) {
    return Error(ErrKeyIndexMismatch,
                 "vyke: view: table " + std::string(name) + " has no key index " + pk);
  }
  VYKE_TRY(adoptStoredTypes(*table, model, name));
  for (const FieldDef& fd : model.Fields) {
    if (!table->GetActiveFieldType(fd.ColName)) {
      return Error(ErrUnknownColumn, "vyke: view: table " + std::string(name) + " has no column " +
                                         fd.ColName + " (member " + fd.Name + ")");
    }
  }
  auto core =
      std::make_shared<TableCore>(*table, std::move(model), std::string(name), db.closedFlag());
  core->view_ = true;
  return core;
}

Status TableCore::checkWritable() const {
  if (!view_) return OkStatus();
  return Error(core::ErrReadOnly, "vyke: table " + name_ +
                                      " is open as a view of some of its columns (UseView): "
                                      "write through a record of all its columns");
}

Status TableCore::Insert(void* record) {
  VYKE_TRY(checkOpen());
  VYKE_TRY(checkWritable());
  const std::uint64_t given = getPKValue(static_cast<const void*>(record), model_);
  if (model_.PKInStruct && given != 0 && !model_.IsTimeSeries) {
    // The row is filed under the key the engine assigns. A record key of its own would sit in the
    // key column while the row is filed under another key, and lookups by either key would miss.
    // A next key of 0 means it could not be read; the insert then reports that read error.
    std::uint64_t next = table_->NextRowKey();
    if (next != 0 && given != next) {
      return Error(ErrKeyNotAssigned, "vyke: insert: key " + std::to_string(given) +
                                          " is not the next row key " + std::to_string(next) +
                                          " of table " + name_ + " (leave the key 0)");
    }
  }
  if (model_.IsTimeSeries && given == 0) {
    // A time stamp of 0 takes the row key. The engine fills in only a primary index's key column,
    // so the time column gets the key the engine will assign here.
    setPKValue(record, model_, table_->NextRowKey());
  }
  // Straight into the row image where the writer covers the table's columns, else through engine
  // values: the same bytes and the same errors either way (ImageWriter).
  const bool direct = writer_->Covers();
  if (Status st = direct ? writer_->Encode(record, image_)
                         : structToFieldValues(record, model_, &mask_, values_);
      !st) {
    if (model_.IsTimeSeries && given == 0) setPKValue(record, model_, 0);
    return wrap("vyke: insert", std::move(st).error());
  }
  auto key = direct ? table_->InsertImage(image_) : table_->InsertRow(values_);
  if (!key) {
    if (given == 0) setPKValue(record, model_, 0);  // the caller's record as it was
    return wrap("vyke: insert", std::move(key).error());
  }
  if (given == 0) setPKValue(record, model_, *key);
  return OkStatus();
}

Status TableCore::Update(const void* record) {
  VYKE_TRY(checkOpen());
  VYKE_TRY(checkWritable());
  std::uint64_t key = getPKValue(record, model_);
  if (key == 0) return Error(ErrUpdateZeroKey);
  if (Status st = structToFieldValues(record, model_, &mask_, values_); !st) {
    return wrap("vyke: update", std::move(st).error());
  }
  auto k = encodePKKey(key);
  return notFound(table_->UpdateRow(pk_index_name_, k, values_), "update", key);
}

Status TableCore::Delete(std::uint64_t key) {
  VYKE_TRY(checkOpen());
  VYKE_TRY(checkWritable());
  auto k = encodePKKey(key);
  return notFound(table_->DeleteRow(pk_index_name_, k), "delete", key);
}

Status TableCore::Find(std::uint64_t key, void* record) {
  VYKE_TRY(checkOpen());
  auto k = encodePKKey(key);
  if (Status st = table_->SearchByIndexInto(pk_index_name_, k, row_); !st) {
    return notFound(std::move(st), "find", key);
  }
  return reader_->Fill(row_, record);
}

Status TableCore::notFound(Status st, const char* what, std::uint64_t key) const {
  // The engine says "not found" with different kinds for lookups, updates and deletes; callers
  // get one.
  if (st || !(st.error().Is(core::ErrFieldNotFound) || st.error().Is(core::ErrNotFound))) {
    return st;
  }
  return Error(ErrRecordNotFound, "vyke: " + std::string(what) + ": no record with key " +
                                      std::to_string(key) + " in table " + name_);
}

Status TableCore::Scan(RowFn fn) {
  VYKE_TRY(checkOpen());
  core::Query q(*table_);
  return q.Scan([&](core::ResultRow& row) { return fn.fn(fn.obj, row); });
}

Status TableCore::ScanRecords(RecordFn fn) {
  VYKE_TRY(checkOpen());
  core::Query q(*table_);
  ImageReader reader(*table_, model_);
  return q.ScanImages(
      [&](core::ConstByteSpan image) {
        return !reader.Fill(image, fn.fresh(fn.obj)) || fn.take(fn.obj);
      },
      [&](core::ResultRow& row) { return !Fill(row, fn.fresh(fn.obj)) || fn.take(fn.obj); });
}

Result<std::int64_t> TableCore::Count() {
  VYKE_TRY(checkOpen());
  core::Query q(*table_);
  return q.Count();
}

}  // namespace vyke::model_detail
