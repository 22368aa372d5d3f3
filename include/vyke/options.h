// How a database is opened: the engine's options and their defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vyke::platform {
class FileSystem;  // vyke/platform/file.h
class Clock;       // vyke/platform/clock.h
}  // namespace vyke::platform

namespace vyke::core {

// Pages the cache keeps (16 KiB each: 24 MiB). Dirty pages beyond it stay until a commit; the
// dirty threshold bounds them.
inline constexpr std::size_t DefaultBufferPoolCapacity = 1536;
// Dirty pages in the cache at which a commit runs (when the running operation ends); 0 or less:
// never.
inline constexpr int DefaultDirtyThreshold = 2000;
// Bytes of the file's old contents kept in memory for live read transactions (DB::BeginRead);
// beyond them the writer keeps them in a file beside the database (its path plus "-keep").
inline constexpr std::size_t DefaultReadKeepMemory = std::size_t{32} << 20;
// Bytes kept for read transactions in all (memory and that file) past which the oldest expire.
inline constexpr std::uint64_t DefaultReadKeepLimit = std::uint64_t{2} << 30;
// Changed pages a write transaction may hold in memory (16 KiB each: 128 MiB): nothing of an
// open transaction reaches the file before its commit, so its pages stay in the cache.
inline constexpr int DefaultTxnPageLimit = 8192;
// Delay of the automatic commit after the last write (DB::SetAutoCommitDelay changes it).
inline constexpr std::chrono::nanoseconds DefaultAutoCommitDelay = std::chrono::seconds(1);
// The latest the automatic commit runs after the first write it has not committed: writes that
// never pause for the delay above still become durable this long after they began.
inline constexpr std::chrono::nanoseconds DefaultAutoCommitMaxDelay = std::chrono::seconds(5);

// The default of DBOptions::reader_hold_pages (16 MiB of pages).
inline constexpr std::size_t DefaultReaderHoldPages = 1024;

struct DBOptions {
  // Never write the file: a pending committed log is replayed into the cache only; tables can
  // be found and read; writes and commits fail with ErrReadOnly.
  bool read_only = false;
  platform::FileSystem* fs = nullptr;  // null: the operating system's; must outlive the database
  platform::Clock* clock = nullptr;    // null: the system clock; must outlive the database
  // Pages the cache keeps; clean pages beyond it are evicted, least recently used first.
  std::size_t cache_capacity = DefaultBufferPoolCapacity;
  int dirty_threshold = DefaultDirtyThreshold;
  // The automatic commit runs its delay after the last write, and at the latest this long after
  // the first write since the last commit; 0 or less: no bound (a pause in the writes only).
  // Nothing of it runs while the delay is off.
  std::chrono::nanoseconds auto_commit_max_delay = DefaultAutoCommitMaxDelay;
  // What a live read transaction costs the writer: the bytes its commits replace are kept for
  // it, in memory up to read_keep_memory, then in the file "<path>-keep" (removed when nothing
  // in it is needed). Only when the kept bytes pass read_keep_limit (0: no limit) does the
  // oldest read transaction expire (core::ErrSnapshotExpired).
  std::size_t read_keep_memory = DefaultReadKeepMemory;
  std::uint64_t read_keep_limit = DefaultReadKeepLimit;
  // Pages a commit may leave unwritten home while reader processes hold older states (the
  // committed log stays in the file and its pages stay in this handle's cache). Past it the
  // writer writes home anyway and the reader processes whose states that overwrites expire
  // (ErrSnapshotExpired) at their next read of the file. Each commit meanwhile rewrites the
  // pending pages in its log, so the bound also bounds what a commit writes.
  std::size_t reader_hold_pages = DefaultReaderHoldPages;
  // How long a writable open waits for another handle (in any process) to let go of the file
  // before it fails with platform::ErrLocked ("database is locked"); 0: it fails at once.
  std::chrono::milliseconds lock_wait{0};
  // Changed pages in the cache past which an operation inside a write transaction fails with
  // ErrTxnTooLarge (and is undone); 0 or less: no limit.
  int txn_page_limit = DefaultTxnPageLimit;
  // Read clean pages straight from a read-only mapping of the file instead of copying them into
  // the cache, where the file can be mapped. Off: every page read is a copy. A file that another
  // program may cut while it is open needs it off: a mapped page the file no longer holds stops
  // the process (SIGBUS) instead of failing a read. The environment variable VYKE_NO_MMAP=1 turns
  // it off for every database of the process.
  bool map_pages = true;
};

}  // namespace vyke::core
