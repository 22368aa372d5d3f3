// Row operations of a table: insert, find, delete and update through the index directory, the row
// count, and the row keys.
//
// Row keys never repeat a live row's key: the first insert after the table is opened takes one
// more than the larger of TotalRows and the largest row key stored, and every later insert the
// key after the previous one. (Taking TotalRows + 1 alone would, after a delete, hand out the key
// of a row that still lives.) The file keeps no counter of its own; the largest stored key is read
// once per open table.
#include <algorithm>
#include <string>
#include <vector>

#include "core/index/datapage/data_page.h"
#include "core/index/registry.h"
#include "core/catalog/table.h"

namespace vyke::core {
namespace {

bool IsRowIndexType(std::uint8_t type) { return type == IndexTypePrimary || type == IndexTypeTime; }

bool HasRowIndex(const IndexMetaPage& dir) {
  for (const IndexMeta& m : dir.metas()) {
    if (!m.IsDead() && IsRowIndexType(m.IndexType) &&
        Compose().GetHandler(m.IndexType) != nullptr) {
      return true;
    }
  }
  return false;
}

// Between two steps of a long index operation: commits when the dirty threshold has come due
// (OpGate::CommitIfDue), then tracks the table's state again for the undo level that follows.
IndexMetaPage::StepFn CommitPoint(Table& table) {
  return [&table]() -> Status {
    OpGate* gate = table.opGate();
    if (gate == nullptr) return OkStatus();
    VYKE_ASSIGN_OR_RETURN(bool committed, gate->CommitIfDue());
    if (committed) gate->Track(table.catalogUndo());
    return OkStatus();
  };
}

Status BuildNewIndex(Table& table) {
  return table.indexMeta().buildIndex(table, CommitPoint(table));
}

Status ReclaimIndexes(Table& table) {
  return table.indexMeta().reclaimUnfinished(CommitPoint(table));
}

// CreateIndex fills new indexes through these hooks once the row operations are linked in.
[[maybe_unused]] const bool kBuilderInstalled = [] {
  Table::indexBuilder = &BuildNewIndex;
  Table::indexReclaimer = &ReclaimIndexes;
  return true;
}();

}  // namespace

std::uint64_t Table::TotalRows() const { return info_.TotalRows; }

Status Table::ensureNextRowKey() {
  if (next_row_key_ != 0) return OkStatus();
  std::uint64_t largest = 0;
  for (const IndexMeta& m : index_meta_.metas()) {
    if (m.IsDead() || !IsRowIndexType(m.IndexType) || m.EntryPage == 0) continue;
    IndexHandler* handler = Compose().GetHandler(m.IndexType);
    if (handler == nullptr) continue;
    if (m.IndexType == IndexTypePrimary) {
      // Every live row has its tree entry: the first row of a descending scan has the largest.
      VYKE_TRY(handler->RangeScan(*handle_, m.EntryPage, std::nullopt, std::nullopt, true, true,
                                  /*reverse=*/true, [&](ConstByteSpan row) {
                                    if (row.size() >= 8) {
                                      largest = std::max(largest, LoadBE64(row.data()));
                                    }
                                    return false;
                                  }));
    } else {
      // A time index files rows by time, not by key: every data page's largest key counts.
      for (PageId dp : handler->GetDataPageIDs(*handle_, m.EntryPage)) {
        VYKE_ASSIGN_OR_RETURN(DataPageView page, DataPageView::View(*handle_, dp));
        if (page.Count() != 0) largest = std::max(largest, page.MaxPK());
      }
    }
  }
  next_row_key_ = std::max(info_.TotalRows, largest) + 1;
  return OkStatus();
}

std::uint64_t Table::NextRowKey() {
  // Loading the counter only caches what the pages already say.
  OpScope scope(op_gate_);
  if (!ensureNextRowKey()) return 0;
  return next_row_key_;
}

Status Table::fillKeyColumn(Bytes& image, std::uint64_t pkID) const {
  if (image.empty()) return OkStatus();
  const VersionLayout* layout = layoutOf(static_cast<std::uint8_t>(image[0]));
  if (layout == nullptr) return OkStatus();  // no version: no column to fill
  // The offset of each primary index's 8-byte key column in the image, or kNoColumn.
  auto keyColumn = [&](const IndexMeta& m) -> std::uint16_t {
    if (m.IsDead() || m.IndexType != IndexTypePrimary || m.FieldCnt == 0) return kNoColumn;
    const std::uint8_t field = m.FieldIDs[0];
    // columns_ mirrors schema_.Field and is a vector: cheaper to index than the deque.
    if (field >= columns_.size() || (columns_[field].type & ~kDroppedBit) != FieldType_8byte) {
      return kNoColumn;
    }
    const std::uint16_t off = layout->offset_by_master[field];
    if (off == kNoColumn || std::size_t{off} + 8 > image.size()) return kNoColumn;
    return off;
  };
  // Every key column is checked before any is written, so a refusal leaves the image as it was.
  // A table has one primary index: its column is remembered rather than looked for again.
  std::size_t columns = 0;
  std::uint16_t first = kNoColumn;
  for (const IndexMeta& m : index_meta_.metas()) {
    const std::uint16_t off = keyColumn(m);
    if (off == kNoColumn) continue;
    const std::uint64_t held = LoadBE64(image.data() + off);
    if (held != 0 && held != pkID) {
      return Error(ErrKeyColumnMismatch, "key column " + schema_.Field[m.FieldIDs[0]].FieldName +
                                             " of table " + std::string(Name()) + " holds " +
                                             std::to_string(held) + ", but the row key is " +
                                             std::to_string(pkID));
    }
    if (columns++ == 0) first = off;
  }
  if (columns == 1) {
    StoreBE64(image.data() + first, pkID);
  } else if (columns > 1) {
    for (const IndexMeta& m : index_meta_.metas()) {
      if (const std::uint16_t off = keyColumn(m); off != kNoColumn) {
        StoreBE64(image.data() + off, pkID);
      }
    }
  }
  return OkStatus();
}

Result<std::uint64_t> Table::InsertRow(std::span<const FieldValue> values) {
  OpScope scope(op_gate_, OpScope::kAtomic);
  TrackChange(op_gate_, row_undo_);
  return scope.Keep(insertRow(values));
}

Result<std::uint64_t> Table::InsertImage(Bytes& image) {
  OpScope scope(op_gate_, OpScope::kAtomic);
  TrackChange(op_gate_, row_undo_);
  return scope.Keep([&]() -> Result<std::uint64_t> {
    VYKE_TRY(checkRowIndex());
    if (image.size() != calcRowDataSize() ||
        static_cast<std::uint8_t>(image[0]) != schema_.activeVersion) {
      return Error(ErrRowImageLayout, "table " + std::string(Name()) + ": a row image of " +
                                          std::to_string(image.size()) +
                                          " bytes is not one of schema version " +
                                          std::to_string(schema_.activeVersion));
    }
    return storeImage(image);
  }());
}

Status Table::checkRowIndex() const {
  if (HasRowIndex(index_meta_)) return OkStatus();
  return Error(ErrNoRowIndex,
               "table " + std::string(Name()) + " has no primary or time index to store rows in");
}

Result<std::uint64_t> Table::insertRow(std::span<const FieldValue> values) {
  VYKE_TRY(checkRowIndex());
  VYKE_TRY(encodeRowInto(values, row_buf_));
  return storeImage(row_buf_);
}

Result<std::uint64_t> Table::storeImage(Bytes& image) {
  VYKE_TRY(ensureNextRowKey());
  const std::uint64_t pkID = next_row_key_;
  VYKE_TRY(fillKeyColumn(image, pkID));
  ++changes_;
  // A failed insert is undone whole (its scope), the counter included, so its key is free again.
  VYKE_TRY(index_meta_.InsertRow(*this, pkID, image));
  ++next_row_key_;
  ++info_.TotalRows;
  VYKE_TRY(saveRowCount());
  if (on_write_) on_write_();
  return pkID;
}

Result<std::vector<FieldValue>> Table::SearchByIndex(std::string_view idxName, ConstByteSpan key) {
  std::vector<FieldValue> out;
  VYKE_TRY(SearchByIndexInto(idxName, key, out));
  return out;
}

Status Table::SearchByIndexInto(std::string_view idxName, ConstByteSpan key,
                                std::vector<FieldValue>& out) {
  OpScope scope(op_gate_);
  std::optional<IndexMetaPage::FoundRow> row = index_meta_.findRow(*this, idxName, key);
  if (!row) return scope.Keep(absentOrUnread());
  deserializeRowInto(row->image(), out);
  return OkStatus();
}

Status Table::absentOrUnread() {
  // A lookup that could not read a page on its way has not found the row absent.
  if (op_gate_ != nullptr) {
    if (std::optional<Error> read = op_gate_->UnreportedPageError()) {
      return Error::Wrap("the row could not be read", std::move(*read));
    }
  }
  return Error(ErrFieldNotFound);
}

Status Table::DeleteRow(std::string_view idxName, ConstByteSpan key) {
  OpScope scope(op_gate_, OpScope::kAtomic);
  TrackChange(op_gate_, row_undo_);
  return scope.Keep(deleteRow(idxName, key));
}

Status Table::deleteRow(std::string_view idxName, ConstByteSpan key) {
  ++changes_;
  VYKE_TRY(index_meta_.DeleteByKey(*this, idxName, key));
  if (info_.TotalRows > 0) --info_.TotalRows;
  VYKE_TRY(saveRowCount());
  if (on_write_) on_write_();
  return OkStatus();
}

Status Table::UpdateRow(std::string_view idxName, ConstByteSpan key,
                        std::span<const FieldValue> values) {
  OpScope scope(op_gate_, OpScope::kAtomic);
  TrackChange(op_gate_, row_undo_);
  return scope.Keep(updateRow(idxName, key, values));
}

Status Table::updateRow(std::string_view idxName, ConstByteSpan key,
                        std::span<const FieldValue> values) {
  VYKE_TRY(encodeRowInto(values, row_buf_));
  std::optional<IndexMetaPage::FoundRow> row = index_meta_.findRow(*this, idxName, key);
  if (!row) return absentOrUnread();
  VYKE_TRY(fillKeyColumn(row_buf_, row->pkID()));
  ++changes_;
  VYKE_TRY(index_meta_.UpdateByKey(*this, *row, row_buf_));
  if (on_write_) on_write_();
  return OkStatus();
}

}  // namespace vyke::core
