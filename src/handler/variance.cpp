/*
 * Answers variance queries in two shapes, a single period or a range of periods, each as JSON or
 * as a CSV download. A handler parses the query string into a filter, hands it to the service
 * behind svc_, and turns a failure into an error reply before anything else is written. The period
 * filter cannot fail, while the range handlers stop at the first bad query member without calling
 * the service. The CSV handlers build the whole body in memory with shared record helpers and
 * reply once the last record is in.
 */
#include "handler/variance.h"

#include <optional>
#include <string>

#include "handler/helpers.h"
#include "model/json_forms.h"
#include "platform/strconv.h"

namespace ledvar::handler {

namespace {

constexpr double kDefaultThresholdPct = 10;

// An unreadable threshold counts as a missing one: threshold=abc and an empty threshold both give
// 10, and no fault is reported.
double ThresholdFromQuery(const http::Query& q) {
  const std::string t = q.Value("threshold");
  if (t.empty()) return kDefaultThresholdPct;
  return strconv::ParseThreshold(t).value_or(kDefaultThresholdPct);
}

// RequiredInt's fault passes through unchanged, so only a number that was read reaches the range
// check. 0 and 13 fail, 1 and 12 pass.
Result<int64_t> Period(const http::Query& q, std::string_view name) {
  auto v = RequiredInt(q, name);
  if (!v) return v;
  if (*v < 1 || *v > 12) {
    return Fail(ErrorKind::kInvalid, "invalid " + std::string(name) + ": " + std::to_string(*v) +
                                         " is not a period from 1 to 12");
  }
  return v;
}

// Pads 0 to 9 only: 3 gives "03" and 12 gives "12". A negative number keeps its plain form, since
// a zero before the sign would give "0-3".
std::string TwoDigits(int64_t n) {
  return n >= 0 && n < 10 ? "0" + std::to_string(n) : std::to_string(n);
}

// variance[-alerts]-2026-03[-to-05]-ENG-original.csv; "all" stands for all departments.
std::string FileName(bool alerts, int64_t year, int64_t from, std::optional<int64_t> to,
                     std::string_view dept, std::string_view version) {
  std::string name = alerts ? "variance-alerts-" : "variance-";
  name += FileNamePart(std::to_string(year)) + "-" + TwoDigits(from);
  if (to) name += "-to-" + TwoDigits(*to);
  // The department and version are request text, so both go through FileNamePart before they enter
  // the name.
  name += "-" + (dept.empty() ? std::string("all") : FileNamePart(dept));
  name += "-" + FileNamePart(version) + ".csv";
  return name;
}

// Ten columns in the order in which LineRecord and TotalsRecord emit their cells. Nothing ties the
// three together at compile time, so a column added here needs a cell in both.
constexpr std::string_view kLineColumns[] = {
    "department", "gl_code",      "gl_description", "gl_type", "budget",
    "actual",     "variance_abs", "variance_pct",   "status",  "currency",
};
// Seven columns, matched by position with the cells of AlertRecord.
constexpr std::string_view kAlertColumns[] = {
    "department", "gl_code", "description", "budget", "actual", "variance_pct", "status",
};

// A template because VarianceLine and RangeLine are separate types that share these ten fields.
// The record is left open for the caller to end, which lets RangeCSV append an eleventh cell.
template <class Line>
void LineRecord(CsvRows& rows, const Line& l) {
  rows.Text(l.department)
      .Text(l.gl_code)
      .Text(l.gl_description)
      .Text(l.gl_type)
      .Number(l.budget)
      .Number(l.actual)
      .Number(l.variance_abs)
      .Number(l.variance_pct)
      .Text(l.status)
      .Text(l.currency);
}

// Fills the same ten cells as LineRecord: the label and three blanks stand under department to
// gl_type, then come four numbers, a blank status and the currency. The caller ends the record.
template <class Report>
void TotalsRecord(CsvRows& rows, const Report& r) {
  rows.Text("Total").Text("").Text("").Text("");
  rows.Number(r.total_budget).Number(r.total_actual).Number(r.total_variance);
  rows.Number(r.variance_pct).Text("").Text(r.currency);
}

// Takes loose values because its callers hold different types: VarianceLine calls the text
// gl_description, AlertThreshold calls it description. Unlike LineRecord it ends the record
// itself.
void AlertRecord(CsvRows& rows, std::string_view department, std::string_view gl_code,
                 std::string_view description, double budget, double actual, double pct,
                 std::string_view status) {
  rows.Text(department).Text(gl_code).Text(description);
  rows.Number(budget).Number(actual).Number(pct).Text(status).End();
}

// N is deduced from the table, so the loop covers it whatever its length. The optional extra
// column comes last, where RangeCSV puts its flag.
template <size_t N>
void Header(CsvRows& rows, const std::string_view (&columns)[N], bool unbudgeted = false) {
  for (std::string_view c : columns) rows.Text(c);
  if (unbudgeted) rows.Text("unbudgeted");
  rows.End();
}

}  // namespace

Result<int64_t> RequiredInt(const http::Query& q, std::string_view name) {
  const std::string v = q.Value(name);
  if (v.empty()) return Fail(ErrorKind::kInvalid, std::string(name) + " is required");
  auto n = strconv::ParseInt(v);
  if (!n)
    return Fail(ErrorKind::kInvalid,
                "invalid " + std::string(name) + ": " + strconv::Quote(v) + " is not an integer");
  return *n;
}

// Checks year, from, to and then their order, so a query with several faults reports the first.
// The year is held to no range. from=3 with to=3 passes as a range of one period.
Result<service::RangeFilter> RangeFilterFromQuery(const http::Query& q) {
  service::RangeFilter f;
  auto year = RequiredInt(q, "year");
  if (!year) return std::unexpected(year.error());
  auto from = Period(q, "from");
  if (!from) return std::unexpected(from.error());
  auto to = Period(q, "to");
  if (!to) return std::unexpected(to.error());
  if (*to < *from) {
    return Fail(ErrorKind::kInvalid,
                "invalid to: " + std::to_string(*to) + " is before from " + std::to_string(*from));
  }
  f.fiscal_year = *year;
  f.from_period = *from;
  f.to_period = *to;
  f.version = q.Value("version");
  if (f.version.empty()) f.version = "original";
  f.dept_code = q.Value("dept");
  return f;
}

// Has no way to fail: year=abc becomes 0 and goes to the service as such, where
// RangeFilterFromQuery would return a fault.
service::VarianceFilter FilterFromQuery(const http::Query& q) {
  service::VarianceFilter f;
  f.fiscal_year = strconv::ParseQueryInt(q.Value("year"));
  f.fiscal_period = strconv::ParseQueryInt(q.Value("period"));
  f.version = q.Value("version");
  if (f.version.empty()) f.version = "original";
  f.dept_code = q.Value("dept");
  return f;
}

void VarianceHandler::Report(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto report = svc_.Report(r.ctx, FilterFromQuery(q));
  if (!report) return WriteFailure(w, report.error());
  WriteJSON(w, 200, *report);
}

void VarianceHandler::Alerts(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto alerts = svc_.Alerts(r.ctx, FilterFromQuery(q), ThresholdFromQuery(q));
  if (!alerts) return WriteFailure(w, alerts.error());
  WriteJSON(w, 200, *alerts);
}

void VarianceHandler::Range(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = RangeFilterFromQuery(q);
  if (!f) return WriteFailure(w, f.error());
  auto report = svc_.Range(r.ctx, *f);
  if (!report) return WriteFailure(w, report.error());
  WriteJSON(w, 200, *report);
}

void VarianceHandler::RangeAlerts(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = RangeFilterFromQuery(q);
  if (!f) return WriteFailure(w, f.error());
  auto alerts = svc_.RangeAlerts(r.ctx, *f, ThresholdFromQuery(q));
  if (!alerts) return WriteFailure(w, alerts.error());
  WriteJSON(w, 200, *alerts);
}

void VarianceHandler::ReportCSV(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  // Kept in a variable because the file name is built from it too, after defaults: a query without
  // a version gives a name ending in "-original.csv".
  const service::VarianceFilter f = FilterFromQuery(q);
  auto report = svc_.Report(r.ctx, f);
  if (!report) return WriteFailure(w, report.error());
  std::string body;
  CsvRows rows(body);
  Header(rows, kLineColumns);
  // The lines can be unset; the file is then the header and the totals record.
  if (report->lines) {
    for (const model::VarianceLine& l : *report->lines) {
      LineRecord(rows, l);
      rows.End();
    }
  }
  TotalsRecord(rows, *report);
  rows.End();
  WriteCSV(w, FileName(false, f.fiscal_year, f.fiscal_period, {}, f.dept_code, f.version), body,
           rows.Encoded());
}

void VarianceHandler::AlertsCSV(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  const service::VarianceFilter f = FilterFromQuery(q);
  auto lines = svc_.AlertLines(r.ctx, f, ThresholdFromQuery(q));
  if (!lines) return WriteFailure(w, lines.error());
  std::string body;
  CsvRows rows(body);
  Header(rows, kAlertColumns);
  for (const model::VarianceLine& l : *lines) {
    // The dereference relies on AlertLines returning only lines whose variance_pct is set.
    AlertRecord(rows, l.department, l.gl_code, l.gl_description, l.budget, l.actual,
                *l.variance_pct, l.status);
  }
  WriteCSV(w, FileName(true, f.fiscal_year, f.fiscal_period, {}, f.dept_code, f.version), body,
           rows.Encoded());
}

void VarianceHandler::RangeCSV(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = RangeFilterFromQuery(q);
  if (!f) return WriteFailure(w, f.error());
  auto report = svc_.Range(r.ctx, *f);
  if (!report) return WriteFailure(w, report.error());
  std::string body;
  CsvRows rows(body);
  Header(rows, kLineColumns, /*unbudgeted=*/true);
  if (report->lines) {
    for (const model::RangeLine& l : *report->lines) {
      LineRecord(rows, l);
      rows.Flag(l.unbudgeted).End();
    }
  }
  TotalsRecord(rows, *report);
  // TotalsRecord leaves ten cells; this blank stands under unbudgeted and brings the record to the
  // header's eleven.
  rows.Text("").End();
  WriteCSV(w,
           FileName(false, f->fiscal_year, f->from_period, f->to_period, f->dept_code, f->version),
           body, rows.Encoded());
}

void VarianceHandler::RangeAlertsCSV(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = RangeFilterFromQuery(q);
  if (!f) return WriteFailure(w, f.error());
  auto alerts = svc_.RangeAlerts(r.ctx, *f, ThresholdFromQuery(q));
  if (!alerts) return WriteFailure(w, alerts.error());
  std::string body;
  CsvRows rows(body);
  Header(rows, kAlertColumns);
  // The Result holds a value that can itself be unset; the file then has the header alone.
  if (*alerts) {
    for (const model::AlertThreshold& a : **alerts) {
      AlertRecord(rows, a.department, a.gl_code, a.description, a.budget, a.actual, a.variance_pct,
                  a.status);
    }
  }
  WriteCSV(w,
           FileName(true, f->fiscal_year, f->from_period, f->to_period, f->dept_code, f->version),
           body, rows.Encoded());
}

}  // namespace ledvar::handler
