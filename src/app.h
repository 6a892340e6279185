// The service as one piece: the repositories, services and handlers built once over the
// store, and the route table that serves them. The entry, the server fuzz target and the
// tests that need the whole service all build it here, so a route added once is served,
// fuzzed and tested.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/guard.h"
#include "database/actuals_repo.h"
#include "database/budget_repo.h"
#include "database/db.h"
#include "database/figure_repo.h"
#include "database/reference_repo.h"
#include "database/tree_repo.h"
#include "handler/actuals.h"
#include "handler/budget.h"
#include "handler/export.h"
#include "handler/import.h"
#include "handler/reference.h"
#include "handler/v2/api.h"
#include "handler/v2/exchange.h"
#include "handler/variance.h"
#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/log.h"
#include "platform/metrics/exposition.h"
#include "service/budget_service.h"
#include "service/import_service.h"
#include "service/pnl_service.h"
#include "service/record_service.h"
#include "service/variance_service.h"

namespace ledvar {

// Settings of the service beyond the server's and the store's. Every field defaults to
// today's behaviour.
struct AppOptions {
  // Keys on: every route that holds data needs one (access::NeedsKey). It must outlive the
  // App.
  const access::Guard* guard = nullptr;
  // Requests whose Host is not on this list are refused with 421; empty allows every host.
  std::vector<std::string> allowed_hosts;
  // Whether requests wait too long for a thread: the health check then answers 503
  // {"error":"overloaded"}, so that a balancer moves traffic away. Must not block.
  std::function<bool()> overloaded;
  // Adds the HTTP server's figures to the metrics reply; the server is built after the App.
  std::function<void(metrics::Exposition&)> server_metrics;
  // Told the status of every reply a handler of the route table wrote, with its route's
  // pattern, once the handler has returned; for checks of the handlers' answers.
  std::function<void(std::string_view pattern, int status)> on_answer;
  // Where the client API (/api/v2) logs its failures and writes; none when null. It must
  // outlive the App.
  const Logger* log = nullptr;
  // The calendar month (1..12) of fiscal period 1, for the months reports state.
  int fiscal_year_start = 1;
  // The ISO 4217 code the client API's reports convert every figure into.
  std::string reporting_currency = "DKK";
};

class App {
 public:
  // The store must outlive the App, and the App the server that serves its routes.
  explicit App(database::DB& db, AppOptions options = {});

  // Members hold references to each other and the routes to the members.
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The route table, complete once constructed; fixed while a server serves it.
  const http::Router& Routes() const { return router_; }
  // For a test or a wrapper that adds routes of its own, or a check of matched requests
  // (Router::SetCheck), before serving starts.
  http::Router& MutableRoutes() { return router_; }

  const AppOptions& Options() const { return options_; }

  // The statuses that the route of `pattern` answers as its handler declares them, or an
  // empty list for a route without one. Refusals before a handler runs (a key refused, a
  // request the server cannot read) are not among them: see AllAnswers().
  std::span<const int> Answers(std::string_view pattern) const;
  // Every status that any request can get from this service: the routes' own, the
  // router's, the server's, the cross-site check's and, with keys on or allowed hosts, the
  // key check's and the host check's.
  std::vector<int> AllAnswers() const;

 private:
  // Adds "METHOD /pattern" served by a handler method, which answers only the statuses of
  // its handler's kAnswers.
  template <class Target>
  void Route(std::string_view pattern, Target& target,
             void (Target::*method)(http::ResponseWriter&, http::Request&)) {
    answers_.emplace(std::string(pattern), std::span<const int>(Target::kAnswers));
    router_.Handle(pattern, [this, &target, method, p = std::string(pattern)](
                                http::ResponseWriter& w, http::Request& r) {
      // The contract's replies carry no request id; the trail records one all the same.
      if (IsWrite(r)) r.ctx = r.ctx.WithOrigin(ActorOf(r), handler::v2::NewRequestId());
      (target.*method)(w, r);
      if (!options_.on_answer) return;
      // A reply left to be written later is told once it is.
      if (const auto& later = w.Deferred()) {
        later->OnWritten([this, p](int status) { options_.on_answer(p, status); });
      } else {
        options_.on_answer(p, w.Status());
      }
    });
  }

  // Adds a route of the client API: the method answers through a Call.
  void RouteV2(std::string_view pattern, void (handler::v2::Api::*method)(handler::v2::Call&)) {
    answers_.emplace(std::string(pattern), std::span<const int>(handler::v2::Api::kAnswers));
    router_.Handle(pattern, [this, method, p = std::string(pattern)](http::ResponseWriter& w,
                                                                     http::Request& r) {
      {
        handler::v2::Call call(w, r, options_.log);
        if (IsWrite(r)) r.ctx = r.ctx.WithOrigin(ActorOf(r), call.RequestId(), IsAdmin(r));
        (api_.*method)(call);
      }
      if (options_.on_answer) options_.on_answer(p, w.Status());
    });
    // A spreadsheet is made whole, on a handler thread and into a temporary file, before it
    // is sent: only as many at once as exports, and past them 503 with Retry-After.
    if (pattern.ends_with(".xlsx")) router_.MarkStreamed(pattern);
  }

  static bool IsWrite(const http::Request& r) { return r.method != "GET" && r.method != "HEAD"; }
  // Who the trail records a write as: the key's name, or "anonymous" when keys are off.
  std::string ActorOf(const http::Request& r) const {
    return options_.guard ? options_.guard->Actor(r) : std::string(access::kAnonymous);
  }
  // Without keys every request may do everything.
  bool IsAdmin(const http::Request& r) const {
    return options_.guard == nullptr || options_.guard->IsAdmin(r);
  }

  void AddRoutes();
  void AddV2Routes();
  void AddHealthRoute();
  bool Overloaded() const { return options_.overloaded && options_.overloaded(); }
  void AddMetricsRoute();

  database::DB& db_;
  AppOptions options_;
  // In the order they depend on each other; each refers only to members above it.
  database::ReferenceRepo reference_repo_{db_};
  database::BudgetRepo budget_repo_{db_};
  database::ActualsRepo actuals_repo_{db_};
  database::TreeRepo tree_repo_{db_};
  database::FigureRepo figure_repo_{db_};
  service::BudgetService budget_service_{budget_repo_};
  service::VarianceService variance_service_{db_, budget_repo_, actuals_repo_};
  service::ImportService import_service_{db_, actuals_repo_, budget_repo_};
  handler::ReferenceHandler reference_handler_{reference_repo_};
  handler::BudgetHandler budget_handler_{budget_service_};
  handler::ActualsHandler actuals_handler_{actuals_repo_};
  handler::VarianceHandler variance_handler_{variance_service_};
  handler::ImportHandler import_handler_{import_service_};
  handler::ExportHandler export_handler_{budget_repo_, actuals_repo_};
  std::map<std::string, std::span<const int>, std::less<>> answers_;
  service::RecordService record_service_{
      db_, reference_repo_, tree_repo_, budget_repo_, actuals_repo_, options_.reporting_currency};
  service::PnlService pnl_service_{db_, reference_repo_, tree_repo_, figure_repo_,
                                   options_.reporting_currency};
  handler::v2::Api api_{record_service_, pnl_service_, options_.fiscal_year_start};
  http::Router router_;
};

}  // namespace ledvar
