// Process figures for the integrity program's memory-and-disk reports: heap in use and bytes
// obtained from the system (glibc's own statistics), total bytes ever allocated (counted by the
// program's replacement of the global operator new), live threads (entries of /proc/self/task)
// and file sizes.
#pragma once

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace integrity {

// Bytes requested through the global operator new since the program started.
std::uint64_t TotalAllocatedBytes();

struct HeapFigures {
  double in_use_mb;    // bytes handed out by malloc and not yet freed
  double system_mb;    // bytes malloc obtained from the system (brk arena plus mmap'ed blocks)
};

inline HeapFigures ReadHeap() {
  struct mallinfo2 mi = mallinfo2();
  constexpr double kMB = 1024.0 * 1024.0;
  return {static_cast<double>(mi.uordblks + mi.hblkhd) / kMB,
          static_cast<double>(mi.arena + mi.hblkhd) / kMB};
}

inline int LiveThreads() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n < 1 ? 1 : n;
}

// Size of the file in bytes, 0 when it does not exist.
inline std::uint64_t FileSize(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace integrity
