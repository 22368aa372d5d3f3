// The file seam: every byte vyke reads or writes goes through these interfaces, so tests can swap
// in files that live in memory, fail on the N-th call or lose unsynced writes at a power cut.
//
// Not to be confused with the page store's own file (vyke::core::File), which sits on top of one
// of these and knows about pages, the header page and the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vyke/result.h"

namespace vyke::platform {

// Another handle holds the file's lock (another process, or another open in this process).
inline constexpr ErrorKind ErrLocked{"database is locked"};
// The name a new file was to take exists already (FileSystem::Rename).
inline constexpr ErrorKind ErrExists{"file exists"};
// A positioned read reached the end of the file before filling the buffer.
inline constexpr ErrorKind ErrShortRead{"short read"};
// The file cannot do what was asked of it (File::Map on a file that has no mapping).
inline constexpr ErrorKind ErrNotSupported{"not supported"};

// A read-only view of a file's bytes [0, size) in memory (File::Map). It shares the file's
// contents: a write to the file, by anyone, shows through it, and so does a cut. Touching a byte
// at or past the file's current end is not allowed (on POSIX the process gets SIGBUS), even where
// it lies below `size`. The bytes stay mapped while any copy of `owner` lives, also after the
// file is closed; views into `data` keep a copy of `owner` (an aliasing std::shared_ptr).
struct Mapping {
  const std::byte* data = nullptr;
  std::uint64_t size = 0;
  std::shared_ptr<const void> owner;
};

// The byte-range locks of a database file (one byte each, far past any page the file can hold;
// a lock past the end of a file is allowed and touches none of its bytes). Their protocol is
// described in src/core/storage/process_locks.h.
inline constexpr std::uint64_t kLockWriter = std::uint64_t{1} << 62;  // the one writer
inline constexpr std::uint64_t kLockHeader = kLockWriter + 1;         // header and log guard
inline constexpr std::uint64_t kLockReaders = kLockWriter + 2;        // live reader states

enum class LockMode { kUnlock, kShared, kExclusive };

// An open file. Reads and writes move whole buffers at a byte offset; none of them changes a
// position. Not thread-safe for concurrent use of one object unless the implementation says so.
class File {
 public:
  virtual ~File() = default;

  // Fills all of `out` from `offset`; reading past the end of the file is an error (ErrShortRead).
  virtual Status ReadAt(std::uint64_t offset, std::span<std::byte> out) = 0;
  // Fills the buffers of `outs` in turn from `offset`, as one read of their joined length: the
  // bytes of outs[1] follow those of outs[0] in the file, and so on. Errors as ReadAt; after a
  // failure the buffers' contents are unspecified. The default reads each buffer with ReadAt.
  virtual Status ReadSpansAt(std::uint64_t offset, std::span<const std::span<std::byte>> outs) {
    for (std::span<std::byte> out : outs) {
      if (Status st = ReadAt(offset, out); !st) return st;
      offset += out.size();
    }
    return OkStatus();
  }
  // Writes all of `data` at `offset`, extending the file when needed (a gap reads as zeros).
  virtual Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) = 0;
  // Writes the buffers of `datas` in turn from `offset`, as one write of their joined length.
  // Errors as WriteAt; after a failure any part of the bytes may have been written, and none is
  // durable before a Sync, as for the same writes made one buffer at a time. The default writes
  // each buffer with WriteAt, in order.
  virtual Status WriteSpansAt(std::uint64_t offset,
                              std::span<const std::span<const std::byte>> datas) {
    for (std::span<const std::byte> data : datas) {
      if (Status st = WriteAt(offset, data); !st) return st;
      offset += data.size();
    }
    return OkStatus();
  }
  virtual Result<std::uint64_t> Size() = 0;
  // Cuts the file to `size` bytes (or extends it with zeros). Whether the new length survives a
  // crash before the next Sync is up to the file system; callers that depend on the bytes past
  // `size` being gone must not rely on it, and vyke only cuts off pages no durable header names.
  virtual Status Truncate(std::uint64_t size) = 0;
  // Forces the written data to stable storage; writes before a successful Sync survive a crash.
  virtual Status Sync() = 0;
  // Maps the file's first `length` bytes (at least 1) read-only into memory, shared with the file
  // (see Mapping); the mapping may cover fewer bytes than asked (its `size`) but never more.
  // `length` may pass the file's end: the mapping then reserves room for the file to grow into.
  // A file that cannot be mapped fails with ErrNotSupported (the default); callers then read
  // with ReadAt.
  virtual Result<Mapping> Map(std::uint64_t length) {
    (void)length;
    return Error(ErrNotSupported, "map: not supported by this file");
  }
  // Closes the file and releases its lock. Further calls fail. The destructor closes too.
  virtual Status Close() = 0;
  // Takes (shared or exclusive) or drops this open's lock on the byte at `offset`. Locks belong
  // to the open, not the process: two opens conflict even inside one process, and a lock taken
  // again by its holder is converted. A conflicting lock fails with ErrLocked unless `wait`, which
  // waits for it to go. Every lock goes with Close, and with the process.
  virtual Status LockByte(std::uint64_t offset, LockMode mode, bool wait) {
    return Error::Msg("byte-range locks are not supported by this file");
  }
};

struct OpenOptions {
  // Open without write access; the file must exist.
  bool read_only = false;
  // Take the writer's lock (kLockWriter, exclusive) for a writable open; a read-only open takes
  // nothing here (readers take their locks with LockByte). A conflicting lock held by anyone
  // (this process included) fails the open with ErrLocked.
  bool lock = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` for reading and writing, creating it with mode 0644 when absent (unless
  // `options.read_only`, which needs an existing file).
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, OpenOptions options) = 0;
  Result<std::unique_ptr<File>> Open(const std::string& path) { return Open(path, OpenOptions{}); }
  virtual Status Remove(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // Gives the file `from` the name `to` in one step, never replacing a file: when `to` exists
  // it fails with ErrExists and changes nothing. The new name is durable after SyncDir(to).
  virtual Status Rename(const std::string& from, const std::string& to) {
    return Error::Msg("rename " + from + ": not supported by this file system");
  }
  // Forces the directory holding `path` to stable storage, so that a file created there survives
  // a crash; a file's own Sync makes its bytes durable, not its name.
  virtual Status SyncDir(const std::string& path) = 0;
};

// The operating system's file system: pread/pwrite/fdatasync, fsync of the parent directory for
// SyncDir, renameat2 without replacing (a hard link and unlink where the file system lacks it)
// for Rename, and open-file-description locks
// (fcntl F_OFD_SETLK), which conflict even between two opens inside one process and are released
// when the file is closed or the process exits.
FileSystem& PosixFileSystem();

}  // namespace vyke::platform
