/*
 * Keeps the open or closed state of fiscal periods in period_states, where a period without a row
 * counts as open. Get and List fill in that default, and CheckOpen turns Get's answer into a
 * refusal for closed periods. SetClosed reads the state, upserts the row and records the change in
 * the audit trail, all inside one db_.Write callback.
 */
#include "database/period_repo.h"

#include <cstdio>
#include <string>

#include "model/json_forms.h"

namespace ledvar::database {
namespace {

constexpr std::string_view kPeriodState =
    "SELECT state, reason, changed_by, changed_at FROM period_states "
    "WHERE fiscal_year = ? AND fiscal_period = ?";
constexpr std::string_view kYearStates =
    "SELECT fiscal_period, state, reason, changed_by, changed_at FROM period_states "
    "WHERE fiscal_year = ? ORDER BY fiscal_period";
// The conflict clause needs a unique key on (fiscal_year, fiscal_period); a period keeps one row,
// overwritten by each change, so earlier states survive only in the trail.
constexpr std::string_view kSetState =
    "INSERT INTO period_states (fiscal_year, fiscal_period, state, reason, changed_by, "
    "changed_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (fiscal_year, fiscal_period) DO UPDATE "
    "SET state = excluded.state, reason = excluded.reason, changed_by = excluded.changed_by, "
    "changed_at = excluded.changed_at";

}  // namespace

std::string PeriodName(int64_t year, int64_t period) {
  // Two int64_t values of up to 20 characters each, the dash and the terminator take 42 bytes at
  // most, so nothing is cut off.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(period));
  return buf;
}

Status PeriodRepo::CheckOpen(const Context& ctx, int64_t year, int64_t period) {
  auto p = Get(ctx, year, period);
  if (!p) return std::unexpected(p.error());
  // Only the exact text "closed" refuses; any other stored state passes as open.
  if (p->state == "closed") {
    return Fail(ErrorKind::kClosed, "period " + PeriodName(year, period) + " is closed");
  }
  return {};
}

Result<model::Period> PeriodRepo::Get(const Context& ctx, int64_t year, int64_t period) {
  model::Period p;
  p.fiscal_year = year;
  p.fiscal_period = period;
  auto st = db_.QueryRow(ctx, kPeriodState, {year, period}, p.state, p.reason, p.changed_by,
                         p.changed_at);
  // Not found is no failure here: p goes back with the defaults of model::Period.
  if (!st && !st.error().IsNotFound()) return Wrap("fetch period: ", st.error());
  return p;
}

Result<std::vector<model::Period>> PeriodRepo::List(const Context& ctx, int64_t year) {
  std::vector<model::Period> out(12);
  for (int64_t i = 0; i < 12; ++i) {
    out[i].fiscal_year = year;
    out[i].fiscal_period = i + 1;
  }
  auto rows = db_.Query(ctx, kYearStates, {year});
  if (!rows) return Wrap("list periods: ", rows.error());
  while (rows->Next()) {
    int64_t period = 0;
    model::Period p;
    if (auto st = rows->Scan(period, p.state, p.reason, p.changed_by, p.changed_at); !st) {
      return Wrap("list periods: ", st.error());
    }
    // Skipping other numbers keeps the index below within the twelve slots.
    if (period < 1 || period > 12) continue;
    p.fiscal_year = year;
    p.fiscal_period = period;
    // Period 3 replaces the default in slot 2.
    out[period - 1] = std::move(p);
  }
  // Next() also ends the loop on a failed read, which would otherwise pass for a year of open
  // periods.
  if (auto st = rows->Status(); !st) return Wrap("list periods: ", st.error());
  return out;
}

Result<model::Period> PeriodRepo::SetClosed(const Context& ctx, int64_t year, int64_t period,
                                            bool closed, std::string_view reason) {
  const std::string prefix = closed ? "close period: " : "reopen period: ";
  const std::string name = "period " + PeriodName(year, period);
  model::Period out;
  auto st = db_.Write(ctx, prefix, [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap(prefix, h.error());
    auto cur = Get(ctx, year, period);
    if (!cur) return std::unexpected(cur.error());
    // Closing a closed period gives true == true, a conflict; so does reopening one that has no
    // row, false == false.
    if ((cur->state == "closed") == closed) {
      return Fail(ErrorKind::kConflict, name + (closed ? " is closed already" : " is not closed"));
    }
    out = *cur;
    out.state = closed ? "closed" : "open";
    out.reason = reason;
    out.changed_by = ctx.Actor().empty() ? "anonymous" : std::string(ctx.Actor());
    out.changed_at = TrailTime();
    if (auto r = db_.Exec(ctx, kSetState,
                          {year, period, out.state, out.reason, out.changed_by, out.changed_at});
        !r) {
      return Wrap(prefix, r.error());
    }
    // The trail gets the state on both sides of the change, so cur must stay unmodified; out is a
    // copy.
    auto before = StateOf(*cur);
    auto after = StateOf(out);
    if (!before) return std::unexpected(before.error());
    if (!after) return std::unexpected(after.error());
    if (auto r = audit_.Record(ctx, closed ? "close" : "reopen", "period", PeriodName(year, period),
                               *before, *after);
        !r) {
      return Wrap(prefix, r.error());
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace ledvar::database
