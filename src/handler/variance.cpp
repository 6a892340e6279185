#include "handler/variance.h"

#include "handler/helpers.h"
#include "model/json_forms.h"
#include "platform/strconv.h"

namespace ledvar::handler {

namespace {
constexpr double kDefaultThresholdPct = 10;
}  // namespace

service::VarianceFilter filterFromQuery(const http::Query& q) {
  service::VarianceFilter f;
  f.FiscalYear = strconv::parseQueryInt(q.value("year"));
  f.FiscalPeriod = strconv::parseQueryInt(q.value("period"));
  f.Version = q.value("version");
  if (f.Version.empty()) f.Version = "original";
  f.DeptCode = q.value("dept");
  return f;
}

void VarianceHandler::Report(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.rawQuery);
  auto report = svc.Report(r.ctx, filterFromQuery(q));
  if (!report) return writeError(w, 500, report.error().message);
  writeJSON(w, 200, *report);
}

void VarianceHandler::Alerts(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.rawQuery);
  double threshold = kDefaultThresholdPct;
  if (const std::string t = q.value("threshold"); !t.empty())
    threshold = strconv::parseThreshold(t).value_or(kDefaultThresholdPct);
  auto alerts = svc.Alerts(r.ctx, filterFromQuery(q), threshold);
  if (!alerts) return writeError(w, 500, alerts.error().message);
  writeJSON(w, 200, *alerts);
}

}  // namespace ledvar::handler
