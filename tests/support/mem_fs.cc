#include "support/mem_fs.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace vyke::testing {
namespace {

using core::Bytes;

// Takes, converts or drops `owner`'s lock on the byte at `offset`; false on a conflict.
bool SetByteLock(MemLockState& lock, const void* owner, std::uint64_t offset,
                 platform::LockMode mode) {
  // operator[] makes an entry for a byte nobody holds; the erase below removes it again once
  // nobody holds it, so `bytes` only ever lists held bytes.
  MemLockState::Byte& b = lock.bytes[offset];
  // True when someone besides `owner` holds the byte shared: with shared = {A}, owner A gives 1 >
  // 1, false, so A may upgrade its own shared hold to exclusive.
  const bool others_shared = b.shared.size() > b.shared.count(owner);
  if (mode == platform::LockMode::kExclusive && (others_shared || (b.exclusive && b.exclusive != owner))) {
    return false;
  }
  // A shared request is refused only by another owner's exclusive hold; other shared holders are
  // fine.
  if (mode == platform::LockMode::kShared && b.exclusive && b.exclusive != owner) return false;
  // Conversion clears both of owner's holds, then sets the requested one, so exclusive to shared
  // is a downgrade, and any other mode leaves owner holding nothing.
  b.shared.erase(owner);
  if (b.exclusive == owner) b.exclusive = nullptr;
  if (mode == platform::LockMode::kShared) b.shared.insert(owner);
  if (mode == platform::LockMode::kExclusive) b.exclusive = owner;
  if (!b.exclusive && b.shared.empty()) lock.bytes.erase(offset);
  return true;
}

// The writer's lock of a writable open (OpenOptions::lock); a read-only open takes none.
Status TakeLock(MemLockState& lock, const std::string& path, bool read_only, const void* owner) {
  if (read_only) return OkStatus();
  // While one locked writable open holds this byte, a second one, even on the same path from the
  // same test, is a different owner and gets ErrLocked until the first closes.
  if (!SetByteLock(lock, owner, platform::kLockWriter, platform::LockMode::kExclusive)) {
    return Error(platform::ErrLocked, "database is locked: " + path);
  }
  return OkStatus();
}

void DropLock(MemLockState& lock, const void* owner) {
  // Called on Close: removes `owner` from every byte, and drops entries left with no holder; erase
  // returns the next iterator, so the walk goes on safely.
  for (auto it = lock.bytes.begin(); it != lock.bytes.end();) {
    it->second.shared.erase(owner);
    if (it->second.exclusive == owner) it->second.exclusive = nullptr;
    it = (!it->second.exclusive && it->second.shared.empty()) ? lock.bytes.erase(it) : std::next(it);
  }
}

// LockByte for the doubles: `mu` guards `lock`; a wait polls, letting go of `mu` between looks.
template <class Usable>
Status LockByteIn(std::mutex& mu, MemLockState& lock, const void* owner, std::uint64_t offset,
                  platform::LockMode mode, bool wait, Usable usable) {
  // Each try runs `usable` under `mu`, so a file closed or cut while waiting stops waiting with
  // that error instead of polling for ever.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mu);
      VYKE_TRY(usable());
      if (SetByteLock(lock, owner, offset, mode)) return OkStatus();
    }
    // Without `wait`, a single conflict fails at once; with it, `mu` is released for the 1 ms
    // sleep so the holder can unlock.
    if (!wait) return Error(platform::ErrLocked, "database is locked");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Status ReadBytes(const Bytes& data, std::uint64_t offset, std::span<std::byte> out) {
  // Checked in this order so the subtraction cannot wrap: with 100 bytes, offset 90 and out 16, 10
  // < 16 gives a short read, and nothing is copied.
  if (offset > data.size() || data.size() - offset < out.size()) {
    return Error(platform::ErrShortRead, "short read at offset " + std::to_string(offset));
  }
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return OkStatus();
}

void WriteBytes(Bytes& data, std::uint64_t offset, std::span<const std::byte> in) {
  // A write past the end first grows the data, so the write extends the file; any gap is left to
  // resize.
  if (data.size() < offset + in.size()) data.resize(offset + in.size());
  std::copy(in.begin(), in.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

// ---- MemMaps ----

Result<platform::Mapping> MemMaps::Map(const Bytes& data, std::uint64_t length) {
  // A zero-length map is refused.
  if (length == 0) return Error::Msg("map: empty length");
  // Room for the file to grow into, as a real mapping past the end reserves (twice the file,
  // so that a growing file is mapped again only now and then), zeros until written.
  auto block = std::make_shared<Block>();
  // Reserves max(2 × file, 256 KiB) but never more than asked: a 100 KiB file mapped for 1 GiB
  // gets 256 KiB, a 1 MiB file 2 MiB, and a 64 KiB request 64 KiB.
  block->size = std::min<std::uint64_t>(length, std::max<std::uint64_t>(2 * data.size(), 1 << 18));
  block->bytes = std::make_unique<std::byte[]>(block->size);
  // Copies only what fits; make_unique of an array value-initializes, so the rest of the block
  // starts as zeros.
  std::copy_n(data.begin(), std::min<std::uint64_t>(block->size, data.size()), block->bytes.get());
  // Forgets blocks whose mappings were all dropped, so blocks_ does not grow with each remap.
  std::erase_if(blocks_, [](const std::weak_ptr<Block>& b) { return b.expired(); });
  blocks_.push_back(block);
  const std::byte* at = block->bytes.get();
  const std::uint64_t size = block->size;
  // The Mapping's owner pointer keeps the block alive; once every copy is gone the weak entry
  // expires and Write and Reset skip it.
  return platform::Mapping{at, size, std::shared_ptr<const void>(std::move(block))};
}

// Mirrors each file write into every live mapping, clipped at the block's end: an 8 KiB write at
// 252 KiB into a 256 KiB block copies 4 KiB.
void MemMaps::Write(std::uint64_t offset, std::span<const std::byte> data) {
  for (const std::weak_ptr<Block>& weak : blocks_) {
    std::shared_ptr<Block> b = weak.lock();
    if (!b || offset >= b->size) continue;
    const std::uint64_t n = std::min<std::uint64_t>(data.size(), b->size - offset);
    std::copy_n(data.begin(), n, b->bytes.get() + offset);
  }
}

// Used after a truncate or SetBytes: rewrites each block from the new bytes and zeros its tail, so
// a shrunk file reads as zeros past its new end through a mapping.
void MemMaps::Reset(const Bytes& data) {
  for (const std::weak_ptr<Block>& weak : blocks_) {
    std::shared_ptr<Block> b = weak.lock();
    if (!b) continue;
    const std::uint64_t n = std::min<std::uint64_t>(data.size(), b->size);
    std::copy_n(data.begin(), n, b->bytes.get());
    std::fill(b->bytes.get() + n, b->bytes.get() + b->size, std::byte{0});
  }
}

// ---- MemFileSystem ----

class MemFile : public platform::File {
 public:
  // The node is shared with the file system's table, so Remove or Rename of the name leaves an
  // open file reading and writing the same bytes.
  MemFile(MemFileSystem& fs, std::shared_ptr<MemFileSystem::Node> node, bool read_only, bool locked)
      : fs_(fs), node_(std::move(node)), read_only_(read_only), locked_(locked) {}
  // Closing in the destructor drops any byte locks this file still holds.
  ~MemFile() override { IgnoreError(Close(), "destructor"); }

  Status ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    // node_ is null after Close, so every call on a closed file fails here.
    if (!node_) return Error::Msg("read of a closed file");
    return ReadBytes(node_->data, offset, out);
  }
  Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    if (!node_) return Error::Msg("write of a closed file");
    if (read_only_) return Error::Msg("write of a read-only file");
    WriteBytes(node_->data, offset, data);
    // Applied after the data write so a mapping and ReadAt see the same bytes.
    node_->maps.Write(offset, data);
    return OkStatus();
  }
  Result<std::uint64_t> Size() override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    if (!node_) return Error::Msg("size of a closed file");
    return static_cast<std::uint64_t>(node_->data.size());
  }
  Status Truncate(std::uint64_t size) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    if (!node_) return Error::Msg("truncate of a closed file");
    if (read_only_) return Error::Msg("truncate of a read-only file");
    node_->data.resize(size);
    // Mappings follow the resize, zeros past the new end.
    node_->maps.Reset(node_->data);
    return OkStatus();
  }
  Status Sync() override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    if (!node_) return Error::Msg("sync of a closed file");
    // Succeeds without doing anything, since this file system has no separate durable copy.
    return OkStatus();
  }
  Status LockByte(std::uint64_t offset, platform::LockMode mode, bool wait) override {
    if (!node_) return Error::Msg("lock of a closed file");
    // `this` is the lock owner, so locks belong to the open file, not to the path.
    return LockByteIn(fs_.mu_, node_->lock, this, offset, mode, wait, [this]() -> Status {
      if (!node_) return Error::Msg("lock of a closed file");
      return OkStatus();
    });
  }
  Result<platform::Mapping> Map(std::uint64_t length) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    if (!node_) return Error::Msg("map of a closed file");
    return node_->maps.Map(node_->data, length);
  }
  Status Close() override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    // A second Close finds node_ null and drops nothing.
    if (node_) DropLock(node_->lock, this);
    node_.reset();
    return OkStatus();
  }

 private:
  MemFileSystem& fs_;
  std::shared_ptr<MemFileSystem::Node> node_;
  bool read_only_;
  bool locked_;
};

Result<std::unique_ptr<platform::File>> MemFileSystem::Open(const std::string& path,
                                                            platform::OpenOptions options) {
  std::unique_ptr<MemFile> file;  // a refused one closes after mu_ is let go of
  Status locked = OkStatus();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) {
      // Only a writable open creates a missing file, as an empty node.
      if (options.read_only) return Error::Msg("open " + path + ": no such file");
      it = files_.emplace(path, std::make_shared<Node>()).first;
    }
    file = std::make_unique<MemFile>(*this, it->second, options.read_only, options.lock);
    if (options.lock) locked = TakeLock(it->second->lock, path, options.read_only, file.get());
  }
  // On refusal `file` is destroyed here, after the guard let go of mu_, since its Close takes mu_
  // itself.
  VYKE_TRY(locked);
  return std::unique_ptr<platform::File>(std::move(file));
}

Status MemFileSystem::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the name goes; files already open keep their node.
  if (files_.erase(path) == 0) return Error::Msg("remove " + path + ": no such file");
  return OkStatus();
}

Status MemFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(from);
  if (it == files_.end()) return Error::Msg("rename " + from + ": no such file");
  // Unlike POSIX rename, an existing target is not replaced: the call fails with ErrExists.
  if (files_.count(to) != 0) return Error(platform::ErrExists, "rename " + from + ": " + to + " exists");
  files_[to] = std::move(it->second);
  files_.erase(from);
  return OkStatus();
}

Status MemFileSystem::SyncDir(const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts directory syncs so tests can check how many the engine made.
  ++dir_syncs_;
  return OkStatus();
}

int MemFileSystem::dir_syncs() {
  std::lock_guard<std::mutex> lock(mu_);
  return dir_syncs_;
}

bool MemFileSystem::Exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return files_.count(path) != 0;
}

Bytes MemFileSystem::Contents(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(path);
  // A missing path reads as empty bytes, the same as an empty file.
  return it == files_.end() ? core::Bytes{} : it->second->data;
}

void MemFileSystem::SetBytes(const std::string& path, core::Bytes bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& node = files_[path];
  // Replaces the bytes in the existing node, so files already open on `path` see the new contents.
  if (!node) node = std::make_shared<Node>();
  node->data = std::move(bytes);
  node->maps.Reset(node->data);
}

// ---- FaultFileSystem ----

namespace {

// Each injectable call asks Check before forwarding; Size, LockByte and Close are never failed by
// injection.
class FaultFile : public platform::File {
 public:
  FaultFile(FaultFileSystem& fs, std::unique_ptr<platform::File> base)
      : fs_(fs), base_(std::move(base)) {}

  Status ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    VYKE_TRY(fs_.Check(FaultOp::kRead));
    return base_->ReadAt(offset, out);
  }
  Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) override {
    VYKE_TRY(fs_.Check(FaultOp::kWrite));
    return base_->WriteAt(offset, data);
  }
  Result<std::uint64_t> Size() override { return base_->Size(); }
  // A truncate changes the file's bytes, so it fails as a write.
  Status Truncate(std::uint64_t size) override {
    VYKE_TRY(fs_.Check(FaultOp::kWrite));
    return base_->Truncate(size);
  }
  Status Sync() override {
    VYKE_TRY(fs_.Check(FaultOp::kSync));
    return base_->Sync();
  }
  Status LockByte(std::uint64_t offset, platform::LockMode mode, bool wait) override {
    return base_->LockByte(offset, mode, wait);
  }
  // A map reads the file, so it fails as a read.
  Result<platform::Mapping> Map(std::uint64_t length) override {
    VYKE_TRY(fs_.Check(FaultOp::kRead));
    return base_->Map(length);
  }
  Status Close() override { return base_->Close(); }

 private:
  FaultFileSystem& fs_;
  std::unique_ptr<platform::File> base_;
};

}  // namespace

// Counts restart at zero, so `n` counts from arming: FailAt(kWrite, 3, false) passes writes 1 and
// 2, fails write 3 and passes write 4 on; sticky fails 3 and every later write.
void FaultFileSystem::FailAt(FaultOp op, int n, bool sticky) {
  std::lock_guard<std::mutex> lock(mu_);
  std::fill(std::begin(counts_), std::end(counts_), 0);
  armed_ = true;
  op_ = op;
  n_ = n;
  sticky_ = sticky;
  fired_ = false;
}

// Clears the counts too, so count() after Disarm starts from zero.
void FaultFileSystem::Disarm() {
  std::lock_guard<std::mutex> lock(mu_);
  std::fill(std::begin(counts_), std::end(counts_), 0);
  armed_ = false;
  fired_ = false;
}

void FaultFileSystem::SetWords(std::string words) {
  std::lock_guard<std::mutex> lock(mu_);
  words_ = std::move(words);
}

int FaultFileSystem::count(FaultOp op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_[static_cast<int>(op)];
}

bool FaultFileSystem::fired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

Status FaultFileSystem::Check(FaultOp op) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every call is counted, armed or not; the names table below is indexed by the same value, so
  // its order must stay read, write, sync.
  int c = ++counts_[static_cast<int>(op)];
  if (armed_ && op == op_ && (c == n_ || (sticky_ && c > n_))) {
    fired_ = true;
    static const char* names[] = {"read", "write", "sync"};
    return Error(ErrInjected, std::string(names[static_cast<int>(op)]) + " " +
                                  std::to_string(c) + " (injected): " + words_);
  }
  return OkStatus();
}

Status FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  // A rename counts and fails as a write, a directory sync as a sync.
  VYKE_TRY(Check(FaultOp::kWrite));
  return base_.Rename(from, to);
}

Status FaultFileSystem::SyncDir(const std::string& path) {
  VYKE_TRY(Check(FaultOp::kSync));
  return base_.SyncDir(path);
}

Result<std::unique_ptr<platform::File>> FaultFileSystem::Open(const std::string& path,
                                                              platform::OpenOptions options) {
  // Open itself is never failed by injection; only the base's own errors come back.
  VYKE_ASSIGN_OR_RETURN(auto base, base_.Open(path, options));
  return std::unique_ptr<platform::File>(std::make_unique<FaultFile>(*this, std::move(base)));
}

// ---- CrashFileSystem ----

class CrashFile : public platform::File {
 public:
  // `generation` is the file system's generation at open; after a Restart bumps it, every call on
  // this file returns ErrPowerCut.
  CrashFile(CrashFileSystem& fs, std::string path, std::shared_ptr<CrashFileSystem::Node> node,
            std::uint64_t generation, bool read_only, bool locked)
      : fs_(fs),
        path_(std::move(path)),
        node_(std::move(node)),
        generation_(generation),
        read_only_(read_only),
        locked_(locked) {}
  ~CrashFile() override { IgnoreError(Close(), "destructor"); }

  Status ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    VYKE_TRY(Usable());
    return ReadBytes(node_->current, offset, out);
  }
  Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    VYKE_TRY(Usable());
    if (read_only_) return Error::Msg("write of a read-only file");
    // The observer sees the node before the write lands in it.
    if (fs_.observer_) fs_.observer_->BeforeWrite(path_, *node_, offset, data);
    WriteBytes(node_->current, offset, data);
    node_->maps.Write(offset, data);
    // Every unsynced write is recorded whole, so Restart can keep, drop or tear it.
    node_->pending.push_back({offset, core::Bytes(data.begin(), data.end())});
    // Counted after the write is applied: the event CutAfter names still succeeds, and only calls
    // after it fail.
    fs_.Count();
    return OkStatus();
  }
  Result<std::uint64_t> Size() override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    VYKE_TRY(Usable());
    return static_cast<std::uint64_t>(node_->current.size());
  }
  // Durable at once, and the unsynced writes are cut at `size` too. The engine cuts a file only
  // right after a sync, with nothing pending, and only pages no durable header names; a file
  // system that loses the cut in a crash leaves the longer file, which is the state a power cut
  // just before this call gives, so the crash tests cover both sides.
  Status Truncate(std::uint64_t size) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    VYKE_TRY(Usable());
    if (read_only_) return Error::Msg("truncate of a read-only file");
    node_->durable.resize(size);
    node_->current.resize(size);
    node_->maps.Reset(node_->current);
    // Pending writes are cut to the new size: with size 8192, a 4096-byte write at 8000 keeps 192
    // bytes and one at 8192 is dropped.
    std::vector<CrashFileSystem::Write> kept;
    for (CrashFileSystem::Write& w : node_->pending) {
      if (w.offset >= size) continue;
      if (w.offset + w.data.size() > size) w.data.resize(size - w.offset);
      kept.push_back(std::move(w));
    }
    node_->pending = std::move(kept);
    fs_.Count();
    return OkStatus();
  }
  Status Sync() override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    VYKE_TRY(Usable());
    if (fs_.observer_) fs_.observer_->BeforeSync(path_, *node_);
    // From here a restart keeps every write so far whatever the policy.
    node_->durable = node_->current;
    node_->pending.clear();
    fs_.Count();
    return OkStatus();
  }
  Status LockByte(std::uint64_t offset, platform::LockMode mode, bool wait) override {
    if (!node_) return Error::Msg("use of a closed file");
    return LockByteIn(fs_.mu_, node_->lock, this, offset, mode, wait,
                      [this]() -> Status { return Usable(); });
  }
  // What a reader sees now, as ReadAt; a map is not a write, so it counts for nothing.
  Result<platform::Mapping> Map(std::uint64_t length) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    VYKE_TRY(Usable());
    return node_->maps.Map(node_->current, length);
  }
  Status Close() override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    // A crashed process's locks died with it (Restart dropped them).
    if (node_ && generation_ == fs_.generation_) DropLock(node_->lock, this);
    node_.reset();
    return OkStatus();
  }

 private:
  // Fails on a closed file, then on a stale generation or a cut.
  Status Usable() const {
    if (!node_) return Error::Msg("use of a closed file");
    return fs_.Alive(generation_);
  }
  CrashFileSystem& fs_;
  std::string path_;
  std::shared_ptr<CrashFileSystem::Node> node_;
  std::uint64_t generation_;
  bool read_only_;
  bool locked_;
};

void CrashFileSystem::SetObserver(CrashObserver* observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = observer;
}

Status CrashFileSystem::Alive(std::uint64_t generation) const {
  // Both a file from before the last Restart and any call after a cut fail with ErrPowerCut.
  if (generation != generation_ || cut_) return Error(ErrPowerCut);
  return OkStatus();
}

void CrashFileSystem::Count() {
  ++events_;
  // The cut happens at exactly the cut_after_-th event; zero or less leaves it off.
  if (cut_after_ > 0 && events_ == cut_after_) cut_ = true;
}

void CrashFileSystem::CutAfter(std::int64_t k) {
  std::lock_guard<std::mutex> lock(mu_);
  cut_after_ = k;
  // A limit already reached cuts at once, so CutAfter(events()) stops the very next call.
  if (k > 0 && events_ >= k) cut_ = true;
}

std::int64_t CrashFileSystem::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

bool CrashFileSystem::is_cut() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cut_;
}

// Starts from the durable bytes and applies pending writes in order, so a later kept write
// overwrites an earlier one. kKeepAll keeps every write, kDropAll none, kSubset each whole write
// on a coin toss; any other policy keeps, drops or tears each one. The same seed rebuilds the same
// image.
Bytes CrashFileSystem::PostCrashImage(const Node& node, CrashPolicy policy, std::uint64_t seed) {
  Bytes image = node.durable;
  std::mt19937_64 rng(seed);
  auto apply = [&](std::uint64_t off, std::span<const std::byte> bytes) {
    WriteBytes(image, off, bytes);
  };
  // Torn writes split on 4 KiB sectors under kTear4K, and on kSector otherwise.
  const std::uint64_t sector = policy == CrashPolicy::kTear4K ? kSector4K : kSector;
  for (const Write& w : node.pending) {
    int choice = policy == CrashPolicy::kKeepAll   ? 0
                 : policy == CrashPolicy::kDropAll ? 1
                 : policy == CrashPolicy::kSubset  ? static_cast<int>(rng() % 2)
                                                   : static_cast<int>(rng() % 3);
    if (choice == 0) {
      apply(w.offset, w.data);
    } else if (choice == 2) {
      // Torn: each sector of the file that the write touches is old or new on its own.
      std::uint64_t pos = w.offset;
      std::uint64_t end = w.offset + w.data.size();
      while (pos < end) {
        // Each piece ends at the next sector boundary or at the write's end: with 4096-byte
        // sectors, 200 bytes at 4000 are split into [4000,4096) and [4096,4200), and each piece is
        // kept on its own coin.
        std::uint64_t sector_end = std::min(end, (pos / sector + 1) * sector);
        if (rng() & 1) {
          apply(pos, std::span<const std::byte>(w.data).subspan(pos - w.offset, sector_end - pos));
        }
        pos = sector_end;
      }
    }
  }
  return image;
}

// The restart after a power cut. Each name not yet made durable is dropped or kept first, then
// every remaining file gets a fresh node. A fresh node has no pending writes, locks or mappings.
// Bumping the generation makes every file opened before the restart unusable, and the event count
// and cut are cleared for the next CutAfter.
void CrashFileSystem::Restart(CrashPolicy policy, std::uint64_t seed) {
  std::lock_guard<std::mutex> lock(mu_);
  // A name not made durable by a directory sync is an unsynced write of the directory: kept,
  // dropped (the file is gone, whatever its own syncs kept), or either, seeded.
  std::mt19937_64 names(seed ^ 0x9e3779b97f4a7c15ULL);
  // A dropped name takes the whole file with it, even bytes its own syncs made durable.
  for (const std::string& path : unnamed_) {
    bool kept =
        policy == CrashPolicy::kKeepAll || (policy != CrashPolicy::kDropAll && (names() & 1));
    if (!kept) files_.erase(path);
  }
  unnamed_.clear();
  std::uint64_t file_seed = seed;
  for (auto& [path, node] : files_) {
    // Each file gets the next seed, so two files' coin tosses differ under one restart seed.
    Bytes image = PostCrashImage(*node, policy, file_seed++);
    auto fresh = std::make_shared<Node>();
    fresh->durable = image;
    fresh->current = std::move(image);
    node = std::move(fresh);  // old files keep the old node, which nobody reads again
  }
  ++generation_;
  events_ = 0;
  cut_after_ = 0;
  cut_ = false;
}

Bytes CrashFileSystem::Current(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(path);
  // Current is what a reader sees now, Durable what a restart starts from; a missing path gives
  // empty bytes for both.
  return it == files_.end() ? Bytes{} : it->second->current;
}

Bytes CrashFileSystem::Durable(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? Bytes{} : it->second->durable;
}

// The bytes count as durable and the name as synced. A new node replaces the old one, so files
// already open keep the old bytes, unlike MemFileSystem::SetBytes.
void CrashFileSystem::SetBytes(const std::string& path, core::Bytes bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto node = std::make_shared<Node>();
  node->durable = bytes;
  node->current = std::move(bytes);
  files_[path] = std::move(node);
  unnamed_.erase(path);
}

Result<std::unique_ptr<platform::File>> CrashFileSystem::Open(const std::string& path,
                                                              platform::OpenOptions options) {
  std::unique_ptr<CrashFile> file;  // a refused one closes after mu_ is let go of
  Status locked = OkStatus();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After a cut no file opens until Restart.
    if (cut_) return Error(ErrPowerCut);
    auto it = files_.find(path);
    if (it == files_.end()) {
      if (options.read_only) return Error::Msg("open " + path + ": no such file");
      // The new name lives only until a power cut, unless its directory is synced first.
      it = files_.emplace(path, std::make_shared<Node>()).first;
      unnamed_.insert(path);
    }
    file = std::make_unique<CrashFile>(*this, path, it->second, generation_, options.read_only,
                                       options.lock);
    if (options.lock) locked = TakeLock(it->second->lock, path, options.read_only, file.get());
  }
  VYKE_TRY(locked);
  return std::unique_ptr<platform::File>(std::move(file));
}

Status CrashFileSystem::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (files_.erase(path) == 0) return Error::Msg("remove " + path + ": no such file");
  // A removed name is no longer waiting for a directory sync either.
  unnamed_.erase(path);
  return OkStatus();
}

namespace {
// The part before the last slash: "a/b/c" gives "a/b", and a path with no slash gives "".
std::string DirOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
}  // namespace

Status CrashFileSystem::SyncDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cut_) return Error(ErrPowerCut);
  const std::string dir = DirOf(path);
  // `path` is any path in the directory: SyncDir("d/db") makes every unsynced name directly under
  // "d" durable, not names in its subdirectories.
  for (auto it = unnamed_.begin(); it != unnamed_.end();) {
    it = DirOf(*it) == dir ? unnamed_.erase(it) : std::next(it);
  }
  Count();
  return OkStatus();
}

Status CrashFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cut_) return Error(ErrPowerCut);
  auto it = files_.find(from);
  if (it == files_.end()) return Error::Msg("rename " + from + ": no such file");
  if (files_.count(to) != 0) return Error(platform::ErrExists, "rename " + from + ": " + to + " exists");
  // The node moves with the name, so open files keep their bytes.
  files_[to] = std::move(it->second);
  files_.erase(from);
  unnamed_.erase(from);
  // Until the next directory sync, a restart may drop the file under its new name, and the old
  // name is gone whether or not it was durable.
  unnamed_.insert(to);
  // Like SyncDir, a rename is one event for CutAfter.
  Count();
  return OkStatus();
}

bool CrashFileSystem::Exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return files_.count(path) != 0;
}

}  // namespace vyke::testing
