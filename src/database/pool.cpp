#include "database/pool.h"

#include <sqlite3.h>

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
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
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

Result<std::unique_ptr<Connection>> Pool::acquireIdle(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("sql: database is closed");
  if (idle_.empty()) return nullptr;
  auto conn = std::move(idle_.back());
  idle_.pop_back();
  conn->use(ctx);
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
    idle.swap(idle_);
    open_ -= idle.size();
  }
}

size_t Pool::openCount() {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace ledvar::database
