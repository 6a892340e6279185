#include "platform/context.h"

#include <atomic>
#include <thread>

#include "platform/mutex.h"

namespace ledvar {

struct Context::State {
  // Set under mu so that a waiter cannot miss the signal between its test and its wait;
  // read without it where a moment's lag is harmless.
  std::atomic<bool> cancelled{false};
  Mutex mu;
  CondVar cv;
};

Context Context::Background() {
  return Context(nullptr);
}

Context Context::WithCancel() {
  return Context(std::make_shared<State>());
}

Context Context::WithOrigin(std::string actor, std::string request_id, bool admin) const {
  Context c = *this;
  c.origin_ =
      std::make_shared<const Origin>(Origin{std::move(actor), std::move(request_id), admin});
  return c;
}

void Context::Cancel() const {
  if (!state_) return;
  {
    MutexLock lock(state_->mu);
    state_->cancelled.store(true, std::memory_order_release);
  }
  state_->cv.SignalAll();
}

bool Context::Cancelled() const {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock lock(state_->mu);
  while (!state_->cancelled.load(std::memory_order_acquire)) {
    if (!state_->cv.WaitUntil(state_->mu, deadline)) {
      return state_->cancelled.load(std::memory_order_acquire);
    }
  }
  return true;
}

}  // namespace ledvar
