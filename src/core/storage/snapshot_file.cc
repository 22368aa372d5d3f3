#include "core/storage/snapshot_file.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace vyke::core {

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
    if (size < store_->size_) VYKE_TRY(store_->keepBefore(size, store_->size_ - size));
    VYKE_TRY(file_->Truncate(size));
    store_->size_ = size;
    return OkStatus();
  }

  Status Sync() override { return file_->Sync(); }

  Status Close() override {
    std::unique_lock lock(store_->mu_);
    if (closed_) return OkStatus();
    closed_ = true;
    store_->file_ = nullptr;
    store_->writer_closed_.store(true, std::memory_order_release);
    store_->published_cv_.notify_all();
    return file_->Close();
  }

 private:
  std::unique_ptr<platform::File> file_;
  std::shared_ptr<SnapshotStore> store_;
  bool closed_ = false;
};

Result<std::unique_ptr<platform::File>> SnapshotStore::Wrap(std::unique_ptr<platform::File> file) {
  // The size decides which blocks are kept: an unknown one fails the open, never guessed.
  VYKE_ASSIGN_OR_RETURN(std::uint64_t size, file->Size());
  std::unique_lock lock(mu_);
  file_ = file.get();
  size_ = size;
  published_size_ = size_;
  return std::unique_ptr<platform::File>(
      std::make_unique<VersionedFile>(std::move(file), shared_from_this()));
}

// ---- Generations.

void SnapshotStore::Publish() {
  {
    std::unique_lock lock(mu_);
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
  auto lease = std::make_shared<SnapshotLease>(shared_from_this(), published_gen_, published_size_);
  Live& live = live_[published_gen_];
  live.leases.push_back(lease.get());
  live.size = published_size_;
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
    dropUnneeded();
  }
}

void SnapshotStore::expireOldest() {
  auto it = live_.begin();
  for (SnapshotLease* l : it->second.leases) l->expired_ = true;
  live_.erase(it);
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
      kept_bytes_ -= v[n].bytes.size();
      // The file no longer holds this generation's published bytes anywhere: new snapshots must
      // wait for its publish.
      if (v[n].gen == published_gen_ + 1) unkept_writes_ = true;
      ++n;
    }
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    it = v.empty() ? kept_.erase(it) : std::next(it);
  }
}

std::uint64_t SnapshotStore::maxLiveSize() const {
  std::uint64_t m = 0;
  for (const auto& [gen, live] : live_) m = std::max(m, live.size);
  return m;
}

Status SnapshotStore::keepBefore(std::uint64_t offset, std::uint64_t length) {
  if (live_.empty() && !readers_seen_) {
    // A file that never had a reader pays nothing; a first reader waits for this commit's end.
    unkept_writes_ = true;
    return OkStatus();
  }
  const std::uint64_t gen = published_gen_ + 1;
  // No snapshot reads past its size: the live ones', and the published one's, which a snapshot
  // beginning during this generation gets.
  const std::uint64_t limit = std::min(std::max(maxLiveSize(), published_size_), size_);
  const std::uint64_t end = offset + length;
  for (std::uint64_t b = offset / kBlock; b * kBlock < std::min(end, limit); ++b) {
    auto& v = kept_[b];
    if (!v.empty() && v.back().gen == gen) continue;  // kept at this generation's first write
    const std::uint64_t start = b * kBlock;
    Kept k{gen, std::vector<std::byte>(std::min(kBlock, size_ - start))};
    VYKE_TRY(file_->ReadAt(start, k.bytes));
    kept_bytes_ += k.bytes.size();
    v.push_back(std::move(k));
  }
  // Over the bound: the oldest snapshots expire until what the rest need fits.
  while (kept_bytes_ > limit_ && !live_.empty()) {
    expireOldest();
    dropUnneeded();
  }
  if (kept_bytes_ > limit_) {
    // Only what a reader beginning now would need is left, and it is too much: such a reader
    // waits for this commit's end instead.
    kept_.clear();
    kept_bytes_ = 0;
    unkept_writes_ = true;
  }
  return OkStatus();
}

// ---- Snapshot reads.

Status SnapshotStore::Read(const SnapshotLease& lease, std::uint64_t offset,
                           std::span<std::byte> out) {
  std::shared_lock lock(mu_);
  if (!file_) return Error(ErrSnapshotClosed);
  if (lease.expired_) return Error(ErrSnapshotExpired);
  const std::uint64_t end = offset + out.size();
  if (end > lease.size()) {
    return Error(platform::ErrShortRead, "short read of a snapshot at offset " +
                                             std::to_string(offset));
  }
  if (kept_.empty()) return file_->ReadAt(offset, out);
  // Block by block: the oldest copy kept after the snapshot's generation, else the file.
  std::uint64_t pos = offset;
  std::uint64_t run = offset;  // start of a pending run of file reads
  auto flush = [&](std::uint64_t upto) -> Status {
    if (upto > run) VYKE_TRY(file_->ReadAt(run, out.subspan(run - offset, upto - run)));
    return OkStatus();
  };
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
      if (from + (next - pos) > found->bytes.size()) {
        return Error::Msg("snapshot read past the kept bytes of block " + std::to_string(b));
      }
      std::memcpy(out.data() + (pos - offset), found->bytes.data() + from, next - pos);
      run = next;
    }
    pos = next;
  }
  return flush(end);
}

std::size_t SnapshotStore::RetainedBytes() const {
  std::shared_lock lock(mu_);
  return kept_bytes_;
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
