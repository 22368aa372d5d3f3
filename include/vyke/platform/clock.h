// Time for the engine: wall-clock time stamps for the header page, a monotonic clock for elapsed
// times, and a one-shot timer for the automatic commit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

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

// Runs a function once on its own thread after a delay, unless stopped first.
//
// Stop() cancels a pending run; when the function is already running on the timer thread, Stop()
// waits until it has returned (except when called from that very function, which would wait for
// itself). The destructor stops. Thread-safe.
class Timer {
 public:
  static std::unique_ptr<Timer> Start(std::chrono::nanoseconds delay, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Returns true when the call cancelled the run (the function has not started and never will).
  bool Stop();
  // Cancels a pending run without waiting for one already running; true when it cancelled.
  bool Cancel();
  // True once the function has returned, or the run was cancelled.
  bool finished() const;

 private:
  struct State;
  explicit Timer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vyke::platform
