// The text of a failure that SQLite reports. It reaches clients inside error replies.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

struct sqlite3;

namespace ledvar::database {

// "<code text>: <message> (<code>)", or "<code text> (<code>)" when the two texts are equal,
// then " (SQLITE_BUSY)" when the code is exactly 5.
std::string SqliteText(int code, std::string_view code_text, std::string_view message);

// The kind of a SQLite result code, by its primary code: a refused constraint, a lock that
// stayed taken, a file or disk fault, an interrupt (which only cancellation raises), else
// internal.
ErrorKind SqliteKind(int code);

// The failure `code` as reported on the connection `db`: sqlite3_errstr of the code and
// sqlite3_errmsg of the connection. `db` may be null when the open itself ran out of memory.
Error SqliteError(sqlite3* db, int code);

// The text a statement gets when its turn for the write lock never came within the wait.
Error BusyError();

}  // namespace ledvar::database
