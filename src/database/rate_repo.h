// Exchange rates into the reporting currency: (year, period, currency) -> rate, each kept
// as the exact decimal text it was given, every change on record in the audit trail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/audit_repo.h"
#include "database/db.h"
#include "database/period_repo.h"
#include "model/model.h"
#include "model/rates.h"
#include "platform/context.h"
#include "platform/decimal.h"
#include "platform/error.h"

namespace ledvar::database {

// Which rates a list holds: one year, one currency, or both (0 and empty select all).
struct RateFilter {
  int64_t year = 0;
  std::string currency;
};

// One rate to store.
struct RateInput {
  int64_t fiscal_year = 0;
  int64_t fiscal_period = 0;
  std::string currency;
  Decimal rate;
};

class RateRepo {
 public:
  explicit RateRepo(DB& db) : db_(db), audit_(db), periods_(db, audit_) {}

  // Stores the rate (a new key, or a new rate for a stored one) with its trail entry in
  // the same transaction; `created` says which. A closed period is refused with "period
  // 2026-03 is closed" of kind closed. Failures: "store rate: %w".
  Result<model::Rate> Put(const Context& ctx, const RateInput& in, bool& created);

  // Every rate stored in one write, or none; a later line for a key replaces an earlier one.
  // `bad_line` is set to the index of a line in a closed period.
  Result<model::ImportCounts> Import(const Context& ctx, const std::vector<RateInput>& lines,
                                     size_t& bad_line);

  // The rates of the selection, by year, period and currency. Failures: "list rates: %w".
  Result<std::vector<model::Rate>> List(const Context& ctx, const RateFilter& f);

  // Calls `each` with every rate of fiscal years from..to, in no order. Failures: "list
  // rates: %w".
  Status ForYears(const Context& ctx, int64_t from, int64_t to,
                  const std::function<void(std::string_view currency, int64_t year, int64_t period,
                                           Decimal rate)>& each);

 private:
  // One rate stored inside the caller's write transaction.
  Result<model::Rate> PutOne(const Context& ctx, const RateInput& in, std::string_view action,
                             bool& created);

  DB& db_;
  AuditRepo audit_;
  PeriodRepo periods_;
};

// "2026-03-EUR": a rate's key in the audit trail.
std::string RateKey(int64_t year, int64_t period, std::string_view currency);

}  // namespace ledvar::database
