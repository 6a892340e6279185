// Departments and GL accounts: upserts by code, listing in code order, deletion by id.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "database/audit_repo.h"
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
  // Every write below records each row it changes in the audit trail, in its transaction.
  explicit ReferenceRepo(DB& db) : db_(db), audit_(db) {}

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

  // The record with this code (exact match); kNoRows of kind not found when there is none.
  // Failures: "fetch department by code: %w", "fetch gl_account by code: %w".
  Result<model::Department> GetDepartment(const Context& ctx, std::string_view code) {
    return GetDepartmentByCode(ctx, code);
  }
  Result<model::GLAccount> GetGLAccount(const Context& ctx, std::string_view code) {
    return GetGLAccountByCode(ctx, code);
  }

  // Whether a record has this id. Failures: "find department: %w", "find gl_account: %w".
  Result<bool> HasDepartment(const Context& ctx, int64_t id);
  Result<bool> HasGLAccount(const Context& ctx, int64_t id);

  // Up to `limit` departments whose code sorts after `after` (all when empty), in byte
  // order of their code, read by one statement. Failures: "list departments: %w".
  Result<std::vector<model::Department>> ListDepartmentsAfter(const Context& ctx,
                                                              std::string_view after,
                                                              int64_t limit);
  // The same for GL accounts; an empty type selects every type. Failures:
  // "list gl_accounts: %w".
  Result<std::vector<model::GLAccount>> ListGLAccountsAfter(const Context& ctx,
                                                            std::string_view type,
                                                            std::string_view after, int64_t limit);

  // Inserts a new record; an existing code is refused by the store's UNIQUE constraint.
  // Failures: "insert department: %w", "insert gl_account: %w".
  Status InsertDepartment(const Context& ctx, const model::Department& d);
  Status InsertGLAccount(const Context& ctx, const model::GLAccount& g);

  // Replaces every member but id, code and created_at of the record with this code; the
  // number of rows changed (0 when there is none). Failures: "update department: %w",
  // "update gl_account: %w".
  Result<int64_t> UpdateDepartment(const Context& ctx, const model::Department& d);
  Result<int64_t> UpdateGLAccount(const Context& ctx, const model::GLAccount& g);

  // Deletes the record with this code; the number of rows deleted. A record still referred
  // to is refused by the store's foreign key (kind constraint). Failures:
  // "delete department: %w", "delete gl_account: %w".
  Result<int64_t> DeleteDepartmentByCode(const Context& ctx, std::string_view code);
  Result<int64_t> DeleteGLAccountByCode(const Context& ctx, std::string_view code);

 private:
  Result<model::Department> GetDepartmentByCode(const Context& ctx, std::string_view code);
  Result<model::GLAccount> GetGLAccountByCode(const Context& ctx, std::string_view code);
  // The same, failing with the store's text alone.
  Result<model::Department> ReadDepartment(const Context& ctx, std::string_view code);
  Result<model::GLAccount> ReadGLAccount(const Context& ctx, std::string_view code);

  DB& db_;
  AuditRepo audit_;
};

}  // namespace ledvar::database
