// Bulk imports of actuals and budgets: every line of one request in one write transaction,
// so that an import is stored whole or not at all.
#pragma once

#include <cstdint>
#include <functional>

#include "database/actuals_repo.h"
#include "database/budget_repo.h"
#include "database/db.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::service {

// Lines one import may hold; one more fails the import with kind too large.
inline constexpr int64_t kMaxImportLines = 200'000;

// Takes one line and stores it; its failure is the store's, without the line's place.
template <class Line>
using LineSink = std::function<Status(const Line&)>;

// Reads the import's lines in order, handing each to the sink as soon as it is read. It
// names the place of a failure, its own or the sink's ("line 17: ..."), and stops at the
// first one.
template <class Line>
using LineFeed = std::function<Status(const LineSink<Line>&)>;

class ImportService {
 public:
  ImportService(database::DB& db, database::ActualsRepo& actuals, database::BudgetRepo& budgets)
      : db_(db), actuals_(actuals), budgets_(budgets) {}

  // Each figure stored as ActualsRepo::Ingest stores it; a later line for the same key
  // replaces an earlier one. On any failure nothing stays stored and the feed's failure is
  // returned.
  Result<model::ImportCounts> ImportActuals(const Context& ctx,
                                            const LineFeed<model::IngestActualsRequest>& feed);

  // Each line stored by BudgetRepo::Put, all or nothing as above.
  Result<model::ImportCounts> ImportBudgets(const Context& ctx,
                                            const LineFeed<model::ImportBudgetLine>& feed);

 private:
  database::DB& db_;
  database::ActualsRepo& actuals_;
  database::BudgetRepo& budgets_;
};

}  // namespace ledvar::service
