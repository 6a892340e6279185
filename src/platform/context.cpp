/*
 * Copies of a context share one State: a flag, with a mutex and condition variable to wait on it.
 * A null state is a context that cannot be cancelled.
 */
#include "platform/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ledvar {

struct Context::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
};

Context Context::Background() {
  return Context(nullptr);
}

Context Context::WithCancel() {
  return Context(std::make_shared<State>());
}

void Context::Cancel() const {
  if (!state_) return;
  {
    // Without the lock, the store and notify could fall between a waiter's test of the flag and
    // its sleep, and the wake-up would be lost.
    std::lock_guard lock(state_->mu);
    state_->cancelled.store(true, std::memory_order_release);
  }
  state_->cv.notify_all();
}

bool Context::Cancelled() const {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  // The predicate keeps a spurious wake-up from ending the wait early.
  return state_->cv.wait_for(lock, d,
                             [&] { return state_->cancelled.load(std::memory_order_acquire); });
}

}  // namespace ledvar
