#include "handler/budget.h"

#include "handler/helpers.h"
#include "model/json_forms.h"

namespace ledvar::handler {

void BudgetHandler::Create(http::ResponseWriter& w, http::Request& r) {
  model::CreateBudgetRequest req;
  if (!readBody(r, req)) return writeError(w, 400, "invalid request body");
  auto b = svc.Create(r.ctx, req);
  if (!b) return writeError(w, 500, b.error().message);
  writeJSON(w, 201, *b);
}

void BudgetHandler::Update(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  UpdateBudgetRequest req;
  if (!readBody(r, req)) return writeError(w, 400, "invalid request body");
  auto b = svc.Update(r.ctx, *id, req.Amount, req.Notes, req.ChangedBy);
  if (!b) return writeError(w, 500, b.error().message);
  writeJSON(w, 200, *b);
}

void BudgetHandler::Delete(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (auto st = svc.Delete(r.ctx, *id); !st) return writeError(w, 500, st.error().message);
  w.writeHeader(204);
}

}  // namespace ledvar::handler
