// The JSON form of every domain record that has one, read and written through json/.
// BudgetRow is internal and has none.
#pragma once

#include <string_view>
#include <tuple>

#include "model/model.h"
#include "platform/json/record.h"

namespace ledvar::json {

// Maps each domain struct to its JSON object by specialising Record: kMembers pairs a JSON name
// with a pointer to the field that holds its value, and kName names the record. The tables hold no
// logic, and one table describes a struct wherever its JSON form is used. The names are what
// clients see, so a field can be renamed in the struct alone, but not in the string. ETagOf hashes
// the written form, so renaming a member here also changes the tags of records whose stored state
// is the same.
template <>
struct Record<model::Department> {
  using T = model::Department;
  static constexpr std::string_view kName = "Department";
  static constexpr auto kMembers = std::tuple{
      Member("id", &T::id),         Member("code", &T::code),
      Member("name", &T::name),     Member("cost_center", &T::cost_center),
      Member("active", &T::active), Member("created_at", &T::created_at),
  };
};

// The members are the department's, then its parent; null for a root.
template <>
struct Record<model::TreeDepartment> {
  using T = model::TreeDepartment;
  // The same name as the plain department's, so kName does not tell the two forms apart.
  static constexpr std::string_view kName = "Department";
  // All but parent are inherited, so &T::id is in fact a pointer to a member of Department, while
  // &T::parent points into TreeDepartment. The tuple mixes both kinds, which Member has to accept.
  // A member added to Department must be added to both tables by hand, as nothing is taken over
  // from the base's.
  static constexpr auto kMembers = std::tuple{
      Member("id", &T::id),         Member("code", &T::code),
      Member("name", &T::name),     Member("cost_center", &T::cost_center),
      Member("active", &T::active), Member("created_at", &T::created_at),
      Member("parent", &T::parent),
  };
};

// The type is carried as plain text: this table does not hold it against kGLAccountTypes, so that
// check belongs to the code that takes the value in.
template <>
struct Record<model::GLAccount> {
  using T = model::GLAccount;
  static constexpr std::string_view kName = "GLAccount";
  static constexpr auto kMembers = std::tuple{
      Member("id", &T::id),
      Member("code", &T::code),
      Member("description", &T::description),
      Member("type", &T::type),
      Member("favour_high", &T::favour_high),
      Member("active", &T::active),
  };
};

template <>
struct Record<model::Budget> {
  using T = model::Budget;
  static constexpr std::string_view kName = "Budget";
  // Only notes is marked kOmitEmpty: a budget without notes has no such member, while other empty
  // texts still appear as "".
  static constexpr auto kMembers = std::tuple{
      Member("id", &T::id),
      Member("fiscal_year", &T::fiscal_year),
      Member("fiscal_period", &T::fiscal_period),
      Member("version", &T::version),
      Member("department_id", &T::department_id),
      Member("gl_account_id", &T::gl_account_id),
      Member("amount", &T::amount),
      Member("currency", &T::currency),
      Member("notes", &T::notes, kOmitEmpty),
      Member("created_by", &T::created_by),
      Member("created_at", &T::created_at),
      Member("updated_at", &T::updated_at),
  };
};

// The caller's part of a budget. It has no id, created_at or updated_at, so a body has no field
// through which to set them. Department and GL account are given by id here, whereas an import
// line gives them by code.
template <>
struct Record<model::CreateBudgetRequest> {
  using T = model::CreateBudgetRequest;
  static constexpr std::string_view kName = "CreateBudgetRequest";
  static constexpr auto kMembers = std::tuple{
      Member("fiscal_year", &T::fiscal_year),
      Member("fiscal_period", &T::fiscal_period),
      Member("version", &T::version),
      Member("department_id", &T::department_id),
      Member("gl_account_id", &T::gl_account_id),
      Member("amount", &T::amount),
      Member("currency", &T::currency),
      Member("notes", &T::notes),
      Member("created_by", &T::created_by),
  };
};

template <>
struct Record<model::Actual> {
  using T = model::Actual;
  static constexpr std::string_view kName = "Actual";
  // gl_code is not marked kOmitEmpty, so an ingest reply, where it is empty, still shows the
  // member as "". The department appears by id only; ActualExport adds its code.
  static constexpr auto kMembers = std::tuple{
      Member("id", &T::id),
      Member("fiscal_year", &T::fiscal_year),
      Member("fiscal_period", &T::fiscal_period),
      Member("department_id", &T::department_id),
      Member("gl_account_id", &T::gl_account_id),
      Member("gl_code", &T::gl_code),
      Member("amount", &T::amount),
      Member("currency", &T::currency),
      Member("source", &T::source),
      Member("ingested_at", &T::ingested_at),
  };
};

// Names department and GL account by code, so the ids that Actual holds must be looked up before a
// row can be stored. There is no version, as an actual belongs to a period and not to one of the
// budget versions.
template <>
struct Record<model::IngestActualsRequest> {
  using T = model::IngestActualsRequest;
  static constexpr std::string_view kName = "IngestActualsRequest";
  static constexpr auto kMembers = std::tuple{
      Member("fiscal_year", &T::fiscal_year), Member("fiscal_period", &T::fiscal_period),
      Member("dept_code", &T::dept_code),     Member("gl_code", &T::gl_code),
      Member("amount", &T::amount),           Member("currency", &T::currency),
      Member("source", &T::source),
  };
};

// The fields of CreateBudgetRequest with dept_code and gl_code in place of the two ids. Year,
// period, version and the two codes together name the budget that the line adds or replaces.
template <>
struct Record<model::ImportBudgetLine> {
  using T = model::ImportBudgetLine;
  static constexpr std::string_view kName = "ImportBudgetLine";
  static constexpr auto kMembers = std::tuple{
      Member("fiscal_year", &T::fiscal_year), Member("fiscal_period", &T::fiscal_period),
      Member("version", &T::version),         Member("dept_code", &T::dept_code),
      Member("gl_code", &T::gl_code),         Member("amount", &T::amount),
      Member("currency", &T::currency),       Member("notes", &T::notes),
      Member("created_by", &T::created_by),
  };
};

// For example, ten lines of which seven add a row and three replace one give imported 10, created
// 7 and updated 3.
template <>
struct Record<model::ImportCounts> {
  using T = model::ImportCounts;
  static constexpr std::string_view kName = "ImportCounts";
  static constexpr auto kMembers = std::tuple{
      Member("imported", &T::imported),
      Member("created", &T::created),
      Member("updated", &T::updated),
  };
};

template <>
struct Record<model::VarianceLine> {
  using T = model::VarianceLine;
  static constexpr std::string_view kName = "VarianceLine";
  // The struct's department is left out on purpose: adding it here would change the period
  // report's lines for every client. variance_pct is optional and not marked kOmitEmpty, so a line
  // without a percentage keeps the member, as null.
  static constexpr auto kMembers = std::tuple{
      Member("gl_code", &T::gl_code),
      Member("gl_description", &T::gl_description),
      Member("gl_type", &T::gl_type),
      Member("budget", &T::budget),
      Member("actual", &T::actual),
      Member("variance_abs", &T::variance_abs),
      Member("variance_pct", &T::variance_pct),
      Member("status", &T::status),
      Member("currency", &T::currency),
  };
};

template <>
struct Record<model::VarianceReport> {
  using T = model::VarianceReport;
  static constexpr std::string_view kName = "VarianceReport";
  // The last member's JSON name differs from its field: variance_pct is written as
  // total_variance_pct, which sets it apart from the member of that name in each line. lines is
  // optional, so a report with no list at all is distinct from one with an empty list.
  static constexpr auto kMembers = std::tuple{
      Member("department", &T::department),
      Member("fiscal_year", &T::fiscal_year),
      Member("fiscal_period", &T::fiscal_period),
      Member("version", &T::version),
      Member("currency", &T::currency),
      Member("lines", &T::lines),
      Member("total_budget", &T::total_budget),
      Member("total_actual", &T::total_actual),
      Member("total_variance", &T::total_variance),
      Member("total_variance_pct", &T::variance_pct),
  };
};

// The two times are strings in the struct, so they pass through as the text they hold, unlike the
// TimePoint fields of a budget or an actual. A comment on a single period still has both
// from_period and to_period.
template <>
struct Record<model::Comment> {
  using T = model::Comment;
  static constexpr std::string_view kName = "Comment";
  static constexpr auto kMembers = std::tuple{
      Member("id", &T::id),
      Member("fiscal_year", &T::fiscal_year),
      Member("from_period", &T::from_period),
      Member("to_period", &T::to_period),
      Member("department", &T::department),
      Member("gl_code", &T::gl_code),
      Member("version", &T::version),
      Member("text", &T::text),
      Member("author", &T::author),
      Member("created_at", &T::created_at),
      Member("updated_at", &T::updated_at),
  };
};

template <>
struct Record<model::Approval> {
  using T = model::Approval;
  static constexpr std::string_view kName = "Approval";
  // No member is left out when empty. A version that never changed state therefore shows state
  // "draft" with reason, changed_by and changed_at as "", and a client can count on all six being
  // there.
  static constexpr auto kMembers = std::tuple{
      Member("fiscal_year", &T::fiscal_year),
      Member("version", &T::version),
      Member("state", &T::state),
      Member("reason", &T::reason),
      Member("changed_by", &T::changed_by),
      Member("changed_at", &T::changed_at),
  };
};

template <>
struct Record<model::AlertThreshold> {
  using T = model::AlertThreshold;
  static constexpr std::string_view kName = "AlertThreshold";
  // approval and comments are filled for the client API only, and kOmitEmpty keeps them out of the
  // older contract's replies, which use this same table; without the mark those replies would gain
  // two members. variance_pct is a plain number here, not an optional one, so an alert has no way
  // to say that its percentage is missing. The account's text is called description, not
  // gl_description as in the report lines.
  static constexpr auto kMembers = std::tuple{
      Member("gl_code", &T::gl_code),
      Member("description", &T::description),
      Member("budget", &T::budget),
      Member("actual", &T::actual),
      Member("variance_pct", &T::variance_pct),
      Member("status", &T::status),
      Member("department", &T::department),
      Member("approval", &T::approval, kOmitEmpty),
      Member("comments", &T::comments, kOmitEmpty),
  };
};

template <>
struct Record<model::RangeLine> {
  using T = model::RangeLine;
  static constexpr std::string_view kName = "RangeLine";
  // Unlike VarianceLine, this form names the department, since a line stands for one department
  // and GL account together. comments is left out when unset, so that replies outside the client
  // API do not show it.
  static constexpr auto kMembers = std::tuple{
      Member("gl_code", &T::gl_code),
      Member("gl_description", &T::gl_description),
      Member("gl_type", &T::gl_type),
      Member("department", &T::department),
      Member("budget", &T::budget),
      Member("actual", &T::actual),
      Member("variance_abs", &T::variance_abs),
      Member("variance_pct", &T::variance_pct),
      Member("status", &T::status),
      Member("currency", &T::currency),
      Member("unbudgeted", &T::unbudgeted),
      Member("comments", &T::comments, kOmitEmpty),
  };
};

template <>
struct Record<model::RangeReport> {
  using T = model::RangeReport;
  static constexpr std::string_view kName = "RangeReport";
  // fiscal_period repeats the end of the range: a report over periods 1 to 3 has from_period 1,
  // to_period 3 and fiscal_period 3. approval is left out when empty, and total_variance_pct comes
  // from the field variance_pct, as in VarianceReport.
  static constexpr auto kMembers = std::tuple{
      Member("department", &T::department),
      Member("fiscal_year", &T::fiscal_year),
      Member("fiscal_period", &T::fiscal_period),
      Member("from_period", &T::from_period),
      Member("to_period", &T::to_period),
      Member("version", &T::version),
      Member("currency", &T::currency),
      Member("lines", &T::lines),
      Member("total_budget", &T::total_budget),
      Member("total_actual", &T::total_actual),
      Member("total_variance", &T::total_variance),
      Member("total_variance_pct", &T::variance_pct),
      Member("approval", &T::approval, kOmitEmpty),
  };
};

template <>
struct Record<model::BudgetExport> {
  using T = model::BudgetExport;
  static constexpr std::string_view kName = "BudgetExport";
  // Gives both the ids and the codes of department and GL account. notes is not marked kOmitEmpty,
  // so every exported budget has the same members, whereas Budget drops an empty one.
  static constexpr auto kMembers = std::tuple{
      Member("id", &T::id),
      Member("fiscal_year", &T::fiscal_year),
      Member("fiscal_period", &T::fiscal_period),
      Member("version", &T::version),
      Member("department_id", &T::department_id),
      Member("dept_code", &T::dept_code),
      Member("gl_account_id", &T::gl_account_id),
      Member("gl_code", &T::gl_code),
      Member("amount", &T::amount),
      Member("currency", &T::currency),
      Member("notes", &T::notes),
      Member("created_by", &T::created_by),
      Member("created_at", &T::created_at),
      Member("updated_at", &T::updated_at),
  };
};

// An actual with dept_code added beside department_id. Its fields are listed apart from Actual's,
// so a member added to one does not reach the other.
template <>
struct Record<model::ActualExport> {
  using T = model::ActualExport;
  static constexpr std::string_view kName = "ActualExport";
  static constexpr auto kMembers = std::tuple{
      Member("id", &T::id),
      Member("fiscal_year", &T::fiscal_year),
      Member("fiscal_period", &T::fiscal_period),
      Member("department_id", &T::department_id),
      Member("dept_code", &T::dept_code),
      Member("gl_account_id", &T::gl_account_id),
      Member("gl_code", &T::gl_code),
      Member("amount", &T::amount),
      Member("currency", &T::currency),
      Member("source", &T::source),
      Member("ingested_at", &T::ingested_at),
  };
};

template <>
struct Record<model::Period> {
  using T = model::Period;
  static constexpr std::string_view kName = "Period";
  // A period that was never closed still has all six members: state "open", and "" for the reason
  // and for who changed it and when.
  static constexpr auto kMembers = std::tuple{
      Member("fiscal_year", &T::fiscal_year),
      Member("fiscal_period", &T::fiscal_period),
      Member("state", &T::state),
      Member("reason", &T::reason),
      Member("changed_by", &T::changed_by),
      Member("changed_at", &T::changed_at),
  };
};

template <>
struct Record<model::AuditEntry> {
  using T = model::AuditEntry;
  static constexpr std::string_view kName = "AuditEntry";
  // before and after are RawJson, which holds text that is JSON already, so a record appears there
  // as a nested value and not as a quoted string. Their default text "null" stands for no record:
  // an entry for a newly created one has null in before and the record in after.
  static constexpr auto kMembers = std::tuple{
      Member("seq", &T::seq),
      Member("at", &T::at),
      Member("actor", &T::actor),
      Member("request_id", &T::request_id),
      Member("action", &T::action),
      Member("entity", &T::entity),
      Member("entity_key", &T::entity_key),
      Member("before", &T::before),
      Member("after", &T::after),
      Member("claimed_by", &T::claimed_by),
      Member("prev_hash", &T::prev_hash),
      Member("hash", &T::hash),
  };
};

}  // namespace ledvar::json
