// The domain records that cross the layers. Plain data, no behaviour; their JSON forms are
// described once in model/json_forms.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/rfc3339.h"

namespace ledvar::model {

using GLAccountType = std::string;   // revenue, cogs, opex, capex, headcount
using BudgetVersion = std::string;   // original, forecast_1, forecast_2, forecast_3
using VarianceStatus = std::string;  // on_budget, favourable, unfavourable

struct Department {
  int64_t ID = 0;
  std::string Code;
  std::string Name;
  std::string CostCenter;
  bool Active = false;
  std::string CreatedAt;  // the stored text, not parsed
};

struct GLAccount {
  int64_t ID = 0;
  std::string Code;
  std::string Description;
  std::string Type;
  bool FavourHigh = false;
  bool Active = false;
};

struct Budget {
  int64_t ID = 0;
  int64_t FiscalYear = 0;
  int64_t FiscalPeriod = 0;
  BudgetVersion Version;
  int64_t DepartmentID = 0;
  int64_t GLAccountID = 0;
  double Amount = 0;
  std::string Currency;
  std::string Notes;  // left out of JSON when empty
  std::string CreatedBy;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

struct CreateBudgetRequest {
  int64_t FiscalYear = 0;
  int64_t FiscalPeriod = 0;
  BudgetVersion Version;
  int64_t DepartmentID = 0;
  int64_t GLAccountID = 0;
  double Amount = 0;
  std::string Currency;
  std::string Notes;
  std::string CreatedBy;
};

struct Actual {
  int64_t ID = 0;
  int64_t FiscalYear = 0;
  int64_t FiscalPeriod = 0;
  int64_t DepartmentID = 0;
  int64_t GLAccountID = 0;
  std::string GLCode;  // empty in ingest replies
  double Amount = 0;
  std::string Currency;
  std::string Source;
  TimePoint IngestedAt{};
};

struct IngestActualsRequest {
  int64_t FiscalYear = 0;
  int64_t FiscalPeriod = 0;
  std::string DeptCode;
  std::string GLCode;
  double Amount = 0;
  std::string Currency;
  std::string Source;
};

// A budget line joined with its GL account. Internal: no JSON form.
struct BudgetRow {
  std::string GLCode;
  std::string GLDescription;
  GLAccountType GLType;
  bool FavourHigh = false;
  double Amount = 0;
  std::string Currency;
  // The budget's own department and GL account, so that each row can be matched with the
  // actual of its own department (never the sum over all departments).
  int64_t DepartmentID = 0;
  int64_t GLAccountID = 0;
};

struct VarianceLine {
  std::string GLCode;
  std::string GLDescription;
  GLAccountType GLType;
  double Budget = 0;
  double Actual = 0;
  double VarianceAbs = 0;
  std::optional<double> VariancePct;
  VarianceStatus Status;
  std::string Currency;
};

struct VarianceReport {
  std::string Department;
  int64_t FiscalYear = 0;
  int64_t FiscalPeriod = 0;
  BudgetVersion Version;
  std::string Currency;
  std::optional<std::vector<VarianceLine>> Lines;
  double TotalBudget = 0;
  double TotalActual = 0;
  double TotalVariance = 0;
  std::optional<double> VariancePct;  // JSON member total_variance_pct
};

struct AlertThreshold {
  std::string GLCode;
  std::string Description;
  double Budget = 0;
  double Actual = 0;
  double VariancePct = 0;
  VarianceStatus Status;
  std::string Department;
};

}  // namespace ledvar::model
