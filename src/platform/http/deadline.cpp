/*
 * Runs a movable limit on one timer, whose handler checks the stored deadline when a wait ends.
 */
#include "platform/http/deadline.h"

namespace ledvar::http {

void Deadline::Arm(Clock::time_point deadline) {
  deadline_ = deadline;
  if (!pending_ || deadline < pending_at_) Wait(deadline);
}

void Deadline::Cancel() {
  Disarm();
  ++gen_;
  pending_ = false;
  timer_.cancel();
}

void Deadline::Wait(Clock::time_point at) {
  auto owner = owner_.lock();
  if (!owner) return;
  pending_ = true;
  pending_at_ = at;
  timer_.expires_at(at);  // cancels the wait pending before, if any
  timer_.async_wait([this, owner = std::move(owner), gen = ++gen_](boost::system::error_code ec) {
    // A wait already over when cancelled can arrive without an error; only the generation shows it
    // is stale.
    if (ec || gen != gen_) return;
    pending_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= deadline_) return on_expiry_();
    // Moved from 10 s to 30 s meanwhile, the deadline leaves 20 s to wait.
    Wait(deadline_);
  });
}

}  // namespace ledvar::http
