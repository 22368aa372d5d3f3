// The engine's handle on one open database file: opens the whole stack (file, cache, header,
// recovery, page callbacks, table directory), finds and creates tables, commits, runs the
// automatic commit a fixed delay after the last write (and at the latest a bound after the first
// write it has not committed), and closes.
//
// Serialised: the handle is the operation gate (op_gate.h). Every engine operation runs inside
// an operation scope, and commits (explicit, automatic, dirty threshold, close) run only while no
// scope is open: a threshold reached inside an operation commits when its outermost scope ends;
// the timer's commit waits for the running operation. Commit or Close called inside a scope on
// the same thread fails with ErrCommitInOperation instead of deadlocking.
//
// Fail-safe: after a failed commit (from any occasion) the handle is failed; every later write,
// commit and Close returns an error, and nothing reaches the file any more. Reopening recovers
// the last commit whose mark reached the disk. Pages never go home outside the log. The failed
// Commit or Close itself says whether its commit happened (ErrCommittedUnfinished,
// ErrCommitUncertain in vyke/errors.h).
//
// Write transactions: BeginWrite commits what the handle changed before it, then holds the gate
// for this thread until CommitWrite or RollbackWrite, as one outer undo level under which every
// operation of the transaction nests. So no commit of any kind (automatic, threshold, explicit,
// close) falls inside it: the timer's commit and other threads' operations wait for its end, the
// dirty threshold comes due only at its end, and the thread's own Commit and Close fail with
// ErrTxnOpen. RollbackWrite undoes the level: the cache, the header and every tracked state are
// as they were at BeginWrite, which was a commit, so the file and memory agree again. Its memory
// is the changed pages themselves plus one undo record per page (the level keeps the oldest
// record of each page, buffer_pool.h) and one saved state per participant; an operation that
// leaves more changed pages than DBOptions::txn_page_limit fails with ErrTxnTooLarge and is
// undone, the transaction staying open with its earlier changes.
//
// Exclusive: the file's advisory lock is held from Open to Close (and dies with the process); a
// second open, writable or read-only, fails at once with ErrLocked ("database is locked").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/catalog/table.h"
#include "core/catalog/table_page.h"
#include "core/op_gate.h"
#include "core/pool/pool_lock.h"
#include "core/storage/wal_pager.h"
#include "vyke/errors.h"   // ErrDBClosed, ErrCommitInOperation
#include "vyke/options.h"  // DBOptions and its defaults
#include "vyke/platform/clock.h"
#include "vyke/platform/file.h"

namespace vyke::core {

// Pages the cache of a read transaction keeps (4 MiB).
inline constexpr std::size_t kReadCacheCapacity = 256;

class DB : public OpGate {
 public:
  static Result<std::unique_ptr<DB>> Open(const std::string& path, DBOptions options = {});
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The live table of that name, or nullptr; installs NotifyWrite as its onWrite when it has none.
  Table* FindTable(std::string_view name);
  // TablePage.Create, then onWrite, TableCount + 1 and updateTime. Its error is returned as is.
  Result<Table*> CreateTable(std::string_view name, const std::vector<FieldInfo>& fields);
  // ModifyTime = now (in the in-memory header; it reaches the file with the next commit).
  void updateTime();
  // Commits every change since the last commit. Nothing changed: success, no transaction id used.
  Status Commit();
  // Stores the delay (<= 0 disables the automatic commit) and cancels a pending timer.
  void SetAutoCommitDelay(std::chrono::nanoseconds delay);
  // (Re)arms the automatic commit: due `delay` after now, or DBOptions::auto_commit_max_delay
  // after the first write since it was last disarmed, whichever comes first. Times come from the
  // options' clock.
  void NotifyWrite();
  // Runs the automatic commit now when it is due by the clock, as its thread does when it wakes;
  // true when it ran (its error fails the handle, which reports it from then on). False when none
  // is due, or when called inside an operation. The thread sleeps on the real clock: a clock
  // that jumps (a test's) wakes no thread, and the test calls this instead.
  bool RunAutoCommitIfDue();
  void stopAutoCommit();
  std::uint64_t BeginTxn() { return pager_->BeginTxn(); }

  // Write transactions (above). BeginWrite: ErrTxnOpen when one is open already (on any thread);
  // ErrCommitInOperation inside an operation; ErrReadOnly; ErrDBClosed; the error of the commit
  // of earlier changes (which fails the handle). CommitWrite: ErrTxnNotActive when this thread
  // has no open transaction or calls from inside an operation; otherwise the transaction ends
  // and the commit's result is returned (a failed commit fails the handle, as any commit).
  // RollbackWrite: ErrTxnNotActive as CommitWrite; always ends the transaction otherwise.
  Status BeginWrite();
  Status CommitWrite();
  Status RollbackWrite();
  // Whether this thread has a write transaction open on the handle.
  bool InWriteTxn() const;
  // A read transaction: a read-only handle on the state of the last commit that ended before this
  // call, whatever this handle commits while it lives. Callable from any thread while this handle
  // works on another; it takes neither the operation gate nor a commit's turn, and waits only for a
  // commit that writes the file without keeping its old bytes (the first read transaction of this
  // handle, or one beginning while no other is live and the commit has replaced more than
  // DBOptions::read_keep_memory). Each one is used by one thread at a time and has a cache of its
  // own (at most kReadCacheCapacity pages) over the committed page images all of them share (at
  // most DBOptions::cache_capacity pages more; snapshot_file.h): one that begins after commits that
  // changed none of the pages it views reads no file. The bytes this handle's commits replace are
  // kept for live read transactions (snapshot_file.h): in memory, then in the file "<path>-keep"; a
  // read transaction costs space, not an error, until the kept bytes pass
  // DBOptions::read_keep_limit, when the oldest expire (their reads fail with ErrSnapshotExpired).
  // After Close their reads fail with ErrSnapshotClosed. Must not be called once this handle is
  // destroyed.
  Result<std::unique_ptr<DB>> BeginRead() const;

  // Progress of a backup: bytes copied so far of the total.
  using BackupProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
  // Writes a copy of the last commit that ended before this call to a new file at `path`
  // (through this handle's file system), while this handle goes on writing and committing on
  // other threads: the bytes come from a read transaction's snapshot, into "<path>.tmp" (cut to
  // nothing first), which is synced, freed of the pages that commit does not name (as Close
  // frees them), renamed to `path` without replacing anything, and made durable with a sync of
  // its directory. An existing `path` is refused (platform::ErrExists) and left alone; a failure
  // removes the temporary file, so that nothing is left behind. On a read-only handle the copy
  // is of the file as this handle opened it (a pending committed log is replayed in the copy);
  // on a read transaction it is of the transaction's state, written through its writer's file
  // system.
  Status Backup(const std::string& path, const BackupProgress& progress = {});

  // Stops the timer (waiting for a timer commit that is running), commits, gives the spare log
  // pages back and closes the file. Returns the commit's error, or the handle's failure.
  Status Close();
  // Closes without committing: every change since the last commit is dropped, the file keeps
  // that commit (and gives its spare log pages back, as Close). For a run that failed halfway
  // and must leave only what it committed.
  Status Discard();

  // OpGate.
  void EnterOp() override;
  void LeaveOp(bool failed) override;
  void Track(OpParticipant& p) override;
  std::optional<Error> UnreportedPageError() override;
  Result<bool> CommitIfDue() override;
  std::optional<Error> OperationLimitError() override;
  Result<std::unique_ptr<platform::File>> OpenScratch() override;
  OpGate* gate() { return this; }

  HandleDb& handle() { return *pager_; }
  HeaderPage& header() { return pager_->header(); }
  TablePage& tables() { return *tables_; }
  Pager& pager() { return *pager_; }
  bool read_only() const { return options_.read_only; }
  // True for a read transaction's handle (BeginRead): it sees the state at its snapshot.
  bool read_transaction() const { return read_transaction_; }
  // Pager::replayed_in_memory: a read-only open replayed a pending committed log in memory.
  bool replayed_in_memory() const { return pager_->replayed_in_memory(); }

 private:
  DB(std::unique_ptr<Pager> pager, DBOptions options);
  // Open; with `snapshot`, the handle of a read transaction over it (PagerOptions::snapshot).
  static Result<std::unique_ptr<DB>> open(const std::string& path, DBOptions options,
                                          std::shared_ptr<SnapshotLease> snapshot);
  Result<Table*> createTableHeld(std::string_view name, const std::vector<FieldInfo>& fields);
  // Opens and closes an undo level (op_gate.h) on the thread inside the scope.
  void BeginLevel();
  void EndLevel(bool failed);
  // The checks CommitWrite and RollbackWrite share; holds gate_mu_ on entry.
  Status checkWriteTxnLocked() const;
  // Ends the write transaction and releases the gate.
  void endWriteTxn();
  // Takes the gate for a commit; ErrCommitInOperation when this thread is inside a scope.
  Status AcquireForCommit();
  // Waits, holding `lock` on gate_mu_, until no scope or commit holds the gate.
  void waitForGate(std::unique_lock<PoolLock>& lock);
  void ReleaseGate();
  // The commit proper; the caller holds the gate.
  Status commitHeld();
  // Close (commit = true) and Discard.
  Status CloseHandle(bool commit);
  void onThreshold();
  // The automatic-commit thread: sleeps until the armed commit is due, then commits. One thread
  // serves every write; a write only moves the time it is due.
  void autoCommitLoop();
  // When the armed commit is due, on the clock's monotonic scale; auto_commit_mu_ held.
  std::int64_t autoCommitDueAt() const;
  platform::Clock& clock() const;

  DBOptions options_;
  std::string path_;
  // A read transaction's file system (options_.fs points at it) and snapshot, shared with the
  // read transactions begun on it; the file system for other files (a backup's) is other_fs_.
  std::shared_ptr<platform::FileSystem> snapshot_fs_;
  std::shared_ptr<SnapshotLease> lease_;
  platform::FileSystem* other_fs_ = nullptr;
  std::unique_ptr<Pager> pager_;
  std::unique_ptr<TablePage> tables_;
  bool closed_ = false;  // guarded by the gate
  bool read_transaction_ = false;

  // Guards owner_, depth_, commit_due_, waiters_. Every operation takes it twice (enter and
  // leave) for a few instructions and it is almost never contended, so it is the cache's cheap
  // lock (pool_lock.h) rather than a pthread mutex; waiting for the gate sleeps on gate_cv_.
  mutable PoolLock gate_mu_;
  std::condition_variable_any gate_cv_;
  std::thread::id owner_;
  int depth_ = 0;
  int waiters_ = 0;  // threads waiting on gate_cv_ for depth_ to reach 0
  bool commit_due_ = false;
  bool write_txn_ = false;  // a write transaction holds the gate (its owner is owner_)

  // Undo levels, touched only by the thread inside the scope: the participants tracked in the
  // open levels (oldest first), and one record per open level, innermost last.
  struct Level {
    std::size_t tracked;          // where the level's participants start in tracked_
    std::uint64_t serial;         // tells the levels apart (OpParticipant::saved_level)
    std::uint64_t page_failures;  // the store's failed page calls when the level began
  };
  std::vector<OpParticipant*> tracked_;
  std::vector<Level> levels_;
  std::uint64_t next_level_serial_ = 1;

  // autoCommitMu: guards the delay, the write times, armed_, closing_ and the thread object.
  std::mutex auto_commit_mu_;
  std::condition_variable auto_commit_cv_;
  std::chrono::nanoseconds auto_commit_delay_ = DefaultAutoCommitDelay;
  // Whether auto_commit_delay_ is positive, readable without the lock: with the automatic commit
  // off (a delay of 0), NotifyWrite returns without taking auto_commit_mu_ on every row written.
  // Stored under the lock; a write that follows SetAutoCommitDelay on any thread sees its value.
  std::atomic<bool> auto_commit_on_{DefaultAutoCommitDelay.count() > 0};
  // The clock's monotonic nanoseconds at the first and the last write since the commit was armed.
  std::int64_t first_write_ns_ = 0;
  std::int64_t last_write_ns_ = 0;
  bool armed_ = false;  // a commit is due at autoCommitDueAt()
  bool closing_ = false;
  std::thread auto_commit_thread_;  // started by the first write with a delay set
};

}  // namespace vyke::core
