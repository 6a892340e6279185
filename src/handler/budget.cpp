#include "handler/budget.h"

#include "handler/helpers.h"
#include "model/json_forms.h"

namespace ledvar::handler {

void BudgetHandler::Create(http::ResponseWriter& w, http::Request& r) {
  model::CreateBudgetRequest req;
  if (!ReadBody(r, req)) return WriteError(w, 400, "invalid request body");
  auto b = svc_.Create(r.ctx, req);
  if (!b) return WriteError(w, 500, b.error().message);
  WriteJSON(w, 201, *b);
}

void BudgetHandler::Update(http::ResponseWriter& w, http::Request& r) {
  auto id = PathID(r, "id");
  if (!id) return WriteError(w, 400, "invalid id");
  UpdateBudgetRequest req;
  if (!ReadBody(r, req)) return WriteError(w, 400, "invalid request body");
  auto b = svc_.Update(r.ctx, *id, req.amount, req.notes, req.changed_by);
  if (!b) return WriteError(w, 500, b.error().message);
  WriteJSON(w, 200, *b);
}

void BudgetHandler::Delete(http::ResponseWriter& w, http::Request& r) {
  auto id = PathID(r, "id");
  if (!id) return WriteError(w, 400, "invalid id");
  if (auto st = svc_.Delete(r.ctx, *id); !st) return WriteError(w, 500, st.error().message);
  w.WriteHeader(204);
}

}  // namespace ledvar::handler
