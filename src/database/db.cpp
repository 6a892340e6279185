/*
 * Decides whether work joins a transaction already under way or gets one of its own, and stamps
 * the request's trace around the work that runs alone. Joined work runs directly inside the outer
 * transaction, so its outcome depends on how that one ends. The rest builds the error texts for
 * scanning rows and writes the store's metrics.
 */
#include "database/db.h"

#include <string>

#include "platform/strconv.h"
#include "platform/trace.h"

namespace ledvar::database {

Status DB::Write(const Context& ctx, std::string_view prefix, TxnFn fn) {
  bool writes = false;
  if (JoinsTransaction(&writes)) {
    // A read snapshot cannot turn into a write, so the call fails before fn has run.
    if (!writes) return Fail(std::string(kWriteInSnapshot));
    return fn();
  }
  // A cancelled context does not queue for a turn; as in ReadSnapshot, fn's own statements report
  // the failure.
  if (ctx.Cancelled()) return fn();
  trace::Stamp(trace::Mark::kWriteQueued);
  auto written = WriteAlone(ctx, prefix, fn);
  trace::Stamp(trace::Mark::kStoreDone);
  return written;
}

void DB::WriteLater(const Context& ctx, std::string_view prefix, LaterFn fn, WriteDone done) {
  bool writes = false;
  // In these cases the write runs at once on the calling thread, and `done` is called before this
  // function returns. Callers must not count on it coming later.
  if (JoinsTransaction(&writes) || ctx.Cancelled()) return done(Write(ctx, prefix, fn));
  trace::Stamp(trace::Mark::kWriteQueued);
  // The request's trace, stamped by whichever thread ends the write: the one the request's
  // reply is handed to next.
  trace::Trace* traced = trace::Current();
  if (traced == nullptr) return WriteLaterAlone(ctx, prefix, std::move(fn), std::move(done));
  // The trace is captured as a plain pointer, so it has to live until the write ends. It is
  // stamped before `done`, which passes the result on.
  WriteLaterAlone(ctx, prefix, std::move(fn), [traced, done = std::move(done)](Status st) mutable {
    traced->Stamp(trace::Mark::kStoreDone);
    done(std::move(st));
  });
}

Status DB::ReadSnapshot(const Context& ctx, TxnFn fn) {
  // Either kind of transaction can serve reads, so there is no need to ask whether the outer one
  // writes.
  if (JoinsTransaction(nullptr)) return fn();
  // Without a connection for the snapshot fn runs as it would outside one, so that its
  // statements report the failure (a cancelled context here) as they always do.
  if (ctx.Cancelled()) return fn();
  auto read = SnapshotAlone(ctx, fn);
  trace::Stamp(trace::Mark::kStoreDone);
  return read;
}

Status ScanCalledWithoutRow(bool closed) {
  return Fail(closed ? "sql: Rows are closed" : "sql: Scan called without calling Next");
}

// A row of 3 columns scanned into 2 fields gives "sql: expected 3 destination arguments in Scan,
// not 2".
Status ScanArity(size_t columns, size_t fields) {
  return Fail("sql: expected " + std::to_string(columns) + " destination arguments in Scan, not " +
              std::to_string(fields));
}

// Each family is declared just before its samples, and the name must be the same in both calls.
void DB::WriteFigures(metrics::Exposition& out, const Figures& f, uint64_t group_commits) {
  out.Family("ledvar_store_connections", "gauge", "Store connections open, by state.");
  out.Sample("ledvar_store_connections", {{"state", "idle"}}, uint64_t(f.idle));
  out.Sample("ledvar_store_connections", {{"state", "busy"}}, uint64_t(f.busy));
  out.Family("ledvar_store_writers_waiting", "gauge", "Writes waiting for their turn now.");
  out.Sample("ledvar_store_writers_waiting", uint64_t(f.writers_waiting));
  out.Family("ledvar_store_write_waits_total", "counter", "Writes that had to wait for a turn.");
  out.Sample("ledvar_store_write_waits_total", f.write_waits);
  out.Family("ledvar_store_write_wait_seconds_total", "counter",
             "Time writes spent waiting for their turn.");
  out.Sample("ledvar_store_write_wait_seconds_total", f.write_wait_seconds);
  out.Family("ledvar_store_commits_total", "counter", "Write transactions ended.");
  out.Sample("ledvar_store_commits_total", f.commits);
  out.Family("ledvar_store_group_commits_total", "counter",
             "COMMITs that ended a group of writes waiting at the same moment.");
  out.Sample("ledvar_store_group_commits_total", group_commits);
}

Status ScanError(int col, std::string_view name, std::string_view inner) {
  return Fail("sql: Scan error on column index " + std::to_string(col) + ", name " +
              strconv::Quote(name) + ": " + std::string(inner));
}

}  // namespace ledvar::database
