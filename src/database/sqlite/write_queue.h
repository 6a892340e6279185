// Writers of this process take SQLite's write lock in the order they asked for it.
//
// SQLite's own lock wait sleeps and retries, so a writer can lose every retry to newer ones
// and fail after the full timeout under ordinary load. A first-come-first-served turn in
// front of every write statement leaves SQLite's lock to be contended only by other
// processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace ledvar::database {

class WriteQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Waits for the turn. Fails with the busy text when `deadline` passes first, or with
  // "context canceled" when `ctx` ends first; in both cases the caller holds no turn.
  Status Enter(const Context& ctx, Clock::time_point deadline) EXCLUDES(mu_);

  // Ends the caller's turn and hands it to the longest waiter.
  void Leave() EXCLUDES(mu_);

  // Whether someone holds the turn or waits for it.
  bool Busy() EXCLUDES(mu_);

  struct Figures {
    size_t waiting = 0;       // writers waiting for the turn now
    uint64_t waits = 0;       // writers that had to wait, since the start
    uint64_t wait_nanos = 0;  // their time spent waiting, granted or not
    uint64_t turns = 0;       // turns ended: each a write committed or rolled back
  };
  Figures Stats() EXCLUDES(mu_);

 private:
  // A writer waiting in Enter(); `granted` is guarded by the queue's mu_.
  struct Waiter {
    CondVar cv;
    bool granted = false;
  };

  void AddWait(Clock::time_point began) REQUIRES(mu_);

  Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<Waiter*> waiters_ GUARDED_BY(mu_);  // oldest first
  uint64_t waits_ GUARDED_BY(mu_) = 0;
  uint64_t wait_nanos_ GUARDED_BY(mu_) = 0;
  uint64_t turns_ GUARDED_BY(mu_) = 0;
};

}  // namespace ledvar::database
