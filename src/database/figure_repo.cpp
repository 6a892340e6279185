/*
 * Reads stored figures as plain rows, and the budget versions that a year holds. Both methods open
 * a cursor, drain it into a vector and then check the cursor's status, so a caller gets the
 * complete list or a prefixed failure, not part of a list. The class keeps no state but its
 * reference to the store.
 */
#include "database/figure_repo.h"

namespace ledvar::database {

Result<std::vector<FigureRow>> FigureRepo::Rows(const Context& ctx, std::string_view version,
                                                int64_t year, int64_t from, int64_t to) {
  // The text "actual" selects the actuals table, whose query binds no version. Other texts are
  // just bound as a parameter, so a version without budgets gives an empty list, not a failure.
  const bool actual = version == "actual";
  auto rows =
      actual ? db_.Query(ctx,
                         "SELECT department_id, gl_account_id, fiscal_period, amount, currency "
                         "FROM actuals "
                         "WHERE fiscal_year = ? AND fiscal_period BETWEEN ? AND ?",
                         {year, from, to})
             : db_.Query(ctx,
                         "SELECT department_id, gl_account_id, fiscal_period, amount, currency "
                         "FROM budgets "
                         "WHERE fiscal_year = ? AND fiscal_period BETWEEN ? AND ? "
                         "AND version = ?",
                         {year, from, to, version});
  if (!rows) return Wrap("list figures: ", rows.error());
  std::vector<FigureRow> out;
  while (rows->Next()) {
    FigureRow& f = out.emplace_back();
    if (auto st =
            rows->Scan(f.department_id, f.gl_account_id, f.fiscal_period, f.amount, f.currency);
        !st) {
      return Wrap("list figures: ", st.error());
    }
  }
  // Next() is false at the end and on a failure alike; without this check a read cut short would
  // pass for a complete list.
  if (auto st = rows->Status(); !st) return Wrap("list figures: ", st.error());
  return out;
}

Result<std::vector<std::string>> FigureRepo::VersionsIn(const Context& ctx, int64_t year) {
  auto rows = db_.Query(ctx,
                        "SELECT DISTINCT version FROM budgets WHERE fiscal_year = ? "
                        "ORDER BY version",
                        {year});
  if (!rows) return Wrap("list versions: ", rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    if (auto st = rows->Scan(out.emplace_back()); !st) return Wrap("list versions: ", st.error());
  }
  if (auto st = rows->Status(); !st) return Wrap("list versions: ", st.error());
  return out;
}

}  // namespace ledvar::database
