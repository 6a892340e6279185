/*
 * Turns a pair of codes into row ids with two single-row reads, stopping at the first failure, so
 * an unknown department hides an unknown GL account.
 */
#include "database/code_lookup.h"

#include <string>

#include "platform/strconv.h"

namespace ledvar::database {
namespace {

constexpr std::string_view kDepartmentID = "SELECT id FROM departments WHERE code=?";
constexpr std::string_view kGLAccountID = "SELECT id FROM gl_accounts WHERE code=?";

}  // namespace

Result<CodeIDs> ResolveCodes(DB& db, const Context& ctx, std::string_view dept_code,
                             std::string_view gl_code) {
  CodeIDs ids;
  // The two reads see the store at one moment only inside a caller's transaction or snapshot.
  if (auto st = db.QueryRow(ctx, kDepartmentID, {dept_code}, ids.department_id); !st) {
    return Wrap("department " + strconv::Quote(dept_code) + " not found: ", st.error());
  }
  if (auto st = db.QueryRow(ctx, kGLAccountID, {gl_code}, ids.gl_account_id); !st) {
    return Wrap("GL account " + strconv::Quote(gl_code) + " not found: ", st.error());
  }
  return ids;
}

}  // namespace ledvar::database
