#include "core/storage/wal_pager.h"

#include <algorithm>
#include <array>

namespace vyke::core {
namespace {

// Sectors are written whole or not at all; a torn write keeps each one old or new.
constexpr std::size_t kCreationSector = 512;

// A file of at most one header page left by a creation the power cut interrupted: each sector of
// the first header write landed or did not, over a new file's zeros. So the bytes (zeros behind
// them) are all zero, or, when the file is shorter than a header page (the write did not land
// whole), they begin with the first sector of a new file's header.
bool InterruptedCreation(const HeaderImage& bytes, std::uint64_t size) {
  if (std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; })) {
    return true;
  }
  if (size >= kPageSize4K || size < kCreationSector) return false;
  HeaderPage h = HeaderPage::Unmarshal(bytes);
  return h.Validate() && h.NextFreePage == 2 && h.TablePage == 0 && h.TableCount == 0 &&
         h.FreePageStart == 0 && h.FreePageCount == 0 && h.GlobalFlags == 0 &&
         h.FirstWALPage == 0 && h.LastWALPage == 0 && h.NextTxnID == 0;
}

// True when `head` (a page's first 8 bytes) is how a log page of id `id` starts: its type (7),
// three zeros and its own id.
bool StartsAsLogPage(const std::array<std::byte, 8>& head, PageId id) {
  return head[0] == std::byte{WALIndex} && head[1] == std::byte{0} && head[2] == std::byte{0} &&
         head[3] == std::byte{0} && LoadLE32(head.data() + 4) == id;
}

// After recovery the file may hold pages past the header's count only where a commit or a Close
// was cut short: log pages (written before a header counts them, or given back before the file
// was cut), or zeros where such a write did not land. Anything else there, or a count below 2,
// means the count is damaged: allocations would hand out pages in use (and Close would cut the
// file to the count).
Status CheckPagesPastTheCount(File& f, const HeaderPage& header, std::uint64_t held) {
  if (header.NextFreePage < 2) {
    return Error(ErrHeaderDamaged, "file header is damaged: NextFreePage " +
                                       std::to_string(header.NextFreePage) +
                                       " is below 2; open it read-only to read what is there");
  }
  for (std::uint64_t id = header.NextFreePage; id <= held; ++id) {
    std::array<std::byte, 8> head{};
    VYKE_TRY(f.raw().ReadAt(PageOffset(static_cast<PageId>(id)), head));
    const bool zero = std::all_of(head.begin(), head.end(), [](std::byte b) { return b == std::byte{0}; });
    if (!zero && !StartsAsLogPage(head, static_cast<PageId>(id))) {
      return Error(ErrHeaderDamaged,
                   "file header is damaged: it has allocated " +
                       std::to_string(header.NextFreePage - 1) + " pages but page " +
                       std::to_string(id) + " past them is in use; open it read-only to read "
                       "what is there");
    }
  }
  return OkStatus();
}

// The log pages at the file's end that no state names: the spares a handle keeps between commits
// (its last logs' pages) when it ended without Close, a crash say. A log page starts with its type
// (7), three zeros and its own id; a page a committed state uses starts with another type, and a
// free page with its link and four zeros; a pending log was replayed and given back before this.
// So the pages from the end down to the first that does not start as a log page are given back
// as Close gives back its spares: NextFreePage lowered past them, then the file cut.
Status ReclaimLogTail(File& f, HeaderPage& header) {
  std::vector<PageId> tail;
  for (PageId id = header.NextFreePage - 1; id >= 2; --id) {
    std::array<std::byte, 8> head{};
    VYKE_TRY(f.raw().ReadAt(PageOffset(id), head));
    if (!StartsAsLogPage(head, id)) break;
    tail.push_back(id);
  }
  if (tail.empty()) return OkStatus();
  return ReleaseLogPages(f, header, tail, /*shrink=*/true);
}

// Opens files through `fs` and hands each to the snapshot store, which keeps what readers need.
class SnapshotWrapFs : public platform::FileSystem {
 public:
  SnapshotWrapFs(platform::FileSystem& fs, SnapshotStore& store) : fs_(fs), store_(store) {}
  Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                               platform::OpenOptions options) override {
    VYKE_ASSIGN_OR_RETURN(auto f, fs_.Open(path, options));
    return store_.Wrap(std::move(f));
  }
  Status Remove(const std::string& path) override { return fs_.Remove(path); }
  bool Exists(const std::string& path) override { return fs_.Exists(path); }
  Status SyncDir(const std::string& path) override { return fs_.SyncDir(path); }

 private:
  platform::FileSystem& fs_;
  SnapshotStore& store_;
};

// Opens the database file read-only for a handle beside a possible writer process: the file
// comes wrapped as a ReaderFile (process_locks.h), holding S shared.
class ReaderWrapFs : public platform::FileSystem {
 public:
  explicit ReaderWrapFs(platform::FileSystem& fs) : fs_(fs) {}
  Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                               platform::OpenOptions) override {
    VYKE_ASSIGN_OR_RETURN(auto base, fs_.Open(path, {.read_only = true, .lock = false}));
    VYKE_ASSIGN_OR_RETURN(auto file, ReaderFile::Make(std::move(base), fs_, path));
    opened_ = file.get();
    return std::unique_ptr<platform::File>(std::move(file));
  }
  Status Remove(const std::string& path) override { return fs_.Remove(path); }
  bool Exists(const std::string& path) override { return fs_.Exists(path); }
  Status SyncDir(const std::string& path) override { return fs_.SyncDir(path); }
  ReaderFile* opened() const { return opened_; }

 private:
  platform::FileSystem& fs_;
  ReaderFile* opened_ = nullptr;
};

}  // namespace

Status Pager::lockByte(std::uint64_t offset, platform::LockMode mode, bool wait) {
  if (!options_.lock) return OkStatus();
  return file_->raw().LockByte(offset, mode, wait);
}

void Pager::settlePending(std::vector<std::pair<PageId, PageRef>> images) {
  if (images.empty()) {
    for (const auto& [id, img] : pending_) pool().SetPinned(id, false);
    pending_.clear();
    return;
  }
  // Every image of the pending log stays cached: its home position holds an older one.
  for (const auto& [id, img] : images) {
    if (pool().SetPinned(id, true)) continue;
    PagePtr copy = NewPageImageForOverwrite();
    *copy = *img;
    pool().UpdatePage(id, std::move(copy));
  }
  pending_ = std::move(images);
}

Result<std::unique_ptr<Pager>> Pager::Open(platform::FileSystem& fs, const std::string& path,
                                           PagerOptions options) {
  // A writable store keeps, for read transactions on other threads, the bytes its commits
  // replace (snapshot_file.h): in memory, then in a file beside the database.
  std::shared_ptr<SnapshotStore> snapshots;
  std::optional<SnapshotWrapFs> wrap_fs;
  if (!options.read_only) {
    // The shared images of read transactions are bounded as this store's own cache is.
    snapshots = std::make_shared<SnapshotStore>(options.read_keep_memory, options.read_keep_limit,
                                                &fs, path + "-keep", options.cache_capacity);
    wrap_fs.emplace(fs, *snapshots);
  }
  // A read-only open beside a writer process holds its state with the locks of process_locks.h.
  std::optional<ReaderWrapFs> reader_fs;
  if (options.read_only && options.lock) reader_fs.emplace(fs);
  platform::FileSystem& open_fs = wrap_fs     ? static_cast<platform::FileSystem&>(*wrap_fs)
                                  : reader_fs ? static_cast<platform::FileSystem&>(*reader_fs)
                                              : fs;
  VYKE_ASSIGN_OR_RETURN(auto file, File::OpenFile(open_fs, path, {.read_only = options.read_only,
                                                                   .lock = options.lock}));
  file->InitBufferPool(options.cache_capacity);
  const SnapshotStore* snapshot_of = nullptr;
  if (std::shared_ptr<SnapshotLease> lease = std::move(options.snapshot)) {
    // Weak: the snapshot ends when the file holding it closes, not when this cache goes.
    std::weak_ptr<SnapshotLease> weak = lease;
    file->pool()->SetDiskView([weak](PageId id) -> Result<PagePtr> {
      std::shared_ptr<SnapshotLease> held = weak.lock();
      if (!held) return Error(ErrSnapshotClosed);
      return held->store().ViewPage(*held, id);
    });
    // Runs of pages read at once would bypass the shared images.
    file->pool()->SetRunRead({});
    snapshot_of = &lease->store();
  }
  std::unique_ptr<Pager> pager(new Pager(std::move(file), std::move(options)));
  pager->snapshot_of_ = snapshot_of;
  pager->snapshots_ = std::move(snapshots);
  File& f = *pager->file_;
  // What this open holds while it reads (a reader: H shared) or recovers (the writer: S
  // exclusive, or, with readers live, H exclusive); let go of before it returns. A failed open
  // closes the file, and its locks go with it.
  std::uint64_t held = 0;
  if (reader_fs) {
    pager->reader_ = reader_fs->opened();
    VYKE_TRY(pager->reader_->GuardAndArm());
    held = platform::kLockHeader;
  } else if (pager->options_.lock) {
    pager->counter_ = std::make_unique<WriteHomeCounter>(fs, path);
    Status alone =
        f.raw().LockByte(platform::kLockReaders, platform::LockMode::kExclusive, /*wait=*/false);
    held = platform::kLockReaders;
    if (!alone) {
      if (!alone.error().Is(platform::ErrLocked)) return std::move(alone).error();
      VYKE_TRY(f.raw().LockByte(platform::kLockHeader, platform::LockMode::kExclusive, true));
      held = platform::kLockHeader;
    }
  }
  auto let_go = [&]() -> Status {
    if (held == 0) return OkStatus();
    return f.raw().LockByte(held, platform::LockMode::kUnlock, /*wait=*/false);
  };
  platform::Clock& clock = pager->options_.clock ? *pager->options_.clock : platform::SystemClock();

  VYKE_ASSIGN_OR_RETURN(std::uint64_t size, f.Size());
  bool fresh = size == 0;
  if (size > 0 && size <= kPageSize4K) {
    HeaderImage bytes{};  // the file's bytes, zeros behind them
    VYKE_TRY(f.raw().ReadAt(0, std::span<std::byte>(bytes).first(size)));
    fresh = InterruptedCreation(bytes, size);
    if (!fresh && size < kPageSize4K) {
      return Error(ErrNotDatabase, "file is not a vyke database: " + std::to_string(size) +
                                       " bytes, shorter than its header page");
    }
  }
  if (fresh) {
    VYKE_ASSIGN_OR_RETURN(pager->header_,
                          HeaderPage::newHeader(pager->options_.description, clock));
    if (!pager->options_.read_only) {
      // TablePage stays 0: the directory page and the header naming it arrive with the first
      // commit, so a crash anywhere in creating the file leaves a file that opens.
      HeaderImage image = pager->header_.marshalHeader();
      if (std::any_of(image.begin() + kCreationSector, image.end(),
                      [](std::byte b) { return b != std::byte{0}; })) {
        // A long description spills past the first sector: that sector goes first, so a torn
        // write never leaves the later bytes without it (which would read as not a database).
        VYKE_TRY(f.raw().WriteAt(0, std::span<const std::byte>(image).first(kCreationSector)));
        VYKE_TRY(f.sync());
      }
      VYKE_TRY(f.WriteHeaderImage(image));
      VYKE_TRY(f.sync());
      // The file's own sync does not make its directory entry durable; without this a power cut
      // after the first commit returned could lose the whole file.
      VYKE_TRY(fs.SyncDir(path));
    }
    pager->wal_.durable = pager->header_;
    pager->wal_.committed = pager->header_;
    if (pager->snapshots_) pager->snapshots_->Publish();
    pager->enableMapping();
    VYKE_TRY(let_go());
    return pager;
  }
  VYKE_ASSIGN_OR_RETURN(pager->header_, f.ReadHeader());
  VYKE_TRY(pager->header_.Validate());
  if (!pager->options_.read_only && held == platform::kLockHeader &&
      pager->header_.FirstWALPage != 0) {
    // A log another writer left pending, readers live: replaying it writes home pages the
    // states older than it still read, so they expire first (or, without the counter file,
    // this open waits for them).
    if (!pager->counter_->Raise()) {
      VYKE_TRY(let_go());
      VYKE_TRY(f.raw().LockByte(platform::kLockReaders, platform::LockMode::kExclusive, true));
      held = platform::kLockReaders;
    }
  }
  VYKE_TRY(RecoverWAL(f, pager->header_, pager->wal_, pager->options_.read_only));
  if (!pager->options_.read_only) {
    // Every page a committed state allocated has been written (a log replayed above wrote its
    // pages home), so pages past the end are missing. New pages would go past them and make the
    // gap read as zeros (with a damaged count, a file of tens of gigabytes).
    VYKE_ASSIGN_OR_RETURN(size, f.Size());
    const std::uint64_t held = size > kPageSize4K ? (size - kPageSize4K) / kPageSize : 0;
    // Page 1 is never handed out: with nothing allocated the header page is the whole file.
    if (pager->header_.NextFreePage > 2 && pager->header_.NextFreePage - 1 > held) {
      return Error(ErrTruncated, "file is truncated: it holds " + std::to_string(held) +
                                     " pages but its header has allocated " +
                                     std::to_string(pager->header_.NextFreePage - 1) +
                                     "; open it read-only to read what is there");
    }
    VYKE_TRY(CheckPagesPastTheCount(f, pager->header_, held));
    if (pager->header_.FirstWALPage == 0) VYKE_TRY(ReclaimLogTail(f, pager->header_));
    pager->wal_.durable = pager->header_;
    pager->wal_.committed = pager->header_;
    pager->opened_writable_ = true;
  }
  if (pager->snapshots_) pager->snapshots_->Publish();  // the recovered state
  // Only now: the file has passed the open's checks and recovery has written what it replays.
  pager->enableMapping();
  VYKE_TRY(let_go());
  return pager;
}

void Pager::enableMapping() {
  // A read transaction must see its commit's bytes, which only the snapshot store keeps.
  if (snapshot_of_ != nullptr) return;
  if (options_.map_pages && MappingAllowedByEnvironment()) file_->EnableMapping();
}

Pager::~Pager() { IgnoreError(Close(), "destructor; callers wanting the result call Close"); }

Status Pager::notWritable() const {
  if (failed_) return *failed_;
  if (options_.read_only) return Error(ErrReadOnly);
  if (closed_) return Error::Msg("database is closed");
  return OkStatus();
}

Error Pager::Fail(Error e) {
  if (!failed_) failed_ = e;
  if (snapshots_) snapshots_->WriterFailed();
  // The commit may have stopped between collecting the dirty pages (marked clean then) and
  // writing them home: clean entries no longer tell what the file holds.
  pool().SetCleanMatchesFile(false);
  return e;
}

void Pager::BeginUndoLevel() {
  pool().BeginUndoLevel();
  header_states_.push_back({header_.NextFreePage, header_.TablePage, header_.FreePageStart,
                            header_.TableCount, header_.FreePageCount, header_.ModifyTime,
                            header_.NextTxnID, spares_taken_});
}

void Pager::RollbackUndoLevel() {
  pool().RollbackUndoLevel();
  if (header_states_.empty()) return;
  const HeaderState& h = header_states_.back();
  header_.NextFreePage = h.NextFreePage;
  header_.TablePage = h.TablePage;
  header_.FreePageStart = h.FreePageStart;
  header_.TableCount = h.TableCount;
  header_.FreePageCount = h.FreePageCount;
  header_.ModifyTime = h.ModifyTime;
  header_.NextTxnID = h.NextTxnID;
  spares_taken_ = h.spares_taken;
  header_states_.pop_back();
}

void Pager::EndUndoLevel() {
  pool().EndUndoLevel();
  if (!header_states_.empty()) header_states_.pop_back();
}

PageId Pager::NewPage() {
  // A spare is safe for data as it is for a log: a crash before this transaction's mark leaves
  // it unnamed (leaked, as a spare is anyway), one after replays its image. Taking it before the
  // chain would leave chain pages unused while spares are at hand; taking it before
  // NextFreePage keeps the file from growing by a log's worth at every commit.
  if (header_.FreePageStart == 0 && spares_taken_ < wal_.spares.size()) {
    return wal_.spares[spares_taken_++];
  }
  return header_.newPageWithReader([this](PageId id) { return pool().View(id); });
}

void Pager::FreePage(PageId id) {
  // The freed page's home still holds what the last commit names; its free image waits in the
  // cache for the next commit.
  header_.recyclePage(id, [this](PageId pid, PagePtr img) { pool().Put(pid, std::move(img)); });
}

Status Pager::SavePage(PageId id, ConstPageSpan image) {
  VYKE_TRY(NoteFault(CheckWritable()));
  if (faults_ != nullptr) VYKE_TRY(NoteFault(faults_->Before(PageFaults::kSave, id)));
  return pool().WritePage(id, image);
}

Status Pager::snapshotClosed() {
  return NoteFault(Status(Error(ErrSnapshotClosed)));
}

Status Pager::ReadPage(PageId id, PageSpan out) {
  if (snapshot_of_ != nullptr && snapshot_of_->writer_closed()) return snapshotClosed();
  if (faults_ != nullptr) VYKE_TRY(NoteFault(faults_->Before(PageFaults::kRead, id)));
  return NoteFault(pool().ReadPage(id, out));
}

Result<PageRef> Pager::ViewPage(PageId id) {
  if (snapshot_of_ != nullptr && snapshot_of_->writer_closed()) {
    Status closed = snapshotClosed();
    return std::move(closed).error();
  }
  if (faults_ != nullptr) VYKE_TRY(NoteFault(faults_->Before(PageFaults::kRead, id)));
  Result<PageRef> page = pool().View(id);
  if (!page) noteFailure(page.error());
  return page;
}

void Pager::Prefetch(std::span<const PageId> ids) {
  // A read the test seam would refuse is left to the view, which reports it.
  if (faults_ != nullptr) return;
  pool().Prefetch(ids);
}

bool Pager::editNeedsChecks() const {
  return failed_ || options_.read_only || closed_ || faults_ != nullptr;
}

Status Pager::beforeEdit(PageId id) {
  if (failed_ || options_.read_only || closed_) return NoteFault(notWritable());
  if (faults_ != nullptr) {
    VYKE_TRY(NoteFault(faults_->Before(PageFaults::kRead, id)));
    VYKE_TRY(NoteFault(faults_->Before(PageFaults::kSave, id)));
  }
  return OkStatus();
}

Result<PagePtr> Pager::EditPage(PageId id) {
  if (editNeedsChecks()) VYKE_TRY(beforeEdit(id));
  return NoteFault(pool().Edit(id));
}

Result<PagePtr> Pager::EditPageParts(PageId id) {
  if (editNeedsChecks()) VYKE_TRY(beforeEdit(id));
  Result<PagePtr> page = pool().EditParts(id);
  if (!page) noteFailure(page.error());
  return page;
}

void Pager::NoteChange(PageId id, std::size_t off, std::size_t len) {
  pool().NoteChange(id, off, len);
}

void Pager::NoteChanges(PageId id, std::span<const PageRange> ranges) {
  pool().NoteChanges(id, ranges);
}

Status Pager::PutPage(PageId id, PagePtr image) {
  VYKE_TRY(NoteFault(CheckWritable()));
  if (faults_ != nullptr) VYKE_TRY(NoteFault(faults_->Before(PageFaults::kSave, id)));
  pool().Put(id, std::move(image));
  return OkStatus();
}

bool Pager::HasChanges() const {
  return file_->pool()->dirty_count() > 0 || !(header_ == wal_.committed);
}

Status Pager::Commit() {
  VYKE_TRY(CheckWritable());
  // The spares this transaction allocated are its pages now, not room for its log.
  wal_.spares.erase(wal_.spares.begin(),
                    wal_.spares.begin() + static_cast<std::ptrdiff_t>(spares_taken_));
  spares_taken_ = 0;
  std::vector<DirtyPage> dirty = file_->CollectDirty();
  if (dirty.empty() && header_ == wal_.committed) return OkStatus();
  // Reader processes (process_locks.h): S exclusive says none is live, and keeps new ones out
  // until this commit is home.
  bool alone = true;
  if (Status st = lockByte(platform::kLockReaders, platform::LockMode::kExclusive, false); !st) {
    if (!st.error().Is(platform::ErrLocked)) return Fail(std::move(st).error());
    alone = false;
  }
  WALWriter writer(BeginTxn(), *file_, header_, wal_);
  // The pending log's images first: the new log holds them too, this commit's replacing some.
  for (const auto& [id, img] : pending_) writer.RecordPage(id, img);
  for (DirtyPage& d : dirty) writer.RecordPage(d.PageID, std::move(d.Data));
  // Past the bound the commit writes home all the same: the live readers' states expire first
  // (the counter raised under H), or, without the counter file, the commit waits for them.
  const bool forced = !alone && writer.entry_count() > options_.reader_hold_pages;
  Status st = OkStatus();
  bool header_held = false;
  if (forced) {
    st = lockByte(platform::kLockHeader, platform::LockMode::kExclusive, true);
    header_held = static_cast<bool>(st);
    if (st && !counter_->Raise()) {
      // No counter file: the commit waits for the readers instead, not holding H (they take it
      // while they hold S).
      header_held = false;
      st = lockByte(platform::kLockHeader, platform::LockMode::kUnlock, false);
      if (st) st = lockByte(platform::kLockReaders, platform::LockMode::kExclusive, true);
    }
    if (!st) return Fail(std::move(st).error());
  }
  const bool home = alone || forced;
  if (home && wal_.pending_log.empty()) {
    st = writer.Commit();
  } else {
    st = writer.CommitSwitching(home, /*guard_header=*/!home && options_.lock);
  }
  std::vector<std::pair<PageId, PageRef>> left;
  if (st && !home) left = writer.Images();
  IgnoreError(lockByte(platform::kLockReaders, platform::LockMode::kUnlock, false),
              "a lock not let go of goes with the file");
  if (header_held) {
    IgnoreError(lockByte(platform::kLockHeader, platform::LockMode::kUnlock, false),
                "a lock not let go of goes with the file");
  }
  if (!st) {
    Error e = std::move(st).error();
    if (e.Is(ErrCommittedUnfinished) || e.Is(ErrCommitUncertain)) {
      // The handle fails all the same, but what it reports from now on claims nothing of later
      // changes: they are not committed.
      Fail(Error::Wrap("the database failed after a commit; open it again to go on: " +
                           std::string(e.cause() ? e.cause()->message() : e.message()),
                       e.cause() ? *e.cause() : Error::Msg(std::string(e.message()))));
      return e;
    }
    return Fail(std::move(e));
  }
  settlePending(std::move(left));
  snapshots_->Publish(wal_.spares);  // read transactions that begin from now on see this commit
  pool().Trim();  // the pages just written home are clean and evictable now
  return OkStatus();
}

Status Pager::Discard() {
  if (!closed_ && !failed_ && !options_.read_only) {
    pool().DropAll();
    header_ = wal_.committed;
    header_states_.clear();
    spares_taken_ = 0;
  }
  // Nothing was committed here: a failure to tidy the file is reported as itself.
  Status closed = Close();
  if (!closed && closed.error().Is(ErrCommittedUnfinished) && closed.error().cause() != nullptr) {
    return *closed.error().cause();
  }
  return closed;
}

Status Pager::Close() {
  if (closed_) return failed_ ? Status(*failed_) : OkStatus();
  closed_ = true;
  Status released = OkStatus();
  if (!failed_ && !options_.read_only) {
    // With no reader process live (S exclusive) a pending log goes home first. With readers live
    // it stays in the file (a committed state: the next writable open replays it), and so do the
    // spares; without one pending, the tidying below writes only pages no reader's state names,
    // and the header under H.
    bool alone = true;
    if (Status st = lockByte(platform::kLockReaders, platform::LockMode::kExclusive, false); !st) {
      if (!st.error().Is(platform::ErrLocked)) released = std::move(st);
      alone = false;
    }
    if (released && alone && !wal_.pending_log.empty()) {
      HeaderPage committed = wal_.committed;
      WALWriter writer(0, *file_, committed, wal_);
      for (const auto& [id, img] : pending_) writer.RecordPage(id, img);
      released = writer.WritePendingHome();
      if (released) {
        header_.FirstWALPage = 0;
        header_.LastWALPage = 0;
        settlePending({});
      }
    }
    if (released && !alone && wal_.pending_log.empty()) {
      released = lockByte(platform::kLockHeader, platform::LockMode::kExclusive, true);
    }
    if (released && wal_.pending_log.empty()) {
      // Spares taken by a transaction that never committed are given back with the rest; then
      // the log pages a crash left below them, now at the end.
      released = ReleaseLogPages(*file_, header_, wal_.spares, /*shrink=*/true);
      if (released && opened_writable_ && header_.FirstWALPage == 0) {
        released = ReclaimLogTail(*file_, header_);
      }
      if (released) {
        wal_.spares.clear();
        spares_taken_ = 0;
        wal_.durable = header_;
        wal_.committed = header_;
      }
    }
  }
  Status closed = file_->Close();
  // Nothing reads through a closed store: its memory goes back now, not when the handle dies.
  pool().DropAll();
  if (failed_) return *failed_;
  // Every commit of this handle is in the file by now; what failed is the tidying of the file,
  // which the next writable open finishes.
  const bool writable = !options_.read_only;
  if (!released) return writable ? CommittedUnfinished(std::move(released).error()) : released;
  if (!closed) return writable ? CommittedUnfinished(std::move(closed).error()) : closed;
  return OkStatus();
}

}  // namespace vyke::core
