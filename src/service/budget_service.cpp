/*
 * Passes budget writes straight to the repository, adding no checks, defaults or error text of its
 * own, so a caller sees exactly the value or failure the repository returned.
 */
#include "service/budget_service.h"

namespace ledvar::service {

Result<model::Budget> BudgetService::Create(const Context& ctx,
                                            const model::CreateBudgetRequest& req) {
  return repo_.Create(ctx, req);
}

Result<model::Budget> BudgetService::Update(const Context& ctx, int64_t id, double amount,
                                            std::string_view notes, std::string_view changed_by) {
  return repo_.Update(ctx, id, amount, notes, changed_by);
}

Status BudgetService::Delete(const Context& ctx, int64_t id) {
  return repo_.Delete(ctx, id);
}

}  // namespace ledvar::service
