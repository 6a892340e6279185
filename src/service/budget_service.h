// The budget endpoints' service: each call forwards to the repository unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "database/budget_repo.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::service {

class BudgetService {
 public:
  explicit BudgetService(database::BudgetRepo& repo) : repo_(repo) {}

  // BudgetRepo::Create's result, unchanged.
  Result<model::Budget> Create(const Context& ctx, const model::CreateBudgetRequest& req);
  // BudgetRepo::Update's result, unchanged.
  Result<model::Budget> Update(const Context& ctx, int64_t id, double amount,
                               std::string_view notes, std::string_view changed_by);
  // BudgetRepo::Delete's result, unchanged.
  Status Delete(const Context& ctx, int64_t id);

 private:
  database::BudgetRepo& repo_;
};

}  // namespace ledvar::service
