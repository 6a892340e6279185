/*
 * Stores the approval state of each budget version of a year and moves it between draft, submitted
 * and approved. Move reads the current state, checks it against the step's rule, writes the new
 * state and adds an audit entry, all in one write transaction, so that state and trail change
 * together. A version that never moved has no row and counts as draft. CheckEditable reads the
 * same state on behalf of other writes, inside their transaction.
 */
#include "database/approval_repo.h"

#include <string>

#include "model/json_forms.h"

namespace ledvar::database {
namespace {

constexpr std::string_view kApprovalState =
    "SELECT state, reason, changed_by, changed_at FROM budget_approvals "
    "WHERE fiscal_year = ? AND version = ?";
constexpr std::string_view kYearApprovals =
    "SELECT version, state, reason, changed_by, changed_at FROM budget_approvals "
    "WHERE fiscal_year = ?";
// The first move of a version inserts its row and later moves overwrite it, so the table holds the
// latest state and the earlier ones are in the trail alone.
constexpr std::string_view kSetApproval =
    "INSERT INTO budget_approvals (fiscal_year, version, state, reason, changed_by, changed_at) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (fiscal_year, version) DO UPDATE "
    "SET state = excluded.state, reason = excluded.reason, changed_by = excluded.changed_by, "
    "changed_at = excluded.changed_at";

struct Rule {
  std::string_view from;
  std::string_view to;
  std::string_view refusal;  // what the version is not, when it is not in `from`
};

// Reopen's rule stands after the switch, so every path returns. A new step needs its own case, or
// it gets the rule of reopen.
Rule RuleOf(ApprovalStep step) {
  switch (step) {
    // Submit has no refusal text: it can be refused from two states, so Move names the one it
    // found, as in "budget 2026 original is approved already".
    case ApprovalStep::kSubmit:
      return {"draft", "submitted", ""};
    case ApprovalStep::kApprove:
      return {"submitted", "approved", " is not submitted"};
    case ApprovalStep::kReturn:
      return {"submitted", "draft", " is not submitted"};
    case ApprovalStep::kReopen:
      break;
  }
  return {"approved", "draft", " is not approved"};
}

}  // namespace

std::string VersionName(int64_t year, std::string_view version) {
  return "budget " + std::to_string(year) + " " + std::string(version);
}

std::string_view StepName(ApprovalStep step) {
  switch (step) {
    case ApprovalStep::kSubmit:
      return "submit";
    case ApprovalStep::kApprove:
      return "approve";
    case ApprovalStep::kReturn:
      return "return";
    case ApprovalStep::kReopen:
      break;
  }
  return "reopen";
}

Status ApprovalRepo::CheckEditable(const Context& ctx, int64_t year, std::string_view version) {
  auto a = Get(ctx, year, version);
  if (!a) return std::unexpected(a.error());
  if (a->state == "approved") {
    return Fail(ErrorKind::kClosed, VersionName(year, version) + " is approved");
  }
  return {};
}

Result<model::Approval> ApprovalRepo::Get(const Context& ctx, int64_t year,
                                          std::string_view version) {
  model::Approval a;
  a.fiscal_year = year;
  a.version = version;
  auto st = db_.QueryRow(ctx, kApprovalState, {year, version}, a.state, a.reason, a.changed_by,
                         a.changed_at);
  // No row is not a failure: the approval goes back with the year and version set above and its
  // default state.
  if (!st && !st.error().IsNotFound()) return Wrap("fetch approval: ", st.error());
  return a;
}

Result<std::vector<model::Approval>> ApprovalRepo::List(const Context& ctx, int64_t year) {
  std::vector<model::Approval> out;
  // One slot per known version comes first, which fixes the order and gives versions without a row
  // their default; a stored version outside that list is dropped below.
  for (std::string_view v : model::kBudgetVersions) {
    model::Approval& a = out.emplace_back();
    a.fiscal_year = year;
    a.version = v;
  }
  auto rows = db_.Query(ctx, kYearApprovals, {year});
  if (!rows) return Wrap("list approvals: ", rows.error());
  while (rows->Next()) {
    model::Approval a;
    if (auto st = rows->Scan(a.version, a.state, a.reason, a.changed_by, a.changed_at); !st) {
      return Wrap("list approvals: ", st.error());
    }
    for (model::Approval& slot : out) {
      if (slot.version == a.version) {
        // The query does not select the year and the assignment replaces the whole slot, so the
        // year must be set again here.
        a.fiscal_year = year;
        slot = std::move(a);
        break;
      }
    }
  }
  if (auto st = rows->Status(); !st) return Wrap("list approvals: ", st.error());
  return out;
}

Result<model::Approval> ApprovalRepo::Move(const Context& ctx, int64_t year,
                                           std::string_view version, ApprovalStep step,
                                           std::string_view reason) {
  const std::string prefix = std::string(StepName(step)) + " budget: ";
  const std::string name = VersionName(year, version);
  const Rule rule = RuleOf(step);
  model::Approval out;
  auto st = db_.Write(ctx, prefix, [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap(prefix, h.error());
    // Read inside the write transaction, so the state cannot change between this check and the
    // update.
    auto cur = Get(ctx, year, version);
    if (!cur) return std::unexpected(cur.error());
    if (cur->state != rule.from) {
      const std::string why =
          rule.refusal.empty() ? " is " + cur->state + " already" : std::string(rule.refusal);
      return Fail(ErrorKind::kConflict, name + why);
    }
    // A copy, because the trail still needs *cur as the state before the move.
    out = *cur;
    out.state = rule.to;
    out.reason = reason;
    out.changed_by = ctx.Actor().empty() ? "anonymous" : std::string(ctx.Actor());
    // Record takes its own time for the entry, which can be slightly later than this one.
    out.changed_at = TrailTime();
    if (auto r = db_.Exec(ctx, kSetApproval,
                          {year, version, out.state, out.reason, out.changed_by, out.changed_at});
        !r) {
      return Wrap(prefix, r.error());
    }
    auto before = StateOf(*cur);
    auto after = StateOf(out);
    if (!before) return std::unexpected(before.error());
    if (!after) return std::unexpected(after.error());
    if (auto r = audit_.Record(ctx, StepName(step), "approval",
                               std::to_string(year) + "/" + std::string(version), *before, *after);
        !r) {
      return Wrap(prefix, r.error());
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace ledvar::database
