/*
 * Supplies one process-wide clock: wall time in nanoseconds since the system clock's epoch, and
 * monotonic time from the steady clock, whose readings mean something only as differences.
 */
#include "vyke/platform/clock.h"

#include <chrono>

namespace vyke::platform {
namespace {

class RealClock : public Clock {
 public:
  std::int64_t WallNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t MonotonicNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

Clock& SystemClock() {
  // Built once, thread-safely, on the first call; every caller shares this one object.
  static RealClock clock;
  return clock;
}

}  // namespace vyke::platform
