#include "vyke/platform/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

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
  static RealClock clock;
  return clock;
}

// Shared between the Timer object and its thread, so that a thread detached by a Timer destroyed
// on its own thread still has valid state.
struct Timer::State {
  std::mutex mu;  // guards cancelled, started, done
  std::condition_variable cv;
  bool cancelled = false;
  bool started = false;
  bool done = false;
  std::mutex join_mu;  // serialises join/detach of `thread`
  std::thread thread;
};

std::unique_ptr<Timer> Timer::Start(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto state = std::make_shared<State>();
  std::unique_ptr<Timer> timer(new Timer(state));
  std::lock_guard<std::mutex> join_lock(state->join_mu);
  state->thread = std::thread([state, delay, fn = std::move(fn)] {
    {
      std::unique_lock<std::mutex> lock(state->mu);
      auto deadline = std::chrono::steady_clock::now() + delay;
      state->cv.wait_until(lock, deadline, [&] { return state->cancelled; });
      if (state->cancelled) return;
      state->started = true;
    }
    fn();
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
  });
  return timer;
}

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool Timer::Cancel() {
  bool cancelled_now = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->started && !state_->cancelled) {
      state_->cancelled = true;
      cancelled_now = true;
    }
  }
  state_->cv.notify_all();
  return cancelled_now;
}

bool Timer::finished() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled || state_->done;
}

bool Timer::Stop() {
  bool cancelled_now = Cancel();
  std::lock_guard<std::mutex> join_lock(state_->join_mu);
  // From inside the timer's own function the thread cannot be joined; the destructor detaches it.
  if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) {
    state_->thread.join();
  }
  return cancelled_now;
}

Timer::~Timer() {
  Stop();
  std::lock_guard<std::mutex> join_lock(state_->join_mu);
  if (state_->thread.joinable()) state_->thread.detach();
}

}  // namespace vyke::platform
