#pragma once

#include "database/db.h"
#include "database/migrations.h"
#include "platform/log.h"

namespace ledvar::database {

struct MigrateOptions {
  // Where each step applied to an existing database is logged: INFO "migrated" with the
  // versions "from" and "to". A new database is made at the current version silently.
  const Logger* log = nullptr;
  // The steps and seeds to apply; null: the store's own (SchemaOf).
  const Schema* schema = nullptr;
};

// Brings the database to the schema's latest version, each missing step in a transaction of
// its own that also records its number, then puts back any missing seed rows (SQLite: each
// statement on its own; PostgreSQL: in one transaction). On PostgreSQL every transaction
// takes an advisory lock first and reads the version under it, so that instances starting
// at once take turns and apply each step once.
//
// A database without a recorded version (a file made before versions were kept, whose
// user_version is 0) is at version 1 when it holds any of the contract's tables, and new
// otherwise: both get step 1, whose tables are created only where missing.
// Failures: "migrate: <store text>"; a database whose version is newer than the schema's
// "migrate: database schema version 7 is newer than this build's version 1", changing
// nothing.
Status Migrate(DB& db, const MigrateOptions& options = {});

}  // namespace ledvar::database
