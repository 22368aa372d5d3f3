#include "core/pool/buffer_pool.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>

namespace vyke::core {
namespace {

// An image for a page about to be read from the file, left uninitialised: a successful read fills
// every byte (the file seam's ReadAt fills all of its buffer or fails), and after a failed one
// the image is dropped unseen. Zeroing 16 KiB first would cost as much as the copy the read makes.
PagePtr ImageForRead() { return NewPageImageForOverwrite(); }

// The length of `image` up to its last non-zero byte, rounded up to 32 (the page size is a
// multiple): what a prefix undo record keeps.
std::size_t ContentLength(const PageImage& image) {
  std::size_t n = image.size();
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, image.data() + n - 32, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
    n -= 32;
  }
  return n;
}
static_assert(kPageSize % 32 == 0);

}  // namespace

BufferPool::BufferPool(std::size_t capacity, DiskRead disk_read, DiskWrite disk_write)
    : capacity_(std::max<std::size_t>(capacity, 16)),
      disk_read_(std::move(disk_read)),
      disk_write_(std::move(disk_write)) {}

void BufferPool::UnlinkLocked(Entry& e) {
  if (e.lru == nullptr) return;
  Lru& l = *e.lru;
  (e.prev != nullptr ? e.prev->next : l.head) = e.next;
  (e.next != nullptr ? e.next->prev : l.tail) = e.prev;
  e.prev = e.next = nullptr;
  e.lru = nullptr;
  --l.size;
}

void BufferPool::LinkLocked(Lru& l, Entry& e, Entry* at) {
  assert(e.lru == nullptr);
  e.lru = &l;
  e.next = at;
  e.prev = at != nullptr ? at->prev : l.tail;
  (e.prev != nullptr ? e.prev->next : l.head) = &e;
  (at != nullptr ? at->prev : l.tail) = &e;
  ++l.size;
}

void BufferPool::TouchLocked(Entry& e) {
  e.used = ++clock_;
  if (e.lru == nullptr || e.lru->tail == &e) return;
  Lru& l = *e.lru;
  UnlinkLocked(e);
  LinkLocked(l, e, nullptr);
}

void BufferPool::RelistLocked(Entry& e) {
  UnlinkLocked(e);
  e.used = ++clock_;
  if (!e.dirty && !e.pinned) LinkLocked(ListFor(e), e, nullptr);
}

void BufferPool::ListCleanLocked(std::vector<Entry*>& batch) {
  std::sort(batch.begin(), batch.end(),
            [](const Entry* a, const Entry* b) { return a->used < b->used; });
  // One merge walk per list: both the batch and each list ascend in `used`.
  Entry* at_data = data_lru_.head;
  Entry* at_other = other_lru_.head;
  for (Entry* e : batch) {
    Lru& l = ListFor(*e);
    Entry*& at = &l == &data_lru_ ? at_data : at_other;
    while (at != nullptr && at->used < e->used) at = at->next;
    LinkLocked(l, *e, at);
  }
}

std::pair<BufferPool::Entry*, bool> BufferPool::EmplaceLocked(PageId id) {
  auto [e, inserted] = pages_.TryEmplace(id);
  if (inserted) e->id = id;
  return {e, inserted};
}

void BufferPool::EraseLocked(Entry& e) {
  UnlinkLocked(e);
  if (e.data && e.data.use_count() == 1 && spares_.size() < kMaxSpares) {
    spares_.push_back(std::move(e.data));
  }
  pages_.Erase(e.id);
}

PagePtr BufferPool::TakeSpareLocked() {
  if (spares_.empty()) return nullptr;
  PagePtr out = std::move(spares_.back());
  spares_.pop_back();
  return out;
}

void BufferPool::TrimLocked(bool now) {
  // After a failed commit clean entries may hold what never reached the file.
  if (!clean_matches_file_) return;
  // Entries of each list not yet looked at in this call: one that is held goes to the tail, so
  // after `size` looks every entry of the list has had its turn.
  std::size_t data_left = data_lru_.size;
  std::size_t other_left = other_lru_.size;
  std::size_t budget = now ? data_left + other_left : kTrimLooks;
  const std::size_t data_floor = capacity_ / kDataFloorDiv;
  const std::uint64_t stale = std::uint64_t{capacity_} * kStaleUses;
  while (pages_.size() > capacity_ && budget > 0) {
    const bool other_stale = other_left > 0 && clock_ - other_lru_.head->used > stale;
    const bool take_data =
        data_left > 0 && (data_lru_.size > data_floor || other_left == 0) && !other_stale;
    if (!take_data && other_left == 0) return;
    Lru& l = take_data ? data_lru_ : other_lru_;
    (take_data ? data_left : other_left)--;
    --budget;
    Entry& e = *l.head;
    if (e.data.use_count() != 1 || HasPiecesLocked(e)) {
      TouchLocked(e);
      continue;
    }
    EraseLocked(e);
  }
}

PagePtr BufferPool::CopyLocked(const PageImage& from) {
  if (spares_.empty()) return CopyPageImage(from);
  PagePtr out = std::move(spares_.back());
  spares_.pop_back();
  *out = from;
  return out;
}

void BufferPool::DropAll() {
  std::lock_guard<PoolLock> lock(mu_);
  pages_.Clear();
  data_lru_ = {};
  other_lru_ = {};
  undo_.clear();
  undo_count_ = 0;
  spares_.clear();
  levels_.clear();
  dirty_count_ = 0;
}

void BufferPool::Trim() {
  std::lock_guard<PoolLock> lock(mu_);
  TrimLocked(true);
}

std::size_t BufferPool::size() const {
  std::lock_guard<PoolLock> lock(mu_);
  return pages_.size();
}

void BufferPool::SetDirtyThreshold(int threshold, std::function<void()> on_threshold) {
  std::lock_guard<PoolLock> lock(mu_);
  dirty_threshold_ = threshold;
  on_threshold_ = std::move(on_threshold);
}

void BufferPool::SetRunRead(DiskReadRun read_run) {
  std::lock_guard<PoolLock> lock(mu_);
  disk_read_run_ = std::move(read_run);
}

void BufferPool::Prefetch(std::span<const PageId> ids) {
  // Mapped pages cost no read worth batching.
  if (mapped_view_) return;
  PageId want[kMaxPrefetch];
  std::size_t n = std::min(ids.size(), kMaxPrefetch);
  std::copy_n(ids.begin(), n, want);
  std::sort(want, want + n);
  n = static_cast<std::size_t>(std::unique(want, want + n) - want);
  PagePtr images[kMaxPrefetch];
  DiskReadRun read_run;
  {
    std::lock_guard<PoolLock> lock(mu_);
    if (!disk_read_run_) return;
    read_run = disk_read_run_;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (want[i] != 0 && pages_.Find(want[i]) == nullptr) want[kept++] = want[i];
    }
    n = kept;
    for (std::size_t i = 0; i < n; ++i) images[i] = TakeSpareLocked();
  }
  // Only runs of consecutive ids are read; a page without an uncached neighbour is left to its
  // View, which costs the same one read.
  std::span<std::byte> outs[kMaxPrefetch];
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start + 1;
    while (end < n && want[end] == want[end - 1] + 1) ++end;
    if (end - start < 2) {
      start = end;
      continue;
    }
    for (std::size_t i = start; i < end; ++i) {
      if (!images[i]) images[i] = ImageForRead();
      outs[i] = std::span<std::byte>(images[i]->data(), kPageSize);
    }
    if (read_run(want[start], std::span<const std::span<std::byte>>(outs + start, end - start))) {
      std::lock_guard<PoolLock> lock(mu_);
      for (std::size_t i = start; i < end; ++i) {
        auto [e, inserted] = EmplaceLocked(want[i]);
        if (!inserted) continue;  // cached meanwhile: the cache's image wins
        e->data = std::move(images[i]);
        RelistLocked(*e);
        TrimLocked(false);
      }
    }
    start = end;
  }
  // Images not used go back as spares.
  std::lock_guard<PoolLock> lock(mu_);
  for (std::size_t i = 0; i < n; ++i) {
    if (images[i] && spares_.size() < kMaxSpares) spares_.push_back(std::move(images[i]));
  }
}

Status BufferPool::ReadPage(PageId id, ByteSpan buf) {
  {
    std::lock_guard<PoolLock> lock(mu_);
    if (Entry* e = pages_.Find(id)) {
      TouchLocked(*e);
      std::size_t n = std::min(buf.size(), e->data->size());
      std::copy_n(e->data->begin(), n, buf.begin());
      return OkStatus();
    }
  }
  if (buf.size() != kPageSize) return Error::Msg("page read needs a whole-page buffer");
  if (mapped_view_) {
    if (PageRef mapped = mapped_view_(id)) {
      std::copy_n(mapped->begin(), kPageSize, buf.begin());
      return OkStatus();
    }
  }
  return disk_read_(id, PageSpan(buf.data(), kPageSize));
}

void BufferPool::UndoBytes::Grow(std::size_t need) {
  const std::size_t cap = std::max({need, 2 * cap_, std::size_t{256}});
  auto grown = std::make_unique_for_overwrite<std::byte[]>(cap);
  if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  cap_ = cap;
}

void BufferPool::AddUndoSlotLocked() { undo_.emplace_back(); }

BufferPool::Undo& BufferPool::NewUndoLocked(PageId id) {
  if (undo_count_ == undo_.size()) AddUndoSlotLocked();
  Undo& u = undo_[undo_count_++];
  // An unused slot holds no image and no bytes (ReleaseUndoLocked).
  u.id = id;
  u.form = UndoForm::kDrop;
  u.dirty = false;
  return u;
}

void BufferPool::ReleaseUndoLocked(Undo& u) {
  if (u.image) {
    if (spares_.size() < kMaxSpares && u.image.use_count() == 1) {
      spares_.push_back(std::move(u.image));
    } else {
      u.image.reset();
    }
  }
  // A buffer that grew past two pages (many pieces of one page) is not worth keeping.
  if (u.saved.capacity() > 2 * kPageSize) {
    u.saved = UndoBytes();
  } else {
    u.saved.clear();
  }
}

void BufferPool::RecordLocked(PageId id, Entry* e, Change change) {
  if (levels_.empty()) return;
  const std::uint64_t serial = levels_.back().serial;
  if (e == nullptr) {
    NewUndoLocked(id);  // kDrop
    return;
  }
  if (e->undo_serial == serial) {
    // Recorded in this level already. Pieces cover only the ranges named so far: a change of
    // any other kind needs the earlier image itself.
    if (change != Change::kParts && undo_[e->undo_at].form == UndoForm::kPieces) {
      SettlePiecesLocked(id, *e);
    }
    return;
  }
  e->undo_serial = serial;
  e->undo_at = undo_count_;
  Undo& u = NewUndoLocked(id);
  u.dirty = e->dirty;
  const bool file_has_it = !e->dirty && !e->pinned && clean_matches_file_;
  if (change == Change::kReplace) {
    u.form = UndoForm::kImage;  // the caller replaces the image anyway: holding it costs no copy
    u.image = e->data;
  } else if (file_has_it) {
    u.form = UndoForm::kDrop;
  } else if (change == Change::kParts && e->dirty) {
    u.form = UndoForm::kPieces;
    e->pieces_serial = serial;
  } else {
    u.form = UndoForm::kPrefix;
    const std::size_t n = ContentLength(*e->data);
    if (n != 0) std::memcpy(u.saved.Extend(n), e->data->data(), n);
  }
}

namespace {

// Puts back, newest first, the bytes a pieces record saved.
void RevertPieces(const std::byte* saved, std::size_t size, PageImage& image) {
  std::size_t at = size;
  while (at > 0) {
    std::uint32_t off_len[2];
    at -= sizeof off_len;
    std::memcpy(off_len, saved + at, sizeof off_len);
    at -= off_len[1];
    std::memcpy(image.data() + off_len[0], saved + at, off_len[1]);
  }
}

}  // namespace

void BufferPool::SettlePiecesLocked(PageId id, Entry& e) {
  // Only the pieces records newer than every other record of the page start from its current
  // image; an older one starts from what the newer whole record puts back, which stays right.
  PageRef state = e.data;
  for (std::size_t i = undo_count_; i-- > 0;) {
    Undo& u = undo_[i];
    if (u.id != id) continue;
    if (u.form != UndoForm::kPieces) break;
    PagePtr before = CopyLocked(*state);
    RevertPieces(u.saved.data(), u.saved.size(), *before);
    u.saved.clear();
    u.form = UndoForm::kImage;
    u.image = before;
    state = std::move(before);
  }
}

bool BufferPool::StoreDirtyLocked(PageId id, PagePtr image) {
  auto [ep, inserted] = EmplaceLocked(id);
  Entry& e = *ep;
  UnlinkLocked(e);
  e.used = ++clock_;
  e.pinned = false;
  if (inserted) {
    RecordLocked(id, nullptr, Change::kReplace);
    if (!levels_.empty()) {
      e.undo_serial = levels_.back().serial;
      e.undo_at = undo_count_ - 1;
    }
  } else {
    RecordLocked(id, &e, Change::kReplace);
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
    std::lock_guard<PoolLock> lock(mu_);
    cb = on_threshold_;
  }
  if (cb) cb();
}

Status BufferPool::WritePage(PageId id, ConstPageSpan image) {
  PagePtr copy = ImageForRead();  // the one copy, made outside the lock
  std::copy(image.begin(), image.end(), copy->begin());
  bool due;
  {
    std::lock_guard<PoolLock> lock(mu_);
    due = StoreDirtyLocked(id, std::move(copy));
  }
  MaybeNotify(due);
  return OkStatus();
}

void BufferPool::Put(PageId id, PagePtr image) {
  bool due;
  {
    std::lock_guard<PoolLock> lock(mu_);
    due = StoreDirtyLocked(id, std::move(image));
  }
  MaybeNotify(due);
}

Result<PageRef> BufferPool::View(PageId id) {
  PagePtr image;
  {
    std::lock_guard<PoolLock> lock(mu_);
    if (Entry* e = pages_.Find(id)) {
      TouchLocked(*e);
      return PageRef(e->data);
    }
    if (!mapped_view_ && !disk_view_) image = TakeSpareLocked();
  }
  if (mapped_view_) {
    if (PageRef mapped = mapped_view_(id)) return mapped;
  }
  if (disk_view_) {
    VYKE_ASSIGN_OR_RETURN(image, disk_view_(id));
  } else {
    if (!image) image = ImageForRead();
    VYKE_TRY(disk_read_(id, *image));
  }
  std::lock_guard<PoolLock> lock(mu_);
  auto [e, inserted] = EmplaceLocked(id);
  if (inserted) {
    e->data = std::move(image);
    RelistLocked(*e);
    PageRef out(e->data);
    TrimLocked(false);
    return out;
  }
  // Cached meanwhile (not on the engine's single calling thread): the cache's image wins.
  return PageRef(e->data);
}

PagePtr BufferPool::EditCachedLocked(PageId id, Entry& e, Change change, bool& due) {
  UnlinkLocked(e);
  e.used = ++clock_;
  e.pinned = false;
  RecordLocked(id, &e, change);
  // Copy-on-write: someone else (a view, a collected dirty list, an undo record) holds this image.
  if (e.data.use_count() > 1) e.data = CopyLocked(*e.data);
  if (!e.dirty) {
    e.dirty = true;
    ++dirty_count_;
    due = dirty_threshold_ > 0 && dirty_count_ >= dirty_threshold_ && on_threshold_;
  }
  return e.data;
}

Result<PagePtr> BufferPool::Edit(PageId id) {
  bool due = false;
  PagePtr out;
  PagePtr image;
  {
    std::lock_guard<PoolLock> lock(mu_);
    if (Entry* e = pages_.Find(id)) {
      out = EditCachedLocked(id, *e, Change::kEdit, due);
    } else {
      image = TakeSpareLocked();
    }
  }
  if (!out) {
    if (!image) image = ImageForRead();
    // The mapping is read-only: an edit works on a copy of the mapped bytes.
    PageRef mapped = mapped_view_ ? mapped_view_(id) : nullptr;
    if (mapped) {
      *image = *mapped;
    } else {
      VYKE_TRY(disk_read_(id, *image));
    }
    std::lock_guard<PoolLock> lock(mu_);
    if (Entry* e = pages_.Find(id)) {
      // Cached by someone else meanwhile (not on the engine's single calling thread, but cheap
      // to get right): use that image.
      out = EditCachedLocked(id, *e, Change::kEdit, due);
    } else {
      out = image;
      due = StoreDirtyLocked(id, std::move(image));
    }
  }
  MaybeNotify(due);
  return out;
}

Result<PagePtr> BufferPool::EditParts(PageId id) {
  {
    bool due = false;
    PagePtr out;
    {
      std::lock_guard<PoolLock> lock(mu_);
      if (Entry* e = pages_.Find(id)) out = EditCachedLocked(id, *e, Change::kParts, due);
    }
    if (out) {
      MaybeNotify(due);
      return out;
    }
  }
  // Not cached: the page is read and its record drops the entry, so nothing needs naming.
  return Edit(id);
}

void BufferPool::NoteChanges(PageId id, std::span<const PageRange> ranges) {
  std::lock_guard<PoolLock> lock(mu_);
  if (levels_.empty()) return;
  Entry* ep = pages_.Find(id);
  if (ep == nullptr) return;
  Entry& e = *ep;
  // Edited in an enclosing level: this level records the page before the change.
  if (e.undo_serial != levels_.back().serial) RecordLocked(id, &e, Change::kParts);
  Undo& u = undo_[e.undo_at];
  if (u.form != UndoForm::kPieces) return;
  for (const PageRange& r : ranges) {
    assert(r.off <= kPageSize && r.len <= kPageSize - r.off);
    const std::uint32_t off_len[2] = {static_cast<std::uint32_t>(r.off),
                                      static_cast<std::uint32_t>(r.len)};
    std::byte* to = u.saved.Extend(r.len + sizeof off_len);
    std::memcpy(to, e.data->data() + r.off, r.len);
    std::memcpy(to + r.len, off_len, sizeof off_len);
  }
}

std::vector<DirtyPage> BufferPool::CollectDirty() {
  std::lock_guard<PoolLock> lock(mu_);
  std::vector<DirtyPage> out;
  out.reserve(static_cast<std::size_t>(dirty_count_));
  std::vector<Entry*> clean;
  clean.reserve(static_cast<std::size_t>(dirty_count_));
  pages_.ForEach([&](PageId id, Entry& e) {
    if (!e.dirty) return;
    out.push_back({id, PageRef(e.data)});
    e.dirty = false;
    if (!e.pinned) clean.push_back(&e);
  });
  ListCleanLocked(clean);
  dirty_count_ = 0;
  return out;
}

void BufferPool::Flush() {
  for (const DirtyPage& p : CollectDirty()) {
    IgnoreError(disk_write_(p.PageID, *p.Data), "Flush ignores write errors by contract");
  }
}

void BufferPool::UpdatePage(PageId id, PagePtr image) {
  std::lock_guard<PoolLock> lock(mu_);
  Entry& e = *EmplaceLocked(id).first;
  if (e.data && HasPiecesLocked(e)) SettlePiecesLocked(id, e);
  e.data = std::move(image);
  e.dirty = false;
  e.pinned = true;
  RelistLocked(e);
}

void BufferPool::ReplaceIfCached(PageId id, ConstPageSpan image) {
  {
    std::lock_guard<PoolLock> lock(mu_);
    if (pages_.Find(id) == nullptr) return;
  }
  PagePtr copy = ImageForRead();
  std::copy(image.begin(), image.end(), copy->begin());
  std::lock_guard<PoolLock> lock(mu_);
  Entry* e = pages_.Find(id);
  if (e == nullptr) return;
  if (HasPiecesLocked(*e)) SettlePiecesLocked(id, *e);
  e->data = std::move(copy);
  e->dirty = false;
  RelistLocked(*e);
}

void BufferPool::ClearAll() {
  std::lock_guard<PoolLock> lock(mu_);
  std::vector<Entry*> clean;
  pages_.ForEach([&](PageId, Entry& e) {
    if (!e.dirty) return;
    e.dirty = false;
    if (!e.pinned) clean.push_back(&e);
  });
  ListCleanLocked(clean);
  dirty_count_ = 0;
}

void BufferPool::BeginUndoLevel() {
  std::lock_guard<PoolLock> lock(mu_);
  levels_.push_back({undo_count_, next_serial_++});
}

void BufferPool::RollbackUndoLevel() {
  std::lock_guard<PoolLock> lock(mu_);
  if (levels_.empty()) return;
  const std::size_t mark = levels_.back().mark;
  // Newest first, so that a page recorded twice (in this level and in one nested in it that
  // ended) ends with its oldest image.
  for (std::size_t i = undo_count_; i-- > mark;) {
    Undo& u = undo_[i];
    Entry* e = pages_.Find(u.id);
    const bool was_dirty = e != nullptr && e->dirty;
    bool now_dirty = u.dirty;
    switch (u.form) {
      case UndoForm::kDrop:
        now_dirty = false;
        if (e != nullptr) EraseLocked(*e);
        e = nullptr;
        break;
      case UndoForm::kImage:
        if (e == nullptr) e = EmplaceLocked(u.id).first;
        e->data = std::move(u.image);
        break;
      case UndoForm::kPrefix: {
        if (e == nullptr) e = EmplaceLocked(u.id).first;
        PagePtr& data = e->data;
        // Written in place only where nobody else holds the image.
        if (!data || data.use_count() > 1) {
          if (!spares_.empty()) {
            data = std::move(spares_.back());
            spares_.pop_back();
          } else {
            data = ImageForRead();
          }
        }
        if (u.saved.size() != 0) std::memcpy(data->data(), u.saved.data(), u.saved.size());
        std::memset(data->data() + u.saved.size(), 0, kPageSize - u.saved.size());
        break;
      }
      case UndoForm::kPieces: {
        // A dirty entry with pieces is never evicted, so it is still here.
        assert(e != nullptr);
        if (e == nullptr) break;
        PagePtr& data = e->data;
        if (data.use_count() > 1) data = CopyLocked(*data);
        RevertPieces(u.saved.data(), u.saved.size(), *data);
        break;
      }
    }
    if (e != nullptr) {
      e->dirty = u.dirty;
      e->undo_serial = 0;
      RelistLocked(*e);
    }
    ReleaseUndoLocked(u);
    dirty_count_ += static_cast<int>(now_dirty) - static_cast<int>(was_dirty);
  }
  undo_count_ = mark;
  levels_.pop_back();
  if (levels_.empty() && undo_.size() > kKeptUndo) undo_.resize(kKeptUndo);
}

void BufferPool::EndUndoLevel() {
  std::lock_guard<PoolLock> lock(mu_);
  if (levels_.empty()) return;
  const std::size_t mark = levels_.back().mark;
  levels_.pop_back();
  if (levels_.size() == 1) MergeIntoOutermostLocked(mark);
  // The enclosing level owns the records now; the outermost level has nothing left to undo. The
  // images only the records held serve the next copies instead of going back to the heap.
  if (!levels_.empty() || undo_count_ == 0) return;
  for (std::size_t i = 0; i < undo_count_; ++i) ReleaseUndoLocked(undo_[i]);
  undo_count_ = 0;
  if (undo_.size() > kKeptUndo) undo_.resize(kKeptUndo);
}

void BufferPool::MergeIntoOutermostLocked(std::size_t from) {
  const std::uint64_t outer = levels_.front().serial;
  std::size_t kept = from;
  for (std::size_t i = from; i < undo_count_; ++i) {
    Undo& u = undo_[i];
    Entry* e = pages_.Find(u.id);
    if (e != nullptr && e->whole_serial == outer) {
      // Every record of the outermost level is older than this one, and rolling back applies
      // them newest first: the whole-page record ends the page's rollback, whatever this record
      // would have put back before it.
      if (e->undo_at == i) e->undo_serial = 0;
      ReleaseUndoLocked(u);
      continue;
    }
    if (e != nullptr && u.form != UndoForm::kPieces) e->whole_serial = outer;
    if (kept != i) {
      std::swap(undo_[kept], undo_[i]);
      if (e != nullptr && e->undo_at == i) e->undo_at = kept;
    }
    ++kept;
  }
  undo_count_ = kept;
}

std::size_t BufferPool::undo_records() const {
  std::lock_guard<PoolLock> lock(mu_);
  return undo_count_;
}

bool BufferPool::SetPinned(PageId id, bool pinned) {
  std::lock_guard<PoolLock> lock(mu_);
  Entry* e = pages_.Find(id);
  if (e == nullptr) return false;
  e->pinned = pinned;
  RelistLocked(*e);
  return true;
}

void BufferPool::SetCleanMatchesFile(bool v) {
  std::lock_guard<PoolLock> lock(mu_);
  clean_matches_file_ = v;
}

int BufferPool::dirty_count() const {
  std::lock_guard<PoolLock> lock(mu_);
  return dirty_count_;
}

bool BufferPool::Contains(PageId id) const {
  std::lock_guard<PoolLock> lock(mu_);
  return pages_.Find(id) != nullptr;
}

bool BufferPool::IsDirty(PageId id) const {
  std::lock_guard<PoolLock> lock(mu_);
  const Entry* e = pages_.Find(id);
  return e != nullptr && e->dirty;
}

}  // namespace vyke::core
