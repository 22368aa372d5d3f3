// An open table: its directory entry (`TableInfo`), its schema state with every version it ever
// had, its index directory, and the row image encoding of its columns.
//
// TableInfo, the 80-byte directory entry, little-endian, stored as laid out:
//   off size field              off size field
//     0   24 Name                 48    4 FirstData
//    24    1 Flag (bit 7 = drop)  52    4 LastData
//    25    1 FieldCount           56    2 RowSize (CalcRowSize at creation)
//    26    1 ActiveFieldCount     58    2 FieldAllocateSize (schema segment size S)
//    27    5 reserved (0)         60    1 IndexCount (0, not maintained)
//    32    8 TotalRows            61    3 reserved (0)
//    40    4 FirstHeap            64    4 FirstIndexID    72    4 FirstOverflow
//    44    4 LastHeap             68    4 LastIndexID     76    4 LastOverflow
// Name is zero-padded; a 24-byte name has no terminator. The entry is followed on its directory
// page by the first schema segment (schema.h).
//
// Row image: byte 0 = the schema version the row was written under, then that version's columns
// in its order, each getFieldSize bytes wide, without gaps. Numbers are big-endian (row_image.h).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/catalog/index_meta.h"
#include "core/catalog/schema.h"
#include "core/op_gate.h"
#include "core/page/page.h"
#include "core/types/field_type.h"
#include "vyke/errors.h"  // ErrTimeIndexColumn, ErrKeyColumnMismatch

namespace vyke::core {

class Query;  // query.h

inline constexpr std::size_t kTableInfoSize = 80;
// An insert into a table that has no live primary or time index: it would store the row nowhere.
inline constexpr ErrorKind ErrNoRowIndex{"table has no primary or time index"};
// A second primary or time index: rows live in one row index, and a second one would hold copies
// that deletes and updates through the first never touch.
inline constexpr ErrorKind ErrSecondRowIndex{"table already has a primary or time index"};
// A row image given to InsertImage that is not of the active schema version: its encoder worked
// from columns that have changed since.
inline constexpr ErrorKind ErrRowImageLayout{"row image of another schema version"};
inline constexpr std::size_t TableNameSize = 24;
inline constexpr std::size_t kTiFlagOff = 24;
inline constexpr std::size_t kTiFieldCountOff = 25;
inline constexpr std::size_t kTiActiveFieldCountOff = 26;
inline constexpr std::size_t kTiTotalRowsOff = 32;
inline constexpr std::size_t kTiFirstHeapOff = 40;
inline constexpr std::size_t kTiLastHeapOff = 44;
inline constexpr std::size_t kTiFirstDataOff = 48;
inline constexpr std::size_t kTiLastDataOff = 52;
inline constexpr std::size_t kTiRowSizeOff = 56;
inline constexpr std::size_t kTiFieldAllocateSizeOff = 58;
inline constexpr std::size_t kTiIndexCountOff = 60;
inline constexpr std::size_t kTiFirstIndexIdOff = 64;
inline constexpr std::size_t kTiLastIndexIdOff = 68;
inline constexpr std::size_t kTiFirstOverflowOff = 72;
inline constexpr std::size_t kTiLastOverflowOff = 76;
static_assert(kTiFlagOff == TableNameSize);
static_assert(kTiFirstHeapOff == kTiTotalRowsOff + 8);
static_assert(kTiLastOverflowOff + 4 == kTableInfoSize);

// The directory entry as a value; Read/Write convert to and from the 80 stored bytes.
struct TableInfo {
  std::array<std::byte, TableNameSize> Name{};
  std::uint8_t Flag = 0;
  std::uint8_t FieldCount = 0;
  std::uint8_t ActiveFieldCount = 0;
  std::uint64_t TotalRows = 0;
  PageId FirstHeap = 0;
  PageId LastHeap = 0;
  PageId FirstData = 0;
  PageId LastData = 0;
  std::uint16_t RowSize = 0;
  std::uint16_t FieldAllocateSize = 0;
  std::uint8_t IndexCount = 0;
  PageId FirstIndexID = 0;
  PageId LastIndexID = 0;
  PageId FirstOverflow = 0;
  PageId LastOverflow = 0;

  static TableInfo Read(const std::byte* p);
  void Write(std::byte* p) const;  // all 80 bytes, reserved ones zero

  std::string_view NameView() const { return BytesToStringView(Name); }
  bool IsDropped() const { return IsHighBitSet(Flag); }
};

// One open table, owned by the table directory (TablePage). Not thread-safe: used by the
// database's calling thread. The handle must outlive the table. A Table never moves (the
// directory holds it by unique_ptr), so pointers to it and to its field names stay valid while
// the database is open.
//
// Row operations and queries are members defined in their own files; they reach the table
// through the accessors below.
class Table {
 public:
  // Builds the table from its loaded or freshly written state. The index directory is empty; the
  // caller loads it with indexMeta().Init(info.FirstIndexID).
  Table(HandleDb& handle, const TableInfo& info, Schema schema, PageId tablePageID,
        std::uint16_t tableStartOffset);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // ---- Identity, storage, notification.
  std::string_view Name() const { return info_.NameView(); }
  // The in-memory entry: the authority for FieldCount, ActiveFieldCount, TotalRows,
  // FirstOverflow and LastOverflow, which saveTableInfo writes back.
  TableInfo& info() { return info_; }
  const TableInfo& info() const { return info_; }
  HandleDb& handle() const { return *handle_; }
  IndexMetaPage& indexMeta() { return index_meta_; }
  const IndexMetaPage& indexMeta() const { return index_meta_; }
  PageId tablePageID() const { return table_page_id_; }
  std::uint16_t tableStartOffset() const { return table_start_offset_; }
  // Called after each row change; empty = none. Installed by the database handle.
  void SetOnWrite(std::function<void()> fn) { on_write_ = std::move(fn); }
  const std::function<void()>& onWrite() const { return on_write_; }

  // Forwards to the index directory's CreateIndex; in addition fails, creating nothing, with
  // ErrFieldNotFound when a field id names no column of the table (keys would be read from a
  // column that is not there), ErrSecondRowIndex for a primary or time index on a table that has
  // a live one, and ErrTimeIndexColumn for a time index whose column is not the first column of
  // the active schema version.
  Result<IndexMeta> CreateIndex(std::string_view idxName, std::uint8_t typ,
                                std::span<const std::uint8_t> fields);

  // ---- Row operations (table_rows.cc). Rows live in the table's row index (primary or time
  // index) under their row key; the index directory keeps every other index in step (see
  // IndexMetaPage). Every successful change calls onWrite.

  // Stores a row built from `values` (as serializeRow) under a new row key and returns the key.
  // The key is one more than the larger of TotalRows and the largest row key stored when the
  // table first needed one, and one more than the previous key from then on, so it never repeats
  // a live row's key. When the 8-byte key column of a primary index is 0 in the row, the key is
  // written there. Fails with ErrNoRowIndex for a table without a live primary or time index,
  // with ErrValueKind or ErrValueTooLong for a value its column cannot hold (checkRowValues), with
  // ErrKeyColumnMismatch when that key column holds a value other than 0 and the key (nothing
  // changed and no key used up in these cases), or with an index's error (the operation is then
  // undone whole).
  Result<std::uint64_t> InsertRow(std::span<const FieldValue> values);
  // InsertRow for a row its caller has encoded already: `image` must be what encodeRowInto makes
  // of values it accepts, for the schema of layoutGeneration() as it is now (an image of the
  // active version). The key column is filled in `image` as InsertRow fills it. Fails as InsertRow
  // does after its values are checked, and with ErrRowImageLayout, storing nothing, when `image`
  // is not of the active version's number and length.
  Result<std::uint64_t> InsertImage(Bytes& image);
  // The live field values of the row that index `idxName` finds for `key` (see
  // IndexMetaPage::findRow); ErrFieldNotFound when there is none.
  Result<std::vector<FieldValue>> SearchByIndex(std::string_view idxName, ConstByteSpan key);
  // The same into a caller's vector (as deserializeRowInto: lookup after lookup into the same
  // vector reuses its buffers). On error `out` is left as it was.
  Status SearchByIndexInto(std::string_view idxName, ConstByteSpan key,
                           std::vector<FieldValue>& out);
  // Deletes that row from every index and lowers TotalRows. ErrNotFound when there is no such
  // index or row.
  Status DeleteRow(std::string_view idxName, ConstByteSpan key);
  // Replaces that row by a row built from `values`, keeping its row key (written into the primary
  // key column when `values` leave it 0). ErrValueKind or ErrValueTooLong for a value its column
  // cannot hold, ErrFieldNotFound when there is no such row, and ErrKeyColumnMismatch when
  // `values` put another number than the row key into the key column (nothing written in these
  // cases); otherwise the error of an index that could not take the new row (the operation is then
  // undone whole). A new row longer than the stored one (a row written before columns were added)
  // moves to a page with room.
  Status UpdateRow(std::string_view idxName, ConstByteSpan key, std::span<const FieldValue> values);
  // The number of live rows.
  std::uint64_t TotalRows() const;
  // The key the next InsertRow assigns. 0 when the largest stored key cannot be read (the insert
  // then fails with that read error).
  std::uint64_t NextRowKey();
  // A new query on this table (query.h): no filter, no sort keys, no limit or offset.
  core::Query Query();
  // Goes up at every row operation that may change the table (insert, update, delete, whether
  // it succeeds or not) and at every index or column change: a scan compares it before and after
  // its callback to learn whether the pages it is walking may have changed under it.
  std::uint64_t changeCount() const { return changes_; }

  // The database's operation gate, entered by every row operation (and by index filling); null
  // means none (tests over a page map). Installed by the database handle; must outlive the table.
  void SetOpGate(OpGate* gate) { op_gate_ = gate; }
  OpGate* opGate() const { return op_gate_; }

  // Fills the index begun last on a table that may already hold rows and makes it live
  // (IndexMetaPage::buildIndex), committing between steps when a commit is due and the creation
  // is the outermost operation. Installed by the row operations, a layer above the catalogue,
  // when they are linked in; CreateIndex refuses to create an index on a table holding rows
  // while it is missing, rather than leave the index empty.
  static inline Status (*indexBuilder)(Table& table) = nullptr;
  // Frees the pages of the table's unfinished indexes (IndexMetaPage::reclaimUnfinished), with
  // the same commits between steps. Installed alongside indexBuilder.
  static inline Status (*indexReclaimer)(Table& table) = nullptr;
  // One operation that frees the pages of the table's unfinished indexes (indexes whose creation
  // failed or was cut short by a crash after some of it was committed). The database calls it at
  // every writable open, and CreateIndex after a failure. Nothing to do: success.
  Status ReclaimUnfinishedIndexes();

  // ---- Undo participants (op_gate.h). Row operations track `rowUndo` (the entry, the row-key
  // counter and the indexes' entry pages); schema changes and index creation track
  // `catalogUndo` (all of the table's in-memory state).
  OpParticipant& rowUndo() { return row_undo_; }
  OpParticipant& catalogUndo() { return catalog_undo_; }

  // ---- Schema state (schema.cc).
  const std::deque<FieldInfo>& Field() const { return schema_.Field; }
  std::uint8_t activeVersion() const { return schema_.activeVersion; }
  const std::vector<SchemaVersion>& versions() const { return schema_.versions; }
  const Schema& schema() const { return schema_; }

  Bytes serializeSchema() const { return core::serializeSchema(schema_); }
  // Writes the record into its segments (chaining overflow pages as needed). Every page is read
  // before any is changed, so a read error leaves the pages as they were.
  Status writeSchema();
  // Adds a column, or revives a dropped one of that name (which keeps its stored type: rows of
  // older versions hold it at that width). Fails, changing nothing, with ErrFieldExists (a live
  // column has that name), ErrFieldNameTooLong, ErrInvalidFieldType, ErrInvalidFieldCount (a
  // 256th master field), ErrTooManyVersions, or a page read error.
  Status AddField(const FieldInfo& field);
  // Drops the live column of that name. Fails, changing nothing, with ErrFieldNotFound,
  // ErrTimeIndexColumn (the column is the time of a live time index), ErrTooManyVersions or a page
  // read error.
  Status DropField(std::string_view name);
  // The first version with that number, or nullptr. Constant time.
  const SchemaVersion* getVersion(std::uint8_t version) const;
  // Master index of the first field (dropped or not) named exactly `name`; -1 when none.
  int findFieldIndex(std::string_view name) const;
  // findFieldIndex, trying position `hint` first (a row's values usually come in column order):
  // the same answer, since the hint is taken only while no two fields share a name.
  // Inline: row encoding asks once per value.
  int findFieldIndex(std::string_view name, std::size_t hint) const {
    if (unique_names_ && hint < columns_.size() && columns_[hint].name == name) {
      return static_cast<int>(hint);
    }
    return findFieldIndex(name);
  }
  // The first master field whose name up to its first zero byte equals `name` up to its first
  // zero byte; nullptr when none.
  const FieldInfo* findFieldByName(std::string_view name) const;
  // Type code of the first live field named exactly `name`.
  std::optional<FieldType> GetActiveFieldType(std::string_view name) const;
  // Names of the active version's live columns in row order (views of the table's own names).
  std::vector<std::string_view> GetActiveFieldNames() const;
  // Where column `masterIndex` starts in a row image of the image's own version; nullopt for an
  // empty image, an unknown version, or a column that version does not have. Constant time.
  std::optional<std::uint16_t> getVersionedOffset(ConstByteSpan image, int masterIndex) const;
  // The same for a known version number: the per-row lookup of the query engine (no allocation).
  std::optional<std::uint16_t> columnOffset(std::uint8_t version, int masterIndex) const;
  // Length of a row image of the active version (1 when the active version is missing).
  std::size_t calcRowDataSize() const;
  // Goes up at every change of the columns or their versions (and when one is undone), and only
  // then: what a caller works out from the schema once (which column a value goes to, where in the
  // image) holds while this number stays the same. Row operations leave it alone.
  std::uint64_t layoutGeneration() const { return layout_generation_; }
  // Writes FirstOverflow, LastOverflow, FieldCount, ActiveFieldCount and TotalRows back to the
  // directory entry. Returns the read error of the directory page (nothing written then).
  Status saveTableInfo();
  // Row operations change only TotalRows; inside a database it reaches the directory entry when
  // the next commit starts (flushTableInfo), which spares every row operation a change of the
  // directory page. Without a database (tests over a page map) it is saved at once.
  Status saveRowCount();
  // Saves the entry when a row operation left it unsaved; the database calls it before a commit.
  Status flushTableInfo();

  // ---- Row images (row_image.cc).
  // Image of the active version. Values naming no live column of the active version are
  // ignored; the first value for a column counts; a value of the wrong kind leaves its column
  // zero.
  Bytes serializeRow(std::span<const FieldValue> values) const;
  // The same into a caller's buffer (resized), to reuse one buffer over many rows.
  void serializeRowInto(std::span<const FieldValue> values, Bytes& out) const;
  // Values of the image's own version that are still live, in that version's order; names are
  // views of the table's field names. Columns that do not fit the image are left out.
  std::vector<FieldValue> deserializeRow(ConstByteSpan image) const;
  // The same into a caller's vector (its former contents replaced; its elements' buffers reused).
  void deserializeRowInto(ConstByteSpan image, std::vector<FieldValue>& out) const;
  // Whether every value naming a live column can be stored there unchanged (checkColumnValue):
  // InsertRow and UpdateRow refuse a row with the first value that cannot, writing nothing.
  Status checkRowValues(std::span<const FieldValue> values) const;
  // checkRowValues, then serializeRowInto, in one pass (what InsertRow and UpdateRow store).
  Status encodeRowInto(std::span<const FieldValue> values, Bytes& out) const;

 private:
  static constexpr std::uint16_t kNoColumn = 0xFFFF;
  // Column offsets of one version, by master index (kNoColumn = not in the version), and the
  // length of its row image. Rebuilt after every schema change.
  struct VersionLayout {
    std::vector<std::uint16_t> offset_by_master;
    std::size_t row_size = 1;
  };
  void rebuildLayouts();
  const VersionLayout* layoutOf(std::uint8_t version) const;
  // The operations proper, inside the entry points' scopes.
  Status addField(const FieldInfo& field);
  Status dropField(std::string_view name);
  Result<IndexMeta> createIndex(std::string_view idxName, std::uint8_t typ,
                                std::span<const std::uint8_t> fields);
  Result<std::uint64_t> insertRow(std::span<const FieldValue> values);
  // ErrNoRowIndex unless the table has a live primary or time index.
  Status checkRowIndex() const;
  // The insert after its row image is made: key, key column, indexes, row count.
  Result<std::uint64_t> storeImage(Bytes& image);
  Status deleteRow(std::string_view idxName, ConstByteSpan key);
  Status updateRow(std::string_view idxName, ConstByteSpan key, std::span<const FieldValue> values);

  // Appends version activeVersion + 1 with `columns`, writes the record and the entry; on a
  // write error `undo` restores the field list and the version is removed again.
  Status commitVersion(std::vector<std::uint8_t> columns, const std::function<void()>& undo);

  // Loads the next row key (see InsertRow) unless already known.
  Status ensureNextRowKey();
  // Writes `pkID` into the 8-byte key column of each live primary index when it holds 0 in the
  // row image `image` (of the active version). ErrKeyColumnMismatch, with `image` unchanged, when
  // such a column holds another number than `pkID`.
  Status fillKeyColumn(Bytes& image, std::uint64_t pkID) const;

  class RowUndo final : public OpParticipant {
   public:
    explicit RowUndo(Table& t) : t_(t) {}
    void SaveState() override;
    void RestoreState() override;
    void DropStates() override { depth_ = 0; }
    void DropNewestState() override {
      if (depth_ > 0) --depth_;
    }

   private:
    struct Saved {
      TableInfo info;
      std::uint64_t next_row_key = 0;
      std::vector<PageId> entry_pages;
    };
    Table& t_;
    std::vector<Saved> saved_;  // the first depth_ are in use; the rest keep their capacity
    std::size_t depth_ = 0;
  };
  class CatalogUndo final : public OpParticipant {
   public:
    explicit CatalogUndo(Table& t) : t_(t) {}
    void SaveState() override;
    void RestoreState() override;
    void DropStates() override { saved_.clear(); }
    void DropNewestState() override {
      if (!saved_.empty()) saved_.pop_back();
    }

   private:
    struct Saved {
      TableInfo info;
      Schema schema;
      IndexMetaPage index_meta;
      std::uint64_t next_row_key;
    };
    Table& t_;
    std::vector<Saved> saved_;
  };

  HandleDb* handle_;  // must outlive the table
  TableInfo info_;
  Schema schema_;
  std::vector<VersionLayout> layouts_;         // parallel to schema_.versions
  std::array<std::int16_t, 256> version_pos_;  // version number -> first position, -1 = none
  bool unique_names_ = false;                  // no two of schema_.Field share a name
  // schema_.Field's names and types by master index, rebuilt with the layouts (every change of
  // the fields goes through rebuildLayouts): row encoding reads them once per value, and a
  // deque's element costs several times a vector's to reach.
  struct ColumnRef {
    std::string_view name;  // views the field's own name
    FieldType type;
  };
  std::vector<ColumnRef> columns_;
  std::uint64_t layout_generation_ = 0;  // layoutGeneration: rebuildLayouts counts up
  IndexMetaPage index_meta_;
  PageId table_page_id_;
  std::uint16_t table_start_offset_;
  std::function<void()> on_write_;
  std::uint64_t next_row_key_ = 0;  // the key of the next insert; 0 = not loaded yet
  bool info_unsaved_ = false;       // TotalRows changed since the entry was last saved
  Bytes row_buf_;                   // row image buffer reused by InsertRow and UpdateRow
  // encodeRowInto's memo: for each value position, the column the value there named last time.
  // Callers give their values in the same order row after row, often not the table's (a leading
  // key column left out), so this is where the lookup looks first. Only a hint: it is checked by
  // name each time. Changed only inside write operations, which never run concurrently.
  mutable std::vector<std::uint8_t> encode_memo_;
  std::uint64_t changes_ = 0;  // changeCount
  OpGate* op_gate_ = nullptr;  // must outlive the table; null = no database
  RowUndo row_undo_{*this};
  CatalogUndo catalog_undo_{*this};
};

}  // namespace vyke::core
