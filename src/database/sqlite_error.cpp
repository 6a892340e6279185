#include "database/sqlite_error.h"

#include <sqlite3.h>

namespace ledvar::database {

std::string sqliteText(int code, std::string_view codeText, std::string_view message) {
  std::string out;
  out.reserve(codeText.size() + message.size() + 32);
  out.append(codeText);
  if (message != codeText) out.append(": ").append(message);
  out.append(" (").append(std::to_string(code)).push_back(')');
  if (code == SQLITE_BUSY) out.append(" (SQLITE_BUSY)");
  return out;
}

Error sqliteError(sqlite3* db, int code) {
  const char* codeText = sqlite3_errstr(code);
  const char* message = db != nullptr ? sqlite3_errmsg(db) : codeText;
  return Error{sqliteText(code, codeText, message)};
}

Error busyError() {
  const char* text = sqlite3_errstr(SQLITE_BUSY);
  return Error{sqliteText(SQLITE_BUSY, text, text)};
}

}  // namespace ledvar::database
