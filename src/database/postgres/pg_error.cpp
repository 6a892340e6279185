/*
 * Turns libpq failures into the program's Error values. A result carrying both a SQLSTATE and a
 * primary message is worded from them and gets its kind from PgKind. One lacking either falls back
 * to the result's own text, then to the connection's, both flattened by OneLine and reported as
 * kUnavailable.
 */
#include "database/postgres/pg_error.h"

#include <libpq-fe.h>

#include <algorithm>
#include <string>

namespace ledvar::database {
namespace {

// libpq's own message on one line: it writes several, each a server report's with its
// severity in front ("FATAL:  ...") or a hint after a tab; they are joined with "; ".
std::string OneLine(const char* message) {
  std::string out;
  std::string_view rest = message != nullptr ? message : "";
  while (!rest.empty()) {
    // Without a newline find() gives npos, so the minimum takes the whole rest. The same clamp is
    // needed on end + 1 below: for "abc" it would be 4, past the end, which remove_prefix does not
    // allow.
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    for (std::string_view severity : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
      if (line.starts_with(severity)) line.remove_prefix(severity.size());
    }
    if (line.empty()) continue;
    if (!out.empty()) out.append("; ");
    out.append(line);
  }
  return out;
}

}  // namespace

ErrorKind PgKind(std::string_view sqlstate) {
  // A code of any other length is not read by class, so a bare "23" is internal, not a constraint.
  if (sqlstate.size() != 5) return ErrorKind::kInternal;
  const std::string_view cls = sqlstate.substr(0, 2);
  if (cls == "23") return ErrorKind::kConstraint;
  // These are matched whole because the rest of their classes stays internal: 40001 is busy, 40002
  // is not.
  if (sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03") return ErrorKind::kBusy;
  if (sqlstate == "57014") return ErrorKind::kCancelled;
  if (cls == "08" || cls == "53" || sqlstate == "57P01" || sqlstate == "57P02" ||
      sqlstate == "57P03") {
    return ErrorKind::kUnavailable;
  }
  return ErrorKind::kInternal;
}

Error PgResultError(const pg_result* res, const pg_conn* conn) {
  const char* code = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // Both pointers are needed below, since a std::string cannot be built from null.
  if (code == nullptr || primary == nullptr) {
    std::string msg = OneLine(res != nullptr ? PQresultErrorMessage(res) : nullptr);
    if (msg.empty()) return PgConnError(conn);
    return Error{std::move(msg), ErrorKind::kUnavailable};
  }
  return Error{std::string(primary) + " (SQLSTATE " + code + ")", PgKind(code)};
}

Error PgConnError(const pg_conn* conn) {
  std::string msg = OneLine(conn != nullptr ? PQerrorMessage(conn) : nullptr);
  if (msg.empty()) msg = "postgres: connection lost";
  return Error{std::move(msg), ErrorKind::kUnavailable};
}

}  // namespace ledvar::database
