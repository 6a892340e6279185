#include "database/postgres/pg_pool.h"

#include <algorithm>

namespace ledvar::database {
namespace {

using Clock = std::chrono::steady_clock;

// A waiting caller looks at its context this often: the Context wakes only its own waiters.
constexpr auto kCancelPoll = std::chrono::milliseconds(5);

Error ClosedError() {
  return Error{"sql: database is closed", ErrorKind::kInternal};
}

}  // namespace

// A size of 0 becomes 1, as a pool without places could serve nobody.
PgPool::PgPool(std::string url, size_t size, bool prepare)
    : url_(std::move(url)), size_(std::max<size_t>(size, 1)), prepare_(prepare) {}

PgPool::~PgPool() {
  Close();
}

void PgPool::FreeSlot() {
  mu_.AssertHeld();
  if (waiters_.empty()) {
    --open_;
    return;
  }
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->slot = true;
  w->cv.Signal();
}

Result<std::unique_ptr<PgConnection>> PgPool::OpenInSlot(const Context& ctx, Clock::time_point by) {
  auto conn = PgConnection::Open(ctx, url_, prepare_, by);
  if (!conn) {
    MutexLock lock(mu_);
    FreeSlot();
  }
  return conn;
}

Result<std::unique_ptr<PgConnection>> PgPool::Acquire(const Context& ctx,
                                                      std::chrono::milliseconds wait,
                                                      Clock::time_point open_by) {
  const auto start = Clock::now();
  const auto deadline = start + wait;
  std::vector<std::unique_ptr<PgConnection>> dead;  // closed outside the lock
  Waiter me;
  {
    MutexLock lock(mu_);
    if (closed_) return std::unexpected(ClosedError());
    if (waiters_.empty()) {
      while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        // A server restarted since ends its connections; a new one takes the place.
        if (!conn->Closed()) return conn;
        dead.push_back(std::move(conn));
        --open_;
      }
      if (open_ < size_) {
        ++open_;
        me.slot = true;
      }
    }
    if (!me.slot) {
      waiters_.push_back(&me);
      ++waits_;
      while (!me.conn && !me.slot) {
        const auto now = Clock::now();
        if (closed_ || ctx.Cancelled() || now >= deadline) {
          waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
          wait_nanos_ += uint64_t(std::chrono::nanoseconds(now - start).count());
          if (closed_) return std::unexpected(ClosedError());
          if (ctx.Cancelled()) return std::unexpected(CancelledError());
          return Fail(ErrorKind::kBusy, "sql: all " + std::to_string(size_) +
                                            " connections stayed in use for the " +
                                            std::to_string(wait.count()) + " ms wait");
        }
        me.cv.WaitUntil(mu_, std::min(deadline, now + kCancelPoll));
      }
      wait_nanos_ += uint64_t(std::chrono::nanoseconds(Clock::now() - start).count());
    }
  }
  dead.clear();
  if (me.conn) {
    if (!me.conn->Closed()) return std::move(me.conn);
    me.conn.reset();  // its place is this caller's to open a new one in
  }
  return OpenInSlot(ctx, open_by);
}

void PgPool::Release(std::unique_ptr<PgConnection> conn) {
  if (!conn) return;
  conn->SetStream(nullptr);
  if (conn->Busy()) conn->Abandon();
  // A statement still queued to go with the next one (a BEGIN) is no one else's to send.
  const bool reusable = !conn->Broken() && !conn->InTransaction() && !conn->HasQueued();
  {
    MutexLock lock(mu_);
    if (closed_) {
      --open_;
    } else if (!reusable) {
      FreeSlot();
    } else if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(conn);
      w->cv.Signal();
      return;
    } else {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // closed outside the lock
}

void PgPool::Close() {
  std::vector<std::unique_ptr<PgConnection>> idle;
  MutexLock lock(mu_);
  closed_ = true;
  idle.swap(idle_);
  // Connections lent out stay counted until Release() takes them back.
  open_ -= idle.size();
  for (Waiter* w : waiters_) w->cv.Signal();
  // `idle` is destroyed after the lock is released: its declaration comes first.
}

size_t PgPool::OpenCount() {
  MutexLock lock(mu_);
  return open_;
}

PgPool::Figures PgPool::Stats() {
  MutexLock lock(mu_);
  // Read under one lock, so the figures belong to the same moment.
  return Figures{open_, idle_.size(), waiters_.size(), waits_, wait_nanos_};
}

}  // namespace ledvar::database
