// The one timer a connection's limits share: read, write, idle and the closing linger.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace ledvar::http {

// Moving the deadline only stores it: the timer is set again only when the new deadline comes
// before the pending wait's end, and a wait that ends early waits on until the deadline in
// force. Under steady use the limits then cost no timer operation per request: the pending
// wait is the last read limit, earlier than the write and idle limits that follow and than
// the next read limit too. I/O thread only.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const boost::asio::any_io_executor& exec) : timer_(exec) {}

  // Before the first Arm(): `on_expiry` runs on the executor when a deadline in force passes.
  // A pending wait holds `owner`, so that the connection lives until the wait ends.
  void Bind(std::weak_ptr<void> owner, std::function<void()> on_expiry) {
    owner_ = std::move(owner);
    on_expiry_ = std::move(on_expiry);
  }

  void Arm(Clock::time_point deadline);
  // No limit runs; a pending wait ends without effect.
  void Disarm() { deadline_ = Clock::time_point::max(); }
  // Disarms and lets go of the pending wait now rather than at its end.
  void Cancel();

 private:
  void Wait(Clock::time_point at);

  boost::asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> on_expiry_;
  uint64_t gen_ = 0;  // voids a wait that was cancelled or replaced
  Clock::time_point deadline_ = Clock::time_point::max();  // max: no limit runs
  bool pending_ = false;
  Clock::time_point pending_at_{};  // when the pending wait ends
};

}  // namespace ledvar::http
