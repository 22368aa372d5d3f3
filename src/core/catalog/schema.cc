/*
 * Keeps a table's schema (the master field list plus its versions) as a byte stream spread over
 * linked segments, and derives each version's column offsets from it. serializeSchema and
 * parseSchema convert between Schema and stream; readSchema follows the segment links to gather
 * the stream, and Table::writeSchema lays it back out over the directory page and overflow pages.
 * addField and dropField build the new version's column list and pass it to commitVersion, which
 * appends the version, rebuilds layouts, writes the record and then saves TableInfo, restoring the
 * in-memory state when the write fails. Every change to schema_ must be followed by
 * rebuildLayouts, because layoutOf, getVersion and columnOffset read only the caches it fills.
 */
#include "core/catalog/schema.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/catalog/table.h"

namespace vyke::core {
namespace {

// The last offset at which a whole 6-byte link still fits inside a page.
constexpr std::uint32_t kLastLinkOff = kPageSize - kSchemaLinkSize;  // 16378

// A link is the next page id (u32) then the offset in that page (u16), both little-endian,
// kSchemaLinkSize bytes in all.
void WriteLink(std::byte* p, PageId next, std::uint16_t off) {
  StoreLE32(p, next);
  StoreLE16(p + 4, off);
}

}  // namespace

Bytes serializeSchema(const Schema& schema) {
  // The exact stream size: 3 bytes for the active version and the two counts, 2 plus the name per
  // field, 2 plus the indices per version; one field "id" and one version [0] give 3 + 4 + 3 = 10.
  std::size_t len = 3;
  for (const FieldInfo& f : schema.Field) len += 2 + f.FieldName.size();
  for (const SchemaVersion& v : schema.versions) len += 2 + v.FieldIndices.size();
  Bytes out;
  out.reserve(len);
  // Only the low byte is kept; addField's limits (255 fields, names of at most 255 bytes, version
  // numbers and counts up to 255) keep every count within it.
  auto put = [&out](std::size_t v) { out.push_back(static_cast<std::byte>(v & 0xFF)); };
  put(schema.activeVersion);
  put(schema.Field.size());
  for (const FieldInfo& f : schema.Field) {
    put(f.Type);
    put(f.FieldName.size());
    ConstByteSpan name = AsBytes(f.FieldName);
    out.insert(out.end(), name.begin(), name.end());
  }
  put(schema.versions.size());
  for (const SchemaVersion& v : schema.versions) {
    put(v.Version);
    put(v.FieldIndices.size());
    for (std::uint8_t i : v.FieldIndices) put(i);
  }
  return out;
}

Schema parseSchema(ConstByteSpan s) {
  Schema schema;
  // Fewer than 2 bytes give an empty schema: active version 0, no fields and no versions.
  if (s.size() < 2) return schema;
  auto at = [&s](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  schema.activeVersion = at(0);
  std::size_t field_count = at(1);
  std::size_t pos = 2;
  for (std::size_t i = 0; i < field_count; ++i) {
    // A cut field record ends the record: what follows it cannot be told apart from garbage.
    if (pos + 2 > s.size()) return schema;
    std::size_t n = at(pos + 1);
    if (pos + 2 + n > s.size()) return schema;
    schema.Field.push_back(FieldInfo{at(pos), std::string(AsChars(s.subspan(pos + 2, n)))});
    pos += 2 + n;
  }
  // A stream that ends right after the field records yields a schema with no versions.
  if (pos >= s.size()) return schema;
  std::size_t version_count = at(pos++);
  for (std::size_t i = 0; i < version_count && pos < s.size(); ++i) {
    // A version needs both its number and its count byte; a single trailing byte ends parsing.
    if (pos + 1 >= s.size()) break;
    SchemaVersion v;
    v.Version = at(pos);
    std::size_t k = at(pos + 1);
    if (pos + 2 + k > s.size()) {
      v.FieldIndices.assign(k, 0);
      pos += 2;
    } else {
      for (std::size_t j = 0; j < k; ++j) v.FieldIndices.push_back(at(pos + 2 + j));
      pos += 2 + k;
    }
    schema.versions.push_back(std::move(v));
  }
  return schema;
}

constexpr std::size_t kMaxSchemaStream = 1 << 20;

Result<Schema> readSchema(HandleDb& handle, PageId pageID, std::uint16_t start, std::uint16_t S) {
  // A segment smaller than its link cannot say where the next one is.
  if (S < kSchemaLinkSize) {
    return Error(ErrSchemaCorrupt, "表结构记录损坏: 段大小 " + std::to_string(S));
  }
  Bytes stream;
  // Segments already read, as (page << 16 | offset): a chain that comes back to one is damaged.
  std::unordered_set<std::uint64_t> seen;
  PageId page = pageID;
  std::uint32_t off = start;
  while (true) {
    // Offsets come from u16 values, so shifting the page by 16 keeps every (page, offset) pair
    // distinct.
    seen.insert(std::uint64_t{page} << 16 | off);
    // No record the writer makes is near this long (255 fields and 255 versions of at most 257
    // bytes each): a longer chain is damaged, and reading it on would only cost time.
    if (stream.size() > kMaxSchemaStream) {
      return Error(ErrSchemaCorrupt, "表结构记录损坏: 记录过长");
    }
    VYKE_ASSIGN_OR_RETURN(PageRef image, handle.ViewPage(page));
    const std::byte* p = image->data();
    // end is where this segment's link starts; off 100 with S 256 takes stream bytes 100..349 and
    // reads the link at 350.
    std::uint32_t end = off + S - kSchemaLinkSize;
    // A segment running past the page end is cut so its link is read from the last slot that fits;
    // one ending between that slot and the page end has no readable link and ends the chain.
    if (end > kPageSize) end = kLastLinkOff;
    if (off < end) stream.insert(stream.end(), p + off, p + end);
    if (end > kLastLinkOff) break;
    PageId next = LoadLE32(p + end);
    // Page id 0 marks the last segment.
    if (next == 0) break;
    std::uint32_t next_off = LoadLE16(p + end + 4);
    // The next segment is checked before it is read, so a loop fails instead of repeating bytes
    // until the length cap.
    if (seen.count(std::uint64_t{next} << 16 | next_off) != 0) {
      return Error(ErrSchemaCorrupt, "表结构记录损坏: 段链成环 " + std::to_string(next));
    }
    page = next;
    off = next_off;
  }
  return parseSchema(stream);
}

Status Table::writeSchema() {
  Bytes stream = serializeSchema();
  const std::size_t S = info_.FieldAllocateSize;
  const std::size_t first_off = std::size_t{table_start_offset_} + kTableInfoSize;
  // The first segment must fit in the directory page after the TableInfo entry, and must hold at
  // least one stream byte besides its link.
  if (S <= kSchemaLinkSize || first_off + S > kPageSize) {
    return Error(ErrSchemaCorrupt, "表结构记录损坏: 段大小 " + std::to_string(S));
  }
  const std::size_t seg = S - kSchemaLinkSize;
  // Rounded up, and at least one so an empty stream still gets its end link; with S 256 (250
  // stream bytes per segment) a 600-byte stream needs 3 segments.
  const std::size_t nsegs = std::max<std::size_t>(1, (stream.size() + seg - 1) / seg);

  // Every existing page is made writable (that is, read) before anything changes, so a read error
  // leaves the record as it was; pages are allocated only past the end of the existing chain.
  struct Segment {
    PageId id;
    PagePtr image;
    bool fresh;
  };
  std::vector<Segment> segs;
  segs.reserve(nsegs);
  {
    VYKE_ASSIGN_OR_RETURN(PagePtr dir, handle_->EditPage(table_page_id_));
    segs.push_back({table_page_id_, std::move(dir), false});
  }
  std::vector<PageId> used{table_page_id_};
  PageId next = info_.FirstOverflow;
  while (segs.size() < nsegs) {
    // Existing overflow pages are reused in chain order; `used` keeps a looping chain from handing
    // back a page already taken.
    if (next != 0 && std::find(used.begin(), used.end(), next) == used.end()) {
      VYKE_ASSIGN_OR_RETURN(PagePtr image, handle_->EditPage(next));
      if (PageTypeOf(image->data()) != DataOverflowPage) {
        return Error(ErrSchemaCorrupt, "表结构记录损坏: 溢出页 " + std::to_string(next));
      }
      segs.push_back({next, image, false});
      used.push_back(next);
      // In an overflow page the segment starts at kPageHdrSize, so its link slot sits seg bytes
      // further on.
      next = LoadLE32(image->data() + kPageHdrSize + seg);
    } else {
      // Once the old chain ends or loops, every remaining segment gets a freshly allocated page.
      next = 0;
      PageId id = handle_->NewPage();
      PagePtr image = NewPageImage();
      PageHdr{DataOverflowPage, id, 0, 0, static_cast<std::uint32_t>(kPageHdrSize)}.Write(
          image->data());
      segs.push_back({id, std::move(image), true});
      used.push_back(id);
    }
  }

  std::size_t written = 0;
  for (std::size_t i = 0; i < nsegs; ++i) {
    std::byte* p = segs[i].image->data();
    std::size_t start = i == 0 ? first_off : kPageHdrSize;
    // Only the last segment can be partly filled; the bytes behind its stream stay as they were.
    std::size_t n = std::min(seg, stream.size() - written);
    std::memcpy(p + start, stream.data() + written, n);
    written += n;
    // The directory page's use size is left alone; each overflow page is marked as holding its
    // header plus one whole segment.
    if (i > 0) SetUseSize(p, static_cast<std::uint32_t>(kPageHdrSize + S));
    if (i + 1 < nsegs) {
      WriteLink(p + start + seg, segs[i + 1].id, static_cast<std::uint16_t>(kPageHdrSize));
    } else {
      // The end mark right behind the stream, as records have always had it, and a zero link
      // in the link slot, which is what readers look at.
      if (start + n + kSchemaLinkSize <= kPageSize) WriteLink(p + start + n, 0, 0);
      WriteLink(p + start + seg, 0, 0);
    }
  }
  for (const Segment& s : segs) {
    // Fresh pages are stored only after their content is written; reused pages were edited through
    // EditPage.
    if (s.fresh) VYKE_TRY(handle_->PutPage(s.id, s.image));
  }
  if (nsegs > 1) {
    // An existing chain keeps its first page; the new overflow ids reach disk only through the
    // saveTableInfo in commitVersion.
    if (info_.FirstOverflow == 0) info_.FirstOverflow = segs[1].id;
    info_.LastOverflow = segs.back().id;
  }
  return OkStatus();
}

Status Table::commitVersion(std::vector<std::uint8_t> columns, const std::function<void()>& undo) {
  const std::uint8_t old_active = schema_.activeVersion;
  const TableInfo old_info = info_;
  // Callers refuse an active version of 255 or more, so the increment never wraps.
  schema_.activeVersion = static_cast<std::uint8_t>(old_active + 1);
  schema_.versions.push_back(SchemaVersion{schema_.activeVersion, std::move(columns)});
  rebuildLayouts();
  Status s = writeSchema();
  // Rollback: drop the new version, undo the master-field change, then restore info_, whose counts
  // and overflow ids writeSchema and the callers may have changed.
  if (!s) {
    schema_.versions.pop_back();
    schema_.activeVersion = old_active;
    undo();
    info_ = old_info;
    rebuildLayouts();
    return s;
  }
  return saveTableInfo();
}

Status Table::AddField(const FieldInfo& field) {
  // Runs addField inside an atomic OpScope with catalog_undo_ tracked through TrackChange,
  // returning what scope.Keep makes of its status.
  OpScope scope(op_gate_, OpScope::kAtomic);
  TrackChange(op_gate_, catalog_undo_);
  return scope.Keep(addField(field));
}

Status Table::addField(const FieldInfo& field) {
  if (field.FieldName.size() > kMaxFieldNameSize) return Error(ErrFieldNameTooLong);
  const FieldInfo* found = findFieldByName(field.FieldName);
  // A name matching a dropped field revives that field instead of adding a new one.
  if (found != nullptr && !IsHighBitSet(found->Type)) return Error(ErrFieldExists);
  if (found == nullptr) {
    // A new field needs a type without the dropped bit and with a nonzero width.
    if (IsHighBitSet(field.Type) || GetSize(field.Type) == 0) return Error(ErrInvalidFieldType);
    if (schema_.Field.size() >= kMaxMasterFields) return Error(ErrInvalidFieldCount);
  }
  if (schema_.activeVersion >= kMaxVersionNumber || schema_.versions.size() >= kMaxVersionNumber) {
    return Error(ErrTooManyVersions);
  }
  ++changes_;
  const SchemaVersion* active = getVersion(schema_.activeVersion);
  std::vector<std::uint8_t> columns;
  // The new version starts from the active version's columns; without an active version it holds
  // only the added column.
  if (active != nullptr) columns = active->FieldIndices;

  if (found != nullptr) {
    // Revival keeps the stored type: rows of the versions that had the column hold it at the
    // stored width, and every version's offsets are computed from the one master type.
    std::size_t idx = 0;
    while (&schema_.Field[idx] != found) ++idx;
    FieldInfo& f = schema_.Field[idx];
    f.Type = static_cast<FieldType>(f.Type & ~kDroppedBit);
    ++info_.ActiveFieldCount;
    // A revived column goes to the end of the new version's row, not back to its old place.
    columns.push_back(static_cast<std::uint8_t>(idx));
    return commitVersion(std::move(columns), [&f] { f.Type |= kDroppedBit; });
  }
  schema_.Field.push_back(field);
  ++info_.FieldCount;
  ++info_.ActiveFieldCount;
  columns.push_back(static_cast<std::uint8_t>(schema_.Field.size() - 1));
  // The undo lambda runs before info_ is restored, so only the master list needs undoing here.
  return commitVersion(std::move(columns), [this] { schema_.Field.pop_back(); });
}

Status Table::DropField(std::string_view name) {
  OpScope scope(op_gate_, OpScope::kAtomic);
  TrackChange(op_gate_, catalog_undo_);
  return scope.Keep(dropField(name));
}

Status Table::dropField(std::string_view name) {
  std::size_t idx = 0;
  // Only live fields match, so dropping a dropped column gives ErrFieldNotFound.
  while (idx < schema_.Field.size() &&
         (IsHighBitSet(schema_.Field[idx].Type) || schema_.Field[idx].FieldName != name)) {
    ++idx;
  }
  if (idx == schema_.Field.size()) return Error(ErrFieldNotFound);
  // Without its time column a time index would read the next column as the time of new rows (and,
  // revived, the column would come back at the end of the row).
  for (const IndexMeta& m : index_meta_.metas()) {
    if (!m.IsDead() && m.IndexType == IndexTypeTime && m.FieldCnt != 0 && m.FieldIDs[0] == idx) {
      return Error(ErrTimeIndexColumn, "cannot drop column " + std::string(name) +
                                           ": it is the time of index " + std::string(m.Name()));
    }
  }
  if (schema_.activeVersion >= kMaxVersionNumber || schema_.versions.size() >= kMaxVersionNumber) {
    return Error(ErrTooManyVersions);
  }
  ++changes_;
  const SchemaVersion* active = getVersion(schema_.activeVersion);
  std::vector<std::uint8_t> columns;
  if (active != nullptr) {
    for (std::uint8_t i : active->FieldIndices) {
      if (i != idx) columns.push_back(i);
    }
  }
  FieldInfo& f = schema_.Field[idx];
  // The master entry stays, only marked, so rows of older versions can still locate the column.
  f.Type |= kDroppedBit;
  --info_.ActiveFieldCount;
  return commitVersion(std::move(columns),
                       [&f] { f.Type = static_cast<FieldType>(f.Type & ~kDroppedBit); });
}

void Table::rebuildLayouts() {
  ++layout_generation_;
  // Where a version number occurs twice, the first occurrence owns its layout.
  version_pos_.fill(-1);
  layouts_.clear();
  layouts_.reserve(schema_.versions.size());
  const std::size_t nfields = schema_.Field.size();
  for (std::size_t i = 0; i < schema_.versions.size(); ++i) {
    const SchemaVersion& v = schema_.versions[i];
    if (version_pos_[v.Version] < 0) version_pos_[v.Version] = static_cast<std::int16_t>(i);
    VersionLayout layout;
    layout.offset_by_master.assign(nfields, kNoColumn);
    // Offsets start at 1, after the row's version byte; columns [0, 2] of widths 4 and 8 sit at 1
    // and 5, with row_size 13.
    std::size_t off = 1;
    for (std::uint8_t idx : v.FieldIndices) {
      // An index past the field list (a damaged record) has no width and cannot be located.
      if (idx >= nfields) continue;
      // A master index repeated in one version keeps its first offset, but each copy still adds
      // its width.
      if (layout.offset_by_master[idx] == kNoColumn) {
        layout.offset_by_master[idx] = static_cast<std::uint16_t>(off);
      }
      off += getFieldSize(schema_.Field[idx].Type);
    }
    layout.row_size = off;
    layouts_.push_back(std::move(layout));
  }
  columns_.clear();
  for (const FieldInfo& f : schema_.Field) columns_.push_back({f.FieldName, f.Type});
  unique_names_ = true;
  // unique_names_ holds only when every field name's first match is that field itself.
  for (std::size_t i = 0; i < nfields && unique_names_; ++i) {
    unique_names_ = findFieldIndex(schema_.Field[i].FieldName) == static_cast<int>(i);
  }
}

const Table::VersionLayout* Table::layoutOf(std::uint8_t version) const {
  std::int16_t pos = version_pos_[version];
  // An unknown version number gives nullptr.
  return pos < 0 ? nullptr : &layouts_[static_cast<std::size_t>(pos)];
}

const SchemaVersion* Table::getVersion(std::uint8_t version) const {
  std::int16_t pos = version_pos_[version];
  return pos < 0 ? nullptr : &schema_.versions[static_cast<std::size_t>(pos)];
}

int Table::findFieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < schema_.Field.size(); ++i) {
    if (schema_.Field[i].FieldName == name) return static_cast<int>(i);
  }
  return -1;
}

// Unlike GetActiveFieldType, dropped fields match too; the first match wins.
const FieldInfo* Table::findFieldByName(std::string_view name) const {
  std::string_view want = BytesToStringView(AsBytes(name));
  for (const FieldInfo& f : schema_.Field) {
    if (BytesToStringView(AsBytes(f.FieldName)) == want) return &f;
  }
  return nullptr;
}

std::optional<FieldType> Table::GetActiveFieldType(std::string_view name) const {
  for (const FieldInfo& f : schema_.Field) {
    if (!IsHighBitSet(f.Type) && f.FieldName == name) return f.Type;
  }
  return std::nullopt;
}

std::vector<std::string_view> Table::GetActiveFieldNames() const {
  std::vector<std::string_view> names;
  const SchemaVersion* active = getVersion(schema_.activeVersion);
  if (active == nullptr) return names;
  // Names come in the active version's row order, skipping dropped fields and indices past the
  // list.
  for (std::uint8_t idx : active->FieldIndices) {
    if (idx < schema_.Field.size() && !IsHighBitSet(schema_.Field[idx].Type)) {
      names.push_back(schema_.Field[idx].FieldName);
    }
  }
  return names;
}

std::optional<std::uint16_t> Table::columnOffset(std::uint8_t version, int masterIndex) const {
  const VersionLayout* layout = layoutOf(version);
  // Empty for an unknown version, a negative or out-of-range index, or a column the version lacks.
  if (layout == nullptr || masterIndex < 0 ||
      static_cast<std::size_t>(masterIndex) >= layout->offset_by_master.size()) {
    return std::nullopt;
  }
  std::uint16_t off = layout->offset_by_master[static_cast<std::size_t>(masterIndex)];
  if (off == kNoColumn) return std::nullopt;
  return off;
}

std::optional<std::uint16_t> Table::getVersionedOffset(ConstByteSpan image, int masterIndex) const {
  if (image.empty()) return std::nullopt;
  // A row image's first byte is its schema version.
  return columnOffset(static_cast<std::uint8_t>(image[0]), masterIndex);
}

std::size_t Table::calcRowDataSize() const {
  const VersionLayout* layout = layoutOf(schema_.activeVersion);
  // With no active layout a row is just its version byte.
  return layout == nullptr ? 1 : layout->row_size;
}

Status Table::saveTableInfo() {
  // Only the overflow ids, both field counts and TotalRows are written; the rest of the entry is
  // left untouched.
  if (std::size_t{table_start_offset_} + kTableInfoSize > kPageSize) {
    return Error(ErrSchemaCorrupt, "表目录项越界: " + std::to_string(table_start_offset_));
  }
  VYKE_ASSIGN_OR_RETURN(PagePtr page, handle_->EditPage(table_page_id_));
  std::byte* p = page->data() + table_start_offset_;
  StoreLE32(p + kTiFirstOverflowOff, info_.FirstOverflow);
  StoreLE32(p + kTiLastOverflowOff, info_.LastOverflow);
  Store8(p + kTiFieldCountOff, info_.FieldCount);
  Store8(p + kTiActiveFieldCountOff, info_.ActiveFieldCount);
  StoreLE64(p + kTiTotalRowsOff, info_.TotalRows);
  info_unsaved_ = false;
  return OkStatus();
}

Status Table::saveRowCount() {
  // Without an op gate the count goes to the page at once; otherwise it waits for flushTableInfo.
  if (op_gate_ == nullptr) return saveTableInfo();
  info_unsaved_ = true;
  return OkStatus();
}

Status Table::flushTableInfo() {
  if (!info_unsaved_) return OkStatus();
  return saveTableInfo();
}

}  // namespace vyke::core
