// The trail held against the figures it describes. The chain shows an entry edited or taken
// out of its middle; only the tables show the last entries taken off its end, or a figure
// changed in the file without an entry. So a check also reads every budget and actual and
// asks that each be as the last entry that changed it left it.
#pragma once

#include <cstdint>
#include <string>

#include "database/audit_repo.h"
#include "database/db.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

struct TrailCheck {
  ChainCheck chain;
  // Set when the chain holds but a figure disagrees with it: what was found, and the entry
  // that names it (for a figure without any entry, the one that should follow the last).
  std::string figure_problem;
  int64_t figure_seq = 0;
};

// In one snapshot: walks the chain, then, when it holds, reads the budgets and actuals.
// A figure last written before the trail's first entry (a store older than the trail) may
// have no entry and passes. Failures: "verify audit: %w".
Result<TrailCheck> CheckTrail(const Context& ctx, DB& db);

}  // namespace ledvar::database
