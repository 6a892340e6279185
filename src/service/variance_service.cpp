#include "service/variance_service.h"

#include <cmath>
#include <utility>

namespace ledvar::service {

model::VarianceStatus computeStatus(double varAbs, bool favourHigh) {
  // The band is an absolute amount in currency units, whatever the budget's size.
  if (std::fabs(varAbs) < 0.01) return "on_budget";
  if ((favourHigh && varAbs > 0) || (!favourHigh && varAbs < 0)) return "favourable";
  return "unfavourable";
}

std::optional<double> variancePct(double variance, double budget) {
  if (budget == 0) return std::nullopt;
  // One double operation per step, in this order. std::round takes halves away from zero
  // and keeps the sign: -12.5 gives -13, -0.4 gives -0.
  double ratio = variance / budget;
  double scaled = ratio * 10000;
  double rounded = std::round(scaled);
  return rounded / 100;
}

model::VarianceReport buildReport(const VarianceFilter& f, std::vector<model::BudgetRow> rows,
                                  const database::ActualSums& sums) {
  model::VarianceReport r;
  r.Department = f.DeptCode;
  r.FiscalYear = f.FiscalYear;
  r.FiscalPeriod = f.FiscalPeriod;
  r.Version = f.Version;
  r.Currency = "DKK";
  if (!rows.empty()) {
    std::vector<model::VarianceLine> lines;
    lines.reserve(rows.size());
    for (model::BudgetRow& row : rows) {
      // Each row takes its own department's actual, so that no stored actual is counted
      // twice when several departments budget the same GL account.
      double actual = 0;
      if (auto it = sums.find({row.DepartmentID, row.GLAccountID}); it != sums.end()) {
        actual = it->second;
      }
      double variance = actual - row.Amount;
      model::VarianceLine& line = lines.emplace_back();
      line.GLCode = std::move(row.GLCode);
      line.GLDescription = std::move(row.GLDescription);
      line.GLType = std::move(row.GLType);
      line.Budget = row.Amount;
      line.Actual = actual;
      line.VarianceAbs = variance;
      line.VariancePct = variancePct(variance, row.Amount);
      line.Status = computeStatus(variance, row.FavourHigh);
      line.Currency = std::move(row.Currency);
      r.TotalBudget += row.Amount;
      r.TotalActual += actual;
    }
    r.Lines = std::move(lines);
  }
  r.TotalVariance = r.TotalActual - r.TotalBudget;
  // From the totals, never from the lines' percentages.
  r.VariancePct = variancePct(r.TotalVariance, r.TotalBudget);
  return r;
}

std::optional<std::vector<model::AlertThreshold>> buildAlerts(const model::VarianceReport& r,
                                                              double thresholdPct) {
  std::optional<std::vector<model::AlertThreshold>> out;
  if (!r.Lines) return out;
  for (const model::VarianceLine& line : *r.Lines) {
    // Comparisons with NaN are false, so a NaN threshold selects nothing.
    if (!line.VariancePct || !(std::fabs(*line.VariancePct) >= thresholdPct)) continue;
    if (!out) out.emplace();
    out->push_back(model::AlertThreshold{line.GLCode, line.GLDescription, line.Budget, line.Actual,
                                         *line.VariancePct, line.Status, r.Department});
  }
  return out;
}

Result<model::VarianceReport> VarianceService::Report(const Context& ctx, const VarianceFilter& f) {
  // Budgets first and completely: their cursor is closed before the actuals are read.
  auto rows = budgets.List(ctx, f.FiscalYear, f.FiscalPeriod, f.DeptCode, f.Version);
  if (!rows) return std::unexpected(rows.error());
  auto sums = actuals.ListByPeriod(ctx, f.FiscalYear, f.FiscalPeriod, f.DeptCode);
  if (!sums) return std::unexpected(sums.error());
  return buildReport(f, std::move(*rows), *sums);
}

Result<std::optional<std::vector<model::AlertThreshold>>> VarianceService::Alerts(
    const Context& ctx, const VarianceFilter& f, double thresholdPct) {
  auto report = Report(ctx, f);
  if (!report) return std::unexpected(report.error());
  return buildAlerts(*report, thresholdPct);
}

}  // namespace ledvar::service
