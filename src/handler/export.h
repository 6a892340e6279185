// Exports of what is stored: every budget or actual of a selection, with its ids, its
// department and GL account by code, and its timestamps, as JSON or CSV. The reply goes out
// in parts as the rows are read, so that its size does not bound the memory it takes.
#pragma once

#include "database/actuals_repo.h"
#include "database/budget_repo.h"
#include "platform/error.h"
#include "platform/http/message.h"
#include "platform/http/query.h"

namespace ledvar::handler {

// year is required (as for the range report); period, when given and not empty, an integer
// from 1 to 12; dept and, for budgets, version as sent, empty selecting all. Faults are of
// kind invalid and name the member.
Result<database::ExportFilter> ExportFilterFromQuery(const http::Query& q, bool budgets);

class ExportHandler {
 public:
  // Every status its routes answer; the server fuzz target holds the routes to it.
  static constexpr int kAnswers[] = {200, 400, 500};

  ExportHandler(database::BudgetRepo& budgets, database::ActualsRepo& actuals)
      : budgets_(budgets), actuals_(actuals) {}

  // GET /api/v1/export/budgets: 200 with a JSON array of the stored budgets of the selection
  // ([] when none) ordered by period, department code, GL code, version and id; 400 naming the
  // query member at fault; 500 with the store's message when it fails before the first part
  // went out. A failure after it cuts the reply off unended, so that it cannot pass for whole.
  void Budgets(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/export/actuals: likewise for the actuals, ordered by period, department code,
  // GL code and id.
  void Actuals(http::ResponseWriter& w, http::Request& r);
  // The same as CSV (.csv): a header record, the columns the bulk imports read first, then
  // the ids and timestamps. No formula guard: the file is made to be imported again as it is.
  void BudgetsCSV(http::ResponseWriter& w, http::Request& r);
  void ActualsCSV(http::ResponseWriter& w, http::Request& r);

 private:
  database::BudgetRepo& budgets_;
  database::ActualsRepo& actuals_;
};

}  // namespace ledvar::handler
