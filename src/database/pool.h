// The connections of one database file: idle ones kept for reuse, new ones opened on demand.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/connection.h"
#include "database/write_queue.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

class Pool {
 public:
  // Prepares the SQLite library for a pool on `path`; no connection is opened yet.
  static Result<std::unique_ptr<Pool>> create(std::string path);

  // A connection serving `ctx`: an idle one, else a newly opened and configured one. Fails
  // with the open or setting failure of a new connection, or "sql: database is closed".
  Result<std::unique_ptr<Connection>> acquire(const Context& ctx);

  // An idle connection serving `ctx`, or null when none is idle; never opens one. Fails
  // with "sql: database is closed".
  Result<std::unique_ptr<Connection>> acquireIdle(const Context& ctx);

  // Takes a connection back for reuse; after close() it is closed instead.
  void release(std::unique_ptr<Connection> conn);

  // Closes the idle connections and refuses further acquires.
  void close();

  // Connections open now, idle or lent out.
  size_t openCount();

 private:
  explicit Pool(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  WriteQueue writers_;
  LogRestarts restarts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace ledvar::database
