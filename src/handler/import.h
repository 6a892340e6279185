// The bulk import endpoints: many actuals or budget lines in one request, as a JSON array or
// a CSV file, stored whole or not at all.
#pragma once

#include <cstddef>

#include "platform/http/message.h"
#include "service/import_service.h"

namespace ledvar::handler {

// The largest body an import takes; the route table lets the import routes read this much.
inline constexpr size_t kMaxImportBody = size_t{64} << 20;

class ImportHandler {
 public:
  // Every status its routes answer; the server fuzz target holds the routes to it. 409: a
  // closed period or an approved budget version refuses the write.
  static constexpr int kAnswers[] = {201, 400, 409, 413, 415, 500};

  explicit ImportHandler(service::ImportService& service) : service_(service) {}

  // POST /api/v1/import/actuals: a JSON array of ingest bodies or a CSV file with their
  // members as columns. 201 {"imported":N,"created":C,"updated":U}; 400 for a line that
  // cannot be read, 500 for one the store refuses, each naming its line or item; 413 past
  // the limits; 415 for another Content-Type.
  void Actuals(http::ResponseWriter& w, http::Request& r);

  // POST /api/v1/import/budgets: the same for budget lines keyed by year, period, version,
  // department code and GL code.
  void Budgets(http::ResponseWriter& w, http::Request& r);

 private:
  service::ImportService& service_;
};

}  // namespace ledvar::handler
