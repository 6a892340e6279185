/*
 * Builds Error values from SQLite result codes, setting only their text. BusyError needs no
 * connection, since it passes SQLite's fixed text for the code as both texts.
 */
#include "database/sqlite_error.h"

#include <sqlite3.h>

namespace ledvar::database {

std::string SqliteText(int code, std::string_view code_text, std::string_view message) {
  std::string out;
  out.reserve(code_text.size() + message.size() + 32);
  out.append(code_text);
  if (message != code_text) out.append(": ").append(message);
  out.append(" (").append(std::to_string(code)).push_back(')');
  if (code == SQLITE_BUSY) out.append(" (SQLITE_BUSY)");
  return out;
}

Error SqliteError(sqlite3* db, int code) {
  const char* code_text = sqlite3_errstr(code);
  // sqlite3_errmsg describes the connection's latest call, so another call on `db` before this one
  // could replace the message.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : code_text;
  return Error{SqliteText(code, code_text, message)};
}

Error BusyError() {
  const char* text = sqlite3_errstr(SQLITE_BUSY);
  return Error{SqliteText(SQLITE_BUSY, text, text)};
}

}  // namespace ledvar::database
