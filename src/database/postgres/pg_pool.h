// The connections to one PostgreSQL database: at most `size` open, idle ones reused (the
// most recently used first), new ones opened on demand, and the callers beyond the limit
// served in order of arrival.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "database/postgres/pg_connection.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace ledvar::database {

class PgPool {
 public:
  PgPool(std::string url, size_t size, bool prepare);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // An idle connection the server has not closed, else a new one while fewer than `size`
  // are open, else the first one returned after those of the callers waiting already,
  // waited for up to `wait`; a new one is given up at `open_by`. Fails with kBusy when the
  // wait runs out, "context canceled", a new connection's failure, or "sql: database is
  // closed".
  Result<std::unique_ptr<PgConnection>> Acquire(
      const Context& ctx, std::chrono::milliseconds wait,
      std::chrono::steady_clock::time_point open_by = std::chrono::steady_clock::time_point::max())
      EXCLUDES(mu_);

  // Takes a connection back. One that is broken (the server gone) or left inside a
  // transaction is closed instead, and its place goes to the next caller.
  void Release(std::unique_ptr<PgConnection> conn) EXCLUDES(mu_);

  // Closes the idle connections and refuses later acquires; connections lent out close when
  // returned.
  void Close() EXCLUDES(mu_);

  size_t OpenCount() EXCLUDES(mu_);

  struct Figures {
    size_t open = 0;
    size_t idle = 0;
    size_t waiting = 0;  // callers waiting for a connection now
    uint64_t waits = 0;  // callers that had to wait, since the start
    uint64_t wait_nanos = 0;
  };
  Figures Stats() EXCLUDES(mu_);

 private:
  // A caller waiting for a connection; it lives on that caller's stack.
  struct Waiter {
    std::unique_ptr<PgConnection> conn;  // handed over by Release()
    bool slot = false;                   // or the right to open a new one
    CondVar cv;
  };

  // A connection's place is free: the first waiter may open one in it.
  void FreeSlot() REQUIRES(mu_);
  Result<std::unique_ptr<PgConnection>> OpenInSlot(const Context& ctx,
                                                   std::chrono::steady_clock::time_point by)
      EXCLUDES(mu_);

  const std::string url_;
  const size_t size_;
  const bool prepare_;
  Mutex mu_;
  std::vector<std::unique_ptr<PgConnection>> idle_ GUARDED_BY(mu_);
  std::deque<Waiter*> waiters_ GUARDED_BY(mu_);  // oldest first
  size_t open_ GUARDED_BY(mu_) = 0;              // idle, lent out, or being opened
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t waits_ GUARDED_BY(mu_) = 0;
  uint64_t wait_nanos_ GUARDED_BY(mu_) = 0;
};

}  // namespace ledvar::database
