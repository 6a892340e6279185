// The JSON form of every domain record that has one, read and written through json/.
// BudgetRow is internal and has none.
#pragma once

#include <string_view>
#include <tuple>

#include "model/model.h"
#include "platform/json/record.h"

namespace ledvar::json {

template <>
struct Record<model::Department> {
  using T = model::Department;
  static constexpr std::string_view name = "Department";
  static constexpr auto members = std::tuple{
      member("id", &T::ID),         member("code", &T::Code),
      member("name", &T::Name),     member("cost_center", &T::CostCenter),
      member("active", &T::Active), member("created_at", &T::CreatedAt),
  };
};

template <>
struct Record<model::GLAccount> {
  using T = model::GLAccount;
  static constexpr std::string_view name = "GLAccount";
  static constexpr auto members = std::tuple{
      member("id", &T::ID),
      member("code", &T::Code),
      member("description", &T::Description),
      member("type", &T::Type),
      member("favour_high", &T::FavourHigh),
      member("active", &T::Active),
  };
};

template <>
struct Record<model::Budget> {
  using T = model::Budget;
  static constexpr std::string_view name = "Budget";
  static constexpr auto members = std::tuple{
      member("id", &T::ID),
      member("fiscal_year", &T::FiscalYear),
      member("fiscal_period", &T::FiscalPeriod),
      member("version", &T::Version),
      member("department_id", &T::DepartmentID),
      member("gl_account_id", &T::GLAccountID),
      member("amount", &T::Amount),
      member("currency", &T::Currency),
      member("notes", &T::Notes, omitEmpty),
      member("created_by", &T::CreatedBy),
      member("created_at", &T::CreatedAt),
      member("updated_at", &T::UpdatedAt),
  };
};

template <>
struct Record<model::CreateBudgetRequest> {
  using T = model::CreateBudgetRequest;
  static constexpr std::string_view name = "CreateBudgetRequest";
  static constexpr auto members = std::tuple{
      member("fiscal_year", &T::FiscalYear),    member("fiscal_period", &T::FiscalPeriod),
      member("version", &T::Version),           member("department_id", &T::DepartmentID),
      member("gl_account_id", &T::GLAccountID), member("amount", &T::Amount),
      member("currency", &T::Currency),         member("notes", &T::Notes),
      member("created_by", &T::CreatedBy),
  };
};

template <>
struct Record<model::Actual> {
  using T = model::Actual;
  static constexpr std::string_view name = "Actual";
  static constexpr auto members = std::tuple{
      member("id", &T::ID),
      member("fiscal_year", &T::FiscalYear),
      member("fiscal_period", &T::FiscalPeriod),
      member("department_id", &T::DepartmentID),
      member("gl_account_id", &T::GLAccountID),
      member("gl_code", &T::GLCode),
      member("amount", &T::Amount),
      member("currency", &T::Currency),
      member("source", &T::Source),
      member("ingested_at", &T::IngestedAt),
  };
};

template <>
struct Record<model::IngestActualsRequest> {
  using T = model::IngestActualsRequest;
  static constexpr std::string_view name = "IngestActualsRequest";
  static constexpr auto members = std::tuple{
      member("fiscal_year", &T::FiscalYear), member("fiscal_period", &T::FiscalPeriod),
      member("dept_code", &T::DeptCode),     member("gl_code", &T::GLCode),
      member("amount", &T::Amount),          member("currency", &T::Currency),
      member("source", &T::Source),
  };
};

template <>
struct Record<model::VarianceLine> {
  using T = model::VarianceLine;
  static constexpr std::string_view name = "VarianceLine";
  static constexpr auto members = std::tuple{
      member("gl_code", &T::GLCode),
      member("gl_description", &T::GLDescription),
      member("gl_type", &T::GLType),
      member("budget", &T::Budget),
      member("actual", &T::Actual),
      member("variance_abs", &T::VarianceAbs),
      member("variance_pct", &T::VariancePct),
      member("status", &T::Status),
      member("currency", &T::Currency),
  };
};

template <>
struct Record<model::VarianceReport> {
  using T = model::VarianceReport;
  static constexpr std::string_view name = "VarianceReport";
  static constexpr auto members = std::tuple{
      member("department", &T::Department),
      member("fiscal_year", &T::FiscalYear),
      member("fiscal_period", &T::FiscalPeriod),
      member("version", &T::Version),
      member("currency", &T::Currency),
      member("lines", &T::Lines),
      member("total_budget", &T::TotalBudget),
      member("total_actual", &T::TotalActual),
      member("total_variance", &T::TotalVariance),
      member("total_variance_pct", &T::VariancePct),
  };
};

template <>
struct Record<model::AlertThreshold> {
  using T = model::AlertThreshold;
  static constexpr std::string_view name = "AlertThreshold";
  static constexpr auto members = std::tuple{
      member("gl_code", &T::GLCode),
      member("description", &T::Description),
      member("budget", &T::Budget),
      member("actual", &T::Actual),
      member("variance_pct", &T::VariancePct),
      member("status", &T::Status),
      member("department", &T::Department),
  };
};

}  // namespace ledvar::json
