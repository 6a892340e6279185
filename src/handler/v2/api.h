// The client API's resources: departments and GL accounts by code, budgets and actuals by
// id, each collection in pages, changes guarded by entity tags, and the variance report.
#pragma once

#include <optional>

#include "handler/v2/downloads.h"
#include "handler/v2/exchange.h"
#include "handler/v2/input.h"
#include "service/pnl_service.h"
#include "service/record_service.h"

namespace ledvar::handler::v2 {

// The variance report's selection: year, and one period or a range (the whole year when
// neither); version "original" unless named; every department unless one is; the alerts'
// threshold.
std::optional<service::RangeFilter> ReportFilter(Params& q, bool alerts, double& threshold,
                                                 bool& by_child);
// `uncommented`: true, or false (the default); anything else is a problem of the query.
bool ReadUncommented(Params& q);
// The report's alerts (see service::BuildConvertedAlerts), each with the report's approval and
// its line's comments; with `uncommented`, only those of lines without a comment.
std::vector<model::ReportAlert> ExplainedAlerts(const model::ConvertedReport& report,
                                                double threshold, bool uncommented);

// A report's failure: 422 with "missing_rates" listing every pair without a rate, or the
// failure by its kind.
void ReportFailure(Call& c, const Error& e, const std::vector<service::MissingRate>& missing);

// The rates' selection, a year and a currency; nullopt once its problems are answered.
std::optional<database::RateFilter> ReadRateFilter(Call& c);

class Api {
 public:
  // Periods are labelled with their months from `fiscal_year_start` (1..12), the calendar
  // month of period 1.
  Api(service::RecordService& records, service::PnlService& pnl, int fiscal_year_start = 1)
      : records_(records), pnl_(pnl), fiscal_year_start_(fiscal_year_start) {}

  // Every status a route of the API answers.
  static constexpr int kAnswers[] = {200, 201, 204, 304, 400, 403, 404,
                                     409, 412, 413, 415, 422, 500, 503};

  // A collection's GET answers with its CSV form when Accept names text/csv.
  void ListDepartments(Call& c);
  void GetDepartment(Call& c);
  void CreateDepartment(Call& c);
  void PatchDepartment(Call& c) { ChangeDepartment(c, true); }
  void PutDepartment(Call& c) { ChangeDepartment(c, false); }
  void DeleteDepartment(Call& c);

  void ListGLAccounts(Call& c);
  void GetGLAccount(Call& c);
  void CreateGLAccount(Call& c);
  void PatchGLAccount(Call& c) { ChangeGLAccount(c, true); }
  void PutGLAccount(Call& c) { ChangeGLAccount(c, false); }
  void DeleteGLAccount(Call& c);

  void ListBudgets(Call& c);
  void GetBudget(Call& c);
  void CreateBudget(Call& c);
  void PatchBudget(Call& c) { ChangeBudget(c, true); }
  void PutBudget(Call& c) { ChangeBudget(c, false); }
  void DeleteBudget(Call& c);

  void ListActuals(Call& c);
  void GetActual(Call& c);
  // Stores the figure by its key: 201 when the key was new, 200 when it replaced one.
  void IngestActual(Call& c);
  void DeleteActual(Call& c);

  // Many figures or budget lines in one request, as a JSON array of the single bodies or a
  // CSV file with their members as columns: 201 with the counts when every line is stored;
  // otherwise nothing is stored and 422 lists the problems of every line (up to 1,000).
  void ImportActuals(Call& c);
  void ImportBudgets(Call& c);

  // The collections as CSV files and spreadsheets: every record of the selection, the
  // figures with their department and GL codes, in the collection's order.
  void DepartmentsCsv(Call& c) { Departments(c, Form::kCsv); }
  void DepartmentsXlsx(Call& c) { Departments(c, Form::kXlsx); }
  void GLAccountsCsv(Call& c) { GLAccounts(c, Form::kCsv); }
  void GLAccountsXlsx(Call& c) { GLAccounts(c, Form::kXlsx); }
  void BudgetsCsv(Call& c) { Budgets(c, Form::kCsv); }
  void BudgetsXlsx(Call& c) { Budgets(c, Form::kXlsx); }
  void ActualsCsv(Call& c) { Actuals(c, Form::kCsv); }
  void ActualsXlsx(Call& c) { Actuals(c, Form::kXlsx); }

  // The reports as JSON, CSV files (with a byte order mark, for spreadsheet programs) and
  // spreadsheets with their subtotals in bold and the selection on a second sheet.
  void VarianceReport(Call& c);
  void VarianceCsv(Call& c) { Variance(c, Form::kCsv); }
  void VarianceXlsx(Call& c) { Variance(c, Form::kXlsx); }
  void VarianceAlerts(Call& c);
  void AlertsCsv(Call& c) { Alerts(c, Form::kCsv); }
  void AlertsXlsx(Call& c) { Alerts(c, Form::kXlsx); }
  // The P&L's JSON answers with its CSV form for Accept: text/csv.
  void PnlReport(Call& c) { Pnl(c, std::nullopt); }
  void PnlCsv(Call& c) { Pnl(c, Form::kCsv); }
  void PnlXlsx(Call& c) { Pnl(c, Form::kXlsx); }

  // The audit trail, filtered and paged in sequence order, or every entry of the filter as a
  // file; a budget's own entries.
  void ListAudit(Call& c);
  void AuditCsv(Call& c) { Audit(c, Form::kCsv); }
  void AuditXlsx(Call& c) { Audit(c, Form::kXlsx); }
  void BudgetHistory(Call& c);

  // The twelve periods of a year; closing (an optional reason) and reopening (a reason
  // required) one, by an admin key.
  void ListPeriods(Call& c);
  void ClosePeriod(Call& c) { SetPeriod(c, true); }
  void ReopenPeriod(Call& c) { SetPeriod(c, false); }

  // The budget versions of a year and their approval states; a version submitted (write),
  // approved, returned or reopened (admin; returning and reopening need a reason).
  void ListApprovals(Call& c);
  void SubmitBudget(Call& c) { MoveApproval(c, database::ApprovalStep::kSubmit); }
  void ApproveBudget(Call& c) { MoveApproval(c, database::ApprovalStep::kApprove); }
  void ReturnBudget(Call& c) { MoveApproval(c, database::ApprovalStep::kReturn); }
  void ReopenBudget(Call& c) { MoveApproval(c, database::ApprovalStep::kReopen); }

  // Comments on report lines: listed by their line's members and author, written by a
  // write key, changed (the text alone) and deleted by their author or an admin.
  void ListComments(Call& c);
  void GetComment(Call& c);
  void CreateComment(Call& c);
  void PatchComment(Call& c);
  void DeleteComment(Call& c);

  // Exchange rates into the reporting currency: the list (a year, a currency), as JSON or
  // CSV; one stored by its key in the path or in the body (201 new, 200 replaced); many in
  // one import, all or nothing, as the other imports.
  void ListRates(Call& c);
  void RatesCsv(Call& c) { Rates(c, Form::kCsv); }
  void RatesXlsx(Call& c) { Rates(c, Form::kXlsx); }
  void CreateRate(Call& c);
  void PutRate(Call& c);
  void ImportRates(Call& c);

  // Every record of a selection (year required) deleted, each on record: 200 with the count.
  void DeleteBudgets(Call& c);
  void DeleteActuals(Call& c);

 private:
  void ChangeDepartment(Call& c, bool patch);
  void Rates(Call& c, Form form);
  void Departments(Call& c, Form form);
  void GLAccounts(Call& c, Form form);
  void Budgets(Call& c, Form form);
  void Actuals(Call& c, Form form);
  // What a variance report's query asked for beside its selection.
  struct ReportAsked {
    double threshold = 0;
    bool by_child = false;
    bool uncommented = false;
  };
  // The variance report of the request's query (with the alerts' parameters when `alerts`),
  // or nullopt once the refusal or failure is answered.
  std::optional<model::ConvertedReport> ReadReport(Call& c, bool alerts, ReportAsked& asked);
  void Variance(Call& c, Form form);
  void Alerts(Call& c, Form form);
  // Without a form: JSON, or CSV for Accept: text/csv.
  void Pnl(Call& c, std::optional<Form> form);
  void Audit(Call& c, Form form);
  void ChangeGLAccount(Call& c, bool patch);
  void ChangeBudget(Call& c, bool patch);
  void SetPeriod(Call& c, bool close);
  void MoveApproval(Call& c, database::ApprovalStep step);

  service::RecordService& records_;
  service::PnlService& pnl_;
  int fiscal_year_start_;
};

}  // namespace ledvar::handler::v2
