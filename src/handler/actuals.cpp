#include "handler/actuals.h"

#include "handler/helpers.h"
#include "model/json_forms.h"

namespace ledvar::handler {

void ActualsHandler::Ingest(http::ResponseWriter& w, http::Request& r) {
  model::IngestActualsRequest req;
  if (!ReadBody(r, req)) return WriteFailure(w, Error{"invalid request body", ErrorKind::kInvalid});
  // Codes go to the repository exactly as sent: it matches them without trimming or folding.
  auto a = repo_.Ingest(r.ctx, req);
  if (!a) return WriteFailure(w, a.error());
  WriteJSON(w, 201, *a);
}

}  // namespace ledvar::handler
