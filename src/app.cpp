#include "app.h"

#include <algorithm>

#include "access/origin.h"
#include "dashboard/files.h"
#include "platform/error.h"
#include "platform/http/static_files.h"
#include "platform/metrics/process.h"

namespace ledvar {
namespace {

void OverloadedReply(http::ResponseWriter& w) {
  http::TextError(w, 503, R"({"error":"overloaded"})");
}

// The reply to the store's ping. The cause of a failure is neither sent nor logged.
void HealthReply(http::ResponseWriter& w, const Status& pinged) {
  if (!pinged) {
    http::TextError(w, 503, R"({"error":"db unhealthy"})");
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.Write(R"({"status":"ok"})");
}

// The answers of the routes that App::Route does not add, and of the layers in front of
// every route.
constexpr int kHealthAnswers[] = {200, 503};
constexpr int kMetricsAnswers[] = {200};
constexpr int kStaticAnswers[] = {200, 301, 304, 404};
constexpr int kRouterAnswers[] = {301, 400, 404, 405};  // 400: target "*" with another method
constexpr int kServerAnswers[] = {100, 400, 431};       // before routing: an unreadable request
constexpr int kKeyAnswers[] = {401, 403};
constexpr int kOriginAnswers[] = {403};       // a write from another site
constexpr int kAllowedHostAnswers[] = {421};  // with allowed hosts: a host not on the list

}  // namespace

App::App(database::DB& db, AppOptions options) : db_(db), options_(std::move(options)) {
  AddRoutes();
  // Before the key: a page of another site gets no further with a key than without.
  router_.SetCheck(
      [this](std::string_view pattern, http::ResponseWriter& w, const http::Request& r) {
        if (!access::AdmitOrigin(w, r, options_.allowed_hosts)) return false;
        return options_.guard == nullptr || options_.guard->Admit(w, r, pattern);
      });
}

void App::AddRoutes() {
  using handler::ActualsHandler, handler::BudgetHandler, handler::ExportHandler,
      handler::ImportHandler, handler::ReferenceHandler, handler::VarianceHandler;
  Route("POST /api/v1/departments", reference_handler_, &ReferenceHandler::CreateDepartment);
  Route("GET /api/v1/departments", reference_handler_, &ReferenceHandler::ListDepartments);
  Route("DELETE /api/v1/departments/{id}", reference_handler_, &ReferenceHandler::DeleteDepartment);
  Route("POST /api/v1/gl-accounts", reference_handler_, &ReferenceHandler::CreateGLAccount);
  Route("GET /api/v1/gl-accounts", reference_handler_, &ReferenceHandler::ListGLAccounts);
  Route("DELETE /api/v1/gl-accounts/{id}", reference_handler_, &ReferenceHandler::DeleteGLAccount);
  Route("POST /api/v1/budgets", budget_handler_, &BudgetHandler::Create);
  Route("PUT /api/v1/budgets/{id}", budget_handler_, &BudgetHandler::Update);
  Route("DELETE /api/v1/budgets/{id}", budget_handler_, &BudgetHandler::Delete);
  Route("POST /api/v1/actuals/ingest", actuals_handler_, &ActualsHandler::Ingest);
  Route("GET /api/v1/variance", variance_handler_, &VarianceHandler::Report);
  Route("GET /api/v1/variance/alerts", variance_handler_, &VarianceHandler::Alerts);
  Route("GET /api/v1/variance/range", variance_handler_, &VarianceHandler::Range);
  Route("GET /api/v1/variance/range/alerts", variance_handler_, &VarianceHandler::RangeAlerts);
  Route("GET /api/v1/variance.csv", variance_handler_, &VarianceHandler::ReportCSV);
  Route("GET /api/v1/variance/alerts.csv", variance_handler_, &VarianceHandler::AlertsCSV);
  Route("GET /api/v1/variance/range.csv", variance_handler_, &VarianceHandler::RangeCSV);
  Route("GET /api/v1/variance/range/alerts.csv", variance_handler_,
        &VarianceHandler::RangeAlertsCSV);
  Route("POST /api/v1/import/actuals", import_handler_, &ImportHandler::Actuals);
  Route("POST /api/v1/import/budgets", import_handler_, &ImportHandler::Budgets);
  router_.AllowBody("POST /api/v1/import/actuals", handler::kMaxImportBody);
  router_.AllowBody("POST /api/v1/import/budgets", handler::kMaxImportBody);
  Route("GET /api/v1/export/budgets", export_handler_, &ExportHandler::Budgets);
  Route("GET /api/v1/export/actuals", export_handler_, &ExportHandler::Actuals);
  Route("GET /api/v1/export/budgets.csv", export_handler_, &ExportHandler::BudgetsCSV);
  Route("GET /api/v1/export/actuals.csv", export_handler_, &ExportHandler::ActualsCSV);
  for (const char* p : {"GET /api/v1/export/budgets", "GET /api/v1/export/actuals",
                        "GET /api/v1/export/budgets.csv", "GET /api/v1/export/actuals.csv"})
    router_.MarkStreamed(p);
  AddV2Routes();
  AddHealthRoute();
  AddMetricsRoute();
  // The dashboard's page and files, which hold no data; the page reads it from the API.
  http::MountStaticFiles(router_, "/ui", dashboard::Files());
}

std::span<const int> App::Answers(std::string_view pattern) const {
  auto it = answers_.find(pattern);
  return it == answers_.end() ? std::span<const int>() : it->second;
}

std::vector<int> App::AllAnswers() const {
  std::vector<int> all;
  auto add = [&all](std::span<const int> list) { all.insert(all.end(), list.begin(), list.end()); };
  for (const auto& [pattern, list] : answers_) add(list);
  add(kHealthAnswers);
  add(kMetricsAnswers);
  add(kStaticAnswers);
  add(kRouterAnswers);
  add(kServerAnswers);
  if (options_.guard != nullptr) add(kKeyAnswers);
  add(kOriginAnswers);
  if (!options_.allowed_hosts.empty()) add(kAllowedHostAnswers);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

void App::AddV2Routes() {
  using handler::v2::Api;
  RouteV2("GET /api/v2/departments", &Api::ListDepartments);
  RouteV2("GET /api/v2/departments.csv", &Api::DepartmentsCsv);
  RouteV2("GET /api/v2/departments.xlsx", &Api::DepartmentsXlsx);
  RouteV2("GET /api/v2/gl-accounts.csv", &Api::GLAccountsCsv);
  RouteV2("GET /api/v2/gl-accounts.xlsx", &Api::GLAccountsXlsx);
  RouteV2("GET /api/v2/budgets.csv", &Api::BudgetsCsv);
  RouteV2("GET /api/v2/budgets.xlsx", &Api::BudgetsXlsx);
  RouteV2("GET /api/v2/actuals.csv", &Api::ActualsCsv);
  RouteV2("GET /api/v2/actuals.xlsx", &Api::ActualsXlsx);
  RouteV2("POST /api/v2/departments", &Api::CreateDepartment);
  RouteV2("GET /api/v2/departments/{code}", &Api::GetDepartment);
  RouteV2("PATCH /api/v2/departments/{code}", &Api::PatchDepartment);
  RouteV2("PUT /api/v2/departments/{code}", &Api::PutDepartment);
  RouteV2("DELETE /api/v2/departments/{code}", &Api::DeleteDepartment);
  RouteV2("GET /api/v2/gl-accounts", &Api::ListGLAccounts);
  RouteV2("POST /api/v2/gl-accounts", &Api::CreateGLAccount);
  RouteV2("GET /api/v2/gl-accounts/{code}", &Api::GetGLAccount);
  RouteV2("PATCH /api/v2/gl-accounts/{code}", &Api::PatchGLAccount);
  RouteV2("PUT /api/v2/gl-accounts/{code}", &Api::PutGLAccount);
  RouteV2("DELETE /api/v2/gl-accounts/{code}", &Api::DeleteGLAccount);
  // Before the routes with an {id} segment in the same place.
  RouteV2("POST /api/v2/budgets/import", &Api::ImportBudgets);
  RouteV2("POST /api/v2/actuals/import", &Api::ImportActuals);
  router_.AllowBody("POST /api/v2/budgets/import", handler::kMaxImportBody);
  router_.AllowBody("POST /api/v2/actuals/import", handler::kMaxImportBody);
  RouteV2("GET /api/v2/budgets", &Api::ListBudgets);
  RouteV2("POST /api/v2/budgets", &Api::CreateBudget);
  RouteV2("GET /api/v2/budgets/{id}", &Api::GetBudget);
  RouteV2("PATCH /api/v2/budgets/{id}", &Api::PatchBudget);
  RouteV2("PUT /api/v2/budgets/{id}", &Api::PutBudget);
  RouteV2("DELETE /api/v2/budgets/{id}", &Api::DeleteBudget);
  RouteV2("GET /api/v2/actuals", &Api::ListActuals);
  RouteV2("POST /api/v2/actuals", &Api::IngestActual);
  RouteV2("GET /api/v2/actuals/{id}", &Api::GetActual);
  RouteV2("DELETE /api/v2/actuals/{id}", &Api::DeleteActual);
  RouteV2("GET /api/v2/reports/variance", &Api::VarianceReport);
  RouteV2("GET /api/v2/reports/variance.csv", &Api::VarianceCsv);
  RouteV2("GET /api/v2/reports/variance.xlsx", &Api::VarianceXlsx);
  RouteV2("GET /api/v2/reports/variance/alerts", &Api::VarianceAlerts);
  RouteV2("GET /api/v2/reports/variance/alerts.csv", &Api::AlertsCsv);
  RouteV2("GET /api/v2/reports/variance/alerts.xlsx", &Api::AlertsXlsx);
  RouteV2("GET /api/v2/reports/pnl", &Api::PnlReport);
  RouteV2("GET /api/v2/reports/pnl.csv", &Api::PnlCsv);
  RouteV2("GET /api/v2/reports/pnl.xlsx", &Api::PnlXlsx);
  RouteV2("GET /api/v2/rates", &Api::ListRates);
  RouteV2("GET /api/v2/rates.csv", &Api::RatesCsv);
  RouteV2("GET /api/v2/rates.xlsx", &Api::RatesXlsx);
  RouteV2("POST /api/v2/rates", &Api::CreateRate);
  RouteV2("POST /api/v2/rates/import", &Api::ImportRates);
  router_.AllowBody("POST /api/v2/rates/import", handler::kMaxImportBody);
  RouteV2("PUT /api/v2/rates/{year}/{period}/{currency}", &Api::PutRate);
  RouteV2("DELETE /api/v2/budgets", &Api::DeleteBudgets);
  RouteV2("DELETE /api/v2/actuals", &Api::DeleteActuals);
  RouteV2("GET /api/v2/budgets/{id}/history", &Api::BudgetHistory);
  RouteV2("GET /api/v2/audit", &Api::ListAudit);
  RouteV2("GET /api/v2/audit.csv", &Api::AuditCsv);
  RouteV2("GET /api/v2/audit.xlsx", &Api::AuditXlsx);
  RouteV2("GET /api/v2/periods", &Api::ListPeriods);
  RouteV2("POST /api/v2/periods/{year}/{period}/close", &Api::ClosePeriod);
  RouteV2("POST /api/v2/periods/{year}/{period}/reopen", &Api::ReopenPeriod);
  RouteV2("GET /api/v2/comments", &Api::ListComments);
  RouteV2("POST /api/v2/comments", &Api::CreateComment);
  RouteV2("GET /api/v2/comments/{id}", &Api::GetComment);
  RouteV2("PATCH /api/v2/comments/{id}", &Api::PatchComment);
  RouteV2("DELETE /api/v2/comments/{id}", &Api::DeleteComment);
  RouteV2("GET /api/v2/approvals", &Api::ListApprovals);
  RouteV2("POST /api/v2/approvals/{year}/{version}/submit", &Api::SubmitBudget);
  RouteV2("POST /api/v2/approvals/{year}/{version}/approve", &Api::ApproveBudget);
  RouteV2("POST /api/v2/approvals/{year}/{version}/return", &Api::ReturnBudget);
  RouteV2("POST /api/v2/approvals/{year}/{version}/reopen", &Api::ReopenBudget);
}

// The health check pings with the request's context. While a store connection is idle it is
// answered on the I/O thread; a ping that must open one goes to the handler pool.
void App::AddHealthRoute() {
  router_.Handle(
      "GET /api/v1/health",
      [this](http::ResponseWriter& w, http::Request& r) {
        if (Overloaded()) return OverloadedReply(w), true;
        auto pinged = db_.TryPing(r.ctx);
        if (!pinged) return false;
        HealthReply(w, *pinged);
        return true;
      },
      [this](http::ResponseWriter& w, http::Request& r) {
        if (Overloaded()) return OverloadedReply(w);
        HealthReply(w, db_.Ping(r.ctx));
      });
}

// Prometheus' text format. Read from the handler pool: it reads /proc and the store's pool.
void App::AddMetricsRoute() {
  router_.Handle("GET /metrics", [this](http::ResponseWriter& w, http::Request&) {
    metrics::Exposition out;
    out.Family("ledvar_build_info", "gauge", "The running build; the value is always 1.");
    out.Sample("ledvar_build_info", {{"version", LEDVAR_VERSION}}, uint64_t(1));
    if (options_.server_metrics) options_.server_metrics(out);
    db_.WriteMetrics(out);
    metrics::WriteProcessMetrics(out);
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.Write(out.Text());
  });
}

}  // namespace ledvar
