// Snapshots of the database file for readers on other threads.
//
// The writer's file goes through a versioned file: before the first write to a 4 KiB block in a
// generation (the writes between two published commits), it keeps the block's old bytes for the
// live snapshots that may still read them. A snapshot is the file as it stood when the last
// published commit ended; reading it takes the kept bytes where a later write changed the file,
// and the file itself elsewhere. Readers never see a byte of a later commit, and they never hold
// the writer back: a write waits only for reads in flight at that instant (one pread).
//
// Between commits the writer does not write the file (the cache evicts clean pages only), so the
// file at a publish is exactly a committed state; a pending committed log in it is replayed by the
// reader's read-only open, as at any read-only open.
//
// Pages no state names are not kept: the writer's spare log pages at a publish (the pages its
// next logs and new data take) hold nothing that state's readers read, so a block of a page
// that every live snapshot's state, and the published one, leaves unnamed is written without
// keeping its old bytes. A copy of a snapshot (a backup) gives those pages back instead of
// reading them (SnapshotLease::spares).
//
// Space, not errors: kept bytes live in memory up to `memory_bytes`, then in a spill file beside
// the database (through the file seam; created on the first spill, removed once nothing in it is
// needed and when the writer closes). A live snapshot costs the writer that space and one read
// of each block it replaces, never an error. Only past `limit_bytes` (memory and spill file
// together) do the oldest snapshots expire, oldest first, until the bytes they alone need are
// released; an expired snapshot's reads fail with ErrSnapshotExpired (never a wrong byte). A
// spill that fails (a full disk) is treated as the limit: the writer never fails for a reader.
// While no snapshot is live, a commit keeps what it replaces in memory only (for a reader that
// begins during it); past the memory bound such a reader waits for the commit to publish.
//
// Shared images: readers take whole pages through ViewPage, which answers from one bounded cache
// of committed page images for all snapshots. An image read from the file itself (no later write
// replaced any of its blocks, so the file still holds that state's bytes) is the page of every
// generation from the reader's on, until the writer's first write to the page, which closes its
// range at the published generation (before writing, under the same lock that reads take). Only
// such images are cached; one put together from kept bytes is the reader's alone. A snapshot
// takes an image only when its generation lies in the image's range, so it never sees a byte of
// a later commit, and a read transaction that begins after a commit that changed nothing of its
// path (header, directory, tree pages) reads no file at all.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/page/page.h"
#include "core/pool/page_map.h"
#include "vyke/errors.h"
#include "vyke/platform/file.h"
#include "vyke/result.h"

namespace vyke::core {

class SnapshotStore;

// One live snapshot: its generation and size. Releasing the last reference ends it.
class SnapshotLease {
 public:
  SnapshotLease(std::shared_ptr<SnapshotStore> store, std::uint64_t gen, std::uint64_t size,
                std::shared_ptr<const std::vector<std::uint32_t>> spares)
      : store_(std::move(store)), gen_(gen), size_(size), spares_(std::move(spares)) {}
  ~SnapshotLease();
  SnapshotLease(const SnapshotLease&) = delete;
  SnapshotLease& operator=(const SnapshotLease&) = delete;

  SnapshotStore& store() const { return *store_; }
  std::uint64_t gen() const { return gen_; }
  std::uint64_t size() const { return size_; }
  // The pages of the snapshot's file that its state does not name (the writer's spare log
  // pages at that publish): a copy of the file gives them back as the writer's Close would.
  const std::vector<std::uint32_t>& spares() const { return *spares_; }

 private:
  friend class SnapshotStore;
  std::shared_ptr<SnapshotStore> store_;
  std::uint64_t gen_;
  std::uint64_t size_;
  std::shared_ptr<const std::vector<std::uint32_t>> spares_;
  // Set under the store's mutex; read without it by ViewPage's answers from the shared images.
  std::atomic<bool> expired_{false};
};

class SnapshotStore : public std::enable_shared_from_this<SnapshotStore> {
 public:
  static constexpr std::uint64_t kBlock = 4096;

  // `limit_bytes` 0: no limit. Without `spill_fs` the kept bytes stay in memory, and the memory
  // bound is the limit too. `shared_pages`: the page images the shared cache keeps (ViewPage;
  // 0: none are kept, every ViewPage reads).
  SnapshotStore(std::size_t memory_bytes, std::uint64_t limit_bytes,
                platform::FileSystem* spill_fs = nullptr, std::string spill_path = {},
                std::size_t shared_pages = 0);
  ~SnapshotStore();

  // Wraps the writer's file; the store reads it for snapshots until the wrapper closes.
  Result<std::unique_ptr<platform::File>> Wrap(std::unique_ptr<platform::File> file);

  // The file now holds a committed state (a commit, or an open, has ended): new snapshots see it.
  // `spares`: the pages of the file that state does not name (SnapshotLease::spares).
  void Publish(std::vector<std::uint32_t> spares = {});
  // The writer failed between publishes: the file may hold a half-written commit, so no new
  // snapshot can start (live ones keep reading what was kept for them).
  void WriterFailed();

  // A snapshot of the last published state. Waits only while a commit writes the file without
  // keeping its old bytes (the file never had a reader before, or the kept bytes reached the
  // bound), until that commit publishes.
  Result<std::shared_ptr<SnapshotLease>> Begin();

  // Reads `out` at `offset` as the file stood at `lease`'s publish.
  Status Read(const SnapshotLease& lease, std::uint64_t offset, std::span<std::byte> out);
  // Page `id` as it stood at `lease`'s publish (id 0: the header, in the image's first 4096
  // bytes), as an image shared with other snapshots (see "Shared images" above): nobody changes
  // it (a cache that edits pages copies one it does not hold alone). Fails as Read does, also
  // when the shared cache holds the page: ErrSnapshotExpired, ErrSnapshotClosed.
  Result<PagePtr> ViewPage(const SnapshotLease& lease, std::uint32_t id);

  // True once the writer's file closed: a snapshot's reads fail from then on, also those its
  // reader's cache could answer (the reader checks this before each page it reads).
  bool writer_closed() const { return writer_closed_.load(std::memory_order_acquire); }

  // For tests and the documentation of the bound: kept bytes in all, those in the spill file.
  std::size_t RetainedBytes() const;
  std::size_t SpilledBytes() const;
  std::size_t LiveSnapshots() const;
  // Page images the shared cache holds now.
  std::size_t SharedPages() const;

 private:
  friend class SnapshotLease;
  friend class VersionedFile;

  struct Kept {
    std::uint64_t gen;                  // the generation whose first write replaced these bytes
    std::uint32_t len;                  // the block's length (shorter at the file's end)
    std::unique_ptr<std::byte[]> mem;   // the block as it was; null when it is in the spill file
    std::uint64_t slot = 0;             // its slot in the spill file (offset slot * kBlock)
  };

  // Writer side; the caller holds mu_ exclusively. Keeps the old bytes of every block that
  // [offset, offset + length) touches for the first time in this generation and that a live
  // snapshot may read; expires the oldest snapshots while the kept bytes exceed the bound.
  Status keepBefore(std::uint64_t offset, std::uint64_t length);
  void noteWritten(std::uint64_t end) {
    if (end > size_) size_ = end;
  }
  void release(SnapshotLease& lease);
  void expireOldest();
  // Drops the kept bytes that no live snapshot reads.
  void dropUnneeded();
  void dropKept(Kept& k);
  // Everything kept goes; a reader beginning now waits for this generation's publish.
  void dropAll();
  std::uint64_t maxLiveSize() const;
  // Writes `blocks` (each kBlock long but the last) to fresh slots of the spill file, opening it
  // on first use; sets each Kept's slot.
  Status spill(std::span<Kept*> kept, const std::byte* bytes);
  // Closes and removes the spill file (nothing in it is needed).
  void closeSpill();
  bool overLimit() const { return limit_ != 0 && kept_bytes_ > limit_; }
  // Read with mu_ held (shared or exclusive); `from_file`: no kept block served any byte.
  Status readLocked(const SnapshotLease& lease, std::uint64_t offset, std::span<std::byte> out,
                    bool& from_file);
  // Writer side, mu_ held exclusively, before [offset, offset + length) is written or cut off:
  // the shared images of the pages it touches stop at the published generation.
  void closeSharedRanges(std::uint64_t offset, std::uint64_t length);
  // Caches `image` of page `id`, read from the file at generation `gen`; mu_ held (shared).
  void shareImage(std::uint32_t id, std::uint64_t gen, const PagePtr& image);
  // The pages whose old bytes no snapshot reads: those that neither a live snapshot's state nor
  // the published one (while a snapshot may still begin at it) names. Recomputed when stale.
  const std::vector<std::uint32_t>& unread();

  mutable std::shared_mutex mu_;
  std::condition_variable_any published_cv_;
  platform::File* file_ = nullptr;  // the writer's file, null once it closed
  std::atomic<bool> writer_closed_{false};
  bool writer_failed_ = false;
  std::uint64_t size_ = 0;          // the file's current size
  std::uint64_t published_gen_ = 0;
  std::uint64_t published_size_ = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> published_spares_ =
      std::make_shared<const std::vector<std::uint32_t>>();
  bool unkept_writes_ = false;      // this generation wrote blocks without keeping them
  // Once a snapshot has begun, commits keep what they replace even while none is live, so that
  // a reader beginning during a commit need not wait for it (until the bound is reached).
  bool readers_seen_ = false;
  std::uint64_t expired_below_ = 0;
  struct Live {
    std::vector<SnapshotLease*> leases;  // unexpired, of this generation
    std::uint64_t size = 0;              // the file's size at that publish
    std::shared_ptr<const std::vector<std::uint32_t>> spares;  // sorted
  };
  std::map<std::uint64_t, Live> live_;  // unexpired snapshots by generation, oldest first
  std::unordered_map<std::uint64_t, std::vector<Kept>> kept_;  // by block, oldest first
  std::size_t kept_bytes_ = 0;   // in memory and in the spill file
  std::size_t mem_bytes_ = 0;    // in memory
  std::size_t memory_;
  std::uint64_t limit_;
  platform::FileSystem* spill_fs_;
  std::string spill_path_;
  std::unique_ptr<platform::File> spill_;  // open while it holds kept bytes
  std::vector<std::uint64_t> free_slots_;
  std::uint64_t spill_slots_ = 0;          // slots the spill file has
  std::size_t spill_bytes_ = 0;
  std::vector<std::byte> scratch_;         // the old bytes of one write, read at once
  std::vector<std::uint64_t> need_;        // keepBefore's blocks to keep
  std::vector<std::uint32_t> unread_;      // unread()'s answer, sorted
  bool unread_stale_ = true;

  // The shared images. An image is the page of generations [from, until]; kOpen: no write has
  // replaced it yet. Eviction gives each image a second chance (used since the hand last passed).
  // Pages are spread over shards by id, so that readers on several threads rarely meet on a lock.
  static constexpr std::uint64_t kOpen = ~std::uint64_t{0};
  static constexpr std::size_t kShards = 16;
  struct Shared {
    PagePtr image;
    std::uint64_t from = 0;
    std::uint64_t until = 0;
    bool used = false;
  };
  struct Shard {
    // Guards the shard. Taken alone by a snapshot's lookup, and after mu_ by those that change
    // the images (a reader caching one, the writer closing ranges); held only for a lookup or an
    // insertion, never during file I/O.
    mutable std::mutex mu;
    PageMap<Shared> images;
    std::vector<std::uint32_t> ring;  // its pages in eviction order, hand the next looked at
    std::size_t hand = 0;
    std::size_t capacity = 0;  // the images it keeps at most
  };
  Shard& shardOf(std::uint32_t id) { return shards_[id % kShards]; }
  std::size_t shared_capacity_;  // images in all shards; 0: none are kept
  std::array<Shard, kShards> shards_;
};

// A file system that opens the snapshot of `lease` (whatever path it is given): read-only, no
// lock, reads through the store. The files it opens keep the lease alive.
class SnapshotFileSystem : public platform::FileSystem {
 public:
  explicit SnapshotFileSystem(std::shared_ptr<SnapshotLease> lease) : lease_(std::move(lease)) {}
  Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                               platform::OpenOptions options) override;
  Status Remove(const std::string& path) override;
  bool Exists(const std::string& path) override { return true; }
  Status SyncDir(const std::string& path) override;

 private:
  std::shared_ptr<SnapshotLease> lease_;
};

}  // namespace vyke::core
