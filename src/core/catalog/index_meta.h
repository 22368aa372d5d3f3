// The index directory of one table: a chain of index directory pages (type 4) holding one 60-byte
// record per index, and the in-memory list of the live records.
//
// IndexMeta, 60 bytes, little-endian, stored as laid out:
//   off size field            off size field
//     0   24 IndexName          44    4 EntryPage  (root or first page; 0 = empty index)
//    24    1 IndexType          48    4 PrevMetaID (always 0)
//    25    1 FieldCnt (1..16)   52    4 NextMetaID (always 0)
//    26   16 FieldIDs           56    1 Flag       (bit 7 = dead record, skipped by every reader)
//    42    2 reserved (0)       57    3 reserved (0)
// IndexName is zero-padded; a 24-byte name has no terminator. FieldIDs past FieldCnt are zero.
//
// Index directory page: PageHdr (Type 4, NextPage = next directory page or 0, UseSize = 20 + 60 *
// records), then the records packed from offset 20 in creation order; at most 272 per page.
// Records never move and are never removed: the chain only grows at its end.
//
// Unfinished indexes. An index created on a table that holds rows is filled in steps that may be
// committed one by one. Until it holds every row its record is dead (bit 7 of Flag), so every
// reader skips it and no query plans it, while its EntryPage names the pages filled so far. Once
// full, the record turns live in the same commit as its last entries. A dead record whose
// EntryPage is not 0 is thus an index given up half-built (by a crash or a failed step): the next
// writable open frees its pages, again in committed steps, and leaves EntryPage 0 (see
// reclaimUnfinished).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/chain_memo.h"
#include "core/page/page.h"
#include "vyke/errors.h"  // ErrIndexFieldCount, ErrIndexExists, ErrIndexNameTooLong

namespace vyke::core {

class Table;

inline constexpr std::size_t kIndexMetaSize = 60;
inline constexpr std::size_t kIndexNameSize = 24;
inline constexpr std::size_t kIndexMaxFields = 16;
inline constexpr std::size_t kIdxMetaTypeOff = 24;
inline constexpr std::size_t kIdxMetaFieldCntOff = 25;
inline constexpr std::size_t kIdxMetaFieldIDsOff = 26;
inline constexpr std::size_t kIdxMetaEntryPageOff = 44;
inline constexpr std::size_t kIdxMetaPrevOff = 48;
inline constexpr std::size_t kIdxMetaNextOff = 52;
inline constexpr std::size_t kIdxMetaFlagOff = 56;
static_assert(kIdxMetaTypeOff == kIndexNameSize);
static_assert(kIdxMetaFieldIDsOff + kIndexMaxFields + 2 == kIdxMetaEntryPageOff);
static_assert(kIdxMetaFlagOff + 4 == kIndexMetaSize);
// Records per directory page: 20 + 272 * 60 = 16340; a 273rd would end at 16400.
inline constexpr std::size_t kIndexMetasPerPage = (kPageSize - kPageHdrSize) / kIndexMetaSize;
static_assert(kIndexMetasPerPage == 272);

// A directory page whose UseSize cannot be a directory page's, or a chain that loops.
inline constexpr ErrorKind ErrIndexPageCorrupt{"索引目录页损坏"};

// One index record as a value; Read/Write convert to and from the 60 stored bytes.
struct IndexMeta {
  std::array<std::byte, kIndexNameSize> IndexName{};
  std::uint8_t IndexType = 0;
  std::uint8_t FieldCnt = 0;
  std::array<std::uint8_t, kIndexMaxFields> FieldIDs{};
  PageId EntryPage = 0;
  PageId PrevMetaID = 0;
  PageId NextMetaID = 0;
  std::uint8_t Flag = 0;

  static IndexMeta Read(const std::byte* p);
  void Write(std::byte* p) const;  // all 60 bytes, reserved ones zero

  // The stored name up to its first zero byte (a view into IndexName).
  std::string_view Name() const { return BytesToStringView(IndexName); }
  bool IsDead() const { return IsHighBitSet(Flag); }
};

// The in-memory index directory of one table. Not thread-safe: used by the thread that runs the
// table operation. The handle must outlive the object.
class IndexMetaPage {
 public:
  explicit IndexMetaPage(HandleDb& handle) : handle_(&handle), memos_(&handle) {}

  // Resets the object and loads the chain from `pageID` (0: no directory page yet). Dead records
  // are skipped (those naming pages are kept as unfinished indexes). A page that cannot be read, or a corrupt page, ends the load with that error; the
  // records read before it stay in `metas`.
  Status Init(PageId pageID);
  // Stores an empty directory page (Type 4, `pageID`, UseSize 20) and returns its image and
  // header. The returned image must not be changed (the handle keeps it).
  std::pair<PageRef, PageHdr> InitHeader(PageId pageID);

  // Adds a record at the end of the chain (a new page when the last one is full) and returns a
  // copy of it. Fails, writing nothing, with ErrIndexFieldCount (0 or more than 16 field ids),
  // ErrIndexNameTooLong (more than 24 bytes), ErrIndexExists (a live index has that name), or the
  // read error of the last directory page.
  Result<IndexMeta> CreateIndex(std::string_view indexName, std::uint8_t itype,
                                std::span<const std::uint8_t> fieldIDs);
  // The same for an index still to be filled: the record is stored dead with EntryPage 0 and kept
  // among the unfinished ones (not in metas()) until buildIndex completes it.
  Result<IndexMeta> beginIndex(std::string_view indexName, std::uint8_t itype,
                               std::span<const std::uint8_t> fieldIDs);
  // Whether some index is unfinished (begun and not completed, or found so by Init).
  bool hasUnfinished() const { return !unfinished_.empty(); }

  // The live record with that name: the entry of `metas` itself (stable until the object is
  // reset by Init), so EntryPage changes made through it change the in-memory list; call saveMeta
  // afterwards to change the page. nullptr when there is none.
  IndexMeta* findIndexMetaByName(std::string_view name);
  // Pairs every secondary index with the nearest primary (type 2) or time (type 1) index before
  // it in directory order. Runs once; indexes created afterwards have no primary until the table
  // is loaded again.
  void buildPrimaryLink();
  // The live record of the primary index that serves `secName`, or nullptr (no such index, an
  // index with no primary before it, or a primary or time index itself).
  IndexMeta* getPrimaryFor(std::string_view secName);
  // Writes `record` over the first live slot of the chain with the same stored name. Returns the
  // read error of a directory page, or ErrNotFound when no slot has that name (nothing written).
  Status saveMeta(const IndexMeta& record);

  // Copies of all live records in chain order.
  const std::deque<IndexMeta>& metas() const { return metas_; }
  // Cached data page ids of the primary index in key order; nullopt = not loaded. Row operations
  // fill and reset it.
  std::optional<std::vector<PageId>>& primaryDPs() { return primary_dps_; }

  // ---- Row operations (index_meta_rows.cc).
  // Rows live in the table's row indexes (primary, type 2, or time, type 1), which store them;
  // every other index maps index keys to row keys. A secondary index is served by the nearest
  // live row index before it in directory order or, when none precedes it, by the table's first
  // live row index: its row keys resolve there, and deleting or updating a row of that row index
  // changes this index's entry as well. `table` supplies the schema of the row images (column
  // offsets and widths); it must be the table owning this directory.

  // A row found through an index: a copy of its stored row (8-byte big-endian row key, then the
  // row image; at least 8 bytes) and the position in metas() of the row index that holds it.
  struct FoundRow {
    Bytes stored;
    std::size_t rowIndex = 0;
    std::uint64_t pkID() const { return LoadBE64(stored.data()); }
    ConstByteSpan image() const { return ConstByteSpan(stored).subspan(8); }
  };

  // The bytes of `meta`'s first field inside the row image `rowData` (a view into it), at the
  // offset the image's own schema version gives the field. nullopt when the index has no field,
  // the image is empty, its version is unknown or lacks the field, or the image is too short.
  std::optional<ConstByteSpan> extractIndexKey(const Table& table, ConstByteSpan rowData,
                                               const IndexMeta& meta) const;
  // Adds the row to every live index that has a handler and whose key the image yields, in
  // directory order (a primary index takes it under its row key even when the image lacks the
  // primary's column). When one fails, the row is taken out of the indexes before it again and
  // the error is returned; ErrNoRowIndex (defined in table.h) when no row index took the row.
  Status InsertRow(const Table& table, std::uint64_t pkID, ConstByteSpan rowData);
  // The row that index `idxName` finds for `indexKey` (through a secondary index: the row its
  // entry names, from the row index serving it). The key of a primary index is the 8-byte row
  // key; other keys are compared at the width of the index's field (a shorter key is
  // zero-filled, as the row image pads its columns). nullopt when there is no such index,
  // handler or row, or the row cannot be read.
  std::optional<FoundRow> findRow(const Table& table, std::string_view idxName,
                                  ConstByteSpan indexKey);
  // The stored row of findRow.
  std::optional<Bytes> SearchByIndex(const Table& table, std::string_view idxName,
                                     ConstByteSpan indexKey);
  // The stored row with row key `pkID`, from the first live row index; nullopt when absent.
  std::optional<Bytes> ResolveByPK(std::uint64_t pkID);
  // The same, for a scan that saw the row before the table changed: `oldImage` (may be empty) is
  // the image it saw, which tells a time index where to look first.
  std::optional<Bytes> RefreshRow(const Table& table, std::uint64_t pkID, ConstByteSpan oldImage);
  // Deletes the row that findRow gives: from its row index, then this row's entries (keys taken
  // from the deleted row) from every index that row index serves. ErrNotFound when there is no
  // such index or handler, or no row (a secondary entry naming a row that is gone is removed on
  // the way). `deletedPK` (optional) receives the row key once the row is gone, also when the
  // removal of an entry then fails and its error is returned.
  Status DeleteByKey(const Table& table, std::string_view idxName, ConstByteSpan indexKey,
                     std::uint64_t* deletedPK = nullptr);
  // Replaces `row` (from findRow) by the image `newRowData`: in its row index (in place, or moved
  // when the new row does not fit there), then in every index that row index serves (the entry
  // of the old key out, the new one in). The row index's error is returned with the row
  // unchanged; an index's error is returned after the row has changed.
  Status UpdateByKey(const Table& table, const FoundRow& row, ConstByteSpan newRowData);
  // Called between two steps of a long directory operation (buildIndex, reclaimUnfinished), at
  // a point where what was done so far may be committed as it stands.
  using StepFn = std::function<Status()>;
  // Fills the unfinished index begun last by beginIndex from the rows of the row index that will
  // serve it (for a row index: the table's first row index), source data page by data page,
  // calling `between` after each page; then makes its record live and adds it to metas(). The
  // record is saved with the entry page before every call of `between`. On failure the error is
  // returned and the index stays unfinished: the caller's undo level takes back the pages since
  // the last commit, and what an earlier step committed is reclaimed later.
  Status buildIndex(const Table& table, const StepFn& between);
  // Frees the pages of every unfinished index, a few at a time: after each step the record names
  // what remains and `between` is called. Each record ends with EntryPage 0. On failure the error
  // is returned; the records keep naming what remains.
  Status reclaimUnfinished(const StepFn& between);

  // The records' entry pages in order, the only part of the directory a row operation changes,
  // for the table's undo (op_gate.h). Restoring also forgets the cached data page ids and the
  // chain indexes' in-memory maps (chain_memo.h): the undone pages may differ from both.
  void SaveEntryPages(std::vector<PageId>& out) const;
  void RestoreEntryPages(const std::vector<PageId>& in);
  // The chain indexes' in-memory maps (chain_memo.h): resetChainMemos forgets every map and
  // enrols the live chain indexes that have pages (done by Init and RestoreEntryPages; anyone
  // who changes index pages around the handlers calls it too); enrollChainMemo enrols `m` when it
  // is a chain index with pages (a row operation, once the first insert has given it one).
  void resetChainMemos();
  void enrollChainMemo(const IndexMeta& m);

  PageId PageID() const { return hdr_.PageID; }
  std::uint32_t HdrSize() const { return static_cast<std::uint32_t>(kPageHdrSize); }
  PageId lastPageID() const { return last_page_id_; }
  const PageHdr& hdr() const { return hdr_; }

 private:
  HandleDb* handle_;  // must outlive this object
  PageHdr hdr_{IndexMetaIndex, 0, 0, 0, 0};
  // A deque, so that records returned by pointer stay where they are when more are appended.
  std::deque<IndexMeta> metas_;
  PageId last_page_id_ = 0;
  // primaryLink: for each entry of metas_ (by position), the position of its primary record or
  // -1. Held by position rather than by name so that the per-row lookup does no hashing; built
  // once, so entries appended later have no position in it.
  std::optional<std::vector<int>> primary_link_;
  std::optional<std::vector<PageId>> primary_dps_;
  // The chain indexes (compose, time) whose handlers may keep in-memory maps of their pages.
  ChainMemos memos_;

  // A record's place in the chain: its directory page and offset there.
  struct Slot {
    PageId page = 0;
    std::uint32_t offset = 0;
  };
  // An unfinished index: its dead record and where it is stored.
  struct Unfinished {
    Slot slot;
    IndexMeta meta;
  };
  Result<Slot> appendRecord(const IndexMeta& m);
  Status writeSlot(const Unfinished& u);
  std::vector<Unfinished> unfinished_;
};

}  // namespace vyke::core
