/*
 * Words the scan failures in one place, so that cursors of either store report them alike.
 */
#include "database/db.h"

#include <string>

#include "platform/strconv.h"

namespace ledvar::database {

// Rows::Scan also passes true when it holds no cursor, as after a move.
Status ScanCalledWithoutRow(bool closed) {
  return Fail(closed ? "sql: Rows are closed" : "sql: Scan called without calling Next");
}

// Three columns scanned into two fields give "expected 3 destination arguments in Scan, not 2".
Status ScanArity(size_t columns, size_t fields) {
  return Fail("sql: expected " + std::to_string(columns) + " destination arguments in Scan, not " +
              std::to_string(fields));
}

Status ScanError(int col, std::string_view name, std::string_view inner) {
  return Fail("sql: Scan error on column index " + std::to_string(col) + ", name " +
              strconv::Quote(name) + ": " + std::string(inner));
}

}  // namespace ledvar::database
