// vyke's application interface: open a database, bind a record type to a table, and insert, find,
// update, delete, scan, count and query records.
//
//   struct Employee : vyke::BaseModel {
//     std::string Name;
//     std::int64_t Age = 0;
//   };
//   VYKE_MODEL(Employee, (vyke::BaseModel), (Name, "32byte"), (Age, "8byte"));
//
//   vyke::Status Run() {                               // VYKE_TRY returns the error
//     VYKE_ASSIGN_OR_RETURN(vyke::DB db, vyke::DB::Open("staff.vyke"));
//     VYKE_ASSIGN_OR_RETURN(auto staff, vyke::UseTable<Employee>(db, "staff"));
//     Employee e;
//     e.Name = "Ada";
//     VYKE_TRY(staff.Insert(e));                      // e.ID now holds the key given to the row
//     VYKE_ASSIGN_OR_RETURN(auto adults,
//         staff.Where("Age", ">=", 18).Where("Name", "like", "A%").OrderBy("Age").Find());
//     return db.Close();
//   }
//   int main() {
//     vyke::Status st = Run();
//     if (!st) std::fprintf(stderr, "%s\n", st.error().Chain().c_str());
//     return st ? 0 : 1;
//   }
//
// (examples/ holds complete programs.)
//
// Keys. A `BaseModel` record inserted with ID 0 gets the key the engine assigns to its row, written
// back into the record; the record's key and the row's key always agree, also after deletions. A
// non-zero ID is accepted only when it is the key the engine assigns next. A `TimeSeriesModel`
// record keeps its TS, a time stamp (0 takes the row key). A record with neither base has an
// implicit key column that no member holds: it can be inserted, found, scanned and queried, but
// not updated by key.
//
// Conditions. `Where(field, op, value)` names a column (or a record member, which stands for its
// column); op is one of "=" "==" "eq" "!=" "<>" ">" "gt" ">=" "gte" "ge" "<" "lt" "<=" "lte" "le"
// "like" "ilike" "not like" "not ilike", in any letter case. A numeric column compares as numbers,
// exactly: the value is never cut to the column, so a value the column cannot hold equals no row
// ("= 256" on a 1-byte column, "= 6.5" on any integer column), a bound outside the column's range
// takes in every row or none ("< 4294967296" on an 8-byte column: all), a fractional bound rounds
// the way its operator says (">= 99.5" is ">= 100"), and a signed member compares as a signed
// number (a record member's C++ type decides which numbers its column holds; see columnRange in
// model/value_convert.h). A text for a numeric column is parsed as a number. A text column compares
// bytes: a number for it becomes the bytes an insert stores, and a text longer than the column
// equals no row. "like" takes a text pattern where "%" stands for any run of bytes
// (case-sensitive); "ilike" is the same without regard to letter case (Unicode simple case
// mapping); "not like" and "not ilike" match the rows the pattern does not. A record stored before
// its table had a column reads that column as 0 (or empty), and conditions and sort keys take it
// as 0 (or empty) too. Clauses are joined with "and"; `OrWhere` joins a clause with "or" to the
// clause before it, and such a group of clauses stands as one in the "and":
// Where(a).OrWhere(b).Where(c) selects (a or b) and c. An unknown
// operator, a field or sort key that names no column of the table (ErrUnknownColumn), a "like"
// without a text or on a number column, or a text that is no number for a numeric column makes the
// query's Find and Count fail with a clear error naming the field.
//
// Values going in. Insert and Update store a record only when every member reads back unchanged:
// a number must be whole and fit its column for that member, a text or byte string must fit the
// column's width (12 bytes for "dynamic"), a text must hold no zero byte but trailing ones.
// Otherwise they fail with ErrNumberOutOfRange, ErrNotAnInteger, ErrTextHasZero or the engine's
// ErrValueTooLong / ErrValueKind, naming the column and the value, and store nothing.
//
// Lifetimes and threads. A typed Table or Query is usable while its DB is open; once the DB is
// closed (or destroyed) every call on it, on its tables and on their queries fails with "database
// is closed" (core::ErrDBClosed). Nothing here is thread-safe: one thread uses one database at a
// time. Records handed out are the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vyke/aggregate.h"
#include "vyke/errors.h"
#include "vyke/field_type.h"
#include "vyke/model.h"
#include "vyke/options.h"
#include "vyke/platform/file.h"  // ErrLocked, which DB::Open reports
#include "vyke/result.h"

namespace vyke {

namespace core {
class DB;
class Table;
class Query;
class Condition;
}  // namespace core

class RowReader;  // model/value_convert.h

// A table name whose key index name ("pk_" + name) would not fit the 24 bytes an index name has.
inline constexpr ErrorKind ErrTableNameTooLong{"vyke: table name too long for its key index"};
// A record of a type with a key member inserted with a key the engine would not give its row.
inline constexpr ErrorKind ErrKeyNotAssigned{"vyke: insert: key is not the next row key"};
// Update of a record whose key is 0 (always so for records without a key member).
inline constexpr ErrorKind ErrUpdateZeroKey{"vyke: update: primary key is 0"};
// A query clause whose operator is none of the known words.
inline constexpr ErrorKind ErrUnknownOperator{"vyke: unknown operator"};
// A "like" clause whose value is not a text.
inline constexpr ErrorKind ErrLikeNeedsText{"vyke: like needs a text pattern"};
// A query clause or sort key naming neither a column of the table nor a record member.
inline constexpr ErrorKind ErrUnknownColumn{"vyke: unknown column"};
// A "like" clause on a column that holds numbers.
inline constexpr ErrorKind ErrLikeOnNumber{"vyke: like on a number column"};
// A record column that the table could not be given (its schema refused the column).
inline constexpr ErrorKind ErrColumnNotAdded{"vyke: column could not be added"};
// Find, Update or Delete of a key no record has.
inline constexpr ErrorKind ErrRecordNotFound{"vyke: record not found"};
// UseTable with an empty table name.
inline constexpr ErrorKind ErrEmptyTableName{"vyke: empty table name"};
// A record member whose stored column holds numbers where the member holds bytes, or the
// reverse. (Columns of another width or signedness are used with their stored type: values
// convert through it and must fit it.)
inline constexpr ErrorKind ErrColumnTypeMismatch{"vyke: record member does not suit its column"};
// An existing table whose key index has the wrong kind or whose key column is missing.
inline constexpr ErrorKind ErrKeyIndexMismatch{"vyke: key index does not fit the record"};
// An existing table with an index of the name a record annotation asks for, over other columns
// (or a key index of that name).
inline constexpr ErrorKind ErrIndexMismatch{"vyke: index does not fit the record"};

// ---------------------------------------------------------------------------------------------
// The database.

class DB;

// A write transaction (DB::Begin): every change made through its database handle from Begin on
// becomes durable in one commit at Commit, or none of it at all. Rollback, or destroying the
// transaction without Commit, undoes every such change in memory; none of it has reached the
// file, so the file still holds the state at Begin. A crash at any moment before Commit's commit
// completes leaves none of the transaction on reopen; a crash inside that commit leaves none or
// all of it.
//
// While it is open: no automatic commit (the timer or the dirty threshold) writes anything, so
// the transaction's changed pages stay in memory; an operation that would make them more than
// core::DBOptions::txn_page_limit (default 8192 pages, 128 MiB) fails with
// core::ErrTxnTooLarge and is undone, and the transaction stays open with its earlier changes
// (commit it, or roll it back). DB::Commit and DB::Close on the transaction's thread fail with
// core::ErrTxnOpen. Operations on the handle from other threads wait until it ends. Read
// transactions (DB::BeginRead) see the last commit, never an open write transaction.
//
// Movable, not copyable. Used by the thread that began it, and ended before its DB is closed or
// destroyed (a DB destroyed first rolls it back; the transaction then does nothing).
class Txn {
 public:
  Txn(Txn&& other) noexcept;
  Txn& operator=(Txn&& other) noexcept;  // rolls back the transaction it held, if open
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn();  // rolls back unless Commit or Rollback ended it

  // Commits the transaction's changes (and ends it, whatever the result). Errors:
  // core::ErrTxnNotActive (ended already, another thread, or inside an operation's callback);
  // core::ErrDBClosed; the commit's error, which fails the handle as any failed commit does.
  Status Commit();
  // Undoes the transaction's changes and ends it. Errors: core::ErrTxnNotActive;
  // core::ErrDBClosed.
  Status Rollback();
  // Whether the transaction is open (neither committed nor rolled back).
  bool active() const { return db_ != nullptr; }

 private:
  friend class DB;
  Txn(core::DB* db, std::shared_ptr<const bool> closed) : db_(db), closed_(std::move(closed)) {}
  core::DB* db_ = nullptr;  // null once ended
  std::shared_ptr<const bool> closed_;
};

// One open database file. Movable, not copyable; tables opened on it must not outlive it (or its
// Close).
class DB {
 public:
  // Opens the database file at `path`, creating it when absent. Errors: "vyke: open %s: %w".
  static Result<DB> Open(const std::string& path);
  // The same with the engine's options (vyke/options.h): read-only, another file system, cache
  // size, dirty threshold.
  static Result<DB> Open(const std::string& path, const core::DBOptions& options);

  DB(DB&&) noexcept;
  DB& operator=(DB&&) noexcept;
  ~DB();  // closes the database when Close was not called (its result is lost then)

  // Makes every change so far durable. The engine's result, unchanged (core::ErrTxnOpen while
  // this thread has a write transaction open). An error of kind core::ErrCommittedUnfinished
  // means the changes are durable all the same (the file is finished at its next open);
  // core::ErrCommitUncertain that the next open shows whether they are; any other error that
  // none is. After a failed commit the handle refuses every later change.
  Status Commit();
  // Commits and closes the file; the handle is unusable afterwards. The engine's result,
  // unchanged, with the outcomes of Commit. core::ErrTxnOpen while this thread has a write
  // transaction open: the handle stays open then.
  Status Close();
  // Begins a write transaction (Txn above). Changes made before it and not yet committed are
  // committed first, so that the transaction holds exactly its own changes. One at a time per
  // handle. Errors: core::ErrTxnOpen (one is open already, on any thread);
  // core::ErrCommitInOperation (called from an operation's callback); core::ErrReadOnly (a
  // read-only handle or read transaction); core::ErrDBClosed; the error of the commit of earlier
  // changes.
  Result<Txn> Begin();
  // A read transaction: a read-only database handle that sees the last commit that ended before
  // the call, and nothing this handle does afterwards, for as long as it lives. Any number can run
  // on other threads beside this handle's writes and commits (each one used by one thread at a
  // time); open tables on it with UseTable and query them as usual; its writes fail with
  // core::ErrReadOnly. The call may come from any thread while this handle is in use, never after
  // it is destroyed. What the writer's commits replace meanwhile is kept for it (in memory, then in
  // a file beside the database); only past DBOptions::read_keep_limit kept bytes does the oldest
  // read transaction expire (core::ErrSnapshotExpired); after Close its reads fail
  // (core::ErrSnapshotClosed). Close it (or let it go) when done.
  Result<DB> BeginRead() const;
  // Writes a copy of the last commit to a new file at `path` while this handle goes on writing
  // on other threads (temporary file "<path>.tmp", sync, rename, directory sync). An existing
  // `path` is refused (platform::ErrExists); a failure leaves nothing behind. `progress`, when
  // given, hears the bytes copied so far and the total. Errors: "backup %s: %w".
  Status Backup(const std::string& path,
                const std::function<void(std::uint64_t, std::uint64_t)>& progress = {});
  // Delay of the automatic commit after the last write; 0 or less turns it off. Writes that never
  // pause that long are still committed at the latest DBOptions::auto_commit_max_delay (default
  // 5 s) after the first write since the last commit.
  void SetAutoCommitDelay(std::chrono::nanoseconds delay);

  // Adapts the stored columns of `table` to the record described by `model`: adds each record
  // column the table lacks (by name; a dropped column of that name is revived), then drops each
  // column that no record column names ("_id" and "_ts" are never added or dropped). A column
  // that cannot be added or dropped stays as it was; the typed table notices a missing column.
  static void syncSchema(core::Table& table, const ModelInfo& model);

  core::DB& coreDB() { return *coreDB_; }
  // True once the database is closed (Close, or the DB destroyed); shared with the typed tables
  // opened on it, which then answer every call with the engine's ErrDBClosed.
  std::shared_ptr<const bool> closedFlag() const { return closed_; }

 private:
  explicit DB(std::unique_ptr<core::DB> db);
  std::unique_ptr<core::DB> coreDB_;
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
};

// ---------------------------------------------------------------------------------------------
// The type-erased core of typed tables and queries (src/model/table.cc, src/model/query.cc).
// Records travel as `void*` to a record of the model's type; the templates below guarantee it.

namespace model_detail {

class ImageWriter;  // model/table_image_writer.h

// A row visitor without allocation: calls fn(obj, row); false stops the walk.
struct RowFn {
  void* obj;
  bool (*fn)(void* obj, std::span<const core::FieldValue> row);
  template <class F>
  static RowFn Of(F& f) {
    return RowFn{&f, [](void* o, std::span<const core::FieldValue> row) -> bool {
                   return (*static_cast<F*>(o))(row);
                 }};
  }
};

// A record visitor: each row is read into the fresh record fresh(obj) returns, then take(obj)
// receives it; take returning false stops the walk.
struct RecordFn {
  void* obj;
  void* (*fresh)(void* obj);
  bool (*take)(void* obj);
};

class TableCore {
 public:
  // Opens or creates table `name` for `model` (see UseTable). `model` is the result of
  // ParseModel for the record type.
  static Result<std::shared_ptr<TableCore>> Open(DB& db, std::string_view name,
                                                 Result<ModelInfo> model);
  // Opens the existing table `name` for a record of some of its columns (see UseView): changes
  // nothing; writes through it fail.
  static Result<std::shared_ptr<TableCore>> OpenView(DB& db, std::string_view name,
                                                     Result<ModelInfo> model);
  // `closed` (the database's closedFlag) makes every call fail with ErrDBClosed once set; null:
  // the table is never closed under the caller.
  TableCore(core::Table& table, ModelInfo model, std::string name,
            std::shared_ptr<const bool> closed = nullptr);
  ~TableCore();
  TableCore(const TableCore&) = delete;
  TableCore& operator=(const TableCore&) = delete;

  Status Insert(void* record);
  Status Update(const void* record);
  Status Delete(std::uint64_t key);
  // Fills `record` (a fresh one) with the row of that key.
  Status Find(std::uint64_t key, void* record);
  // Every row in full-scan order, until `fn` says false.
  Status Scan(RowFn fn);
  // Every row in full-scan order read into a record, until `fn` says false: Scan with Fill, but
  // rows go from their stored image into the record without engine values in between.
  Status ScanRecords(RecordFn fn);
  Result<std::int64_t> Count();
  // Sets the members of `record` from one row (columns without a member and members without a
  // value are left alone).
  Status Fill(std::span<const core::FieldValue> row, void* record);
  void refreshActiveColumns();

  const ModelInfo& model() const { return model_; }
  const std::string& name() const { return name_; }
  const std::string& pkIndexName() const { return pk_index_name_; }
  core::Table& coreTable() const { return *table_; }
  const std::vector<std::string>& activeColumns() const { return active_; }
  // ErrDBClosed once the database is closed; success otherwise.
  Status checkOpen() const;
  // core::ErrReadOnly for a view (OpenView); success otherwise.
  Status checkWritable() const;
  // `st` with the engine's not-found errors replaced by ErrRecordNotFound naming `key`.
  Status notFound(Status st, const char* what, std::uint64_t key) const;

 private:
  std::shared_ptr<const bool> closed_;
  core::Table* table_;     // owned by the engine's table directory; valid while the DB is open
  const ModelInfo model_;  // engine values borrow its column names: never moves (held by pointer)
  const std::string name_;
  const std::string pk_index_name_;
  std::vector<std::string> active_;
  std::vector<bool> mask_;                // per model column: the table has it (activeMask)
  std::vector<core::FieldValue> values_;  // conversion buffer reused by Insert and Update
  std::vector<core::FieldValue> row_;     // the row Find reads, reused from lookup to lookup
  std::unique_ptr<RowReader> reader_;     // member binding for Find and Fill
  std::unique_ptr<ImageWriter> writer_;   // records to row images for Insert (over mask_)
  std::vector<std::byte> image_;          // the row image Insert writes, reused
  bool view_ = false;                     // opened by OpenView: reads only
};

struct whereClause {
  std::string field;
  std::string op;
  Value value;
  bool orWithPrevious = false;  // joined with "or" to the clause before it
};
struct orderClause {
  std::string field;
  bool desc = false;
};

class QueryCore {
 public:
  explicit QueryCore(std::shared_ptr<TableCore> table) : table_(std::move(table)) {}

  void addWhere(std::string field, std::string op, Value value);
  // A clause joined with "or" to the one before it (the first clause: as addWhere).
  void addOrWhere(std::string field, std::string op, Value value);
  void addOrder(std::string field, bool desc) { orders_.push_back({std::move(field), desc}); }
  void setLimit(std::int64_t n) { limit_ = n; }
  void setOffset(std::int64_t n) { offset_ = n; }
  void addGroup(std::string field) { groups_.push_back(std::move(field)); }

  // The column a clause or sort key names: the name itself when the table has a live column of
  // that name, else the column of the first record member called so, else the name unchanged.
  std::string columnFor(std::string_view field) const;
  // The type of that column: the table's current type for it, else the record's, else 8byte.
  core::FieldType findFieldType(std::string_view name) const;
  // The kind of the record member that fills `column` (kOther when no member does): it decides
  // which numbers the column holds (see columnRange in model/value_convert.h).
  ValueKind memberKind(std::string_view column) const;
  // The engine condition of one clause. Errors: ErrUnknownOperator, ErrUnknownColumn (the field
  // names no live column of the table, directly or through a record member), ErrLikeNeedsText,
  // ErrLikeOnNumber, ErrNotANumber (a text that is no number for a numeric column).
  Result<std::shared_ptr<const core::Condition>> buildCondition(const whereClause& clause) const;
  // The engine query: the clauses joined with And (c1, then And(c1, c2), And(And(c1, c2), c3)),
  // where each run of clauses joined by addOrWhere stands as one Or of them,
  // the sort keys (ErrUnknownColumn for one naming no live column), the limit when not negative,
  // the offset when positive.
  Result<core::Query> buildCoreQuery() const;

  // The result rows in order, until `fn` says false.
  Status Scan(RowFn fn) const;
  // The result rows in order read into a record (as TableCore::ScanRecords), until `fn` says
  // false.
  Status ScanRecords(RecordFn fn) const;
  Result<std::int64_t> Count() const;
  // The aggregates of the result rows per group of the group fields (vyke/aggregate.h). Fields
  // name columns or record members as clauses do. Errors: ErrUnknownColumn, and those of
  // core's Aggregate.
  Result<std::vector<AggRow>> Aggregate(std::span<const Agg> aggs) const;
  // One aggregate over all result rows (the groups set are ignored).
  Result<AggValue> AggregateOne(Agg agg) const;

  TableCore& table() const { return *table_; }
  const std::vector<whereClause>& wheres() const { return wheres_; }
  const std::vector<orderClause>& orders() const { return orders_; }
  std::int64_t limit() const { return limit_; }
  std::int64_t offset() const { return offset_; }

 private:
  // Scan; with `records`, rows that stream from the engine are read from their images.
  Status scanWith(RowFn fn, const RecordFn* records) const;

  std::shared_ptr<TableCore> table_;
  std::vector<whereClause> wheres_;
  std::vector<orderClause> orders_;
  std::vector<std::string> groups_;
  std::int64_t limit_ = -1;  // negative: no limit
  std::int64_t offset_ = 0;
};

}  // namespace model_detail

// ---------------------------------------------------------------------------------------------
// Typed queries and tables.

// A query on a typed table, built by Table::Where and refined by chaining. Copyable; a copy
// refines independently.
template <class T>
class Query {
 public:
  explicit Query(std::shared_ptr<model_detail::TableCore> table) : core_(std::move(table)) {}

  // One more clause, joined with the earlier ones by "and".
  Query& Where(std::string field, std::string op, Value value) {
    core_.addWhere(std::move(field), std::move(op), std::move(value));
    return *this;
  }
  // One more clause, joined by "or" to the clause before it: Where(a).OrWhere(b).Where(c) selects
  // the records matching a or b, and c. On a query without clauses, the same as Where.
  Query& OrWhere(std::string field, std::string op, Value value) {
    core_.addOrWhere(std::move(field), std::move(op), std::move(value));
    return *this;
  }
  // One more sort key; rows equal in every key come in row key order, whichever plan reads them
  // (for a time series too, whose scan order is by time). Numbers sort by the value
  // their record member holds (a signed member signed, an unsigned one unsigned, whatever the
  // column's stored bit order), byte strings bytewise.
  Query& OrderBy(std::string field, bool desc = false) {
    core_.addOrder(std::move(field), desc);
    return *this;
  }
  // At most n rows: 0 gives none; less than 0 (the default) means all.
  Query& Limit(std::int64_t n) {
    core_.setLimit(n);
    return *this;
  }
  // Skips the first n result rows (0 or less: none).
  Query& Offset(std::int64_t n) {
    core_.setOffset(n);
    return *this;
  }

  // The matching records, in sort order (scan order without sort keys). On error no records.
  Result<std::vector<T>> Find() const {
    std::vector<T> out;
    // Each row gets a record made afresh (records need not be assignable).
    struct Collected {
      std::vector<T>& out;
      std::optional<T> rec;
    } c{out, std::nullopt};
    auto fresh = [](void* o) -> void* { return &static_cast<Collected*>(o)->rec.emplace(); };
    auto take = [](void* o) {
      Collected& c = *static_cast<Collected*>(o);
      c.out.push_back(std::move(*c.rec));
      return true;
    };
    VYKE_TRY(core_.ScanRecords(model_detail::RecordFn{&c, fresh, take}));
    return out;
  }
  // The number of matching rows, after offset and limit.
  Result<std::int64_t> Count() const { return core_.Count(); }

  // Aggregates over the matching records (vyke/aggregate.h: exact sums that fail rather than
  // wrap, how Avg rounds, empty values over no rows). A field names a member or a column; a
  // member's C++ type decides whether its numbers are signed. The records are folded as they
  // are read, none is kept.
  Result<AggValue> Sum(std::string field) const { return core_.AggregateOne(Agg::Sum(field)); }
  Result<AggValue> Min(std::string field) const { return core_.AggregateOne(Agg::Min(field)); }
  Result<AggValue> Max(std::string field) const { return core_.AggregateOne(Agg::Max(field)); }
  Result<AggValue> Avg(std::string field) const { return core_.AggregateOne(Agg::Avg(field)); }
  // One more group field: Aggregate gives one row per distinct combination of their values.
  Query& GroupBy(std::string field) {
    core_.addGroup(std::move(field));
    return *this;
  }
  // Per group (one row without GroupBy) the group's values and the aggregates asked for:
  //   q.GroupBy("Kind").Aggregate({Agg::Count(), Agg::Max("Value")})
  // Errors: ErrUnknownColumn, ErrSumOverflow, ErrAggregateOnText, ErrTooManyGroups, and Find's.
  Result<std::vector<AggRow>> Aggregate(const std::vector<Agg>& aggs) const {
    return core_.Aggregate(aggs);
  }

  const model_detail::QueryCore& core() const { return core_; }

 private:
  model_detail::QueryCore core_;
};

// A record type bound to one table. Cheap to copy (copies share the binding).
template <class T>
class Table {
  static_assert(std::is_class_v<T> && std::is_default_constructible_v<T>,
                "vyke: a record type must be a default-constructible struct");

 public:
  explicit Table(std::shared_ptr<model_detail::TableCore> core) : core_(std::move(core)) {}

  // Stores a new row. A key member left 0 receives the row's key. Errors: "vyke: insert: %w";
  // ErrKeyNotAssigned for a non-zero key that is not the next row key; a value its column cannot
  // hold (see "Values going in" at the top), with nothing stored.
  Status Insert(T& record) { return core_->Insert(&record); }
  // The same for a record that cannot take its key back (a const one, a temporary): a copy is
  // stored, and the key it receives is not reported.
  Status Insert(const T& record) {
    T copy = record;
    return core_->Insert(&copy);
  }
  Status Insert(T&& record) { return Insert(static_cast<const T&>(record)); }
  // Replaces every stored column of the row with the record's key by the record's values.
  // Errors: ErrUpdateZeroKey; "vyke: update: %w" for a value its column cannot hold (nothing
  // changed); ErrRecordNotFound for a key no record has.
  Status Update(const T& record) { return core_->Update(&record); }
  // Removes the row with that key; ErrRecordNotFound when there is none.
  Status Delete(std::uint64_t key) { return core_->Delete(key); }
  // The record with that key; ErrRecordNotFound when there is none.
  Result<T> Find(std::uint64_t key) {
    T rec{};
    VYKE_TRY(core_->Find(key, &rec));
    return rec;
  }
  // Calls fn(record) for every record in scan order until it returns false (a callback returning
  // nothing visits every record). The record passed is valid during the call only. The callback
  // may insert, update and delete rows of this table: every record that was stored when the scan
  // started and is still stored when the scan reaches it is passed once, as it is then; records
  // deleted before they are reached are not passed.
  template <class F>
  Status Select(F&& fn) {
    struct Visit {
      F& fn;
      const T zero{};
      T rec{};
    } v{fn};
    auto fresh = [](void* o) -> void* {
      Visit& v = *static_cast<Visit*>(o);
      v.rec = v.zero;  // a fresh record, reusing the member buffers of the last one
      return &v.rec;
    };
    auto take = [](void* o) -> bool {
      Visit& v = *static_cast<Visit*>(o);
      if constexpr (std::is_void_v<decltype(v.fn(v.rec))>) {
        v.fn(v.rec);
        return true;
      } else {
        return static_cast<bool>(v.fn(v.rec));
      }
    };
    return core_->ScanRecords(model_detail::RecordFn{&v, fresh, take});
  }
  // The number of rows, counted by visiting them.
  Result<std::int64_t> Count() { return core_->Count(); }
  // A query with one clause; see the top of this file.
  Query<T> Where(std::string field, std::string op, Value value) {
    Query<T> q(core_);
    q.Where(std::move(field), std::move(op), std::move(value));
    return q;
  }
  // A query with no clause (every record), to order, limit or count.
  Query<T> All() { return Query<T>(core_); }
  // Re-reads the table's current columns (after a schema change made elsewhere).
  void refreshActiveColumns() { core_->refreshActiveColumns(); }

  const std::string& Name() const { return core_->name(); }
  const ModelInfo& model() const { return core_->model(); }
  model_detail::TableCore& core() const { return *core_; }

 private:
  std::shared_ptr<model_detail::TableCore> core_;
};

namespace model_detail {
// A record type's description is the same every time (its members sit at the same offsets in
// every record): it is parsed once per program, not at every UseTable (a read transaction opens
// its tables again each time).
template <class T>
const Result<ModelInfo>& ModelOf() {
  static const Result<ModelInfo> model = ParseModel<T>();
  return model;
}
}  // namespace model_detail

// Binds record type T to table `name` of `db`: creates the table with its key index "pk_" + name,
// or adapts an existing table's columns to the record (DB::syncSchema) and creates its key index
// when it lacks one; then creates each index the record's annotations ask for (vyke/model.h) that
// the table lacks, filled from its rows. All of it is one operation: on any error nothing of it
// stays. On a read-only database or a read transaction a missing table is not created: the call
// fails with engine::ErrNoSuchTable (vyke/engine.h). Errors: "vyke: parse model: %w";
// ErrTableNameTooLong (names over 21 bytes, checked
// before anything is written); ErrEmptyTableName; ErrColumnTypeMismatch; "vyke: create table %s:
// %w"; "vyke: create index for %s: %w"; ErrColumnNotAdded; ErrKeyIndexMismatch; ErrIndexMismatch
// (the table has an index of a name the record asks for, over other columns); "vyke: create index
// %s for %s: %w".
template <class T>
Result<Table<T>> UseTable(DB& db, std::string_view name) {
  VYKE_ASSIGN_OR_RETURN(auto core,
                        model_detail::TableCore::Open(db, name, model_detail::ModelOf<T>()));
  return Table<T>(std::move(core));
}

// Binds record type T, declared over some of the columns of the existing table `name`, for
// reading only: Find, Select, Count and queries (conditions, order, aggregates) fill just T's
// members, so a small record reads a wide table without the columns it does not need. Nothing
// of the table changes (UseTable would drop the columns T lacks); Insert, Update and Delete fail
// with core::ErrReadOnly. T's members must name columns of the table, of a suitable kind.
//   struct EventValue : vyke::BaseModel { std::string Source; std::int64_t Value = 0; };
//   VYKE_MODEL(EventValue, (vyke::BaseModel), (Source, "32byte"), (Value, "8byte"));
//   VYKE_ASSIGN_OR_RETURN(auto values, vyke::UseView<EventValue>(db, "events"));
// Errors: engine::ErrNoSuchTable (vyke/engine.h); ErrKeyIndexMismatch; ErrUnknownColumn (a
// member naming no column); ErrColumnTypeMismatch; core::ErrDBClosed.
template <class T>
Result<Table<T>> UseView(DB& db, std::string_view name) {
  VYKE_ASSIGN_OR_RETURN(auto core,
                        model_detail::TableCore::OpenView(db, name, model_detail::ModelOf<T>()));
  return Table<T>(std::move(core));
}

}  // namespace vyke
