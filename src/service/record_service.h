// Every stored record read by its key or by pages, and changed under the caller's condition
// on the state it last saw: the reads and guarded writes that client software builds on.
// Each failure carries its kind and a message that names the record, never the store's text
// for a failure of the caller's making.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/actuals_repo.h"
#include "database/approval_repo.h"
#include "database/audit_repo.h"
#include "database/budget_repo.h"
#include "database/comment_repo.h"
#include "database/db.h"
#include "database/period_repo.h"
#include "database/rate_repo.h"
#include "database/reference_repo.h"
#include "database/tree_repo.h"
#include "model/model.h"
#include "model/report_v2.h"
#include "platform/context.h"
#include "platform/error.h"
#include "service/variance_service.h"

namespace ledvar::service {

// A member of a request that names a record that does not exist, found where the record is
// read: the member's name and what is wrong with it.
struct MemberFault {
  std::string member;
  std::string text;
};

// The caller's condition on a record's current state: the entity tags of If-Match ("*" for
// any), or none. When the condition fails, `current` is set to the record's tag.
struct Condition {
  std::optional<std::vector<std::string>> if_match;
  std::string current;  // out
};

// Gives the record's new state from its current one, or kind invalid (the caller keeps
// its own account of what was wrong). It may be called more than once for one change (a
// write whose group was lost runs again) and must report afresh each time.
template <class T>
using Edit = std::function<Result<T>(const T& current)>;

class RecordService {
 public:
  RecordService(database::DB& db, database::ReferenceRepo& reference, database::TreeRepo& tree,
                database::BudgetRepo& budgets, database::ActualsRepo& actuals,
                std::string reporting_currency = "DKK")
      : db_(db),
        reference_(reference),
        tree_(tree),
        budgets_(budgets),
        actuals_(actuals),
        audit_(db),
        periods_(db, audit_),
        approvals_(db, audit_),
        comments_(db, audit_),
        rates_(db),
        reporting_(std::move(reporting_currency)) {}

  // Not found: "department %q does not exist". Failures below unchanged. Departments come
  // with their parent's code.
  Result<model::TreeDepartment> GetDepartment(const Context& ctx, std::string_view code);
  Result<std::vector<model::TreeDepartment>> ListDepartments(const Context& ctx,
                                                             std::string_view after, int64_t limit);
  // Conflict: "department %q exists already". Returns the stored record. A parent that does
  // not exist, or one that would make a cycle, is a fault of member "parent" (kind invalid).
  Result<model::TreeDepartment> CreateDepartment(const Context& ctx, const model::TreeDepartment& d,
                                                 std::vector<MemberFault>& faults);
  // The edit's result stored under the condition, read back in the same write. Precondition:
  // "department %q has changed since its ETag was read". The parent as for create.
  Result<model::TreeDepartment> ChangeDepartment(const Context& ctx, std::string_view code,
                                                 Condition& cond,
                                                 const Edit<model::TreeDepartment>& edit,
                                                 std::vector<MemberFault>& faults);
  // Conflict: "department %q is still referred to by budgets or actuals", or "department %q
  // is the parent of other departments".
  Status DeleteDepartment(const Context& ctx, std::string_view code, Condition& cond);

  // The same for GL accounts ("GL account %q ..."); the list selects one type unless empty.
  Result<model::GLAccount> GetGLAccount(const Context& ctx, std::string_view code);
  Result<std::vector<model::GLAccount>> ListGLAccounts(const Context& ctx, std::string_view type,
                                                       std::string_view after, int64_t limit);
  Result<model::GLAccount> CreateGLAccount(const Context& ctx, const model::GLAccount& g);
  Result<model::GLAccount> ChangeGLAccount(const Context& ctx, std::string_view code,
                                           Condition& cond, const Edit<model::GLAccount>& edit);
  Status DeleteGLAccount(const Context& ctx, std::string_view code, Condition& cond);

  // Not found: "budget %d does not exist".
  Result<model::Budget> GetBudget(const Context& ctx, int64_t id);
  // The page after `after_id`; a department or GL code of the filter that does not exist is
  // not found ("department %q does not exist"), read in the same snapshot as the page.
  Result<std::vector<model::Budget>> ListBudgets(const Context& ctx,
                                                 const database::RecordFilter& f, int64_t after_id,
                                                 int64_t limit);
  // The budget as given (id, created_at and updated_at aside). Missing references: kind
  // invalid with `faults` naming department_id or gl_account_id. Conflict: "a budget of
  // this year, period, version, department and GL account exists already".
  Result<model::Budget> CreateBudget(const Context& ctx, const model::Budget& b,
                                     std::vector<MemberFault>& faults);
  // As ChangeDepartment, with CreateBudget's checks of the new state.
  Result<model::Budget> ChangeBudget(const Context& ctx, int64_t id, Condition& cond,
                                     const Edit<model::Budget>& edit,
                                     std::vector<MemberFault>& faults);
  Status DeleteBudget(const Context& ctx, int64_t id, Condition& cond);

  // Not found: "actual %d does not exist".
  Result<model::Actual> GetActual(const Context& ctx, int64_t id);
  Result<std::vector<model::Actual>> ListActuals(const Context& ctx,
                                                 const database::RecordFilter& f, int64_t after_id,
                                                 int64_t limit);
  // Stores the figure by its key (ActualsRepo::Upsert); codes that do not exist: kind
  // invalid with `faults` naming dept_code or gl_code.
  Result<model::Actual> IngestActual(const Context& ctx, const model::IngestActualsRequest& req,
                                     bool& created, std::vector<MemberFault>& faults);
  Status DeleteActual(const Context& ctx, int64_t id, Condition& cond);

  // Imports: every line stored in one write, or none when any line names a department or GL
  // account that does not exist; then kind invalid, with `faults` naming each such line (by
  // its index) and member. Actuals are stored as IngestActual stores one, budgets by their
  // key (BudgetRepo::Put); a later line for a key replaces an earlier one.
  struct LineFault {
    size_t line = 0;
    std::string member;
    std::string text;
  };
  Result<model::ImportCounts> ImportActuals(const Context& ctx,
                                            const std::vector<model::IngestActualsRequest>& lines,
                                            std::vector<LineFault>& faults);
  Result<model::ImportCounts> ImportBudgets(const Context& ctx,
                                            const std::vector<model::ImportBudgetLine>& lines,
                                            std::vector<LineFault>& faults);

  // The lines' department and GL codes that name no record, as ImportActuals and
  // ImportBudgets find them, read in one snapshot and storing nothing: for a reply that lists
  // these with the lines' other problems.
  Status FindMissingCodes(const Context& ctx, const std::vector<model::IngestActualsRequest>& lines,
                          std::vector<LineFault>& faults);
  Status FindMissingCodes(const Context& ctx, const std::vector<model::ImportBudgetLine>& lines,
                          std::vector<LineFault>& faults);

  // The range report in the reporting currency (BuildConvertedReport), after checking in
  // the same snapshot that its department exists; a department with departments below it
  // covers its whole subtree. `by_child` makes each child of the department (of the roots
  // without one) a line of its own per GL account, rolling up its subtree; the department's
  // own figures stay under its own code. A figure whose currency has no rate for its period
  // makes it kind invalid with MissingRatesDetail, every such pair in `missing`.
  Result<model::ConvertedReport> Report(const Context& ctx, const RangeFilter& f, bool by_child,
                                        std::vector<MissingRate>& missing);

  // Exchange rates. The reporting currency's rate is 1: another rate for it is kind invalid
  // with a fault of member "rate".
  Result<model::Rate> PutRate(const Context& ctx, const database::RateInput& in, bool& created,
                              std::vector<MemberFault>& faults);
  Result<model::ImportCounts> ImportRates(const Context& ctx,
                                          const std::vector<database::RateInput>& lines,
                                          std::vector<LineFault>& faults);
  Result<std::vector<model::Rate>> ListRates(const Context& ctx, const database::RateFilter& f);
  const std::string& ReportingCurrency() const { return reporting_; }

  // Report() with, in the same snapshot, where its budget version stands (`approval`) and
  // each line's comments: those of its year, version, department and GL account whose
  // periods lie within the report's, oldest first.
  Result<model::ConvertedReport> AnnotatedReport(const Context& ctx, const RangeFilter& f,
                                                 bool by_child, std::vector<MissingRate>& missing);

  // A page of the audit trail, read in one snapshot.
  Result<std::vector<model::AuditEntry>> ListAudit(const Context& ctx,
                                                   const database::AuditFilter& f,
                                                   int64_t after_seq, int64_t limit);
  // A budget's entries; not found when the budget has neither a row nor an entry.
  Result<std::vector<model::AuditEntry>> BudgetHistory(const Context& ctx, int64_t id,
                                                       int64_t after_seq, int64_t limit);

  Result<std::vector<model::Period>> ListPeriods(const Context& ctx, int64_t year);
  // Conflict: "period 2026-03 is closed already" / "period 2026-03 is not closed".
  Result<model::Period> ClosePeriod(const Context& ctx, int64_t year, int64_t period,
                                    std::string_view reason);
  Result<model::Period> ReopenPeriod(const Context& ctx, int64_t year, int64_t period,
                                     std::string_view reason);

  // The four budget versions of a year and where each stands; one moved a step (see
  // database::ApprovalRepo::Move).
  Result<std::vector<model::Approval>> ListApprovals(const Context& ctx, int64_t year);
  Result<model::Approval> MoveApproval(const Context& ctx, int64_t year, std::string_view version,
                                       database::ApprovalStep step, std::string_view reason);

  // Comments on report lines. Not found: "comment %d does not exist". A department or GL
  // code that names no record is a fault of member department or gl_code (kind invalid).
  // Changing or deleting one another key wrote needs an admin key: kind forbidden, "comment
  // 5 is wes's: only its author or an admin may change it"; a condition that fails:
  // "comment 5 has changed since its ETag was read".
  Result<std::vector<model::Comment>> ListComments(const Context& ctx,
                                                   const database::CommentFilter& f,
                                                   int64_t after_id, int64_t limit);
  Result<model::Comment> GetComment(const Context& ctx, int64_t id);
  Result<model::Comment> CreateComment(const Context& ctx, const model::Comment& c,
                                       std::vector<MemberFault>& faults);
  Result<model::Comment> ChangeComment(const Context& ctx, int64_t id, Condition& cond,
                                       std::string_view text);
  Status DeleteComment(const Context& ctx, int64_t id, Condition& cond);

  // Every budget (actual) of the selection deleted with its entry, or none when one lies in a
  // closed period; the number deleted. Not found for a department code that names none.
  Result<int64_t> DeleteBudgets(const Context& ctx, const database::ExportFilter& f);
  Result<int64_t> DeleteActuals(const Context& ctx, const database::ExportFilter& f);

 private:
  // Not found for a department or GL code of a filter that names none.
  Status CheckCodes(const Context& ctx, std::string_view dept_code, std::string_view gl_code);
  void CheckReferences(const Context& ctx, int64_t department_id, int64_t gl_account_id,
                       std::vector<MemberFault>& faults, Status& failed);

  database::DB& db_;
  // Sets the stored department's parent after checking that it exists and makes no cycle.
  Status StoreParent(const Context& ctx, const model::TreeDepartment& d,
                     std::vector<MemberFault>& faults);

  database::ReferenceRepo& reference_;
  database::TreeRepo& tree_;
  database::BudgetRepo& budgets_;
  database::ActualsRepo& actuals_;
  database::AuditRepo audit_;
  database::PeriodRepo periods_;
  database::ApprovalRepo approvals_;
  database::CommentRepo comments_;
  database::RateRepo rates_;
  std::string reporting_;
};

// Whether the condition holds for a record with this tag; sets cond.current when it fails.
bool ConditionHolds(Condition& cond, const std::string& tag);

}  // namespace ledvar::service
