// The table directory: a chain of directory pages (type 1) starting at the header's TablePage,
// with one entry per table, and the in-memory list of the open tables.
//
// Directory page: PageHdr (Type 1, NextPage = next directory page or 0, UseSize = end of the last
// entry), then entries from offset 20 without gaps. An entry is a TableInfo (80 bytes, table.h)
// followed by the table's first schema segment (FieldAllocateSize bytes, schema.h), so the next
// entry starts 80 + FieldAllocateSize bytes later. Entries never move and are never removed; a new
// page is started when the next entry does not fit behind UseSize.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/catalog/table.h"
#include "core/page/page.h"
#include "vyke/errors.h"  // ErrTableExists, ErrFieldAllocateTooLarge

namespace vyke::core {

inline constexpr ErrorKind ErrTableNameTooLong{"表名过长"};
// A directory page whose UseSize or entries cannot be a directory page's, or a chain that loops.
inline constexpr ErrorKind ErrTablePageCorrupt{"表目录页损坏"};

inline constexpr std::size_t MaxTableFields = 254;  // at creation; the count is one byte
// The largest schema segment an entry can have: the entry must fit an empty directory page.
inline constexpr std::size_t kMaxFieldAllocateSize = kPageSize - kPageHdrSize - kTableInfoSize;

// The table directory of one database. Not thread-safe: used by the database's calling thread.
// The handle must outlive the directory and its tables.
class TablePage {
 public:
  explicit TablePage(HandleDb& handle) : handle_(&handle) {}
  TablePage(const TablePage&) = delete;
  TablePage& operator=(const TablePage&) = delete;
  ~TablePage();

  // Loads the chain from `firstPageID` (0 = no directory yet): every live entry's table with its
  // schema and index directory. Fails with the first read error (or ErrTablePageCorrupt, or a
  // schema or index directory error), and then keeps its previous state. On success every
  // previously loaded Table object is replaced (pointers to them no longer valid).
  Status Init(PageId firstPageID);
  // Stores an empty directory page (Type 1, `pageID`, UseSize 20) and returns its image, which
  // must not be changed (the handle keeps it).
  PageRef InitHeader(PageId pageID);
  // Creates a table with version 1 = all `fields` in order: its entry and schema record, its
  // first data page (type 2), heap page (type 3) and index directory page (type 4). Checks, in
  // this order, before anything is allocated or written: ErrTableNameTooLong (more than 24
  // bytes), ErrTableExists, ErrInvalidFieldCount (not 1..254 columns), ErrFieldNameTooLong,
  // ErrInvalidFieldType, ErrFieldExists (two columns with one name), ErrFieldAllocateTooLarge (the
  // entry would not fit an empty directory page); then the read error of the last directory page
  // (nothing written either). The table is owned by the directory.
  Result<Table*> Create(std::string_view name, const std::vector<FieldInfo>& fields);
  // The first live table whose stored name equals `name`; nullptr when none.
  Table* Find(std::string_view name) const;

  // The directory's in-memory state as an undo participant (op_gate.h): tracked before Create.
  OpParticipant& undo() { return undo_; }

  // Open tables in directory order.
  const std::vector<std::unique_ptr<Table>>& tables() const { return tables_; }
  PageId LastPageID() const { return last_page_id_; }
  const PageHdr& hdr() const { return hdr_; }

 private:
  // Saves the directory page header, the last page and the number of open tables; restoring
  // closes the tables opened since.
  class Undo final : public OpParticipant {
   public:
    explicit Undo(TablePage& dir) : dir_(dir) {}
    void SaveState() override;
    void RestoreState() override;
    void DropStates() override { saved_.clear(); }
    void DropNewestState() override {
      if (!saved_.empty()) saved_.pop_back();
    }

   private:
    struct Saved {
      PageHdr hdr;
      PageId last_page_id;
      std::size_t tables;
    };
    TablePage& dir_;
    std::vector<Saved> saved_;
  };

  HandleDb* handle_;  // must outlive the directory
  PageHdr hdr_{TableIndex, 0, 0, 0, 0};
  std::vector<std::unique_ptr<Table>> tables_;
  PageId last_page_id_ = 0;
  Undo undo_{*this};
};

}  // namespace vyke::core
