#include "database/actuals_repo.h"

#include <string>

#include "platform/strconv.h"

namespace ledvar::database {
namespace {

constexpr std::string_view kDepartmentID = "SELECT id FROM departments WHERE code=?";
constexpr std::string_view kGLAccountID = "SELECT id FROM gl_accounts WHERE code=?";

// A repeated ingest replaces the currency with the amount: a figure must never be left
// carrying another figure's currency. id and ingested_at stay the first ingest's.
constexpr std::string_view kUpsertActual =
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "currency, source) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (fiscal_year, fiscal_period, department_id, gl_account_id) DO UPDATE SET "
    "amount = excluded.amount, currency = excluded.currency, source = excluded.source";

constexpr std::string_view kActualByKey =
    "SELECT id, fiscal_year, fiscal_period, department_id, gl_account_id, amount, currency, "
    "source, ingested_at FROM actuals "
    "WHERE fiscal_year = ? AND fiscal_period = ? AND department_id = ? AND gl_account_id = ?";

// Separate statements with and without the department, so that the planner can use the
// unique index on the department code and then the actuals' key.
#define LEDVAR_ACTUAL_ROWS                                            \
  "SELECT a.department_id, a.gl_account_id, a.amount FROM actuals a " \
  "JOIN departments d ON d.id = a.department_id "                     \
  "JOIN gl_accounts g ON g.id = a.gl_account_id "                     \
  "WHERE a.fiscal_year = ? AND a.fiscal_period = ?"

constexpr std::string_view kSumsAll = LEDVAR_ACTUAL_ROWS;
constexpr std::string_view kSumsDept = LEDVAR_ACTUAL_ROWS " AND d.code = ?";

#undef LEDVAR_ACTUAL_ROWS

}  // namespace

Result<model::Actual> ActualsRepo::Ingest(const Context& ctx,
                                          const model::IngestActualsRequest& req) {
  int64_t deptID = 0;
  if (auto st = db_.queryRow(ctx, kDepartmentID, {req.DeptCode}, deptID); !st) {
    return wrap("department " + strconv::quote(req.DeptCode) + " not found: ", st.error());
  }
  int64_t glID = 0;
  if (auto st = db_.queryRow(ctx, kGLAccountID, {req.GLCode}, glID); !st) {
    return wrap("GL account " + strconv::quote(req.GLCode) + " not found: ", st.error());
  }
  if (auto res = db_.exec(
          ctx, kUpsertActual,
          {req.FiscalYear, req.FiscalPeriod, deptID, glID, req.Amount, req.Currency, req.Source});
      !res) {
    return wrap("upsert actual: ", res.error());
  }
  model::Actual a;
  if (auto st = db_.queryRow(ctx, kActualByKey, {req.FiscalYear, req.FiscalPeriod, deptID, glID},
                             a.ID, a.FiscalYear, a.FiscalPeriod, a.DepartmentID, a.GLAccountID,
                             a.Amount, a.Currency, a.Source, a.IngestedAt);
      !st) {
    return wrap("fetch ingested actual: ", st.error());
  }
  return a;
}

Result<ActualSums> ActualsRepo::ListByPeriod(const Context& ctx, int64_t year, int64_t period,
                                             std::string_view deptCode) {
  auto rows = deptCode.empty() ? db_.query(ctx, kSumsAll, {year, period})
                               : db_.query(ctx, kSumsDept, {year, period, deptCode});
  if (!rows) return wrap("list actuals: ", rows.error());
  ActualSums sums;
  while (rows->next()) {
    ActualKey key;
    double amount = 0;
    if (auto st = rows->scan(key.DepartmentID, key.GLAccountID, amount); !st) {
      return std::unexpected(st.error());
    }
    sums[key] += amount;
  }
  if (auto st = rows->status(); !st) return std::unexpected(st.error());
  return sums;
}

}  // namespace ledvar::database
