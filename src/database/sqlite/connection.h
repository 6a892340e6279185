// One SQLite connection of the pool, with its cache of prepared statements. It serves one
// statement at a time; the pool lends it out whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/db.h"
#include "database/sqlite/write_queue.h"
#include "platform/context.h"
#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ledvar::database {

class SqliteCursor;

// How long a statement waits for a lock, its turn in the write queue included.
inline constexpr std::chrono::milliseconds kLockWait{5000};

// The per-connection settings, run in this order before a connection serves anything.
inline constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA foreign_keys=ON;",
    "PRAGMA busy_timeout=5000;",
};

// When the connections of one file may next try to make the log start over. A try makes the
// committing writer wait for readers; one that fails waited for nothing, so failures in a row
// lengthen the pause before the next, while after a success the next try comes as soon as
// the log has grown back. Only the holder of the write turn tries.
class LogRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  bool Due(Clock::time_point now) const {
    return now.time_since_epoch().count() >= next_.load(std::memory_order_relaxed);
  }
  void Tried(bool done, Clock::time_point now);

 private:
  std::atomic<Clock::rep> next_{0};
  std::atomic<int> failures_{0};
};

class Connection {
 public:
  // Opens `path` and runs the settings, with the lock wait in place before and after them.
  // An open failure counts as a failure of the first setting: "pragma \"PRAGMA journal_mode=WAL;\":
  // " + the store's text. The lock waits of the settings end early, with "context canceled", when
  // `ctx` ends.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, WriteQueue* writers,
                                                  LogRestarts* restarts, const Context& ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The context that the lock waits and the progress checks of the next statements obey.
  void Use(const Context& ctx) { ctx_ = ctx; }
  // The write turn, taken by the pool for this connection's next statements until
  // DropTurn(): they neither wait for it again nor end it.
  void HoldTurn(std::chrono::steady_clock::time_point deadline) {
    holds_turn_ = turn_from_pool_ = true;
    write_deadline_ = deadline;
  }
  void DropTurn() {
    holds_turn_ = turn_from_pool_ = false;
    write_deadline_.reset();
  }
  void Release() { ctx_ = Context::Background(); }

  // A cached statement for `sql` with `params` bound; `copy_text` copies text parameters
  // for a statement that steps after the caller's values are gone.
  // `cached`, when given, tells whether the statement came from the cache.
  Result<sqlite3_stmt*> Prepare(std::string_view sql, Params params, bool copy_text,
                                bool* cached = nullptr);
  // Drops the cached statement for `sql` (it must not be in use).
  void Forget(std::string_view sql);
  // Whether the last failed step failed as a prepare does (SQLITE_ERROR, SQLITE_SCHEMA):
  // what a cached statement reports when the schema it was made for has changed.
  bool LastStepFailedToPrepare() const;

  // One step: true on a row, false when done. A write statement first waits for its turn in
  // the write queue and keeps it until Finish().
  Result<bool> Step(sqlite3_stmt* stmt) { return Step(stmt, /*queue=*/true); }

  // Resets the statement and clears its bindings, so that it holds no read snapshot and no
  // lock, and ends a write turn. Every use of a statement ends here, on every path.
  void Finish(sqlite3_stmt* stmt);

  // The failure `code` just reported, or "context canceled" when the context has ended.
  Error Failure(int code) const;
  // The failure of the last step that failed.
  const Error& LastFailure() const { return last_failure_; }

  sqlite3* Handle() const { return db_; }

  // The open cursors of the transaction that runs on this connection: they borrow it from
  // the transaction, whose end takes those still open and closes them.
  void Lend(SqliteCursor* c) { borrowed_.push_back(c); }
  void Unlend(SqliteCursor* c) { std::erase(borrowed_, c); }
  std::vector<SqliteCursor*> TakeBorrowed() { return std::exchange(borrowed_, {}); }

 private:
  Connection(WriteQueue* writers, LogRestarts* restarts);

  Result<bool> Step(sqlite3_stmt* stmt, bool queue);
  static int OnBusy(void* self, int count);
  static int OnProgress(void* self);
  static int OnCommit(void* self, sqlite3* db, const char* name, int frames);
  void InstallBusyHandler();
  Status RunPragma(std::string_view sql);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_ = nullptr;
  WriteQueue* writers_;
  LogRestarts* restarts_;
  Context ctx_ = Context::Background();
  bool holds_turn_ = false;
  bool turn_from_pool_ = false;
  // The end of the current lock wait: fixed when a write enters the queue, else set when a
  // wait begins.
  std::optional<std::chrono::steady_clock::time_point> write_deadline_;
  std::chrono::steady_clock::time_point wait_deadline_{};
  bool waiting_ = false;    // a lock wait has begun since the last step or prepare
  int last_step_code_ = 0;  // SQLite's code when the last step failed inside sqlite3_step
  Error last_failure_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  std::vector<SqliteCursor*> borrowed_;
};

}  // namespace ledvar::database
