/*
 * Public DB and Txn handles over the engine's core::DB. DB opens, commits and closes the engine
 * and begins transactions. Each Txn holds a raw engine pointer plus the closed_ flag its DB shares
 * with it. Closing, replacing or destroying a DB sets that flag, after which any Txn ends with
 * ErrDBClosed instead of reaching the engine.
 */
#include "core/db.h"

#include <string>
#include <utility>
#include <vector>

#include "core/catalog/table.h"
#include "vyke/vyke.h"

namespace vyke {

Result<DB> DB::Open(const std::string& path) { return Open(path, core::DBOptions{}); }

Result<DB> DB::Open(const std::string& path, const core::DBOptions& options) {
  auto db = core::DB::Open(path, options);
  if (!db) {
    Error cause = std::move(db).error();
    // The path is prefixed to the cause's message, and the cause is kept inside the wrapped error.
    std::string msg = "vyke: open " + path + ": " + std::string(cause.message());
    return Error::Wrap(std::move(msg), std::move(cause));
  }
  return DB(std::move(db).value());
}

DB::DB(std::unique_ptr<core::DB> db) : coreDB_(std::move(db)) {}
DB::DB(DB&&) noexcept = default;

DB& DB::operator=(DB&& other) noexcept {
  if (this != &other) {
    // The engine being replaced is closed first. Setting its flag ends every Txn still tied to it.
    if (coreDB_ != nullptr && !*closed_) IgnoreError(coreDB_->Close(), "replaced without Close");
    if (closed_ != nullptr) *closed_ = true;
    coreDB_ = std::move(other.coreDB_);
    closed_ = std::move(other.closed_);
  }
  return *this;
}

DB::~DB() {
  if (coreDB_ != nullptr && !*closed_) {
    IgnoreError(coreDB_->Close(), "a destructor cannot report; call Close to see the result");
  }
  // Tables opened on this database may outlive it; they must not reach the engine any more.
  if (closed_ != nullptr) *closed_ = true;
}

Status DB::Commit() {
  if (*closed_) return Error(core::ErrDBClosed);
  return coreDB_->Commit();
}

Status DB::Close() {
  if (*closed_) return Error(core::ErrDBClosed);
  // The check comes before *closed_ is set, so a refused Close leaves the handle usable.
  if (coreDB_->InWriteTxn()) {
    return Error(core::ErrTxnOpen, "close: commit or roll back the write transaction first");
  }
  *closed_ = true;
  return coreDB_->Close();
}

Result<DB> DB::BeginRead() const {
  // Not *closed_: that flag belongs to the thread using this handle. A closed engine handle
  // refuses by itself (ErrSnapshotClosed).
  if (coreDB_ == nullptr) return Error(core::ErrDBClosed);
  VYKE_ASSIGN_OR_RETURN(auto reader, coreDB_->BeginRead());
  return DB(std::move(reader));
}

Result<Txn> DB::Begin() {
  if (*closed_) return Error(core::ErrDBClosed);
  VYKE_TRY(coreDB_->BeginWrite());
  // The Txn shares closed_, so it notices when this DB closes even if the DB object is gone.
  return Txn(coreDB_.get(), closed_);
}

Txn::Txn(Txn&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), closed_(std::move(other.closed_)) {}

Txn& Txn::operator=(Txn&& other) noexcept {
  if (this != &other) {
    // A live transaction being overwritten is rolled back before taking over the other one's
    // engine and flag.
    if (db_ != nullptr) IgnoreError(Rollback(), "a replaced transaction is undone");
    db_ = std::exchange(other.db_, nullptr);
    closed_ = std::move(other.closed_);
  }
  return *this;
}

Txn::~Txn() {
  if (db_ != nullptr) IgnoreError(Rollback(), "a transaction never committed is undone");
}

Status Txn::Commit() {
  if (db_ == nullptr) return Error(core::ErrTxnNotActive, "commit: the transaction has ended");
  // The database is already closed: the transaction ends without touching the engine.
  if (*closed_) {
    db_ = nullptr;
    return Error(core::ErrDBClosed);
  }
  Status st = db_->CommitWrite();
  // A refusal (another thread, inside an operation) leaves the transaction open.
  if (!st && st.error().Is(core::ErrTxnNotActive)) return st;
  db_ = nullptr;
  return st;
}

Status Txn::Rollback() {
  if (db_ == nullptr) return Error(core::ErrTxnNotActive, "rollback: the transaction has ended");
  if (*closed_) {
    db_ = nullptr;
    return Error(core::ErrDBClosed);
  }
  // When rollback fails, db_ stays set, so a later Rollback or the destructor tries again.
  VYKE_TRY(db_->RollbackWrite());
  db_ = nullptr;
  return OkStatus();
}

void DB::SetAutoCommitDelay(std::chrono::nanoseconds delay) { coreDB_->SetAutoCommitDelay(delay); }

}  // namespace vyke
