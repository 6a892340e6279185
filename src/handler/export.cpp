#include "handler/export.h"

#include <string>
#include <string_view>

#include "handler/helpers.h"
#include "handler/variance.h"
#include "model/json_forms.h"
#include "platform/rfc3339.h"
#include "platform/strconv.h"

namespace ledvar::handler {

namespace {

// A part goes out once the body holds this much: a few hundred records.
constexpr size_t kPartBytes = 64 * 1024;

// Sends the body once it holds a part's worth; fails when the client cannot take it.
Status FlushFull(http::ResponseWriter& w) {
  if (w.Body().size() < kPartBytes || w.Flush()) return {};
  return Fail("the client is gone");
}

// What the reply becomes after a listing failed: the error reply while nothing has gone out,
// else the connection closes with the reply unended.
void Failed(http::ResponseWriter& w, const Error& e) {
  if (w.Streamed()) return w.Abort();
  w.Body().clear();
  w.Header().Erase("Content-Disposition");
  WriteFailure(w, e);
}

// budgets-2026[-03][-ENG][-original].csv: the parts of the selection that were given.
std::string FileName(std::string_view kind, const database::ExportFilter& f) {
  std::string name(kind);
  name += "-" + FileNamePart(std::to_string(f.year));
  if (f.period != 0)
    name += f.period < 10 ? "-0" + std::to_string(f.period) : "-" + std::to_string(f.period);
  if (!f.dept_code.empty()) name += "-" + FileNamePart(f.dept_code);
  if (!f.version.empty()) name += "-" + FileNamePart(f.version);
  return name + ".csv";
}

// The records that `list` hands to its callback, as a JSON array.
template <class Record, class List>
void ExportJSON(http::ResponseWriter& w, List list) {
  // The status stays unwritten, so that a failure before the first part can still be a
  // 500; a reply sent without one is a 200.
  w.Header().Set("Content-Type", "application/json");
  std::string& body = w.Body();
  body.push_back('[');
  bool first = true;
  Status listed = list([&](const Record& rec) -> Status {
    if (!first) body.push_back(',');
    first = false;
    if (auto st = json::Append(body, rec); !st) return Wrap("encode reply: ", st.error());
    return FlushFull(w);
  });
  if (!listed) return Failed(w, listed.error());
  body.append("]\n");
}

void Stamp(CsvRows& rows, TimePoint t) {
  rows.Text(rfc3339::Format(t));
}

}  // namespace

Result<database::ExportFilter> ExportFilterFromQuery(const http::Query& q, bool budgets) {
  database::ExportFilter f;
  auto year = RequiredInt(q, "year");
  if (!year) return std::unexpected(year.error());
  f.year = *year;
  if (const std::string period = q.Value("period"); !period.empty()) {
    auto p = RequiredInt(q, "period");
    if (!p) return std::unexpected(p.error());
    if (*p < 1 || *p > 12) {
      return Fail(ErrorKind::kInvalid,
                  "invalid period: " + std::to_string(*p) + " is not a period from 1 to 12");
    }
    f.period = *p;
  }
  f.dept_code = q.Value("dept");
  if (budgets) f.version = q.Value("version");
  return f;
}

void ExportHandler::Budgets(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = ExportFilterFromQuery(q, /*budgets=*/true);
  if (!f) return WriteFailure(w, f.error());
  ExportJSON<model::BudgetExport>(
      w, [&](const auto& each) { return budgets_.Export(r.ctx, *f, each); });
}

void ExportHandler::Actuals(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = ExportFilterFromQuery(q, /*budgets=*/false);
  if (!f) return WriteFailure(w, f.error());
  ExportJSON<model::ActualExport>(
      w, [&](const auto& each) { return actuals_.Export(r.ctx, *f, each); });
}

void ExportHandler::BudgetsCSV(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = ExportFilterFromQuery(q, /*budgets=*/true);
  if (!f) return WriteFailure(w, f.error());
  StartCSV(w, FileName("budgets", *f));
  CsvRows rows(w.Body(), {.guard_formulas = false});
  for (std::string_view c :
       {"fiscal_year", "fiscal_period", "version", "dept_code", "gl_code", "amount", "currency",
        "notes", "created_by", "id", "department_id", "gl_account_id", "created_at", "updated_at"})
    rows.Text(c);
  rows.End();
  Status listed = budgets_.Export(r.ctx, *f, [&](const model::BudgetExport& b) -> Status {
    rows.Integer(b.fiscal_year).Integer(b.fiscal_period).Text(b.version).Text(b.dept_code);
    rows.Text(b.gl_code).Number(b.amount).Text(b.currency).Text(b.notes).Text(b.created_by);
    rows.Integer(b.id).Integer(b.department_id).Integer(b.gl_account_id);
    Stamp(rows, b.created_at);
    Stamp(rows, b.updated_at);
    rows.End();
    if (!rows.Encoded()) return Wrap("encode reply: ", rows.Encoded().error());
    return FlushFull(w);
  });
  if (!listed) return Failed(w, listed.error());
}

void ExportHandler::ActualsCSV(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = ExportFilterFromQuery(q, /*budgets=*/false);
  if (!f) return WriteFailure(w, f.error());
  StartCSV(w, FileName("actuals", *f));
  CsvRows rows(w.Body(), {.guard_formulas = false});
  for (std::string_view c :
       {"fiscal_year", "fiscal_period", "dept_code", "gl_code", "amount", "currency", "source",
        "id", "department_id", "gl_account_id", "ingested_at"})
    rows.Text(c);
  rows.End();
  Status listed = actuals_.Export(r.ctx, *f, [&](const model::ActualExport& a) -> Status {
    rows.Integer(a.fiscal_year).Integer(a.fiscal_period).Text(a.dept_code).Text(a.gl_code);
    rows.Number(a.amount).Text(a.currency).Text(a.source);
    rows.Integer(a.id).Integer(a.department_id).Integer(a.gl_account_id);
    Stamp(rows, a.ingested_at);
    rows.End();
    if (!rows.Encoded()) return Wrap("encode reply: ", rows.Encoded().error());
    return FlushFull(w);
  });
  if (!listed) return Failed(w, listed.error());
}

}  // namespace ledvar::handler
