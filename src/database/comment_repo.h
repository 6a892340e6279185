// Comments on report lines: what explains a variance, by whom and when. Each change is
// recorded in the audit trail in its own transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/audit_repo.h"
#include "database/db.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

// Which comments a listing selects. 0 and empty select all; from and to bound the periods
// (inclusive) that a comment's own periods must lie within.
struct CommentFilter {
  int64_t year = 0;
  int64_t from = 0;
  int64_t to = 0;
  std::string version;
  std::string dept_code;
  std::string gl_code;
  std::string author;
};

class CommentRepo {
 public:
  CommentRepo(DB& db, AuditRepo& audit) : db_(db), audit_(audit) {}

  // Stores the comment as the context's actor (anonymous without one), created and updated
  // now, and returns it with its id. Failures: "create comment: %w".
  Result<model::Comment> Create(const Context& ctx, const model::Comment& c);

  // The comment with this id; kNoRows of kind not found when there is none. Failures:
  // "fetch comment: %w".
  Result<model::Comment> Get(const Context& ctx, int64_t id);

  // Up to `limit` comments of the selection with an id above `after_id`, in id order.
  // Failures: "list comments: %w".
  Result<std::vector<model::Comment>> ListAfter(const Context& ctx, const CommentFilter& f,
                                                int64_t after_id, int64_t limit);

  // Every comment of the selection, in id order (oldest first). Failures: "list comments: %w".
  Result<std::vector<model::Comment>> List(const Context& ctx, const CommentFilter& f);

  // Checks the stored comment with `allow` (which refuses by failing) and then replaces its
  // text and stamps updated_at, in one write; returns the comment as stored. Not found:
  // kNoRows. Failures: "update comment %d: %w".
  Result<model::Comment> SetText(const Context& ctx, int64_t id, std::string_view text,
                                 const std::function<Status(const model::Comment&)>& allow);

  // Checks the stored comment with `allow` and deletes it. Not found: kNoRows. Failures:
  // "delete comment %d: %w".
  Status Delete(const Context& ctx, int64_t id,
                const std::function<Status(const model::Comment&)>& allow);

 private:
  DB& db_;
  AuditRepo& audit_;
};

}  // namespace ledvar::database
