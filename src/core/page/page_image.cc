// Page images come from a store of recycled blocks carved out of 2 MiB regions.
//
// The cache frees an image for every page it evicts and allocates one for every page it reads or
// a writer creates, so in a long run images are freed and allocated in turn, thousands of times a
// second. Each fresh 16 KiB block from the heap costs four page faults on its first touch, and the
// heap gives memory back to the system when its top is free and takes it again on the next
// allocation. A freed block here stays with the store and serves the next image, mapped and
// often still in the processor's cache.
//
// The regions are 2 MiB, aligned to 2 MiB, and the system is asked to back them with huge pages
// (madvise MADV_HUGEPAGE; a system that does not do so backs them with small pages): filling the
// cache then costs one fault per 127 images instead of four per image, and the cache's images
// take a few address-translation entries instead of thousands. The memory the store holds is
// that of the most images alive at once (which the cache's capacity, its dirty threshold and an
// operation's undo records bound), rounded up to the region; once no image is alive (every
// database closed) all regions but two (4 MiB) go back to the system. The store is shared by every
// handle in the process and guarded by a mutex (images are freed on the commit thread too).
#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "core/page/page.h"

namespace vyke::core {
namespace {

// Under AddressSanitizer every image comes from the heap and goes back to it at once, so that a
// use of a freed image is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif
#else
constexpr bool kRecycle = true;
#endif

class BlockStore {
 public:
  void* Take(std::size_t size) {
    if (kRecycle) {
      std::lock_guard<std::mutex> lock(mu_);
      // Blocks of one size only: the first size asked for (all images are the same type).
      if (block_size_ == 0) block_size_ = size;
      if (size == block_size_) {
        if (!free_.empty()) {
          void* p = free_.back();
          free_.pop_back();
          return p;
        }
        return CarveLocked();
      }
    }
    return ::operator new(size);
  }
  void Give(void* p, std::size_t size) {
    if (kRecycle) {
      std::lock_guard<std::mutex> lock(mu_);
      if (size == block_size_) {
        free_.push_back(p);  // within the capacity reserved as the block was carved
        if (free_.size() == carved_ && regions_.size() > kKeptRegions) ReleaseSurplusLocked();
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kRegion = std::size_t{2} << 20;
  // Regions kept when no block is alive, so that a lone image made and freed in turn does not map
  // and unmap a region each time.
  static constexpr std::size_t kKeptRegions = 2;

  // A block from the current region, or from the next one when it is used up.
  void* CarveLocked() {
    // Blocks start at multiples of 64 bytes (a cache line), far beyond what new aligns to.
    const std::size_t step = (block_size_ + 63) & ~std::size_t{63};
    if (next_ == nullptr || next_ + step > end_) {
      // Room for every block carved so far in the free list, so that Give never allocates.
      free_.reserve(carved_ + kRegion / step);
      if (next_ == nullptr && !regions_.empty()) {
        cur_ = 0;  // carving starts again in the regions kept
      } else if (next_ != nullptr && cur_ + 1 < regions_.size()) {
        ++cur_;
      } else {
        regions_.reserve(regions_.size() + 1);
        regions_.push_back(MapRegion());
        cur_ = regions_.size() - 1;
      }
      next_ = regions_[cur_];
      end_ = next_ + kRegion;
    }
    void* p = next_;
    next_ += step;
    ++carved_;
    return p;
  }

  // Every block is free: the regions past the first kKeptRegions go back to the system, and
  // blocks are carved afresh from the first.
  void ReleaseSurplusLocked() {
    for (std::size_t i = kKeptRegions; i < regions_.size(); ++i) ::munmap(regions_[i], kRegion);
    regions_.resize(kKeptRegions);
    free_.clear();
    carved_ = 0;
    next_ = nullptr;
    end_ = nullptr;
  }

  // A fresh 2 MiB region aligned to 2 MiB: twice that is mapped and the ends cut off.
  static std::byte* MapRegion() {
    void* raw = ::mmap(nullptr, 2 * kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (base + kRegion - 1) & ~(kRegion - 1);
    if (aligned > base) ::munmap(raw, aligned - base);
    if (aligned + kRegion < base + 2 * kRegion) {
      ::munmap(reinterpret_cast<void*>(aligned + kRegion), base + 2 * kRegion - aligned - kRegion);
    }
    // Only a hint: a system without huge pages keeps small ones.
    ::madvise(reinterpret_cast<void*>(aligned), kRegion, MADV_HUGEPAGE);
    return reinterpret_cast<std::byte*>(aligned);
  }

  std::mutex mu_;
  std::size_t block_size_ = 0;
  std::vector<void*> free_;          // freed blocks, the latest last
  std::vector<std::byte*> regions_;  // every region mapped
  std::size_t cur_ = 0;              // the region blocks are carved from
  std::size_t carved_ = 0;           // blocks carved out of the regions
  std::byte* next_ = nullptr;        // the current region's first uncarved byte
  std::byte* end_ = nullptr;
};

BlockStore& Store() {
  // Never destroyed: images may be freed by static objects' destructors after this would be.
  static BlockStore* store = new BlockStore;
  return *store;
}

// The allocator std::allocate_shared uses for an image and its control block, in one block.
template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) {}  // NOLINT: rebinding is implicit
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(Store().Take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) { Store().Give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const {
    return true;
  }
};

}  // namespace

PagePtr NewPageImage() { return std::allocate_shared<PageImage>(RecyclingAllocator<PageImage>()); }

PagePtr NewPageImageForOverwrite() {
  // allocate_shared value-initialises; an uninitialised image needs the array's default
  // initialisation, which a wrapper with an empty constructor gives.
  struct Raw {
    PageImage image;
    Raw() {}  // NOLINT: leaves the bytes uninitialised on purpose
  };
  auto raw = std::allocate_shared<Raw>(RecyclingAllocator<Raw>());
  return PagePtr(raw, &raw->image);
}

PagePtr CopyPageImage(const PageImage& from) {
  return std::allocate_shared<PageImage>(RecyclingAllocator<PageImage>(), from);
}

}  // namespace vyke::core
