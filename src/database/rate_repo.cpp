/*
 * Stores and reads exchange rates, and puts an entry in the audit trail for each rate that
 * changes. Put and Import each open one write, take the audit hold and send their input through
 * PutOne, which checks the period, reads the stored row, upserts and records the change. An error
 * from one of these steps is returned from the write's body, so a rate and its trail entry stand
 * or fall together. List and ForYears only read: List returns the stored decimal text, ForYears
 * parses it and passes row by row to a callback.
 */
#include "database/rate_repo.h"

#include <functional>
#include <optional>

namespace ledvar::database {
namespace {

constexpr std::string_view kRateByKey =
    "SELECT rate, changed_by, changed_at FROM exchange_rates "
    "WHERE fiscal_year = ? AND fiscal_period = ? AND currency = ?";
// One statement covers a new key and a stored one; the conflict clause needs a unique constraint
// on exactly these three columns.
constexpr std::string_view kPutRate =
    "INSERT INTO exchange_rates (fiscal_year, fiscal_period, currency, rate, changed_by, "
    "changed_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (fiscal_year, fiscal_period, currency) "
    "DO UPDATE SET rate = excluded.rate, changed_by = excluded.changed_by, "
    "changed_at = excluded.changed_at";
// ?1 year (0: all), ?2 currency ('': all).
constexpr std::string_view kListRates =
    "SELECT fiscal_year, fiscal_period, currency, rate, changed_by, changed_at "
    "FROM exchange_rates WHERE (?1 = 0 OR fiscal_year = ?1) AND (?2 = '' OR currency = ?2) "
    "ORDER BY fiscal_year, fiscal_period, currency";
// BETWEEN includes both ends: 2024 to 2026 selects three years, and a first year above the last
// selects nothing.
constexpr std::string_view kRatesOfYears =
    "SELECT currency, fiscal_year, fiscal_period, rate FROM exchange_rates "
    "WHERE fiscal_year BETWEEN ? AND ?";

}  // namespace

std::string RateKey(int64_t year, int64_t period, std::string_view currency) {
  return PeriodName(year, period) + "-" + std::string(currency);
}

Result<model::Rate> RateRepo::PutOne(const Context& ctx, const RateInput& in,
                                     std::string_view action, bool& created) {
  if (auto st = periods_.CheckOpen(ctx, in.fiscal_year, in.fiscal_period); !st) {
    return std::unexpected(st.error());
  }
  std::optional<model::Rate> before;
  model::Rate was;
  was.fiscal_year = in.fiscal_year;
  was.fiscal_period = in.fiscal_period;
  was.currency = in.currency;
  std::string text;
  // Not found is the normal outcome for a new key and leaves `before` empty; another error ends
  // the write.
  auto found = db_.QueryRow(ctx, kRateByKey, {in.fiscal_year, in.fiscal_period, in.currency}, text,
                            was.changed_by, was.changed_at);
  if (!found && !found.error().IsNotFound()) return Wrap("store rate: ", found.error());
  if (found) {
    was.rate.text = text;
    before = was;
  }
  // Set ahead of the no-change return, so a repeated rate reports false and Import counts it as
  // updated.
  created = !before;
  model::Rate after = was;
  after.rate.text = in.rate.Format();
  if (before && before->rate.text == after.rate.text) return *before;  // no change, no entry
  after.changed_by = ctx.Actor().empty() ? "anonymous" : std::string(ctx.Actor());
  after.changed_at = TrailTime();
  if (auto r = db_.Exec(ctx, kPutRate,
                        {in.fiscal_year, in.fiscal_period, in.currency, after.rate.text,
                         after.changed_by, after.changed_at});
      !r) {
    return Wrap("store rate: ", r.error());
  }
  const std::string_view act = !action.empty() ? action : before ? "update" : "create";
  if (auto st = RecordChange<model::Rate>(audit_, ctx, act, "rate",
                                          RateKey(in.fiscal_year, in.fiscal_period, in.currency),
                                          before, after);
      !st) {
    return Wrap("store rate: ", st.error());
  }
  return after;
}

Result<model::Rate> RateRepo::Put(const Context& ctx, const RateInput& in, bool& created) {
  Result<model::Rate> out;
  auto st = db_.Write(ctx, "store rate: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("store rate: ", h.error());
    out = PutOne(ctx, in, "", created);
    // The error must also leave through the body's status: kept in `out` alone, it would let the
    // write end as a success.
    return out ? Status{} : Status(std::unexpected(out.error()));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<model::ImportCounts> RateRepo::Import(const Context& ctx,
                                             const std::vector<RateInput>& lines,
                                             size_t& bad_line) {
  model::ImportCounts counts;
  auto st = db_.Write(ctx, "store rate: ", [&]() -> Status {
    counts = {};
    if (auto h = audit_.Hold(ctx); !h) return Wrap("store rate: ", h.error());
    for (size_t i = 0; i < lines.size(); ++i) {
      bool created = false;
      auto r = PutOne(ctx, lines[i], "import", created);
      if (!r) {
        // Set for whatever failure PutOne reports, a database error included; if the hold or the
        // write itself fails, the caller's value stays.
        bad_line = i;
        return std::unexpected(r.error());
      }
      // Lines see the rows stored by earlier ones: a new EUR rate, a second for the same key and a
      // new USD rate give imported 3, created 2, updated 1.
      ++counts.imported;
      ++(created ? counts.created : counts.updated);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return counts;
}

Result<std::vector<model::Rate>> RateRepo::List(const Context& ctx, const RateFilter& f) {
  auto rows = db_.Query(ctx, kListRates, {f.year, f.currency});
  if (!rows) return Wrap("list rates: ", rows.error());
  std::vector<model::Rate> out;
  while (rows->Next()) {
    model::Rate& r = out.emplace_back();
    if (auto st = rows->Scan(r.fiscal_year, r.fiscal_period, r.currency, r.rate.text, r.changed_by,
                             r.changed_at);
        !st) {
      return Wrap("list rates: ", st.error());
    }
  }
  if (auto st = rows->Status(); !st) return Wrap("list rates: ", st.error());
  return out;
}

Status RateRepo::ForYears(
    const Context& ctx, int64_t from, int64_t to,
    const std::function<void(std::string_view, int64_t, int64_t, Decimal)>& each) {
  auto rows = db_.Query(ctx, kRatesOfYears, {from, to});
  if (!rows) return Wrap("list rates: ", rows.error());
  std::string currency, text;
  int64_t year = 0, period = 0;
  while (rows->Next()) {
    if (auto st = rows->Scan(currency, year, period, text); !st) {
      return Wrap("list rates: ", st.error());
    }
    auto rate = Decimal::Parse(text);
    if (!rate) return Wrap("list rates: ", rate.error());
    // The currency is a view of a buffer the next row overwrites, so a callback that keeps it must
    // copy it. Rows already passed on are not taken back if a later one fails.
    each(currency, year, period, *rate);
  }
  if (auto st = rows->Status(); !st) return Wrap("list rates: ", st.error());
  return {};
}

}  // namespace ledvar::database
