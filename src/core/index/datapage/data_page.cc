/*
 * Reads and writes data pages, whose records each start with a length word followed by the row,
 * where the top flag of the word marks a deleted record and the row's first 8 bytes are its
 * big-endian primary key. DataPageReader walks the records to find rows by primary key or by an
 * 8-byte index key at a given row offset. DataPageView reads through a cache reference that it
 * keeps alive. DataPage changes a page image in one of three modes. An Edit image is changed in
 * the cache itself, with each changed range reported. A New or Load image is private until Save
 * puts it into the cache, after which the page is handed, so the next change first copies it. Rows
 * are only ever appended, deletion only sets the flag, and an update rewrites a record within its
 * existing length.
 */
#include "core/index/datapage/data_page.h"

#include <algorithm>
#include <cstring>

namespace vyke::core {
namespace {

// A stored UseSize outside [40, 16384] (a damaged or foreign page) must not let the walk or an
// append leave the image.
std::uint32_t ClampedDataEnd(const std::byte* img) {
  // Clamping the end to at least the header size and at most the page size keeps every walk inside
  // the image.
  return std::clamp<std::uint32_t>(UseSizeOf(img), kDataHdrSize, kPageSize);
}

}  // namespace

std::optional<std::uint32_t> DataPageReader::FindRecordByPK(std::uint64_t key,
                                                            bool stopAtGreater) const {
  std::optional<std::uint32_t> found;
  walk([&](std::uint32_t off, std::uint32_t n, bool deleted) {
    // Records shorter than 8 bytes have no primary key and are skipped, as are deleted ones;
    // returning true continues the walk.
    if (deleted || n < 8) return true;
    std::uint64_t r = LoadBE64(img_ + off + kRecordWordSize);
    if (r == key) {
      found = off;
      return false;
    }
    // With stopAtGreater the walk ends at the first live key above the target, so a match stored
    // after a larger key is not reached; for example, with keys 5, 9, 7 a search for 7 stops at 9.
    // Delete and update pass false and walk the whole page.
    return !(stopAtGreater && r > key);
  });
  return found;
}

std::optional<std::uint32_t> DataPageReader::FindRecordByIndexKey(
    std::uint64_t key, std::uint32_t storedOffset) const {
  std::optional<std::uint32_t> found;
  walk([&](std::uint32_t off, std::uint32_t n, bool deleted) {
    // The sum is taken in 64 bits so that a large storedOffset cannot wrap; for example, offset 16
    // in a 20-byte row needs bytes 16 to 23 and is skipped.
    if (deleted || std::uint64_t{storedOffset} + 8 > n) return true;
    if (LoadBE64(img_ + off + kRecordWordSize + storedOffset) == key) {
      found = off;
      return false;
    }
    return true;
  });
  return found;
}

std::optional<Bytes> DataPageReader::FindRowByPK(ConstByteSpan pkKeyBE) const {
  std::optional<std::uint64_t> k = KeyNumber(pkKeyBE);
  if (!k) return std::nullopt;
  std::optional<std::uint32_t> off = FindRecordByPK(*k, /*stopAtGreater=*/true);
  if (!off) return std::nullopt;
  ConstByteSpan row = RowAt(*off);
  // The row is returned as a copy, not a view into the page.
  return Bytes(row.begin(), row.end());
}

std::optional<Bytes> DataPageReader::FindRowByIndexKey(ConstByteSpan indexKeyBE,
                                                       std::uint32_t storedOffset) const {
  std::optional<std::uint64_t> k = KeyNumber(indexKeyBE);
  if (!k) return std::nullopt;
  std::optional<std::uint32_t> off = FindRecordByIndexKey(*k, storedOffset);
  if (!off) return std::nullopt;
  ConstByteSpan row = RowAt(*off);
  return Bytes(row.begin(), row.end());
}

bool DataPageReader::AllDeleted() const {
  // This is true for a page with no records; the walk stops at the first live record.
  bool all = true;
  walk([&](std::uint32_t, std::uint32_t, bool deleted) {
    if (!deleted) all = false;
    return all;
  });
  return all;
}

std::vector<Bytes> DataPageReader::GetAllRows() const {
  std::vector<Bytes> rows;
  ForEachLiveRow([&](ConstByteSpan row, std::uint32_t) {
    rows.emplace_back(row.begin(), row.end());
    return true;
  });
  return rows;
}

Result<DataPageView> DataPageView::View(HandleDb& handle, PageId id) {
  // The view keeps the page reference, so the reader's image pointer stays valid as long as the
  // view exists.
  VYKE_ASSIGN_OR_RETURN(PageRef ref, handle.ViewPage(id));
  return DataPageView(std::move(ref));
}

DataPageView::DataPageView(PageRef ref)
    : DataPageReader(ref->data(), LoadLE32(ref->data() + kDataCountOff),
                     ClampedDataEnd(ref->data())),
      ref_(std::move(ref)) {}

DataPage::DataPage(HandleDb& handle, PagePtr image, Mode mode)
    : DataPageReader(image->data(), LoadLE32(image->data() + kDataCountOff),
                     ClampedDataEnd(image->data())),
      handle_(&handle),
      image_(std::move(image)),
      mode_(mode) {}

DataPage DataPage::New(HandleDb& handle) {
  PageId id = handle.NewPage();
  PagePtr image = NewPageImage();
  // The new page holds only a header: no records, and UseSize at the header size. The page id is
  // reserved now, but the image reaches the cache only through Save.
  PageHdr{DataIndex, id, 0, 0, kDataHdrSize}.Write(image->data());
  return DataPage(handle, std::move(image), Mode::kOwned);
}

Result<DataPage> DataPage::Load(HandleDb& handle, PageId id) {
  PagePtr image = NewPageImage();
  VYKE_TRY(handle.ReadPage(id, *image));
  return DataPage(handle, std::move(image), Mode::kOwned);
}

Result<DataPage> DataPage::Edit(HandleDb& handle, PageId id) {
  // The image is the cached one, so every change goes through note to report the byte ranges it
  // wrote.
  VYKE_ASSIGN_OR_RETURN(PagePtr image, handle.EditPageParts(id));
  return DataPage(handle, std::move(image), Mode::kInPlace);
}

void DataPage::prepareChange() {
  if (mode_ != Mode::kHanded) return;
  // The cache holds the image we saved; changing it now would change the page behind the
  // cache's back, so work on a copy and save that.
  image_ = CopyPageImage(*image_);
  // The reader's pointer has to follow the copy, or later reads would still see the cached image.
  img_ = image_->data();
  mode_ = Mode::kOwned;
}

void DataPage::note(std::uint32_t off, std::uint32_t len) {
  // Only in-place images report ranges; private images go to the cache whole through Save.
  if (mode_ == Mode::kInPlace) handle_->NoteChange(PageID(), off, len);
}

void DataPage::note(std::span<const PageRange> ranges) {
  if (mode_ == Mode::kInPlace) handle_->NoteChanges(PageID(), ranges);
}

void DataPage::Save() {
  // The changes keep both fields up to date already; only a page whose image says otherwise
  // (a damaged one) gets them written, and named, here.
  if (UseSizeOf(mut()) != data_end_ || LoadLE32(mut() + kDataCountOff) != count_) {
    // This range runs from UseSize up to MinPK, which covers both UseSize and the count.
    note(kHdrUseSizeOff, kDataMinPKOff - kHdrUseSizeOff);
    SetUseSize(mut(), data_end_);
    StoreLE32(mut() + kDataCountOff, count_);
  }
  if (mode_ == Mode::kInPlace) return;
  IgnoreError(handle_->PutPage(PageID(), image_), "saving into the cache cannot fail");
  // The cache now holds image_, so the next change copies it first (prepareChange).
  mode_ = Mode::kHanded;
}

Status DataPage::AppendRowParts(ConstByteSpan head, ConstByteSpan tail) {
  std::uint64_t n = std::uint64_t{head.size()} + tail.size();
  // The limit is checked in 64 bits before anything changes. For example, with UseSize at 16000
  // and a 400-byte row, the total is above the 16384-byte page, so errRowTooLarge is returned and
  // the page is untouched.
  if (std::uint64_t{data_end_} + kRecordWordSize + n > kPageSize) {
    return Error(errRowTooLarge);
  }
  prepareChange();
  // The header from UseSize to MaxPK, and the new record.
  const PageRange changed[] = {{kHdrUseSizeOff, kDataHdrSize - kHdrUseSizeOff},
                               {data_end_, kRecordWordSize + n}};
  note(changed);
  std::byte* p = mut() + data_end_;
  StoreLE32(p, static_cast<std::uint32_t>(n));
  if (!head.empty()) std::memcpy(p + kRecordWordSize, head.data(), head.size());
  if (!tail.empty()) std::memcpy(p + kRecordWordSize + head.size(), tail.data(), tail.size());
  data_end_ += kRecordWordSize + static_cast<std::uint32_t>(n);
  ++count_;
  SetUseSize(mut(), data_end_);
  StoreLE32(mut() + kDataCountOff, count_);
  // The min/max key is the row's first 8 bytes. When head is under 8 bytes but the row is not,
  // those bytes are joined from head and tail; for example, 3 bytes of head and 5 of tail. A row
  // shorter than 8 bytes leaves min/max unchanged.
  if (head.size() >= 8 || n < 8) {
    updateMinMax(head);
  } else {  // the key straddles head and tail
    std::byte key[8];
    if (!head.empty()) std::memcpy(key, head.data(), head.size());
    std::memcpy(key + head.size(), tail.data(), 8 - head.size());
    updateMinMax(ConstByteSpan(key, 8));
  }
  return OkStatus();
}

void DataPage::updateMinMax(ConstByteSpan head) {
  if (head.size() < 8) return;
  std::uint64_t k = LoadBE64(head.data());
  // count_ has already been raised, so a value of 1 means this is the first record and sets both
  // bounds. Deleted records stay counted, so the bounds only ever widen.
  if (count_ <= 1) {
    std::memcpy(mut() + kDataMinPKOff, head.data(), 8);
    std::memcpy(mut() + kDataMaxPKOff, head.data(), 8);
    return;
  }
  if (k < MinPK()) std::memcpy(mut() + kDataMinPKOff, head.data(), 8);
  if (k > MaxPK()) std::memcpy(mut() + kDataMaxPKOff, head.data(), 8);
}

void DataPage::MarkDeleted(std::uint32_t recordOff) {
  prepareChange();
  note(recordOff, kRecordWordSize);
  std::uint32_t word = LoadLE32(mut() + recordOff);
  // Only the flag is set: the record keeps its space, and UseSize and count are unchanged. This
  // does not Save, and a private image reaches the cache only through Save.
  StoreLE32(mut() + recordOff, word | kDeletedFlag);
}

bool DataPage::DeleteByPK(ConstByteSpan pkKeyBE) {
  std::optional<std::uint64_t> k = KeyNumber(pkKeyBE);
  if (!k) return false;
  // The walk covers the whole page and flags only the first live match.
  std::optional<std::uint32_t> off = FindRecordByPK(*k, /*stopAtGreater=*/false);
  if (!off) return false;
  MarkDeleted(*off);
  return true;
}

bool DataPage::DeleteByIndexKey(ConstByteSpan indexKeyBE, std::uint32_t storedOffset) {
  std::optional<std::uint64_t> k = KeyNumber(indexKeyBE);
  if (!k) return false;
  std::optional<std::uint32_t> off = FindRecordByIndexKey(*k, storedOffset);
  if (!off) return false;
  MarkDeleted(*off);
  return true;
}

Status DataPage::UpdateAt(std::uint32_t recordOff, ConstByteSpan head, ConstByteSpan tail) {
  // The flag is masked off so that n is the record's stored length; the new row must fit within
  // it.
  std::uint32_t n = LoadLE32(img_ + recordOff) & ~kDeletedFlag;
  std::uint64_t len = std::uint64_t{head.size()} + tail.size();
  if (len > n) return Error(errRowTooLarge);
  prepareChange();
  note(recordOff + kRecordWordSize, n);
  std::byte* p = mut() + recordOff + kRecordWordSize;
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  if (!tail.empty()) std::memcpy(p + head.size(), tail.data(), tail.size());
  // Any bytes left over are zeroed and the length word is kept. For example, a 42-byte row written
  // into a 50-byte record leaves 8 zero bytes.
  std::memset(p + len, 0, n - len);
  // Unlike an append, an update saves the page itself.
  Save();
  return OkStatus();
}

Status DataPage::UpdateByPK(ConstByteSpan pkKeyBE, ConstByteSpan newStoreRow) {
  std::optional<std::uint64_t> k = KeyNumber(pkKeyBE);
  // A key that KeyNumber rejects and a key with no live record give the same errNotFound.
  if (!k) return Error(errNotFound);
  std::optional<std::uint32_t> off = FindRecordByPK(*k, /*stopAtGreater=*/false);
  if (!off) return Error(errNotFound);
  return UpdateAt(*off, newStoreRow, {});
}

Status DataPage::FindAndUpdateByIndexKey(ConstByteSpan indexKeyBE, std::uint32_t storedOffset,
                                         ConstByteSpan newStoreRow) {
  std::optional<std::uint64_t> k = KeyNumber(indexKeyBE);
  if (!k) return Error(errNotFound);
  // The index key is read at storedOffset within each row, and the first live record with that key
  // is the one rewritten.
  std::optional<std::uint32_t> off = FindRecordByIndexKey(*k, storedOffset);
  if (!off) return Error(errNotFound);
  return UpdateAt(*off, newStoreRow, {});
}

}  // namespace vyke::core
