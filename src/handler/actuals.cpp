#include "handler/actuals.h"

#include "handler/helpers.h"
#include "model/json_forms.h"

namespace ledvar::handler {
namespace {

void Answer(http::ResponseWriter& w, const Result<model::Actual>& a) {
  if (!a) return WriteFailure(w, a.error());
  WriteJSON(w, 201, *a);
}

}  // namespace

void ActualsHandler::Ingest(http::ResponseWriter& w, http::Request& r) {
  model::IngestActualsRequest req;
  if (!ReadBody(r, req)) return WriteFailure(w, Error{"invalid request body", ErrorKind::kInvalid});
  // Codes go to the repository exactly as sent: it matches them without trimming or folding.
  // The reply is written once the figure is durable; until then no thread waits for it.
  if (auto later = w.Defer()) {
    return repo_.IngestLater(r.ctx, std::move(req), [later](Result<model::Actual> a) {
      later->Finish([a = std::move(a)](http::ResponseWriter& out) { Answer(out, a); });
    });
  }
  Answer(w, repo_.Ingest(r.ctx, req));
}

}  // namespace ledvar::handler
