/*
 * Loads and extends the table directory, a chain of pages holding one entry per table: an 80-byte
 * TableInfo followed by its schema segment of FieldAllocateSize bytes. Init walks the chain, skips
 * dropped entries, reads each live table's schema and index directory, and only then replaces the
 * in-memory list. Create checks the request, appends the entry to the last page or to a new page
 * linked after it, and adds the new Table. Undo snapshots the header, the last page and the table
 * count, so restoring drops tables created since.
 */
#include "core/catalog/table_page.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

namespace vyke::core {
namespace {

// A directory, data or heap page with only its header marked used, so the first entry starts at
// kPageHdrSize.
PagePtr EmptyPage(std::uint8_t type, PageId id) {
  PagePtr image = NewPageImage();
  PageHdr{type, id, 0, 0, static_cast<std::uint32_t>(kPageHdrSize)}.Write(image->data());
  return image;
}

// ErrTablePageCorrupt with the page id and what was found wrong appended to its text.
Error Corrupt(PageId id, std::string_view what) {
  return Error(ErrTablePageCorrupt, std::string(ErrTablePageCorrupt.text) + ": 页 " +
                                        std::to_string(id) + " " + std::string(what));
}

}  // namespace

TablePage::~TablePage() = default;

Status TablePage::Init(PageId firstPageID) {
  // Tables are collected locally and installed only at the end, so any error leaves the directory
  // as it was.
  std::vector<std::unique_ptr<Table>> tables;
  PageId last = 0;
  std::unordered_set<PageId> seen;
  for (PageId id = firstPageID; id != 0;) {
    // A page id met twice means the chain loops; without this check the walk would never end.
    if (!seen.insert(id).second) return Corrupt(id, "页链成环");
    last = id;
    VYKE_ASSIGN_OR_RETURN(PageRef page, handle_->ViewPage(id));
    const std::byte* p = page->data();
    const std::uint32_t use_size = UseSizeOf(p);
    if (use_size > kPageSize) return Corrupt(id, "UseSize");
    // Reads entries while a whole 80-byte entry still fits below UseSize; e.g. an entry at offset
    // off with S = 64 puts the next one at off + 144.
    for (std::size_t off = kPageHdrSize; use_size >= off + kTableInfoSize;) {
      TableInfo info = TableInfo::Read(p + off);
      const std::size_t S = info.FieldAllocateSize;
      // Dropped entries are stepped over by their stored segment size without checking it.
      if (info.IsDropped()) {
        off += kTableInfoSize + S;
        continue;
      }
      // A segment must hold more than its link and end inside the page, or readSchema would read
      // past it.
      if (S <= kSchemaLinkSize || off + kTableInfoSize + S > kPageSize) {
        return Corrupt(id, "FieldAllocateSize");
      }
      VYKE_ASSIGN_OR_RETURN(
          Schema schema, readSchema(*handle_, id, static_cast<std::uint16_t>(off + kTableInfoSize),
                                    static_cast<std::uint16_t>(S)));
      auto table = std::make_unique<Table>(*handle_, info, std::move(schema), id,
                                           static_cast<std::uint16_t>(off));
      VYKE_TRY(table->indexMeta().Init(info.FirstIndexID));
      tables.push_back(std::move(table));
      off += kTableInfoSize + S;
    }
    id = NextPageOf(p);
  }
  // An empty chain (firstPageID 0) leaves hdr_.PageID at 0, which Create takes to mean no
  // directory page exists yet.
  hdr_ = PageHdr{TableIndex, firstPageID, 0, 0, 0};
  tables_ = std::move(tables);
  last_page_id_ = last;
  return OkStatus();
}

PageRef TablePage::InitHeader(PageId pageID) {
  PagePtr image = EmptyPage(TableIndex, pageID);
  // Writes an empty directory page into the cache and returns it.
  IgnoreError(handle_->PutPage(pageID, image), "page saves into the cache do not fail");
  return image;
}

// Linear search; the first live table with that exact name.
Table* TablePage::Find(std::string_view name) const {
  for (const auto& t : tables_) {
    if (!t->info().IsDropped() && t->Name() == name) return t.get();
  }
  return nullptr;
}

Result<Table*> TablePage::Create(std::string_view name, const std::vector<FieldInfo>& fields) {
  if (name.size() > TableNameSize) return Error(ErrTableNameTooLong);
  if (Find(name) != nullptr) return Error(ErrTableExists);
  if (fields.empty() || fields.size() > MaxTableFields) return Error(ErrInvalidFieldCount);
  // Stored size of the field list: 1 plus each name's length plus 2; fields "id" and "name" give 1
  // + 4 + 6 = 11.
  std::size_t real_field_size = 1;
  for (const FieldInfo& f : fields) {
    if (f.FieldName.size() > kMaxFieldNameSize) return Error(ErrFieldNameTooLong);
    real_field_size += f.FieldName.size() + 2;
  }
  for (const FieldInfo& f : fields) {
    if (IsHighBitSet(f.Type) || GetSize(f.Type) == 0) return Error(ErrInvalidFieldType);
  }
  // Names are compared as AddField looks them up (up to the first zero byte): two columns that
  // lookup cannot tell apart would share every later schema change.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view a = BytesToStringView(AsBytes(fields[i].FieldName));
    for (std::size_t j = 0; j < i; ++j) {
      if (BytesToStringView(AsBytes(fields[j].FieldName)) == a) {
        return Error(ErrFieldExists, std::string(ErrFieldExists.text) + ": " + std::string(a));
      }
    }
  }
  // Twice the list size, leaving room for later versions, but never below MinFieldAllocateSize.
  const std::size_t allocate_size =
      std::max<std::size_t>(2 * real_field_size, MinFieldAllocateSize);
  if (allocate_size > kMaxFieldAllocateSize) return Error(ErrFieldAllocateTooLarge);
  const std::size_t entry_size = kTableInfoSize + allocate_size;

  Schema schema;
  schema.activeVersion = 1;
  schema.Field.assign(fields.begin(), fields.end());
  SchemaVersion v1{1, {}};
  for (std::size_t i = 0; i < fields.size(); ++i)
    v1.FieldIndices.push_back(static_cast<std::uint8_t>(i));
  schema.versions.push_back(std::move(v1));
  const Bytes stream = serializeSchema(schema);
  // A new record always fits its first segment: it takes realFieldSize + 3 + F bytes, at most
  // S - 6 since S >= 2 * realFieldSize and realFieldSize >= 2F + 1.
  const std::size_t seg = allocate_size - kSchemaLinkSize;
  if (stream.size() > seg) return Error(ErrFieldAllocateTooLarge);

  // The page the entry goes to. An existing last page is read (made writable) first: a read
  // error must not let a fresh page overwrite a directory page full of tables.
  PageId page_id;
  PagePtr page;
  PagePtr prev;  // the old last page when the entry opens a new one
  bool fresh = false;
  std::size_t offset;
  // No directory page yet: the entry opens the chain on a new page.
  if (hdr_.PageID == 0) {
    page_id = handle_->NewPage();
    page = EmptyPage(TableIndex, page_id);
    fresh = true;
    offset = kPageHdrSize;
  } else {
    VYKE_ASSIGN_OR_RETURN(page, handle_->EditPage(last_page_id_));
    page_id = last_page_id_;
    offset = UseSizeOf(page->data());
    if (offset < kPageHdrSize || offset > kPageSize) return Corrupt(page_id, "UseSize");
    // The entry does not fit: a new page is started, and the old last page is kept in `prev` to be
    // linked to it.
    if (offset + entry_size > kPageSize) {
      prev = std::move(page);
      page_id = handle_->NewPage();
      page = EmptyPage(TableIndex, page_id);
      fresh = true;
      offset = kPageHdrSize;
    }
  }

  TableInfo info;
  std::memcpy(info.Name.data(), name.data(), name.size());
  info.FieldCount = info.ActiveFieldCount = static_cast<std::uint8_t>(fields.size());
  info.RowSize = CalcRowSize(fields);
  info.FieldAllocateSize = static_cast<std::uint16_t>(allocate_size);

  // The index page is only allocated here; its header is written by indexMeta().InitHeader below.
  info.FirstData = info.LastData = handle_->NewPage();
  VYKE_TRY(handle_->PutPage(info.FirstData, EmptyPage(DataIndex, info.FirstData)));
  info.FirstHeap = info.LastHeap = handle_->NewPage();
  VYKE_TRY(handle_->PutPage(info.FirstHeap, EmptyPage(HeapIndex, info.FirstHeap)));
  const PageId index_page = handle_->NewPage();
  info.FirstIndexID = info.LastIndexID = index_page;

  std::byte* p = page->data();
  info.Write(p + offset);
  std::byte* segment = p + offset + kTableInfoSize;
  // The whole segment is zeroed first so bytes past the schema record are zero.
  std::memset(segment, 0, allocate_size);
  std::memcpy(segment, stream.data(), stream.size());
  SetUseSize(p, static_cast<std::uint32_t>(offset + entry_size));
  // Only a new page needs putting; an existing one was changed in place through EditPage.
  if (fresh) VYKE_TRY(handle_->PutPage(page_id, page));
  if (prev) SetNextPage(prev->data(), page_id);
  if (hdr_.PageID == 0) hdr_ = PageHdr{TableIndex, page_id, 0, 0, 0};
  last_page_id_ = page_id;

  auto table = std::make_unique<Table>(*handle_, info, std::move(schema), page_id,
                                       static_cast<std::uint16_t>(offset));
  table->indexMeta().InitHeader(index_page);
  VYKE_TRY(table->indexMeta().Init(index_page));
  tables_.push_back(std::move(table));
  return tables_.back().get();
}

void TablePage::Undo::SaveState() {
  // Records the header, the last page and how many tables exist, the state Create changes.
  saved_.push_back({dir_.hdr_, dir_.last_page_id_, dir_.tables_.size()});
}

void TablePage::Undo::RestoreState() {
  if (saved_.empty()) return;
  const Saved& s = saved_.back();
  dir_.hdr_ = s.hdr;
  dir_.last_page_id_ = s.last_page_id;
  // Tables created since the save are destroyed; a missing save makes restoring a no-op.
  if (dir_.tables_.size() > s.tables) dir_.tables_.resize(s.tables);
  saved_.pop_back();
}

}  // namespace vyke::core
