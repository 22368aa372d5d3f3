// Test doubles of the file seam.
//
// MemFileSystem: files in memory, for fast tests. FaultFileSystem: wraps another file system and
// fails the N-th read, write or sync (a directory sync counts as a sync, a truncate as a write;
// once, or from then on).
// CrashFileSystem: keeps each file's durable image plus the writes since its last sync, and the
// files created since their directory was last synced; a power cut after the k-th write or sync
// freezes it, and Restart builds the post-crash files by keeping, dropping or tearing (per
// 512- or 4096-byte sector) each unsynced write; the name of a file created since its directory
// was last synced is an unsynced write too, kept or dropped (then the file is gone) by the same
// policy. A truncate is durable at once (and cuts the unsynced writes too); it counts as a write.
// A CrashObserver, when set, sees every write and sync before it is applied (the write-order
// check in support/write_order.h is one).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/util/bytes.h"
#include "vyke/platform/file.h"

namespace vyke::testing {

inline constexpr ErrorKind ErrInjected{"injected I/O error"};
inline constexpr ErrorKind ErrPowerCut{"power cut"};

// Lock bookkeeping shared by the in-memory doubles: one per path. Byte locks by offset, each
// held exclusively by one open or shared by several (an open is its file object), as the
// system's open-file-description locks are.
struct MemLockState {
  struct Byte {
    const void* exclusive = nullptr;
    std::multiset<const void*> shared;
  };
  std::map<std::uint64_t, Byte> bytes;
};

// The mappings (File::Map) of one in-memory file: each is a block of memory of its own that
// every later write and cut of the file is copied into, as a shared mapping shows them. A block
// covers at most the length asked, and at most twice the file's size at the time of the map (so
// a file that grows past it is mapped again by its user); bytes past the file's end read as
// zeros (where a real mapping would fault). Blocks no one holds any more are forgotten.
class MemMaps {
 public:
  Result<platform::Mapping> Map(const core::Bytes& data, std::uint64_t length);
  void Write(std::uint64_t offset, std::span<const std::byte> data);
  // The file now holds `data` (a cut, or new contents).
  void Reset(const core::Bytes& data);

 private:
  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    std::uint64_t size = 0;
  };
  std::vector<std::weak_ptr<Block>> blocks_;
};

class MemFileSystem : public platform::FileSystem {
 public:
  using platform::FileSystem::Open;
  Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                               platform::OpenOptions options) override;
  Status Remove(const std::string& path) override;
  bool Exists(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status SyncDir(const std::string& path) override;
  // Directory syncs so far.
  int dir_syncs();

  // The file's current bytes (empty when absent); SetBytes creates or replaces the file.
  core::Bytes Contents(const std::string& path);
  void SetBytes(const std::string& path, core::Bytes bytes);

  struct Node {
    core::Bytes data;
    MemLockState lock;
    MemMaps maps;
  };

 private:
  std::mutex mu_;  // guards files_ and every node's bytes and locks
  std::map<std::string, std::shared_ptr<Node>> files_;
  int dir_syncs_ = 0;
  friend class MemFile;
};

// Which operations a FaultFileSystem fails.
enum class FaultOp { kRead, kWrite, kSync };

class FaultFileSystem : public platform::FileSystem {
 public:
  explicit FaultFileSystem(platform::FileSystem& base) : base_(base) {}

  // Fails the n-th operation of kind `op` counted from now (n >= 1), with ErrInjected; with
  // `sticky` every later one of that kind fails too. Replaces any earlier arming.
  void FailAt(FaultOp op, int n, bool sticky = false);
  void Disarm();
  // The words the injected errors end with, as the system's would ("No space left on device");
  // by default "injected I/O error".
  void SetWords(std::string words);
  // Operations of each kind since the last FailAt/Disarm/ResetCounts.
  int count(FaultOp op) const;
  bool fired() const;

  using platform::FileSystem::Open;
  Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                               platform::OpenOptions options) override;
  // With FailRemoves(true) every Remove fails (with the words), and nothing is removed.
  void FailRemoves(bool fail) { fail_removes_ = fail; }
  Status Remove(const std::string& path) override {
    if (fail_removes_) return Error(ErrInjected, "remove " + path + " (injected): " + words_);
    return base_.Remove(path);
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  // Counts as a write.
  Status Rename(const std::string& from, const std::string& to) override;
  Status SyncDir(const std::string& path) override;

  // Called by the files it opened: counts the operation and returns the injected error when due.
  Status Check(FaultOp op);

 private:
  platform::FileSystem& base_;
  mutable std::mutex mu_;
  int counts_[3] = {0, 0, 0};
  bool armed_ = false;
  FaultOp op_ = FaultOp::kRead;
  int n_ = 0;
  bool sticky_ = false;
  bool fired_ = false;
  std::string words_ = "injected I/O error";
  bool fail_removes_ = false;
};

// How Restart treats the writes that were not synced at the power cut.
enum class CrashPolicy {
  kKeepAll,  // every unsynced write reached the disk
  kDropAll,  // none did
  kTear,     // each one kept, dropped or torn (each 512-byte sector it touches old or new), and
             // each unsynced name kept or dropped, seeded
  kSubset,   // each one kept or dropped whole, and each unsynced name too, seeded
  kTear4K,   // as kTear with 4096-byte sectors (a disk whose atomic unit is a 4 KiB block)
};

struct CrashNode;

// Sees the writes and syncs of a CrashFileSystem before they are applied; `node` is the file's
// state up to then. Called with the file system's lock held: must not call back into it.
class CrashObserver {
 public:
  virtual ~CrashObserver() = default;
  virtual void BeforeWrite(const std::string& path, const CrashNode& node, std::uint64_t offset,
                           std::span<const std::byte> data) = 0;
  virtual void BeforeSync(const std::string& path, const CrashNode& node) = 0;
};

struct CrashWrite {
  std::uint64_t offset;
  core::Bytes data;
};
struct CrashNode {
  core::Bytes durable;
  core::Bytes current;
  std::vector<CrashWrite> pending;  // since the last sync, oldest first
  MemLockState lock;
  MemMaps maps;
};

class CrashFileSystem : public platform::FileSystem {
 public:
  static constexpr std::size_t kSector = 512;
  static constexpr std::size_t kSector4K = 4096;

  // After the k-th write, truncate or sync (counted over all files from the last Restart, k >= 1)
  // the power is cut: that operation completes, every later one fails with ErrPowerCut. 0 = never.
  void CutAfter(std::int64_t k);
  // Writes plus syncs since the last Restart (or construction).
  std::int64_t events() const;
  bool is_cut() const;

  // Builds each file's post-crash image from its durable image and unsynced writes, makes it the
  // durable state and powers up again. Files opened before stay dead (every call fails) and
  // their locks are gone.
  void Restart(CrashPolicy policy, std::uint64_t seed);

  // The bytes a reader sees now (durable plus unsynced writes), and the durable bytes alone.
  core::Bytes Current(const std::string& path);
  core::Bytes Durable(const std::string& path);
  // Sets a file's durable content (no pending writes).
  void SetBytes(const std::string& path, core::Bytes bytes);

  using platform::FileSystem::Open;
  Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                               platform::OpenOptions options) override;
  Status Remove(const std::string& path) override;
  bool Exists(const std::string& path) override;
  // The new name is unsynced until SyncDir (a crash before it may lose the file); counts as a
  // write.
  Status Rename(const std::string& from, const std::string& to) override;
  // Makes the names of the files created in `path`'s directory durable; counts as a sync.
  Status SyncDir(const std::string& path) override;

  using Write = CrashWrite;
  using Node = CrashNode;
  // Every later write and sync is shown to `observer` first (nullptr: none); must outlive its use.
  void SetObserver(CrashObserver* observer);
  // Builds the post-crash image of one file; exposed for the doubles' own tests.
  static core::Bytes PostCrashImage(const Node& node, CrashPolicy policy, std::uint64_t seed);

  // Called by its files with mu_ held: fails for a dead file or after the cut.
  Status Alive(std::uint64_t generation) const;
  // Counts a write or sync that completed, cutting the power when it was the k-th.
  void Count();

 private:
  friend class CrashFile;
  mutable std::mutex mu_;  // guards everything below and every node
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::set<std::string> unnamed_;  // created since their directory was last synced
  std::int64_t events_ = 0;
  std::int64_t cut_after_ = 0;
  bool cut_ = false;
  std::uint64_t generation_ = 1;  // raised by Restart; files of older generations are dead
  CrashObserver* observer_ = nullptr;
};

}  // namespace vyke::testing
