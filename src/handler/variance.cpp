#include "handler/variance.h"

#include <string>

#include "handler/helpers.h"
#include "model/json_forms.h"
#include "platform/strconv.h"

namespace ledvar::handler {

namespace {

constexpr double kDefaultThresholdPct = 10;

double ThresholdFromQuery(const http::Query& q) {
  const std::string t = q.Value("threshold");
  if (t.empty()) return kDefaultThresholdPct;
  return strconv::ParseThreshold(t).value_or(kDefaultThresholdPct);
}

Result<int64_t> Period(const http::Query& q, std::string_view name) {
  auto v = RequiredInt(q, name);
  if (!v) return v;
  if (*v < 1 || *v > 12) {
    return Fail(ErrorKind::kInvalid, "invalid " + std::string(name) + ": " + std::to_string(*v) +
                                         " is not a period from 1 to 12");
  }
  return v;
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

}  // namespace ledvar::handler
