// DB::Backup: a copy of one commit, written beside a running writer.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"

namespace vyke::core {
namespace {

// Bytes per read of the source and write of the copy.
constexpr std::uint64_t kBackupChunk = std::uint64_t{1} << 20;

// Makes the copy at `tmp` a file of its own: recovers a pending committed log (a read-only
// source's), then gives back the source's spare pages and the log pages at its end, as the
// writer's Close would, so that the copy checks clean and holds no page nothing names.
Status Settle(platform::FileSystem& fs, const std::string& tmp,
              const std::vector<PageId>& spares) {
  PagerOptions po;
  po.cache_capacity = 64;
  po.read_keep_memory = 0;
  VYKE_ASSIGN_OR_RETURN(auto pager, Pager::Open(fs, tmp, po));
  pager->AdoptSpares(spares);
  return pager->Close();
}

}  // namespace

Status DB::Backup(const std::string& path, const BackupProgress& progress) {
  platform::FileSystem& fs = other_fs_ ? *other_fs_ : platform::PosixFileSystem();
  if (fs.Exists(path)) {
    return Error(platform::ErrExists, "backup " + path + ": the file exists; nothing was written");
  }
  // The source: a snapshot of the last commit (this read transaction's own), or a read-only
  // handle's file (read inside an operation, so that nothing else uses the handle meanwhile).
  std::shared_ptr<SnapshotLease> lease = lease_;
  std::optional<OpScope> scope;
  std::uint64_t size = 0;
  std::vector<PageId> spares;
  if (!options_.read_only) {
    VYKE_ASSIGN_OR_RETURN(lease, pager_->snapshots()->Begin());
  }
  if (lease) {
    size = lease->size();
    spares = lease->spares();
  } else {
    scope.emplace(this);
    if (closed_) return Error(ErrDBClosed);
    VYKE_ASSIGN_OR_RETURN(size, pager_->file().Size());
    // The handle's state is the file's home pages below its header's count plus the log it
    // replayed into its cache; a writer process may meanwhile write logs past the count and on
    // pages that state does not name, and the header. So the copy takes the home pages below
    // the count and then this state's header and replayed pages over them.
    size = std::min(size, PageOffset(pager_->header().NextFreePage));
  }
  auto read = [&](std::uint64_t at, std::span<std::byte> out) -> Status {
    if (lease) return lease->store().Read(*lease, at, out);
    return pager_->file().raw().ReadAt(at, out);
  };

  const std::string tmp = path + ".tmp";
  bool renamed = false;  // `path` is the copy's (Rename never replaces a file)
  auto copy = [&]() -> Status {
    {
      VYKE_ASSIGN_OR_RETURN(auto out, fs.Open(tmp, {}));
      VYKE_TRY(out->Truncate(0));
      std::vector<std::byte> buf(static_cast<std::size_t>(std::min(kBackupChunk, size)));
      for (std::uint64_t at = 0; at < size;) {
        const std::uint64_t n = std::min<std::uint64_t>(buf.size(), size - at);
        std::span<std::byte> chunk(buf.data(), static_cast<std::size_t>(n));
        VYKE_TRY(read(at, chunk));
        VYKE_TRY(out->WriteAt(at, chunk));
        at += n;
        if (progress) progress(at, size);
      }
      if (!lease) {
        HeaderPage h = pager_->header();
        h.FirstWALPage = 0;
        h.LastWALPage = 0;
        HeaderImage image = h.marshalHeader();
        VYKE_TRY(out->WriteAt(0, image));
        for (PageId id : pager_->replayed_pages()) {
          VYKE_ASSIGN_OR_RETURN(PageRef page, pager_->ViewPage(id));
          VYKE_TRY(out->WriteAt(PageOffset(id), *page));
        }
      }
      VYKE_TRY(out->Sync());
      VYKE_TRY(out->Close());
    }
    lease.reset();  // the writer keeps nothing more for the copy
    scope.reset();
    VYKE_TRY(Settle(fs, tmp, spares));
    VYKE_TRY(fs.Rename(tmp, path));
    renamed = true;
    return fs.SyncDir(path);
  };
  Status st = copy();
  if (!st) {
    // A copy whose name may not be durable is no backup either: it goes too.
    const std::string& left = renamed ? path : tmp;
    if (fs.Exists(left)) IgnoreError(fs.Remove(left), "the copy's own error is the one to report");
    Error cause = std::move(st).error();
    std::string msg = "backup " + path + ": " + std::string(cause.message());
    return Error::Wrap(std::move(msg), std::move(cause));
  }
  return OkStatus();
}

}  // namespace vyke::core
