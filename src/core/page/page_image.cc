// Page images come from a small store of recycled blocks.
//
// The cache frees an image for every page it evicts and allocates one for every page it reads or
// a writer creates, so in a long run images are freed and allocated in turn, thousands of times a
// second. From the heap each fresh 16 KiB block costs page faults (the allocator hands memory
// back to the system when the top of the heap is free, and takes it again on the next
// allocation); a block kept here is still mapped and often still in the processor's cache.
//
// The store keeps at most kMaxKept blocks (4 MiB), so the memory it holds is bounded whatever the
// data size; a block beyond that goes back to the heap. It is shared by every handle in the
// process and guarded by a mutex (images are freed on the commit thread too).
#include <mutex>
#include <new>
#include <vector>

#include "core/page/page.h"

namespace vyke::core {
namespace {

// Under AddressSanitizer nothing is kept, so that a use of a freed image is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMaxKept = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kMaxKept = 0;
#else
constexpr std::size_t kMaxKept = 256;
#endif
#else
constexpr std::size_t kMaxKept = 256;
#endif

class BlockStore {
 public:
  void* Take(std::size_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (size == block_size_ && !blocks_.empty()) {
        void* p = blocks_.back();
        blocks_.pop_back();
        return p;
      }
    }
    return ::operator new(size);
  }
  void Give(void* p, std::size_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Blocks of one size only: the first size asked for (all images are the same type).
      if (block_size_ == 0) block_size_ = size;
      if (size == block_size_ && blocks_.size() < kMaxKept) {
        if (blocks_.capacity() == 0) blocks_.reserve(kMaxKept);
        blocks_.push_back(p);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  std::mutex mu_;
  std::size_t block_size_ = 0;
  std::vector<void*> blocks_;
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
