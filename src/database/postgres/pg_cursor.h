// Rows of a PostgreSQL statement, read from its results as they arrive, scanned from their
// text form.
#pragma once

#include <deque>
#include <memory>
#include <span>

#include "database/db.h"
#include "database/postgres/pg_connection.h"
#include "database/postgres/pg_pool.h"
#include "platform/context.h"

namespace ledvar::database {

class PgCursor final : public Cursor, public PgStream {
 public:
  // `owned` is the connection lent from the pool for this cursor, returned on Close(); it is
  // null when `conn` is a transaction's, which outlives the cursor. The statement has been
  // sent on `conn`; `ctx` bounds every wait for its rows.
  PgCursor(PgPool* pool, std::unique_ptr<PgConnection> owned, PgConnection* conn, Context ctx);
  ~PgCursor() override { Close(); }
  PgCursor(const PgCursor&) = delete;
  PgCursor& operator=(const PgCursor&) = delete;

  // Reads the statement's first result, so that a failure to run it is the iteration's.
  void Begin();

  bool Next() override;
  ledvar::Status Status() const override { return status_; }
  ledvar::Status ScanRow(std::span<const Field> fields) override;
  void Close() override;
  void ReadRest() override;

 private:
  // The next result from the buffer or the connection: null at the end or on a failure.
  PgResult Fetch();
  void Finish();

  PgPool* pool_;
  std::unique_ptr<PgConnection> owned_;
  PgConnection* conn_;
  const Context ctx_;
  PgResult current_;  // the result holding the current row
  int row_ = -1;
  bool on_row_ = false;
  bool read_all_ = false;          // every result is in buffered_ or read
  std::deque<PgResult> buffered_;  // read off by ReadRest()
  ledvar::Status deferred_;        // the failure ReadRest() met, after the buffered rows
  ledvar::Status status_;
};

// Reads one column's text into a field, with Rows::Scan's texts (exposed for tests).
ledvar::Status ScanPgValue(const Field& field, const char* value, bool null, unsigned type_oid,
                           int col, std::string_view name);

}  // namespace ledvar::database
