// vyke's engine level: tables described by their columns instead of a record type, rows as lists
// of named engine values, secondary indexes and queries. It works on the same database handle as
// the record layer (vyke::DB, vyke.h), so one program may use both, also on one table.
//
//   vyke::Status Run() {
//     VYKE_ASSIGN_OR_RETURN(vyke::DB db, vyke::DB::Open("shop.vyke"));
//     const vyke::engine::Column columns[] = {{"name", "32byte"}, {"price", "8byte"}};
//     VYKE_ASSIGN_OR_RETURN(auto items, vyke::engine::Table::Create(db, "items", columns));
//     VYKE_TRY(items.CreateIndex("by_price", {"price"}));
//     VYKE_ASSIGN_OR_RETURN(std::uint64_t key, items.Insert({{"name", "plum"}, {"price", 150u}}));
//     VYKE_ASSIGN_OR_RETURN(auto dear, items.Where("price", ">=", 100).OrderBy("price").Find());
//     return db.Close();
//   }
//
// (examples/engine is a complete program.)
//
// Tables. A table made here has the key column "_id" (8byte) first, then the given columns, and
// its rows are filed by row key in the primary index "pk_" + table name: the table a record type
// embedding vyke::BaseModel has (UseTable opens it for such a record, and the vyke tool reads it).
// Row keys come from the engine: 1, 2, 3, ... never reused while a row of that key lives.
//
// Values. Rows go in and come out as core::FieldValue lists (vyke/field_type.h): a column name
// and a core::TypedValue of the kind the column's type holds. 1byte std::uint8_t, 2byte
// std::int16_t, 4byte std::int32_t, 8byte std::uint64_t, the byte-string types a std::string or
// core::ByteString. A plain int literal is an std::int32_t, so write 150u or std::uint64_t{150}
// for an 8byte column. A value of another kind fails with core::ErrValueKind, a byte string
// longer than its column with core::ErrValueTooLong; nothing is stored then. Byte strings come
// back as core::ByteString of the column's full width, padded with zero bytes (TextOf removes
// them). The names in rows handed out are views of the table's own column names: valid while the
// database is open.
//
// Conditions. Where(column, op, value) takes the operators and vyke::Value of the record layer's
// queries and means the same (vyke.h, "Conditions"): numbers compare as numbers, exactly (the
// column's kind decides which numbers it holds: 1byte and 8byte unsigned, 2byte and 4byte
// signed), a value the column cannot hold equals no row, "like"/"ilike" take "%" patterns.
// OrWhere joins a clause with "or" to the one before it; clauses are otherwise joined with "and".
//
// Errors are returned, never thrown; each names what failed, and err.Is(kind) tells the kind (the
// kinds are those of vyke/errors.h, vyke.h and model.h, plus ErrNoSuchTable below).
//
// Write transactions. DB::Begin (vyke.h) covers this level too: every insert, update, delete,
// index and table made through the handle between Begin and the transaction's Commit is one
// commit, and Rollback undoes all of it.
//
// Lifetimes and threads. A Table or Query is usable while its DB is open; once the DB is closed
// (or destroyed) every call fails with core::ErrDBClosed. Nothing here is thread-safe: one thread
// uses one database, and its tables and queries, at a time. A read transaction (DB::BeginRead) is
// a database of its own that another thread may use meanwhile: open its tables with Table::Open;
// its writes fail with core::ErrReadOnly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyke/errors.h"
#include "vyke/field_type.h"
#include "vyke/result.h"
#include "vyke/vyke.h"

namespace vyke::engine {

// Table::Open of a name no table has.
inline constexpr ErrorKind ErrNoSuchTable{"vyke: no such table"};

// One column of a table: its name and its type word, one of "1byte" "2byte" "4byte" "8byte"
// "16byte" "32byte" "64byte" "128byte" "256byte" "dynamic" (widths and value kinds in
// vyke/field_type.h; "dynamic" holds up to 12 bytes).
struct Column {
  std::string name;
  std::string type;
  friend bool operator==(const Column&, const Column&) = default;
};

// One row: its columns' values in the table's column order, the key column "_id" first.
using Row = std::vector<core::FieldValue>;

// The value of `column` in `row`; nullptr when the row has none.
const core::TypedValue* ValueOf(std::span<const core::FieldValue> row, std::string_view column);
// The bytes of byte-string column `column` of `row` without the zero bytes that pad it to the
// column's width; nullopt when the row has no byte string of that name.
std::optional<std::string_view> TextOf(std::span<const core::FieldValue> row,
                                       std::string_view column);

class Query;

// One table of an open database. Cheap to copy (copies share the table).
class Table {
 public:
  // Creates table `name` with the key column "_id" and `columns` after it, and its primary index
  // "pk_" + name, in one operation: on any error nothing of it stays. Errors: ErrEmptyTableName;
  // ErrTableNameTooLong (over 21 bytes: the key index name must fit 24); core::ErrInvalidFieldType
  // (a type word that is none of the above, named in the message); core::ErrFieldExists (two
  // columns of one name, or one named "_id"); core::ErrInvalidFieldCount (more than 253 columns);
  // core::ErrFieldNameTooLong; core::ErrFieldAllocateTooLarge; core::ErrTableExists;
  // core::ErrReadOnly; core::ErrDBClosed. All but the last come wrapped in "vyke: create table
  // NAME: ...".
  static Result<Table> Create(DB& db, std::string_view name, std::span<const Column> columns);
  // Opens the existing table `name`. Errors: ErrNoSuchTable; ErrKeyIndexMismatch (the table has
  // no primary index "pk_" + name to find rows by key, as a time-series table); core::ErrDBClosed.
  static Result<Table> Open(DB& db, std::string_view name);

  // Creates a secondary index named `index` over `columns` and fills it from the table's rows, in
  // one operation. One column gives a B+tree index; several give a compose index, which queries
  // use through its first column. Queries with a condition on an indexed column read a key range
  // of the index instead of every row (Query::Explain says which). Errors: ErrUnknownColumn;
  // core::ErrIndexExists; core::ErrIndexNameTooLong (over 24 bytes); core::ErrIndexFieldCount
  // (no column, or more than 16); core::ErrReadOnly; core::ErrDBClosed.
  Status CreateIndex(std::string_view index, const std::vector<std::string>& columns);

  // Stores a new row and returns its key. Columns without a value are stored as zero (numbers 0,
  // byte strings empty); "_id" may be left out or be the key the row gets. Errors: ErrUnknownColumn
  // (a value naming no column); ErrDuplicateColumn (a column given twice); core::ErrValueKind;
  // core::ErrValueTooLong; core::ErrKeyColumnMismatch (an "_id" other than 0 and the new key);
  // core::ErrReadOnly; core::ErrDBClosed. Nothing is stored on error.
  Result<std::uint64_t> Insert(std::span<const core::FieldValue> values);
  Result<std::uint64_t> Insert(std::initializer_list<core::FieldValue> values) {
    return Insert(std::span(values.begin(), values.size()));
  }
  // The row with that key. Errors: ErrRecordNotFound; core::ErrDBClosed.
  Result<Row> Find(std::uint64_t key);
  // Sets the given columns of the row with that key; the others keep their values (a row read by
  // Find, changed and given back, is stored as it is). Errors: as Insert, and ErrRecordNotFound;
  // nothing is changed on error.
  Status Update(std::uint64_t key, std::span<const core::FieldValue> values);
  Status Update(std::uint64_t key, std::initializer_list<core::FieldValue> values) {
    return Update(key, std::span(values.begin(), values.size()));
  }
  // Removes the row with that key. Errors: ErrRecordNotFound; core::ErrReadOnly;
  // core::ErrDBClosed.
  Status Delete(std::uint64_t key);
  // The number of rows.
  Result<std::int64_t> Count();

  // A query with one clause (see "Conditions" at the top).
  Query Where(std::string column, std::string op, Value value) const;
  // A query with no clause (every row), to order, limit or count.
  Query All() const;

  const std::string& Name() const;
  // The table's columns, "_id" first, with their type words. Errors: core::ErrDBClosed.
  Result<std::vector<Column>> Columns() const;

 private:
  explicit Table(std::shared_ptr<model_detail::TableCore> core) : core_(std::move(core)) {}
  std::shared_ptr<model_detail::TableCore> core_;
};

// A query on one table, built by Table::Where or Table::All and refined by chaining. Copyable; a
// copy refines independently. Each run plans afresh, on the table as it is then.
class Query {
 public:
  // One more clause, joined with the earlier ones by "and".
  Query& Where(std::string column, std::string op, Value value);
  // One more clause, joined by "or" to the clause before it: Where(a).OrWhere(b).Where(c) selects
  // the rows matching a or b, and c.
  Query& OrWhere(std::string column, std::string op, Value value);
  // One more sort key; rows equal in every key keep their scan order.
  Query& OrderBy(std::string column, bool desc = false);
  // At most n rows: 0 gives none; less than 0 (the default) means all.
  Query& Limit(std::int64_t n);
  // Skips the first n result rows (0 or less: none).
  Query& Offset(std::int64_t n);
  // Find returns only these columns, in this order (the others are not copied out); none (the
  // default) returns every column. A row stored before a chosen column existed lacks it.
  // Find fails with ErrUnknownColumn for a name that is no column of the table.
  Query& Select(std::vector<std::string> columns);
  // One more group column for Aggregate.
  Query& GroupBy(std::string column);

  // The matching rows, in sort order; without sort keys in the order the plan reads them (row key
  // order for a full scan or a union, the index's order through an index). Errors: ErrUnknownColumn
  // (a clause or sort key naming no column); ErrUnknownOperator; ErrLikeNeedsText;
  // ErrLikeOnNumber; ErrNotANumber (a text that is no number, for a number column);
  // core::ErrDBClosed; a page read error.
  Result<std::vector<Row>> Find() const;
  // The number of matching rows, after offset and limit. Errors: as Find.
  Result<std::int64_t> Count() const;
  // Aggregates over the matching rows, computed as they are read (vyke/aggregate.h: numbers of
  // 2- and 4-byte columns signed, of 1- and 8-byte columns unsigned; exact sums that fail with
  // ErrSumOverflow rather than wrap; how Avg rounds). Per group of the GroupBy columns, in
  // ascending order of their values, or one row without GroupBy:
  //   items.Where("price", ">", 0).GroupBy("kind").Aggregate({Agg::Count(), Agg::Max("price")})
  // Errors: ErrUnknownColumn, ErrSumOverflow, ErrAggregateOnText, ErrTooManyGroups, and Find's.
  Result<std::vector<AggRow>> Aggregate(const std::vector<Agg>& aggs) const;
  // One aggregate over all matching rows (GroupBy ignored); empty over no rows.
  Result<AggValue> Sum(std::string column) const;
  Result<AggValue> Min(std::string column) const;
  Result<AggValue> Max(std::string column) const;
  Result<AggValue> Avg(std::string column) const;
  // How a run would read the table, on one line: "plan: index by_price (b-tree) on price, range
  // 100 <= price <= 18446744073709551615", "plan: union of 2 ranges (...)" for clauses joined by
  // "or" that each have an index, or "plan: full scan of pk_items"; ", then sorted" when the rows
  // are sorted after the scan. Errors: as Find.
  Result<std::string> Explain() const;

 private:
  friend class Table;
  explicit Query(std::shared_ptr<model_detail::TableCore> table) : core_(std::move(table)) {}
  model_detail::QueryCore core_;
  std::vector<std::string> select_;
};

}  // namespace vyke::engine
