// The variance report and its alerts as files: a CSV file for spreadsheet programs (with a
// byte order mark) and a spreadsheet, both from one description of the table.
#include <string>
#include <vector>

#include "handler/v2/api.h"
#include "handler/v2/downloads.h"
#include "handler/v2/input.h"
#include "handler/v2/report_forms.h"
#include "platform/currency.h"
#include "platform/json/writer.h"
#include "service/variance_service.h"

namespace ledvar::handler::v2 {

// Turns a converted report, or the alerts picked from it, into rows of a downloadable table. Both
// handlers take the same path: ReadReport fills a ReportAsked and yields the report, a Download is
// opened on a Table constant, each row is written cell by cell, and Finish closes it with a
// Selection telling what was asked for. Cells go by position alone, so a handler's chain of calls
// and its Table's column list must change together.
int MinorUnits(std::string_view currency) {
  return currency::MinorUnits(currency).value_or(2);
}

std::string PeriodsText(int64_t from, int64_t to) {
  return from == to ? std::to_string(from) : std::to_string(from) + "-" + std::to_string(to);
}

// Appends after whatever s already holds, in the order of rates. A one-digit period gets a leading
// zero, so 7 reads "-07" and 12 stays "-12".
void AddRates(Selection& s, const std::vector<model::RateUsed>& rates) {
  for (const model::RateUsed& r : rates) {
    s.emplace_back("rate " + r.currency + " " + std::to_string(r.fiscal_year) + "-" +
                       (r.fiscal_period < 10 ? "0" : "") + std::to_string(r.fiscal_period),
                   r.rate.text);
  }
}

namespace {

// Percentages keep this precision whatever the currency, unlike the amounts.
constexpr int kPercentDecimals = 2;

// Twelve columns, filled both by the line rows and by the closing total row in Variance.
constexpr Table kVariance{"variance", "Variance",
                          "department,gl_code,gl_description,gl_type,budget,actual,variance_abs,"
                          "variance_pct,status,currency,unbudgeted,comments",
                          /*report=*/true};
// Has no currency column: the currency of the amounts is told only by the selection.
constexpr Table kAlerts{"variance-alerts", "Alerts",
                        "department,gl_code,description,budget,actual,variance_pct,status,comments",
                        /*report=*/true};

// A line's comments in one cell, oldest first: "author: text", one a line.
std::string CommentsText(const std::optional<std::vector<model::Comment>>& comments) {
  std::string out;
  // No list and an empty list both give an empty cell.
  if (!comments) return out;
  for (const model::Comment& c : *comments) {
    // The break goes before each comment but the first, so the cell never ends in one.
    if (!out.empty()) out.push_back('\n');
    out.append(c.author).append(": ").append(c.text);
  }
  return out;
}

Selection ReportSelection(const model::ConvertedReport& r, bool by_child) {
  Selection s = {
      {"year", std::to_string(r.fiscal_year)},
      {"periods", PeriodsText(r.from_period, r.to_period)},
      {"version", r.version},
      {"department", r.department.empty() ? "all departments" : r.department},
  };
  // Entries that would say nothing are left out here, while an empty department is spelled out
  // above.
  if (by_child) s.emplace_back("by", "child");
  if (!r.approval.empty()) s.emplace_back("approval", r.approval);
  s.emplace_back("currency", r.currency);
  AddRates(s, r.rates);
  return s;
}

}  // namespace

void Api::Variance(Call& c, Form form) {
  ReportAsked asked;
  auto report = ReadReport(c, false, asked);
  if (!report) return;
  Download d(c, form, kVariance);
  for (const model::ReportLine& l : report->lines) {
    // Taken per line, as a line carries its own currency; the total row uses the report's.
    const int decimals = MinorUnits(l.currency);
    Rows& r = d.Row();
    r.Text(l.department).Text(l.gl_code).Text(l.gl_description).Text(l.gl_type);
    r.Number(l.budget, decimals).Number(l.actual, decimals);
    r.Number(l.variance_abs, decimals).Number(l.variance_pct, kPercentDecimals);
    r.Text(l.status).Text(l.currency).Flag(l.unbudgeted).Text(CommentsText(l.comments)).End();
  }
  const int decimals = MinorUnits(report->currency);
  // Written even when the report has no lines. The blank cells keep the totals under their
  // columns, and unbudgeted stays empty because a flag would have no meaning for a sum.
  Rows& r = d.Row();
  r.Text("Total").Text("").Text("").Text("");
  r.Number(report->total_budget, decimals).Number(report->total_actual, decimals);
  r.Number(report->total_variance, decimals).Number(report->variance_pct, kPercentDecimals);
  r.Text("").Text(report->currency).Empty().Text("").End(/*bold=*/true);
  d.Finish(ReportSelection(*report, asked.by_child));
}

void Api::Alerts(Call& c, Form form) {
  ReportAsked asked;
  auto report = ReadReport(c, true, asked);
  if (!report) return;
  // An alert carries no currency of its own, so the report's decides for every row.
  const int decimals = MinorUnits(report->currency);
  Download d(c, form, kAlerts);
  for (const model::ReportAlert& a : ExplainedAlerts(*report, asked.threshold, asked.uncommented)) {
    Rows& r = d.Row();
    r.Text(a.department).Text(a.gl_code).Text(a.description);
    r.Number(a.budget, decimals).Number(a.actual, decimals);
    r.Number(a.variance_pct, kPercentDecimals).Text(a.status).Text(CommentsText(a.comments)).End();
  }
  Selection s = ReportSelection(*report, asked.by_child);
  std::string t;
  json::detail::AppendDouble(t, asked.threshold);
  s.emplace_back("threshold %", t);
  if (asked.uncommented) s.emplace_back("lines", "without a comment");
  d.Finish(std::move(s));
}

}  // namespace ledvar::handler::v2
