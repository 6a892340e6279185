/*
 * Sets budgets against actuals, line by line and in total, and picks out the lines whose
 * percentage reaches a threshold. The builder functions do no I/O: the VarianceService methods
 * read through the repositories, then pass what they read to the builders. The period and range
 * reports add in double, while the converted report adds in Decimal and turns to double only for
 * shown values. Totals come from the summed amounts, and alerts are taken from a finished report
 * through IsAlert.
 */
#include "service/variance_service.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "platform/currency.h"

namespace ledvar::service {

model::VarianceStatus ComputeStatus(double var_abs, bool favour_high) {
  // The band is an absolute amount in currency units, whatever the budget's size.
  if (std::fabs(var_abs) < 0.01) return "on_budget";
  // Zero has already left through the band, so a strict sign test is enough. A variance of 150
  // with favour_high false matches neither half and falls through.
  if ((favour_high && var_abs > 0) || (!favour_high && var_abs < 0)) return "favourable";
  return "unfavourable";
}

std::optional<double> VariancePct(double variance, double budget) {
  // Only a zero budget is refused: dividing by it would give an infinity that passes any finite
  // threshold. A negative budget goes through and flips the sign, so 100 over -200 gives -50.
  if (budget == 0) return std::nullopt;
  // One double operation per step, in this order. std::round takes halves away from zero
  // and keeps the sign: -12.5 gives -13, -0.4 gives -0.
  double ratio = variance / budget;
  // The factor joins 100 for percent and 100 for the two decimals kept: 383.5 / 2300 becomes about
  // 1667.39, rounds to 1667 and returns 16.67.
  double scaled = ratio * 10000;
  double rounded = std::round(scaled);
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
  // r.lines is set nowhere else, so it stays absent for no rows; the zero total budget then leaves
  // the report's percentage absent too.
  if (!rows.empty()) {
    std::vector<model::VarianceLine> lines;
    lines.reserve(rows.size());
    for (model::BudgetRow& row : rows) {
      // Each row takes its own department's actual, so that no stored actual is counted
      // twice when several departments budget the same GL account.
      double actual = 0;
      // A row without a stored sum keeps actual 0 and so shows its whole budget as variance. The
      // lookup runs from rows to sums, so a sum that no row asks for never reaches the totals.
      if (const double* sum = sums.Find({row.department_id, row.gl_account_id})) actual = *sum;
      double variance = actual - row.amount;
      model::VarianceLine& line = lines.emplace_back();
      // rows was taken by value, so its strings can be moved out. The amount, the ids and
      // favour_high are still read from the row.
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
  r.total_variance = r.total_actual - r.total_budget;
  // From the totals, never from the lines' percentages.
  r.variance_pct = VariancePct(r.total_variance, r.total_budget);
  return r;
}

// The size of the percentage counts, not its direction, so -20 meets a threshold of 20. Testing
// pct first keeps an absent percentage from being dereferenced.
bool IsAlert(const std::optional<double>& pct, double threshold_pct) {
  // Comparisons with NaN are false, so a NaN threshold selects nothing.
  return pct && std::fabs(*pct) >= threshold_pct;
}

// Makes one pass in which each run of neighbouring figures with equal GL code and department
// becomes a line. The figures are not sorted here, so a key that came back after another one would
// open a second line.
model::RangeReport BuildRangeReport(const RangeFilter& f,
                                    const std::vector<model::RangeFigure>& figures) {
  model::RangeReport r;
  r.department = f.dept_code;
  r.fiscal_year = f.fiscal_year;
  // The single-period field takes the last period of the range.
  r.fiscal_period = f.to_period;
  r.from_period = f.from_period;
  r.to_period = f.to_period;
  r.version = f.version;
  r.currency = "DKK";
  std::vector<model::RangeLine> lines;
  // There is no step here because the inner loop advances i. Its condition holds for the figure
  // that opened the run, so each turn consumes at least one figure and the loop ends.
  for (size_t i = 0; i < figures.size();) {
    const model::RangeFigure& first = figures[i];
    model::RangeLine& line = lines.emplace_back();
    line.gl_code = first.gl_code;
    line.gl_description = first.gl_description;
    line.gl_type = first.gl_type;
    line.department = first.dept_code;
    // Settled before the inner loop, which reads it to choose the currency. Given that order, an
    // actual at the head of a run means the run has no budget at all.
    line.unbudgeted = first.is_actual;  // budgets come first
    const bool favour_high = first.favour_high;
    for (; i < figures.size() && figures[i].gl_code == first.gl_code &&
           figures[i].dept_code == first.dept_code;
         ++i) {
      const model::RangeFigure& fig = figures[i];
      if (fig.is_actual) {
        line.actual += fig.amount;
        // Overwriting leaves the last currency seen: actuals in EUR and then SEK give SEK. On a
        // budgeted line the actuals leave the currency alone.
        if (line.unbudgeted) line.currency = fig.currency;
      } else {
        line.budget += fig.amount;
        line.currency = fig.currency;
      }
    }
    line.variance_abs = line.actual - line.budget;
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
  // Created only at the first alert, so a caller sees either an absent list or one with at least
  // one entry.
  std::optional<std::vector<model::AlertThreshold>> out;
  if (!r.lines) return out;
  for (const model::RangeLine& line : *r.lines) {
    if (!IsAlert(line.variance_pct, threshold_pct)) continue;
    if (!out) out.emplace();
    out->push_back(model::AlertThreshold{line.gl_code, line.gl_description, line.budget,
                                         line.actual, *line.variance_pct, line.status,
                                         line.department});
  }
  return out;
}

// Works like BuildRangeAlerts, except that each alert takes the report's department, which is the
// filter's. A report over all departments therefore gives alerts with an empty department.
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

namespace {

using LineKey = std::pair<std::string_view, std::string_view>;  // GL code, part

struct ExactLine {
  // Views into the figures' codes or the values of part_of, so both must outlive the lines. Pairs
  // compare by GL code first and then part, which is the order of the report.
  LineKey key;
  const model::RangeFigure* first = nullptr;  // names the GL account
  Decimal budget;
  Decimal actual;
  // Set by the presence of a budget figure, not by its amount, so a line budgeted at 0 still
  // counts as budgeted.
  bool budgeted = false;
  std::vector<std::string> currencies;
};

// The shown figures of one line or the totals: both sides rounded, the variance their
// difference, so that what is shown adds up.
struct Shown {
  Decimal budget, actual, variance;
  // Absent when the budget as shown is zero, even if the exact one is not.
  std::optional<double> pct;
};

// Rounds before subtracting. With two digits, 10.004 and 20.006 show as 10.00 and 20.01 with
// variance 10.01; rounding the exact difference 10.002 would show 10.00, which does not add up.
Result<Shown> ShowFigures(Decimal budget, Decimal actual, int digits) {
  Shown s;
  s.budget = budget.Rounded(digits);
  s.actual = actual.Rounded(digits);
  auto v = s.actual.Minus(s.budget);
  if (!v) return std::unexpected(v.error());
  s.variance = *v;
  if (!s.budget.IsZero()) {
    // Multiplied before dividing, so that the division, which may be inexact, comes last. A failed
    // product skips the division and leaves through the same error return.
    auto ratio = s.variance.Times(Decimal::FromInt(100));
    if (ratio) ratio = ratio->DividedBy(s.budget);
    if (!ratio) return std::unexpected(ratio.error());
    s.pct = ratio->Rounded(2).ToDouble();
  }
  return s;
}

// The Decimal counterpart of ComputeStatus, with the band's edge held exactly. For a variance
// shown with two digits only zero is inside; with three digits, 0.009 is as well.
model::VarianceStatus ExactStatus(Decimal variance, bool favour_high) {
  static const Decimal kBand = *Decimal::Parse("0.01");
  if (variance.Abs() < kBand) return "on_budget";
  if ((favour_high && variance.Sign() > 0) || (!favour_high && variance.Sign() < 0)) {
    return "favourable";
  }
  return "unfavourable";
}

}  // namespace

// Works in three passes: convert and add each figure to its line, sort the lines if needed, then
// round them for showing. The first failing step ends the whole report, so no partial one is
// returned.
Result<model::ConvertedReport> BuildConvertedReport(
    const RangeFilter& f, const std::vector<model::RangeFigure>& figures,
    const std::unordered_map<std::string, std::string>* part_of, Conversion& rates) {
  // Two digits are used when MinorUnits knows none for the reporting currency.
  const int digits = currency::MinorUnits(rates.Reporting()).value_or(2);
  model::ConvertedReport r;
  r.department = f.dept_code;
  r.fiscal_year = f.fiscal_year;
  r.fiscal_period = f.to_period;
  r.from_period = f.from_period;
  r.to_period = f.to_period;
  r.version = f.version;
  r.currency = rates.Reporting();

  // The store gives the figures in GL code and then department order, so that each line's
  // figures come one after another and the lines in order; only figures that come out of
  // that order (parts of by=child) are looked up in an index, and the lines then sorted.
  std::vector<ExactLine> lines;
  // Stays empty while keys arrive in ascending order, so a non-empty index also marks that a sort
  // is due. It holds positions rather than pointers because lines may reallocate as it grows.
  std::map<LineKey, size_t> index;
  auto fresh_line = [&](LineKey key) -> ExactLine& {
    ExactLine& l = lines.emplace_back();
    l.key = key;
    return l;
  };
  // Tries the last line, then appending, then the index. For parts A, B, A under one GL code the
  // third key is below the last line's, so the index is built and leads back to position 0. The
  // returned reference holds only until another line is added.
  auto line_of = [&](LineKey key) -> ExactLine& {
    if (!lines.empty() && lines.back().key == key) return lines.back();
    if (index.empty() && (lines.empty() || lines.back().key < key)) {
      return fresh_line(key);
    }
    if (index.empty()) {
      for (size_t i = 0; i < lines.size(); ++i) index.emplace(lines[i].key, i);
    }
    // lines.size() is the position that fresh_line fills next, so the key must be entered before
    // the line is added.
    auto [at, fresh] = index.try_emplace(key, lines.size());
    if (!fresh) return lines[at->second];
    return fresh_line(key);
  };
  for (const model::RangeFigure& fig : figures) {
    std::string_view part = fig.dept_code;
    if (part_of != nullptr) {
      auto it = part_of->find(fig.dept_code);
      // Skipped before conversion, so a department outside the selection can neither fail the
      // report nor ask for a rate.
      if (it == part_of->end()) continue;
      part = it->second;
    }
    auto stored = Decimal::FromDouble(fig.amount);
    if (!stored) return Fail(ErrorKind::kInvalid, "sum figures: " + stored.error().message);
    // Converted one by one before adding, as figures of the same line can fall in periods with
    // different rates. The year comes from the filter, the period from the figure.
    auto amount = rates.Convert(*stored, fig.currency, f.fiscal_year, fig.fiscal_period);
    if (!amount) return Fail(ErrorKind::kInvalid, "sum figures: " + amount.error().message);
    ExactLine& line = line_of({fig.gl_code, part});
    if (line.first == nullptr) line.first = &fig;
    Decimal& acc = fig.is_actual ? line.actual : line.budget;
    auto sum = acc.Plus(*amount);
    if (!sum) return Fail(ErrorKind::kInvalid, "sum figures: " + sum.error().message);
    acc = *sum;
    line.budgeted = line.budgeted || !fig.is_actual;
    if (std::find(line.currencies.begin(), line.currencies.end(), fig.currency) ==
        line.currencies.end()) {
      line.currencies.push_back(fig.currency);
    }
  }

  // Without an index each new line had a greater key than the one before, so the order already
  // holds. After the sort the stored positions no longer match, and nothing reads them.
  if (!index.empty()) {
    std::sort(lines.begin(), lines.end(),
              [](const ExactLine& a, const ExactLine& b) { return a.key < b.key; });
  }

  // Totals add the exact sums, not the shown ones: three budgets of 0.004 each show as 0.00 at two
  // digits, yet their total of 0.012 shows as 0.01.
  Decimal total_budget, total_actual;
  r.lines.reserve(lines.size());
  for (ExactLine& exact : lines) {
    const LineKey& key = exact.key;
    auto shown = ShowFigures(exact.budget, exact.actual, digits);
    auto tb = total_budget.Plus(exact.budget);
    auto ta = total_actual.Plus(exact.actual);
    // All three results are checked before any is dereferenced, and the line is added only after
    // that.
    if (!shown || !tb || !ta) return Fail(ErrorKind::kInvalid, "sum figures: decimal out of range");
    total_budget = *tb;
    total_actual = *ta;
    model::ReportLine& line = r.lines.emplace_back();
    line.gl_code = std::string(key.first);
    line.gl_description = exact.first->gl_description;
    line.gl_type = exact.first->gl_type;
    line.department = std::string(key.second);
    line.budget = shown->budget.ToDouble();
    line.actual = shown->actual.ToDouble();
    line.variance_abs = shown->variance.ToDouble();
    line.variance_pct = shown->pct;
    // Judged on the shown variance, so a difference that rounding removes reads as on budget.
    line.status = ExactStatus(shown->variance, exact.first->favour_high);
    line.currency = r.currency;
    line.original_currencies = std::move(exact.currencies);
    std::sort(line.original_currencies.begin(), line.original_currencies.end());
    line.unbudgeted = !exact.budgeted;
  }
  auto totals = ShowFigures(total_budget, total_actual, digits);
  if (!totals) return Fail(ErrorKind::kInvalid, "sum figures: " + totals.error().message);
  r.total_budget = totals->budget.ToDouble();
  r.total_actual = totals->actual.ToDouble();
  r.total_variance = totals->variance.ToDouble();
  r.variance_pct = totals->pct;
  // Read after the figure loop, when no further conversion can follow.
  for (const UsedRate& u : rates.Used()) {
    r.rates.push_back(model::RateUsed{u.currency, u.year, u.period, {u.rate.Format()}});
  }
  return r;
}

// Gives an empty vector when nothing qualifies, where the other two builders give an absent one.
// The test uses the rounded percentage, so 9.996 counts as 10.
std::vector<model::ReportAlert> BuildConvertedAlerts(const model::ConvertedReport& r,
                                                     double threshold_pct) {
  std::vector<model::ReportAlert> out;
  for (const model::ReportLine& line : r.lines) {
    if (!IsAlert(line.variance_pct, threshold_pct)) continue;
    out.push_back(model::ReportAlert{line.gl_code, line.gl_description, line.budget, line.actual,
                                     *line.variance_pct, line.status, line.department,
                                     line.currency});
  }
  return out;
}

Result<model::VarianceReport> VarianceService::Report(const Context& ctx, const VarianceFilter& f) {
  // Declared outside the callback, which fills them, so that the report is built after the
  // snapshot has ended.
  std::vector<model::BudgetRow> rows;
  database::ActualSums sums;
  // One snapshot for both reads, so that a write landing between them cannot give a line
  // whose budget and actual come from different moments.
  auto read = db_.ReadSnapshot(ctx, [&]() -> Status {
    // Budgets first and completely: their cursor is closed before the actuals are read.
    auto listed = budgets_.List(ctx, f.fiscal_year, f.fiscal_period, f.dept_code, f.version);
    if (!listed) return std::unexpected(listed.error());
    rows = std::move(*listed);
    if (between_reads_) between_reads_();
    // About one actual for each budget row, as a report usually has.
    auto summed =
        actuals_.ListByPeriod(ctx, f.fiscal_year, f.fiscal_period, f.dept_code, rows.size());
    if (!summed) return std::unexpected(summed.error());
    sums = std::move(*summed);
    return {};
  });
  // A failed actuals read leaves rows filled but sums empty, so the error must return before
  // anything is built.
  if (!read) return std::unexpected(read.error());
  return BuildReport(f, std::move(rows), sums);
}

// Two layers: the outer result carries a failed read, the inner optional is absent when the report
// has no alerts.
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
  std::vector<model::VarianceLine> out;
  if (report->lines) {
    // The report is local and ends here, so its qualifying lines can be moved out whole instead of
    // being copied.
    for (model::VarianceLine& line : *report->lines)
      if (IsAlert(line.variance_pct, threshold_pct)) out.push_back(std::move(line));
  }
  return out;
}

// A single repository call brings budgets and actuals together, where Report needs two reads and a
// snapshot around them.
Result<model::RangeReport> VarianceService::Range(const Context& ctx, const RangeFilter& f) {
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
