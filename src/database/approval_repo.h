// Budget approvals: a version of a year moves from draft to submitted to approved, and an
// approved version refuses every change to its lines until an admin reopens it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/audit_repo.h"
#include "database/db.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

// "budget 2026 original".
std::string VersionName(int64_t year, std::string_view version);

// The moves between states; each is recorded in the trail under its name.
enum class ApprovalStep { kSubmit, kApprove, kReturn, kReopen };
std::string_view StepName(ApprovalStep step);

class ApprovalRepo {
 public:
  ApprovalRepo(DB& db, AuditRepo& audit) : db_(db), audit_(audit) {}

  // Success unless the version is approved; then "budget 2026 original is approved" of
  // kind closed. Run it in the write transaction that the answer guards. Failures: the
  // store's text.
  Status CheckEditable(const Context& ctx, int64_t year, std::string_view version);

  // The version's state (draft when it never moved). Failures: "fetch approval: %w".
  Result<model::Approval> Get(const Context& ctx, int64_t year, std::string_view version);
  // Every version of a year, in the order of model::kBudgetVersions. Failures: "list
  // approvals: %w".
  Result<std::vector<model::Approval>> List(const Context& ctx, int64_t year);

  // Moves the version one step and records it in the trail: submit from draft, approve from
  // submitted, return (to draft) from submitted, reopen (to draft) from approved. From any
  // other state a conflict: "budget 2026 original is approved already", "... is not
  // submitted", "... is not approved". Failures: "submit budget: %w" and the like.
  Result<model::Approval> Move(const Context& ctx, int64_t year, std::string_view version,
                               ApprovalStep step, std::string_view reason);

 private:
  DB& db_;
  AuditRepo& audit_;
};

}  // namespace ledvar::database
