// PostgreSQL's failures as this program's errors: the server's primary message with its
// SQLSTATE, of the kind the SQLSTATE's class gives.
#pragma once

#include <string_view>

#include "platform/error.h"

struct pg_conn;
struct pg_result;

namespace ledvar::database {

// 23xxx constraint; 40001, 40P01, 55P03 busy; 57014 cancelled; 08xxx, 53xxx, 57P01-57P03
// unavailable (the server cannot serve now); anything else internal.
ErrorKind PgKind(std::string_view sqlstate);

// "<primary message> (SQLSTATE <code>)" of a failed result; a result without a SQLSTATE
// (libpq's own failure, a lost connection) gives libpq's message on one line, as kUnavailable.
Error PgResultError(const pg_result* res, const pg_conn* conn);

// The connection's own failure, kUnavailable: libpq's message on one line, its lines joined with
// "; " and the severity in front of a server's report ("FATAL:  ") left out.
Error PgConnError(const pg_conn* conn);

}  // namespace ledvar::database
