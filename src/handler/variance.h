// The variance report and alert endpoints. Every input comes from the query string, and a
// value that cannot be read falls back to its default: these endpoints never answer 400.
#pragma once

#include "platform/http/message.h"
#include "platform/http/query.h"
#include "service/variance_service.h"

namespace ledvar::handler {

// year and period as query integers (0 when absent or unreadable, saturated at the int64
// ends), version ("original" when absent or empty) and dept (empty: all departments) as sent.
service::VarianceFilter FilterFromQuery(const http::Query& q);

class VarianceHandler {
 public:
  explicit VarianceHandler(service::VarianceService& svc) : svc_(svc) {}

  // GET /api/v1/variance: 200 with the report; 500 with the service's message.
  void Report(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/variance/alerts: 200 with the alerts in line order, null when none; the
  // threshold is 10 unless the query's threshold is present, non-empty and readable;
  // 500 with the service's message.
  void Alerts(http::ResponseWriter& w, http::Request& r);

 private:
  service::VarianceService& svc_;
};

}  // namespace ledvar::handler
