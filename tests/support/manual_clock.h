// A clock that stands still until the test moves it: the automatic commit's times, and the
// header's time stamps, without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "vyke/platform/clock.h"

namespace vyke::testing {

class ManualClock : public platform::Clock {
 public:
  // Wall time is the monotonic time counted from 2023-11-14 (any fixed day would do).
  std::int64_t WallNanos() override { return kWallStart + now_.load(); }
  std::int64_t MonotonicNanos() override { return now_.load(); }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }

 private:
  static constexpr std::int64_t kWallStart = 1'700'000'000'000'000'000;
  std::atomic<std::int64_t> now_{0};  // read by the automatic commit's thread
};

}  // namespace vyke::testing
