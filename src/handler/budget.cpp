/*
 * Each request is parsed, passed to the service and answered, and the first step that fails writes
 * the error reply and returns, so the service sees only input that parsed.
 */
#include "handler/budget.h"

#include "handler/helpers.h"
#include "model/json_forms.h"

namespace ledvar::handler {

void BudgetHandler::Create(http::ResponseWriter& w, http::Request& r) {
  model::CreateBudgetRequest req;
  // Returning here keeps a partly filled req from reaching the service.
  if (!ReadBody(r, req)) return WriteFailure(w, Error{"invalid request body", ErrorKind::kInvalid});
  auto b = svc_.Create(r.ctx, req);
  if (!b) return WriteFailure(w, b.error());
  WriteJSON(w, 201, *b);
}

void BudgetHandler::Update(http::ResponseWriter& w, http::Request& r) {
  auto id = PathID(r, "id");
  if (!id) return WriteFailure(w, id.error());
  UpdateBudgetRequest req;
  if (!ReadBody(r, req)) return WriteFailure(w, Error{"invalid request body", ErrorKind::kInvalid});
  auto b = svc_.Update(r.ctx, *id, req.amount, req.notes, req.changed_by);
  if (!b) return WriteFailure(w, b.error());
  WriteJSON(w, 200, *b);
}

void BudgetHandler::Delete(http::ResponseWriter& w, http::Request& r) {
  auto id = PathID(r, "id");
  if (!id) return WriteFailure(w, id.error());
  // A successful delete yields a Status with no budget in it, so the 204 goes out without JSON.
  if (auto st = svc_.Delete(r.ctx, *id); !st) return WriteFailure(w, st.error());
  w.WriteHeader(204);
}

}  // namespace ledvar::handler
