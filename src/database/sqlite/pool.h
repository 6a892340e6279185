// The connections of one database file: idle ones kept for reuse, new ones opened on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/sqlite/connection.h"
#include "database/sqlite/write_queue.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace ledvar::database {

class Pool {
 public:
  // Prepares the SQLite library for a pool on `path`; no connection is opened yet.
  static Result<std::unique_ptr<Pool>> Create(std::string path);

  // A connection serving `ctx`: an idle one, else a newly opened and configured one. Fails
  // with the open or setting failure of a new connection, or "sql: database is closed".
  Result<std::unique_ptr<Connection>> Acquire(const Context& ctx) EXCLUDES(mu_);

  // An idle connection serving `ctx`, or null when none is idle; never opens one. Fails
  // with "sql: database is closed". `prefer`, when idle, is the one taken.
  Result<std::unique_ptr<Connection>> AcquireIdle(const Context& ctx,
                                                  const Connection* prefer = nullptr) EXCLUDES(mu_);

  // Takes a connection back for reuse; after Close() it is closed instead.
  void Release(std::unique_ptr<Connection> conn) EXCLUDES(mu_);

  // The write turn and a connection to write on: waits for the turn (up to the lock wait,
  // failing with the busy text or "context canceled"), then lends the connection of the
  // last write if it is idle, else another as Acquire() does.
  Result<std::unique_ptr<Connection>> BeginWrite(const Context& ctx) EXCLUDES(mu_);
  // The same, for a writer whose wait began earlier and ends at `deadline`.
  Result<std::unique_ptr<Connection>> BeginWrite(const Context& ctx,
                                                 std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mu_);
  // Returns the connection and ends the turn that BeginWrite() gave.
  void EndWrite(std::unique_ptr<Connection> writer) EXCLUDES(mu_);

  // Closes the idle connections and refuses further acquires.
  void Close() EXCLUDES(mu_);

  // Connections open now, idle or lent out.
  size_t OpenCount() EXCLUDES(mu_);

  struct Figures {
    size_t open = 0;
    size_t idle = 0;
    WriteQueue::Figures writers;
    int64_t wal_bytes = -1;  // the -wal file's size; -1 when it cannot be read
  };
  Figures Stats() EXCLUDES(mu_);

 private:
  explicit Pool(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  WriteQueue writers_;
  LogRestarts restarts_;
  Mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  // The connection the last write ran on. Writes go to it while it is idle, so that its
  // page cache stays valid: a commit voids the caches of all other connections. Reads take
  // it too while no write is under way, so that a client's reads and writes in turn all run
  // on one warm connection.
  Connection* writer_ GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<Connection> TakeIdle() REQUIRES(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ledvar::database
