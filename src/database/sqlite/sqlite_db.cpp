#include "database/sqlite/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "database/audit_repo.h"
#include "database/sqlite/connection.h"
#include "database/sqlite/pool.h"
#include "database/sqlite/sqlite_error.h"
#include "database/thread_pin.h"
#include "platform/mutex.h"
#include "platform/strconv.h"

namespace ledvar::database {
namespace {

std::string RealText(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string_view ValueText(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p != nullptr ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v)))
                      : std::string_view();
}

const char* TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "NULL";
  }
}

Error Unsupported(int type, std::string_view target) {
  return Error{std::string("converting ") + TypeName(type) + " to " + std::string(target) +
               " is unsupported"};
}

// The column as a 64-bit integer: an integer as stored, a real without fraction, or text
// holding a decimal integer.
Result<int64_t> ToInt(sqlite3_value* val, std::string_view target) {
  const int type = sqlite3_value_type(val);
  switch (type) {
    case SQLITE_INTEGER:
      return sqlite3_value_int64(val);
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(val);
      // 2^63 is exact in a double; every integral value below it in magnitude fits.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      return Fail("converting real " + RealText(d) + " to " + std::string(target) +
                  ": not an integer");
    }
    case SQLITE_TEXT: {
      const std::string_view s = ValueText(val);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) return v;
      return Fail(
          "converting text " + strconv::Quote(s) + " to " + std::string(target) +
          (ec == std::errc::result_out_of_range ? ": value out of range" : ": invalid syntax"));
    }
    default:
      return std::unexpected(Unsupported(type, target));
  }
}

}  // namespace

// ---- Cursor ----

// A query's statement on its connection, stepped by Next().
class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(Pool* pool, std::unique_ptr<Connection> owned, Connection* conn, sqlite3_stmt* stmt)
      : pool_(pool), owned_(std::move(owned)), conn_(conn), stmt_(stmt) {
    if (!owned_) conn_->Lend(this);
  }
  ~SqliteCursor() override { Close(); }
  SqliteCursor(const SqliteCursor&) = delete;
  SqliteCursor& operator=(const SqliteCursor&) = delete;

  bool Next() override;
  ledvar::Status Status() const override { return status_; }
  ledvar::Status ScanRow(std::span<const Field> fields) override;
  void Close() override;

  // The query already took its first step (see SqliteDB::OpenRows): Next() hands out that
  // row without stepping again.
  void FirstRowPending() { first_row_pending_ = true; }
  void Failed(Error e) { status_ = std::unexpected(std::move(e)); }
  // Its transaction has ended with the cursor still open: it gives the connection back.
  void TransactionEnded() {
    if (conn_ == nullptr) return;
    Close();
    Failed(Error{"sql: transaction has already ended"});
  }

 private:
  // The column of the row the cursor is on.
  ledvar::Status ScanColumn(int col, int64_t& out);
  ledvar::Status ScanColumn(int col, double& out);
  ledvar::Status ScanColumn(int col, std::string& out);
  ledvar::Status ScanColumn(int col, bool& out);
  ledvar::Status ScanColumn(int col, TimePoint& out);
  ledvar::Status ColumnError(int col, const Error& inner) const;

  Pool* pool_ = nullptr;
  // The connection; owned_ holds it when the cursor lent it from the pool, and is null
  // when it is a transaction's connection, which outlives the cursor.
  std::unique_ptr<Connection> owned_;
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;  // the connection's cached statement
  bool on_row_ = false;
  bool first_row_pending_ = false;
  ledvar::Status status_;
};

bool SqliteCursor::Next() {
  on_row_ = false;
  if (!conn_) return false;
  if (first_row_pending_) {
    first_row_pending_ = false;
    on_row_ = true;
    return true;
  }
  auto row = conn_->Step(stmt_);
  if (row && *row) {
    on_row_ = true;
    return true;
  }
  if (!row) status_ = std::unexpected(row.error());
  // Hand the connection back as soon as the rows are used up.
  Close();
  return false;
}

void SqliteCursor::Close() {
  on_row_ = false;
  first_row_pending_ = false;
  if (!conn_) return;
  conn_->Finish(stmt_);
  // A transaction's connection stays with the transaction.
  if (!owned_) conn_->Unlend(this);
  stmt_ = nullptr;
  conn_ = nullptr;
  if (owned_) pool_->Release(std::move(owned_));
}

Status SqliteCursor::ScanRow(std::span<const Field> fields) {
  if (!on_row_) return ScanCalledWithoutRow(/*closed=*/conn_ == nullptr);
  const auto columns = static_cast<size_t>(sqlite3_column_count(stmt_));
  if (fields.size() != columns) return ScanArity(columns, fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const int col = static_cast<int>(i);
    void* out = fields[i].out;
    ledvar::Status st;
    switch (fields[i].type) {
      case Field::Type::kInt:
        st = ScanColumn(col, *static_cast<int64_t*>(out));
        break;
      case Field::Type::kReal:
        st = ScanColumn(col, *static_cast<double*>(out));
        break;
      case Field::Type::kText:
        st = ScanColumn(col, *static_cast<std::string*>(out));
        break;
      case Field::Type::kBool:
        st = ScanColumn(col, *static_cast<bool*>(out));
        break;
      case Field::Type::kTime:
        st = ScanColumn(col, *static_cast<TimePoint*>(out));
        break;
    }
    if (!st) return st;
  }
  return {};
}

Status SqliteCursor::ColumnError(int col, const Error& inner) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return ScanError(col, name != nullptr ? name : "", inner.message);
}

Status SqliteCursor::ScanColumn(int col, int64_t& out) {
  auto v = ToInt(sqlite3_column_value(stmt_, col), "int64");
  if (!v) return ColumnError(col, v.error());
  out = *v;
  return {};
}

Status SqliteCursor::ScanColumn(int col, double& out) {
  sqlite3_value* val = sqlite3_column_value(stmt_, col);
  const int type = sqlite3_value_type(val);
  switch (type) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      out = sqlite3_value_double(val);
      return {};
    case SQLITE_TEXT: {
      const std::string_view s = ValueText(val);
      double v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) {
        out = v;
        return {};
      }
      return ColumnError(col, Error{"converting text " + strconv::Quote(s) + " to double: " +
                                    (ec == std::errc::result_out_of_range ? "value out of range"
                                                                          : "invalid syntax")});
    }
    default:
      return ColumnError(col, Unsupported(type, "double"));
  }
}

Status SqliteCursor::ScanColumn(int col, std::string& out) {
  sqlite3_value* val = sqlite3_column_value(stmt_, col);
  const int type = sqlite3_value_type(val);
  switch (type) {
    case SQLITE_TEXT:
      out.assign(ValueText(val));
      return {};
    case SQLITE_INTEGER:
      out = std::to_string(sqlite3_value_int64(val));
      return {};
    case SQLITE_FLOAT:
      out = RealText(sqlite3_value_double(val));
      return {};
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(val));
      out.assign(p != nullptr ? p : "", static_cast<size_t>(sqlite3_value_bytes(val)));
      return {};
    }
    default:
      return ColumnError(col, Unsupported(type, "string"));
  }
}

Status SqliteCursor::ScanColumn(int col, bool& out) {
  auto v = ToInt(sqlite3_column_value(stmt_, col), "bool");
  if (!v) return ColumnError(col, v.error());
  out = *v == 1;
  return {};
}

Status SqliteCursor::ScanColumn(int col, TimePoint& out) {
  sqlite3_value* val = sqlite3_column_value(stmt_, col);
  const int type = sqlite3_value_type(val);
  if (type != SQLITE_TEXT) return ColumnError(col, Unsupported(type, "time"));
  const std::string_view s = ValueText(val);
  auto t = rfc3339::ParseStored(s);
  if (!t) {
    return ColumnError(col, Error{"converting text " + strconv::Quote(s) +
                                  " to time: not of the form YYYY-MM-DDTHH:MM:SSZ or "
                                  "YYYY-MM-DD HH:MM:SS"});
  }
  out = *t;
  return {};
}

// ---- SqliteDB ----

namespace {

// A transaction's connection, pinned to the calling thread for the transaction's statements
// until the transaction ends. The end also closes the cursors those statements left open,
// which would otherwise still step a connection that has gone back to the pool.
class PinScope {
 public:
  PinScope(const SqliteDB* db, Connection* c, bool writes) : pin_(db, c, writes), conn_(c) {}
  ~PinScope() {
    for (SqliteCursor* cursor : conn_->TakeBorrowed()) cursor->TransactionEnded();
  }
  PinScope(const PinScope&) = delete;
  PinScope& operator=(const PinScope&) = delete;

  static Connection* Of(const void* owner, bool* writes) {
    return ThreadPin<Connection>::Of(owner, writes);
  }

 private:
  ThreadPin<Connection> pin_;
  Connection* conn_;
};

// A statement inside a transaction that a failure has already rolled back would run on its
// own, outside it.
Status InTransaction(Connection& c) {
  if (sqlite3_get_autocommit(c.Handle()) != 0) {
    return Fail(ErrorKind::kInternal, "sql: transaction already rolled back by an earlier failure");
  }
  return {};
}

}  // namespace

Connection* SqliteDB::Pinned(bool* writes) const {
  return PinScope::Of(this, writes);
}

// A write waiting for its group, or taking part in one. A waiting caller's lives on its
// stack, which waits until `done`; a later one's (WriteLater) on the heap, owned by the queue
// until its `answer` has been called.
struct SqliteDB::Writer {
  Writer(Context c, std::string_view p, TxnFn f)
      : ctx(std::move(c)),
        prefix(p),
        fn(f),
        deadline(std::chrono::steady_clock::now() + kLockWait) {}
  Writer(Context c, std::string_view p, LaterFn f, WriteDone a)
      : ctx(std::move(c)),
        prefix(p),
        owned(std::move(f)),
        fn(owned),
        answer(std::move(a)),
        deadline(std::chrono::steady_clock::now() + kLockWait) {}
  bool Later() const { return static_cast<bool>(answer); }

  Context ctx;
  std::string_view prefix;
  LaterFn owned;  // a later write's fn, which `fn` refers to
  TxnFn fn;
  WriteDone answer;  // a later write's: told `result`; nobody waits for it
  std::chrono::steady_clock::time_point deadline;
  Status result;
  // These three are guarded by Groups::mu.
  bool taken = false;  // in a group: it can no longer give up, the leader answers for it
  bool done = false;   // result is final
  bool lead = false;   // its turn to lead a group
  CondVar cv;
};

struct SqliteDB::Groups {
  Mutex mu;
  std::deque<Writer*> waiting GUARDED_BY(mu);  // oldest first; a leader's own at the front
  bool leading GUARDED_BY(mu) = false;         // someone leads; while nobody does, nobody waits
  // The store's own thread leads when the writers first in line have no thread of their own
  // and the one that led must return to its caller.
  std::thread thread GUARDED_BY(mu);
  bool thread_leads GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  CondVar thread_wake;
};

namespace {

// Writes committed together at most. A group waits for its slowest write, and a larger one
// gains little once a sync is shared among dozens.
constexpr size_t kMaxGroup = 64;

// A queued writer looks at its context this often: the Context wakes only its own waiters.
constexpr auto kCancelPoll = std::chrono::milliseconds(5);

}  // namespace

SqliteDB::SqliteDB(std::unique_ptr<Pool> pool)
    : DB(Dialect::kSqlite), pool_(std::move(pool)), groups_(std::make_unique<Groups>()) {}

SqliteDB::~SqliteDB() {
  Close();
  std::thread thread;
  {
    MutexLock lock(groups_->mu);
    groups_->stopping = true;
    groups_->thread_wake.Signal();
    thread = std::move(groups_->thread);
  }
  if (thread.joinable()) thread.join();
}

Result<std::unique_ptr<SqliteDB>> SqliteDB::Connect(const Context& ctx, const std::string& path) {
  auto pool = Pool::Create(path);
  if (!pool) return Wrap("open sqlite: ", pool.error());
  // The first connection is opened now, so that a bad path fails start-up.
  auto conn = (*pool)->Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  (*pool)->Release(std::move(*conn));
  std::unique_ptr<SqliteDB> db(new SqliteDB(std::move(*pool)));
  if (auto st = db->Ping(ctx); !st) return Wrap("ping sqlite: ", st.error());
  return db;
}

Result<ExecResult> SqliteDB::Exec(const Context& ctx, std::string_view sql, Params params) {
  if (ctx.Cancelled()) return std::unexpected(CancelledError());
  bool writes = false;
  if (Connection* c = Pinned(&writes)) {
    if (!writes) return Fail(std::string(kWriteInSnapshot));
    if (auto st = InTransaction(*c); !st) return std::unexpected(st.error());
    c->Use(ctx);
    return ExecOn(*c, sql, params);
  }
  auto writer = pool_->BeginWrite(ctx);
  if (!writer) return std::unexpected(writer.error());
  auto out = ExecOn(**writer, sql, params);
  pool_->EndWrite(std::move(*writer));
  return out;
}

Result<ExecResult> SqliteDB::ExecOn(Connection& c, std::string_view sql, Params params) {
  // The text parameters live until the caller returns, which is as long as the statement
  // needs them.
  auto stmt = c.Prepare(sql, params, /*copy_text=*/false);
  if (!stmt) return std::unexpected(stmt.error());
  Result<ExecResult> out;
  for (;;) {
    auto row = c.Step(*stmt);
    if (!row) {
      out = std::unexpected(row.error());
      break;
    }
    if (!*row) {
      out = ExecResult{sqlite3_changes64(c.Handle())};
      break;
    }
  }
  c.Finish(*stmt);
  return out;
}
Result<Rows> SqliteDB::OpenRows(const Context& ctx, std::string_view sql, Params params,
                                bool params_outlive_rows) {
  const bool copy_text = !params_outlive_rows;
  if (ctx.Cancelled()) return std::unexpected(CancelledError());
  bool writes = false;
  Connection* pinned = Pinned(&writes);
  std::unique_ptr<Connection> owned;
  if (pinned != nullptr) {
    if (auto st = InTransaction(*pinned); !st) return std::unexpected(st.error());
    pinned->Use(ctx);
  } else {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return std::unexpected(conn.error());
    owned = std::move(*conn);
  }
  Connection& c = pinned != nullptr ? *pinned : *owned;
  bool cached = false;
  auto stmt = c.Prepare(sql, params, copy_text, &cached);
  if (!stmt) {
    pool_->Release(std::move(owned));
    return std::unexpected(stmt.error());
  }
  if (pinned != nullptr && !writes && !sqlite3_stmt_readonly(*stmt)) {
    c.Finish(*stmt);
    return Fail(std::string(kWriteInSnapshot));
  }
  // The first step is taken here. A cached statement whose schema changed is prepared again
  // by SQLite inside its first step; when that fails (a table or column gone), the failure
  // is the query's, as it would have been had the statement been prepared for this call.
  auto first = c.Step(*stmt);
  if (!first && cached && c.LastStepFailedToPrepare()) {
    c.Finish(*stmt);
    c.Forget(sql);
    stmt = c.Prepare(sql, params, copy_text, nullptr);
    if (!stmt) {
      pool_->Release(std::move(owned));
      return std::unexpected(stmt.error());
    }
    first = c.Step(*stmt);
  }
  auto cursor = std::make_unique<SqliteCursor>(pool_.get(), std::move(owned), &c, *stmt);
  if (!first) {
    // Any other failure of the first step belongs to the iteration, as later ones do.
    cursor->Failed(first.error());
    cursor->Close();
  } else if (*first) {
    cursor->FirstRowPending();
  } else {
    cursor->Close();
  }
  return Rows(std::move(cursor));
}

namespace {

// Ends a transaction whatever its statements did; a failed statement may have ended it
// already (SQLite rolls back by itself on some failures).
void RollbackOn(Connection& c) {
  if (sqlite3_get_autocommit(c.Handle()) != 0) return;
  c.Use(Context::Background());
  sqlite3_exec(c.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace

bool SqliteDB::JoinsTransaction(bool* writes) const {
  return Pinned(writes) != nullptr;
}

Status SqliteDB::WriteAlone(const Context& ctx, std::string_view prefix, TxnFn fn) {
  Writer me(ctx, prefix, fn);
  {
    MutexLock lock(groups_->mu);
    groups_->waiting.push_back(&me);
    if (!groups_->leading) groups_->leading = me.lead = true;
    while (!me.done && !me.lead) {
      if (me.taken) {
        me.cv.Wait(groups_->mu);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (ctx.Cancelled() || now >= me.deadline) {
        auto& w = groups_->waiting;
        w.erase(std::find(w.begin(), w.end(), &me));
        return Wrap(prefix, ctx.Cancelled() ? CancelledError() : BusyError());
      }
      me.cv.WaitUntil(groups_->mu, std::min(me.deadline, now + kCancelPoll));
    }
    if (me.done) return std::move(me.result);
  }
  Lead(&me);
  return std::move(me.result);
}

void SqliteDB::WriteLaterAlone(const Context& ctx, std::string_view prefix, LaterFn fn,
                               WriteDone done) {
  auto* me = new Writer(ctx, prefix, std::move(fn), std::move(done));
  {
    MutexLock lock(groups_->mu);
    groups_->waiting.push_back(me);
    if (groups_->leading) return;  // the leader takes it into a group
    groups_->leading = true;
  }
  // Nobody leads: this thread does, at once, for the group of its own write; the caller's
  // reply must not wait for the groups after it.
  Lead(me);
}

void SqliteDB::Lead(Writer* me) {
  for (;;) {
    std::vector<Writer*> group;
    std::vector<Writer*> answered;  // later writes ended by this round
    // The oldest writer's wait is the lock's: this thread's own, else the first in line's.
    Writer* first = me;
    if (first == nullptr) {
      MutexLock lock(groups_->mu);
      if (groups_->waiting.empty()) {
        groups_->leading = false;
        return;
      }
      first = groups_->waiting.front();
    }
    // Copied: a waiting writer that gives up takes its own away.
    const Context wait_ctx = first->ctx;
    const auto deadline = first->deadline;
    Status failed;
    auto writer = pool_->BeginWrite(wait_ctx, deadline);
    if (!writer) {
      failed = std::unexpected(writer.error());
    } else {
      Connection& c = **writer;
      // The lock first, then the group: writers queued meanwhile may still give up, and so
      // may the one whose wait it is.
      c.Use(wait_ctx);
      auto begun = ExecOn(c, "BEGIN IMMEDIATE", {});
      c.Use(Context::Background());
      if (!begun) {
        failed = std::unexpected(begun.error());
      } else {
        std::vector<Writer*> run;
        {
          MutexLock lock(groups_->mu);
          auto& w = groups_->waiting;
          const auto now = std::chrono::steady_clock::now();
          while (!w.empty() && group.size() < kMaxGroup) {
            Writer* g = w.front();
            w.pop_front();
            g->taken = true;
            group.push_back(g);
            // A later write has nobody to give up for it while it waits: it does so here.
            if (g->Later() && (g->ctx.Cancelled() || now >= g->deadline)) {
              g->result = Wrap(g->prefix, g->ctx.Cancelled() ? CancelledError() : BusyError());
            } else {
              run.push_back(g);
            }
          }
        }
        if (run.empty()) {
          RollbackOn(c);
        } else {
          RunGroup(c, run);
        }
      }
      pool_->EndWrite(std::move(*writer));
    }
    bool go_on = false;
    {
      MutexLock lock(groups_->mu);
      auto& w = groups_->waiting;
      if (group.empty() && !failed) {
        // The lock could not be had within the first writer's wait: that write fails, unless
        // it gave up meanwhile (only a waiting caller can).
        if (auto it = std::find(w.begin(), w.end(), first); it != w.end()) {
          w.erase(it);
          first->result = Wrap(first->prefix, failed.error());
          group.push_back(first);
        }
      }
      // Under the lock: once it is released, a waiter may return and take its Writer with it.
      // A later write is deleted once answered: `me` may be gone from then on.
      for (Writer* g : group) {
        g->done = true;
        if (g->Later()) {
          answered.push_back(g);
        } else if (g != me) {
          g->cv.Signal();
        }
      }
      if (w.empty()) {
        groups_->leading = false;
      } else if (!w.front()->Later()) {
        w.front()->lead = true;
        w.front()->cv.Signal();
      } else if (me == nullptr) {
        go_on = true;  // the store's own thread: nobody waits for it
      } else {
        groups_->thread_leads = true;
        if (!groups_->thread.joinable()) {
          groups_->thread = std::thread([this] { RunThread(); });
        } else {
          groups_->thread_wake.Signal();
        }
      }
    }
    // The answers go out together, outside the lock, with nothing of the turn held.
    for (Writer* a : answered) {
      a->answer(std::move(a->result));
      delete a;
    }
    if (!go_on) return;
  }
}

void SqliteDB::RunThread() {
  for (;;) {
    {
      MutexLock lock(groups_->mu);
      while (!groups_->thread_leads && !groups_->stopping) groups_->thread_wake.Wait(groups_->mu);
      // Writes handed to it are led to their end even when the store closes: they then fail.
      if (!groups_->thread_leads) return;
      groups_->thread_leads = false;
    }
    Lead(nullptr);
  }
}

ChainHead* SqliteDB::TrailHead() const {
  return ThreadPin<ChainHead>::Of(this, nullptr);
}

void SqliteDB::RunGroup(Connection& c, std::vector<Writer*>& group) {
  const bool alone = group.size() == 1;
  std::deque<Writer*> todo(group.begin(), group.end());
  std::vector<Writer*> ran;  // succeeded in the transaction now open
  const PinScope pin(this, &c, /*writes=*/true);
  // The trail's last entry as the open transaction has it: the writes run one after another
  // holding the lock, and each appends after the one before.
  ChainHead head;
  const ThreadPin<ChainHead> trail(this, &head, /*writes=*/true);
  auto in_transaction = [&] { return sqlite3_get_autocommit(c.Handle()) == 0; };
  // The group's own statements run to their end whatever becomes of a writer's context.
  auto run = [&](std::string_view sql) {
    c.Use(Context::Background());
    return ExecOn(c, sql, {});
  };
  // What ran before in a transaction that a failure rolled back is gone: it runs again.
  auto lost = [&] {
    RollbackOn(c);
    head = {};
    todo.insert(todo.begin(), ran.begin(), ran.end());
    ran.clear();
  };
  while (!todo.empty()) {
    Writer* w = todo.front();
    todo.pop_front();
    if (!in_transaction()) {
      if (auto begun = run("BEGIN IMMEDIATE"); !begun) {
        w->result = Wrap(w->prefix, begun.error());
        for (Writer* rest : todo) rest->result = Wrap(rest->prefix, begun.error());
        return;
      }
    }
    if (w->ctx.Cancelled()) {
      w->result = Wrap(w->prefix, CancelledError());
      continue;
    }
    if (!alone) {
      if (auto saved = run("SAVEPOINT w"); !saved) {
        w->result = Wrap(w->prefix, saved.error());
        lost();
        continue;
      }
    }
    const ChainHead head_before = head;
    Status st;
    // Whatever a write does, the others of its group must still get their answers.
    try {
      st = w->fn();
    } catch (const std::exception& e) {
      st = Fail(std::string("write failed: ") + e.what());
    }
    if (!in_transaction()) {
      // A failure of the store (I/O, full disk, an interrupted write) ended the transaction.
      w->result = st ? Wrap(w->prefix, c.LastFailure()) : std::move(st);
      lost();
      continue;
    }
    if (!st) {
      w->result = std::move(st);
      // What it appended to the trail is rolled back with it.
      head = head_before;
      if (alone) {
        RollbackOn(c);
      } else if (!run("ROLLBACK TO w") || !run("RELEASE w")) {
        lost();
      }
      continue;
    }
    if (!alone) {
      if (auto released = run("RELEASE w"); !released) {
        w->result = Wrap(w->prefix, released.error());
        lost();
        continue;
      }
    }
    w->result = {};
    ran.push_back(w);
  }
  if (!in_transaction()) return;
  if (ran.empty()) {
    RollbackOn(c);
    return;
  }
  // No write of the group is answered before this returns: then all of them are durable.
  if (auto committed = run("COMMIT"); !committed) {
    for (Writer* w : ran) w->result = Wrap(w->prefix, committed.error());
  } else {
    group_commits_.fetch_add(1, std::memory_order_relaxed);
  }
  RollbackOn(c);
}

Status SqliteDB::SnapshotAlone(const Context& ctx, TxnFn fn) {
  // Without a connection for the snapshot fn runs as it would outside one, so that its
  // statements report the failure (a closed store) as they always do.
  auto conn = pool_->Acquire(ctx);
  if (!conn) return fn();
  Connection& c = **conn;
  c.Use(Context::Background());
  // BEGIN takes no lock; the snapshot is fixed by the first read and held to the COMMIT.
  if (auto begun = ExecOn(c, "BEGIN", {}); !begun) {
    pool_->Release(std::move(*conn));
    return fn();
  }
  Status out;
  {
    const PinScope pin(this, &c, /*writes=*/false);
    out = fn();
  }
  // The reads are complete whatever the COMMIT of a read-only transaction reports.
  c.Use(Context::Background());
  (void)ExecOn(c, "COMMIT", {});
  RollbackOn(c);
  pool_->Release(std::move(*conn));
  return out;
}

Status SqliteDB::Ping(const Context& ctx) {
  if (ctx.Cancelled()) return std::unexpected(CancelledError());
  auto conn = pool_->Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto r = ExecOn(**conn, "select 1", {});
  pool_->Release(std::move(*conn));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<Status> SqliteDB::TryPing(const Context& ctx) {
  if (ctx.Cancelled()) return std::unexpected(CancelledError());
  // Each I/O thread pings the connection it pinged last while that one is idle: a
  // connection that moves between cores on every ping drags its memory along.
  thread_local const Connection* last = nullptr;
  auto conn = pool_->AcquireIdle(ctx, last);
  if (!conn) return std::unexpected(conn.error());
  if (!*conn) return std::nullopt;
  last = conn->get();
  auto r = ExecOn(**conn, "select 1", {});
  pool_->Release(std::move(*conn));
  if (!r) return std::unexpected(r.error());
  return Status{};
}

void SqliteDB::Close() {
  if (pool_) pool_->Close();
}

size_t SqliteDB::OpenConnections() const {
  return pool_->OpenCount();
}

namespace {

DB::Figures FiguresOf(const Pool::Figures& p) {
  DB::Figures f;
  f.idle = p.idle;
  f.busy = p.open > p.idle ? p.open - p.idle : 0;
  f.writers_waiting = p.writers.waiting;
  f.write_waits = p.writers.waits;
  f.write_wait_seconds = double(p.writers.wait_nanos) / 1e9;
  f.commits = p.writers.turns;
  return f;
}

}  // namespace

DB::Figures SqliteDB::Stats() const {
  return FiguresOf(pool_->Stats());
}

void SqliteDB::WriteMetrics(metrics::Exposition& out) const {
  const auto p = pool_->Stats();
  WriteFigures(out, FiguresOf(p), GroupCommits());
  if (p.wal_bytes >= 0) {
    out.Family("ledvar_store_wal_bytes", "gauge", "Size of the store's write-ahead log file.");
    out.Sample("ledvar_store_wal_bytes", uint64_t(p.wal_bytes));
  }
}

}  // namespace ledvar::database
