// The variance report and its alerts: budget rows set against the actuals of the same
// department and GL account.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/actuals_repo.h"
#include "database/budget_repo.h"
#include "database/db.h"
#include "model/model.h"
#include "model/report_v2.h"
#include "platform/context.h"
#include "platform/error.h"
#include "service/money.h"

namespace ledvar::service {

struct VarianceFilter {
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  std::string dept_code;         // empty: all departments
  model::BudgetVersion version;  // empty: all versions
};

// A report over fiscal periods from_period..to_period of one year.
struct RangeFilter {
  int64_t fiscal_year = 0;
  int64_t from_period = 0;
  int64_t to_period = 0;
  std::string dept_code;         // empty: all departments
  model::BudgetVersion version;  // empty: all versions
};

// "on_budget" when |var_abs| < 0.01; otherwise "favourable" when the variance points the way
// the account wants (up for favour_high, down otherwise); else "unfavourable" (NaN too).
model::VarianceStatus ComputeStatus(double var_abs, bool favour_high);

// R(variance / budget * 10000) / 100, R rounding halves away from zero; absent for a zero
// budget.
std::optional<double> VariancePct(double variance, double budget);

// The report for these rows and sums: one line per row in row order, each row matched with
// the sum of its own department and GL account. Lines absent when there are no rows.
model::VarianceReport BuildReport(const VarianceFilter& f, std::vector<model::BudgetRow> rows,
                                  const database::ActualSums& sums);

// The report's lines with a present percentage and |pct| >= threshold_pct, in line order;
// absent when none qualifies (a NaN threshold selects none).
std::optional<std::vector<model::AlertThreshold>> BuildAlerts(const model::VarianceReport& r,
                                                              double threshold_pct);

// Whether a line with this percentage is an alert at the threshold: present and
// |pct| >= threshold_pct (false for a NaN threshold).
bool IsAlert(const std::optional<double>& pct, double threshold_pct);

// The range report for figures ordered as BudgetRepo::ListRange gives them: one line per
// department and GL account, its budgets and its actuals each summed in period order. A line
// without budgets has budget 0 and is unbudgeted; it counts in the totals. The line's currency
// is that of its latest budget, or of its latest actual when it has none.
model::RangeReport BuildRangeReport(const RangeFilter& f,
                                    const std::vector<model::RangeFigure>& figures);

// The range report's alerts, each carrying its own line's department.
std::optional<std::vector<model::AlertThreshold>> BuildRangeAlerts(const model::RangeReport& r,
                                                                   double threshold_pct);

// The client API's report over a range, from the same figures as BuildRangeReport: each
// converted into the reporting currency at its period's rate, summed exactly per GL account
// and part (in GL code and then part code order), rounded half-even to the reporting
// currency's minor unit where shown; percentages rounded half-even to two decimals, status
// on budget below one hundredth of a unit. `part_of` names the part each department of the
// selection counts in (others are left out); null counts every department as its own. A
// sum out of the exact range is kind invalid. Pairs without a rate are noted in `rates`.
Result<model::ConvertedReport> BuildConvertedReport(
    const RangeFilter& f, const std::vector<model::RangeFigure>& figures,
    const std::unordered_map<std::string, std::string>* part_of, Conversion& rates);

// The converted report's lines whose percentage is present and |pct| >= threshold_pct.
std::vector<model::ReportAlert> BuildConvertedAlerts(const model::ConvertedReport& r,
                                                     double threshold_pct);

class VarianceService {
 public:
  VarianceService(database::DB& db, database::BudgetRepo& b, database::ActualsRepo& a)
      : db_(db), budgets_(b), actuals_(a) {}

  // Reads the budget rows, then the actual sums, both in one read snapshot, and builds the
  // report. A repository failure comes back unchanged (the actuals are not read when the
  // budgets fail).
  Result<model::VarianceReport> Report(const Context& ctx, const VarianceFilter& f);

  // The alerts of Report(ctx, f) at this threshold (a percentage); Report's failure
  // unchanged.
  Result<std::optional<std::vector<model::AlertThreshold>>> Alerts(const Context& ctx,
                                                                   const VarianceFilter& f,
                                                                   double threshold_pct);

  // Runs `hook` between the two reads of every report, on the reporting thread (tests).
  void SetBetweenReadsHookForTest(std::function<void()> hook) { between_reads_ = std::move(hook); }

  // The lines of Report(ctx, f) that are alerts at this threshold, in line order.
  Result<std::vector<model::VarianceLine>> AlertLines(const Context& ctx, const VarianceFilter& f,
                                                      double threshold_pct);

  // The report over a range of periods, from one read of budgets and actuals.
  Result<model::RangeReport> Range(const Context& ctx, const RangeFilter& f);

  // The alerts of Range(ctx, f) at this threshold; Range's failure unchanged.
  Result<std::optional<std::vector<model::AlertThreshold>>> RangeAlerts(const Context& ctx,
                                                                        const RangeFilter& f,
                                                                        double threshold_pct);

 private:
  database::DB& db_;
  database::BudgetRepo& budgets_;
  database::ActualsRepo& actuals_;
  std::function<void()> between_reads_;
};

}  // namespace ledvar::service
