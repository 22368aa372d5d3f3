// The page store of one open database: the file, its cache, the in-memory header and the commit
// protocol's state, offered to everything above as the page callbacks (HandleDb).
//
// Between commits nothing reaches the file: saves go into the cache; freeing a page puts its
// free-page image into the cache as a dirty page and pushes it on the in-memory header's chain;
// allocation pops that chain (reading links through the cache) or takes NextFreePage. Commit
// logs all of it (see wal.cc). After a failed commit the store is failed: every later write,
// commit and Close returns an error; reopening the file recovers the last commit whose mark
// reached the disk. The failed commit's own error tells its outcome (vyke/errors.h):
// ErrCommittedUnfinished when it happened, ErrCommitUncertain when that cannot be known yet,
// any other error when it did not happen.
//
// Threads: the store itself is not synchronised beyond its cache; the database handle runs
// every page change and every commit inside its operation scope.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/storage/file.h"
#include "core/storage/process_locks.h"
#include "core/storage/snapshot_file.h"
#include "core/storage/wal.h"
#include "vyke/errors.h"   // ErrReadOnly
#include "vyke/options.h"  // DefaultBufferPoolCapacity
#include "vyke/platform/file.h"

namespace vyke::core {

struct PagerOptions {
  // Never write the file; a pending committed log is replayed into the cache only.
  bool read_only = false;
  // Take the file's advisory lock (ErrLocked "database is locked" when another handle holds it).
  bool lock = true;
  std::size_t cache_capacity = DefaultBufferPoolCapacity;
  std::string description = "vyke";  // Comment of a new file's header
  platform::Clock* clock = nullptr;  // null: the system clock
  // Pages a commit may leave pending while reader processes are live (DBOptions).
  std::size_t reader_hold_pages = DefaultReaderHoldPages;
  // Bytes kept for read transactions: in memory, and in all (DBOptions).
  std::size_t read_keep_memory = DefaultReadKeepMemory;
  std::uint64_t read_keep_limit = DefaultReadKeepLimit;
  // View clean pages straight from a mapping of the file where the file can be mapped
  // (file_mapping.h), unless the environment turns it off (VYKE_NO_MMAP). Never for a read
  // transaction's snapshot: a mapping shows the file's latest bytes.
  bool map_pages = true;
  // A read transaction's snapshot (with a read-only open of its file): the cache takes the pages
  // it does not hold from the snapshot store's shared images (SnapshotStore::ViewPage), and every
  // page read fails with ErrSnapshotClosed once the writer's file closed (SetSnapshotOf). The
  // store does not keep the snapshot alive: the opened file does, until it closes.
  std::shared_ptr<SnapshotLease> snapshot;
};

// A test seam: consulted before every page read (ReadPage, ViewPage, EditPage, EditPageParts) and
// every page change (SavePage, EditPage, EditPageParts, PutPage) of the store; an error it returns
// fails that call.
class PageFaults {
 public:
  enum Kind { kRead, kSave };
  virtual ~PageFaults() = default;
  virtual Status Before(Kind kind, PageId id) = 0;
};

class Pager : public HandleDb {
 public:
  // Opens or creates the database at `path`: refuses a file that is not a database (shorter than
  // a header page but not empty, or wrong magic, version or page size) without writing; treats a
  // file of at most 4096 zero bytes, or shorter than 4096 bytes and beginning with the first
  // sector of a new file's header, as an interrupted creation; writes and syncs a new file's
  // header (TablePage 0) and syncs its directory; runs recovery.
  static Result<std::unique_ptr<Pager>> Open(platform::FileSystem& fs, const std::string& path,
                                             PagerOptions options = {});
  ~Pager() override;

  // HandleDb. NewPage takes the head of the in-memory free chain, else the next unused spare log
  // page (see spares()), else NextFreePage: data reuses the pages of the last log, so the next
  // log lands past the data, at the file's tail, where Close cuts it off.
  PageId NewPage() override;
  void FreePage(PageId id) override;
  Status SavePage(PageId id, ConstPageSpan image) override;
  Status ReadPage(PageId id, PageSpan out) override;
  Result<PageRef> ViewPage(PageId id) override;
  void Prefetch(std::span<const PageId> ids) override;
  Result<PagePtr> EditPage(PageId id) override;
  Result<PagePtr> EditPageParts(PageId id) override;
  void NoteChange(PageId id, std::size_t off, std::size_t len) override;
  void NoteChanges(PageId id, std::span<const PageRange> ranges) override;
  Status PutPage(PageId id, PagePtr image) override;

  // The in-memory header; it reaches the file only through Commit.
  HeaderPage& header() { return header_; }
  const HeaderPage& durable_header() const { return wal_.durable; }
  // Pages of the last commits not yet written home because reader processes were live
  // (process_locks.h); their images are pinned in the cache meanwhile.
  std::size_t pending_pages() const { return pending_.size(); }
  // Pages no committed state names, kept for the next log (wal.h). The first spares_taken() of
  // them serve allocations of the running transaction; its commit drops them from the spares.
  const std::vector<PageId>& spares() const { return wal_.spares; }
  std::size_t spares_taken() const { return spares_taken_; }
  // Takes `pages` as spares: pages no committed state of this file names (a copy's source's
  // spares), given back with the rest at Close.
  void AdoptSpares(const std::vector<PageId>& pages) {
    wal_.spares.insert(wal_.spares.end(), pages.begin(), pages.end());
  }
  File& file() { return *file_; }
  bool read_only() const { return options_.read_only; }
  // True when this read-only open found a committed log not yet written home and replayed it
  // into the cache: what it reads is the recovered state, while the file still holds the log.
  bool replayed_in_memory() const { return wal_.replayed_in_memory; }
  // The pages that replay put into the cache (pinned there).
  const std::vector<PageId>& replayed_pages() const { return wal_.replayed; }
  // The error that failed this store, if any.
  const std::optional<Error>& failure() const { return failed_; }
  // Inline: every page edit asks first.
  Status CheckWritable() const {
    if (!failed_ && !options_.read_only && !closed_) return OkStatus();
    return notWritable();
  }
  // Marks the store failed with `e` (a commit's error); returns it.
  Error Fail(Error e);

  // True when a commit would write something (dirty pages or a changed header).
  bool HasChanges() const;
  // BeginTxn: NextTxnID, raised by one.
  std::uint64_t BeginTxn() { return header_.NextTxnID++; }
  // Commits the dirty pages and the header (steps in wal.cc). Nothing changed: succeeds without
  // using a transaction id. A failure fails the store; its kind tells the commit's outcome.
  Status Commit();
  // Page calls (reads and changes) that failed since the store was opened, and the latest one's
  // error. The operation scope compares the count at its start and end: code that takes an
  // unreadable page for an absent one, or a save that it believes cannot fail, would otherwise
  // let a failed operation report success.
  std::uint64_t page_failures() const { return page_failures_; }
  void set_page_failures(std::uint64_t n) { page_failures_ = n; }
  const std::optional<Error>& last_page_error() const { return last_page_error_; }

  // Installs the test seam (null: none). Must outlive the store or be removed first.
  void SetPageFaults(PageFaults* faults) { faults_ = faults; }
  // Makes this store a read transaction's over `store`'s snapshot: once the writer's file closed,
  // every page read fails with ErrSnapshotClosed, those the cache holds too. `store` must outlive
  // this store (the snapshot's lease, which the opened file holds, keeps it).
  void SetSnapshotOf(const SnapshotStore* store) { snapshot_of_ = store; }

  // Undo levels of the operation scope (op_gate.h): the cache's (buffer_pool.h) together with
  // the in-memory header's allocation state, counters and times. Rollback puts both back as they
  // were when the level began.
  void BeginUndoLevel();
  void RollbackUndoLevel();
  void EndUndoLevel();

  // Where read transactions take their snapshots of the last commit; null when read-only.
  const std::shared_ptr<SnapshotStore>& snapshots() const { return snapshots_; }

  // Gives the spare log pages back and closes the file (no commit here; see the database
  // handle). A failed store only closes the file and returns its failure. A failure of its own
  // (giving back, closing) leaves every commit in the file: ErrCommittedUnfinished.
  Status Close();
  // Drops every change since the last commit (dirty pages, the in-memory header's changes), then
  // closes as Close does: the file keeps the last commit and nothing leaks.
  Status Discard();

 private:
  Pager(std::unique_ptr<File> file, PagerOptions options)
      : file_(std::move(file)), options_(std::move(options)) {}
  BufferPool& pool() { return *file_->pool(); }

  std::unique_ptr<File> file_;
  PagerOptions options_;
  // Reader processes (process_locks.h): a read-only open's file, a writer's counter.
  ReaderFile* reader_ = nullptr;
  std::unique_ptr<WriteHomeCounter> counter_;
  // The images of the pending log (wal_.pending_log), pinned in the cache.
  std::vector<std::pair<PageId, PageRef>> pending_;
  // After a commit: pins the images it left pending, or unpins those it wrote home.
  void settlePending(std::vector<std::pair<PageId, PageRef>> images);
  // Takes or drops the lock at `offset` on a file other processes share (no-op otherwise).
  Status lockByte(std::uint64_t offset, platform::LockMode mode, bool wait);
  std::shared_ptr<SnapshotStore> snapshots_;
  HeaderPage header_;
  WalState wal_;
  std::optional<Error> failed_;
  bool closed_ = false;
  // Set once a writable open has recovered the file: only then does Close give back the log pages
  // a crash left at the end (before, they may be a pending log that must stay).
  bool opened_writable_ = false;
  std::size_t spares_taken_ = 0;  // see spares()
  // The header fields an operation can change, as they were when each open undo level began.
  struct HeaderState {
    PageId NextFreePage, TablePage, FreePageStart;
    std::uint32_t TableCount, FreePageCount;
    std::int64_t ModifyTime;
    std::uint64_t NextTxnID;
    std::size_t spares_taken;
  };
  std::vector<HeaderState> header_states_;
  PageFaults* faults_ = nullptr;
  const SnapshotStore* snapshot_of_ = nullptr;
  std::uint64_t page_failures_ = 0;
  std::optional<Error> last_page_error_;
  // Maps the file for the cache when the options and the environment allow it.
  void enableMapping();
  // CheckWritable's error for a store that is not writable.
  Status notWritable() const;
  // What an edit (EditPage, EditPageParts) checks first: a writable store and the test seam's
  // read and change faults; each failure is noted.
  Status beforeEdit(PageId id);
  // Whether beforeEdit has anything to check or report (a store that is not writable, or the
  // test seam installed); when not, an edit skips it.
  bool editNeedsChecks() const;
  // A read of a snapshot whose writer closed: noted, and ErrSnapshotClosed.
  Status snapshotClosed();
  // Counts a failed page call (NoteFault without moving the result).
  void noteFailure(const Error& e) {
    ++page_failures_;
    last_page_error_ = e;
  }
  // Counts a failed page call and passes its result on.
  template <typename R>
  R NoteFault(R r) {
    if (!r) noteFailure(r.error());
    return r;
  }
};

}  // namespace vyke::core
