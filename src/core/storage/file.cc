/*
 * Reads and writes fixed-size pages of a platform file at PageOffset(id), keeping page 0 for the
 * header, which only WriteHeader, WriteHeaderImage and ReadHeader touch. Once InitBufferPool has
 * run, ReadPage and WritePage go through the buffer pool, and the pool reaches the disk through
 * the private *Disk methods. The *Direct writes go to disk first and then refresh any cached copy,
 * so cache and file agree. EnableMapping needs a buffer pool and gives it a mapped view; Truncate
 * and Close cut or release that mapping before the file itself changes.
 */
#include "core/storage/file.h"

namespace vyke::core {

Result<std::unique_ptr<File>> File::OpenFile(platform::FileSystem& fs, const std::string& path,
                                             platform::OpenOptions options) {
  VYKE_ASSIGN_OR_RETURN(auto f, fs.Open(path, options));
  return std::make_unique<File>(std::move(f));
}

File::~File() { IgnoreError(Close(), "destructor; callers wanting the result call Close"); }

namespace {
// Every disk path checks the id, so a page write can never overwrite the header at offset 0; for a
// run only the first id is checked.
Status CheckId(PageId id) {
  if (id == 0) return Error::Msg("page id 0 is the header page, not a page");
  return OkStatus();
}
}  // namespace

Status File::WritePage(PageId id, ConstPageSpan image) {
  if (bp_) return bp_->WritePage(id, image);
  return writePageDisk(id, image);
}

Status File::ReadPage(PageId id, PageSpan out) {
  if (bp_) return bp_->ReadPage(id, out);
  return readPageDisk(id, out);
}

Status File::WritePageDirect(PageId id, ConstPageSpan image) {
  VYKE_TRY(writePageDisk(id, image));
  // The cache is refreshed only after the disk write succeeds; skipping it would let a later
  // ReadPage return the stale cached image.
  if (bp_) bp_->ReplaceIfCached(id, image);
  return OkStatus();
}

Status File::WritePagesDirect(PageId first,
                              std::span<const std::span<const std::byte>> images) {
  VYKE_TRY(writePagesDisk(first, images));
  if (bp_) {
    for (std::size_t k = 0; k < images.size(); ++k) {
      // Image k of the run belongs to page first + k, e.g. first = 5 with three images updates
      // pages 5, 6 and 7.
      bp_->ReplaceIfCached(first + static_cast<PageId>(k), images[k].first<kPageSize>());
    }
  }
  return OkStatus();
}

Status File::writePageDisk(PageId id, ConstPageSpan image) {
  VYKE_TRY(CheckId(id));
  return f_->WriteAt(PageOffset(id), image);
}

Status File::writePagesDisk(PageId first, std::span<const std::span<const std::byte>> images) {
  VYKE_TRY(CheckId(first));
  return f_->WriteSpansAt(PageOffset(first), images);
}

Status File::readPageDisk(PageId id, PageSpan out) {
  VYKE_TRY(CheckId(id));
  return f_->ReadAt(PageOffset(id), out);
}

Status File::readPagesDisk(PageId first, std::span<const std::span<std::byte>> outs) {
  VYKE_TRY(CheckId(first));
  return f_->ReadSpansAt(PageOffset(first), outs);
}

Status File::WriteHeader(const HeaderPage& header) {
  HeaderImage img = header.marshalHeader();
  return f_->WriteAt(0, img);
}

Status File::WriteHeaderImage(std::span<const std::byte, kPageSize4K> image) {
  return f_->WriteAt(0, image);
}

Result<HeaderPage> File::ReadHeader() {
  HeaderImage img;
  VYKE_TRY(f_->ReadAt(0, img));
  return HeaderPage::Unmarshal(img);
}

Result<std::uint64_t> File::Size() { return f_->Size(); }

Status File::Truncate(std::uint64_t size) {
  // Before the cut: from its first byte on, the bytes past `size` may be gone.
  if (map_) map_->Cut(size);
  return f_->Truncate(size);
}

Status File::sync() { return f_->Sync(); }

Status File::Close() {
  if (!f_) return OkStatus();
  if (map_) map_->Release();
  return f_->Close();
}

void File::InitBufferPool(std::size_t capacity) {
  // The pool is given the disk methods, not ReadPage or WritePage, which would route back into the
  // pool itself.
  bp_ = std::make_unique<BufferPool>(
      capacity, [this](PageId id, PageSpan out) { return readPageDisk(id, out); },
      [this](PageId id, ConstPageSpan image) { return writePageDisk(id, image); });
  bp_->SetRunRead([this](PageId first, std::span<const std::span<std::byte>> outs) {
    return readPagesDisk(first, outs);
  });
}

bool File::EnableMapping() {
  // Without a buffer pool there is nothing to hand a view to, so this returns false; an existing
  // mapping returns true without creating another.
  if (!bp_ || map_) return map_ != nullptr;
  map_ = FileMapping::Create(*f_);
  if (!map_) return false;
  bp_->SetMappedView([m = map_.get()](PageId id) { return m->View(id); });
  return true;
}

// Without a buffer pool the threshold and its callback are dropped.
void File::SetDirtyThreshold(int threshold, std::function<void()> on_threshold) {
  if (bp_) bp_->SetDirtyThreshold(threshold, std::move(on_threshold));
}

std::vector<DirtyPage> File::CollectDirty() {
  if (!bp_) return {};
  return bp_->CollectDirty();
}

void File::FlushBufferPool() {
  if (bp_) bp_->Flush();
}

void File::ClearCache() {
  if (bp_) bp_->ClearAll();
}

void File::SyncCache(PageId id, PagePtr image) {
  if (bp_) bp_->UpdatePage(id, std::move(image));
}

}  // namespace vyke::core
