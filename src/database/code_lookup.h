// Departments and GL accounts named by code, as the figures that arrive from other systems
// name them.
#pragma once

#include <cstdint>
#include <string_view>

#include "database/db.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ledvar::database {

struct CodeIDs {
  int64_t department_id = 0;
  int64_t gl_account_id = 0;
};

// The ids of the department and GL account with these codes (exact match), department
// first. Every failure reads as not found, whatever its cause:
// "department \"OPS\" not found: " + the store's text, "GL account \"6700\" not found: " + the
// store's text.
Result<CodeIDs> ResolveCodes(DB& db, const Context& ctx, std::string_view dept_code,
                             std::string_view gl_code);

}  // namespace ledvar::database
