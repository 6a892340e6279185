// Exchange rates into the reporting currency, one per currency and fiscal period.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace ledvar::model {

// A stored rate: one unit of `currency` in fiscal period (year, period) is `rate` units of the
// reporting currency. The rate is the exact decimal stored, written as a JSON number.
struct Rate {
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  std::string currency;
  json::RawJson rate{"0"};
  std::string changed_by;
  std::string changed_at;  // UTC with microseconds
};

// A rate that a report used, listed with the report.
struct RateUsed {
  std::string currency;
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  json::RawJson rate{"0"};
};

}  // namespace ledvar::model

namespace ledvar::json {

template <>
struct Record<model::Rate> {
  using T = model::Rate;
  static constexpr std::string_view kName = "Rate";
  static constexpr auto kMembers = std::tuple{
      Member("fiscal_year", &T::fiscal_year), Member("fiscal_period", &T::fiscal_period),
      Member("currency", &T::currency),       Member("rate", &T::rate),
      Member("changed_by", &T::changed_by),   Member("changed_at", &T::changed_at),
  };
};

template <>
struct Record<model::RateUsed> {
  using T = model::RateUsed;
  static constexpr std::string_view kName = "RateUsed";
  static constexpr auto kMembers = std::tuple{
      Member("currency", &T::currency),
      Member("fiscal_year", &T::fiscal_year),
      Member("fiscal_period", &T::fiscal_period),
      Member("rate", &T::rate),
  };
};

}  // namespace ledvar::json
