// The domain records that cross the layers. Plain data, no behaviour; their JSON forms are
// described once in model/json_forms.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.h"
#include "platform/rfc3339.h"

namespace ledvar::model {

using GLAccountType = std::string;   // one of kGLAccountTypes
using BudgetVersion = std::string;   // one of kBudgetVersions
using VarianceStatus = std::string;  // on_budget, favourable, unfavourable

// The GL account types, compared exactly. The handler's test and its error text and the
// store's CHECK on gl_accounts.type are all made from this list, in this order, so a type
// that passes the handler never fails the constraint.
inline constexpr std::array<std::string_view, 5> kGLAccountTypes = {"revenue", "cogs", "opex",
                                                                    "capex", "headcount"};

// The budget versions, compared exactly; the store's CHECK on budgets.version is made from
// this list, in this order.
inline constexpr std::array<std::string_view, 4> kBudgetVersions = {"original", "forecast_1",
                                                                    "forecast_2", "forecast_3"};

struct Department {
  int64_t id = 0;
  std::string code;
  std::string name;
  std::string cost_center;
  bool active = false;
  std::string created_at;  // the stored text, not parsed
};

// A department as the client API shows it: with its parent's code, absent for a root.
struct TreeDepartment : Department {
  std::optional<std::string> parent;
};

struct GLAccount {
  int64_t id = 0;
  std::string code;
  std::string description;
  std::string type;
  bool favour_high = false;
  bool active = false;
};

struct Budget {
  int64_t id = 0;
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  BudgetVersion version;
  int64_t department_id = 0;
  int64_t gl_account_id = 0;
  double amount = 0;
  std::string currency;
  std::string notes;  // left out of JSON when empty
  std::string created_by;
  TimePoint created_at{};
  TimePoint updated_at{};
};

struct CreateBudgetRequest {
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  BudgetVersion version;
  int64_t department_id = 0;
  int64_t gl_account_id = 0;
  double amount = 0;
  std::string currency;
  std::string notes;
  std::string created_by;
};

struct Actual {
  int64_t id = 0;
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  int64_t department_id = 0;
  int64_t gl_account_id = 0;
  std::string gl_code;  // empty in ingest replies
  double amount = 0;
  std::string currency;
  std::string source;
  TimePoint ingested_at{};
};

struct IngestActualsRequest {
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  std::string dept_code;
  std::string gl_code;
  double amount = 0;
  std::string currency;
  std::string source;
};

// One line of a budget import: a budget named by its key, departments and GL accounts by
// code.
struct ImportBudgetLine {
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  BudgetVersion version;
  std::string dept_code;
  std::string gl_code;
  double amount = 0;
  std::string currency;
  std::string notes;
  std::string created_by;  // kept from the first import when the key exists
};

// What a bulk import did: lines read, and how many of them added a row or replaced one.
struct ImportCounts {
  int64_t imported = 0;
  int64_t created = 0;
  int64_t updated = 0;
};

// A budget line joined with its GL account. Internal: no JSON form.
struct BudgetRow {
  std::string gl_code;
  std::string gl_description;
  GLAccountType gl_type;
  bool favour_high = false;
  double amount = 0;
  std::string currency;
  // The budget's own department and GL account, so that each row can be matched with the
  // actual of its own department (never the sum over all departments).
  int64_t department_id = 0;
  int64_t gl_account_id = 0;
  std::string department_code;
};

struct VarianceLine {
  std::string gl_code;
  std::string gl_description;
  GLAccountType gl_type;
  double budget = 0;
  double actual = 0;
  double variance_abs = 0;
  std::optional<double> variance_pct;
  VarianceStatus status;
  std::string currency;
  // The code of the budget row's department. Not part of the line's JSON form (the period
  // report's lines do not name it); the CSV download writes it.
  std::string department;
};

struct VarianceReport {
  std::string department;
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  BudgetVersion version;
  std::string currency;
  std::optional<std::vector<VarianceLine>> lines;
  double total_budget = 0;
  double total_actual = 0;
  double total_variance = 0;
  std::optional<double> variance_pct;  // JSON member total_variance_pct
};

// A comment on a report line: the line's year, periods (one, or a range), department,
// GL account and budget version, and who wrote what, when.
struct Comment {
  int64_t id = 0;
  int64_t fiscal_year = 0;
  int64_t from_period = 0;
  int64_t to_period = 0;
  std::string department;  // the department's code
  std::string gl_code;
  BudgetVersion version;
  std::string text;
  std::string author;      // the key's name; anonymous when keys are off
  std::string created_at;  // UTC with microseconds
  std::string updated_at;
};

// Where a budget version of a year stands: draft (never submitted, or returned or reopened),
// submitted, or approved. Only an approved version refuses changes to its lines.
struct Approval {
  int64_t fiscal_year = 0;
  BudgetVersion version;
  std::string state = "draft";
  std::string reason;
  std::string changed_by;
  std::string changed_at;  // UTC with microseconds, empty when never changed
};

inline constexpr std::array<std::string_view, 3> kApprovalStates = {"draft", "submitted",
                                                                    "approved"};

struct AlertThreshold {
  std::string gl_code;
  std::string description;
  double budget = 0;
  double actual = 0;
  double variance_pct = 0;
  VarianceStatus status;
  std::string department;
  // Set by the client API only; absent from the contract's replies.
  std::string approval = {};
  std::optional<std::vector<Comment>> comments = std::nullopt;
};

// One figure of a range of periods: a budget amount or an actual amount of one department,
// GL account and period. Internal: no JSON form.
struct RangeFigure {
  std::string gl_code;
  std::string dept_code;
  bool is_actual = false;
  int64_t fiscal_period = 0;
  double amount = 0;
  std::string currency;
  std::string gl_description;
  GLAccountType gl_type;
  bool favour_high = false;
};

// A line of the report over a range of periods: one department and GL account, its budget
// and actual summed over the range.
struct RangeLine {
  std::string gl_code;
  std::string gl_description;
  GLAccountType gl_type;
  std::string department;
  double budget = 0;
  double actual = 0;
  double variance_abs = 0;
  std::optional<double> variance_pct;
  VarianceStatus status;
  std::string currency;
  bool unbudgeted = false;  // actuals without any budget in the range
  std::optional<std::vector<Comment>> comments = std::nullopt;  // the client API's only
};

struct RangeReport {
  std::string department;
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;  // the range's last period: the report stands as of it
  int64_t from_period = 0;
  int64_t to_period = 0;
  BudgetVersion version;
  std::string currency;
  std::optional<std::vector<RangeLine>> lines;
  double total_budget = 0;
  double total_actual = 0;
  double total_variance = 0;
  std::optional<double> variance_pct;  // JSON member total_variance_pct
  std::string approval = {};           // the client API's only: the version's state
};

// A stored budget as the export lists it: with its department and GL account by code.
struct BudgetExport {
  int64_t id = 0;
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  BudgetVersion version;
  int64_t department_id = 0;
  std::string dept_code;
  int64_t gl_account_id = 0;
  std::string gl_code;
  double amount = 0;
  std::string currency;
  std::string notes;
  std::string created_by;
  TimePoint created_at{};
  TimePoint updated_at{};
};

// A stored actual as the export lists it.
struct ActualExport {
  int64_t id = 0;
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  int64_t department_id = 0;
  std::string dept_code;
  int64_t gl_account_id = 0;
  std::string gl_code;
  double amount = 0;
  std::string currency;
  std::string source;
  TimePoint ingested_at{};
};

// One fiscal period's state: "open" or "closed". A period never closed is open and has no
// change recorded.
struct Period {
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  std::string state = "open";
  std::string reason;
  std::string changed_by;
  std::string changed_at;  // UTC with microseconds, empty when never changed
};

// One entry of the audit trail: who changed which record, from what to what, and when.
// before and after are the record's JSON forms ("null" for none).
struct AuditEntry {
  int64_t seq = 0;
  std::string at;  // UTC with microseconds: 2026-04-01T09:30:00.123456Z
  std::string actor;
  std::string request_id;
  std::string action;
  std::string entity;
  std::string entity_key;
  json::RawJson before{"null"};
  json::RawJson after{"null"};
  std::string claimed_by;
  std::string prev_hash;
  std::string hash;
};

}  // namespace ledvar::model
