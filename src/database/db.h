// The store behind the repositories: positional parameters, row cursors and single-row reads,
// with transactions that repositories join without knowing it. Two stores implement it: an
// embedded SQLite file (SqliteDB, the default) and a PostgreSQL server shared by several
// instances (PostgresDB).
//
// Statements are written once, with "?" (or "?N") placeholders, for both stores; the few
// whose text differs are written side by side as a DialectSql and chosen with DB::Sql().
//
// Every call takes the caller's Context. A call whose context is cancelled before or while
// its statement runs, or while it waits for a lock, fails with "context canceled".
// Failures carry the store's own texts, which reach clients inside error replies, and
// these common ones: "sql: no rows in result set",
// "sql: Scan error on column index N, name \"c\": ...".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/metrics/exposition.h"
#include "platform/rfc3339.h"

namespace ledvar::database {

struct ChainHead;  // the audit trail's last entry (audit_repo.h)

inline constexpr std::string_view kNoRows = "sql: no rows in result set";
inline constexpr std::string_view kWriteInSnapshot = "sql: write inside a read snapshot";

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

// A statement that must report a new row's id returns it (INSERT ... RETURNING id, run
// with QueryRow): the stores keep no last insert id alike.
struct ExecResult {
  int64_t rows_affected = 0;  // rows changed by this statement
};

// A statement whose text differs between the stores, both written side by side.
struct DialectSql {
  std::string_view sqlite;
  std::string_view postgres;
};

enum class Dialect { kSqlite, kPostgres };

// Where Rows::Scan puts one column.
struct Field {
  enum class Type { kInt, kReal, kText, kBool, kTime };
  Type type;
  void* out;
};
inline Field FieldOf(int64_t& v) {
  return {Field::Type::kInt, &v};
}
inline Field FieldOf(double& v) {
  return {Field::Type::kReal, &v};
}
inline Field FieldOf(std::string& v) {
  return {Field::Type::kText, &v};
}
inline Field FieldOf(bool& v) {
  return {Field::Type::kBool, &v};
}
inline Field FieldOf(TimePoint& v) {
  return {Field::Type::kTime, &v};
}

// One store's open result behind Rows. Implementations hold what the result needs (a
// connection, a statement) until Close(), and Close() may be called more than once.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual bool Next() = 0;
  virtual ledvar::Status Status() const = 0;
  // The current row's columns, from the first, into `fields`; the checks and texts of
  // Rows::Scan.
  virtual ledvar::Status ScanRow(std::span<const Field> fields) = 0;
  virtual void Close() = 0;
};

// The texts every cursor gives for a misused scan.
ledvar::Status ScanCalledWithoutRow(bool closed);
ledvar::Status ScanArity(size_t columns, size_t fields);
// "sql: Scan error on column index N, name \"c\": <inner>".
ledvar::Status ScanError(int col, std::string_view name, std::string_view inner);

// A row cursor. It holds its connection until it is closed or destroyed, on every path.
//   auto rows = db.Query(ctx, sql, {...});
//   if (!rows) return Wrap("list budgets: ", rows.error());
//   while (rows->Next()) { if (auto s = rows->Scan(a, b); !s) return s; }
//   if (auto s = rows->status(); !s) return s;
class Rows {
 public:
  explicit Rows(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& o) noexcept {
    if (this != &o) {
      Close();
      cursor_ = std::move(o.cursor_);
    }
    return *this;
  }
  ~Rows() { Close(); }

  // Steps to the next row. False at the end or on a failure; Status() tells which.
  bool Next() { return cursor_ && cursor_->Next(); }
  // The failure that ended the iteration, if any.
  ledvar::Status Status() const { return cursor_ ? cursor_->Status() : ledvar::Status{}; }

  // Reads the current row's columns, from the first, into the given fields. Supported field
  // types: int64_t, double, std::string, bool (integer 1 is true), TimePoint (either stored
  // timestamp form). A value that cannot be converted gives the Scan error text.
  template <class... T>
  ledvar::Status Scan(T&... out) {
    if (!cursor_) return ScanCalledWithoutRow(/*closed=*/true);
    const std::array<Field, sizeof...(T)> fields{FieldOf(out)...};
    return cursor_->ScanRow(fields);
  }

  // Returns the connection to the pool. Safe to call more than once.
  void Close() {
    if (cursor_) cursor_->Close();
  }

 private:
  std::unique_ptr<Cursor> cursor_;
};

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

class DB {
 public:
  virtual ~DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Dialect GetDialect() const { return dialect_; }
  // This store's text of a statement written for both.
  std::string_view Sql(const DialectSql& s) const {
    return dialect_ == Dialect::kSqlite ? s.sqlite : s.postgres;
  }

  // Runs one statement with positional parameters, as a write. Alone, it commits by itself
  // (it may be a statement no transaction can hold, as VACUUM); inside a transaction it is
  // part of it. Repository writes go through Write() instead, so that they commit together
  // with the writes waiting beside them.
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Params params = {}) = 0;

  // Runs a query; the cursor keeps its connection until closed. A writing statement run
  // this way (INSERT ... RETURNING) also keeps the process's write turn until then.
  Result<Rows> Query(const Context& ctx, std::string_view sql, Params params = {}) {
    // The cursor may read on after this call returns, when the caller's values are gone.
    return OpenRows(ctx, sql, params, /*params_outlive_rows=*/false);
  }

  // Runs a query and reads its first row into `out`; no row gives kNoRows.
  template <class... T>
  Status QueryRow(const Context& ctx, std::string_view sql, Params params, T&... out) {
    // The row is read before this call returns, so the parameters need no copy.
    auto rows = OpenRows(ctx, sql, params, /*params_outlive_rows=*/true);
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
  // its own statements. Cursors opened inside must be closed before fn returns.
  //
  // WriteTransaction: runs fn as one all-or-nothing write and returns once its COMMIT is
  // durable. fn may run on another thread than the caller's, while the caller waits (a
  // store may commit the writes waiting at one moment together), and must not rely on the
  // caller's thread.
  //
  // fn may run more than once. When the transaction it ran in is lost before its COMMIT
  // through no failure of its own (another write committed with it ended the transaction),
  // nothing of that run stays stored and fn runs again from its start in a new one; the
  // caller is answered by the run that committed. So fn keeps nothing outside the
  // transaction that a second run would add to: what it reports (counts, rows read back)
  // it assigns afresh in each run, never accumulates across runs. Then the same call gives
  // the same reply on every store, whether or not its store grouped it. Outcomes:
  //   - fn fails: everything it wrote is rolled back and its failure returned;
  //   - the write cannot start within the 5000 ms lock wait: the busy text; the context
  //     ends while waiting: "context canceled" (fn not run);
  //   - the COMMIT fails: its failure (the store's text), and nothing of fn stays written;
  //   - otherwise success, durable.
  // A context already cancelled runs fn outside any transaction, where its first statement
  // fails as it would anywhere. Called inside another transaction of this DB on the same
  // thread, fn simply runs as part of the outer one.
  Status WriteTransaction(const Context& ctx, TxnFn fn) { return Write(ctx, "", fn); }

  // WriteTransaction for one repository operation whose write statement reports its
  // failures as "<prefix><store text>": the failures that are not fn's own (the turn, the
  // COMMIT) read the same way.
  Status Write(const Context& ctx, std::string_view prefix, TxnFn fn);

  // A write that owns what it uses, for WriteLater(); it may run more than once, as fn above.
  using LaterFn = std::move_only_function<Status()>;
  // Told the outcome of a WriteLater().
  using WriteDone = std::move_only_function<void(Status)>;

  // Write() without waiting for it: fn runs as Write() would run it and `done` gets what
  // Write() would return, once that is final (a success once its COMMIT is durable), so that
  // the caller's thread need not wait for the commit of its group. Both may run before this
  // returns, on the calling thread, or later on another thread; `done` runs once, after fn's
  // last run, and must not block. `prefix` must outlive the write (a literal). A store that
  // cannot write so runs the write here, as Write(), and calls `done` before returning.
  void WriteLater(const Context& ctx, std::string_view prefix, LaterFn fn, WriteDone done);

  // Runs fn inside a transaction of reads only on one connection, so that all its queries
  // see the store at one moment; it waits for no writer and holds none up. A write inside
  // fails (SQLite: "sql: write inside a read snapshot"). Inside a transaction on the same
  // thread, fn runs as part of it. When no connection can be had for the snapshot, fn runs
  // without one, its statements failing as they would outside. Returns fn's result.
  Status ReadSnapshot(const Context& ctx, TxnFn fn);

  // The audit trail's last entry as the write transaction that the calling thread runs
  // inside sees it, where the store keeps it for the trail: one transaction holding a group
  // of writes, whose first entry reads it and every entry keeps it, and which the store puts
  // back when a write of the group is rolled back. Null where the store keeps none.
  virtual ChainHead* TrailHead() const { return nullptr; }

  // Asks the store whether it serves, on a connection of the pool: SQLite runs "select 1";
  // PostgreSQL asks whether the session takes writes, within a bound of its own.
  virtual Status Ping(const Context& ctx) = 0;
  // Ping() without waiting, for a caller that must not block (an I/O thread): nullopt,
  // having done nothing, when the ping could wait (SQLite: no connection is idle, so one
  // would have to be opened; PostgreSQL: always, as a ping is a network round trip).
  virtual std::optional<Status> TryPing(const Context& ctx) = 0;

  // Closes every idle connection; connections still lent out close when returned. Later
  // calls fail with "sql: database is closed".
  virtual void Close() = 0;

  // Connections open now, idle or lent out (for tests and diagnostics).
  virtual size_t OpenConnections() const = 0;

  // The figures every store keeps.
  struct Figures {
    size_t idle = 0;             // connections in the pool, free
    size_t busy = 0;             // connections lent out
    size_t writers_waiting = 0;  // writers waiting for their turn now
    uint64_t write_waits = 0;    // writers that had to wait, since the start
    double write_wait_seconds = 0;
    uint64_t commits = 0;  // write turns ended, each with its commit
  };
  virtual Figures Stats() const = 0;

  // The store's part of the metrics reply: the figures above and its group commits
  // (WriteFigures), then any of its own.
  virtual void WriteMetrics(metrics::Exposition& out) const = 0;

 protected:
  explicit DB(Dialect dialect) : dialect_(dialect) {}
  // Writes the figures every store gives, from ledvar_store_connections to
  // ledvar_store_group_commits_total: COMMITs that ended a group of writes (a store whose
  // server groups them where this process cannot count them gives 0).
  static void WriteFigures(metrics::Exposition& out, const Figures& f, uint64_t group_commits);
  // Opens a cursor; `params_outlive_rows` says that the caller's text parameters live until
  // the cursor is closed, so that they need no copy.
  virtual Result<Rows> OpenRows(const Context& ctx, std::string_view sql, Params params,
                                bool params_outlive_rows) = 0;
  // Whether the calling thread runs inside a transaction of this DB, and whether it may
  // write.
  virtual bool JoinsTransaction(bool* writes) const = 0;
  // Write() and ReadSnapshot() outside any transaction of this DB, with a context that has
  // not ended: the store's own transaction around fn.
  virtual Status WriteAlone(const Context& ctx, std::string_view prefix, TxnFn fn) = 0;
  virtual Status SnapshotAlone(const Context& ctx, TxnFn fn) = 0;
  // WriteLater() outside any transaction, with a context that has not ended; `prefix`
  // outlives the write. By default the write runs here, as WriteAlone().
  virtual void WriteLaterAlone(const Context& ctx, std::string_view prefix, LaterFn fn,
                               WriteDone done) {
    done(WriteAlone(ctx, prefix, fn));
  }

 private:
  const Dialect dialect_;
};

}  // namespace ledvar::database
