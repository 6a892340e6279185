// Fiscal periods that close: a closed period refuses every write of budgets or actuals dated
// in it until an admin reopens it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/audit_repo.h"
#include "database/db.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

// "2026-03".
std::string PeriodName(int64_t year, int64_t period);

class PeriodRepo {
 public:
  PeriodRepo(DB& db, AuditRepo& audit) : db_(db), audit_(audit) {}

  // Success when the period is open; "period 2026-03 is closed" of kind closed otherwise.
  // Run it in the write transaction that the answer guards. Failures: the store's text.
  Status CheckOpen(const Context& ctx, int64_t year, int64_t period);

  // The period's state (open when never closed). Failures: "fetch period: %w".
  Result<model::Period> Get(const Context& ctx, int64_t year, int64_t period);
  // The twelve periods of a year in order. Failures: "list periods: %w".
  Result<std::vector<model::Period>> List(const Context& ctx, int64_t year);

  // Closes (closed true) or reopens the period and records it in the trail. A period already
  // in that state is a conflict: "period 2026-03 is closed already" / "... is not closed".
  // Failures: "close period: %w" / "reopen period: %w".
  Result<model::Period> SetClosed(const Context& ctx, int64_t year, int64_t period, bool closed,
                                  std::string_view reason);

 private:
  DB& db_;
  AuditRepo& audit_;
};

}  // namespace ledvar::database
