// The P&L report: accounts grouped by type with subtotals, two bases side by side. Costs
// are positive amounts that reduce the result; every variance is compare - base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/rates.h"
#include "platform/json/record.h"

namespace ledvar::model {

// Two amounts side by side and what their difference means.
struct PnlFigures {
  double base = 0;
  double compare = 0;
  double variance = 0;                 // compare - base
  std::optional<double> variance_pct;  // variance / |base| * 100; absent for a zero base
  std::string status;                  // on_budget, favourable, unfavourable
};

// One department's (or subtree's) part of a line or section.
struct PnlPart {
  std::string department;
  PnlFigures figures;
};

struct PnlLine {
  std::string gl_code;
  std::string gl_description;
  std::string gl_type;
  bool favour_high = false;
  PnlFigures figures;
  std::vector<PnlPart> departments;
  std::vector<std::string> original_currencies;  // of the line's figures, before conversion
};

// A group of accounts, or a subtotal of groups (no lines).
struct PnlSection {
  std::string key;  // revenue, cogs, gross_margin, operating_costs, operating_result, capex
  bool subtotal = false;
  bool favour_high = false;
  PnlFigures figures;
  std::vector<PnlLine> lines;
  std::vector<PnlPart> children;  // by=child only
};

// Where one basis's figures came from: a budget version or the actuals, of some periods.
struct PnlSource {
  std::string basis;  // original, forecast_1 ..., actual
  int64_t fiscal_year = 0;
  int64_t from_period = 0;
  int64_t to_period = 0;
  std::string first_month;    // YYYY-MM of from_period
  std::string last_month;     // YYYY-MM of to_period
  std::string approval = {};  // a budget version's state: draft, submitted or approved
};

struct PnlReport {
  int64_t fiscal_year = 0;
  int64_t from_period = 0;
  int64_t to_period = 0;
  std::string first_month;
  std::string last_month;
  std::string department;  // the node; empty for all departments
  std::string by;          // "child" or empty
  std::string base;
  std::string compare;
  std::vector<PnlSource> base_sources;
  std::vector<PnlSource> compare_sources;
  std::optional<double> outturn_through;  // the period P of an outturn
  double tolerance_pct = 0;
  double tolerance_abs = 0;
  std::string currency;         // the reporting currency, which every figure is converted into
  std::vector<RateUsed> rates;  // the rates the conversion used
  std::vector<PnlSection> sections;
};

}  // namespace ledvar::model

namespace ledvar::json {

template <>
struct Record<model::PnlFigures> {
  using T = model::PnlFigures;
  static constexpr std::string_view kName = "PnlFigures";
  static constexpr auto kMembers = std::tuple{
      Member("base", &T::base),         Member("compare", &T::compare),
      Member("variance", &T::variance), Member("variance_pct", &T::variance_pct),
      Member("status", &T::status),
  };
};

template <>
struct Record<model::PnlPart> {
  using T = model::PnlPart;
  static constexpr std::string_view kName = "PnlPart";
  static constexpr auto kMembers = std::tuple{
      Member("department", &T::department),
      Member("figures", &T::figures),
  };
};

template <>
struct Record<model::PnlLine> {
  using T = model::PnlLine;
  static constexpr std::string_view kName = "PnlLine";
  static constexpr auto kMembers = std::tuple{
      Member("gl_code", &T::gl_code),
      Member("gl_description", &T::gl_description),
      Member("gl_type", &T::gl_type),
      Member("favour_high", &T::favour_high),
      Member("figures", &T::figures),
      Member("departments", &T::departments),
      Member("original_currencies", &T::original_currencies),
  };
};

template <>
struct Record<model::PnlSection> {
  using T = model::PnlSection;
  static constexpr std::string_view kName = "PnlSection";
  static constexpr auto kMembers = std::tuple{
      Member("key", &T::key),
      Member("subtotal", &T::subtotal),
      Member("favour_high", &T::favour_high),
      Member("figures", &T::figures),
      Member("lines", &T::lines),
      Member("children", &T::children),
  };
};

template <>
struct Record<model::PnlSource> {
  using T = model::PnlSource;
  static constexpr std::string_view kName = "PnlSource";
  static constexpr auto kMembers = std::tuple{
      Member("basis", &T::basis),
      Member("fiscal_year", &T::fiscal_year),
      Member("from_period", &T::from_period),
      Member("to_period", &T::to_period),
      Member("first_month", &T::first_month),
      Member("last_month", &T::last_month),
      Member("approval", &T::approval, kOmitEmpty),
  };
};

template <>
struct Record<model::PnlReport> {
  using T = model::PnlReport;
  static constexpr std::string_view kName = "PnlReport";
  static constexpr auto kMembers = std::tuple{
      Member("fiscal_year", &T::fiscal_year),
      Member("from_period", &T::from_period),
      Member("to_period", &T::to_period),
      Member("first_month", &T::first_month),
      Member("last_month", &T::last_month),
      Member("department", &T::department),
      Member("by", &T::by),
      Member("base", &T::base),
      Member("compare", &T::compare),
      Member("base_sources", &T::base_sources),
      Member("compare_sources", &T::compare_sources),
      Member("outturn_through", &T::outturn_through),
      Member("tolerance_pct", &T::tolerance_pct),
      Member("tolerance_abs", &T::tolerance_abs),
      Member("currency", &T::currency),
      Member("rates", &T::rates),
      Member("sections", &T::sections),
  };
};

}  // namespace ledvar::json
