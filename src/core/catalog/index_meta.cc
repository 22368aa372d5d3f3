/*
 * Maintains a table's index directory: a linked chain of pages holding fixed 60-byte records. In
 * memory it mirrors the live records in metas_ and the dead records that still name pages in
 * unfinished_. Init walks the chain and rebuilds that state. CreateIndex and beginIndex validate a
 * record and append it at the tail through appendRecord, while saveMeta and writeSlot rewrite a
 * stored record in place. The primary link and the chain memos are derived from metas_, and Init
 * and RestoreEntryPages rebuild or reset them.
 */
#include "core/catalog/index_meta.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

namespace vyke::core {
namespace {

// A directory page's UseSize must lie between the header and the page end; anything else would
// make the slot walk read, or the next record land, outside the records.
bool ValidUseSize(std::uint32_t use_size) {
  // UseSize equal to the header size means no records; the upper bound keeps every slot the walks
  // compute inside the page.
  return use_size >= kPageHdrSize && use_size <= kPageSize;
}

PagePtr EmptyDirPage(PageId id) {
  PagePtr image = NewPageImage();
  // Header only: UseSize is the header size, so readers find no records on this page.
  PageHdr{IndexMetaIndex, id, 0, 0, static_cast<std::uint32_t>(kPageHdrSize)}.Write(image->data());
  return image;
}

}  // namespace

IndexMeta IndexMeta::Read(const std::byte* p) {
  IndexMeta m;
  std::memcpy(m.IndexName.data(), p, kIndexNameSize);
  m.IndexType = Load8(p + kIdxMetaTypeOff);
  m.FieldCnt = Load8(p + kIdxMetaFieldCntOff);
  std::memcpy(m.FieldIDs.data(), p + kIdxMetaFieldIDsOff, kIndexMaxFields);
  m.EntryPage = LoadLE32(p + kIdxMetaEntryPageOff);
  m.PrevMetaID = LoadLE32(p + kIdxMetaPrevOff);
  m.NextMetaID = LoadLE32(p + kIdxMetaNextOff);
  m.Flag = Load8(p + kIdxMetaFlagOff);
  return m;
}

void IndexMeta::Write(std::byte* p) const {
  // Zeroing the whole record first leaves the reserved bytes and the unused name bytes zero.
  std::memset(p, 0, kIndexMetaSize);
  std::memcpy(p, IndexName.data(), kIndexNameSize);
  Store8(p + kIdxMetaTypeOff, IndexType);
  Store8(p + kIdxMetaFieldCntOff, FieldCnt);
  std::memcpy(p + kIdxMetaFieldIDsOff, FieldIDs.data(), kIndexMaxFields);
  StoreLE32(p + kIdxMetaEntryPageOff, EntryPage);
  StoreLE32(p + kIdxMetaPrevOff, PrevMetaID);
  StoreLE32(p + kIdxMetaNextOff, NextMetaID);
  Store8(p + kIdxMetaFlagOff, Flag);
}

Status IndexMetaPage::Init(PageId pageID) {
  // All cached state is cleared before the walk, so a failure part way leaves only the records
  // read so far.
  hdr_ = PageHdr{IndexMetaIndex, pageID, 0, 0, 0};
  metas_.clear();
  unfinished_.clear();
  last_page_id_ = 0;
  primary_link_.reset();
  primary_dps_.reset();
  memos_.Reset();
  // Pages already visited; meeting one again means the chain loops, which would otherwise never
  // end.
  std::unordered_set<PageId> seen;
  for (PageId id = pageID; id != 0;) {
    if (!seen.insert(id).second) {
      return Error(ErrIndexPageCorrupt, "索引目录页损坏: 页链成环 " + std::to_string(id));
    }
    // The tail is remembered so appendRecord can extend the last page without walking the chain.
    last_page_id_ = id;
    VYKE_ASSIGN_OR_RETURN(PageRef page, handle_->ViewPage(id));
    const std::byte* p = page->data();
    std::uint32_t use_size = UseSizeOf(p);
    if (!ValidUseSize(use_size)) {
      return Error(ErrIndexPageCorrupt, "索引目录页损坏: 页 " + std::to_string(id));
    }
    // Slots are read while a whole record fits below UseSize: UseSize 140 gives slots at 20 and
    // 80.
    for (std::size_t o = kPageHdrSize; o + kIndexMetaSize <= use_size; o += kIndexMetaSize) {
      IndexMeta m = IndexMeta::Read(p + o);
      // Dead records that name pages become unfinished indexes, kept with their slot so the record
      // can be rewritten; dead records with EntryPage 0 are left out.
      if (!m.IsDead()) {
        metas_.push_back(m);
      } else if (m.EntryPage != 0) {
        unfinished_.push_back({{id, static_cast<std::uint32_t>(o)}, m});
      }
    }
    id = NextPageOf(p);
  }
  // Memos are enrolled only once metas_ is complete, since they follow its live chain indexes.
  resetChainMemos();
  return OkStatus();
}

std::pair<PageRef, PageHdr> IndexMetaPage::InitHeader(PageId pageID) {
  PagePtr image = EmptyDirPage(pageID);
  IgnoreError(handle_->PutPage(pageID, image), "page saves into the cache do not fail");
  return {image, PageHdr::Read(image->data())};
}

namespace {

Result<IndexMeta> NewRecord(std::string_view indexName, std::uint8_t itype,
                            std::span<const std::uint8_t> fieldIDs) {
  // These checks run before anything is stored; a name of exactly 24 bytes passes and is stored
  // without a terminator.
  if (fieldIDs.empty() || fieldIDs.size() > kIndexMaxFields) return Error(ErrIndexFieldCount);
  if (indexName.size() > kIndexNameSize) return Error(ErrIndexNameTooLong);
  IndexMeta m;
  std::memcpy(m.IndexName.data(), indexName.data(), indexName.size());
  m.IndexType = itype;
  m.FieldCnt = static_cast<std::uint8_t>(fieldIDs.size());
  std::copy(fieldIDs.begin(), fieldIDs.end(), m.FieldIDs.begin());
  return m;
}

}  // namespace

Result<IndexMeta> IndexMetaPage::CreateIndex(std::string_view indexName, std::uint8_t itype,
                                             std::span<const std::uint8_t> fieldIDs) {
  VYKE_ASSIGN_OR_RETURN(IndexMeta m, NewRecord(indexName, itype, fieldIDs));
  // Only live records are searched, as metas_ holds no dead ones.
  if (findIndexMetaByName(indexName) != nullptr) return Error(ErrIndexExists);
  // The record is stored first, so a failed store leaves metas_ unchanged.
  VYKE_TRY(appendRecord(m));
  metas_.push_back(m);
  return m;
}

Result<IndexMeta> IndexMetaPage::beginIndex(std::string_view indexName, std::uint8_t itype,
                                            std::span<const std::uint8_t> fieldIDs) {
  VYKE_ASSIGN_OR_RETURN(IndexMeta m, NewRecord(indexName, itype, fieldIDs));
  if (findIndexMetaByName(indexName) != nullptr) return Error(ErrIndexExists);
  // Bit 7 marks the record dead, so readers skip it until it is made live.
  m.Flag |= 0x80;
  VYKE_ASSIGN_OR_RETURN(Slot slot, appendRecord(m));
  unfinished_.push_back({slot, m});
  return m;
}

Result<IndexMetaPage::Slot> IndexMetaPage::appendRecord(const IndexMeta& m) {
  // PageID 0 means there is no chain yet, so there is no last page to extend.
  if (hdr_.PageID == 0) {
    // No directory page yet: the record opens the first one.
    PageId id = handle_->NewPage();
    PagePtr image = EmptyDirPage(id);
    m.Write(image->data() + kPageHdrSize);
    SetUseSize(image->data(), kPageHdrSize + kIndexMetaSize);
    VYKE_TRY(handle_->PutPage(id, image));
    hdr_.PageID = id;
    last_page_id_ = id;
    return Slot{id, static_cast<std::uint32_t>(kPageHdrSize)};
  }
  // The last page is read (and made writable) before anything changes, so a read error leaves
  // the directory as it was.
  VYKE_ASSIGN_OR_RETURN(PagePtr last, handle_->EditPage(last_page_id_));
  // UseSize is the offset where the next record goes.
  std::uint32_t o = UseSizeOf(last->data());
  if (!ValidUseSize(o)) {
    return Error(ErrIndexPageCorrupt, "索引目录页损坏: 页 " + std::to_string(last_page_id_));
  }
  // A full page, with 272 records, has UseSize 16340, and a 273rd record would end at 16400, past
  // the page, so a fresh page takes it.
  if (o + kIndexMetaSize > kPageSize) {
    PageId id = handle_->NewPage();
    PagePtr image = EmptyDirPage(id);
    m.Write(image->data() + kPageHdrSize);
    SetUseSize(image->data(), kPageHdrSize + kIndexMetaSize);
    VYKE_TRY(handle_->PutPage(id, image));
    // The old tail is linked to the new page only after the new page is stored.
    SetNextPage(last->data(), id);
    last_page_id_ = id;
    return Slot{id, static_cast<std::uint32_t>(kPageHdrSize)};
  }
  m.Write(last->data() + o);
  // With o = 80, UseSize becomes 140, which is two records.
  SetUseSize(last->data(), o + static_cast<std::uint32_t>(kIndexMetaSize));
  return Slot{last_page_id_, o};
}

Status IndexMetaPage::writeSlot(const Unfinished& u) {
  VYKE_ASSIGN_OR_RETURN(PagePtr page, handle_->EditPage(u.slot.page));
  // The slot must lie within the page's records, with UseSize capped at the page size, before it
  // is overwritten.
  if (u.slot.offset + kIndexMetaSize > std::min<std::uint32_t>(UseSizeOf(page->data()), kPageSize)) {
    return Error(ErrIndexPageCorrupt, "索引目录页损坏: 页 " + std::to_string(u.slot.page));
  }
  u.meta.Write(page->data() + u.slot.offset);
  return OkStatus();
}

IndexMeta* IndexMetaPage::findIndexMetaByName(std::string_view name) {
  for (IndexMeta& m : metas_) {
    if (!m.IsDead() && m.Name() == name) return &m;
  }
  return nullptr;
}

void IndexMetaPage::buildPrimaryLink() {
  if (primary_link_) return;
  // Records P (primary), S1, T (time), S2 give link -1, 0, -1, 2; a secondary with no row index
  // before it keeps -1.
  std::vector<int> link(metas_.size(), -1);
  int current = -1;
  for (std::size_t i = 0; i < metas_.size(); ++i) {
    const IndexMeta& m = metas_[i];
    if (m.IsDead()) continue;
    if (m.IndexType == IndexTypePrimary || m.IndexType == IndexTypeTime) {
      current = static_cast<int>(i);
    } else {
      link[i] = current;
    }
  }
  primary_link_ = std::move(link);
}

IndexMeta* IndexMetaPage::getPrimaryFor(std::string_view secName) {
  buildPrimaryLink();
  const std::vector<int>& link = *primary_link_;
  for (std::size_t i = 0; i < metas_.size(); ++i) {
    IndexMeta& m = metas_[i];
    if (m.IsDead() || m.Name() != secName) continue;
    // Records appended after the link was built lie past its end and get no primary.
    if (i >= link.size() || link[i] < 0) return nullptr;
    return &metas_[static_cast<std::size_t>(link[i])];
  }
  return nullptr;
}

Status IndexMetaPage::saveMeta(const IndexMeta& record) {
  std::string_view name = record.Name();
  std::unordered_set<PageId> seen;
  // Walks the pages rather than metas_, because a live record's slot is not kept in memory.
  for (PageId id = hdr_.PageID; id != 0;) {
    if (!seen.insert(id).second) {
      return Error(ErrIndexPageCorrupt, "索引目录页损坏: 页链成环 " + std::to_string(id));
    }
    VYKE_ASSIGN_OR_RETURN(PageRef page, handle_->ViewPage(id));
    const std::byte* p = page->data();
    // Capping UseSize at the page size keeps a damaged value from sending the walk past the page.
    std::uint32_t use_size = std::min<std::uint32_t>(UseSizeOf(p), kPageSize);
    for (std::size_t o = kPageHdrSize; o + kIndexMetaSize <= use_size; o += kIndexMetaSize) {
      // Dead slots are skipped: a dead record may carry the name of a live one.
      if (IsHighBitSet(p[o + kIdxMetaFlagOff])) continue;
      // Compares the stored name, up to its first zero byte, with the record's name.
      if (BytesToStringView({p + o, kIndexNameSize}) != name) continue;
      page.reset();  // drop the view first, so the edit need not copy the page
      VYKE_ASSIGN_OR_RETURN(PagePtr edit, handle_->EditPage(id));
      record.Write(edit->data() + o);
      return OkStatus();
    }
    id = NextPageOf(p);
  }
  return Error(ErrNotFound);
}

void IndexMetaPage::SaveEntryPages(std::vector<PageId>& out) const {
  out.clear();
  // Entry pages are saved by position in metas_, which RestoreEntryPages relies on.
  for (const IndexMeta& m : metas_) out.push_back(m.EntryPage);
}

void IndexMetaPage::RestoreEntryPages(const std::vector<PageId>& in) {
  // Only positions present in both are restored; records appended after the save keep their
  // current pages.
  for (std::size_t i = 0; i < in.size() && i < metas_.size(); ++i) metas_[i].EntryPage = in[i];
  // The cached data page ids may name pages the undo took back, so they are dropped.
  primary_dps_.reset();
  resetChainMemos();
}

void IndexMetaPage::resetChainMemos() {
  memos_.Reset();
  for (const IndexMeta& m : metas_) enrollChainMemo(m);
}

void IndexMetaPage::enrollChainMemo(const IndexMeta& m) {
  if (!m.IsDead() && (m.IndexType == IndexTypeCompose || m.IndexType == IndexTypeTime)) {
    // Only live compose and time indexes are enrolled.
    memos_.Enroll(m.EntryPage);
  }
}

}  // namespace vyke::core
