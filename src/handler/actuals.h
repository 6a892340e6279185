// The actuals ingest endpoint: one figure per request, named by department and GL code.
#pragma once

#include "database/actuals_repo.h"
#include "platform/http/message.h"

namespace ledvar::handler {

class ActualsHandler {
 public:
  // Every status its routes answer; the server fuzz target holds the routes to it. 409: a
  // closed period refuses the write.
  static constexpr int kAnswers[] = {201, 400, 409, 500};

  explicit ActualsHandler(database::ActualsRepo& repo) : repo_(repo) {}

  // POST /api/v1/actuals/ingest: 201 with the stored figure, new or replaced alike;
  // 400 "invalid request body"; 500 with the repository's message unchanged.
  void Ingest(http::ResponseWriter& w, http::Request& r);

 private:
  database::ActualsRepo& repo_;
};

}  // namespace ledvar::handler
