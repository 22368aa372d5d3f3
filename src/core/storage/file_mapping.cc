/*
 * Hands the cache zero-copy views of clean pages from a read-only mapping of the database file,
 * serving them only while the file's known size covers the whole page. View tries the current
 * mapping under the lock; ViewSlow then asks the file's size and maps a longer length when needed.
 * Cut and Release only shrink or clear what later views may reach. Any call that may block (size
 * query, map, unmap) runs with the lock let go.
 */
#include "core/storage/file_mapping.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/storage/header_page.h"  // PageOffset

namespace vyke::core {
namespace {

// Always adds one whole chunk, even to an exact multiple: 0 gives 1 GiB and 1 GiB gives 2 GiB, so
// the mapped length is always past the size it was computed from.
std::uint64_t RoundUp(std::uint64_t n, std::uint64_t to) { return (n / to + 1) * to; }

PageRef ViewIn(const platform::Mapping& m, PageId id) {
  // The view shares ownership of the mapping it points into, so that mapping stays alive until the
  // view is dropped.
  return PageRef(m.owner, reinterpret_cast<const PageImage*>(m.data + PageOffset(id)));
}

}  // namespace

bool MappingAllowedByEnvironment() {
  // Evaluated once per process, so changing the variable later has no effect.
  static const bool allowed = [] {
    const char* v = std::getenv("VYKE_NO_MMAP");
    return v == nullptr || std::strcmp(v, "") == 0 || std::strcmp(v, "0") == 0;
  }();
  return allowed;
}

std::unique_ptr<FileMapping> FileMapping::Create(platform::File& file) {
  Result<std::uint64_t> size = file.Size();
  if (!size) return nullptr;
  Result<platform::Mapping> m = file.Map(RoundUp(*size, kMapChunk));
  if (!m) return nullptr;
  return std::unique_ptr<FileMapping>(new FileMapping(file, std::move(*m), *size));
}

PageRef FileMapping::View(PageId id) {
  // For page 1 this is 4096 + 16384 = 20480: every byte of the page must lie below both the known
  // size and the mapped length.
  const std::uint64_t end = PageOffset(id) + kPageSize;
  {
    std::lock_guard<PoolLock> lock(mu_);
    if (end <= known_ && end <= mapping_.size) return ViewIn(mapping_, id);
  }
  return ViewSlow(id, end);
}

PageRef FileMapping::ViewSlow(PageId id, std::uint64_t end) {
  // The size is asked before taking the lock, since it is a system call.
  Result<std::uint64_t> size = file_.Size();
  if (!size) return nullptr;
  std::uint64_t length = 0;
  {
    std::lock_guard<PoolLock> lock(mu_);
    if (released_) return nullptr;
    known_ = *size;
    if (end > known_) return nullptr;
    // The file grew to cover the page and the current mapping already reaches it, so no remap is
    // needed.
    if (end <= mapping_.size) return ViewIn(mapping_, id);
    length = RoundUp(known_, kMapChunk);
  }
  Result<platform::Mapping> m = file_.Map(length);
  if (!m) return nullptr;
  // The mapping replaced here goes when its last view does; it is let go after the lock (an
  // unmap is a system call).
  platform::Mapping old;
  PageRef out;
  {
    std::lock_guard<PoolLock> lock(mu_);
    if (released_) return nullptr;
    // Another thread may have remapped while the lock was let go; only a longer mapping replaces
    // the current one.
    if (m->size > mapping_.size) {
      old = std::exchange(mapping_, std::move(*m));
      ++maps_;
    }
    // Checked again under this lock, because a Cut or a smaller size may have arrived meanwhile.
    if (end <= known_ && end <= mapping_.size) out = ViewIn(mapping_, id);
  }
  return out;
}

void FileMapping::Cut(std::uint64_t size) {
  std::lock_guard<PoolLock> lock(mu_);
  // Only lowers the known size; growth is learned from the file in ViewSlow.
  if (size < known_) known_ = size;
}

void FileMapping::Release() {
  // Declared before the lock guard, so the old mapping is let go after the lock is released.
  platform::Mapping old;
  std::lock_guard<PoolLock> lock(mu_);
  known_ = 0;
  old = std::exchange(mapping_, platform::Mapping{});
  released_ = true;
}

std::uint64_t FileMapping::maps() const {
  std::lock_guard<PoolLock> lock(mu_);
  return maps_;
}

}  // namespace vyke::core
