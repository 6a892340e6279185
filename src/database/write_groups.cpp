#include "database/write_groups.h"

#include <algorithm>

namespace ledvar::database {
namespace {

// A queued writer looks at its context this often: the Context wakes only its own waiters.
constexpr auto kCancelPoll = std::chrono::milliseconds(5);

}  // namespace

bool WriteGroups::Wait(Writer& me, const Error& busy) {
  MutexLock lock(mu_);
  waiting_.push_back(&me);
  if (!leading_) leading_ = me.lead_ = true;
  while (!me.done_ && !me.lead_) {
    if (me.taken_) {
      me.cv_.Wait(mu_);
      continue;
    }
    const auto now = Clock::now();
    if (me.ctx.Cancelled() || now >= me.deadline) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
      me.result = Wrap(me.prefix, me.ctx.Cancelled() ? CancelledError() : busy);
      return true;
    }
    me.cv_.WaitUntil(mu_, std::min(me.deadline, now + kCancelPoll));
  }
  return me.done_;
}

std::vector<WriteGroups::Writer*> WriteGroups::Take(size_t max) {
  std::vector<Writer*> group;
  MutexLock lock(mu_);
  while (!waiting_.empty() && group.size() < max) {
    waiting_.front()->taken_ = true;
    group.push_back(waiting_.front());
    waiting_.pop_front();
  }
  return group;
}

void WriteGroups::Finish(Writer& me, const std::vector<Writer*>& group) {
  MutexLock lock(mu_);
  if (group.empty()) waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
  // Under the lock: once it is released, a waiter may return and take its Writer with it.
  for (Writer* g : group) {
    g->done_ = true;
    if (g != &me) g->cv_.Signal();
  }
  me.done_ = true;
  if (waiting_.empty()) {
    leading_ = false;
  } else {
    waiting_.front()->lead_ = true;
    waiting_.front()->cv_.Signal();
  }
}

}  // namespace ledvar::database
