// The budget endpoints: create, change amount and notes, delete. Every rule on a budget's
// content is the store's; the handler reads the id and the body and passes the rest on.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "platform/http/message.h"
#include "platform/json/record.h"
#include "service/budget_service.h"

namespace ledvar::handler {

// The body of PUT /api/v1/budgets/{id}. Both amount and notes are always written, so a
// member the body leaves out sets its zero value.
struct UpdateBudgetRequest {
  double amount = 0;
  std::string notes;
  std::string changed_by;  // accepted, recorded nowhere
};

class BudgetHandler {
 public:
  // Every status its routes answer; the server fuzz target holds the routes to it. 409: a
  // closed period or an approved budget version refuses the write.
  static constexpr int kAnswers[] = {200, 201, 204, 400, 409, 500};

  explicit BudgetHandler(service::BudgetService& svc) : svc_(svc) {}

  // POST /api/v1/budgets: 201 with the stored budget; 400 "invalid request body";
  // 500 with the service's message unchanged.
  void Create(http::ResponseWriter& w, http::Request& r);
  // PUT /api/v1/budgets/{id}: 200 with the updated budget; 400 "invalid id" (tested before
  // the body), 400 "invalid request body"; 500 with the service's message unchanged.
  void Update(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/v1/budgets/{id}: 204; 400 "invalid id"; 500 with the service's message,
  // "budget N not found" when no budget has the id.
  void Delete(http::ResponseWriter& w, http::Request& r);

 private:
  service::BudgetService& svc_;
};

}  // namespace ledvar::handler

namespace ledvar::json {

template <>
struct Record<handler::UpdateBudgetRequest> {
  using T = handler::UpdateBudgetRequest;
  static constexpr std::string_view kName = "UpdateBudgetRequest";
  static constexpr auto kMembers = std::tuple{
      Member("amount", &T::amount),
      Member("notes", &T::notes),
      Member("changed_by", &T::changed_by),
  };
};

}  // namespace ledvar::json
