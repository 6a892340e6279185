#include "database/migrate.h"

#include <string>
#include <string_view>

#include "model/model.h"

namespace ledvar::database {
namespace {

// Holds the gl_accounts table's place in kStatements: its CHECK is made from the list of
// account types when the migration runs.
constexpr std::string_view kGLAccountsTable = "(gl_accounts)";

// The table's text up to and after the quoted types. Files keep the text they were created
// with, so it must not change by a byte: "type IN ('revenue','cogs',...)".
constexpr std::string_view kGLAccountsHead = R"(CREATE TABLE IF NOT EXISTS gl_accounts (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    code        TEXT    NOT NULL UNIQUE,
    description TEXT    NOT NULL,
    type        TEXT    NOT NULL CHECK (type IN ()";
constexpr std::string_view kGLAccountsTail = R"()),
    favour_high INTEGER NOT NULL DEFAULT 0,
    active      INTEGER NOT NULL DEFAULT 1
))";

// The seed rows, the same in both stores.
#define LEDVAR_SEED_DEPARTMENTS                                                                    \
  " ('ENG', 'Buildery', 'CC-100'), ('SALES', 'Sales', 'CC-200'), ('MKTG', 'Marketing', 'CC-300')," \
  " ('FINANCE', 'Finance & Operations', 'CC-400'), ('PRODUCT', 'Product', 'CC-500')"
#define LEDVAR_SEED_GL_ACCOUNTS                        \
  " ('4000', 'Subscription Revenue', 'revenue', 1),"   \
  " ('4100', 'Professional Services', 'revenue', 1),"  \
  " ('5000', 'Cloud Infrastructure', 'cogs', 0),"      \
  " ('5100', 'Third-party Licenses', 'cogs', 0),"      \
  " ('6100', 'Salaries & Wages', 'headcount', 0),"     \
  " ('6110', 'Employer Payroll Tax', 'headcount', 0)," \
  " ('6120', 'Employee Benefits', 'headcount', 0),"    \
  " ('6300', 'Software Subscriptions', 'opex', 0),"    \
  " ('6310', 'Travel & Entertainment', 'opex', 0),"    \
  " ('6400', 'Marketing & Advertising', 'opex', 0),"   \
  " ('6500', 'Consulting & Contractors', 'opex', 0),"  \
  " ('6600', 'Office & Facilities', 'opex', 0)"

// Existing codes are skipped, so a renamed seed row keeps its name and a deleted one comes
// back.
constexpr std::string_view kSqliteSeedDepartments =
    "INSERT OR IGNORE INTO departments (code, name, cost_center) VALUES" LEDVAR_SEED_DEPARTMENTS;
constexpr std::string_view kSqliteSeedGLAccounts =
    "INSERT OR IGNORE INTO gl_accounts (code, description, type, favour_high) "
    "VALUES" LEDVAR_SEED_GL_ACCOUNTS;
constexpr std::string_view kPostgresSeedDepartments =
    "INSERT INTO departments (code, name, cost_center) VALUES" LEDVAR_SEED_DEPARTMENTS
    " ON CONFLICT (code) DO NOTHING";
constexpr std::string_view kPostgresSeedGLAccounts =
    "INSERT INTO gl_accounts (code, description, type, favour_high) VALUES" LEDVAR_SEED_GL_ACCOUNTS
    " ON CONFLICT (code) DO NOTHING";

// SQLite reports a failed CHECK by its expression text, which reaches clients, so the
// expressions are written exactly once, here.
constexpr std::string_view kStatements[] = {
    R"(CREATE TABLE IF NOT EXISTS departments (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    code        TEXT    NOT NULL UNIQUE,
    name        TEXT    NOT NULL,
    cost_center TEXT    NOT NULL DEFAULT '',
    active      INTEGER NOT NULL DEFAULT 1,
    created_at  TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
))",
    kGLAccountsTable,
    R"(CREATE TABLE IF NOT EXISTS budgets (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    fiscal_year   INTEGER NOT NULL,
    fiscal_period INTEGER NOT NULL CHECK (fiscal_period BETWEEN 1 AND 12),
    version       TEXT    NOT NULL DEFAULT 'original'
                  CHECK (version IN ('original','forecast_1','forecast_2','forecast_3')),
    department_id INTEGER NOT NULL REFERENCES departments(id),
    gl_account_id INTEGER NOT NULL REFERENCES gl_accounts(id),
    amount        REAL    NOT NULL,
    currency      TEXT    NOT NULL DEFAULT 'DKK',
    notes         TEXT    NOT NULL DEFAULT '',
    created_by    TEXT    NOT NULL,
    created_at    TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at    TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (fiscal_year, fiscal_period, version, department_id, gl_account_id)
))",
    R"(CREATE TABLE IF NOT EXISTS actuals (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    fiscal_year   INTEGER NOT NULL,
    fiscal_period INTEGER NOT NULL CHECK (fiscal_period BETWEEN 1 AND 12),
    department_id INTEGER NOT NULL REFERENCES departments(id),
    gl_account_id INTEGER NOT NULL REFERENCES gl_accounts(id),
    amount        REAL    NOT NULL,
    currency      TEXT    NOT NULL DEFAULT 'DKK',
    source        TEXT    NOT NULL DEFAULT '',
    ingested_at   TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (fiscal_year, fiscal_period, department_id, gl_account_id)
))",
    kSqliteSeedDepartments,  // codes already there are skipped
    kSqliteSeedGLAccounts,
};

// The same tables in PostgreSQL. Codes and versions sort and compare byte by byte as in
// SQLite, whatever the database's collation. Timestamps are whole seconds, as SQLite's
// texts are; a department's is read back in SQLite's stored form (see the repository).
constexpr std::string_view kPostgresGLAccountsHead = R"(CREATE TABLE IF NOT EXISTS gl_accounts (
    id          BIGINT  GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    code        TEXT    COLLATE "C" NOT NULL UNIQUE,
    description TEXT    NOT NULL,
    type        TEXT    NOT NULL CHECK (type IN ()";
constexpr std::string_view kPostgresGLAccountsTail = R"()),
    favour_high INTEGER NOT NULL DEFAULT 0,
    active      INTEGER NOT NULL DEFAULT 1
))";

constexpr std::string_view kPostgresStatements[] = {
    R"(CREATE TABLE IF NOT EXISTS departments (
    id          BIGINT  GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    code        TEXT    COLLATE "C" NOT NULL UNIQUE,
    name        TEXT    NOT NULL,
    cost_center TEXT    NOT NULL DEFAULT '',
    active      INTEGER NOT NULL DEFAULT 1,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT date_trunc('second', statement_timestamp())
))",
    kGLAccountsTable,
    R"(CREATE TABLE IF NOT EXISTS budgets (
    id            BIGINT  GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    fiscal_year   BIGINT  NOT NULL,
    fiscal_period BIGINT  NOT NULL CHECK (fiscal_period BETWEEN 1 AND 12),
    version       TEXT    COLLATE "C" NOT NULL DEFAULT 'original'
                  CHECK (version IN ('original','forecast_1','forecast_2','forecast_3')),
    department_id BIGINT  NOT NULL REFERENCES departments(id),
    gl_account_id BIGINT  NOT NULL REFERENCES gl_accounts(id),
    amount        DOUBLE PRECISION NOT NULL,
    currency      TEXT    NOT NULL DEFAULT 'DKK',
    notes         TEXT    NOT NULL DEFAULT '',
    created_by    TEXT    NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT date_trunc('second', statement_timestamp()),
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT date_trunc('second', statement_timestamp()),
    UNIQUE (fiscal_year, fiscal_period, version, department_id, gl_account_id)
))",
    R"(CREATE TABLE IF NOT EXISTS actuals (
    id            BIGINT  GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    fiscal_year   BIGINT  NOT NULL,
    fiscal_period BIGINT  NOT NULL CHECK (fiscal_period BETWEEN 1 AND 12),
    department_id BIGINT  NOT NULL REFERENCES departments(id),
    gl_account_id BIGINT  NOT NULL REFERENCES gl_accounts(id),
    amount        DOUBLE PRECISION NOT NULL,
    currency      TEXT    NOT NULL DEFAULT 'DKK',
    source        TEXT    NOT NULL DEFAULT '',
    ingested_at   TIMESTAMPTZ NOT NULL DEFAULT date_trunc('second', statement_timestamp()),
    UNIQUE (fiscal_year, fiscal_period, department_id, gl_account_id)
))",
    kPostgresSeedDepartments,  // codes already there are skipped
    kPostgresSeedGLAccounts,
};

// Instances that start at once on an empty database take turns: without the lock, two
// CREATE TABLE IF NOT EXISTS of one table can both go ahead and one fails.
constexpr std::string_view kPostgresMigrationLock = "SELECT 1 FROM pg_advisory_xact_lock(4242001)";

#undef LEDVAR_SEED_DEPARTMENTS
#undef LEDVAR_SEED_GL_ACCOUNTS

std::string GLAccountsTable(std::string_view head, std::string_view tail) {
  std::string sql(head);
  for (std::string_view t : model::kGLAccountTypes) {
    if (t != model::kGLAccountTypes.front()) sql.push_back(',');
    sql.append("'").append(t).append("'");
  }
  sql.append(tail);
  return sql;
}

Status MigrateSqlite(DB& db, const Context& ctx) {
  const std::string gl_accounts = GLAccountsTable(kGLAccountsHead, kGLAccountsTail);
  // Each statement commits on its own; a failure leaves the earlier ones in place.
  for (std::string_view sql : kStatements) {
    if (sql == kGLAccountsTable) sql = gl_accounts;
    if (auto r = db.Exec(ctx, sql); !r) return Wrap("migrate: ", r.error());
  }
  return {};
}

Status MigratePostgres(DB& db, const Context& ctx) {
  const std::string gl_accounts = GLAccountsTable(kPostgresGLAccountsHead, kPostgresGLAccountsTail);
  // All or nothing, under the lock.
  return db.WriteTransaction(ctx, [&]() -> Status {
    int64_t locked = 0;
    if (auto st = db.QueryRow(ctx, kPostgresMigrationLock, {}, locked); !st) {
      return Wrap("migrate: ", st.error());
    }
    for (std::string_view sql : kPostgresStatements) {
      if (sql == kGLAccountsTable) sql = gl_accounts;
      if (auto r = db.Exec(ctx, sql); !r) return Wrap("migrate: ", r.error());
    }
    return {};
  });
}

}  // namespace

Status Migrate(DB& db) {
  const Context ctx = Context::Background();
  return db.GetDialect() == Dialect::kSqlite ? MigrateSqlite(db, ctx) : MigratePostgres(db, ctx);
}

}  // namespace ledvar::database
