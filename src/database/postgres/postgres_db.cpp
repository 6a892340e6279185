#include "database/postgres/postgres_db.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <utility>

#include "database/audit_repo.h"
#include "database/postgres/pg_connection.h"
#include "database/postgres/pg_cursor.h"
#include "database/postgres/pg_error.h"
#include "database/postgres/pg_pool.h"
#include "database/thread_pin.h"
#include "platform/utf8.h"

namespace ledvar::database {
namespace {

// Whether a text parameter is one that PostgreSQL's text cannot hold: a NUL byte, or a byte
// that is not part of valid UTF-8 (which the server refuses as it binds it).
bool UnstorableText(const Param& p) {
  if (p.GetKind() != Param::Kind::kText) return false;
  std::string_view s = p.AsText();
  while (!s.empty()) {
    const utf8::Decoded d = utf8::Decode(s);
    if (d.rune == 0 || (d.rune == utf8::kReplacement && d.width == 1)) return true;
    s.remove_prefix(d.width);
  }
  return false;
}

// How long a call waits for a connection of the pool: the lock wait of the SQLite store.
constexpr std::chrono::milliseconds kPoolWait{5000};

using PinScope = ThreadPin<PgConnection>;

// A transaction's BEGIN and end, and a ping, are quick: a server that does not answer them
// within this long is taken for lost.
constexpr std::chrono::milliseconds kReplyWait{30000};

// A health check's ping, from asking for a connection to the server's answer: a balancer
// asks every second or two, and a store it cannot reach must read as down by then.
constexpr std::chrono::milliseconds kPingWait{2000};

// A statement that found its connection lost before any of it was sent is sent again on
// another connection, this many times at most. One that may have reached the server never is.
constexpr int kUnsentRetries = 2;

// The end of a transaction runs whatever became of the caller's context: it is quick, and a
// connection left inside a transaction is no use to the pool.
Status Finish(PgConnection& c, std::string_view sql) {
  auto r = c.Exec(Context::Background(), sql, {}, kReplyWait);
  if (!r) return std::unexpected(r.error());
  return {};
}

// A write transaction's start, in one round trip: BEGIN and the store's write lock, held to
// the transaction's end. Its key is the audit trail's: the trail links each entry to the one
// before it, so the writes of every instance on the database take their turns under it.
constexpr std::string_view kBeginWrite = "BEGIN; SELECT pg_advisory_xact_lock(7329001)";

// Writes committed together at most: each runs in a savepoint, and the server keeps the
// subtransactions of 64 at most in its fast path.
constexpr size_t kMaxGroup = 64;

// What a write queued for its turn gets when its wait runs out: the groups before it held
// the write lock for the whole lock wait, and the server's own text for that is this one.
Error LockWaitOver() {
  return Error{"canceling statement due to lock timeout (SQLSTATE 55P03)", PgKind("55P03")};
}

}  // namespace

PostgresDB::PostgresDB(std::unique_ptr<PgPool> pool)
    : DB(Dialect::kPostgres), pool_(std::move(pool)) {}

PostgresDB::~PostgresDB() {
  Close();
}

Result<std::unique_ptr<PostgresDB>> PostgresDB::Connect(const Context& ctx, const std::string& url,
                                                        PostgresOptions options) {
  auto pool = std::make_unique<PgPool>(url, options.pool_size, options.prepare_statements);
  auto conn = pool->Acquire(ctx, kPoolWait);
  if (!conn) return Wrap("connect postgres: ", conn.error());
  pool->Release(std::move(*conn));
  std::unique_ptr<PostgresDB> db(new PostgresDB(std::move(pool)));
  if (auto st = db->Ping(ctx); !st) return Wrap("connect postgres: ", st.error());
  return db;
}

PgConnection* PostgresDB::Pinned(bool* writes) const {
  return PinScope::Of(this, writes);
}

Result<ExecResult> PostgresDB::Exec(const Context& ctx, std::string_view sql, Params params) {
  if (ctx.Cancelled()) return std::unexpected(CancelledError());
  bool writes = false;
  if (PgConnection* c = Pinned(&writes)) {
    if (!writes) return Fail(std::string(kWriteInSnapshot));
    return c->Exec(ctx, sql, params);
  }
  for (int attempt = 0;; ++attempt) {
    auto conn = pool_->Acquire(ctx, kPoolWait);
    if (!conn) return std::unexpected(conn.error());
    auto out = (*conn)->Exec(ctx, sql, params);
    const bool again = !out && (*conn)->LostUnsent() && attempt < kUnsentRetries;
    pool_->Release(std::move(*conn));
    if (!again) return out;
  }
}

Result<Rows> PostgresDB::OpenRows(const Context& ctx, std::string_view sql, Params params,
                                  bool params_outlive_rows) {
  if (ctx.Cancelled()) return std::unexpected(CancelledError());
  // No stored text equals a text the store cannot hold, and every read of the program uses
  // its texts in equality filters only: such a read finds no rows, as SQLite's does comparing
  // bytes, rather than failing to bind. A write of one still fails.
  if (sql.starts_with("SELECT") &&
      std::any_of(params.begin(), params.end(), [](const Param& p) { return UnstorableText(p); })) {
    return Rows(nullptr);
  }
  PgConnection* const pinned = Pinned(nullptr);
  PgConnection* conn = pinned;
  std::unique_ptr<PgConnection> owned;
  // The parameters are copied as they are sent, so their lifetime does not matter here. A
  // single row (QueryRow) comes in one result; a query's rows are streamed one by one, so
  // that an export of any size holds one row at a time.
  const bool stream = !params_outlive_rows;
  for (int attempt = 0;; ++attempt) {
    if (pinned == nullptr) {
      auto acquired = pool_->Acquire(ctx, kPoolWait);
      if (!acquired) return std::unexpected(acquired.error());
      owned = std::move(*acquired);
      conn = owned.get();
    }
    auto sent = conn->Send(ctx, sql, params, stream);
    if (sent) break;
    const bool again = pinned == nullptr && conn->LostUnsent() && attempt < kUnsentRetries;
    pool_->Release(std::move(owned));
    if (!again) return std::unexpected(sent.error());
  }
  auto cursor = std::make_unique<PgCursor>(pool_.get(), std::move(owned), conn, ctx);
  cursor->Begin();
  return Rows(std::move(cursor));
}

bool PostgresDB::JoinsTransaction(bool* writes) const {
  return Pinned(writes) != nullptr;
}

Result<std::unique_ptr<PgConnection>> PostgresDB::Begin(const Context& ctx, std::string_view sql,
                                                        std::chrono::milliseconds wait) {
  for (int attempt = 0;; ++attempt) {
    auto conn = pool_->Acquire(ctx, std::max(wait, std::chrono::milliseconds(0)));
    if (!conn) return conn;
    auto begun = (*conn)->Exec(ctx, sql, {}, kReplyWait);
    if (begun) return conn;
    const bool again = (*conn)->LostUnsent() && attempt < kUnsentRetries;
    // A lock not had (its wait ran out, or the context ended) leaves the transaction begun.
    if ((*conn)->InTransaction() && !(*conn)->Broken()) (void)Finish(**conn, "ROLLBACK");
    pool_->Release(std::move(*conn));
    if (!again) return std::unexpected(begun.error());
  }
}

Status PostgresDB::WriteAlone(const Context& ctx, std::string_view prefix, TxnFn fn) {
  Writer me(ctx, prefix, fn, kPoolWait);
  if (!groups_.Wait(me, LockWaitOver())) Lead(me);
  return std::move(me.result);
}

void PostgresDB::Lead(Writer& me) {
  std::vector<Writer*> group;
  // The lock first, then the group: writes queued meanwhile may still give up, and so may
  // this one, whose wait it is.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      me.deadline - std::chrono::steady_clock::now());
  auto conn = Begin(me.ctx, kBeginWrite, left);
  if (!conn) {
    me.result = Wrap(me.prefix, conn.error());
  } else {
    group = groups_.Take(kMaxGroup);
    RunGroup(*conn, group);
    pool_->Release(std::move(*conn));
  }
  groups_.Finish(me, group);
}

ChainHead* PostgresDB::TrailHead() const {
  return ThreadPin<ChainHead>::Of(this, nullptr);
}

void PostgresDB::RunGroup(std::unique_ptr<PgConnection>& conn, std::vector<Writer*>& group) {
  const bool alone = group.size() == 1;
  std::deque<Writer*> todo(group.begin(), group.end());
  std::vector<Writer*> ran;  // succeeded in the transaction now open
  bool open = true;          // the transaction on `conn` is there to go on in
  // The trail's last entry as the open transaction has it: the writes run one after another
  // under the write lock, and each appends after the one before.
  ChainHead head;
  const ThreadPin<ChainHead> trail(this, &head, /*writes=*/true);
  // The group's own statements run to their end whatever becomes of a writer's context.
  auto run = [&](std::string_view sql) { return Finish(*conn, sql); };
  // What ran before in a transaction lost with its connection is gone: it runs again.
  auto lost = [&] {
    open = false;
    head = {};
    todo.insert(todo.begin(), ran.begin(), ran.end());
    ran.clear();
  };
  while (!todo.empty()) {
    Writer* w = todo.front();
    todo.pop_front();
    if (!open) {
      pool_->Release(std::move(conn));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          w->deadline - std::chrono::steady_clock::now());
      auto again = Begin(Context::Background(), kBeginWrite, std::max(left, kPoolWait / 10));
      if (!again) {
        w->result = Wrap(w->prefix, again.error());
        for (Writer* rest : todo) rest->result = Wrap(rest->prefix, again.error());
        return;
      }
      conn = std::move(*again);
      open = true;
    }
    if (w->ctx.Cancelled()) {
      w->result = Wrap(w->prefix, CancelledError());
      continue;
    }
    // The savepoint goes with the write's first statement, in its round trip.
    if (!alone) conn->SendWithNext("SAVEPOINT w");
    const ChainHead head_before = head;
    Status st;
    {
      const PinScope pin(this, conn.get(), /*writes=*/true);
      // Whatever a write does, the others of its group must still get their answers.
      try {
        st = w->fn();
      } catch (const std::exception& e) {
        st = Fail(std::string("write failed: ") + e.what());
      } catch (...) {
        st = Fail("write failed: unknown exception");
      }
    }
    if (conn->Broken() || !conn->InTransaction()) {
      w->result = st ? Wrap(w->prefix, conn->LastFailure()) : std::move(st);
      lost();
      continue;
    }
    // A failed statement whose failure fn let pass has aborted the transaction: COMMIT would
    // roll it back and report success.
    if (st && conn->InFailedTransaction()) st = Wrap(w->prefix, conn->LastFailure());
    if (!st) {
      w->result = std::move(st);
      // What it appended to the trail is rolled back with it. Alone, the transaction is
      // rolled back whole below.
      head = head_before;
      if (!alone && !run("ROLLBACK TO w")) lost();
      continue;
    }
    w->result = {};
    ran.push_back(w);
  }
  if (!open) return;
  if (ran.empty()) {
    (void)run("ROLLBACK");
    return;
  }
  // No write of the group is answered before this returns: then all of them are durable.
  if (auto committed = run("COMMIT"); !committed) {
    for (Writer* w : ran) w->result = Wrap(w->prefix, committed.error());
    return;
  }
  commits_.fetch_add(ran.size(), std::memory_order_relaxed);
  group_commits_.fetch_add(1, std::memory_order_relaxed);
}

Status PostgresDB::SnapshotAlone(const Context& ctx, TxnFn fn) {
  // Without a connection for the snapshot fn runs as it would outside one, so that its
  // statements report the failure (a closed store) as they always do.
  auto conn = pool_->Acquire(ctx, kPoolWait);
  if (!conn) return fn();
  PgConnection& c = **conn;
  // The BEGIN goes with the first read, in its round trip.
  c.SendWithNext("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  Status out;
  {
    const PinScope pin(this, &c, /*writes=*/false);
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = Fail(std::string("read failed: ") + e.what());
    }
  }
  // The reads are complete whatever the COMMIT of a read-only transaction reports: its reply
  // is not waited for here, but read off before the connection's next statement.
  c.SendUnread("COMMIT");
  pool_->Release(std::move(*conn));
  return out;
}

// The ping asks whether the session takes writes: a store reached only on a standby (no
// leader, or a demoted one) is as down as one not reached, and both read so within kPingWait.
Status PostgresDB::Ping(const Context& ctx) {
  if (ctx.Cancelled()) return std::unexpected(CancelledError());
  const auto by = std::chrono::steady_clock::now() + kPingWait;
  for (int attempt = 0;; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        by - std::chrono::steady_clock::now());
    auto conn = pool_->Acquire(ctx, std::max(left, std::chrono::milliseconds(0)), by);
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->CheckWritable(ctx, by);
    const bool again = !st && (*conn)->LostUnsent() && attempt < kUnsentRetries &&
                       std::chrono::steady_clock::now() < by;
    pool_->Release(std::move(*conn));
    if (!again) return st;
  }
}

// A ping is a round trip to the server, as long as the network makes it: it never runs on
// the I/O thread that asks, so the health check always goes to the handler pool.
std::optional<Status> PostgresDB::TryPing(const Context& ctx) {
  if (ctx.Cancelled()) return std::unexpected(CancelledError());
  return std::nullopt;
}

void PostgresDB::Close() {
  pool_->Close();
}

size_t PostgresDB::OpenConnections() const {
  return pool_->OpenCount();
}

DB::Figures PostgresDB::Stats() const {
  const auto p = pool_->Stats();
  Figures f;
  f.idle = p.idle;
  f.busy = p.open > p.idle ? p.open - p.idle : 0;
  f.writers_waiting = p.waiting;
  f.write_waits = p.waits;
  f.write_wait_seconds = double(p.wait_nanos) / 1e9;
  f.commits = commits_.load(std::memory_order_relaxed);
  return f;
}

void PostgresDB::WriteMetrics(metrics::Exposition& out) const {
  WriteFigures(out, Stats(), GroupCommits());
}

}  // namespace ledvar::database
