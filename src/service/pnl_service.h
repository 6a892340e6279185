// The P&L: a year's figures (one period, a range, or an outturn) of a department's whole
// subtree, grouped by account type with subtotals, two bases side by side, summed exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/approval_repo.h"
#include "database/audit_repo.h"
#include "database/db.h"
#include "database/figure_repo.h"
#include "database/rate_repo.h"
#include "database/reference_repo.h"
#include "database/tree_repo.h"
#include "model/pnl.h"
#include "platform/context.h"
#include "platform/decimal.h"
#include "platform/error.h"
#include "service/money.h"

namespace ledvar::service {

// A budget version or "actual", of a year (0: the report's own).
struct PnlBasis {
  std::string source;
  int64_t year = 0;
};

struct PnlQuery {
  int64_t fiscal_year = 0;
  int64_t from_period = 1;
  int64_t to_period = 12;
  std::string dept_code;  // the node; empty for all departments
  bool by_child = false;
  PnlBasis base{"original", 0};
  PnlBasis compare{"actual", 0};
  // Through period P (0..12): compare is actuals 1..P and `forecast` P+1..12 (empty: the
  // latest forecast version with figures in the year, else the base's version); base is
  // the full year. Periods from..to are then the whole year.
  std::optional<int64_t> outturn_through;
  std::string forecast;
  Decimal tolerance_pct;
  Decimal tolerance_abs;
  int fiscal_year_start = 1;  // the calendar month of period 1
};

// "YYYY-MM" of a fiscal period when the year starts in calendar month `start`: fiscal year
// Y's period 1 is that month of calendar year Y.
std::string PeriodMonth(int64_t year, int64_t period, int start);

// Status of a variance within the tolerance: on budget when |variance| <= tolerance_abs or
// |variance| <= |base| * tolerance_pct / 100; else favourable when it points the way the
// account wants.
std::string PnlStatus(Decimal base, Decimal variance, bool favour_high, Decimal tolerance_pct,
                      Decimal tolerance_abs);

class PnlService {
 public:
  // Every figure is converted into `reporting_currency` (an ISO 4217 code) at its own
  // currency's rate for its period.
  PnlService(database::DB& db, database::ReferenceRepo& reference, database::TreeRepo& tree,
             database::FigureRepo& figures, std::string reporting_currency = "DKK");

  // The report, from one read snapshot. Not found: "department %q does not exist" for a
  // node that does not exist. A sum out of the exact range is kind invalid. A figure whose
  // currency has no rate for its period makes it kind invalid with MissingRatesDetail, and
  // every such pair in `missing`.
  Result<model::PnlReport> Report(const Context& ctx, const PnlQuery& q,
                                  std::vector<MissingRate>& missing);

 private:
  database::DB& db_;
  database::ReferenceRepo& reference_;
  database::TreeRepo& tree_;
  database::FigureRepo& figures_;
  database::AuditRepo audit_{db_};
  database::ApprovalRepo approvals_{db_, audit_};
  database::RateRepo rates_;
  std::string reporting_;
  int digits_;  // the reporting currency's minor unit
};

}  // namespace ledvar::service
