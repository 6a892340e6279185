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
  int64_t dept_id = 0;
  if (auto st = db_.QueryRow(ctx, kDepartmentID, {req.dept_code}, dept_id); !st) {
    return Wrap("department " + strconv::Quote(req.dept_code) + " not found: ", st.error());
  }
  int64_t gl_id = 0;
  if (auto st = db_.QueryRow(ctx, kGLAccountID, {req.gl_code}, gl_id); !st) {
    return Wrap("GL account " + strconv::Quote(req.gl_code) + " not found: ", st.error());
  }
  if (auto res = db_.Exec(ctx, kUpsertActual,
                          {req.fiscal_year, req.fiscal_period, dept_id, gl_id, req.amount,
                           req.currency, req.source});
      !res) {
    return Wrap("upsert actual: ", res.error());
  }
  model::Actual a;
  if (auto st =
          db_.QueryRow(ctx, kActualByKey, {req.fiscal_year, req.fiscal_period, dept_id, gl_id},
                       a.id, a.fiscal_year, a.fiscal_period, a.department_id, a.gl_account_id,
                       a.amount, a.currency, a.source, a.ingested_at);
      !st) {
    return Wrap("fetch ingested actual: ", st.error());
  }
  return a;
}

Result<ActualSums> ActualsRepo::ListByPeriod(const Context& ctx, int64_t year, int64_t period,
                                             std::string_view dept_code) {
  auto rows = dept_code.empty() ? db_.Query(ctx, kSumsAll, {year, period})
                                : db_.Query(ctx, kSumsDept, {year, period, dept_code});
  if (!rows) return Wrap("list actuals: ", rows.error());
  ActualSums sums;
  while (rows->Next()) {
    ActualKey key;
    double amount = 0;
    if (auto st = rows->Scan(key.department_id, key.gl_account_id, amount); !st) {
      return std::unexpected(st.error());
    }
    sums[key] += amount;
  }
  if (auto st = rows->Status(); !st) return std::unexpected(st.error());
  return sums;
}

}  // namespace ledvar::database
