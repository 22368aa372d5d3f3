// The page cache's lock. Every page view, edit and named change takes it, a dozen times per row
// inserted, while the operation gate (op_gate.h) already keeps a second thread out of the cache
// nearly always: the lock is almost never contended. A test-and-set lock costs one atomic
// exchange to take and a plain release store to give back, about half of what a pthread mutex
// costs uncontended. A thread that finds it taken yields until it is free, so a long holder
// (a commit collecting its pages) does not burn the other core. The operation gate's own state
// (db.h) is guarded by one too: taken twice per operation, for a few instructions each time.
#pragma once

#include <atomic>
#include <thread>

namespace vyke::core {

class PoolLock {
 public:
  void lock() noexcept {
    while (taken_.exchange(true, std::memory_order_acquire)) {
      while (taken_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  bool try_lock() noexcept {
    return !taken_.load(std::memory_order_relaxed) &&
           !taken_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};
};

}  // namespace vyke::core
