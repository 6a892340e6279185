#pragma once

#include "database/db.h"

namespace ledvar::database {

// Creates the four tables when missing and inserts any missing seed departments and GL
// accounts, six statements in order, each on its own. Failure: "migrate: %w".
Status Migrate(DB& db);

}  // namespace ledvar::database
