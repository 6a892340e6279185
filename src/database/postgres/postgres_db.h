// The shared store: a PostgreSQL database that several instances of the service use at
// once, through a pool of libpq connections.
//
// Failures carry the server's texts: "<primary message> (SQLSTATE <code>)", or libpq's own
// message for a connection that is lost or cannot be opened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "database/write_groups.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

class PgConnection;
class PgPool;

struct PostgresOptions {
  size_t pool_size = 16;  // connections open at most
  // False runs every statement unnamed, parsed and planned on each call: for a pooler
  // between the service and the server that hands sessions around (transaction pooling),
  // where a statement prepared on one session is unknown on the next.
  bool prepare_statements = true;
};

class PostgresDB final : public DB {
 public:
  // Opens the first connection (with its session settings) and pings it. `url` is a libpq
  // connection string or URI. Failure: "connect postgres: <libpq's message>".
  static Result<std::unique_ptr<PostgresDB>> Connect(const Context& ctx, const std::string& url,
                                                     PostgresOptions options);

  ~PostgresDB() override;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Params params = {}) override;

  // Inside a write group: the head its writes share.
  ChainHead* TrailHead() const override;

  Status Ping(const Context& ctx) override;
  std::optional<Status> TryPing(const Context& ctx) override;
  void Close() override;
  size_t OpenConnections() const override;
  Figures Stats() const override;
  void WriteMetrics(metrics::Exposition& out) const override;

  // Group commits made so far: each is one COMMIT holding one or more writes.
  uint64_t GroupCommits() const { return group_commits_.load(std::memory_order_relaxed); }

 protected:
  Result<Rows> OpenRows(const Context& ctx, std::string_view sql, Params params,
                        bool params_outlive_rows) override;
  bool JoinsTransaction(bool* writes) const override;
  // Writes that wait at the same moment commit together, as SQLite's do: the one whose turn
  // it is takes a connection of the pool, begins a transaction with the store's write lock,
  // runs its own fn and those of the writes queued behind it (a bounded group, in order of
  // arrival), each in its own savepoint, and commits them at once. A failed fn leaves the
  // others of its group unaffected; a lost connection costs the writes that ran before it
  // their run, and they run again on another. A write waits for its turn up to the 5000 ms
  // lock wait. A row lock held by another transaction is waited for up to 5000 ms too
  // (lock_timeout), then the statement fails with the server's text.
  //
  // The write lock (an advisory lock, held from BEGIN to the end of the transaction) puts
  // the groups of every instance on one database one after another: the audit trail links
  // each entry to the one before it.
  Status WriteAlone(const Context& ctx, std::string_view prefix, TxnFn fn) override;

  // REPEATABLE READ READ ONLY: one snapshot, taken at its first statement.
  Status SnapshotAlone(const Context& ctx, TxnFn fn) override;

 private:
  using Writer = WriteGroups::Writer;

  explicit PostgresDB(std::unique_ptr<PgPool> pool);
  // A connection of the pool, waited for up to `wait`, with its transaction begun by `sql`.
  Result<std::unique_ptr<PgConnection>> Begin(const Context& ctx, std::string_view sql,
                                              std::chrono::milliseconds wait);
  // Leads a group from `me`'s turn.
  void Lead(Writer& me);
  // Runs one group in the write transaction begun on `conn` and commits it; `conn` is
  // replaced when its connection is lost on the way.
  void RunGroup(std::unique_ptr<PgConnection>& conn, std::vector<Writer*>& group);
  // The connection of the transaction this thread runs inside on this DB, if any, and
  // whether it may write.
  PgConnection* Pinned(bool* writes) const;

  std::unique_ptr<PgPool> pool_;
  WriteGroups groups_;
  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> group_commits_{0};
};

}  // namespace ledvar::database
