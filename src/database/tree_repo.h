// Departments in a tree: each may have one parent, kept in department_parents beside the
// contract's departments table. Departments without a parent are roots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/audit_repo.h"
#include "database/db.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

// One department and its parent (parent_id 0 for a root).
struct TreeLink {
  int64_t id = 0;
  std::string code;
  int64_t parent_id = 0;
  std::string parent_code;  // empty for a root
};

class TreeRepo {
 public:
  // A parent set or cleared is recorded in the audit trail, in the same transaction.
  explicit TreeRepo(DB& db) : db_(db), audit_(db) {}

  // Every department with its parent, in byte order of the code. Failures: "list tree: " +
  // the store's text.
  Result<std::vector<TreeLink>> Links(const Context& ctx);

  // The parent's code of the department with this id, nullopt for a root. Failures:
  // "fetch parent: " + the store's text.
  Result<std::optional<std::string>> ParentOf(const Context& ctx, int64_t id);

  // Makes `parent_id` the department's parent, or the department a root for 0. The caller
  // has checked that no cycle results. Failures: "set parent: " + the store's text.
  Status SetParent(const Context& ctx, int64_t id, int64_t parent_id);

 private:
  DB& db_;
  AuditRepo audit_;
};

// The ids of `root` and of every department below it, by the links.
std::vector<int64_t> Subtree(const std::vector<TreeLink>& links, int64_t root);

}  // namespace ledvar::database
