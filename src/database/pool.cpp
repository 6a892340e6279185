#include "database/pool.h"

#include <sqlite3.h>

#include <algorithm>

#include "database/sqlite_error.h"

namespace ledvar::database {

Result<std::unique_ptr<Pool>> Pool::create(std::string path) {
  // Memory statistics take one process-wide mutex on every allocation, which serialises the
  // connections; nothing reads them. Refused, harmlessly, once the library is initialised.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK)
    return std::unexpected(sqliteError(nullptr, rc));
  // Connections move between threads, so the library must lock for itself.
  if (sqlite3_threadsafe() == 0) return fail("sqlite library built without thread support");
  return std::unique_ptr<Pool>(new Pool(std::move(path)));
}

Result<std::unique_ptr<Connection>> Pool::acquire(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("sql: database is closed");
    if (auto conn = takeIdle()) {
      conn->use(ctx);
      return conn;
    }
    ++open_;
  }
  // Opening and configuring can wait on a lock; the pool stays free meanwhile.
  auto conn = Connection::open(path_, &writers_, &restarts_, ctx);
  if (!conn) {
    std::lock_guard lock(mu_);
    --open_;
  }
  return conn;
}

Result<std::unique_ptr<Connection>> Pool::acquireIdle(const Context& ctx,
                                                      const Connection* prefer) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("sql: database is closed");
  std::unique_ptr<Connection> conn;
  if (prefer != nullptr) {
    auto it =
        std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c.get() == prefer; });
    if (it != idle_.end()) {
      conn = std::move(*it);
      idle_.erase(it);
    }
  }
  if (!conn) conn = takeIdle();
  if (conn) conn->use(ctx);
  return conn;
}

Result<std::unique_ptr<Connection>> Pool::beginWrite(const Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  if (auto st = writers_.enter(ctx, deadline); !st) return std::unexpected(st.error());
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      writers_.leave();
      return fail("sql: database is closed");
    }
    auto it =
        std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c.get() == writer_; });
    if (it == idle_.end() && !idle_.empty()) it = idle_.end() - 1;
    if (it != idle_.end()) {
      conn = std::move(*it);
      idle_.erase(it);
    } else {
      ++open_;
    }
  }
  if (!conn) {
    auto opened = Connection::open(path_, &writers_, &restarts_, ctx);
    if (!opened) {
      {
        std::lock_guard lock(mu_);
        --open_;
      }
      writers_.leave();
      return std::unexpected(opened.error());
    }
    conn = std::move(*opened);
  }
  {
    std::lock_guard lock(mu_);
    writer_ = conn.get();
  }
  conn->use(ctx);
  conn->holdTurn(deadline);
  return conn;
}

void Pool::endWrite(std::unique_ptr<Connection> writer) {
  writer->dropTurn();
  release(std::move(writer));
  writers_.leave();
}

// The most recently used idle connection, but not the last writer's while a write is under
// way and another will do.
std::unique_ptr<Connection> Pool::takeIdle() {
  if (idle_.empty()) return nullptr;
  auto it = idle_.end() - 1;
  if (it->get() == writer_ && idle_.size() > 1 && writers_.busy()) --it;
  auto conn = std::move(*it);
  idle_.erase(it);
  return conn;
}

void Pool::release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  conn->release();
  std::unique_lock lock(mu_);
  if (closed_) {
    --open_;
    lock.unlock();
    conn.reset();
    return;
  }
  // Last in, first out: the connection most recently used has the warmest caches.
  idle_.push_back(std::move(conn));
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    writer_ = nullptr;
    idle.swap(idle_);
    open_ -= idle.size();
  }
}

size_t Pool::openCount() {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace ledvar::database
