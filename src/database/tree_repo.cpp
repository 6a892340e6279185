/*
 * Reads and changes the parent links between departments, and walks them in memory. An absent row
 * in department_parents means a root, which the code carries as parent id 0, so 0 is never stored
 * as a parent. Subtree does no queries: it works on the list that Links returns.
 */
#include "database/tree_repo.h"

#include <unordered_map>

namespace ledvar::database {

Result<std::vector<TreeLink>> TreeRepo::Links(const Context& ctx) {
  auto rows = db_.Query(ctx,
                        "SELECT d.id, d.code, coalesce(p.id, 0), coalesce(p.code, '') "
                        "FROM departments d "
                        "LEFT JOIN department_parents l ON l.department_id = d.id "
                        "LEFT JOIN departments p ON p.id = l.parent_id ORDER BY d.code");
  if (!rows) return Wrap("list tree: ", rows.error());
  std::vector<TreeLink> out;
  while (rows->Next()) {
    TreeLink& l = out.emplace_back();
    if (auto st = rows->Scan(l.id, l.code, l.parent_id, l.parent_code); !st) {
      return Wrap("list tree: ", st.error());
    }
  }
  // Next() also ends the loop when reading fails, so without this check a partial list would pass
  // for the whole tree.
  if (auto st = rows->Status(); !st) return Wrap("list tree: ", st.error());
  return out;
}

Result<std::optional<std::string>> TreeRepo::ParentOf(const Context& ctx, int64_t id) {
  std::string code;
  auto st = db_.QueryRow(ctx,
                         "SELECT p.code FROM department_parents l JOIN departments p "
                         "ON p.id = l.parent_id WHERE l.department_id = ?",
                         {id}, code);
  if (!st) {
    // The inner join yields no row for a root, nor for an id that no department has; both come
    // back as nullopt.
    if (st.error().IsNotFound()) return std::optional<std::string>();
    return Wrap("fetch parent: ", st.error());
  }
  return std::optional<std::string>(std::move(code));
}

Status TreeRepo::SetParent(const Context& ctx, int64_t id, int64_t parent_id) {
  return db_.Write(ctx, "set parent: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("set parent: ", h.error());
    int64_t was = 0;
    // Not found is no failure here: `was` stays 0, the same value a caller passes to ask for a
    // root.
    if (auto st = db_.QueryRow(
            ctx, "SELECT parent_id FROM department_parents WHERE department_id = ?", {id}, was);
        !st && !st.error().IsNotFound()) {
      return Wrap("set parent: ", st.error());
    }
    // No change, no entry.
    if (was == parent_id) return {};
    // Deleting first serves all three changes: it does nothing for a new link, clears the old one
    // for a move, and is the whole work when the department becomes a root.
    if (auto r = db_.Exec(ctx, "DELETE FROM department_parents WHERE department_id = ?", {id});
        !r) {
      return Wrap("set parent: ", r.error());
    }
    if (parent_id != 0) {
      if (auto r = db_.Exec(
              ctx, "INSERT INTO department_parents (department_id, parent_id) VALUES (?, ?)",
              {id, parent_id});
          !r) {
        return Wrap("set parent: ", r.error());
      }
    }
    const auto link = [id](int64_t parent) {
      if (parent == 0) return std::string(kNoState);
      return "{\"department_id\":" + std::to_string(id) +
             ",\"parent_id\":" + std::to_string(parent) + "}";
    };
    // From 0 to 7 is a create, 7 to 9 an update, 7 to 0 a delete. 0 to 0 has already returned
    // above.
    const std::string_view action = was == 0 ? "create" : parent_id == 0 ? "delete" : "update";
    if (auto st = audit_.Record(ctx, action, "department_parent", std::to_string(id), link(was),
                                link(parent_id));
        !st) {
      return Wrap("set parent: ", st.error());
    }
    return {};
  });
}

// The result starts with `root`, even if no link mentions it. With 2 and 3 under 1 and 4 under 2,
// root 1 gives 1, 2, 3, 4.
std::vector<int64_t> Subtree(const std::vector<TreeLink>& links, int64_t root) {
  std::unordered_map<int64_t, std::vector<int64_t>> children;
  for (const TreeLink& l : links)
    if (l.parent_id != 0) children[l.parent_id].push_back(l.id);
  std::vector<int64_t> out{root};
  // Breadth first; the store refuses no cycle itself, so a visited set guards the walk.
  std::unordered_map<int64_t, bool> seen{{root, true}};
  // `out` is both the result and the queue, growing while it is walked; an index stays valid when
  // push_back reallocates, where an iterator would not.
  for (size_t i = 0; i < out.size(); ++i) {
    auto it = children.find(out[i]);
    if (it == children.end()) continue;
    for (int64_t c : it->second)
      if (seen.emplace(c, true).second) out.push_back(c);
  }
  return out;
}

}  // namespace ledvar::database
