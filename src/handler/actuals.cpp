#include "handler/actuals.h"

#include "handler/helpers.h"
#include "model/json_forms.h"

namespace ledvar::handler {

void ActualsHandler::Ingest(http::ResponseWriter& w, http::Request& r) {
  model::IngestActualsRequest req;
  if (!readBody(r, req)) return writeError(w, 400, "invalid request body");
  // Codes go to the repository exactly as sent: it matches them without trimming or folding.
  auto a = repo.Ingest(r.ctx, req);
  if (!a) return writeError(w, 500, a.error().message);
  writeJSON(w, 201, *a);
}

}  // namespace ledvar::handler
