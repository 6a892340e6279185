// Figures converted into the reporting currency: each amount at the stated rate of its own
// currency and period, the reporting currency's own at 1. A pair (currency, year, period)
// without a rate is noted, never taken as 1, so that a report can list every such pair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/decimal.h"
#include "platform/error.h"

namespace ledvar::service {

// A currency of a period that a figure needs and no stored rate covers.
struct MissingRate {
  std::string currency;
  int64_t year = 0;
  int64_t period = 0;
  auto operator<=>(const MissingRate&) const = default;
};

// A rate the conversion used.
struct UsedRate {
  std::string currency;
  int64_t year = 0;
  int64_t period = 0;
  Decimal rate;
};

class Conversion {
 public:
  explicit Conversion(std::string reporting) : reporting_(std::move(reporting)) {}

  const std::string& Reporting() const { return reporting_; }

  // States a rate into the reporting currency: `rate` units of the reporting currency for
  // one unit of `currency` (three upper-case letters) in that period.
  void SetRate(std::string_view currency, int64_t year, int64_t period, Decimal rate);

  // The amount in the reporting currency, rounded half-even to nine decimals. Without a
  // rate the pair is noted and the result is 0; a product out of the exact range fails.
  Result<Decimal> Convert(Decimal amount, std::string_view currency, int64_t year, int64_t period);

  // The pairs noted as missing, sorted by currency, year and period, each once.
  std::vector<MissingRate> Missing() const;
  bool AnyMissing() const { return !missing_.empty(); }
  // The rates that some conversion used, in the same order.
  std::vector<UsedRate> Used() const;

 private:
  struct Entry {
    Decimal rate;
    bool used = false;
  };
  // Three upper-case letters, a year and a period in one number; 0 for another text.
  static uint64_t KeyOf(std::string_view currency, int64_t year, int64_t period);

  std::string reporting_;
  std::unordered_map<uint64_t, Entry> rates_;
  std::vector<MissingRate> missing_;  // unsorted, may repeat
  uint64_t last_key_ = 0;
  Entry* last_ = nullptr;
};

// The text of a 422 for missing rates: how many pairs, and where rates are loaded.
std::string MissingRatesDetail(size_t pairs);

}  // namespace ledvar::service
