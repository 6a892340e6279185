#include "database/budget_repo.h"

#include <string>
#include <utility>

namespace ledvar::database {
namespace {

constexpr std::string_view kInsertBudget =
    "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
    "amount, currency, notes, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kBudgetByID =
    "SELECT id, fiscal_year, fiscal_period, version, department_id, gl_account_id, amount, "
    "currency, notes, created_by, created_at, updated_at FROM budgets WHERE id = ?";

constexpr std::string_view kUpdateBudget =
    "UPDATE budgets SET amount = ?, notes = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?";

// One statement per filter combination rather than "(? = '' OR d.code = ?)": the optional
// form hides the department code from the planner, which then scans every budget of the
// period instead of using the unique indexes on the department code and the budget key.
#define LEDVAR_BUDGET_ROWS                                                                     \
  "SELECT g.code, g.description, g.type, g.favour_high, b.amount, b.currency, "                \
  "b.department_id, b.gl_account_id FROM budgets b "                                           \
  "JOIN departments d ON d.id = b.department_id JOIN gl_accounts g ON g.id = b.gl_account_id " \
  "WHERE b.fiscal_year = ? AND b.fiscal_period = ?"

constexpr std::string_view kListAll = LEDVAR_BUDGET_ROWS " ORDER BY g.code";
constexpr std::string_view kListDept = LEDVAR_BUDGET_ROWS " AND d.code = ? ORDER BY g.code";
constexpr std::string_view kListVersion = LEDVAR_BUDGET_ROWS " AND b.version = ? ORDER BY g.code";
constexpr std::string_view kListDeptVersion =
    LEDVAR_BUDGET_ROWS " AND d.code = ? AND b.version = ? ORDER BY g.code";

#undef LEDVAR_BUDGET_ROWS

Result<model::Budget> readBudget(DB& db, const Context& ctx, int64_t id) {
  model::Budget b;
  if (auto st = db.queryRow(ctx, kBudgetByID, {id}, b.ID, b.FiscalYear, b.FiscalPeriod, b.Version,
                            b.DepartmentID, b.GLAccountID, b.Amount, b.Currency, b.Notes,
                            b.CreatedBy, b.CreatedAt, b.UpdatedAt);
      !st) {
    return std::unexpected(st.error());
  }
  return b;
}

}  // namespace

Result<model::Budget> BudgetRepo::Create(const Context& ctx,
                                         const model::CreateBudgetRequest& req) {
  auto res = db_.exec(ctx, kInsertBudget,
                      {req.FiscalYear, req.FiscalPeriod, req.Version, req.DepartmentID,
                       req.GLAccountID, req.Amount, req.Currency, req.Notes, req.CreatedBy});
  if (!res) return wrap("create budget: ", res.error());
  // A plain insert always sets the last insert row id to the new row.
  auto b = readBudget(db_, ctx, res->lastInsertId);
  if (!b) return wrap("fetch created budget: ", b.error());
  return b;
}

Result<std::vector<model::BudgetRow>> BudgetRepo::List(const Context& ctx, int64_t year,
                                                       int64_t period, std::string_view deptCode,
                                                       std::string_view version) {
  auto rows = [&] {
    if (deptCode.empty() && version.empty()) return db_.query(ctx, kListAll, {year, period});
    if (version.empty()) return db_.query(ctx, kListDept, {year, period, deptCode});
    if (deptCode.empty()) return db_.query(ctx, kListVersion, {year, period, version});
    return db_.query(ctx, kListDeptVersion, {year, period, deptCode, version});
  }();
  if (!rows) return wrap("list budgets: ", rows.error());
  std::vector<model::BudgetRow> out;
  while (rows->next()) {
    model::BudgetRow& r = out.emplace_back();
    if (auto st = rows->scan(r.GLCode, r.GLDescription, r.GLType, r.FavourHigh, r.Amount,
                             r.Currency, r.DepartmentID, r.GLAccountID);
        !st) {
      return std::unexpected(st.error());
    }
  }
  if (auto st = rows->status(); !st) return std::unexpected(st.error());
  return out;
}

Result<model::Budget> BudgetRepo::Update(const Context& ctx, int64_t id, double amount,
                                         std::string_view notes, std::string_view /*changedBy*/) {
  // The changed-row count is not looked at: the read-back reports a missing id.
  if (auto res = db_.exec(ctx, kUpdateBudget, {amount, notes, id}); !res) {
    return wrap("update budget " + std::to_string(id) + ": ", res.error());
  }
  auto b = readBudget(db_, ctx, id);
  if (!b) return wrap("fetch updated budget: ", b.error());
  return b;
}

Status BudgetRepo::Delete(const Context& ctx, int64_t id) {
  auto res = db_.exec(ctx, "DELETE FROM budgets WHERE id=?", {id});
  if (!res) return wrap("delete budget: ", res.error());
  if (res->rowsAffected == 0) return fail("budget " + std::to_string(id) + " not found");
  return {};
}

}  // namespace ledvar::database
