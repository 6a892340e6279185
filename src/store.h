// Which store the server runs on: the SQLite file at DB_PATH, or the PostgreSQL database that
// DATABASE_URL names, shared with other instances.
#pragma once

#include <memory>

#include "config.h"
#include "database/db.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar {

// Opens the store that the configuration names (not yet migrated). Failures: the store's
// connect texts.
Result<std::unique_ptr<database::DB>> OpenStore(const Context& ctx, const Config& config);

}  // namespace ledvar
