#include "database/sqlite/pool.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "database/sqlite/sqlite_error.h"

namespace ledvar::database {

Result<std::unique_ptr<Pool>> Pool::Create(std::string path) {
  // Memory statistics take one process-wide mutex on every allocation, which serialises the
  // connections; nothing reads them. Refused, harmlessly, once the library is initialised.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK)
    return std::unexpected(SqliteError(nullptr, rc));
  // Connections move between threads, one thread at a time (see kOpenFlags); the library's
  // own shared state (its caches, the file locks among connections) must still be locked.
  if (sqlite3_threadsafe() == 0) return Fail("sqlite library built without thread support");
  return std::unique_ptr<Pool>(new Pool(std::move(path)));
}

Result<std::unique_ptr<Connection>> Pool::Acquire(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (closed_) return Fail("sql: database is closed");
    if (auto conn = TakeIdle()) {
      conn->Use(ctx);
      return conn;
    }
    ++open_;
  }
  // Opening and configuring can wait on a lock; the pool stays free meanwhile.
  auto conn = Connection::Open(path_, &writers_, &restarts_, ctx);
  if (!conn) {
    MutexLock lock(mu_);
    --open_;
  }
  return conn;
}

Result<std::unique_ptr<Connection>> Pool::AcquireIdle(const Context& ctx,
                                                      const Connection* prefer) {
  MutexLock lock(mu_);
  if (closed_) return Fail("sql: database is closed");
  std::unique_ptr<Connection> conn;
  if (prefer != nullptr) {
    auto it =
        std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c.get() == prefer; });
    if (it != idle_.end()) {
      conn = std::move(*it);
      idle_.erase(it);
    }
  }
  if (!conn) conn = TakeIdle();
  if (conn) conn->Use(ctx);
  return conn;
}

Result<std::unique_ptr<Connection>> Pool::BeginWrite(const Context& ctx) {
  return BeginWrite(ctx, std::chrono::steady_clock::now() + kLockWait);
}

Result<std::unique_ptr<Connection>> Pool::BeginWrite(
    const Context& ctx, std::chrono::steady_clock::time_point deadline) {
  if (auto st = writers_.Enter(ctx, deadline); !st) return std::unexpected(st.error());
  std::unique_ptr<Connection> conn;
  {
    MutexLock lock(mu_);
    if (closed_) {
      writers_.Leave();
      return Fail("sql: database is closed");
    }
    const Connection* last = writer_;  // the lambda is outside the lock analysis's view
    auto it =
        std::find_if(idle_.begin(), idle_.end(), [last](const auto& c) { return c.get() == last; });
    if (it == idle_.end() && !idle_.empty()) it = idle_.end() - 1;
    if (it != idle_.end()) {
      conn = std::move(*it);
      idle_.erase(it);
    } else {
      ++open_;
    }
  }
  if (!conn) {
    auto opened = Connection::Open(path_, &writers_, &restarts_, ctx);
    if (!opened) {
      {
        MutexLock lock(mu_);
        --open_;
      }
      writers_.Leave();
      return std::unexpected(opened.error());
    }
    conn = std::move(*opened);
  }
  {
    MutexLock lock(mu_);
    writer_ = conn.get();
  }
  conn->Use(ctx);
  conn->HoldTurn(deadline);
  return conn;
}

void Pool::EndWrite(std::unique_ptr<Connection> writer) {
  writer->DropTurn();
  Release(std::move(writer));
  writers_.Leave();
}

// The most recently used idle connection, but not the last writer's while a write is under
// way and another will do.
std::unique_ptr<Connection> Pool::TakeIdle() {
  mu_.AssertHeld();
  if (idle_.empty()) return nullptr;
  auto it = idle_.end() - 1;
  if (it->get() == writer_ && idle_.size() > 1 && writers_.Busy()) --it;
  auto conn = std::move(*it);
  idle_.erase(it);
  return conn;
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  conn->Release();
  {
    MutexLock lock(mu_);
    // Last in, first out: the connection most recently used has the warmest caches.
    if (!closed_) {
      idle_.push_back(std::move(conn));
      return;
    }
    --open_;
  }
  conn.reset();  // closed outside the lock
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    writer_ = nullptr;
    idle.swap(idle_);
    open_ -= idle.size();
  }
}

size_t Pool::OpenCount() {
  MutexLock lock(mu_);
  return open_;
}

Pool::Figures Pool::Stats() {
  Figures f;
  {
    MutexLock lock(mu_);
    f.open = open_;
    f.idle = idle_.size();
  }
  f.writers = writers_.Stats();
  struct stat st {};
  if (::stat((path_ + "-wal").c_str(), &st) == 0) f.wal_bytes = int64_t(st.st_size);
  return f;
}

}  // namespace ledvar::database
