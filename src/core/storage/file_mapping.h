// Pages read without a copy: views of clean pages straight from a read-only shared mapping of the
// database file (platform::File::Map), for the cache to hand out instead of reading each page
// into an image of its own.
//
// Which bytes are touched, and what a read error becomes. On POSIX, touching mapped bytes that
// the file no longer holds (it was cut, or the disk fails to deliver them) does not return an
// error: the process gets SIGBUS. So the mapping never hands out a page unless the file held all
// of its bytes when last asked:
//   - `known_` is the file's size as this store last learned it (Size() at the first view past
//     it), lowered at once by the store's own cuts (Cut, called before the file is cut). A view
//     of a page past it asks the file again; a page still past the end gets no view, and the
//     cache's copying read reports the short read as an error, as without a mapping.
//   - A file too short for its header, or truncated below its allocated pages, is refused at open
//     (the page store checks that before the first view) and a damaged page's bytes are the
//     same through a mapping as through a read: the checks above the cache report both.
//   - The store only cuts off pages no committed state names, which nobody views.
//   - Views are never kept across a commit (op_gate.h: no commit runs inside an operation, and
//     code above the cache keeps no page state between calls), so a home write of step 5 or a
//     log write (wal.cc) never changes bytes under a view the writer still holds; the cache
//     itself keeps no mapped image (only the images it owns: dirty pages, their undo, pinned
//     pages).
//   - Another program that cuts the file while it is open (ignoring the lock) or a disk that
//     fails a read of a mapped page is not caught: the process gets SIGBUS instead of an error.
//     A store that cannot accept that opens with mapping off (DBOptions::map_pages); the tool's
//     check, which reads files that may be damaged, does.
// Read transactions never use a mapping: they must see the bytes of their own commit, which the
// snapshot store keeps before a home write replaces them (snapshot_file.h).
//
// The mapping follows the file as it grows: a page past the mapped length makes a new, longer
// mapping (the length asked is rounded up to kMapChunk, so that this is rare); a view keeps the
// mapping it points into alive (an aliasing std::shared_ptr), so older mappings go when their
// last view does.
#pragma once

#include <cstdint>
#include <memory>

#include "core/page/page.h"
#include "core/pool/pool_lock.h"
#include "vyke/platform/file.h"

namespace vyke::core {

// False when the environment variable VYKE_NO_MMAP is set to anything but "" or "0": every store
// then reads with copies, whatever its options say (a test run of the copying path). Read once.
bool MappingAllowedByEnvironment();

class FileMapping {
 public:
  // Length mappings are rounded up to: address space only, nothing is read until touched.
  static constexpr std::uint64_t kMapChunk = std::uint64_t{1} << 30;

  // Maps `file` (which must outlive this object); null when it cannot be mapped (the file does
  // not support it, or the map call failed): the caller keeps reading with copies.
  static std::unique_ptr<FileMapping> Create(platform::File& file);

  // A read-only view of page `id` (id >= 1) in the mapping, or null when the page lies past the
  // file's known end (or a remap failed): the caller reads the page the copying way, which then
  // reports what is wrong. Thread-safe.
  PageRef View(PageId id);

  // The file is about to be cut to `size` bytes: no view past it is handed out from now on.
  void Cut(std::uint64_t size);

  // The file is closing: no view is handed out from now on, and the mapping goes once the views
  // still held (there should be none) are gone.
  void Release();

  // Mappings made (the first one included); for tests.
  std::uint64_t maps() const;

 private:
  FileMapping(platform::File& file, platform::Mapping mapping, std::uint64_t known)
      : file_(file), mapping_(std::move(mapping)), known_(known) {}
  // The slow part of View: learns the file's size and maps it again when needed.
  PageRef ViewSlow(PageId id, std::uint64_t end);

  platform::File& file_;
  mutable PoolLock mu_;  // guards mapping_, known_, maps_; never held during a system call
  platform::Mapping mapping_;
  std::uint64_t known_;
  std::uint64_t maps_ = 1;
  bool released_ = false;
};

}  // namespace vyke::core
