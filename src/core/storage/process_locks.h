// Reader processes beside one writer process: the locks on the database file and the counter
// file beside it.
//
// Any number of processes may open a database read-only while one process has it open for
// writing. A read-only handle reads one committed state for its life: the last commit that had
// ended when it opened (its read transactions, DB::BeginRead, open the file again and hold the
// latest commit). Never a mix of two commits, never a state older than one it saw before.
//
// Locks: open-file-description byte locks (fcntl F_OFD_SETLK / F_OFD_SETLKW) on three bytes far
// past any page (platform/file.h), which need a file system that has them: local Linux file
// systems do; some network file systems do not, and there every open that locks (any writable
// open, any read-only open of the tool) fails with the system's words. They go with the process
// (a SIGKILL included), so no lock outlives its holder.
//   W  (kLockWriter)  exclusive by the writer for its whole life: a second writer, in any
//      process, fails with "database is locked" (DBOptions::lock_wait retries it).
//   S  (kLockReaders) shared by each read-only handle for its life; the writer tries it
//      exclusive, without waiting, at each commit and holds it to the commit's end.
//   H  (kLockHeader)  guards offset 0 and the pending log: shared by a reader while it reads the
//      counter, the header and the log the header names; exclusive by the writer while it writes
//      and syncs the header when readers may be live, and for a whole write home that readers
//      cannot wait out (below). A writer that cannot create the counter file waits for S
//      exclusive instead, without holding H.
//
// Commit (wal.cc has the steps): when S exclusive is had, no reader is live and none can start
// (a reader takes S before H), so the commit writes home as it always did. When it is not had,
// the commit leaves its log pending: the log is written whole, with its committed mark, on pages
// no reader's state names (spares, or fresh pages past the end; never the free chain, which a
// check reads, and never the pending log's own pages), synced, and only then, under H, does the
// header switch to it (synced before H is let go). Home pages stay as they were, so every
// reader's state (home pages plus the log its header named, read into its cache at open) stays
// whole. Each such log holds every page the pending log held plus the commit's own (the header
// can name one log), and the writer keeps those images in its cache, pinned: the file's home
// positions do not hold them. The first commit that has S exclusive writes them all home.
//
// The bound: past DBOptions::reader_hold_pages pending pages, the writer writes home anyway. It
// takes H exclusive (waiting only for readers that are reading a header), raises the counter in
// `<path>-shm`, writes home and clears the log, and lets go of H. A reader reads the counter
// under H when it opens and again after every read of the database file; a changed counter fails
// that read with ErrSnapshotExpired, so a reader that raced the write home never returns its
// bytes. A reader that opens after the write home reads the new counter under H, after the write
// home is over. A writable open that finds a pending log with readers live replays it the same
// way (counter raised first, under H).
//
// The counter file holds nothing else and never the only copy of anything: 8 bytes, the writer's
// count of forced writes home, little-endian at offset 0, created by the first forced write home
// (readers never create it, so a file that never had one gets none); a short one counts as 0. A
// reader that found none checks after each read of the database file that there still is none,
// and expires once there is. It is never removed: a reader holding it open would miss the raises
// of a new one; removing it by hand while processes use the database defeats the expiry. A reader
// that finds it but cannot open it holds W shared instead, as read-only opens always did.
//
// Crashes: a killed writer loses its locks; the file holds the last commit (pending or not), and
// the next writer recovers it as any file. A killed reader loses its S, and the writer's next
// commit writes home. The counter only grows while a writer lives; a new writer reads it and goes
// on from there. Nothing a crash leaves in the counter file makes a reader read wrongly: at worst
// it expires.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vyke/platform/file.h"
#include "vyke/result.h"

namespace vyke::core {

// The counter file's path for the database at `path`.
std::string CounterPath(const std::string& path);

// The writer's side of the counter. The file is opened (or created) at the first raise: a writer
// that never meets a reader never touches it.
class WriteHomeCounter {
 public:
  WriteHomeCounter(platform::FileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {}
  // Raises the counter: every reader state begun before expires at its next read of the file.
  // Fails when the file cannot be opened or written (the caller then waits for the readers).
  Status Raise();

 private:
  platform::FileSystem& fs_;
  std::string path_;
  std::unique_ptr<platform::File> f_;
  std::uint64_t value_ = 0;
};

// A read-only open of a database file beside a possible writer process: holds S shared for its
// life and checks the counter after every read once armed.
class ReaderFile : public platform::File {
 public:
  // Wraps `base` (the database file opened read-only) and takes S shared, waiting while a writer
  // commits.
  static Result<std::unique_ptr<ReaderFile>> Make(std::unique_ptr<platform::File> base,
                                                  platform::FileSystem& fs,
                                                  const std::string& path);
  // Takes H shared (waiting while the writer writes the header) and reads the counter; every
  // read from then on fails with ErrSnapshotExpired once the counter differs (or, when there
  // was no counter file, once there is one). A counter file that exists but cannot be opened:
  // W shared instead (ErrLocked when a writer holds it). Unguard lets go of H.
  Status GuardAndArm();
  Status Unguard();

  Status ReadAt(std::uint64_t offset, std::span<std::byte> out) override;
  Status ReadSpansAt(std::uint64_t offset, std::span<const std::span<std::byte>> outs) override;
  Status WriteAt(std::uint64_t, std::span<const std::byte>) override;
  Result<std::uint64_t> Size() override { return base_->Size(); }
  Status Truncate(std::uint64_t) override;
  Status Sync() override { return OkStatus(); }
  Status Close() override;
  Status LockByte(std::uint64_t offset, platform::LockMode mode, bool wait) override {
    return base_->LockByte(offset, mode, wait);
  }

 private:
  ReaderFile(std::unique_ptr<platform::File> base, platform::FileSystem& fs, std::string path)
      : base_(std::move(base)), fs_(fs), path_(std::move(path)) {}
  Result<std::uint64_t> readCounter();
  // After a read: the counter as it was when armed, or ErrSnapshotExpired.
  Status checkCounter();

  std::unique_ptr<platform::File> base_;
  platform::FileSystem& fs_;
  std::unique_ptr<platform::File> counter_;  // null: no counter file when armed
  std::string path_;
  bool writer_held_ = false;  // W shared instead of the counter
  bool armed_ = false;
  std::uint64_t armed_value_ = 0;
};

}  // namespace vyke::core
