#include "store.h"

#include "database/postgres/postgres_db.h"
#include "database/sqlite/sqlite_db.h"

namespace ledvar {

Result<std::unique_ptr<database::DB>> OpenStore(const Context& ctx, const Config& config) {
  if (!config.UsesPostgres()) {
    auto db = database::SqliteDB::Connect(ctx, config.db_path);
    if (!db) return std::unexpected(db.error());
    return std::unique_ptr<database::DB>(std::move(*db));
  }
  database::PostgresOptions options;
  options.pool_size = config.db_pool_size;
  auto db = database::PostgresDB::Connect(ctx, config.database_url, options);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<database::DB>(std::move(*db));
}

}  // namespace ledvar
