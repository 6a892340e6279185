#include "database/sqlite/connection.h"

#include <sqlite3.h>

#include <algorithm>

#include "database/sqlite/sqlite_error.h"
#include "platform/strconv.h"

namespace ledvar::database {
namespace {

using Clock = std::chrono::steady_clock;

// SQLITE_OPEN_NOMUTEX: a connection takes no mutex of its own on any call, since no two
// threads ever use one at the same time:
//  - A Connection has one owner, through one unique_ptr. The pool lends it out whole
//    (Acquire, AcquireIdle, BeginWrite) and takes it back (Release, EndWrite) under its
//    mutex, which orders one thread's last use before the next one's first.
//  - Its owner uses it on the calling thread until it gives it back: for one statement
//    (SqliteDB::Exec, Ping, TryPing) or one transaction (SnapshotAlone; Lead and RunGroup,
//    which run all the writes of a group on the one thread that leads it, a writer's own or
//    the store's). A transaction's statements reach its connection only through a pin that
//    is local to that thread.
//  - A cursor outside a transaction owns its connection until it closes, and moves with its
//    Rows, which one thread at a time steps (a streamed reply passes it from one pool task
//    to the next through the pool's queue).
//  - A cursor inside a transaction borrows the pinned connection, and the transaction's end
//    closes any still open (SqliteDB's PinScope): none reaches a connection back in the pool.
//  - Nothing else calls SQLite on a connection: the backup is a statement through Exec, the
//    metrics read the pool's counts and the -wal file's size, and a context's end is seen by
//    the progress and busy handlers on the connection's own thread (no sqlite3_interrupt).
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Virtual-machine steps between two looks at the context while a statement runs.
constexpr int kProgressSteps = 1000;

// The statement texts of a program are few; a cache past this size means texts are being
// built per call, and it starts over rather than grow without end.
constexpr size_t kMaxCachedStatements = 256;

// The sleeps between two tries for a lock: short at first, then steady.
constexpr std::chrono::milliseconds kBackoff[] = {
    std::chrono::milliseconds(1),  std::chrono::milliseconds(2),  std::chrono::milliseconds(5),
    std::chrono::milliseconds(10), std::chrono::milliseconds(15), std::chrono::milliseconds(20),
    std::chrono::milliseconds(25), std::chrono::milliseconds(25), std::chrono::milliseconds(25),
    std::chrono::milliseconds(50), std::chrono::milliseconds(50), std::chrono::milliseconds(100),
};

// The log size, in pages, at which a commit copies the log back into the file (SQLite's own
// automatic checkpoint does so at the same size, and this takes its place).
constexpr int kCheckpointFrames = 1000;
// The log size at which copying back evidently no longer lets it start over, and a commit
// waits for the readers to let go of it.
constexpr int kRestartFrames = 4000;
// How long that commit waits at most; readers of a report take far less.
constexpr std::chrono::milliseconds kRestartWait{500};
// The pause after a failed try, longer for each further failure in a row. A single failure
// is usually passing (measured: one try in four or five while short reads overlap, and the
// next commit's try succeeds); failures in a row mean readers longer than the wait, and
// waiting for them only holds the writers up.
constexpr std::chrono::milliseconds kRestartPauses[] = {
    std::chrono::milliseconds(0),    std::chrono::milliseconds(50),
    std::chrono::milliseconds(200),  std::chrono::milliseconds(800),
    std::chrono::milliseconds(3200), std::chrono::milliseconds(6400),
};

bool OnlySeparators(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  });
}

}  // namespace

void LogRestarts::Tried(bool done, Clock::time_point now) {
  if (done) {
    failures_.store(0, std::memory_order_relaxed);
    next_.store(0, std::memory_order_relaxed);
    return;
  }
  const int n = failures_.load(std::memory_order_relaxed);
  const auto pause = kRestartPauses[std::min<size_t>(size_t(n), std::size(kRestartPauses) - 1)];
  failures_.store(n + 1, std::memory_order_relaxed);
  next_.store((now + pause).time_since_epoch().count(), std::memory_order_relaxed);
}

Connection::Connection(WriteQueue* writers, LogRestarts* restarts)
    : writers_(writers), restarts_(restarts) {}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, WriteQueue* writers,
                                                     LogRestarts* restarts, const Context& ctx) {
  std::unique_ptr<Connection> conn(new Connection(writers, restarts));
  conn->Use(ctx);
  if (int rc = sqlite3_open_v2(path.c_str(), &conn->db_, kOpenFlags, nullptr); rc != SQLITE_OK) {
    const int code = conn->db_ != nullptr ? sqlite3_extended_errcode(conn->db_) : rc;
    return Wrap("pragma " + strconv::Quote(kPragmas[0]) + ": ", SqliteError(conn->db_, code));
  }
  sqlite3_extended_result_codes(conn->db_, 1);
  sqlite3_progress_handler(conn->db_, kProgressSteps, &Connection::OnProgress, conn.get());
  sqlite3_wal_hook(conn->db_, &Connection::OnCommit, conn.get());
  // Before the settings too: under concurrent writers even the journal-mode setting of a
  // fresh connection can meet a lock.
  conn->InstallBusyHandler();
  for (std::string_view sql : kPragmas) {
    if (auto st = conn->RunPragma(sql); !st) {
      if (conn->ctx_.Cancelled()) return std::unexpected(st.error());
      return Wrap("pragma " + strconv::Quote(sql) + ": ", st.error());
    }
  }
  // The busy_timeout setting replaced our handler with SQLite's sleeping one.
  conn->InstallBusyHandler();
  return conn;
}

void Connection::InstallBusyHandler() {
  sqlite3_busy_handler(db_, &Connection::OnBusy, this);
}

int Connection::OnBusy(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  const auto now = Clock::now();
  if (count == 0 || !c->waiting_) {
    c->waiting_ = true;
    c->wait_deadline_ = c->write_deadline_.value_or(now + kLockWait);
  }
  if (c->ctx_.Cancelled() || now >= c->wait_deadline_) return 0;
  const auto step = static_cast<size_t>(count) < std::size(kBackoff)
                        ? kBackoff[count]
                        : kBackoff[std::size(kBackoff) - 1];
  const auto delay = std::min<Clock::duration>(step, c->wait_deadline_ - now);
  // Cancellation wakes the sleep, so an abandoned call does not wait out the timeout.
  return c->ctx_.WaitFor(delay) ? 0 : 1;
}

int Connection::OnProgress(void* self) {
  return static_cast<Connection*>(self)->ctx_.Cancelled() ? 1 : 0;
}

// After each commit. A checkpoint copies back only the pages that no reader still sees
// in the log, and the log starts over only once it has copied them all; while long reads
// overlap without a pause, that never happens and the log grows by every write. So once
// the log is well past the usual size, the committing writer, which still holds the write
// turn, waits (briefly) for the readers of the log to finish, and the next write reuses it.
int Connection::OnCommit(void* self, sqlite3* db, const char* name, int frames) {
  auto* c = static_cast<Connection*>(self);
  if (frames < kCheckpointFrames) return SQLITE_OK;
  const auto now = Clock::now();
  const bool restart = frames >= kRestartFrames && c->restarts_->Due(now);
  // The busy handler does the waiting, up to this statement's own deadline at the latest.
  const auto saved = c->write_deadline_;
  c->write_deadline_ = std::min(saved.value_or(now + kRestartWait), now + kRestartWait);
  c->waiting_ = false;
  const int rc = sqlite3_wal_checkpoint_v2(
      db, name, restart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (restart) c->restarts_->Tried(rc == SQLITE_OK, Clock::now());
  c->write_deadline_ = saved;
  c->waiting_ = false;
  // The commit has happened whatever became of the checkpoint.
  return SQLITE_OK;
}

Status Connection::RunPragma(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  waiting_ = false;
  if (int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(Failure(rc));
  }
  Status st;
  // The settings take no write lock once the file is in WAL mode; queueing them behind the
  // process's writers would only spend their lock wait.
  for (;;) {
    auto row = Step(stmt, /*queue=*/false);
    if (!row) {
      st = std::unexpected(row.error());
      break;
    }
    if (!*row) break;
  }
  Finish(stmt);
  sqlite3_finalize(stmt);
  return st;
}

Result<sqlite3_stmt*> Connection::Prepare(std::string_view sql, Params params, bool copy_text,
                                          bool* cached) {
  if (ctx_.Cancelled()) return std::unexpected(CancelledError());
  sqlite3_stmt* stmt = nullptr;
  if (cached != nullptr) *cached = false;
  if (auto it = cache_.find(sql); it != cache_.end()) {
    stmt = it->second;
    // Only inside a transaction can a cursor of this text still be open on the connection.
    if (sqlite3_stmt_busy(stmt) != 0)
      return Fail("sql: statement already in use by an open cursor");
    if (cached != nullptr) *cached = true;
  } else {
    if (cache_.size() >= kMaxCachedStatements) {
      for (auto& entry : cache_) sqlite3_finalize(entry.second);
      cache_.clear();
    }
    waiting_ = false;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(Failure(rc));
    if (stmt == nullptr) return Fail("sql: empty statement");
    // A second statement in the text would be silently skipped.
    if (tail != nullptr && !OnlySeparators(sql.substr(static_cast<size_t>(tail - sql.data())))) {
      sqlite3_finalize(stmt);
      return Fail("sql: more than one statement in one call");
    }
    cache_.emplace(std::string(sql), stmt);
  }

  const int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(params.size())) {
    return Fail("sql: expected " + std::to_string(want) + " arguments, got " +
                std::to_string(params.size()));
  }
  int i = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    switch (p.GetKind()) {
      case Param::Kind::kInt:
        rc = sqlite3_bind_int64(stmt, i, p.AsInt());
        break;
      case Param::Kind::kReal:
        rc = sqlite3_bind_double(stmt, i, p.AsReal());
        break;
      case Param::Kind::kText: {
        // A null pointer would bind NULL; an empty text must stay text.
        const std::string_view t = p.AsText();
        rc = sqlite3_bind_text64(stmt, i, t.data() != nullptr ? t.data() : "", t.size(),
                                 copy_text ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) {
      Error e = Failure(rc);
      Finish(stmt);
      return std::unexpected(std::move(e));
    }
    ++i;
  }
  return stmt;
}

Result<bool> Connection::Step(sqlite3_stmt* stmt, bool queue) {
  last_step_code_ = SQLITE_OK;
  if (ctx_.Cancelled()) return std::unexpected(CancelledError());
  if (queue && !holds_turn_ && !sqlite3_stmt_readonly(stmt)) {
    const auto deadline = Clock::now() + kLockWait;
    if (auto st = writers_->Enter(ctx_, deadline); !st) return std::unexpected(st.error());
    holds_turn_ = true;
    write_deadline_ = deadline;
  }
  waiting_ = false;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  last_step_code_ = rc;
  last_failure_ = Failure(rc);
  return std::unexpected(last_failure_);
}

void Connection::Forget(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    sqlite3_finalize(it->second);
    cache_.erase(it);
  }
}

bool Connection::LastStepFailedToPrepare() const {
  if (ctx_.Cancelled()) return false;
  const int code = last_step_code_ & 0xff;
  return code == SQLITE_ERROR || code == SQLITE_SCHEMA;
}

void Connection::Finish(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (holds_turn_ && !turn_from_pool_) {
    holds_turn_ = false;
    write_deadline_.reset();
    writers_->Leave();
  }
}

Error Connection::Failure(int code) const {
  if (ctx_.Cancelled()) return CancelledError();
  return SqliteError(db_, code);
}

}  // namespace ledvar::database
