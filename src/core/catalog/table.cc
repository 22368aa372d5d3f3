#include "core/catalog/table.h"

#include <cstring>
#include <string>
#include <utility>

namespace vyke::core {

TableInfo TableInfo::Read(const std::byte* p) {
  TableInfo t;
  std::memcpy(t.Name.data(), p, TableNameSize);
  t.Flag = Load8(p + kTiFlagOff);
  t.FieldCount = Load8(p + kTiFieldCountOff);
  t.ActiveFieldCount = Load8(p + kTiActiveFieldCountOff);
  t.TotalRows = LoadLE64(p + kTiTotalRowsOff);
  t.FirstHeap = LoadLE32(p + kTiFirstHeapOff);
  t.LastHeap = LoadLE32(p + kTiLastHeapOff);
  t.FirstData = LoadLE32(p + kTiFirstDataOff);
  t.LastData = LoadLE32(p + kTiLastDataOff);
  t.RowSize = LoadLE16(p + kTiRowSizeOff);
  t.FieldAllocateSize = LoadLE16(p + kTiFieldAllocateSizeOff);
  t.IndexCount = Load8(p + kTiIndexCountOff);
  t.FirstIndexID = LoadLE32(p + kTiFirstIndexIdOff);
  t.LastIndexID = LoadLE32(p + kTiLastIndexIdOff);
  t.FirstOverflow = LoadLE32(p + kTiFirstOverflowOff);
  t.LastOverflow = LoadLE32(p + kTiLastOverflowOff);
  return t;
}

void TableInfo::Write(std::byte* p) const {
  std::memset(p, 0, kTableInfoSize);
  std::memcpy(p, Name.data(), TableNameSize);
  Store8(p + kTiFlagOff, Flag);
  Store8(p + kTiFieldCountOff, FieldCount);
  Store8(p + kTiActiveFieldCountOff, ActiveFieldCount);
  StoreLE64(p + kTiTotalRowsOff, TotalRows);
  StoreLE32(p + kTiFirstHeapOff, FirstHeap);
  StoreLE32(p + kTiLastHeapOff, LastHeap);
  StoreLE32(p + kTiFirstDataOff, FirstData);
  StoreLE32(p + kTiLastDataOff, LastData);
  StoreLE16(p + kTiRowSizeOff, RowSize);
  StoreLE16(p + kTiFieldAllocateSizeOff, FieldAllocateSize);
  Store8(p + kTiIndexCountOff, IndexCount);
  StoreLE32(p + kTiFirstIndexIdOff, FirstIndexID);
  StoreLE32(p + kTiLastIndexIdOff, LastIndexID);
  StoreLE32(p + kTiFirstOverflowOff, FirstOverflow);
  StoreLE32(p + kTiLastOverflowOff, LastOverflow);
}

Table::Table(HandleDb& handle, const TableInfo& info, Schema schema, PageId tablePageID,
             std::uint16_t tableStartOffset)
    : handle_(&handle),
      info_(info),
      schema_(std::move(schema)),
      index_meta_(handle),
      table_page_id_(tablePageID),
      table_start_offset_(tableStartOffset) {
  rebuildLayouts();
}

Result<IndexMeta> Table::CreateIndex(std::string_view idxName, std::uint8_t typ,
                                     std::span<const std::uint8_t> fields) {
  Result<IndexMeta> created = [&] {
    // One operation from the record to the last filled entry. When it is the outermost one, the
    // filling may commit between source pages (indexBuilder), so that the dirty pages stay
    // bounded; the record stays dead until the index is full, so no commit makes a half index
    // visible, and a failure undoes back to the last such commit only.
    OpScope scope(op_gate_, OpScope::kAtomic);
    TrackChange(op_gate_, catalog_undo_);
    return scope.Keep(createIndex(idxName, typ, fields));
  }();
  // What a step committed before the failure: freed now, else by the next writable open.
  if (!created && index_meta_.hasUnfinished()) {
    IgnoreError(ReclaimUnfinishedIndexes(), "the creation's own error is what the caller hears");
  }
  return created;
}

Status Table::ReclaimUnfinishedIndexes() {
  if (!index_meta_.hasUnfinished() || indexReclaimer == nullptr) return OkStatus();
  OpScope scope(op_gate_, OpScope::kAtomic);
  TrackChange(op_gate_, catalog_undo_);
  return scope.Keep(indexReclaimer(*this));
}

Result<IndexMeta> Table::createIndex(std::string_view idxName, std::uint8_t typ,
                                     std::span<const std::uint8_t> fields) {
  // The count is checked by the directory first, so its error wins over a bad id.
  if (fields.empty() || fields.size() > kIndexMaxFields) return Error(ErrIndexFieldCount);
  for (std::uint8_t id : fields) {
    if (id >= schema_.Field.size()) {
      return Error(ErrFieldNotFound, "字段未找到: " + std::to_string(id));
    }
  }
  const bool row_index = typ == IndexTypePrimary || typ == IndexTypeTime;
  if (row_index) {
    for (const IndexMeta& m : index_meta_.metas()) {
      if (m.IsDead() || (m.IndexType != IndexTypePrimary && m.IndexType != IndexTypeTime)) continue;
      return Error(ErrSecondRowIndex, "cannot create index " + std::string(idxName) + ": table " +
                                          std::string(Name()) + " already stores its rows in " +
                                          std::string(m.Name()));
    }
  }
  if (typ == IndexTypeTime && columnOffset(schema_.activeVersion, fields[0]) != 1) {
    return Error(ErrTimeIndexColumn, "cannot create time index " + std::string(idxName) +
                                         " on column " + schema_.Field[fields[0]].FieldName +
                                         ": it is not the first column of table " +
                                         std::string(Name()));
  }
  ++changes_;
  // An index must hold every row once live: the planner uses it as soon as it is.
  if (indexBuilder == nullptr) {
    if (info_.TotalRows > 0) {
      return Error::Msg("cannot create index " + std::string(idxName) +
                        " on a table holding rows: the row operations are not linked in");
    }
    return index_meta_.CreateIndex(idxName, typ, fields);
  }
  VYKE_ASSIGN_OR_RETURN(IndexMeta created, index_meta_.beginIndex(idxName, typ, fields));
  VYKE_TRY(indexBuilder(*this));
  const IndexMeta* filled = index_meta_.findIndexMetaByName(idxName);
  return filled != nullptr ? *filled : created;
}

void Table::RowUndo::SaveState() {
  if (depth_ == saved_.size()) saved_.emplace_back();
  Saved& s = saved_[depth_++];
  s.info = t_.info_;
  s.next_row_key = t_.next_row_key_;
  t_.index_meta_.SaveEntryPages(s.entry_pages);
}

void Table::RowUndo::RestoreState() {
  if (depth_ == 0) return;
  const Saved& s = saved_[--depth_];
  t_.info_ = s.info;
  t_.next_row_key_ = s.next_row_key;
  t_.index_meta_.RestoreEntryPages(s.entry_pages);
}

void Table::CatalogUndo::SaveState() {
  saved_.push_back({t_.info_, t_.schema_, t_.index_meta_, t_.next_row_key_});
}

void Table::CatalogUndo::RestoreState() {
  if (saved_.empty()) return;
  Saved& s = saved_.back();
  t_.info_ = s.info;
  t_.schema_ = std::move(s.schema);
  t_.rebuildLayouts();
  t_.index_meta_ = std::move(s.index_meta);
  t_.index_meta_.resetChainMemos();  // the saved copy keeps no maps: the pages may differ
  t_.next_row_key_ = s.next_row_key;
  saved_.pop_back();
}

}  // namespace vyke::core
