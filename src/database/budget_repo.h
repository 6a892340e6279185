// Budget lines: create, change, delete, and the period listing the variance report reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/approval_repo.h"
#include "database/audit_repo.h"
#include "database/db.h"
#include "database/period_repo.h"
#include "database/record_cursor.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

// Which stored records an export lists. period 0, an empty dept_code and an empty version
// select all.
struct ExportFilter {
  int64_t year = 0;
  int64_t period = 0;
  std::string dept_code;
  std::string version;  // budgets only
};

// Which stored records a page of a collection lists. 0 and empty select all; from and to
// bound the period (inclusive). The codes and GL type name the department and GL account.
struct RecordFilter {
  int64_t year = 0;
  int64_t period = 0;
  int64_t from = 0;
  int64_t to = 0;
  std::string version;  // budgets only
  std::string dept_code;
  std::string gl_code;
  std::string gl_type;
};

class BudgetRepo {
 public:
  // Every write below records its changed row in the audit trail in the same transaction,
  // and refuses a row of a closed period (before or after the change) with "period 2026-03
  // is closed", and one of an approved version with "budget 2026 original is approved", both
  // of kind closed.
  explicit BudgetRepo(DB& db) : db_(db), audit_(db), periods_(db, audit_), approvals_(db, audit_) {}

  // Stores the request as given (the store checks period, version, key and references)
  // and returns the stored row, created_at equal to updated_at.
  // Failures: "create budget: " + the store's text, "fetch created budget: " + the store's text
  // (the row stays stored).
  Result<model::Budget> Create(const Context& ctx, const model::CreateBudgetRequest& req);

  // The budget rows of one year and period joined with their GL accounts, ordered by GL
  // code (byte order). An empty dept_code selects every department, an empty version every
  // version; otherwise the match is exact. Each row carries its department and GL account
  // ids. Failures: "list budgets: " + the store's text for the query, row failures unprefixed.
  Result<std::vector<model::BudgetRow>> List(const Context& ctx, int64_t year, int64_t period,
                                             std::string_view dept_code, std::string_view version);

  // The budgets (of this version; every version when empty) and the actuals of one year,
  // periods from..to, of the department with this code (every department when empty), as
  // figures ordered by GL code, department code, budgets before actuals, period. One
  // statement reads both tables, so both come from one snapshot. Failures: "list range: " + the
  // store's text for the query, row failures unprefixed.
  Result<std::vector<model::RangeFigure>> ListRange(const Context& ctx, int64_t year, int64_t from,
                                                    int64_t to, std::string_view dept_code,
                                                    std::string_view version);

  // Calls `each` with every stored budget of the selection, ordered by period, department
  // code, GL code, version and id, one row in memory at a time; a failure of `each` ends the
  // listing and is returned. Failures: "export budgets: " + the store's text for the query, row
  // failures unprefixed.
  Status Export(const Context& ctx, const ExportFilter& f,
                const std::function<Status(const model::BudgetExport&)>& each);

  // The same records, to be read at the caller's pace; the cursor holds its connection until
  // it is done or destroyed. Failures: "export budgets: " + the store's text for the query,
  // row failures (from the cursor's Status()) unprefixed.
  Result<RecordCursor<model::BudgetExport>> OpenExport(const Context& ctx, const ExportFilter& f);

  // Sets amount and notes and stamps updated_at; returns the row read back. changed_by is
  // accepted and recorded nowhere. A missing id gives
  // "fetch updated budget: sql: no rows in result set". Failures: "update budget 7: " + the store's
  // text, "fetch updated budget: " + the store's text.
  Result<model::Budget> Update(const Context& ctx, int64_t id, double amount,
                               std::string_view notes, std::string_view changed_by);

  // Stores an imported line by its key (year, period, version, department and GL account,
  // named by code): a new key is created as Create() stores it; an existing one has its
  // amount, currency and notes replaced and updated_at stamped, its id, created_by and
  // created_at kept. True when a row was created. Failures: "department \"OPS\" not found: " + the
  // store's text, "GL account \"6700\" not found: " + the store's text, "find budget: " + the
  // store's text, "create budget: " + the store's text, "update budget 7: " + the store's text.
  Result<bool> Put(const Context& ctx, const model::ImportBudgetLine& line);

  // Deletes the budget. Failures: "delete budget: " + the store's text, "budget 7 not found" when
  // no row had this id.
  Status Delete(const Context& ctx, int64_t id);

  // The budget with this id; kNoRows of kind not found when there is none. Failures:
  // "fetch budget: %w".
  Result<model::Budget> Get(const Context& ctx, int64_t id);

  // Up to `limit` budgets of the selection with an id above `after_id`, in id order, read by
  // one statement. Failures: "list budgets: %w".
  Result<std::vector<model::Budget>> ListAfter(const Context& ctx, const RecordFilter& f,
                                               int64_t after_id, int64_t limit);

  // Replaces every member but id, created_by and created_at of budget b.id and stamps
  // updated_at; the number of rows changed (0 when there is none). The store checks key and
  // references. Failures: "update budget %d: %w".
  Result<int64_t> Replace(const Context& ctx, const model::Budget& b);

  // Deletes every budget of the selection (year required; period, version and department
  // code 0 or empty for all), each with its entry; refused as a whole when any lies in a
  // closed period. The number deleted. Failures: "delete budgets: %w".
  Result<int64_t> DeleteWhere(const Context& ctx, const ExportFilter& f);

 private:
  DB& db_;
  AuditRepo audit_;
  PeriodRepo periods_;
  ApprovalRepo approvals_;

  // Whether a row of this year, period and version may change: its period open and its
  // version not approved.
  Status CheckWritable(const Context& ctx, int64_t year, int64_t period, std::string_view version);
};

}  // namespace ledvar::database
