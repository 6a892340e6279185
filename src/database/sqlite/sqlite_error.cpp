/*
 * Turns SQLite result codes into the store's Error values, each carrying a text and a kind. The
 * text keeps the full code while the kind looks only at its low byte, so extended codes share the
 * kind of their primary code.
 */
#include "database/sqlite/sqlite_error.h"

#include <sqlite3.h>

namespace ledvar::database {

ErrorKind SqliteKind(int code) {
  // The low byte is the primary code: SQLITE_CONSTRAINT_UNIQUE, 2067, masks to 19,
  // SQLITE_CONSTRAINT.
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
      return ErrorKind::kConstraint;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::kBusy;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
      return ErrorKind::kIO;
    // Only a cancelled context interrupts a connection here.
    case SQLITE_INTERRUPT:
      return ErrorKind::kCancelled;
    default:
      return ErrorKind::kInternal;
  }
}

std::string SqliteText(int code, std::string_view code_text, std::string_view message) {
  std::string out;
  out.reserve(code_text.size() + message.size() + 32);
  out.append(code_text);
  if (message != code_text) out.append(": ").append(message);
  out.append(" (").append(std::to_string(code)).push_back(')');
  // Compares the unmasked code, so SQLITE_BUSY_SNAPSHOT (517) is of kind kBusy yet gets no suffix.
  if (code == SQLITE_BUSY) out.append(" (SQLITE_BUSY)");
  return out;
}

Error SqliteError(sqlite3* db, int code) {
  const char* code_text = sqlite3_errstr(code);
  // Without a connection both texts are equal, and SqliteText then prints the text once.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : code_text;
  return Error{SqliteText(code, code_text, message), SqliteKind(code)};
}

Error BusyError() {
  const char* text = sqlite3_errstr(SQLITE_BUSY);
  return Error{SqliteText(SQLITE_BUSY, text, text), ErrorKind::kBusy};
}

}  // namespace ledvar::database
