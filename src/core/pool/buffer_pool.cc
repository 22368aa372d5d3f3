#include "core/pool/buffer_pool.h"

#include <algorithm>
#include <memory>

namespace vyke::core {
namespace {

// An image for a page about to be read from the file, left uninitialised: a successful read fills
// every byte (the file seam's ReadAt fills all of its buffer or fails), and after a failed one
// the image is dropped unseen. Zeroing 16 KiB first would cost as much as the copy the read makes.
PagePtr ImageForRead() { return std::make_shared_for_overwrite<PageImage>(); }

}  // namespace

BufferPool::BufferPool(std::size_t capacity, DiskRead disk_read, DiskWrite disk_write)
    : capacity_(std::max<std::size_t>(capacity, 16)),
      disk_read_(std::move(disk_read)),
      disk_write_(std::move(disk_write)) {}

void BufferPool::TrimLocked(bool now) {
  const std::size_t slack = std::max<std::size_t>(capacity_ / 8, 8);
  // After a failed commit clean entries may hold what never reached the file.
  if (!clean_matches_file_ || pages_.size() <= capacity_ + (now ? 0 : slack)) return;
  std::vector<std::pair<std::uint64_t, PageId>> victims;
  for (const auto& [id, e] : pages_) {
    if (!e.dirty && !e.pinned && e.data.use_count() == 1) victims.emplace_back(e.used, id);
  }
  const std::size_t excess = pages_.size() - capacity_;
  if (victims.size() > excess) {
    std::nth_element(victims.begin(), victims.begin() + static_cast<std::ptrdiff_t>(excess),
                     victims.end());
    victims.resize(excess);
  }
  for (const auto& v : victims) pages_.erase(v.second);
}

PagePtr BufferPool::CopyLocked(const PageImage& from) {
  if (spares_.empty()) return std::make_shared<PageImage>(from);
  PagePtr out = std::move(spares_.back());
  spares_.pop_back();
  *out = from;
  return out;
}

void BufferPool::DropAll() {
  std::lock_guard<std::mutex> lock(mu_);
  pages_.clear();
  undo_.clear();
  spares_.clear();
  levels_.clear();
  dirty_count_ = 0;
}

void BufferPool::Trim() {
  std::lock_guard<std::mutex> lock(mu_);
  TrimLocked(true);
}

std::size_t BufferPool::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pages_.size();
}

void BufferPool::SetDirtyThreshold(int threshold, std::function<void()> on_threshold) {
  std::lock_guard<std::mutex> lock(mu_);
  dirty_threshold_ = threshold;
  on_threshold_ = std::move(on_threshold);
}

Status BufferPool::ReadPage(PageId id, ByteSpan buf) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      it->second.used = ++clock_;
      std::size_t n = std::min(buf.size(), it->second.data->size());
      std::copy_n(it->second.data->begin(), n, buf.begin());
      return OkStatus();
    }
  }
  if (buf.size() != kPageSize) return Error::Msg("page read needs a whole-page buffer");
  return disk_read_(id, PageSpan(buf.data(), kPageSize));
}

void BufferPool::RecordLocked(PageId id, Entry* e, bool keep) {
  if (levels_.empty()) return;
  const std::uint64_t serial = levels_.back().serial;
  if (e == nullptr) {
    undo_.push_back({id, nullptr, false});
    return;
  }
  if (e->undo_serial == serial) return;
  e->undo_serial = serial;
  if (!e->dirty && !e->pinned && clean_matches_file_ && !keep) {
    undo_.push_back({id, nullptr, false});  // the file holds these bytes
  } else {
    undo_.push_back({id, e->data, e->dirty});
  }
}

bool BufferPool::StoreDirtyLocked(PageId id, PagePtr image) {
  auto [it, inserted] = pages_.try_emplace(id);
  Entry& e = it->second;
  e.used = ++clock_;
  e.pinned = false;
  if (inserted) {
    RecordLocked(id, nullptr, true);
    if (!levels_.empty()) e.undo_serial = levels_.back().serial;
  } else {
    RecordLocked(id, &e, true);
  }
  e.data = std::move(image);
  if (!inserted && e.dirty) return false;  // already counted since the last collection
  e.dirty = true;
  ++dirty_count_;
  if (inserted) TrimLocked(false);
  return dirty_threshold_ > 0 && dirty_count_ >= dirty_threshold_ && on_threshold_;
}

void BufferPool::MaybeNotify(bool due) {
  if (!due) return;
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cb = on_threshold_;
  }
  if (cb) cb();
}

Status BufferPool::WritePage(PageId id, ConstPageSpan image) {
  auto copy = std::make_shared<PageImage>();  // the one copy, made outside the lock
  std::copy(image.begin(), image.end(), copy->begin());
  bool due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    due = StoreDirtyLocked(id, std::move(copy));
  }
  MaybeNotify(due);
  return OkStatus();
}

void BufferPool::Put(PageId id, PagePtr image) {
  bool due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    due = StoreDirtyLocked(id, std::move(image));
  }
  MaybeNotify(due);
}

Result<PageRef> BufferPool::View(PageId id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      it->second.used = ++clock_;
      return PageRef(it->second.data);
    }
  }
  PagePtr image = ImageForRead();
  VYKE_TRY(disk_read_(id, *image));
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, inserted] = pages_.try_emplace(id);
  if (inserted) {
    it->second.data = std::move(image);
    it->second.used = ++clock_;
    PageRef out(it->second.data);
    TrimLocked(false);
    return out;
  }
  // Cached meanwhile (not on the engine's single calling thread): the cache's image wins.
  return PageRef(it->second.data);
}

Result<PagePtr> BufferPool::Edit(PageId id) {
  bool due = false;
  PagePtr out;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      Entry& e = it->second;
      e.used = ++clock_;
      e.pinned = false;
      RecordLocked(id, &e, false);
      // Copy-on-write: someone else (a view, a collected dirty list, an undo record) holds this
      // image.
      if (e.data.use_count() > 1) e.data = CopyLocked(*e.data);
      out = e.data;
      if (!e.dirty) {
        e.dirty = true;
        ++dirty_count_;
        due = dirty_threshold_ > 0 && dirty_count_ >= dirty_threshold_ && on_threshold_;
      }
    }
  }
  if (!out) {
    PagePtr image = ImageForRead();
    VYKE_TRY(disk_read_(id, *image));
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      // Cached by someone else meanwhile (not on the engine's single calling thread, but cheap
      // to get right): use that image.
      Entry& e = it->second;
      RecordLocked(id, &e, false);
      if (e.data.use_count() > 1) e.data = CopyLocked(*e.data);
      out = e.data;
      if (!e.dirty) {
        e.dirty = true;
        ++dirty_count_;
        due = dirty_threshold_ > 0 && dirty_count_ >= dirty_threshold_ && on_threshold_;
      }
    } else {
      out = image;
      due = StoreDirtyLocked(id, std::move(image));
    }
  }
  MaybeNotify(due);
  return out;
}

std::vector<DirtyPage> BufferPool::CollectDirty() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<DirtyPage> out;
  out.reserve(static_cast<std::size_t>(dirty_count_));
  for (auto& [id, e] : pages_) {
    if (!e.dirty) continue;
    out.push_back({id, PageRef(e.data)});
    e.dirty = false;
  }
  dirty_count_ = 0;
  return out;
}

void BufferPool::Flush() {
  for (const DirtyPage& p : CollectDirty()) {
    IgnoreError(disk_write_(p.PageID, *p.Data), "Flush ignores write errors by contract");
  }
}

void BufferPool::UpdatePage(PageId id, PagePtr image) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = pages_[id];
  e.data = std::move(image);
  e.dirty = false;
  e.pinned = true;
}

void BufferPool::ReplaceIfCached(PageId id, ConstPageSpan image) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pages_.find(id) == pages_.end()) return;
  }
  auto copy = std::make_shared<PageImage>();
  std::copy(image.begin(), image.end(), copy->begin());
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pages_.find(id);
  if (it == pages_.end()) return;
  it->second.data = std::move(copy);
  it->second.dirty = false;
}

void BufferPool::ClearAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, e] : pages_) e.dirty = false;
  dirty_count_ = 0;
}

void BufferPool::BeginUndoLevel() {
  std::lock_guard<std::mutex> lock(mu_);
  levels_.push_back({undo_.size(), next_serial_++});
}

void BufferPool::RollbackUndoLevel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (levels_.empty()) return;
  const std::size_t mark = levels_.back().mark;
  // Newest first, so that a page recorded twice (in this level and in one nested in it that
  // ended) ends with its oldest image.
  for (std::size_t i = undo_.size(); i-- > mark;) {
    Undo& u = undo_[i];
    auto it = pages_.find(u.id);
    const bool was_dirty = it != pages_.end() && it->second.dirty;
    const bool now_dirty = u.image != nullptr && u.dirty;
    if (!u.image) {
      if (it != pages_.end()) pages_.erase(it);
    } else {
      if (it == pages_.end()) it = pages_.try_emplace(u.id).first;
      it->second.data = std::move(u.image);
      it->second.dirty = u.dirty;
      it->second.undo_serial = 0;
    }
    dirty_count_ += static_cast<int>(now_dirty) - static_cast<int>(was_dirty);
  }
  undo_.resize(mark);
  levels_.pop_back();
}

void BufferPool::EndUndoLevel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (levels_.empty()) return;
  levels_.pop_back();
  // The enclosing level owns the records now; the outermost level has nothing left to undo. The
  // images only the records held serve the next copies instead of going back to the heap.
  if (levels_.empty()) {
    for (Undo& u : undo_) {
      if (u.image && u.image.use_count() == 1 && spares_.size() < kMaxSpares) {
        spares_.push_back(std::move(u.image));
      }
    }
    undo_.clear();
  }
}

void BufferPool::SetCleanMatchesFile(bool v) {
  std::lock_guard<std::mutex> lock(mu_);
  clean_matches_file_ = v;
}

int BufferPool::dirty_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dirty_count_;
}

bool BufferPool::Contains(PageId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return pages_.count(id) != 0;
}

bool BufferPool::IsDirty(PageId id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pages_.find(id);
  return it != pages_.end() && it->second.dirty;
}

}  // namespace vyke::core
