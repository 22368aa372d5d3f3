// The page cache between the database file and everything that reads and saves pages: a
// write-back cache with a bound. A saved page stays in it dirty until the next commit collects
// it, and clean afterwards; a page viewed from the file is kept clean (unless the file is mapped:
// then views of pages it does not hold come from the mapping and are not kept, SetMappedView).
// Clean pages are evicted once the cache holds more than its capacity: only pages that nobody
// else holds (no view, no collected dirty list, no undo record) and whose bytes the file holds
// (not pinned). Dirty pages are never evicted: the dirty threshold bounds them.
//
// Eviction order: clean, unpinned entries sit on two lists, least recently used first: row data
// pages (Type byte DataIndex, as the page was when it turned clean) and all other pages (B-tree
// and index pages, directories). The victim is the least recently used data page while the data
// list holds more than an eighth of the capacity, else the least recently used other page (or
// from the other list when one is empty); but an other page unused for the last 16 x capacity
// uses of the cache goes first. A lookup by key passes through several tree pages but reads one
// data page, and a table has several times more data pages than leaves, so keeping tree pages
// spares most file reads (a random lookup then reads about one page instead of nearly two);
// the eighth and the age limit keep tree pages from taking the whole cache from a working set
// of rows: tree pages nobody uses lose their place. An entry at the head of a list that is held
// right now (a view dropped outside the lock makes it evictable again later) goes to the back of
// its list as if used. Each eviction is O(1).
//
// Images are shared, never copied needlessly. An entry holds a PagePtr; View hands out that same
// image as a read-only PageRef, CollectDirty hands out PageRefs too, and a save copies at most
// once. Nobody ever sees a page change behind its back, because an image is changed in place
// only by Edit, and Edit does so only while the entry is the image's sole holder (use_count 1,
// checked under the lock; no one else can then gain a reference, since references are only
// handed out under the same lock). Whenever a view, a collected dirty list or anyone else still
// holds the image, Edit first copies it into a new image that becomes the entry's, and the
// holders keep the old, unchanged one. WritePage and Put replace the entry's pointer and never
// touch the old image either.
//
// Undo levels: every engine operation is whole or nothing (see op_gate.h). While an undo level is
// open, the first change of a page in that level records what the entry was before, in one of
// these forms, the cheapest that is exact:
//   drop    the page was not cached, or its entry was clean with the file's bytes: rolling back
//           drops the entry, and the next read takes the file's bytes again (no copy);
//   image   the image the entry held, shared: a Put or WritePage replaces the image anyway;
//   prefix  for Edit, which changes the image in place: its bytes up to the last non-zero one,
//           the rest being zeros (a page with free space behind its content saves only the
//           content, not 16 KiB);
//   pieces  for EditParts, whose caller names each byte range with NoteChange before changing
//           it: only those ranges' earlier bytes. A dirty entry with pieces is never evicted, and
//           once anything changes the page without naming the range (Edit, Put, WritePage), the
//           pieces are turned into the earlier image first.
// RollbackUndoLevel puts every entry the level changed back as it was; EndUndoLevel keeps the
// changes and hands the records to the enclosing level, so that it can still undo them; the
// outermost EndUndoLevel forgets them. Levels nest. A level handing its records to the outermost
// one (an operation ending inside a write transaction) drops each record of a page for which the
// outermost level already holds a whole-page record (drop, image or prefix): rolling back puts
// that older record back last anyway, and a transaction of many operations on few pages keeps
// one record per page instead of one per operation.
//
// Dirty count and threshold: each entry that turns dirty (new, or clean before) raises the count;
// when it reaches the threshold the callback runs on the saving thread after the lock is
// released. The pool only reports; deciding when to commit is the caller's business.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/page/page.h"
#include "core/pool/page_map.h"
#include "core/pool/pool_lock.h"

namespace vyke::core {

// One element of CollectDirty's list: the page and its image at collection time (shared with the
// cache; a later Edit of the page works on a copy).
struct DirtyPage {
  PageId PageID = 0;
  PageRef Data;
};

class BufferPool {
 public:
  using DiskRead = std::function<Status(PageId, PageSpan)>;
  using DiskWrite = std::function<Status(PageId, ConstPageSpan)>;
  // Reads pages first, first + 1, ... into the buffers (whole pages), in one read of the file.
  using DiskReadRun = std::function<Status(PageId first, std::span<const std::span<std::byte>>)>;

  // NewBufferPool: `capacity` is the number of pages the cache keeps (at least 16); it holds more
  // only while more are dirty or held. `disk_read` fills every byte of the page it is given or
  // fails (pages read for the cache start uninitialised).
  BufferPool(std::size_t capacity, DiskRead disk_read, DiskWrite disk_write);

  // Enables Prefetch (an empty function disables it).
  void SetRunRead(DiskReadRun read_run);
  // A read-only view of the file's current bytes of a page, without a copy (a mapping of the
  // file), or null when there is none for that page. Views of it are never cached: the cache
  // holds only images it owns.
  using MappedView = std::function<PageRef(PageId)>;
  // Pages the cache does not hold are then viewed (View), copied (ReadPage, Edit) from
  // `mapped_view` where it has them, and Prefetch does nothing. The cache then keeps no more than
  // kMappedCapacity pages beyond those it must own (dirty, held, pinned): a clean page it owns
  // would only repeat what the mapping shows, in memory of its own. Set before any other use.
  void SetMappedView(MappedView mapped_view) {
    mapped_view_ = std::move(mapped_view);
    capacity_ = kMappedCapacity;
  }
  static constexpr std::size_t kMappedCapacity = 16;
  // Where View takes a page the cache does not hold, instead of reading it into an image of its
  // own: an image others may hold too (read transactions share committed images). It is never
  // changed in place while they do: Edit copies an image it does not hold alone.
  using DiskView = std::function<Result<PagePtr>(PageId)>;
  void SetDiskView(DiskView view) { disk_view_ = std::move(view); }

  // `threshold` <= 0 disables the callback.
  void SetDirtyThreshold(int threshold, std::function<void()> on_threshold);

  // Copies min(image length, buf length) bytes of the cached image, or reads the file (into all
  // of `buf`, which must then be a whole page) when the page is not cached.
  Status ReadPage(PageId id, ByteSpan buf);
  // Stores a copy of `image` as the page's dirty image. Always succeeds.
  Status WritePage(PageId id, ConstPageSpan image);

  // The cached image without a copy, else the mapped view (SetMappedView), else a fresh image
  // read from the file (then cached, clean).
  Result<PageRef> View(PageId id);
  // A hint that the pages `ids` (any order, at most kMaxPrefetch are looked at) will be viewed
  // soon: the uncached ones that have uncached neighbours among them are read as View would read
  // them, each run of consecutive ids with one read of the file, and cached clean. A failed read
  // caches nothing and reports nothing: the View that follows reads the page again and reports.
  void Prefetch(std::span<const PageId> ids);
  static constexpr std::size_t kMaxPrefetch = 32;
  // The page's dirty image for change in place; copied first when anyone else holds it. An
  // uncached page is read from the file and cached as dirty.
  Result<PagePtr> Edit(PageId id);
  // Edit for a caller that calls NoteChange for every byte range before changing it; an open
  // undo level then saves only those ranges. A change not named first is not undone.
  Result<PagePtr> EditParts(PageId id);
  // Saves the page's bytes [off, off + len) for the open undo level when its record of the page
  // is made of pieces (EditParts); otherwise nothing is needed and nothing happens.
  void NoteChange(PageId id, std::size_t off, std::size_t len) {
    const PageRange range{off, len};
    NoteChanges(id, std::span<const PageRange>(&range, 1));
  }
  // NoteChange of each range in turn, under one lock.
  void NoteChanges(PageId id, std::span<const PageRange> ranges);
  // Stores `image` as the page's dirty image without copying; the caller no longer changes it.
  void Put(PageId id, PagePtr image);

  // All dirty images, marked clean; resets the dirty count. Order unspecified; each id once.
  std::vector<DirtyPage> CollectDirty();
  // CollectDirty, then writes each image to the file, errors ignored. Nothing is logged.
  void Flush();
  // Stores `image` as a clean entry, replacing any entry; the dirty count is unchanged. The entry
  // is pinned (never evicted): the file may not hold these bytes (a read-only recovery).
  void UpdatePage(PageId id, PagePtr image);
  // Pins or unpins the page's entry (a commit left pending in the file: its home position does
  // not hold these bytes until it is written home). False when the page is not cached.
  bool SetPinned(PageId id, bool pinned);
  // When the page is cached, replaces its entry by a clean copy of `image` (a write that went
  // around the cache must not leave an older image in it). Uncached pages stay uncached.
  void ReplaceIfCached(PageId id, ConstPageSpan image);
  // Clears every dirty mark and the dirty count; entries stay.
  void ClearAll();
  void Close() { Flush(); }

  // Undo levels (above). Called by the one thread that runs operations.
  void BeginUndoLevel();
  void RollbackUndoLevel();
  void EndUndoLevel();
  // Whether a clean entry's image equals the file's bytes at that page (true until a commit
  // fails; pinned entries, which a read-only recovery puts there, are exempt). While false,
  // nothing is evicted.
  void SetCleanMatchesFile(bool v);

  // Drops every entry, dirty or not, and every undo record (the store is closed).
  void DropAll();
  // Evicts clean pages down to the capacity (also done as pages come in).
  void Trim();

  int dirty_count() const;
  // Undo records the open levels hold (what a long transaction costs beyond its pages).
  std::size_t undo_records() const;
  std::size_t size() const;
  bool Contains(PageId id) const;
  bool IsDirty(PageId id) const;

 private:
  struct Entry;
  // An eviction list (above): least recently used first, so `used` ascends from head to tail.
  struct Lru {
    Entry* head = nullptr;
    Entry* tail = nullptr;
    std::size_t size = 0;
  };
  struct Entry {
    PageId id = 0;
    PagePtr data;
    bool dirty = false;
    bool pinned = false;              // never evicted (UpdatePage)
    std::uint64_t undo_serial = 0;    // the undo level that last recorded this entry
    std::size_t undo_at = 0;          // that record's place in undo_
    std::uint64_t pieces_serial = 0;  // the level of the newest pieces record of this entry
    // Equal to the outermost level's serial when that level holds a whole-page record of the
    // entry (EndUndoLevel's merge).
    std::uint64_t whole_serial = 0;
    std::uint64_t used = 0;  // the cache's clock at the last use
    Lru* lru = nullptr;      // the list holding the entry: set iff clean and not pinned
    Entry* prev = nullptr;   // neighbours on that list
    Entry* next = nullptr;
  };
  // The bytes an undo record saves: a growable buffer that, unlike a vector, appends without
  // zero-filling first and in one step for a piece and its tag (NoteChange runs several times per
  // row inserted).
  class UndoBytes {
   public:
    UndoBytes() = default;
    UndoBytes(UndoBytes&& o) noexcept
        : data_(std::move(o.data_)),
          size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)) {}
    UndoBytes& operator=(UndoBytes&& o) noexcept {
      data_ = std::move(o.data_);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
      return *this;
    }
    const std::byte* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    void clear() { size_ = 0; }
    // Makes the buffer `n` bytes longer and returns where those (uninitialised) bytes start.
    std::byte* Extend(std::size_t n) {
      if (n > cap_ - size_) Grow(size_ + n);
      std::byte* at = data_.get() + size_;
      size_ += n;
      return at;
    }

   private:
    void Grow(std::size_t need);
    std::unique_ptr<std::byte[]> data_;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
  };
  // One page's state before the first change in an undo level (the forms above).
  enum class UndoForm : std::uint8_t { kDrop, kImage, kPrefix, kPieces };
  struct Undo {
    PageId id = 0;
    UndoForm form = UndoForm::kDrop;
    bool dirty = false;
    PagePtr image;  // kImage
    // kPrefix: the prefix. kPieces: for each piece in turn its earlier bytes, then its offset
    // and length (4 bytes each, native order), so that the newest piece ends the buffer.
    UndoBytes saved;
  };
  // How the caller of RecordLocked is about to change the entry.
  enum class Change {
    kReplace,  // a new image replaces the entry's (the old one can be kept without a copy)
    kEdit,     // anything in the image, in place
    kParts,    // named ranges of the image, in place (EditParts)
  };
  // Records `e` (null: not cached) before its first change in the open level, if any.
  void RecordLocked(PageId id, Entry* e, Change change);
  // The common part of Edit and EditParts once the entry is cached.
  PagePtr EditCachedLocked(PageId id, Entry& e, Change change, bool& due);
  // Turns every pieces record of `id` into the image it stands for (newest first, so that each
  // starts from the state the newer ones give back). `e` must still hold the current image.
  void SettlePiecesLocked(PageId id, Entry& e);
  // EndUndoLevel's hand-over into the outermost level of the records from `from` on (above).
  void MergeIntoOutermostLocked(std::size_t from);
  // Whether the entry has pieces records that still need its image.
  bool HasPiecesLocked(const Entry& e) const {
    return !levels_.empty() && e.pieces_serial >= levels_.front().serial;
  }
  // A new record at the end of the open levels' records, of form kDrop for `id`; it reuses a
  // record slot an ended level left (with its byte buffer) when there is one.
  Undo& NewUndoLocked(PageId id);
  // NewUndoLocked's rare part, kept out of line: one more slot at the end of undo_.
  [[gnu::noinline]] void AddUndoSlotLocked();
  // Empties a record that is no longer needed, keeping its byte buffer for the next record in
  // its slot; its image serves as a spare when nobody else holds it.
  void ReleaseUndoLocked(Undo& u);
  // Installs `image` as a dirty entry; returns true when the threshold callback is due.
  bool StoreDirtyLocked(PageId id, PagePtr image);
  void MaybeNotify(bool due);
  // Evicts down to the capacity. After an insertion (`now` false) it looks at no more than a
  // few list heads, so that held pages at the heads cost each insertion a bounded amount;
  // `now` looks at every listed entry once.
  void TrimLocked(bool now);
  // A copy of `from` in a spare image when there is one, else in a new one.
  PagePtr CopyLocked(const PageImage& from);
  // A spare image for a page about to be read (contents undefined), or null.
  PagePtr TakeSpareLocked();
  // The entry of `id`, made (clean, empty) when there is none.
  std::pair<Entry*, bool> EmplaceLocked(PageId id);
  // Drops the entry; its image serves as a spare when nobody else holds it.
  void EraseLocked(Entry& e);

  // The eviction lists (above).
  Lru& ListFor(const Entry& e) {
    return (*e.data)[kHdrTypeOff] == std::byte{DataIndex} ? data_lru_ : other_lru_;
  }
  void UnlinkLocked(Entry& e);
  // Links `e` (not on a list) before `at` on `l`, or at the tail when `at` is null.
  void LinkLocked(Lru& l, Entry& e, Entry* at);
  // Marks a use: the entry's clock, and the tail of its list when it is on one.
  void TouchLocked(Entry& e);
  // After a change of dirty mark, pin or image: the entry goes onto the tail of the list its
  // image picks when it is clean and unpinned (a use), and off any list otherwise.
  void RelistLocked(Entry& e);
  // Puts entries that just turned clean (unpinned, on no list) onto their lists at the places
  // their last uses give them, so that a commit does not make its pages look recently used.
  void ListCleanLocked(std::vector<Entry*>& batch);

  mutable PoolLock mu_;  // guards pages_, dirty marks, the images' sharing, counts, threshold
  PageMap<Entry> pages_;
  Lru data_lru_;
  Lru other_lru_;
  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  int dirty_threshold_ = 0;
  std::function<void()> on_threshold_;
  int dirty_count_ = 0;
  DiskRead disk_read_;
  DiskWrite disk_write_;
  DiskReadRun disk_read_run_;
  MappedView mapped_view_;  // set before use, then only read
  DiskView disk_view_;      // set before use, or never
  // Records of every open level, oldest first: the first undo_count_ of undo_. The slots behind
  // them are empty records kept so that their byte buffers serve again (every row operation
  // makes a record or two); at most kKeptUndo of them outlive the outermost level.
  std::vector<Undo> undo_;
  std::size_t undo_count_ = 0;
  static constexpr std::size_t kKeptUndo = 16;
  struct Level {
    std::size_t mark;      // where the level's records start in undo_ (an undo_count_)
    std::uint64_t serial;  // tells the levels apart (Entry::undo_serial)
  };
  std::vector<Level> levels_;  // the open levels, innermost last
  std::uint64_t next_serial_ = 1;
  bool clean_matches_file_ = true;
  // Images that undo records of ended operations or evicted entries no longer need, kept for
  // the next copies and reads.
  static constexpr std::size_t kMaxSpares = 8;
  // How many list heads an insertion's trim looks at, at most.
  static constexpr std::size_t kTrimLooks = 16;
  // Eviction order (above): data pages keep capacity / kDataFloorDiv places, and other pages
  // unused for capacity * kStaleUses uses lose their precedence.
  static constexpr std::size_t kDataFloorDiv = 8;
  static constexpr std::uint64_t kStaleUses = 16;
  std::vector<PagePtr> spares_;
};

}  // namespace vyke::core
