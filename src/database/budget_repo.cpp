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

Result<model::Budget> ReadBudget(DB& db, const Context& ctx, int64_t id) {
  model::Budget b;
  if (auto st = db.QueryRow(ctx, kBudgetByID, {id}, b.id, b.fiscal_year, b.fiscal_period, b.version,
                            b.department_id, b.gl_account_id, b.amount, b.currency, b.notes,
                            b.created_by, b.created_at, b.updated_at);
      !st) {
    return std::unexpected(st.error());
  }
  return b;
}

}  // namespace

Result<model::Budget> BudgetRepo::Create(const Context& ctx,
                                         const model::CreateBudgetRequest& req) {
  auto res = db_.Exec(ctx, kInsertBudget,
                      {req.fiscal_year, req.fiscal_period, req.version, req.department_id,
                       req.gl_account_id, req.amount, req.currency, req.notes, req.created_by});
  if (!res) return Wrap("create budget: ", res.error());
  // A plain insert always sets the last insert row id to the new row.
  auto b = ReadBudget(db_, ctx, res->last_insert_id);
  if (!b) return Wrap("fetch created budget: ", b.error());
  return b;
}

Result<std::vector<model::BudgetRow>> BudgetRepo::List(const Context& ctx, int64_t year,
                                                       int64_t period, std::string_view dept_code,
                                                       std::string_view version) {
  auto rows = [&] {
    if (dept_code.empty() && version.empty()) return db_.Query(ctx, kListAll, {year, period});
    if (version.empty()) return db_.Query(ctx, kListDept, {year, period, dept_code});
    if (dept_code.empty()) return db_.Query(ctx, kListVersion, {year, period, version});
    return db_.Query(ctx, kListDeptVersion, {year, period, dept_code, version});
  }();
  if (!rows) return Wrap("list budgets: ", rows.error());
  std::vector<model::BudgetRow> out;
  while (rows->Next()) {
    model::BudgetRow& r = out.emplace_back();
    if (auto st = rows->Scan(r.gl_code, r.gl_description, r.gl_type, r.favour_high, r.amount,
                             r.currency, r.department_id, r.gl_account_id);
        !st) {
      return std::unexpected(st.error());
    }
  }
  if (auto st = rows->Status(); !st) return std::unexpected(st.error());
  return out;
}

Result<model::Budget> BudgetRepo::Update(const Context& ctx, int64_t id, double amount,
                                         std::string_view notes, std::string_view /*changed_by*/) {
  // The changed-row count is not looked at: the read-back reports a missing id.
  if (auto res = db_.Exec(ctx, kUpdateBudget, {amount, notes, id}); !res) {
    return Wrap("update budget " + std::to_string(id) + ": ", res.error());
  }
  auto b = ReadBudget(db_, ctx, id);
  if (!b) return Wrap("fetch updated budget: ", b.error());
  return b;
}

Status BudgetRepo::Delete(const Context& ctx, int64_t id) {
  auto res = db_.Exec(ctx, "DELETE FROM budgets WHERE id=?", {id});
  if (!res) return Wrap("delete budget: ", res.error());
  if (res->rows_affected == 0)
    return Fail(ErrorKind::kNotFound, "budget " + std::to_string(id) + " not found");
  return {};
}

}  // namespace ledvar::database
