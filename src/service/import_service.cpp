#include "service/import_service.h"

#include <string>

namespace ledvar::service {
namespace {

// Counts one more line, refusing the one past the limit before it is stored.
Status CountLine(model::ImportCounts& counts) {
  // Tested before the increment: the last allowed line finds the count one below the limit.
  if (counts.imported == kMaxImportLines) {
    return Fail(ErrorKind::kTooLarge,
                "an import holds at most " + std::to_string(kMaxImportLines) + " lines");
  }
  ++counts.imported;
  return {};
}

}  // namespace

Result<model::ImportCounts> ImportService::ImportActuals(
    const Context& ctx, const LineFeed<model::IngestActualsRequest>& feed) {
  model::ImportCounts counts;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    counts = {};  // a run rolled back by a peer runs again from here (see WriteTransaction)
    auto last = actuals_.LastID(ctx);
    if (!last) return std::unexpected(last.error());
    int64_t last_id = *last;
    // The import writes only actuals and their entries: its lines share their lookups.
    database::IngestMemo memo;
    return feed([&](const model::IngestActualsRequest& req) -> Status {
      if (auto counted = CountLine(counts); !counted) return counted;
      auto a = actuals_.Ingest(ctx, req, &memo);
      if (!a) return std::unexpected(a.error());
      // A new row takes an id above every earlier one; a replaced row keeps its own.
      if (a->id > last_id) {
        last_id = a->id;
        ++counts.created;
      } else {
        ++counts.updated;
      }
      return {};
    });
  });
  if (!st) return std::unexpected(st.error());
  return counts;
}

Result<model::ImportCounts> ImportService::ImportBudgets(
    const Context& ctx, const LineFeed<model::ImportBudgetLine>& feed) {
  model::ImportCounts counts;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    counts = {};  // a run rolled back by a peer runs again from here (see WriteTransaction)
    return feed([&](const model::ImportBudgetLine& line) -> Status {
      if (auto counted = CountLine(counts); !counted) return counted;
      auto created = budgets_.Put(ctx, line);
      if (!created) return std::unexpected(created.error());
      ++(*created ? counts.created : counts.updated);
      return {};
    });
  });
  if (!st) return std::unexpected(st.error());
  return counts;
}

}  // namespace ledvar::service
