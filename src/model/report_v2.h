// The client API's variance report and alerts: every figure converted into the reporting
// currency at its period's rate and summed exactly, each line naming the currencies its
// figures were in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/json_forms.h"
#include "model/model.h"
#include "model/rates.h"
#include "platform/json/record.h"

namespace ledvar::model {

// One department (or part of the tree) and GL account over the report's periods.
struct ReportLine {
  std::string gl_code;
  std::string gl_description;
  GLAccountType gl_type;
  std::string department;
  double budget = 0;
  double actual = 0;
  double variance_abs = 0;             // actual - budget, of the amounts as shown
  std::optional<double> variance_pct;  // variance / budget * 100; absent for a zero budget
  VarianceStatus status;
  std::string currency;                          // the reporting currency
  std::vector<std::string> original_currencies;  // of the line's figures, sorted
  bool unbudgeted = false;                       // actuals without any budget in the range
  std::optional<std::vector<Comment>> comments = std::nullopt;
};

struct ConvertedReport {
  std::string department;
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;  // the range's last period
  int64_t from_period = 0;
  int64_t to_period = 0;
  BudgetVersion version;
  std::string currency;  // the reporting currency
  std::vector<ReportLine> lines;
  double total_budget = 0;
  double total_actual = 0;
  double total_variance = 0;
  std::optional<double> variance_pct;  // JSON member total_variance_pct
  std::vector<RateUsed> rates;         // the rates the conversion used
  std::string approval = {};           // where the report's budget version stands
};

// A line of the report whose variance reaches the threshold.
struct ReportAlert {
  std::string gl_code;
  std::string description;
  double budget = 0;
  double actual = 0;
  double variance_pct = 0;
  VarianceStatus status;
  std::string department;
  std::string currency;
  std::string approval = {};
  std::optional<std::vector<Comment>> comments = std::nullopt;
};

}  // namespace ledvar::model

namespace ledvar::json {

template <>
struct Record<model::ReportLine> {
  using T = model::ReportLine;
  static constexpr std::string_view kName = "ReportLine";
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
      Member("original_currencies", &T::original_currencies),
      Member("unbudgeted", &T::unbudgeted),
      Member("comments", &T::comments, kOmitEmpty),
  };
};

template <>
struct Record<model::ConvertedReport> {
  using T = model::ConvertedReport;
  static constexpr std::string_view kName = "ConvertedReport";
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
      Member("rates", &T::rates),
      Member("approval", &T::approval, kOmitEmpty),
  };
};

template <>
struct Record<model::ReportAlert> {
  using T = model::ReportAlert;
  static constexpr std::string_view kName = "ReportAlert";
  static constexpr auto kMembers = std::tuple{
      Member("gl_code", &T::gl_code),
      Member("description", &T::description),
      Member("budget", &T::budget),
      Member("actual", &T::actual),
      Member("variance_pct", &T::variance_pct),
      Member("status", &T::status),
      Member("department", &T::department),
      Member("approval", &T::approval, kOmitEmpty),
      Member("currency", &T::currency),
      Member("comments", &T::comments, kOmitEmpty),
  };
};

}  // namespace ledvar::json
