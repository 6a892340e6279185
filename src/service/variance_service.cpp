/*
 * Sets budgets against actuals and derives lines, totals and alerts. The free functions calculate
 * on data already read, while the VarianceService methods fetch that data and pass it on,
 * returning a repository failure as it came. A single-period report looks up each budget row's
 * actual in a table of sums; a range report folds one ordered list of figures in a single pass.
 * Both share VariancePct and ComputeStatus, and alerts are picked from a finished report by
 * IsAlert.
 */
#include "service/variance_service.h"

#include <cmath>
#include <utility>

namespace ledvar::service {

model::VarianceStatus ComputeStatus(double var_abs, bool favour_high) {
  // The band is an absolute amount in currency units, whatever the budget's size.
  if (std::fabs(var_abs) < 0.01) return "on_budget";
  // With favour_high false, -5 is favourable and 5 is not. NaN fails every comparison and falls
  // through to the last return.
  if ((favour_high && var_abs > 0) || (!favour_high && var_abs < 0)) return "favourable";
  return "unfavourable";
}

std::optional<double> VariancePct(double variance, double budget) {
  // Without this test a zero budget would divide to infinity or NaN.
  if (budget == 0) return std::nullopt;
  // One double operation per step, in this order. std::round takes halves away from zero
  // and keeps the sign: -12.5 gives -13, -0.4 gives -0.
  double ratio = variance / budget;
  double scaled = ratio * 10000;
  double rounded = std::round(scaled);
  // Scaling by 10000 and dividing by 100 leaves a percentage with two decimals: 1 on a budget of 3
  // scales to 3333.33, rounds to 3333 and gives 33.33.
  return rounded / 100;
}

model::VarianceReport BuildReport(const VarianceFilter& f, std::vector<model::BudgetRow> rows,
                                  const database::ActualSums& sums) {
  model::VarianceReport r;
  r.department = f.dept_code;
  r.fiscal_year = f.fiscal_year;
  r.fiscal_period = f.fiscal_period;
  r.version = f.version;
  r.currency = "DKK";
  // With no rows the lines stay absent, which is not the same as an empty list, and the totals
  // keep their initial values.
  if (!rows.empty()) {
    std::vector<model::VarianceLine> lines;
    lines.reserve(rows.size());
    for (model::BudgetRow& row : rows) {
      // Each row takes its own department's actual, so that no stored actual is counted
      // twice when several departments budget the same GL account.
      double actual = 0;
      // A row without a sum keeps actual 0, so a budget of 200 gives variance -200 and -100
      // percent. A sum without a budget row is never looked up: it gets no line and is not in the
      // totals.
      if (auto it = sums.find({row.department_id, row.gl_account_id}); it != sums.end()) {
        actual = it->second;
      }
      double variance = actual - row.amount;
      model::VarianceLine& line = lines.emplace_back();
      line.gl_code = std::move(row.gl_code);
      line.gl_description = std::move(row.gl_description);
      line.gl_type = std::move(row.gl_type);
      line.budget = row.amount;
      line.actual = actual;
      line.variance_abs = variance;
      line.variance_pct = VariancePct(variance, row.amount);
      line.status = ComputeStatus(variance, row.favour_high);
      line.currency = std::move(row.currency);
      line.department = std::move(row.department_code);
      r.total_budget += row.amount;
      r.total_actual += actual;
    }
    r.lines = std::move(lines);
  }
  // Budgets of 100 and 900 with actuals of 110 and 900 give a total variance of 10, which is 1
  // percent, although the lines show 10 and 0.
  r.total_variance = r.total_actual - r.total_budget;
  // From the totals, never from the lines' percentages.
  r.variance_pct = VariancePct(r.total_variance, r.total_budget);
  return r;
}

// An absent percentage is never an alert, so a line with a zero budget is left out however large
// its variance.
bool IsAlert(const std::optional<double>& pct, double threshold_pct) {
  // Comparisons with NaN are false, so a NaN threshold selects nothing.
  return pct && std::fabs(*pct) >= threshold_pct;
}

// Relies on the order of the figures: those of one account and department must stand together,
// budgets before actuals. A group split in two would give two lines.
model::RangeReport BuildRangeReport(const RangeFilter& f,
                                    const std::vector<model::RangeFigure>& figures) {
  model::RangeReport r;
  r.department = f.dept_code;
  r.fiscal_year = f.fiscal_year;
  r.fiscal_period = f.to_period;
  r.from_period = f.from_period;
  r.to_period = f.to_period;
  r.version = f.version;
  r.currency = "DKK";
  std::vector<model::RangeLine> lines;
  // The inner loop does the advancing. Its first test compares a figure with itself, so each round
  // consumes at least one figure and the loop ends.
  for (size_t i = 0; i < figures.size();) {
    const model::RangeFigure& first = figures[i];
    model::RangeLine& line = lines.emplace_back();
    line.gl_code = first.gl_code;
    line.gl_description = first.gl_description;
    line.gl_type = first.gl_type;
    line.department = first.dept_code;
    // If even the first figure of the group is an actual, the group has no budget.
    line.unbudgeted = first.is_actual;  // budgets come first
    const bool favour_high = first.favour_high;
    for (; i < figures.size() && figures[i].gl_code == first.gl_code &&
           figures[i].dept_code == first.dept_code;
         ++i) {
      const model::RangeFigure& fig = figures[i];
      if (fig.is_actual) {
        line.actual += fig.amount;
        // An actual sets the currency only when there is no budget, so it cannot overwrite the one
        // taken from the latest budget.
        if (line.unbudgeted) line.currency = fig.currency;
      } else {
        line.budget += fig.amount;
        line.currency = fig.currency;
      }
    }
    line.variance_abs = line.actual - line.budget;
    // An unbudgeted line has budget 0, so its percentage is absent and it never becomes an alert,
    // though its actual is in the totals.
    line.variance_pct = VariancePct(line.variance_abs, line.budget);
    line.status = ComputeStatus(line.variance_abs, favour_high);
    r.total_budget += line.budget;
    r.total_actual += line.actual;
  }
  if (!lines.empty()) r.lines = std::move(lines);
  r.total_variance = r.total_actual - r.total_budget;
  r.variance_pct = VariancePct(r.total_variance, r.total_budget);
  return r;
}

std::optional<std::vector<model::AlertThreshold>> BuildRangeAlerts(const model::RangeReport& r,
                                                                   double threshold_pct) {
  std::optional<std::vector<model::AlertThreshold>> out;
  if (!r.lines) return out;
  for (const model::RangeLine& line : *r.lines) {
    if (!IsAlert(line.variance_pct, threshold_pct)) continue;
    // The list is created at the first hit, so that a report without alerts gives an absent list,
    // not an empty one.
    if (!out) out.emplace();
    // The percentage can be dereferenced here because IsAlert is false for an absent one.
    out->push_back(model::AlertThreshold{line.gl_code, line.gl_description, line.budget,
                                         line.actual, *line.variance_pct, line.status,
                                         line.department});
  }
  return out;
}

// Works as BuildRangeAlerts does, except that each alert carries the report's department, which
// BuildReport copies from the filter.
std::optional<std::vector<model::AlertThreshold>> BuildAlerts(const model::VarianceReport& r,
                                                              double threshold_pct) {
  std::optional<std::vector<model::AlertThreshold>> out;
  if (!r.lines) return out;
  for (const model::VarianceLine& line : *r.lines) {
    if (!IsAlert(line.variance_pct, threshold_pct)) continue;
    if (!out) out.emplace();
    out->push_back(model::AlertThreshold{line.gl_code, line.gl_description, line.budget,
                                         line.actual, *line.variance_pct, line.status,
                                         r.department});
  }
  return out;
}

Result<model::VarianceReport> VarianceService::Report(const Context& ctx, const VarianceFilter& f) {
  // Declared outside the callback, so that the data outlives the snapshot and the report is built
  // after it has ended.
  std::vector<model::BudgetRow> rows;
  database::ActualSums sums;
  // One snapshot for both reads, so that a write landing between them cannot give a line
  // whose budget and actual come from different moments.
  auto read = db_.ReadSnapshot(ctx, [&]() -> Status {
    // Budgets first and completely: their cursor is closed before the actuals are read.
    auto listed = budgets_.List(ctx, f.fiscal_year, f.fiscal_period, f.dept_code, f.version);
    if (!listed) return std::unexpected(listed.error());
    rows = std::move(*listed);
    // Empty unless a test sets it. It runs inside the snapshot, where a test can place a write
    // between the two reads.
    if (between_reads_) between_reads_();
    auto summed = actuals_.ListByPeriod(ctx, f.fiscal_year, f.fiscal_period, f.dept_code);
    if (!summed) return std::unexpected(summed.error());
    sums = std::move(*summed);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return BuildReport(f, std::move(rows), sums);
}

Result<std::optional<std::vector<model::AlertThreshold>>> VarianceService::Alerts(
    const Context& ctx, const VarianceFilter& f, double threshold_pct) {
  auto report = Report(ctx, f);
  if (!report) return std::unexpected(report.error());
  return BuildAlerts(*report, threshold_pct);
}

Result<std::vector<model::VarianceLine>> VarianceService::AlertLines(const Context& ctx,
                                                                     const VarianceFilter& f,
                                                                     double threshold_pct) {
  auto report = Report(ctx, f);
  if (!report) return std::unexpected(report.error());
  // A plain vector, so no alerts means an empty list here, unlike the absent one of Alerts. The
  // report is local, so its lines can be moved out.
  std::vector<model::VarianceLine> out;
  if (report->lines) {
    for (model::VarianceLine& line : *report->lines)
      if (IsAlert(line.variance_pct, threshold_pct)) out.push_back(std::move(line));
  }
  return out;
}

Result<model::RangeReport> VarianceService::Range(const Context& ctx, const RangeFilter& f) {
  // Budgets and actuals come from one repository call, so no snapshot is opened around it as in
  // Report.
  auto figures =
      budgets_.ListRange(ctx, f.fiscal_year, f.from_period, f.to_period, f.dept_code, f.version);
  if (!figures) return std::unexpected(figures.error());
  return BuildRangeReport(f, *figures);
}

Result<std::optional<std::vector<model::AlertThreshold>>> VarianceService::RangeAlerts(
    const Context& ctx, const RangeFilter& f, double threshold_pct) {
  auto report = Range(ctx, f);
  if (!report) return std::unexpected(report.error());
  return BuildRangeAlerts(*report, threshold_pct);
}

}  // namespace ledvar::service
