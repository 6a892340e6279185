#include "database/postgres/pg_error.h"

#include <libpq-fe.h>

#include <string>

namespace ledvar::database {
namespace {

std::string Trimmed(const char* message) {
  std::string s = message != nullptr ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

ErrorKind PgKind(std::string_view sqlstate) {
  if (sqlstate.size() != 5) return ErrorKind::kInternal;
  const std::string_view cls = sqlstate.substr(0, 2);
  if (cls == "23") return ErrorKind::kConstraint;
  if (sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03") return ErrorKind::kBusy;
  if (sqlstate == "57014") return ErrorKind::kCancelled;
  if (cls == "08" || cls == "53" || sqlstate == "57P01" || sqlstate == "57P02" ||
      sqlstate == "57P03") {
    return ErrorKind::kIO;
  }
  return ErrorKind::kInternal;
}

Error PgResultError(const pg_result* res, const pg_conn* conn) {
  const char* code = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (code == nullptr || primary == nullptr) {
    std::string msg = Trimmed(res != nullptr ? PQresultErrorMessage(res) : nullptr);
    if (msg.empty()) return PgConnError(conn);
    return Error{std::move(msg), ErrorKind::kIO};
  }
  return Error{std::string(primary) + " (SQLSTATE " + code + ")", PgKind(code)};
}

Error PgConnError(const pg_conn* conn) {
  std::string msg = Trimmed(conn != nullptr ? PQerrorMessage(conn) : nullptr);
  if (msg.empty()) msg = "postgres: connection lost";
  return Error{std::move(msg), ErrorKind::kIO};
}

}  // namespace ledvar::database
