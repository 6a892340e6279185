#pragma once

#include "database/db.h"

namespace ledvar::database {

// Creates the four tables when missing and inserts any missing seed departments and GL
// accounts, six statements in order: in SQLite each on its own, in PostgreSQL all in one
// transaction under an advisory lock, so that instances starting at once on an empty
// database take turns. Failure: "migrate: %w".
Status Migrate(DB& db);

}  // namespace ledvar::database
