// Which store the server runs on: the SQLite file at DB_PATH, or the PostgreSQL database that
// DATABASE_URL names, shared with other instances.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "database/db.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar {

struct StoreSettings {
  std::string db_path = "ledvar.db";  // DB_PATH
  std::string database_url;           // DATABASE_URL; empty for SQLite
  std::string pool_size;              // LEDVAR_DB_POOL_SIZE; empty for the default
};

StoreSettings StoreSettingsFromEnv();

// The store as the log names it: the file, or the URL with any password replaced by "xxxxx".
std::string StoreLogName(const StoreSettings& s);

// `url` (a libpq URI or key=value string) with the value of its password replaced.
std::string RedactPassword(std::string_view url);

// Opens the store (not yet migrated). Failures: the store's connect texts, or a bad
// LEDVAR_DB_POOL_SIZE.
Result<std::unique_ptr<database::DB>> OpenStore(const Context& ctx, const StoreSettings& s);

}  // namespace ledvar
