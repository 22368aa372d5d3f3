// Time for the engine: wall-clock time stamps for the header page and a monotonic clock for
// elapsed times. (The automatic commit runs on the database handle's own thread.)
#pragma once

#include <cstdint>

namespace vyke::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since 1970-01-01 00:00 UTC.
  virtual std::int64_t WallNanos() = 0;
  // Nanoseconds since an arbitrary fixed point; never goes backwards.
  virtual std::int64_t MonotonicNanos() = 0;
};

Clock& SystemClock();

}  // namespace vyke::platform
