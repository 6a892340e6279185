#include "database/migrate.h"

#include <string>
#include <string_view>

namespace ledvar::database {
namespace {

// PostgreSQL keeps the version in a table of its own: one row per step applied.
constexpr std::string_view kPostgresVersionTable = R"(CREATE TABLE IF NOT EXISTS schema_migrations (
    version    BIGINT PRIMARY KEY,
    applied_at TIMESTAMPTZ NOT NULL DEFAULT date_trunc('second', statement_timestamp())
))";

constexpr DialectSql kRecordedVersion = {
    "PRAGMA user_version",
    "SELECT coalesce(max(version), 0) FROM schema_migrations",
};

constexpr DialectSql kContractTables = {
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
    "('departments', 'gl_accounts', 'budgets', 'actuals')",
    "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND "
    "tablename IN ('departments', 'gl_accounts', 'budgets', 'actuals')",
};

// Without the lock, two CREATE TABLE IF NOT EXISTS of one table can both go ahead and one
// fails; with it, the version read under it is the one to build on.
constexpr std::string_view kPostgresMigrationLock = "SELECT 1 FROM pg_advisory_xact_lock(4242001)";

Status Lock(DB& db, const Context& ctx) {
  if (db.GetDialect() != Dialect::kPostgres) return {};
  int64_t locked = 0;
  return db.QueryRow(ctx, kPostgresMigrationLock, {}, locked);
}

Status Run(DB& db, const Context& ctx, std::string_view sql, Params params = {}) {
  if (auto r = db.Exec(ctx, sql, params); !r) return std::unexpected(r.error());
  return {};
}

Status Record(DB& db, const Context& ctx, int64_t version) {
  if (db.GetDialect() == Dialect::kSqlite) {
    // A pragma takes no parameters; the number is the program's own.
    return Run(db, ctx, "PRAGMA user_version = " + std::to_string(version));
  }
  return Run(db, ctx, "INSERT INTO schema_migrations (version) VALUES (?)", {version});
}

// One turn: under the lock, reads the version and applies the step after it, if any (every
// step, for a new database).
struct Turn {
  int64_t from = 0;
  bool existing = false;  // the database held the contract's data before this turn
  bool applied = false;
};

Status TakeTurn(DB& db, const Context& ctx, const Schema& schema, Turn& turn) {
  turn = {};  // a run rolled back by a peer runs again from here
  if (auto st = Lock(db, ctx); !st) return st;
  if (db.GetDialect() == Dialect::kPostgres) {
    if (auto st = Run(db, ctx, kPostgresVersionTable); !st) return st;
  }
  if (auto st = db.QueryRow(ctx, db.Sql(kRecordedVersion), {}, turn.from); !st) return st;
  if (turn.from > 0) {
    turn.existing = true;
  } else {
    int64_t tables = 0;
    if (auto st = db.QueryRow(ctx, db.Sql(kContractTables), {}, tables); !st) return st;
    turn.existing = tables > 0;
  }
  const int64_t latest = schema.Latest();
  if (turn.from > latest) {
    return Fail("database schema version " + std::to_string(turn.from) +
                " is newer than this build's version " + std::to_string(latest));
  }
  // A new database is made at the latest version in one turn, so that another instance
  // starting beside it never finds it half made and takes it for an old one to upgrade.
  for (int64_t at = turn.from; at < latest; ++at) {
    const MigrationStep& step = schema.steps[static_cast<size_t>(at)];
    if (step.version != at + 1) {
      return Fail(ErrorKind::kInternal, "step " + std::to_string(at + 1) + " is numbered " +
                                            std::to_string(step.version));
    }
    for (const std::string& sql : step.statements) {
      if (auto st = Run(db, ctx, sql); !st) return st;
    }
    if (auto st = Record(db, ctx, step.version); !st) return st;
    turn.applied = true;
    if (turn.existing) break;
  }
  return {};
}

Status Seed(DB& db, const Context& ctx, const Schema& schema) {
  if (db.GetDialect() == Dialect::kSqlite) {
    for (const std::string& sql : schema.seeds) {
      if (auto st = Run(db, ctx, sql); !st) return st;
    }
    return {};
  }
  return db.WriteTransaction(ctx, [&]() -> Status {
    if (auto st = Lock(db, ctx); !st) return st;
    for (const std::string& sql : schema.seeds) {
      if (auto st = Run(db, ctx, sql); !st) return st;
    }
    return {};
  });
}

}  // namespace

Status Migrate(DB& db, const MigrateOptions& options) {
  const Context ctx = Context::Background();
  const Schema& schema = options.schema != nullptr ? *options.schema : SchemaOf(db.GetDialect());
  bool first = true;
  bool existing = false;
  for (;;) {
    Turn turn;
    if (auto st = db.WriteTransaction(ctx, [&] { return TakeTurn(db, ctx, schema, turn); }); !st) {
      return Wrap("migrate: ", st.error());
    }
    // Whether the database is new is decided by the first look at it.
    if (first) existing = turn.existing;
    first = false;
    if (!turn.applied) break;
    // Step 1 makes a new database, or is the schema a file without a version already has.
    if (existing && turn.from >= 1 && options.log != nullptr) {
      options.log->Info(
          "migrated", {{"from", std::to_string(turn.from)}, {"to", std::to_string(turn.from + 1)}});
    }
  }
  if (auto st = Seed(db, ctx, schema); !st) return Wrap("migrate: ", st.error());
  return {};
}

}  // namespace ledvar::database
