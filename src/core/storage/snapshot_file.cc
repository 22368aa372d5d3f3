#include "core/storage/snapshot_file.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <mutex>
#include <optional>

namespace vyke::core {

namespace {

// The file's layout: a 4096-byte header, then pages of 16384 bytes from page 1 on.
constexpr std::uint64_t kHeaderBytes = 4096;
constexpr std::uint64_t kPageBytes = 16384;
static_assert(kPageBytes % SnapshotStore::kBlock == 0 && kHeaderBytes == SnapshotStore::kBlock);

std::uint32_t PageOfBlock(std::uint64_t block) {
  return static_cast<std::uint32_t>((block * SnapshotStore::kBlock - kHeaderBytes) / kPageBytes +
                                    1);
}

}  // namespace

// ---- The writer's file.

class VersionedFile : public platform::File {
 public:
  VersionedFile(std::unique_ptr<platform::File> file, std::shared_ptr<SnapshotStore> store)
      : file_(std::move(file)), store_(std::move(store)) {}
  ~VersionedFile() override { IgnoreError(Close(), "destructor"); }

  Status ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    // Shared: snapshot reads of the same file run beside it; only writes exclude them.
    std::shared_lock lock(store_->mu_);
    return file_->ReadAt(offset, out);
  }

  Status ReadSpansAt(std::uint64_t offset, std::span<const std::span<std::byte>> outs) override {
    std::shared_lock lock(store_->mu_);
    return file_->ReadSpansAt(offset, outs);
  }

  Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) override {
    std::unique_lock lock(store_->mu_);
    store_->closeSharedRanges(offset, data.size());
    VYKE_TRY(store_->keepBefore(offset, data.size()));
    VYKE_TRY(file_->WriteAt(offset, data));
    store_->noteWritten(offset + data.size());
    return OkStatus();
  }

  // One write of the run, keeping what it replaces first, as WriteAt does.
  Status WriteSpansAt(std::uint64_t offset,
                      std::span<const std::span<const std::byte>> datas) override {
    std::uint64_t length = 0;
    for (std::span<const std::byte> data : datas) length += data.size();
    std::unique_lock lock(store_->mu_);
    store_->closeSharedRanges(offset, length);
    VYKE_TRY(store_->keepBefore(offset, length));
    VYKE_TRY(file_->WriteSpansAt(offset, datas));
    store_->noteWritten(offset + length);
    return OkStatus();
  }

  Result<std::uint64_t> Size() override {
    std::shared_lock lock(store_->mu_);
    return file_->Size();
  }

  Status Truncate(std::uint64_t size) override {
    std::unique_lock lock(store_->mu_);
    if (size < store_->size_) {
      store_->closeSharedRanges(size, store_->size_ - size);
      VYKE_TRY(store_->keepBefore(size, store_->size_ - size));
    }
    VYKE_TRY(file_->Truncate(size));
    store_->size_ = size;
    return OkStatus();
  }

  Status Sync() override { return file_->Sync(); }

  // The byte locks other processes coordinate with (process_locks.h) change no byte.
  Status LockByte(std::uint64_t offset, platform::LockMode mode, bool wait) override {
    return file_->LockByte(offset, mode, wait);
  }

  // The writer's own views of its file (what it reads is always the file's latest bytes); what
  // the readers see comes from the kept bytes, never from a mapping.
  Result<platform::Mapping> Map(std::uint64_t length) override { return file_->Map(length); }

  Status Close() override {
    std::unique_lock lock(store_->mu_);
    if (closed_) return OkStatus();
    closed_ = true;
    store_->file_ = nullptr;
    store_->writer_closed_.store(true, std::memory_order_release);
    // Nothing reads a snapshot once its file is gone: the kept bytes, the spill file and the
    // shared images go now.
    store_->dropAll();
    store_->closeSpill();
    for (SnapshotStore::Shard& shard : store_->shards_) {
      std::lock_guard shard_lock(shard.mu);
      shard.images.Clear();
      shard.ring.clear();
      shard.hand = 0;
    }
    store_->published_cv_.notify_all();
    return file_->Close();
  }

 private:
  std::unique_ptr<platform::File> file_;
  std::shared_ptr<SnapshotStore> store_;
  bool closed_ = false;
};

SnapshotStore::SnapshotStore(std::size_t memory_bytes, std::uint64_t limit_bytes,
                             platform::FileSystem* spill_fs, std::string spill_path,
                             std::size_t shared_pages)
    : memory_(memory_bytes),
      limit_(limit_bytes),
      spill_fs_(spill_fs),
      spill_path_(std::move(spill_path)),
      shared_capacity_(shared_pages) {
  if (spill_fs_ == nullptr && (limit_ == 0 || limit_ > memory_)) limit_ = memory_;
  for (std::size_t i = 0; i < kShards; ++i) {
    shards_[i].capacity = shared_pages / kShards + (i < shared_pages % kShards ? 1 : 0);
  }
}

SnapshotStore::~SnapshotStore() { closeSpill(); }

Result<std::unique_ptr<platform::File>> SnapshotStore::Wrap(std::unique_ptr<platform::File> file) {
  // The size decides which blocks are kept: an unknown one fails the open, never guessed.
  VYKE_ASSIGN_OR_RETURN(std::uint64_t size, file->Size());
  // A spill file a crash left behind holds nothing anybody reads.
  if (spill_fs_ != nullptr && spill_fs_->Exists(spill_path_)) {
    IgnoreError(spill_fs_->Remove(spill_path_), "the first spill truncates it anyway");
  }
  std::unique_lock lock(mu_);
  file_ = file.get();
  size_ = size;
  published_size_ = size_;
  return std::unique_ptr<platform::File>(
      std::make_unique<VersionedFile>(std::move(file), shared_from_this()));
}

// ---- Generations.

void SnapshotStore::Publish(std::vector<std::uint32_t> spares) {
  std::sort(spares.begin(), spares.end());
  auto published = std::make_shared<const std::vector<std::uint32_t>>(std::move(spares));
  {
    std::unique_lock lock(mu_);
    published_spares_ = std::move(published);
    unread_stale_ = true;
    ++published_gen_;
    published_size_ = size_;
    unkept_writes_ = false;
    dropUnneeded();
  }
  published_cv_.notify_all();
}

void SnapshotStore::WriterFailed() {
  {
    std::unique_lock lock(mu_);
    writer_failed_ = true;
  }
  published_cv_.notify_all();
}

Result<std::shared_ptr<SnapshotLease>> SnapshotStore::Begin() {
  std::unique_lock lock(mu_);
  // Blocks the current generation wrote without keeping their old bytes: its file is not the
  // published state, so wait for the commit writing it to publish.
  published_cv_.wait(lock, [&] { return !unkept_writes_ || !file_ || writer_failed_; });
  if (!file_) return Error(ErrSnapshotClosed);
  if (writer_failed_) return Error(ErrSnapshotWriterFailed);
  readers_seen_ = true;
  auto lease = std::make_shared<SnapshotLease>(shared_from_this(), published_gen_, published_size_,
                                               published_spares_);
  Live& live = live_[published_gen_];
  if (live.leases.empty()) unread_stale_ = true;
  live.leases.push_back(lease.get());
  live.size = published_size_;
  live.spares = published_spares_;
  return lease;
}

SnapshotLease::~SnapshotLease() { store_->release(*this); }

void SnapshotStore::release(SnapshotLease& lease) {
  std::unique_lock lock(mu_);
  if (lease.expired_) return;  // already out of live_
  auto it = live_.find(lease.gen());
  if (it == live_.end()) return;
  auto& v = it->second.leases;
  v.erase(std::find(v.begin(), v.end(), &lease));
  if (v.empty()) {
    live_.erase(it);
    unread_stale_ = true;
    dropUnneeded();
  }
}

void SnapshotStore::expireOldest() {
  auto it = live_.begin();
  for (SnapshotLease* l : it->second.leases) l->expired_ = true;
  live_.erase(it);
  unread_stale_ = true;
}

void SnapshotStore::dropUnneeded() {
  // A block kept at generation g is what snapshots older than g read: the live ones, and, once
  // this file has had readers, those that may begin at the published generation.
  std::optional<std::uint64_t> floor;  // blocks kept at or below it are read by no one
  if (!live_.empty()) floor = live_.begin()->first;
  if (readers_seen_) floor = std::min(floor.value_or(published_gen_), published_gen_);
  for (auto it = kept_.begin(); it != kept_.end();) {
    auto& v = it->second;
    std::size_t n = 0;
    while (n < v.size() && (!floor || v[n].gen <= *floor)) {
      dropKept(v[n]);
      // The file no longer holds this generation's published bytes anywhere: new snapshots must
      // wait for its publish.
      if (v[n].gen == published_gen_ + 1) {
        unkept_writes_ = true;
        unread_stale_ = true;
      }
      ++n;
    }
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    it = v.empty() ? kept_.erase(it) : std::next(it);
  }
  if (spill_bytes_ == 0) closeSpill();
}

void SnapshotStore::dropKept(Kept& k) {
  kept_bytes_ -= k.len;
  if (k.mem) {
    mem_bytes_ -= k.len;
    k.mem.reset();
  } else {
    spill_bytes_ -= k.len;
    free_slots_.push_back(k.slot);
  }
}

void SnapshotStore::dropAll() {
  for (auto& [b, v] : kept_) {
    for (Kept& k : v) dropKept(k);
  }
  kept_.clear();
  if (file_ != nullptr) unkept_writes_ = true;
  unread_stale_ = true;
  closeSpill();
}

void SnapshotStore::closeSpill() {
  free_slots_.clear();
  spill_slots_ = 0;
  if (!spill_) return;
  IgnoreError(spill_->Close(), "nothing in it is read any more");
  spill_.reset();
  IgnoreError(spill_fs_->Remove(spill_path_), "a leftover is removed at the next open");
}

Status SnapshotStore::spill(std::span<Kept*> kept, const std::byte* bytes) {
  if (!spill_) {
    VYKE_ASSIGN_OR_RETURN(spill_, spill_fs_->Open(spill_path_, {}));
    VYKE_TRY(spill_->Truncate(0));
    spill_slots_ = 0;
    free_slots_.clear();
  }
  // Fresh slots follow each other: one write for each run of them.
  std::vector<std::span<const std::byte>> run;
  std::uint64_t run_start = 0;
  auto flush = [&]() -> Status {
    if (run.empty()) return OkStatus();
    Status st = spill_->WriteSpansAt(run_start * kBlock, run);
    run.clear();
    return st;
  };
  const std::byte* p = bytes;
  for (Kept* k : kept) {
    std::uint64_t slot;
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      slot = spill_slots_++;
    }
    if (run.empty() || slot != run_start + run.size()) {
      VYKE_TRY(flush());
      run_start = slot;
    }
    run.emplace_back(p, k->len);
    k->slot = slot;
    p += kBlock;
  }
  return flush();
}

const std::vector<std::uint32_t>& SnapshotStore::unread() {
  if (!unread_stale_) return unread_;
  unread_stale_ = false;
  // The intersection of the unnamed pages of every state a snapshot reads.
  bool first = true;
  auto meet = [&](const std::vector<std::uint32_t>& spares) {
    if (first) {
      unread_ = spares;
      first = false;
      return;
    }
    std::vector<std::uint32_t> both;
    std::set_intersection(unread_.begin(), unread_.end(), spares.begin(), spares.end(),
                          std::back_inserter(both));
    unread_.swap(both);
  };
  for (const auto& [gen, live] : live_) meet(*live.spares);
  if (!unkept_writes_) meet(*published_spares_);
  if (first) unread_.clear();
  return unread_;
}

std::uint64_t SnapshotStore::maxLiveSize() const {
  std::uint64_t m = 0;
  for (const auto& [gen, live] : live_) m = std::max(m, live.size);
  return m;
}

Status SnapshotStore::keepBefore(std::uint64_t offset, std::uint64_t length) {
  if (live_.empty() && (!readers_seen_ || unkept_writes_)) {
    // A file that never had a reader pays nothing, and neither does a generation that already
    // wrote without keeping while no snapshot was live: a first reader waits for its end.
    unkept_writes_ = true;
    return OkStatus();
  }
  const std::uint64_t gen = published_gen_ + 1;
  // No snapshot reads past its size: the live ones', and the published one's, which a snapshot
  // beginning during this generation gets (unless this generation already left it unkept).
  const std::uint64_t readable = unkept_writes_ ? maxLiveSize()
                                                : std::max(maxLiveSize(), published_size_);
  const std::uint64_t limit = std::min(readable, size_);
  const std::uint64_t end = std::min(offset + length, limit);
  if (offset >= end) return OkStatus();
  // The blocks to keep: those not kept yet in this generation, of pages some snapshot reads.
  const std::vector<std::uint32_t>& unread_pages = unread();
  need_.clear();
  for (std::uint64_t b = offset / kBlock; b * kBlock < end; ++b) {
    if (!unread_pages.empty() && b * kBlock >= kHeaderBytes &&
        std::binary_search(unread_pages.begin(), unread_pages.end(), PageOfBlock(b))) {
      continue;  // no snapshot's state names this page
    }
    auto it = kept_.find(b);
    if (it != kept_.end() && !it->second.empty() && it->second.back().gen == gen) continue;
    need_.push_back(b);
  }
  if (need_.empty()) return OkStatus();
  // Their old bytes, in one read.
  const std::uint64_t from = need_.front() * kBlock;
  const std::uint64_t to = std::min(size_, (need_.back() + 1) * kBlock);
  scratch_.resize(to - from);
  VYKE_TRY(file_->ReadAt(from, scratch_));

  std::vector<Kept*> spilled;
  std::vector<std::byte> spill_bytes;  // the spilled blocks' bytes, kBlock apart
  for (std::uint64_t b : need_) {
    auto& v = kept_[b];
    const std::uint64_t start = b * kBlock;
    Kept k{gen, static_cast<std::uint32_t>(std::min(kBlock, size_ - start)), nullptr, 0};
    const std::byte* old = scratch_.data() + (start - from);
    if (mem_bytes_ + k.len <= memory_ || spill_fs_ == nullptr) {
      k.mem = std::make_unique_for_overwrite<std::byte[]>(k.len);
      std::memcpy(k.mem.get(), old, k.len);
      mem_bytes_ += k.len;
    } else if (live_.empty()) {
      // Only a reader beginning during this commit would read it: past the memory bound it
      // waits for the publish instead of costing the writer a spill.
      dropAll();
      return OkStatus();
    } else {
      spill_bytes.insert(spill_bytes.end(), old, old + k.len);
      spill_bytes.resize(spill_bytes.size() + (kBlock - k.len));
    }
    kept_bytes_ += k.len;
    v.push_back(std::move(k));
    if (!v.back().mem) {
      spill_bytes_ += v.back().len;
      spilled.push_back(&v.back());
    }
  }
  if (!spilled.empty()) {
    if (Status st = spill(spilled, spill_bytes.data()); !st) {
      // Keeping failed, not the write: the snapshots that needed it expire instead.
      while (!live_.empty()) expireOldest();
      dropAll();
      return OkStatus();
    }
  }
  // Over the limit: the oldest snapshots expire until what the rest need fits.
  while (overLimit() && !live_.empty()) {
    expireOldest();
    dropUnneeded();
  }
  if (overLimit()) dropAll();  // a reader beginning now waits for this commit's end instead
  return OkStatus();
}

// ---- Snapshot reads.

Status SnapshotStore::Read(const SnapshotLease& lease, std::uint64_t offset,
                           std::span<std::byte> out) {
  std::shared_lock lock(mu_);
  bool from_file = false;
  return readLocked(lease, offset, out, from_file);
}

Status SnapshotStore::readLocked(const SnapshotLease& lease, std::uint64_t offset,
                                 std::span<std::byte> out, bool& from_file) {
  from_file = false;
  if (!file_) return Error(ErrSnapshotClosed);
  if (lease.expired_) return Error(ErrSnapshotExpired);
  const std::uint64_t end = offset + out.size();
  if (end > lease.size()) {
    return Error(platform::ErrShortRead, "short read of a snapshot at offset " +
                                             std::to_string(offset));
  }
  if (kept_.empty()) {
    VYKE_TRY(file_->ReadAt(offset, out));
    from_file = true;
    return OkStatus();
  }
  // Block by block: the oldest copy kept after the snapshot's generation, else the file.
  std::uint64_t pos = offset;
  std::uint64_t run = offset;  // start of a pending run of file reads
  auto flush = [&](std::uint64_t upto) -> Status {
    if (upto > run) VYKE_TRY(file_->ReadAt(run, out.subspan(run - offset, upto - run)));
    return OkStatus();
  };
  bool any_kept = false;
  while (pos < end) {
    const std::uint64_t b = pos / kBlock;
    const std::uint64_t next = std::min(end, (b + 1) * kBlock);
    const Kept* found = nullptr;
    if (auto it = kept_.find(b); it != kept_.end()) {
      for (const Kept& k : it->second) {
        if (k.gen > lease.gen()) {
          found = &k;
          break;
        }
      }
    }
    if (found) {
      VYKE_TRY(flush(pos));
      const std::uint64_t from = pos - b * kBlock;
      if (from + (next - pos) > found->len) {
        return Error::Msg("snapshot read past the kept bytes of block " + std::to_string(b));
      }
      std::span<std::byte> to = out.subspan(pos - offset, next - pos);
      if (found->mem) {
        std::memcpy(to.data(), found->mem.get() + from, to.size());
      } else {
        VYKE_TRY(spill_->ReadAt(found->slot * kBlock + from, to));
      }
      run = next;
      any_kept = true;
    }
    pos = next;
  }
  VYKE_TRY(flush(end));
  from_file = !any_kept;
  return OkStatus();
}

// ---- Shared images.

namespace {

// Where page `id` lies in the file, and its length (id 0: the header).
std::uint64_t PageStart(std::uint32_t id) {
  return id == 0 ? 0 : kHeaderBytes + std::uint64_t{id - 1} * kPageBytes;
}
std::size_t PageLength(std::uint32_t id) { return id == 0 ? kHeaderBytes : kPageBytes; }

}  // namespace

Result<PagePtr> SnapshotStore::ViewPage(const SnapshotLease& lease, std::uint32_t id) {
  const std::uint64_t gen = lease.gen();
  if (shared_capacity_ != 0) {
    Shard& shard = shardOf(id);
    std::lock_guard lock(shard.mu);
    if (Shared* s = shard.images.Find(id); s != nullptr && s->from <= gen && gen <= s->until) {
      // The same answers Read gives: a snapshot past its end reads nothing, cached or not.
      if (writer_closed()) return Error(ErrSnapshotClosed);
      if (lease.expired_.load(std::memory_order_acquire)) return Error(ErrSnapshotExpired);
      s->used = true;
      return s->image;
    }
  }
  PagePtr image = NewPageImageForOverwrite();
  std::span<std::byte> out(image->data(), PageLength(id));
  std::shared_lock lock(mu_);
  bool from_file = false;
  VYKE_TRY(readLocked(lease, PageStart(id), out, from_file));
  if (from_file && shared_capacity_ != 0) shareImage(id, gen, image);
  return image;
}

void SnapshotStore::shareImage(std::uint32_t id, std::uint64_t gen, const PagePtr& image) {
  Shard& shard = shardOf(id);
  if (shard.capacity == 0) return;
  std::lock_guard lock(shard.mu);
  auto [s, made] = shard.images.TryEmplace(id);
  if (!made) {
    // Another reader's image of the page: an open range from no later a generation serves
    // every snapshot this one would; otherwise this one, open from `gen`, replaces it.
    if (s->until == kOpen && s->from <= gen) return;
    *s = Shared{image, gen, kOpen, false};
    return;
  }
  *s = Shared{image, gen, kOpen, false};
  if (shard.ring.size() < shard.capacity) {
    shard.ring.push_back(id);
    return;
  }
  // Full: the hand passes over images used since it last came by, and evicts the first one not
  // used; the new page takes its place in the ring.
  for (;;) {
    const std::uint32_t victim = shard.ring[shard.hand];
    Shared* v = shard.images.Find(victim);
    if (v->used) {
      v->used = false;
      shard.hand = (shard.hand + 1) % shard.ring.size();
      continue;
    }
    shard.images.Erase(victim);
    shard.ring[shard.hand] = id;
    shard.hand = (shard.hand + 1) % shard.ring.size();
    return;
  }
}

void SnapshotStore::closeSharedRanges(std::uint64_t offset, std::uint64_t length) {
  if (shared_capacity_ == 0 || length == 0) return;
  const std::uint64_t end = offset + length;
  // The pages of [offset, end): the header when it starts in the first block, then page 1 on.
  const std::uint64_t first = offset < kHeaderBytes ? 0 : (offset - kHeaderBytes) / kPageBytes + 1;
  const std::uint64_t last = end <= kHeaderBytes ? 0 : (end - 1 - kHeaderBytes) / kPageBytes + 1;
  auto close = [&](Shared& s) {
    if (s.until == kOpen) s.until = published_gen_;
  };
  if (last - first + 1 > shared_capacity_) {
    // Longer than the cache (a truncation): every cached page in the range.
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      shard.images.ForEach([&](PageId id, Shared& s) {
        if (id >= first && id <= last) close(s);
      });
    }
    return;
  }
  for (std::uint64_t id = first; id <= last; ++id) {
    Shard& shard = shardOf(static_cast<std::uint32_t>(id));
    std::lock_guard lock(shard.mu);
    if (Shared* s = shard.images.Find(static_cast<std::uint32_t>(id))) close(*s);
  }
}

std::size_t SnapshotStore::SharedPages() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.images.size();
  }
  return n;
}

std::size_t SnapshotStore::RetainedBytes() const {
  std::shared_lock lock(mu_);
  return kept_bytes_;
}

std::size_t SnapshotStore::SpilledBytes() const {
  std::shared_lock lock(mu_);
  return spill_bytes_;
}

std::size_t SnapshotStore::LiveSnapshots() const {
  std::shared_lock lock(mu_);
  std::size_t n = 0;
  for (const auto& [gen, live] : live_) n += live.leases.size();
  return n;
}

// ---- The readers' file system.

namespace {

class SnapshotFile : public platform::File {
 public:
  explicit SnapshotFile(std::shared_ptr<SnapshotLease> lease) : lease_(std::move(lease)) {}
  Status ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    if (!lease_) return Error(ErrSnapshotClosed);
    // A whole page (or the header) comes from the images all snapshots share.
    const bool header = offset == 0 && out.size() == kHeaderBytes;
    if (header || (out.size() == kPageBytes && offset >= kHeaderBytes &&
                   (offset - kHeaderBytes) % kPageBytes == 0)) {
      const auto id =
          header ? 0 : static_cast<std::uint32_t>((offset - kHeaderBytes) / kPageBytes + 1);
      VYKE_ASSIGN_OR_RETURN(PagePtr image, lease_->store().ViewPage(*lease_, id));
      std::memcpy(out.data(), image->data(), out.size());
      return OkStatus();
    }
    return lease_->store().Read(*lease_, offset, out);
  }
  Status WriteAt(std::uint64_t, std::span<const std::byte>) override { return readOnly(); }
  Result<std::uint64_t> Size() override {
    if (!lease_) return Error(ErrSnapshotClosed);
    return lease_->size();
  }
  Status Truncate(std::uint64_t) override { return readOnly(); }
  Status Sync() override { return OkStatus(); }
  Status Close() override {
    lease_.reset();  // the snapshot ends with its last file
    return OkStatus();
  }

 private:
  static Status readOnly() { return Error::Msg("vyke: a read transaction cannot write"); }
  std::shared_ptr<SnapshotLease> lease_;
};

}  // namespace

Result<std::unique_ptr<platform::File>> SnapshotFileSystem::Open(const std::string&,
                                                                 platform::OpenOptions) {
  return std::unique_ptr<platform::File>(std::make_unique<SnapshotFile>(lease_));
}

Status SnapshotFileSystem::Remove(const std::string&) {
  return Error::Msg("vyke: a read transaction cannot remove files");
}

Status SnapshotFileSystem::SyncDir(const std::string&) { return OkStatus(); }

}  // namespace vyke::core
