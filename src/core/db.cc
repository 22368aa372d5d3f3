#include "core/db.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vyke::core {

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, DBOptions options) {
  return open(path, options, nullptr);
}

Result<std::unique_ptr<DB>> DB::open(const std::string& path, DBOptions options,
                                     std::shared_ptr<SnapshotLease> snapshot) {
  platform::FileSystem& fs = options.fs ? *options.fs : platform::PosixFileSystem();
  PagerOptions po;
  po.read_only = options.read_only;
  // A read transaction of this process's writer reads its snapshot and needs none of the locks
  // that coordinate processes (storage/process_locks.h).
  po.lock = snapshot == nullptr;
  po.reader_hold_pages = options.reader_hold_pages;
  po.cache_capacity = options.cache_capacity;
  po.clock = options.clock;
  po.read_keep_memory = options.read_keep_memory;
  po.read_keep_limit = options.read_keep_limit;
  po.map_pages = options.map_pages;
  po.snapshot = std::move(snapshot);
  // Another handle holds the file: try again every few milliseconds until the wait is over.
  const auto deadline = std::chrono::steady_clock::now() + options.lock_wait;
  Result<std::unique_ptr<Pager>> opened = Pager::Open(fs, path, po);
  while (!opened && opened.error().Is(platform::ErrLocked) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), deadline - std::chrono::steady_clock::now()));
    opened = Pager::Open(fs, path, po);
  }
  VYKE_ASSIGN_OR_RETURN(auto pager, std::move(opened));
  std::unique_ptr<DB> db(new DB(std::move(pager), options));
  db->path_ = path;
  Pager& p = *db->pager_;
  db->tables_ = std::make_unique<TablePage>(p);
  HeaderPage& h = p.header();
  if (h.TablePage == 0 && !options.read_only) {
    // The first directory page lives in the cache and reaches the file, with the header naming
    // it, through the first commit: a crash before that leaves the file as created.
    h.TablePage = h.newPage([&p](PageId id) { return p.ViewPage(id); });
    db->tables_->InitHeader(h.TablePage);
  }
  Status loaded = db->tables_->Init(h.TablePage);
  if (!loaded) {
    // Nothing of a failed open reaches the file.
    db->closed_ = true;
    IgnoreError(db->pager_->Close(), "the load error is the one to report");
    return std::move(loaded).error();
  }
  db->other_fs_ = options.fs;
  DB* raw = db.get();
  p.file().SetDirtyThreshold(options.dirty_threshold, [raw] { raw->onThreshold(); });
  if (!options.read_only) {
    // Indexes whose creation a crash cut short after some of it was committed: their pages go
    // back to the free chain (committed with the next commit; a crash first only repeats this).
    for (const auto& t : db->tables_->tables()) {
      if (!t->indexMeta().hasUnfinished()) continue;
      Table* table = db->FindTable(t->Name());
      if (table == nullptr) continue;
      IgnoreError(table->ReclaimUnfinishedIndexes(),
                  "the pages stay with their dead record, and the next open tries again");
    }
  }
  return db;
}

DB::DB(std::unique_ptr<Pager> pager, DBOptions options)
    : options_(options), pager_(std::move(pager)) {}

DB::~DB() {
  if (InWriteTxn()) IgnoreError(RollbackWrite(), "a transaction never committed is undone");
  IgnoreError(Close(), "destructor; callers wanting the result call Close");
}

// ---- The operation gate.

void DB::EnterOp() {
  const auto me = std::this_thread::get_id();
  {
    std::unique_lock<PoolLock> lock(gate_mu_);
    if (depth_ > 0 && owner_ == me) {
      ++depth_;
    } else {
      waitForGate(lock);
      owner_ = me;
      depth_ = 1;
    }
  }
  BeginLevel();
}

void DB::waitForGate(std::unique_lock<PoolLock>& lock) {
  if (depth_ == 0) return;
  // Counted so that a leave wakes the condition only when somebody waits on it: the count rises
  // under the lock before the wait releases it, and a leave reads it under the same lock.
  ++waiters_;
  gate_cv_.wait(lock, [&] { return depth_ == 0; });
  --waiters_;
}

void DB::BeginLevel() {
  pager_->BeginUndoLevel();
  levels_.push_back({tracked_.size(), next_level_serial_++, pager_->page_failures()});
}

std::optional<Error> DB::UnreportedPageError() {
  if (levels_.empty() || pager_->page_failures() == levels_.back().page_failures) {
    return std::nullopt;
  }
  return pager_->last_page_error();
}

void DB::EndLevel(bool failed) {
  if (levels_.empty()) return;
  if (failed) {
    const Level& level = levels_.back();
    const std::size_t mark = level.tracked;
    for (std::size_t i = tracked_.size(); i-- > mark;) {
      tracked_[i]->RestoreState();
      tracked_[i]->saved_level = 0;
    }
    tracked_.resize(mark);
    pager_->RollbackUndoLevel();
    // The failure reached this level's caller: its read errors are reported.
    pager_->set_page_failures(level.page_failures);
  } else {
    pager_->EndUndoLevel();
    if (levels_.size() == 1 && !tracked_.empty()) {
      for (OpParticipant* p : tracked_) {
        p->DropStates();
        p->saved_level = 0;
      }
      tracked_.clear();
    } else if (levels_.size() > 1) {
      // The enclosing level takes this level's saved states. A participant it saved already
      // needs only that older state; one it did not save was unchanged in it before this level
      // began, so this level's state is the enclosing level's too. Either way each participant
      // keeps one state per level, however many operations a transaction runs.
      const Level& outer = levels_[levels_.size() - 2];
      const auto outer_begin = tracked_.begin() + static_cast<std::ptrdiff_t>(outer.tracked);
      const auto outer_end = tracked_.begin() + static_cast<std::ptrdiff_t>(levels_.back().tracked);
      std::size_t kept = levels_.back().tracked;
      for (std::size_t i = kept; i < tracked_.size(); ++i) {
        OpParticipant* p = tracked_[i];
        p->saved_level = outer.serial;
        if (std::find(outer_begin, outer_end, p) != outer_end) {
          p->DropNewestState();
        } else {
          tracked_[kept++] = p;
        }
      }
      tracked_.resize(kept);
    }
  }
  levels_.pop_back();
}

void DB::Track(OpParticipant& p) {
  if (levels_.empty() || p.saved_level == levels_.back().serial) return;
  p.SaveState();
  p.saved_level = levels_.back().serial;
  tracked_.push_back(&p);
}

std::optional<Error> DB::OperationLimitError() {
  if (!write_txn_ || options_.txn_page_limit <= 0) return std::nullopt;
  const int dirty = pager_->file().pool()->dirty_count();
  if (dirty <= options_.txn_page_limit) return std::nullopt;
  return Error(ErrTxnTooLarge,
               "the operation would leave " + std::to_string(dirty) +
                   " changed pages in the write transaction, past its limit of " +
                   std::to_string(options_.txn_page_limit) +
                   " (DBOptions::txn_page_limit); the operation is undone, the transaction "
                   "stays open: commit it or roll it back");
}

Result<bool> DB::CommitIfDue() {
  // A long operation inside a write transaction never commits part of it; its size is checked
  // here as well as at its end, so that building an index cannot fill memory first.
  if (std::optional<Error> limit = OperationLimitError()) return *std::move(limit);
  {
    std::lock_guard<PoolLock> lock(gate_mu_);
    if (!commit_due_ || depth_ != 1 || owner_ != std::this_thread::get_id()) return false;
  }
  if (levels_.size() != 1) return false;
  // A page call that failed silently since the level began makes the operation's state
  // unreliable: it is reported (and undone) rather than committed.
  if (std::optional<Error> unreported = UnreportedPageError()) return *std::move(unreported);
  EndLevel(false);
  {
    std::lock_guard<PoolLock> lock(gate_mu_);
    commit_due_ = false;
  }
  Status committed = commitHeld();
  BeginLevel();
  if (!committed) return std::move(committed).error();
  return true;
}

void DB::LeaveOp(bool failed) {
  // Only this thread is inside the scope: the undo work needs no lock.
  EndLevel(failed);
  bool wake = false;
  {
    std::unique_lock<PoolLock> lock(gate_mu_);
    if (--depth_ > 0) return;
    if (commit_due_) {
      // The dirty threshold was reached inside this operation: commit now that it is whole,
      // still holding the gate so that nothing starts in between.
      commit_due_ = false;
      depth_ = 1;
      lock.unlock();
      IgnoreError(commitHeld(), "a failed commit fails the handle, which reports it from then on");
      lock.lock();
      depth_ = 0;
    }
    owner_ = std::thread::id();
    wake = waiters_ > 0;
  }
  if (wake) gate_cv_.notify_all();
}

Status DB::AcquireForCommit() {
  std::unique_lock<PoolLock> lock(gate_mu_);
  if (write_txn_ && owner_ == std::this_thread::get_id()) {
    return Error(ErrTxnOpen,
                 "commit while a write transaction is open on this thread: commit "
                 "or roll back the transaction");
  }
  if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
    return Error(ErrCommitInOperation,
                 "commit inside an operation: commit or close after the operation has ended");
  }
  waitForGate(lock);
  owner_ = std::this_thread::get_id();
  depth_ = 1;
  return OkStatus();
}

void DB::ReleaseGate() {
  bool wake = false;
  {
    std::lock_guard<PoolLock> lock(gate_mu_);
    depth_ = 0;
    owner_ = std::thread::id();
    wake = waiters_ > 0;
  }
  if (wake) gate_cv_.notify_all();
}

void DB::onThreshold() {
  {
    std::lock_guard<PoolLock> lock(gate_mu_);
    if (depth_ > 0) {
      commit_due_ = true;  // runs when the outermost scope ends
      return;
    }
  }
  // A save outside any operation (a caller using the page callbacks directly).
  IgnoreError(Commit(), "a failed commit fails the handle, which reports it from then on");
}

// ---- Tables.

Table* DB::FindTable(std::string_view name) {
  OpScope scope(this);
  Table* t = tables_->Find(name);
  if (t != nullptr && !t->onWrite()) {
    t->SetOnWrite([this] { NotifyWrite(); });
    t->SetOpGate(this);
  }
  return t;
}

Result<Table*> DB::CreateTable(std::string_view name, const std::vector<FieldInfo>& fields) {
  OpScope scope(this, OpScope::kAtomic);
  return scope.Keep(createTableHeld(name, fields));
}

Result<Table*> DB::createTableHeld(std::string_view name, const std::vector<FieldInfo>& fields) {
  if (closed_) return Error(ErrDBClosed);
  VYKE_TRY(pager_->CheckWritable());
  Track(tables_->undo());
  VYKE_ASSIGN_OR_RETURN(Table * t, tables_->Create(name, fields));
  t->SetOnWrite([this] { NotifyWrite(); });
  t->SetOpGate(this);
  ++pager_->header().TableCount;
  updateTime();
  return t;
}

void DB::updateTime() {
  platform::Clock& clock = options_.clock ? *options_.clock : platform::SystemClock();
  pager_->header().ModifyTime = clock.WallNanos();
}

// ---- Commit.

Status DB::commitHeld() {
  if (closed_) return Error(ErrDBClosed);
  if (options_.read_only) {
    if (pager_->HasChanges()) return Error(ErrReadOnly);
    return OkStatus();
  }
  // Row counts that row operations left in memory go into their directory entries first.
  if (!pager_->failure()) {
    for (const auto& t : tables_->tables()) VYKE_TRY(t->flushTableInfo());
  }
  return pager_->Commit();
}

Status DB::Commit() {
  // A refused call changes nothing: the pending automatic commit stays armed.
  VYKE_TRY(AcquireForCommit());
  {
    std::lock_guard<std::mutex> lock(auto_commit_mu_);
    armed_ = false;  // this commit takes the pending changes
  }
  Status st = commitHeld();
  ReleaseGate();
  return st;
}

// ---- Write transactions.

bool DB::InWriteTxn() const {
  std::lock_guard<PoolLock> lock(gate_mu_);
  return write_txn_ && owner_ == std::this_thread::get_id();
}

Status DB::BeginWrite() {
  {
    std::lock_guard<PoolLock> lock(gate_mu_);
    // Refused at once rather than waiting: the transaction may belong to this very thread, and
    // one writer per handle is the contract.
    if (write_txn_) {
      return Error(ErrTxnOpen, "begin: the handle has a write transaction open already");
    }
  }
  VYKE_TRY(AcquireForCommit());
  auto release = [&](Status st) {
    ReleaseGate();
    return st;
  };
  if (closed_) return release(Error(ErrDBClosed));
  if (options_.read_only) return release(Error(ErrReadOnly, "begin a write transaction"));
  if (pager_->failure()) return release(*pager_->failure());
  {
    std::lock_guard<std::mutex> lock(auto_commit_mu_);
    armed_ = false;  // the commit below takes the pending changes
  }
  // The transaction starts from a commit: rolling back then leaves memory as the file is, and
  // the first change of each page inside it costs no copy (the cache drops the page instead).
  if (Status st = commitHeld(); !st) return release(std::move(st));
  {
    std::lock_guard<PoolLock> lock(gate_mu_);
    commit_due_ = false;
    write_txn_ = true;
  }
  BeginLevel();
  return OkStatus();
}

Status DB::checkWriteTxnLocked() const {
  if (!write_txn_ || owner_ != std::this_thread::get_id()) {
    return Error(ErrTxnNotActive, "no write transaction of this thread is open on the handle");
  }
  if (depth_ != 1) {
    return Error(ErrTxnNotActive,
                 "end of a write transaction inside an operation: end it after the operation");
  }
  return OkStatus();
}

void DB::endWriteTxn() {
  {
    std::lock_guard<PoolLock> lock(gate_mu_);
    write_txn_ = false;
    commit_due_ = false;
  }
  ReleaseGate();
}

Status DB::CommitWrite() {
  {
    std::lock_guard<PoolLock> lock(gate_mu_);
    VYKE_TRY(checkWriteTxnLocked());
  }
  EndLevel(false);
  {
    std::lock_guard<std::mutex> lock(auto_commit_mu_);
    armed_ = false;  // this commit takes the pending changes
  }
  Status st = commitHeld();
  endWriteTxn();
  return st;
}

Status DB::RollbackWrite() {
  {
    std::lock_guard<PoolLock> lock(gate_mu_);
    VYKE_TRY(checkWriteTxnLocked());
  }
  EndLevel(true);
  endWriteTxn();
  return OkStatus();
}

// ---- Automatic commit.

void DB::SetAutoCommitDelay(std::chrono::nanoseconds delay) {
  std::lock_guard<std::mutex> lock(auto_commit_mu_);
  auto_commit_delay_ = delay;
  auto_commit_on_.store(delay.count() > 0, std::memory_order_relaxed);
  armed_ = false;
}

platform::Clock& DB::clock() const {
  return options_.clock ? *options_.clock : platform::SystemClock();
}

namespace {
// a + b without overflow (a delay of hours on a clock far from zero must not wrap).
std::int64_t AddNanos(std::int64_t a, std::chrono::nanoseconds b) {
  const std::int64_t d = b.count();
  return d > std::numeric_limits<std::int64_t>::max() - a ? std::numeric_limits<std::int64_t>::max()
                                                          : a + d;
}
}  // namespace

std::int64_t DB::autoCommitDueAt() const {
  const std::int64_t after_pause = AddNanos(last_write_ns_, auto_commit_delay_);
  if (options_.auto_commit_max_delay.count() <= 0) return after_pause;
  return std::min(after_pause, AddNanos(first_write_ns_, options_.auto_commit_max_delay));
}

void DB::NotifyWrite() {
  if (!auto_commit_on_.load(std::memory_order_relaxed)) return;
  std::unique_lock<std::mutex> lock(auto_commit_mu_);
  if (auto_commit_delay_.count() <= 0 || closing_) return;
  last_write_ns_ = clock().MonotonicNanos();
  if (armed_) return;  // the thread wakes at the time due before and looks again
  armed_ = true;
  first_write_ns_ = last_write_ns_;
  if (!auto_commit_thread_.joinable()) {
    auto_commit_thread_ = std::thread([this] { autoCommitLoop(); });
  }
  lock.unlock();
  auto_commit_cv_.notify_one();
}

bool DB::RunAutoCommitIfDue() {
  auto due = [&] {
    std::lock_guard<std::mutex> lock(auto_commit_mu_);
    return armed_ && !closing_ && autoCommitDueAt() <= clock().MonotonicNanos();
  };
  if (!due() || !AcquireForCommit()) return false;
  // Writes that came while the gate was busy may have moved the time due.
  bool run = false;
  {
    std::lock_guard<std::mutex> lock(auto_commit_mu_);
    run = armed_ && !closing_ && autoCommitDueAt() <= clock().MonotonicNanos();
    if (run) armed_ = false;  // this commit takes the pending changes
  }
  if (run) {
    IgnoreError(commitHeld(), "a failed commit fails the handle, which reports it from then on");
  }
  ReleaseGate();
  return run;
}

void DB::autoCommitLoop() {
  std::unique_lock<std::mutex> lock(auto_commit_mu_);
  while (!closing_) {
    if (!armed_) {
      auto_commit_cv_.wait(lock);
      continue;
    }
    const std::int64_t wait = autoCommitDueAt() - clock().MonotonicNanos();
    if (wait > 0) {
      // At most an hour at a time: the real clock's time point for a far deadline could overflow.
      constexpr std::int64_t kLongestWait = 3'600'000'000'000;
      auto_commit_cv_.wait_for(lock, std::chrono::nanoseconds(std::min(wait, kLongestWait)));
      continue;
    }
    lock.unlock();
    RunAutoCommitIfDue();  // waits for an operation in progress on the caller's thread
    lock.lock();
  }
}

void DB::stopAutoCommit() {
  std::lock_guard<std::mutex> lock(auto_commit_mu_);
  armed_ = false;
}

// ---- Read transactions.

Result<std::unique_ptr<DB>> DB::BeginRead() const {
  DBOptions o = options_;
  o.read_only = true;
  o.cache_capacity = std::min(options_.cache_capacity, kReadCacheCapacity);
  std::shared_ptr<SnapshotLease> lease = lease_;
  std::shared_ptr<platform::FileSystem> fs = snapshot_fs_;
  if (!options_.read_only) {
    VYKE_ASSIGN_OR_RETURN(lease, pager_->snapshots()->Begin());
    fs = std::make_shared<SnapshotFileSystem>(lease);  // the opened file keeps the lease too
    o.fs = fs.get();
  }
  // A read-only handle never changes the file. A read-only handle's read transaction opens the
  // file again, as another reader process would, and holds the state it finds (the latest
  // commit) for its life; one over a snapshot takes its pages from the images every read
  // transaction shares, and its reads fail once the writer closes, also those its own cache
  // could answer.
  VYKE_ASSIGN_OR_RETURN(auto db, open(path_, o, lease));
  db->snapshot_fs_ = std::move(fs);
  db->lease_ = std::move(lease);
  db->other_fs_ = snapshot_fs_ ? other_fs_ : options_.fs;
  db->read_transaction_ = true;
  return db;
}

// ---- Close.

Status DB::Close() { return CloseHandle(true); }

Status DB::Discard() { return CloseHandle(false); }

Status DB::CloseHandle(bool commit) {
  {
    std::lock_guard<PoolLock> lock(gate_mu_);
    if (write_txn_ && owner_ == std::this_thread::get_id()) {
      return Error(ErrTxnOpen,
                   "close while a write transaction is open on this thread: commit "
                   "or roll back the transaction first");
    }
    if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
      return Error(ErrCommitInOperation,
                   "close inside an operation: close after the operation has ended");
    }
  }
  std::thread timer;
  {
    std::lock_guard<std::mutex> lock(auto_commit_mu_);
    closing_ = true;
    armed_ = false;
    timer = std::move(auto_commit_thread_);
  }
  auto_commit_cv_.notify_all();
  // Outside every lock: an automatic commit that is running finishes first.
  if (timer.joinable()) timer.join();

  VYKE_TRY(AcquireForCommit());
  if (closed_) {
    ReleaseGate();
    if (pager_->failure()) return *pager_->failure();
    return OkStatus();
  }
  Status committed = OkStatus();
  if (commit && !options_.read_only && !pager_->failure()) {
    for (const auto& t : tables_->tables()) {
      if (committed) committed = t->flushTableInfo();
    }
    if (committed) committed = pager_->Commit();
  }
  closed_ = true;
  Status closed = commit ? pager_->Close() : pager_->Discard();
  lease_.reset();  // a read transaction's snapshot ends with its close
  ReleaseGate();
  if (!committed) return committed;
  return closed;
}

}  // namespace vyke::core
