#include "database/sqlite/write_queue.h"

#include <algorithm>

#include "database/sqlite/sqlite_error.h"

namespace ledvar::database {
namespace {

// The Context wakes only its own waiters, so a queued writer looks at it this often.
constexpr auto kCancelPoll = std::chrono::milliseconds(5);

}  // namespace

Status WriteQueue::Enter(const Context& ctx, Clock::time_point deadline) {
  MutexLock lock(mu_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return {};
  }
  Waiter self;
  waiters_.push_back(&self);
  const auto began = Clock::now();
  ++waits_;
  while (!self.granted) {
    const auto now = Clock::now();
    if (ctx.Cancelled() || now >= deadline) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
      AddWait(began);
      if (ctx.Cancelled()) return std::unexpected(CancelledError());
      return std::unexpected(BusyError());
    }
    self.cv.WaitUntil(mu_, std::min(deadline, now + kCancelPoll));
  }
  AddWait(began);
  return {};
}

void WriteQueue::AddWait(Clock::time_point began) {
  mu_.AssertHeld();
  wait_nanos_ +=
      uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count());
}

WriteQueue::Figures WriteQueue::Stats() {
  MutexLock lock(mu_);
  return Figures{waiters_.size(), waits_, wait_nanos_, turns_};
}

bool WriteQueue::Busy() {
  MutexLock lock(mu_);
  return held_ || !waiters_.empty();
}

void WriteQueue::Leave() {
  MutexLock lock(mu_);
  ++turns_;
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The turn passes directly, so nobody arriving now can overtake the oldest waiter.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->cv.Signal();
}

}  // namespace ledvar::database
