// Each store's schema as numbered steps. A database records the last step applied to it
// (SQLite: PRAGMA user_version; PostgreSQL: the schema_migrations table), and a start
// applies the ones after it (see Migrate). To change the schema, append a step to both
// lists with the next number; never edit a step that has shipped. The contract's four
// tables are version 1 and keep their stored text to the byte: new data goes into new
// tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/db.h"

namespace ledvar::database {

// The statements that take a database from `version - 1` to `version`, run in order in one
// transaction.
struct MigrationStep {
  int64_t version = 0;
  std::vector<std::string> statements;
};

struct Schema {
  std::vector<MigrationStep> steps;  // versions 1, 2, ... in order, without gaps
  // Put back at every start after the steps: existing codes are skipped, so a renamed seed
  // row keeps its name and a deleted one comes back.
  std::vector<std::string> seeds;

  // The version this build makes: the last step's.
  int64_t Latest() const { return steps.empty() ? 0 : steps.back().version; }
};

const Schema& SqliteSchema();
const Schema& PostgresSchema();
inline const Schema& SchemaOf(Dialect d) {
  return d == Dialect::kSqlite ? SqliteSchema() : PostgresSchema();
}

}  // namespace ledvar::database
