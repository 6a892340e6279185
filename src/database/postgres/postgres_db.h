// The shared store: a PostgreSQL database that several instances of the service use at
// once, through a pool of libpq connections.
//
// Failures carry the server's texts: "<primary message> (SQLSTATE <code>)", or libpq's own
// message for a connection that is lost or cannot be opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/db.h"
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

  Status Ping(const Context& ctx) override;
  std::optional<Status> TryPing(const Context& ctx) override;
  void Close() override;
  size_t OpenConnections() const override;
  Figures Stats() const override;
  void WriteMetrics(metrics::Exposition& out) const override;

 protected:
  Result<Rows> OpenRows(const Context& ctx, std::string_view sql, Params params,
                        bool params_outlive_rows) override;
  bool JoinsTransaction(bool* writes) const override;
  // BEGIN ... COMMIT on a connection of the pool, which the write waits for (in order of
  // arrival) up to the 5000 ms lock wait; the server commits concurrent writes together.
  // A row lock held by another transaction is waited for up to 5000 ms too (lock_timeout),
  // then the statement fails with the server's text.
  Status WriteAlone(const Context& ctx, std::string_view prefix, TxnFn fn) override;

  // REPEATABLE READ READ ONLY: one snapshot, taken at its first statement.
  Status SnapshotAlone(const Context& ctx, TxnFn fn) override;

 private:
  explicit PostgresDB(std::unique_ptr<PgPool> pool);
  // A connection of the pool with its transaction begun by `sql`.
  Result<std::unique_ptr<PgConnection>> Begin(const Context& ctx, std::string_view sql);
  // The connection of the transaction this thread runs inside on this DB, if any, and
  // whether it may write.
  PgConnection* Pinned(bool* writes) const;

  std::unique_ptr<PgPool> pool_;
  std::atomic<uint64_t> commits_{0};
};

}  // namespace ledvar::database
