// The engine level of vyke/engine.h: tables opened by name and described by their columns, over
// the same table and query cores as the typed tables (a table core whose record description is
// the table's own columns, as the vyke tool's queries use).
#include "vyke/engine.h"

#include <utility>

#include "core/catalog/index_meta.h"
#include "core/catalog/table.h"
#include "core/db.h"
#include "core/op_gate.h"
#include "core/query/query.h"
#include "model/model_info.h"
#include "model/table.h"
#include "model/value_convert.h"

namespace vyke::engine {

namespace {

Status checkDbOpen(const DB& db) {
  if (db.closedFlag() == nullptr || *db.closedFlag()) return Error(core::ErrDBClosed);
  return OkStatus();
}

// The table core of an engine table: its columns as they are now, numbers in the engine's own
// ranges (8byte unsigned).
std::shared_ptr<model_detail::TableCore> coreOf(DB& db, core::Table& table, std::string_view name) {
  return std::make_shared<model_detail::TableCore>(
      table, model_detail::DescribeColumns(table, ValueKind::kOther), std::string(name),
      db.closedFlag());
}

// Every value names a live column of the table, and no column twice. The engine itself skips a
// value naming no column, and takes the first of two: either would store something other than
// what the caller wrote.
Status checkValues(const core::Table& table, std::span<const core::FieldValue> values,
                   const std::string& name) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string_view column = values[i].FieldName;
    if (!table.GetActiveFieldType(column)) {
      return Error(ErrUnknownColumn,
                   "vyke: table " + name + " has no column " + std::string(column));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (values[j].FieldName == column) {
        return Error(ErrDuplicateColumn, "vyke: table " + name + ": column " + std::string(column) +
                                             " given twice in one row");
      }
    }
  }
  return OkStatus();
}

// A failed row operation: not-found errors as ErrRecordNotFound, others wrapped with `what`.
Status rowError(const model_detail::TableCore& table, Status st, const char* what,
                std::uint64_t key) {
  if (st) return st;
  Status mapped = table.notFound(std::move(st), what, key);
  if (mapped.error().Is(ErrRecordNotFound)) return mapped;
  return model_detail::wrap("vyke: " + std::string(what) + " in table " + table.name(),
                            std::move(mapped).error());
}

}  // namespace

const core::TypedValue* ValueOf(std::span<const core::FieldValue> row, std::string_view column) {
  return core::findFieldValue(row, column);
}

std::optional<std::string_view> TextOf(std::span<const core::FieldValue> row,
                                       std::string_view column) {
  const core::TypedValue* v = ValueOf(row, column);
  if (v == nullptr) return std::nullopt;
  std::string_view text;
  if (const auto* b = std::get_if<core::ByteString>(v)) {
    text = b->bytes;
  } else if (const auto* s = std::get_if<std::string>(v)) {
    text = *s;
  } else {
    return std::nullopt;
  }
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Table.

Result<Table> Table::Create(DB& db, std::string_view name, std::span<const Column> columns) {
  VYKE_TRY(checkDbOpen(db));
  if (name.empty()) return Error(ErrEmptyTableName, "vyke: a table needs a name");
  const std::string table_name(name);
  const std::string pk = pkIndexName(name);
  if (pk.size() > core::kIndexNameSize) {
    return Error(ErrTableNameTooLong, "vyke: table name " + table_name +
                                          " too long: its key index name " + pk + " passes " +
                                          std::to_string(core::kIndexNameSize) + " bytes");
  }
  const std::string context = "vyke: create table " + table_name;
  std::vector<core::FieldInfo> fields{{core::FieldType_8byte, "_id"}};
  for (const Column& c : columns) {
    const std::optional<core::FieldType> type = tagToFieldType(c.type);
    if (!type) {
      return model_detail::wrap(
          context, Error(core::ErrInvalidFieldType,
                         "column " + c.name + ": \"" + c.type +
                             "\" is not a column type (1byte 2byte 4byte 8byte 16byte 32byte "
                             "64byte 128byte 256byte dynamic)"));
    }
    fields.push_back({*type, c.name});
  }
  core::DB& engine = db.coreDB();
  // One operation: no commit falls between the table and its key index, and a table whose key
  // index could not be made does not stay (it would store no row).
  core::OpScope scope(engine.gate(), core::OpScope::kAtomic);
  return scope.Keep([&]() -> Result<Table> {
    Result<core::Table*> created = engine.CreateTable(name, fields);
    if (!created) return model_detail::wrap(context, std::move(created).error());
    const std::uint8_t key_field = 0;  // "_id"
    auto index = (*created)->CreateIndex(pk, core::IndexTypePrimary, std::span(&key_field, 1));
    if (!index) return model_detail::wrap(context + ": key index", std::move(index).error());
    return Table(coreOf(db, **created, name));
  }());
}

Result<Table> Table::Open(DB& db, std::string_view name) {
  VYKE_TRY(checkDbOpen(db));
  core::DB& engine = db.coreDB();
  core::OpScope scope(engine.gate());
  core::Table* table = engine.FindTable(name);
  if (table == nullptr) {
    return Error(ErrNoSuchTable, "vyke: no table " + std::string(name));
  }
  // Rows are found by key through the primary index; a time index files them by time instead.
  const core::IndexMeta* meta = table->indexMeta().findIndexMetaByName(pkIndexName(name));
  if (meta == nullptr || meta->IndexType != core::IndexTypePrimary) {
    return Error(ErrKeyIndexMismatch, "vyke: table " + std::string(name) +
                                          " has no primary index " + pkIndexName(name) +
                                          " to find its rows by key");
  }
  return Table(coreOf(db, *table, name));
}

Status Table::CreateIndex(std::string_view index, const std::vector<std::string>& columns) {
  VYKE_TRY(core_->checkOpen());
  core::Table& table = core_->coreTable();
  std::vector<std::uint8_t> fields;
  for (const std::string& c : columns) {
    // Index field ids are master column positions; a dropped column is not one to index.
    const int at = table.findFieldIndex(c);
    if (at < 0 || !table.GetActiveFieldType(c)) {
      return Error(ErrUnknownColumn, "vyke: table " + Name() + " has no column " + c);
    }
    fields.push_back(static_cast<std::uint8_t>(at));
  }
  const std::uint8_t type = fields.size() == 1 ? core::IndexTypeBTree : core::IndexTypeCompose;
  core::OpScope scope(table.opGate(), core::OpScope::kAtomic);
  auto made = scope.Keep(table.CreateIndex(index, type, fields));
  if (!made) {
    return model_detail::wrap("vyke: create index " + std::string(index) + " on " + Name(),
                              std::move(made).error());
  }
  return OkStatus();
}

Result<std::uint64_t> Table::Insert(std::span<const core::FieldValue> values) {
  VYKE_TRY(core_->checkOpen());
  core::Table& table = core_->coreTable();
  VYKE_TRY(checkValues(table, values, Name()));
  Result<std::uint64_t> key = table.InsertRow(values);
  if (!key) return model_detail::wrap("vyke: insert into " + Name(), std::move(key).error());
  return key;
}

Result<Row> Table::Find(std::uint64_t key) {
  VYKE_TRY(core_->checkOpen());
  Row row;
  const auto k = encodePKKey(key);
  VYKE_TRY(rowError(*core_, core_->coreTable().SearchByIndexInto(core_->pkIndexName(), k, row),
                    "find", key));
  return row;
}

Status Table::Update(std::uint64_t key, std::span<const core::FieldValue> values) {
  VYKE_TRY(core_->checkOpen());
  core::Table& table = core_->coreTable();
  VYKE_TRY(checkValues(table, values, Name()));
  const auto k = encodePKKey(key);
  // The engine replaces a whole row; reading it and writing it back in one operation keeps the
  // columns not given, with no commit or other writer in between.
  core::OpScope scope(table.opGate(), core::OpScope::kAtomic);
  return scope.Keep([&]() -> Status {
    Row row;
    VYKE_TRY(
        rowError(*core_, table.SearchByIndexInto(core_->pkIndexName(), k, row), "update", key));
    for (const core::FieldValue& v : values) {
      bool replaced = false;
      for (core::FieldValue& old : row) {
        if (old.FieldName == v.FieldName) {
          old.Value = v.Value;
          replaced = true;
          break;
        }
      }
      // A column added after the row was written: the row's version does not have it yet.
      if (!replaced) row.push_back(v);
    }
    return rowError(*core_, table.UpdateRow(core_->pkIndexName(), k, row), "update", key);
  }());
}

Status Table::Delete(std::uint64_t key) {
  VYKE_TRY(core_->checkOpen());
  const auto k = encodePKKey(key);
  return rowError(*core_, core_->coreTable().DeleteRow(core_->pkIndexName(), k), "delete", key);
}

Result<std::int64_t> Table::Count() { return core_->Count(); }

Query Table::Where(std::string column, std::string op, Value value) const {
  Query q(core_);
  q.Where(std::move(column), std::move(op), std::move(value));
  return q;
}

Query Table::All() const { return Query(core_); }

const std::string& Table::Name() const { return core_->name(); }

Result<std::vector<Column>> Table::Columns() const {
  VYKE_TRY(core_->checkOpen());
  const core::Table& table = core_->coreTable();
  std::vector<Column> out;
  for (std::string_view n : table.GetActiveFieldNames()) {
    out.push_back({std::string(n), std::string(fieldTypeWord(*table.GetActiveFieldType(n)))});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Query.

Query& Query::Where(std::string column, std::string op, Value value) {
  core_.addWhere(std::move(column), std::move(op), std::move(value));
  return *this;
}

Query& Query::OrWhere(std::string column, std::string op, Value value) {
  core_.addOrWhere(std::move(column), std::move(op), std::move(value));
  return *this;
}

Query& Query::OrderBy(std::string column, bool desc) {
  core_.addOrder(std::move(column), desc);
  return *this;
}

Query& Query::Limit(std::int64_t n) {
  core_.setLimit(n);
  return *this;
}

Query& Query::Offset(std::int64_t n) {
  core_.setOffset(n);
  return *this;
}

Query& Query::Select(std::vector<std::string> columns) {
  select_ = std::move(columns);
  return *this;
}

Query& Query::GroupBy(std::string column) {
  core_.addGroup(std::move(column));
  return *this;
}

Result<std::vector<Row>> Query::Find() const {
  std::vector<Row> out;
  if (select_.empty()) {
    auto add = [&](std::span<const core::FieldValue> row) {
      out.emplace_back(row.begin(), row.end());
      return true;
    };
    VYKE_TRY(core_.Scan(model_detail::RowFn::Of(add)));
    return out;
  }
  VYKE_TRY(core_.table().checkOpen());
  for (const std::string& c : select_) {
    if (!core_.table().coreTable().GetActiveFieldType(c)) {
      return Error(ErrUnknownColumn,
                   "vyke: select: table " + core_.table().name() + " has no column " + c);
    }
  }
  // Only the chosen columns are copied out, in the order asked for.
  auto add = [&](std::span<const core::FieldValue> row) {
    Row& r = out.emplace_back();
    r.reserve(select_.size());
    for (const std::string& c : select_) {
      for (const core::FieldValue& v : row) {
        if (v.FieldName == c) {
          r.push_back(v);
          break;
        }
      }
    }
    return true;
  };
  VYKE_TRY(core_.Scan(model_detail::RowFn::Of(add)));
  return out;
}

Result<std::vector<AggRow>> Query::Aggregate(const std::vector<Agg>& aggs) const {
  return core_.Aggregate(aggs);
}
Result<AggValue> Query::Sum(std::string column) const {
  return core_.AggregateOne(Agg::Sum(std::move(column)));
}
Result<AggValue> Query::Min(std::string column) const {
  return core_.AggregateOne(Agg::Min(std::move(column)));
}
Result<AggValue> Query::Max(std::string column) const {
  return core_.AggregateOne(Agg::Max(std::move(column)));
}
Result<AggValue> Query::Avg(std::string column) const {
  return core_.AggregateOne(Agg::Avg(std::move(column)));
}

Result<std::int64_t> Query::Count() const { return core_.Count(); }

Result<std::string> Query::Explain() const {
  const model_detail::TableCore& table = core_.table();
  VYKE_TRY(table.checkOpen());
  core::OpScope scope(table.coreTable().opGate());
  VYKE_ASSIGN_OR_RETURN(core::Query q, core_.buildCoreQuery());
  VYKE_TRY(q.checkColumns());
  return core::DescribePlan(q, /*signed_8byte=*/false);
}

}  // namespace vyke::engine
