// Records read one at a time from an open query, for a caller that takes them at its own
// pace (a reply sent part by part) rather than inside one call.
#pragma once

#include <utility>

#include "database/db.h"

namespace ledvar::database {

// Holds the query's connection until the records run out, a row fails, or it is destroyed,
// on whichever thread that happens; one thread at a time may use it.
template <class T>
class RecordCursor {
 public:
  // Reads the current row into a record.
  using ScanFn = ledvar::Status (*)(Rows&, T&);

  RecordCursor(Rows rows, ScanFn scan) : rows_(std::move(rows)), scan_(scan) {}

  // The next record into `out`: false at the end or on a failure, which Status() tells.
  bool Next(T& out) {
    if (!scanned_ || !rows_.Next()) return false;
    scanned_ = scan_(rows_, out);
    if (scanned_) return true;
    rows_.Close();
    return false;
  }
  // The failure that ended the records, if any: the row's, else the query's.
  ledvar::Status Status() const { return scanned_ ? rows_.Status() : scanned_; }

 private:
  Rows rows_;
  ScanFn scan_;
  ledvar::Status scanned_;
};

}  // namespace ledvar::database
