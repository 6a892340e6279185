// The stored figures of one basis, row by row, for reports that sum them exactly themselves:
// a budget version's or the actuals of a range of periods of one year.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

struct FigureRow {
  int64_t department_id = 0;
  int64_t gl_account_id = 0;
  int64_t fiscal_period = 0;
  double amount = 0;
  std::string currency;
};

class FigureRepo {
 public:
  explicit FigureRepo(DB& db) : db_(db) {}

  // The budgets of `version` (or the actuals when `version` is "actual") of fiscal periods
  // from..to of the year, in no particular order. Failures: "list figures: " + the store's
  // text.
  Result<std::vector<FigureRow>> Rows(const Context& ctx, std::string_view version, int64_t year,
                                      int64_t from, int64_t to);

  // The budget versions that have a budget in the year, in byte order.
  Result<std::vector<std::string>> VersionsIn(const Context& ctx, int64_t year);

 private:
  DB& db_;
};

}  // namespace ledvar::database
