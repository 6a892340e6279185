// The variance report and its alerts: budget rows set against the actuals of the same
// department and GL account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/actuals_repo.h"
#include "database/budget_repo.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::service {

struct VarianceFilter {
  int64_t FiscalYear = 0;
  int64_t FiscalPeriod = 0;
  std::string DeptCode;          // empty: all departments
  model::BudgetVersion Version;  // empty: all versions
};

// "on_budget" when |varAbs| < 0.01; otherwise "favourable" when the variance points the way
// the account wants (up for favourHigh, down otherwise); else "unfavourable" (NaN too).
model::VarianceStatus computeStatus(double varAbs, bool favourHigh);

// R(variance / budget * 10000) / 100, R rounding halves away from zero; absent for a zero
// budget.
std::optional<double> variancePct(double variance, double budget);

// The report for these rows and sums: one line per row in row order, each row matched with
// the sum of its own department and GL account. Lines absent when there are no rows.
model::VarianceReport buildReport(const VarianceFilter& f, std::vector<model::BudgetRow> rows,
                                  const database::ActualSums& sums);

// The report's lines with a present percentage and |pct| >= thresholdPct, in line order;
// absent when none qualifies (a NaN threshold selects none).
std::optional<std::vector<model::AlertThreshold>> buildAlerts(const model::VarianceReport& r,
                                                              double thresholdPct);

class VarianceService {
 public:
  VarianceService(database::BudgetRepo& b, database::ActualsRepo& a) : budgets(b), actuals(a) {}

  // Reads the budget rows, then the actual sums, and builds the report. A repository
  // failure comes back unchanged (the actuals are not read when the budgets fail).
  Result<model::VarianceReport> Report(const Context& ctx, const VarianceFilter& f);

  // The alerts of Report(ctx, f) at this threshold (a percentage); Report's failure
  // unchanged.
  Result<std::optional<std::vector<model::AlertThreshold>>> Alerts(const Context& ctx,
                                                                   const VarianceFilter& f,
                                                                   double thresholdPct);

 private:
  database::BudgetRepo& budgets;
  database::ActualsRepo& actuals;
};

inline VarianceService NewVarianceService(database::BudgetRepo& b, database::ActualsRepo& a) {
  return VarianceService(b, a);
}

}  // namespace ledvar::service
