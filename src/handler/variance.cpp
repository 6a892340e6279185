#include "handler/variance.h"

#include "handler/helpers.h"
#include "model/json_forms.h"
#include "platform/strconv.h"

namespace ledvar::handler {

namespace {
constexpr double kDefaultThresholdPct = 10;
}  // namespace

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
  double threshold = kDefaultThresholdPct;
  if (const std::string t = q.Value("threshold"); !t.empty())
    threshold = strconv::ParseThreshold(t).value_or(kDefaultThresholdPct);
  auto alerts = svc_.Alerts(r.ctx, FilterFromQuery(q), threshold);
  if (!alerts) return WriteFailure(w, alerts.error());
  WriteJSON(w, 200, *alerts);
}

}  // namespace ledvar::handler
