// The embedded store: a pool of SQLite connections on one file.
//
// Failures carry SQLite's texts:
//   "<sqlite3_errstr>: <sqlite3_errmsg> (<extended code>)[ (SQLITE_BUSY)]".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "platform/context.h"
#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ledvar::database {

class Connection;  // one pooled SQLite connection (internal)
class Pool;

class SqliteDB final : public DB {
 public:
  // Opens the pool on `path` (first connection opened, configured and pinged). The lock
  // waits of that connection's settings and the ping end with "context canceled" when `ctx`
  // ends; the entry passes a context that never does, so its start-up runs to the end.
  // Failures: "open sqlite: " + the store's text, "pragma \"PRAGMA journal_mode=WAL;\": " + the
  // store's text, "ping sqlite: " + the store's text.
  static Result<std::unique_ptr<SqliteDB>> Connect(const Context& ctx, const std::string& path);

  ~SqliteDB() override;

  // A write first waits its turn among the process's writers (in order of arrival, within
  // the 5000 ms lock wait).
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Params params = {}) override;

  Status Ping(const Context& ctx) override;
  // It never waits: "select 1" reads no table, so it takes no lock that another connection
  // could hold.
  std::optional<Status> TryPing(const Context& ctx) override;
  void Close() override;
  size_t OpenConnections() const override;
  Figures Stats() const override;
  // The common figures, then the size of the -wal file when it can be read.
  void WriteMetrics(metrics::Exposition& out) const override;

  // Inside a group's transaction: the trail's head its writes keep (DB::TrailHead()).
  ChainHead* TrailHead() const override;

  // Group commits made so far: each is one COMMIT holding one or more writes.
  uint64_t GroupCommits() const { return group_commits_.load(std::memory_order_relaxed); }

 protected:
  Result<Rows> OpenRows(const Context& ctx, std::string_view sql, Params params,
                        bool params_outlive_rows) override;
  bool JoinsTransaction(bool* writes) const override;
  // Writers that wait for the turn at the same moment commit together: the one whose turn it
  // is runs its own fn and those of the writers queued behind it (a bounded group, in order
  // of arrival), each in its own savepoint, and commits them at once. A failed fn leaves the
  // other writes of the group unaffected; one whose failure ends the transaction itself (an
  // interrupt, an I/O failure) costs the writes that ran before it their run, and they run
  // again as the contract allows. One statement text serves one open cursor at a time
  // inside a transaction.
  Status WriteAlone(const Context& ctx, std::string_view prefix, TxnFn fn) override;

  // BEGIN ... COMMIT of reads; a write inside fails with kWriteInSnapshot.
  Status SnapshotAlone(const Context& ctx, TxnFn fn) override;

  // Joins the writers waiting as WriteAlone() does, without waiting itself: a write that finds
  // nobody leading leads its own group on this thread, one that finds a leader returns at
  // once. Each group's answers go out together once its COMMIT is durable.
  void WriteLaterAlone(const Context& ctx, std::string_view prefix, LaterFn fn,
                       WriteDone done) override;

 private:
  struct Writer;  // a write waiting for, or taking part in, a group commit
  struct Groups;  // the writers waiting, and whether one is leading a group

  explicit SqliteDB(std::unique_ptr<Pool> pool);
  // Leads groups from `me`'s turn until `me` is done, then hands the lead on: to the writer
  // first in line when a caller waits for it, else to the store's own thread. Without `me`
  // (the store's own thread) it leads on until no writer waits, or one that a caller waits
  // for is first in line.
  void Lead(Writer* me);
  // The store's own thread: leads when handed the lead, until the store goes.
  void RunThread();
  // Runs one group on the connection holding the turn and commits it.
  void RunGroup(Connection& c, std::vector<Writer*>& group);
  // The connection of the transaction this thread runs inside on this DB, if any, and
  // whether it may write.
  Connection* Pinned(bool* writes) const;
  static Result<ExecResult> ExecOn(Connection& c, std::string_view sql, Params params);
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Groups> groups_;
  std::atomic<uint64_t> group_commits_{0};
};

}  // namespace ledvar::database
