// An online copy of the live database, for the operator's `ledvar backup DEST`.
#pragma once

#include <cstdint>
#include <string>

#include "database/db.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

// Writes a consistent copy of the database behind `db` to `dest`: one read snapshot (writers
// in other processes go on; WAL readers never block them), written to a temporary file
// beside `dest`, synced, then renamed over `dest`, so that `dest` is never half written.
// The copy is a single file in rollback-journal mode: it needs no -wal beside it to be
// whole. Returns the copy's size in bytes. Failures: "write copy: " + the store's text,
// "sync copy: " or "rename copy: " + the system's text; the temporary file is removed.
Result<int64_t> BackUp(const Context& ctx, DB& db, const std::string& dest);

}  // namespace ledvar::database
