// The database file: a 4096-byte header page at offset 0 followed by 16384-byte pages, page N at
// 4096 + (N - 1) * 16384. Wraps one platform file and, once attached, the page cache.
//
// Writes around the cache (WritePageDirect) keep the cache honest: when the cache holds the page,
// its entry is replaced by the bytes just written, so the cache never serves an image older than
// the file's. Close does not write cached pages: dirty pages reach their home positions only
// through a commit's log.
#pragma once

#include <memory>
#include <string>

#include "core/storage/file_mapping.h"
#include "core/storage/header_page.h"
#include "core/pool/buffer_pool.h"
#include "vyke/platform/file.h"

namespace vyke::core {

class File {
 public:
  // OpenFile: opens or creates `path` (mode 0644) through `fs`; no cache attached yet.
  static Result<std::unique_ptr<File>> OpenFile(platform::FileSystem& fs, const std::string& path,
                                                platform::OpenOptions options = {});
  explicit File(std::unique_ptr<platform::File> f) : f_(std::move(f)) {}
  ~File();

  // Through the cache when one is attached, else straight to/from the file.
  Status WritePage(PageId id, ConstPageSpan image);
  Status ReadPage(PageId id, PageSpan out);
  // Positioned write at the page's offset, bypassing the cache (whose entry, if any, is replaced
  // by these bytes). Page id 0 is refused: its offset would lie far outside the file.
  Status WritePageDirect(PageId id, ConstPageSpan image);
  // The same for pages first, first + 1, ... (one whole page image each), with one write.
  Status WritePagesDirect(PageId first, std::span<const std::span<const std::byte>> images);
  // Positioned read from the page's offset, bypassing the cache; a short read is an error.
  Status readPageDisk(PageId id, PageSpan out);
  // Reads pages first, first + 1, ... into `outs` (one whole page each) with one read of the file.
  Status readPagesDisk(PageId first, std::span<const std::span<std::byte>> outs);
  // Positioned write that leaves the cache alone: only for images the cache already holds (the
  // home writes of a commit) or pages it never caches.
  Status writePageDisk(PageId id, ConstPageSpan image);
  // Writes pages first, first + 1, ... (one whole page image each) with one write of the file,
  // leaving the cache alone as writePageDisk does.
  Status writePagesDisk(PageId first, std::span<const std::span<const std::byte>> images);

  // Writes the record's 4096-byte image at offset 0 (no forcing to disk).
  Status WriteHeader(const HeaderPage& header);
  Status WriteHeaderImage(std::span<const std::byte, kPageSize4K> image);
  // Reads 4096 bytes at offset 0; a short read is an error. No validation.
  Result<HeaderPage> ReadHeader();
  Result<std::uint64_t> Size();
  // Cuts the file to `size` bytes, bypassing the cache: the caller makes sure no page past it is
  // cached, viewed or named by a durable header.
  Status Truncate(std::uint64_t size);
  Status sync();
  // Closes the platform file (releasing its lock). Cached pages are not written.
  Status Close();

  // Cache forwards; each does nothing (or reports nothing) without a cache.
  void InitBufferPool(std::size_t capacity);
  // Lets the cache view clean pages it does not hold straight from a mapping of the file
  // (file_mapping.h) instead of reading copies. Needs the cache; returns whether the file could
  // be mapped (when not, everything keeps working with copies).
  bool EnableMapping();
  FileMapping* mapping() { return map_.get(); }
  BufferPool* pool() { return bp_.get(); }
  void SetDirtyThreshold(int threshold, std::function<void()> on_threshold);
  std::vector<DirtyPage> CollectDirty();
  void FlushBufferPool();
  void ClearCache();
  void SyncCache(PageId id, PagePtr image);

  platform::File& raw() { return *f_; }

 private:
  std::unique_ptr<platform::File> f_;
  std::unique_ptr<FileMapping> map_;  // declared before the cache, which calls it
  std::unique_ptr<BufferPool> bp_;
};

}  // namespace vyke::core
