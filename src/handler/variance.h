// The variance report and alert endpoints. Every input comes from the query string, and a
// value that cannot be read falls back to its default: these endpoints never answer 400.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/http/message.h"
#include "platform/http/query.h"
#include "service/variance_service.h"

namespace ledvar::handler {

// The range routes are strict: year, from and to are required integers with
// 1 <= from <= to <= 12, else the first fault, naming its member ("year is required",
// "invalid from: \"x\" is not an integer", "invalid to: 13 is not a period from 1 to 12",
// "invalid to: 2 is before from 3"). version and dept as for the period report.
Result<service::RangeFilter> RangeFilterFromQuery(const http::Query& q);

// A required integer query member, or its fault as above.
Result<int64_t> RequiredInt(const http::Query& q, std::string_view name);

// year and period as query integers (0 when absent or unreadable, saturated at the int64
// ends), version ("original" when absent or empty) and dept (empty: all departments) as sent.
service::VarianceFilter FilterFromQuery(const http::Query& q);

class VarianceHandler {
 public:
  // Every status its routes answer; the server fuzz target holds the routes to it.
  static constexpr int kAnswers[] = {200, 400, 500};

  explicit VarianceHandler(service::VarianceService& svc) : svc_(svc) {}

  // GET /api/v1/variance: 200 with the report; 500 with the service's message.
  void Report(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/variance/alerts: 200 with the alerts in line order, null when none; the
  // threshold is 10 unless the query's threshold is present, non-empty and readable;
  // 500 with the service's message.
  void Alerts(http::ResponseWriter& w, http::Request& r);

  // GET /api/v1/variance/range: 200 with the range report; 400 naming the query member at
  // fault; 500 with the service's message.
  void Range(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/variance/range/alerts: the range report's alerts, each with its line's
  // department, by the threshold rules of Alerts; 400 and 500 as Range.
  void RangeAlerts(http::ResponseWriter& w, http::Request& r);

  // The four as CSV downloads (GET /api/v1/variance.csv and so on): the same query, the same
  // failures as JSON error replies, and on success a header record, one record per line with
  // its department's code, and for reports a last record of totals. Text cells carry the
  // formula guard. Named variance[-alerts]-YYYY-PP[-to-PP]-<dept or all>-<version>.csv.
  void ReportCSV(http::ResponseWriter& w, http::Request& r);
  void AlertsCSV(http::ResponseWriter& w, http::Request& r);
  void RangeCSV(http::ResponseWriter& w, http::Request& r);
  void RangeAlertsCSV(http::ResponseWriter& w, http::Request& r);

 private:
  service::VarianceService& svc_;
};

}  // namespace ledvar::handler
