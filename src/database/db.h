// The one shared store handle: a pool of SQLite connections on one file.
//
// Every call takes the caller's Context. A call whose context is cancelled before or while
// its statement runs, or while it waits for a lock, fails with "context canceled".
// Failures carry the texts that reach clients inside error replies:
//   "<sqlite3_errstr>: <sqlite3_errmsg> (<extended code>)[ (SQLITE_BUSY)]",
//   "sql: no rows in result set", "sql: Scan error on column index N, name \"c\": ...".
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/rfc3339.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_mutex;

namespace ledvar::database {

inline constexpr std::string_view kNoRows = "sql: no rows in result set";

// A positional statement parameter: a 64-bit integer, a double or UTF-8 text. Text is bound
// as text even when empty, never as NULL. The text must outlive the call.
class Param {
 public:
  enum class Kind { kInt, kReal, kText };
  Param(int v) : kind_(Kind::kInt), i_(v) {}
  Param(int64_t v) : kind_(Kind::kInt), i_(v) {}
  Param(double v) : kind_(Kind::kReal), d_(v) {}
  Param(std::string_view v) : kind_(Kind::kText), s_(v) {}
  Param(const std::string& v) : kind_(Kind::kText), s_(v) {}
  Param(const char* v) : kind_(Kind::kText), s_(v) {}

  Kind GetKind() const { return kind_; }
  int64_t AsInt() const { return i_; }
  double AsReal() const { return d_; }
  std::string_view AsText() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

using Params = std::initializer_list<Param>;

struct ExecResult {
  int64_t last_insert_id = 0;  // the connection's last insert row id after the statement
  int64_t rows_affected = 0;   // rows changed by this statement
};

class Connection;  // one pooled SQLite connection (internal)
class Pool;

// A borrowed callable for DB::WriteTransaction and DB::ReadSnapshot; it refers to the
// caller's function object, which lives until the call returns.
class TxnFn {
 public:
  // Implicit, for a lambda at every call; the constraint leaves copies and moves alone.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TxnFn>)
      TxnFn(F&& f)  // NOLINT(google-explicit-constructor,bugprone-forwarding-reference-overload)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o) { return (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}
  ledvar::Status operator()() const { return call_(obj_); }

 private:
  void* obj_;
  ledvar::Status (*call_)(void*);
};

// Holds a statement's connection mutex for a run of SQLite calls on one thread. Every call
// takes that (recursive) mutex for itself; inside a hold it does so without an atomic
// operation, which over the columns of thousands of rows is a good part of a report.
class Hold {
 public:
  explicit Hold(sqlite3* db);
  explicit Hold(sqlite3_stmt* stmt);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  ::sqlite3_mutex* mu_;
};

// A row cursor. It holds its connection until it is closed or destroyed, on every path.
//   auto rows = db.Query(ctx, sql, {...});
//   if (!rows) return Wrap("list budgets: ", rows.error());
//   while (rows->Next()) { if (auto s = rows->Scan(a, b); !s) return s; }
//   if (auto s = rows->status(); !s) return s;
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row. False at the end or on a failure; Status() tells which.
  bool Next();
  // The failure that ended the iteration, if any.
  ledvar::Status Status() const;

  // Reads the current row's columns, from the first, into the given fields. Supported field
  // types: int64_t, double, std::string, bool (integer 1 is true), TimePoint (either stored
  // timestamp form). A value that cannot be converted gives the Scan error text.
  template <class... T>
  ledvar::Status Scan(T&... out) {
    if (auto st = CheckScan(sizeof...(T)); !st) return st;
    const Hold hold(stmt_);
    int col = 0;
    ledvar::Status st;
    (void)((st = ScanColumn(col++, out)).has_value() && ...);
    return st;
  }

  // Returns the connection to the pool. Safe to call more than once.
  void Close();

 private:
  friend class DB;
  Rows(Pool* pool, std::unique_ptr<Connection> owned, Connection* conn, sqlite3_stmt* stmt);

  // A current row, and as many fields as it has columns.
  ledvar::Status CheckScan(size_t fields) const;
  // Under Scan()'s Hold.
  ledvar::Status ScanColumn(int col, int64_t& out);
  ledvar::Status ScanColumn(int col, double& out);
  ledvar::Status ScanColumn(int col, std::string& out);
  ledvar::Status ScanColumn(int col, bool& out);
  ledvar::Status ScanColumn(int col, TimePoint& out);

  Pool* pool_ = nullptr;
  // The connection; owned_ holds it when the cursor lent it from the pool, and is null
  // when it is a transaction's connection, which outlives the cursor.
  std::unique_ptr<Connection> owned_;
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;  // the connection's cached statement, stepped by Next()
  bool on_row_ = false;
  // The query already took its first step (see DB::OpenRows): Next() hands out that row
  // without stepping again.
  bool first_row_pending_ = false;
  ledvar::Status status_;
};

class DB {
 public:
  // Opens the pool on `path` (first connection opened, configured and pinged). The lock
  // waits of that connection's settings and the ping end with "context canceled" when `ctx`
  // ends; the entry passes a context that never does, so its start-up runs to the end.
  // Failures: "open sqlite: %w", "pragma %q: %w", "ping sqlite: %w".
  static Result<std::unique_ptr<DB>> Connect(const Context& ctx, const std::string& path);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs one statement with positional parameters, as a write: it first waits its turn
  // among the process's writers (in order of arrival, within the 5000 ms lock wait). Alone,
  // it commits by itself (it may be a statement no transaction can hold, as VACUUM); inside
  // a transaction it is part of it. Repository writes go through Write() instead, so that
  // they commit together with the writes waiting beside them.
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Params params = {});

  // Runs a query; the cursor keeps its connection until closed. A writing statement run
  // this way (INSERT ... RETURNING) also keeps the process's write turn until then.
  Result<Rows> Query(const Context& ctx, std::string_view sql, Params params = {});

  // Runs a query and reads its first row into `out`; no row gives kNoRows.
  template <class... T>
  Status QueryRow(const Context& ctx, std::string_view sql, Params params, T&... out) {
    // The row is read before this call returns, so the parameters need no copy.
    auto rows = OpenRows(ctx, sql, params, /*copy_text=*/false);
    if (!rows) return std::unexpected(rows.error());
    if (!rows->Next()) {
      if (auto st = rows->Status(); !st) return st;
      return Fail(ErrorKind::kNotFound, std::string(kNoRows));
    }
    return rows->Scan(out...);
  }

  // Transactions. Inside fn, every Exec, Query and QueryRow of this DB made on the calling
  // thread runs on the transaction's one connection, so that repositories take part in a
  // transaction without knowing it; each call still takes its own Context, which cancels
  // its own statements. Cursors opened inside must be closed before fn returns, and one
  // statement text serves one open cursor at a time.
  //
  // WriteTransaction: runs fn as one all-or-nothing write: on a connection that holds the
  // process's write turn, inside a transaction, and returns once the COMMIT holding it is on
  // the disk. Writers that wait for the turn at the same moment commit together: the one
  // whose turn it is runs its own fn and those of the writers queued behind it (a bounded
  // group, in order of arrival), each in its own savepoint, and commits them at once; so fn
  // may run on another thread than the caller's, while the caller waits, and must not rely
  // on the caller's thread. Outcomes:
  //   - fn fails: everything it wrote is rolled back and its failure returned; the other
  //     writes of the group are not affected;
  //   - the turn does not come within the 5000 ms lock wait: the busy text; the context
  //     ends while waiting: "context canceled" (fn not run);
  //   - the COMMIT fails: its failure (the store's text), and nothing of fn stays written;
  //   - otherwise success, durable.
  // A context already cancelled runs fn outside any transaction, where its first statement
  // fails as it would anywhere. Called inside another transaction of this DB on the same
  // thread, fn simply runs as part of the outer one (the outer fn decides what a failure
  // undoes).
  Status WriteTransaction(const Context& ctx, TxnFn fn);

  // WriteTransaction for one repository operation whose write statement reports its
  // failures as "<prefix><store text>": the failures that are not fn's own (the turn, the
  // COMMIT) read the same way.
  Status Write(const Context& ctx, std::string_view prefix, TxnFn fn);

  // ReadSnapshot: runs fn inside BEGIN ... COMMIT of reads only on one connection, so that
  // all its queries see the store at one moment; it waits for no writer and holds none up.
  // A write inside fails with "sql: write inside a read snapshot". Inside a transaction on
  // the same thread, fn runs as part of it. When no connection can be had for the
  // snapshot, fn runs without one, its statements failing as they would outside. Returns
  // fn's result.
  Status ReadSnapshot(const Context& ctx, TxnFn fn);

  // Runs "select 1" on a connection of the pool.
  Status Ping(const Context& ctx);
  // Ping() on a connection idle in the pool; nullopt, having done nothing, when none is and
  // a ping would have to open one. It never waits: "select 1" reads no table, so it takes
  // no lock that another connection could hold.
  std::optional<Status> TryPing(const Context& ctx);

  // Closes every idle connection; connections still lent out close when returned. Later
  // calls fail with "sql: database is closed".
  void Close();

  // Connections open now, idle or lent out (for tests and diagnostics).
  size_t OpenConnections() const;

  // Group commits made so far: each is one COMMIT holding one or more writes.
  uint64_t GroupCommits() const { return group_commits_.load(std::memory_order_relaxed); }

  // The store's figures for the metrics reply.
  struct Figures {
    size_t idle = 0;             // connections in the pool, free
    size_t busy = 0;             // connections lent out
    size_t writers_waiting = 0;  // writers waiting for their turn now
    uint64_t write_waits = 0;    // writers that had to wait, since the start
    double write_wait_seconds = 0;
    uint64_t commits = 0;        // write turns ended, each with its commit
    uint64_t group_commits = 0;  // COMMITs of groups of writes
    int64_t wal_bytes = -1;      // -1 when the -wal file cannot be read
  };
  Figures Stats() const;

 private:
  struct Writer;  // a write waiting for, or taking part in, a group commit
  struct Groups;  // the writers waiting, and whether one is leading a group

  explicit DB(std::unique_ptr<Pool> pool);
  // Leads groups from `me`'s turn until `me` is done.
  void Lead(Writer& me);
  // Runs one group on the connection holding the turn and commits it.
  void RunGroup(Connection& c, std::vector<Writer*>& group);
  Result<Rows> OpenRows(const Context& ctx, std::string_view sql, Params params, bool copy_text);
  // The connection of the transaction this thread runs inside on this DB, if any, and
  // whether it may write.
  Connection* Pinned(bool* writes) const;
  static Result<ExecResult> ExecOn(Connection& c, std::string_view sql, Params params);
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Groups> groups_;
  std::atomic<uint64_t> group_commits_{0};
};

}  // namespace ledvar::database
