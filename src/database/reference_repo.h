// Departments and GL accounts: upserts by code, listing in code order, deletion by id.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "database/db.h"
#include "model/model.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

// Flags are stored as 1 or 0.
inline int64_t BoolToInt(bool b) {
  return b ? 1 : 0;
}

class ReferenceRepo {
 public:
  explicit ReferenceRepo(DB& db) : db_(db) {}

  // Inserts the department or, when its code exists, replaces name, cost centre and active
  // flag. A new row comes back as given with its new id (created_at as the caller passed it);
  // an existing row comes back as stored, with its own id and created_at. The given ID is
  // ignored. Failures: "upsert department: " + the store's text, "fetch department by code: " + the
  // store's text.
  Result<model::Department> CreateDepartment(const Context& ctx, const model::Department& d);

  // All departments in byte order of their code; empty when there are none. Failures are
  // the store's, unprefixed.
  Result<std::vector<model::Department>> ListDepartments(const Context& ctx);

  // Deletes the department with this id; a missing id is no failure. A referenced
  // department is refused by the store's foreign key. Failures unprefixed.
  Status DeleteDepartment(const Context& ctx, int64_t id);

  // As CreateDepartment for GL accounts: an existing code gets description, type and both
  // flags replaced. Failures: "upsert gl_account: " + the store's text, "fetch gl_account by code:
  // " + the store's text.
  Result<model::GLAccount> CreateGLAccount(const Context& ctx, const model::GLAccount& g);

  // All GL accounts in byte order of their code. Failures unprefixed.
  Result<std::vector<model::GLAccount>> ListGLAccounts(const Context& ctx);

  // Deletes the GL account with this id; a missing id is no failure. Failures unprefixed.
  Status DeleteGLAccount(const Context& ctx, int64_t id);

 private:
  Result<model::Department> GetDepartmentByCode(const Context& ctx, std::string_view code);
  Result<model::GLAccount> GetGLAccountByCode(const Context& ctx, std::string_view code);

  DB& db_;
};

}  // namespace ledvar::database
