// Page formats shared by every page kind, and the page callbacks (`HandleDb`) through which all
// code above the database file reaches pages.
//
// PageHdr: 20 bytes at offset 0 of every page except the header page, little-endian.
//   off size field          off size field
//     0    1 Type             8    4 PrePage   (previous page of a chain, 0 = none)
//     1    3 reserved (0)    12    4 NextPage  (next page of a chain, 0 = none)
//     4    4 PageID          16    4 UseSize   (bytes in use from the page start, header included)
//
// IndexHead: 32 bytes at offset 0 of every index page (type 5), little-endian.
//   off size field          off size field
//     0   20 PageHdr         24    4 Count     (entries on the page)
//    20    1 IndexType       28    1 IsLeaf    (1 = leaf, 0 = inner node)
//    21    1 reserved (0)    29    3 reserved (0)
//    22    2 EntryLen
// Entries follow from offset 32, packed; an index page's UseSize is 32 + Count * EntryLen.
//
// UseSize rule: the log keeps only the first UseSize bytes of a page image whenever UseSize is
// non-zero and smaller than the page, and a replayed page has zeros after that point. Every page
// kind therefore keeps UseSize at or beyond the end of its meaningful content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/util/bytes.h"
#include "vyke/index_type.h"  // index type codes
#include "vyke/result.h"

namespace vyke::core {

using PageId = std::uint32_t;

inline constexpr std::size_t kPageSize = 16384;       // PageSize
inline constexpr std::size_t kIndexPageSize = 16384;  // IndexPageSize
inline constexpr std::size_t kPageSize4K = 4096;      // PageSize4K: the header page
inline constexpr std::size_t kPageHdrSize = 20;       // PageHdrSize
inline constexpr std::size_t kIndexHeadSize = 32;     // IndexHeadSize

// PageHdr offsets.
inline constexpr std::size_t kHdrTypeOff = 0;
inline constexpr std::size_t kHdrPageIdOff = 4;
inline constexpr std::size_t kHdrPrePageOff = 8;
inline constexpr std::size_t kHdrNextPageOff = 12;
inline constexpr std::size_t kHdrUseSizeOff = 16;
static_assert(kHdrUseSizeOff + 4 == kPageHdrSize);

// IndexHead offsets (after the PageHdr).
inline constexpr std::size_t kIdxTypeOff = 20;
inline constexpr std::size_t kIdxEntryLenOff = 22;
inline constexpr std::size_t kIdxCountOff = 24;
inline constexpr std::size_t kIdxIsLeafOff = 28;
static_assert(kIdxIsLeafOff + 4 == kIndexHeadSize);

// Page type codes (the Type byte).
enum PageType : std::uint8_t {
  TableIndex = 1,        // table directory page
  DataIndex = 2,         // row data page
  HeapIndex = 3,         // heap page
  IndexMetaIndex = 4,    // index directory page
  IndexDataIndex = 5,    // B+tree node, compose or time index entry page
  DataOverflowPage = 6,  // schema overflow page
  WALIndex = 7,          // log page
};

using PageImage = std::array<std::byte, kPageSize>;
using PageSpan = std::span<std::byte, kPageSize>;
using ConstPageSpan = std::span<const std::byte, kPageSize>;

// A read-only view of a page image. The image behind it never changes while the view is held:
// whoever changes the page works on an image nobody else holds (see HandleDb::EditPage).
using PageRef = std::shared_ptr<const PageImage>;
// A writable page image.
using PagePtr = std::shared_ptr<PageImage>;

// Page images, from a small store of recycled blocks (page_image.cc). Every image the engine
// allocates comes from one of these.
// A zeroed image.
PagePtr NewPageImage();
// An image whose bytes are unspecified, for a caller that fills all of them (a page read).
PagePtr NewPageImageForOverwrite();
// A copy of `from`.
PagePtr CopyPageImage(const PageImage& from);

// The page header as a value; Read/Write convert to and from the 20 stored bytes.
struct PageHdr {
  std::uint8_t Type = 0;
  PageId PageID = 0;
  PageId PrePage = 0;
  PageId NextPage = 0;
  std::uint32_t UseSize = 0;

  static PageHdr Read(const std::byte* p) {
    return PageHdr{Load8(p + kHdrTypeOff), LoadLE32(p + kHdrPageIdOff),
                   LoadLE32(p + kHdrPrePageOff), LoadLE32(p + kHdrNextPageOff),
                   LoadLE32(p + kHdrUseSizeOff)};
  }
  void Write(std::byte* p) const {
    Store8(p + kHdrTypeOff, Type);
    p[1] = p[2] = p[3] = std::byte{0};
    StoreLE32(p + kHdrPageIdOff, PageID);
    StoreLE32(p + kHdrPrePageOff, PrePage);
    StoreLE32(p + kHdrNextPageOff, NextPage);
    StoreLE32(p + kHdrUseSizeOff, UseSize);
  }
};

// Single-field accessors, for hot paths that touch one field.
inline std::uint8_t PageTypeOf(const std::byte* p) { return Load8(p + kHdrTypeOff); }
inline PageId PageIdOf(const std::byte* p) { return LoadLE32(p + kHdrPageIdOff); }
inline PageId PrePageOf(const std::byte* p) { return LoadLE32(p + kHdrPrePageOff); }
inline PageId NextPageOf(const std::byte* p) { return LoadLE32(p + kHdrNextPageOff); }
inline std::uint32_t UseSizeOf(const std::byte* p) { return LoadLE32(p + kHdrUseSizeOff); }
inline void SetPrePage(std::byte* p, PageId v) { StoreLE32(p + kHdrPrePageOff, v); }
inline void SetNextPage(std::byte* p, PageId v) { StoreLE32(p + kHdrNextPageOff, v); }
inline void SetUseSize(std::byte* p, std::uint32_t v) { StoreLE32(p + kHdrUseSizeOff, v); }

// The index page head as a value.
struct IndexHead {
  PageHdr Hdr;
  std::uint8_t IndexType = 0;
  std::uint16_t EntryLen = 0;
  std::uint32_t Count = 0;
  std::uint8_t IsLeaf = 0;

  static IndexHead Read(const std::byte* p) {
    return IndexHead{PageHdr::Read(p), Load8(p + kIdxTypeOff), LoadLE16(p + kIdxEntryLenOff),
                     LoadLE32(p + kIdxCountOff), Load8(p + kIdxIsLeafOff)};
  }
  void Write(std::byte* p) const {
    Hdr.Write(p);
    Store8(p + kIdxTypeOff, IndexType);
    p[21] = std::byte{0};
    StoreLE16(p + kIdxEntryLenOff, EntryLen);
    StoreLE32(p + kIdxCountOff, Count);
    Store8(p + kIdxIsLeafOff, IsLeaf);
    p[29] = p[30] = p[31] = std::byte{0};
  }
};

// A byte range of a page image, `len` bytes from offset `off`, as HandleDb::NoteChanges names it.
//
// HandleDb, below: the page callbacks. The database handle implements them over its file and page
// cache; tests implement them over a std::map. Code above the file (tables, directories, trees,
// data pages, chains) reaches pages only through this interface and keeps no page state between
// calls. The first four are the classic callbacks (copying); the others let hot paths avoid
// copying whole pages. Page changes happen only on the database's calling thread, in an operation.
struct PageRange {
  std::size_t off;
  std::size_t len;
};

class HandleDb {
 public:
  virtual ~HandleDb() = default;

  // A page id that no live page uses. The in-memory header records the allocation.
  virtual PageId NewPage() = 0;
  // Pushes the page onto the free chain; it may be handed out again by NewPage.
  virtual void FreePage(PageId id) = 0;
  // Copies `image` in as the page's latest image (dirty until the next commit).
  virtual Status SavePage(PageId id, ConstPageSpan image) = 0;
  // Copies the page's latest image (saved, else from the file) into `out`. Fails when the file
  // holds no such page.
  virtual Status ReadPage(PageId id, PageSpan out) = 0;

  // The page's latest image, read-only and without a copy. The view never changes under its
  // holder; a later change of the page works on another image.
  virtual Result<PageRef> ViewPage(PageId id) = 0;
  // A writable image that already is the page's latest (dirty) image: changes made through it are
  // the page's content, without a save. When anyone else holds the current image (a view, a
  // commit in progress) the page is copied first. Make all changes before the current operation
  // ends; do not keep the pointer beyond it.
  virtual Result<PagePtr> EditPage(PageId id) = 0;
  // EditPage for a caller that calls NoteChange(id, off, len) before each change of the image,
  // naming the bytes it is about to change: undoing a failed operation then needs only those
  // bytes, not a copy of the page. A change not named first would not be undone. Here (no undo)
  // both are plain EditPage and nothing.
  virtual Result<PagePtr> EditPageParts(PageId id) { return EditPage(id); }
  virtual void NoteChange(PageId /*id*/, std::size_t /*off*/, std::size_t /*len*/) {}
  // NoteChange of each range in turn, in one call: a change often names two ranges at once (a
  // header field and the bytes it counts).
  virtual void NoteChanges(PageId id, std::span<const PageRange> ranges) {
    for (const PageRange& r : ranges) NoteChange(id, r.off, r.len);
  }
  // Stores `image` as the page's latest (dirty) image without copying it. The caller must not
  // change `*image` afterwards (it may keep reading it). Used for brand-new pages.
  virtual Status PutPage(PageId id, PagePtr image) = 0;
  // A hint: the pages `ids` will be viewed soon, so a cache may read them ahead, neighbours
  // together. Changes nothing anyone can observe but the cost of the views that follow.
  virtual void Prefetch(std::span<const PageId> /*ids*/) {}
};

// B+tree fill factor in percent (clamped into 50..100 by the trees); a node grows to at most
// factor * 16384 / 100 bytes before it splits. Program-wide; set before any database is opened.
inline int BTreeFillFactor = 100;

inline constexpr ErrorKind ErrNotFound{"key not found"};
// A chain of pages (leaves, entry pages) that leads back into itself: only a damaged file has one.
inline constexpr ErrorKind ErrChainCycle{"page chain loops back on itself"};

// Guards a walk along page links against a damaged file whose chain loops: Step(id) for every
// page the walk reaches returns false once the walk has come back to a page it passed. Constant
// memory and no allocation (Brent's cycle detection): a loop is noticed within about twice the
// length of the walk up to the point where it closes.
class ChainGuard {
 public:
  bool Step(PageId id) {
    if (id == 0) return true;  // 0 ends a chain; it never closes a loop
    if (id == mark_) return false;
    if (++steps_ == limit_) {
      mark_ = id;
      limit_ *= 2;
      steps_ = 0;
    }
    return true;
  }

 private:
  PageId mark_ = 0;  // 0 never names a page, so the first step cannot match
  std::uint64_t steps_ = 0;
  std::uint64_t limit_ = 1;
};

}  // namespace vyke::core
