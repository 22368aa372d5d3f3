// Row operations of the index directory: one row through every index of a table.
//
// Consistency rule kept by every operation here: each live row is stored once in its row index
// and has exactly one entry, built from its current image, in every index that row index serves;
// no entry names a row that is gone. Insert adds the row everywhere (undoing on failure), delete
// removes this row's entries (found by row key, so equal keys of other rows stay), update swaps
// old entries for new ones, and an index created on a table with rows is used only once filled.
#include <algorithm>
#include <array>

#include "core/index/datapage/data_page.h"
#include "core/index/registry.h"
#include "core/index/time_index.h"
#include "core/catalog/index_meta.h"
#include "core/catalog/table.h"

namespace vyke::core {
namespace {

bool IsRowIndexType(std::uint8_t type) { return type == IndexTypePrimary || type == IndexTypeTime; }

bool IsLiveRowIndex(const IndexMeta& m) { return !m.IsDead() && IsRowIndexType(m.IndexType); }

constexpr int kNone = -1;

// Position of the live record named `name`; kNone when there is none.
int PositionOf(const std::deque<IndexMeta>& metas, std::string_view name) {
  for (std::size_t i = 0; i < metas.size(); ++i) {
    if (!metas[i].IsDead() && metas[i].Name() == name) return static_cast<int>(i);
  }
  return kNone;
}

// The first live row index other than position `except`; kNone when there is none.
int FirstRowIndex(const std::deque<IndexMeta>& metas, int except = kNone) {
  for (std::size_t i = 0; i < metas.size(); ++i) {
    if (static_cast<int>(i) != except && IsLiveRowIndex(metas[i])) return static_cast<int>(i);
  }
  return kNone;
}

// The row index that holds the rows of the index at `pos`: itself for a row index; for a
// secondary index the nearest live row index before it, else the first one of the table (the one
// its row keys resolve through). Computed afresh each time, so indexes created later are served
// like the others.
int ServingRowIndex(const std::deque<IndexMeta>& metas, std::size_t pos) {
  if (IsRowIndexType(metas[pos].IndexType)) return static_cast<int>(pos);
  for (std::size_t i = pos; i-- > 0;) {
    if (IsLiveRowIndex(metas[i])) return static_cast<int>(i);
  }
  return FirstRowIndex(metas);
}

// The stored row with row key `pk` in the row index `m`; nullopt when absent or unreadable.
// `timeHint` (a time index only) is the row's time when last seen.
std::optional<Bytes> StoredByPK(HandleDb& h, const IndexMeta& m, IndexHandler& handler,
                                std::uint64_t pk, ConstByteSpan timeHint = {}) {
  if (m.IndexType == IndexTypeTime) {
    auto* time = dynamic_cast<TimeIndexHandler*>(&handler);
    if (time == nullptr) return std::nullopt;
    return time->FindByPK(h, m.EntryPage, pk, timeHint);
  }
  std::array<std::byte, 8> key;
  StoreBE64(key.data(), pk);
  std::optional<Bytes> row = handler.Search(h, m.EntryPage, key, 8);
  if (!row || row->size() < 8 || LoadBE64(row->data()) != pk) return std::nullopt;
  return row;
}

// Width of the first field of `meta` (0 when the record names no column of the table).
std::size_t FieldWidth(const Table& table, const IndexMeta& meta) {
  if (meta.FieldCnt == 0 || meta.FieldIDs[0] >= table.Field().size()) return 0;
  return getFieldSize(table.Field()[meta.FieldIDs[0]].Type);
}

using KeyBuffer = std::array<std::byte, MaxFieldSize>;

// The key a lookup hands the handler. A primary index is keyed by the 8-byte row key, passed as
// given. Other keys are the raw bytes of the indexed column, so a caller's key is brought to the
// column's width: cut when longer, zero-filled (in `buf`) when shorter, as the row image pads it.
ConstByteSpan LookupKey(const Table& table, const IndexMeta& meta, ConstByteSpan key,
                        KeyBuffer& buf) {
  if (meta.IndexType == IndexTypePrimary) return key;
  const std::size_t width = FieldWidth(table, meta);
  if (width == 0) return key;
  if (key.size() >= width) return key.first(width);
  std::copy(key.begin(), key.end(), buf.begin());
  std::fill(buf.begin() + static_cast<std::ptrdiff_t>(key.size()),
            buf.begin() + static_cast<std::ptrdiff_t>(width), std::byte{0});
  return ConstByteSpan(buf.data(), width);
}

int KeyLen(ConstByteSpan key) { return static_cast<int>(key.size()); }

// Writes a changed entry page into the index's record, in memory and on its directory page.
Status StoreEntryPage(IndexMetaPage& dir, IndexMeta& m, PageId entryPage) {
  if (entryPage == m.EntryPage) return OkStatus();
  m.EntryPage = entryPage;
  dir.enrollChainMemo(m);
  return dir.saveMeta(m);
}

}  // namespace

std::optional<ConstByteSpan> IndexMetaPage::extractIndexKey(const Table& table,
                                                            ConstByteSpan rowData,
                                                            const IndexMeta& meta) const {
  if (meta.FieldCnt == 0 || rowData.empty()) return std::nullopt;
  const std::uint8_t field = meta.FieldIDs[0];
  const std::size_t width = FieldWidth(table, meta);
  if (width == 0) return std::nullopt;
  const std::optional<std::uint16_t> off =
      table.columnOffset(static_cast<std::uint8_t>(rowData[0]), field);
  if (!off || std::size_t{*off} + width > rowData.size()) return std::nullopt;
  return rowData.subspan(*off, width);
}

Status IndexMetaPage::InsertRow(const Table& table, std::uint64_t pkID, ConstByteSpan rowData) {
  primary_dps_.reset();
  std::array<std::byte, 8> pk_key;
  StoreBE64(pk_key.data(), pkID);
  // The key of the row for index `m`. A primary index files rows by row key, whatever its column
  // holds, so it takes the row even when the image lacks that column (dropped since); its handler
  // reads only the row key (PrimaryHandler::Insert and Delete by row key), so the column is not
  // looked up for it.
  auto keyFor = [&](const IndexMeta& m) -> std::optional<ConstByteSpan> {
    if (m.IndexType == IndexTypePrimary) return ConstByteSpan(pk_key);
    return extractIndexKey(table, rowData, m);
  };
  // Takes the row out of the indexes before position `upto` again.
  auto undo = [&](std::size_t upto) {
    for (std::size_t j = 0; j < upto; ++j) {
      IndexMeta& done = metas_[j];
      if (done.IsDead()) continue;
      IndexHandler* handler = Compose().GetHandler(done.IndexType);
      const std::optional<ConstByteSpan> k = keyFor(done);
      if (handler == nullptr || !k) continue;
      PageId e = done.EntryPage;
      IgnoreError(handler->Delete(*handle_, e, *k, KeyLen(*k), pkID),
                  "best effort: the insert's own error is what the caller hears");
      IgnoreError(StoreEntryPage(*this, done, e), "best effort, as above");
    }
  };
  bool stored = false;
  for (std::size_t i = 0; i < metas_.size(); ++i) {
    IndexMeta& m = metas_[i];
    if (m.IsDead()) continue;
    IndexHandler* handler = Compose().GetHandler(m.IndexType);
    if (handler == nullptr) continue;
    const std::optional<ConstByteSpan> key = keyFor(m);
    if (!key) continue;
    PageId entry = m.EntryPage;
    Result<PageId> inserted = handler->Insert(*handle_, entry, *key, pkID, rowData, KeyLen(*key));
    Status st = inserted ? StoreEntryPage(*this, m, entry) : Status(std::move(inserted).error());
    if (!st) {
      // This index too, when its insert went through and only the record could not be written:
      // a failed insert leaves no trace.
      undo(inserted ? i + 1 : i);
      return st;
    }
    stored = stored || IsRowIndexType(m.IndexType);
  }
  if (!stored) {
    // No row index took the row (a time index whose time column the image lacks): reporting
    // success would count a row that is stored nowhere.
    undo(metas_.size());
    return Error(ErrNoRowIndex, "row not stored: no primary or time index has a key for it");
  }
  return OkStatus();
}

std::optional<IndexMetaPage::FoundRow> IndexMetaPage::findRow(const Table& table,
                                                              std::string_view idxName,
                                                              ConstByteSpan indexKey) {
  const int pos = PositionOf(metas_, idxName);
  if (pos == kNone) return std::nullopt;
  const IndexMeta& m = metas_[static_cast<std::size_t>(pos)];
  IndexHandler* handler = Compose().GetHandler(m.IndexType);
  if (handler == nullptr) return std::nullopt;
  KeyBuffer buf;
  const ConstByteSpan key = LookupKey(table, m, indexKey, buf);
  std::optional<Bytes> item = handler->Search(*handle_, m.EntryPage, key, KeyLen(key));
  if (!item || item->size() < 8) return std::nullopt;
  if (IsRowIndexType(m.IndexType)) return FoundRow{std::move(*item), static_cast<std::size_t>(pos)};

  // A secondary entry: the row key of the row, stored in the row index serving this index.
  const int row_index = ServingRowIndex(metas_, static_cast<std::size_t>(pos));
  if (row_index == kNone) return std::nullopt;
  const IndexMeta& rm = metas_[static_cast<std::size_t>(row_index)];
  IndexHandler* row_handler = Compose().GetHandler(rm.IndexType);
  if (row_handler == nullptr) return std::nullopt;
  std::optional<Bytes> stored = StoredByPK(*handle_, rm, *row_handler, LoadBE64(item->data()));
  if (!stored) return std::nullopt;
  return FoundRow{std::move(*stored), static_cast<std::size_t>(row_index)};
}

std::optional<Bytes> IndexMetaPage::SearchByIndex(const Table& table, std::string_view idxName,
                                                  ConstByteSpan indexKey) {
  std::optional<FoundRow> row = findRow(table, idxName, indexKey);
  if (!row) return std::nullopt;
  return std::move(row->stored);
}

std::optional<Bytes> IndexMetaPage::ResolveByPK(std::uint64_t pkID) {
  const int pos = FirstRowIndex(metas_);
  if (pos == kNone) return std::nullopt;
  const IndexMeta& m = metas_[static_cast<std::size_t>(pos)];
  IndexHandler* handler = Compose().GetHandler(m.IndexType);
  if (handler == nullptr) return std::nullopt;
  return StoredByPK(*handle_, m, *handler, pkID);
}

std::optional<Bytes> IndexMetaPage::RefreshRow(const Table& table, std::uint64_t pkID,
                                               ConstByteSpan oldImage) {
  const int pos = FirstRowIndex(metas_);
  if (pos == kNone) return std::nullopt;
  const IndexMeta& m = metas_[static_cast<std::size_t>(pos)];
  IndexHandler* handler = Compose().GetHandler(m.IndexType);
  if (handler == nullptr) return std::nullopt;
  const ConstByteSpan hint = extractIndexKey(table, oldImage, m).value_or(ConstByteSpan());
  return StoredByPK(*handle_, m, *handler, pkID, hint);
}

Status IndexMetaPage::DeleteByKey(const Table& table, std::string_view idxName,
                                  ConstByteSpan indexKey, std::uint64_t* deletedPK) {
  primary_dps_.reset();
  std::optional<FoundRow> row = findRow(table, idxName, indexKey);
  if (!row) return Error(ErrNotFound);
  const std::uint64_t pk = row->pkID();
  const ConstByteSpan image = row->image();

  // The row itself first: when that fails nothing has changed.
  IndexMeta& rm = metas_[row->rowIndex];
  IndexHandler* row_handler = Compose().GetHandler(rm.IndexType);  // findRow went through it
  const ConstByteSpan row_key = extractIndexKey(table, image, rm).value_or(ConstByteSpan());
  PageId entry = rm.EntryPage;
  VYKE_TRY(row_handler->Delete(*handle_, entry, row_key, KeyLen(row_key), pk));
  if (deletedPK != nullptr) *deletedPK = pk;
  Status result = StoreEntryPage(*this, rm, entry);

  // Then this row's entry in every index the row index serves, by the old row's keys.
  for (std::size_t i = 0; i < metas_.size(); ++i) {
    IndexMeta& m = metas_[i];
    if (m.IsDead() || IsRowIndexType(m.IndexType) ||
        ServingRowIndex(metas_, i) != static_cast<int>(row->rowIndex)) {
      continue;
    }
    IndexHandler* handler = Compose().GetHandler(m.IndexType);
    const std::optional<ConstByteSpan> key = extractIndexKey(table, image, m);
    if (handler == nullptr || !key) continue;
    PageId e = m.EntryPage;
    Status st = handler->Delete(*handle_, e, *key, KeyLen(*key), pk);
    if (!st && st.error().Is(ErrNotFound)) continue;  // the row had no entry there
    if (st) st = StoreEntryPage(*this, m, e);
    if (!st && result) result = std::move(st);
  }
  return result;
}

Status IndexMetaPage::UpdateByKey(const Table& table, const FoundRow& row,
                                  ConstByteSpan newRowData) {
  const std::uint64_t pk = row.pkID();
  const ConstByteSpan old_image = row.image();
  IndexMeta& rm = metas_[row.rowIndex];
  IndexHandler* row_handler = Compose().GetHandler(rm.IndexType);
  if (row_handler == nullptr) return Error(ErrNotFound);

  const ConstByteSpan old_key = extractIndexKey(table, old_image, rm).value_or(ConstByteSpan());
  const ConstByteSpan new_key = extractIndexKey(table, newRowData, rm).value_or(ConstByteSpan());
  PageId entry = rm.EntryPage;
  Status st =
      row_handler->Update(*handle_, entry, old_key, new_key, newRowData, pk, KeyLen(new_key));
  if (!st && st.error().Is(errRowTooLarge) && rm.IndexType == IndexTypePrimary &&
      8 + newRowData.size() <= kMaxStoredRowSize) {
    // The new row is longer than the stored one (it was written under an older, shorter schema
    // version): the row moves. The tree holds one entry per row key, so the new row goes in once
    // the old one is out; should that fail, the old row is put back.
    primary_dps_.reset();
    st = row_handler->Delete(*handle_, entry, old_key, KeyLen(old_key), pk);
    if (st) {
      Result<PageId> moved =
          row_handler->Insert(*handle_, entry, new_key, pk, newRowData, KeyLen(new_key));
      if (!moved) {
        IgnoreError(row_handler->Insert(*handle_, entry, old_key, pk, old_image, KeyLen(old_key)),
                    "the move's own error is what the caller hears");
        st = std::move(moved).error();
      }
    }
  }
  Status saved = StoreEntryPage(*this, rm, entry);
  VYKE_TRY(st);
  Status result = std::move(saved);

  // Every index the row index serves: the entry of the old key out, the new one in.
  for (std::size_t i = 0; i < metas_.size(); ++i) {
    IndexMeta& m = metas_[i];
    if (m.IsDead() || IsRowIndexType(m.IndexType) ||
        ServingRowIndex(metas_, i) != static_cast<int>(row.rowIndex)) {
      continue;
    }
    IndexHandler* handler = Compose().GetHandler(m.IndexType);
    if (handler == nullptr) continue;
    const std::optional<ConstByteSpan> was = extractIndexKey(table, old_image, m);
    const std::optional<ConstByteSpan> now = extractIndexKey(table, newRowData, m);
    if (!was && !now) continue;
    // A key that did not change leaves the entry as it is: the index is not touched at all.
    if (was && now && std::ranges::equal(*was, *now)) continue;
    PageId e = m.EntryPage;
    Status one = OkStatus();
    bool add = !was;  // a row of a version without the column had no entry to replace
    if (was) {
      one = now ? handler->Update(*handle_, e, *was, *now, newRowData, pk, KeyLen(*now))
                : handler->Delete(*handle_, e, *was, KeyLen(*was), pk);
      // No entry under the old key: nothing to take out, and the new key still goes in, so that
      // the row is reachable through this index afterwards.
      if (!one && one.error().Is(ErrNotFound)) {
        one = OkStatus();
        add = now.has_value();
      }
    }
    if (add) {
      Result<PageId> added = handler->Insert(*handle_, e, *now, pk, newRowData, KeyLen(*now));
      if (!added) one = std::move(added).error();
    }
    Status stored = StoreEntryPage(*this, m, e);
    if (one) one = std::move(stored);
    if (!one && result) result = std::move(one);
  }
  return result;
}

Status IndexMetaPage::buildIndex(const Table& table, const StepFn& between) {
  if (unfinished_.empty()) return Error(ErrNotFound);
  const std::size_t at = unfinished_.size() - 1;
  const IndexMeta record = unfinished_[at].meta;
  IndexHandler* handler = Compose().GetHandler(record.IndexType);
  // The row index that serves it once it is live (it will stand last in the directory): the
  // last live row index; a new row index is filled from the table's first one.
  int source = kNone;
  if (IsRowIndexType(record.IndexType)) {
    source = FirstRowIndex(metas_);
  } else {
    for (std::size_t i = metas_.size(); i-- > 0;) {
      if (IsLiveRowIndex(metas_[i])) {
        source = static_cast<int>(i);
        break;
      }
    }
  }
  IndexHandler* src_handler = nullptr;
  PageId src_entry = 0;
  if (handler != nullptr && source != kNone) {
    src_handler = Compose().GetHandler(metas_[static_cast<std::size_t>(source)].IndexType);
    src_entry = metas_[static_cast<std::size_t>(source)].EntryPage;
  }

  if (src_handler != nullptr && src_entry != 0) {
    primary_dps_.reset();
    // A copy of the record as it will be, for the handlers and the chain maps.
    IndexMeta filling = record;
    filling.Flag &= 0x7F;
    // A source page's rows are copied out, then inserted a few at a time with a step after each
    // group: inserts in key order that is not row order each dirty another leaf, so a page's
    // worth at once would add a page's rows of dirty pages to the threshold.
    constexpr std::size_t kRowsPerStep = 16;
    Bytes rows;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length in `rows`
    const ScanFn copy = [&](ConstByteSpan stored) {
      if (stored.size() < 8) return true;
      spans.emplace_back(rows.size(), stored.size());
      rows.insert(rows.end(), stored.begin(), stored.end());
      return true;
    };
    // The source's data pages are listed once: nothing else changes the table meanwhile (the
    // caller holds the operation gate from the first step to the last).
    const std::vector<PageId> dps = src_handler->GetDataPageIDs(*handle_, src_entry);
    // The data pages are read ahead a group at a time: neighbours in the file (most of them,
    // rows being appended) come in with one read.
    constexpr std::size_t kReadAhead = 32;
    for (std::size_t k = 0; k < dps.size(); ++k) {
      const PageId dp = dps[k];
      if (k % kReadAhead == 0) {
        handle_->Prefetch(std::span<const PageId>(dps).subspan(
            k, std::min(kReadAhead, dps.size() - k)));
      }
      rows.clear();
      spans.clear();
      VYKE_TRY(src_handler->ForEachDataPageRow(*handle_, dp, copy));
      for (std::size_t i = 0; i < spans.size(); ++i) {
        const ConstByteSpan stored(rows.data() + spans[i].first, spans[i].second);
        const ConstByteSpan image = stored.subspan(8);
        const std::optional<ConstByteSpan> key = extractIndexKey(table, image, filling);
        if (key) {
          const PageId before = filling.EntryPage;
          VYKE_TRY(handler->Insert(*handle_, filling.EntryPage, *key, LoadBE64(stored.data()),
                                   image, KeyLen(*key)));
          // The first insert gave the index its pages: from now on its handler may map them.
          if (before == 0 && filling.EntryPage != 0) enrollChainMemo(filling);
        }
        if ((i + 1) % kRowsPerStep != 0 && i + 1 != spans.size()) continue;
        Unfinished& u = unfinished_[at];
        if (u.meta.EntryPage != filling.EntryPage) {
          u.meta.EntryPage = filling.EntryPage;
          VYKE_TRY(writeSlot(u));
        }
        VYKE_TRY(between());
      }
    }
  }
  // Complete: the record turns live with its last entries, in the same commit.
  Unfinished done = unfinished_[at];
  done.meta.Flag &= 0x7F;
  VYKE_TRY(writeSlot(done));
  unfinished_.erase(unfinished_.begin() + static_cast<std::ptrdiff_t>(at));
  metas_.push_back(done.meta);
  enrollChainMemo(metas_.back());
  return OkStatus();
}

Status IndexMetaPage::reclaimUnfinished(const StepFn& between) {
  // Pages freed per step: small enough that a step never holds many dirty pages, while the
  // caller commits only when the dirty threshold says so.
  constexpr std::size_t kReleaseStep = 64;
  while (!unfinished_.empty()) {
    Unfinished& u = unfinished_.back();
    IndexHandler* handler = Compose().GetHandler(u.meta.IndexType);
    while (u.meta.EntryPage != 0) {
      if (handler == nullptr) return Error(ErrReleaseUnsupported);
      VYKE_ASSIGN_OR_RETURN(PageId rest,
                            handler->ReleasePages(*handle_, u.meta.EntryPage, kReleaseStep));
      u.meta.EntryPage = rest;
      VYKE_TRY(writeSlot(u));
      VYKE_TRY(between());
    }
    unfinished_.pop_back();
  }
  return OkStatus();
}

}  // namespace vyke::core
