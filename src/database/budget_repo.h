// Budget lines: create, change, delete, and the period listing the variance report reads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

class BudgetRepo {
 public:
  explicit BudgetRepo(DB& db) : db_(db) {}

  // Stores the request as given (the store checks period, version, key and references)
  // and returns the stored row, created_at equal to updated_at.
  // Failures: "create budget: %w", "fetch created budget: %w" (the row stays stored).
  Result<model::Budget> Create(const Context& ctx, const model::CreateBudgetRequest& req);

  // The budget rows of one year and period joined with their GL accounts, ordered by GL
  // code (byte order). An empty dept_code selects every department, an empty version every
  // version; otherwise the match is exact. Each row carries its department and GL account
  // ids. Failures: "list budgets: %w" for the query, row failures unprefixed.
  Result<std::vector<model::BudgetRow>> List(const Context& ctx, int64_t year, int64_t period,
                                             std::string_view dept_code, std::string_view version);

  // Sets amount and notes and stamps updated_at; returns the row read back. changed_by is
  // accepted and recorded nowhere. A missing id gives
  // "fetch updated budget: sql: no rows in result set". Failures: "update budget %d: %w",
  // "fetch updated budget: %w".
  Result<model::Budget> Update(const Context& ctx, int64_t id, double amount,
                               std::string_view notes, std::string_view changed_by);

  // Deletes the budget. Failures: "delete budget: %w", "budget %d not found" when no row
  // had this id.
  Status Delete(const Context& ctx, int64_t id);

 private:
  DB& db_;
};

}  // namespace ledvar::database
