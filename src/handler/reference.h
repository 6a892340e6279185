// The department and GL account endpoints: create-or-update by code, list, delete by id.
#pragma once

#include <string>
#include <string_view>

#include "database/reference_repo.h"
#include "platform/http/message.h"

namespace ledvar::handler {

// "type must be one of: revenue, cogs, ...", the types in their list's order.
const std::string& GLTypeMessage();

// The text without the Unicode White_Space characters at either end; inner ones stay.
std::string_view TrimSpace(std::string_view s);

class ReferenceHandler {
 public:
  // Every status its routes answer; the server fuzz target holds the routes to it.
  static constexpr int kAnswers[] = {200, 201, 204, 400, 500};

  explicit ReferenceHandler(database::ReferenceRepo& repo) : repo_(repo) {}

  // POST /api/v1/departments: 201 with the stored department (inserted or updated by code);
  // 400 "invalid body: <reader fault>" or "code and name are required";
  // 500 "create department: <repository message>".
  void CreateDepartment(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/departments: 200 with all departments by code ([] when none);
  // 500 "list departments: <repository message>".
  void ListDepartments(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/v1/departments/{id}: 204, also for an id no department has;
  // 400 "invalid id"; 500 "delete department: <repository message>".
  void DeleteDepartment(http::ResponseWriter& w, http::Request& r);

  // POST /api/v1/gl-accounts: as CreateDepartment, with "code and description are required",
  // then "type must be one of: ...", and the prefix "create gl_account: ".
  void CreateGLAccount(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/gl-accounts: as ListDepartments, prefix "list gl_accounts: ".
  void ListGLAccounts(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/v1/gl-accounts/{id}: as DeleteDepartment, prefix "delete gl_account: ".
  void DeleteGLAccount(http::ResponseWriter& w, http::Request& r);

 private:
  database::ReferenceRepo& repo_;
};

}  // namespace ledvar::handler
