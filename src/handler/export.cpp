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

// Sends the records after what the body holds: `each` appends one to the body, `last` what
// follows the last. A part goes once the body holds kPartBytes, and the next is read only
// once it has been written, so that a client that reads slowly holds no thread. The first
// part is made here, so that a failure before it is still the error reply, and a reply that
// fits in one part goes whole.
template <class Record, class Each, class Last>
void SendRecords(http::ResponseWriter& w, database::RecordCursor<Record> records, Each each,
                 Last last) {
  auto next = [records = std::move(records), each = std::move(each),
               last = std::move(last)](http::ResponseWriter& w) mutable {
    Record rec;
    while (w.Body().size() < kPartBytes) {
      if (!records.Next(rec)) {
        if (auto st = records.Status(); !st) {
          Failed(w, st.error());
          return false;
        }
        last(w.Body());
        return false;
      }
      if (auto st = each(w.Body(), rec); !st) {
        Failed(w, st.error());
        return false;
      }
    }
    return true;
  };
  if (next(w)) w.Continue(std::move(next));
}

// The records as a JSON array.
template <class Record>
void ExportJSON(http::ResponseWriter& w, Result<database::RecordCursor<Record>> records) {
  if (!records) return Failed(w, records.error());
  // The status stays unwritten, so that a failure before the first part can still be a
  // 500; a reply sent without one is a 200.
  w.Header().Set("Content-Type", "application/json");
  w.Body().push_back('[');
  SendRecords(
      w, std::move(*records),
      [first = true](std::string& body, const Record& rec) mutable -> Status {
        if (!first) body.push_back(',');
        first = false;
        if (auto st = json::Append(body, rec); !st) return Wrap("encode reply: ", st.error());
        return {};
      },
      [](std::string& body) { body.append("]\n"); });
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
  ExportJSON(w, budgets_.OpenExport(r.ctx, *f));
}

void ExportHandler::Actuals(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = ExportFilterFromQuery(q, /*budgets=*/false);
  if (!f) return WriteFailure(w, f.error());
  ExportJSON(w, actuals_.OpenExport(r.ctx, *f));
}

void ExportHandler::BudgetsCSV(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = ExportFilterFromQuery(q, /*budgets=*/true);
  if (!f) return WriteFailure(w, f.error());
  auto records = budgets_.OpenExport(r.ctx, *f);
  if (!records) return Failed(w, records.error());
  StartCSV(w, FileName("budgets", *f));
  CsvRows rows(w.Body(), {.guard_formulas = false});
  for (std::string_view c :
       {"fiscal_year", "fiscal_period", "version", "dept_code", "gl_code", "amount", "currency",
        "notes", "created_by", "id", "department_id", "gl_account_id", "created_at", "updated_at"})
    rows.Text(c);
  rows.End();
  SendRecords(
      w, std::move(*records),
      [](std::string& body, const model::BudgetExport& b) -> Status {
        CsvRows rows(body, {.guard_formulas = false});
        rows.Integer(b.fiscal_year).Integer(b.fiscal_period).Text(b.version).Text(b.dept_code);
        rows.Text(b.gl_code).Number(b.amount).Text(b.currency).Text(b.notes).Text(b.created_by);
        rows.Integer(b.id).Integer(b.department_id).Integer(b.gl_account_id);
        Stamp(rows, b.created_at);
        Stamp(rows, b.updated_at);
        rows.End();
        if (!rows.Encoded()) return Wrap("encode reply: ", rows.Encoded().error());
        return {};
      },
      [](std::string&) {});
}

void ExportHandler::ActualsCSV(http::ResponseWriter& w, http::Request& r) {
  const http::Query q(r.raw_query);
  auto f = ExportFilterFromQuery(q, /*budgets=*/false);
  if (!f) return WriteFailure(w, f.error());
  auto records = actuals_.OpenExport(r.ctx, *f);
  if (!records) return Failed(w, records.error());
  StartCSV(w, FileName("actuals", *f));
  CsvRows rows(w.Body(), {.guard_formulas = false});
  for (std::string_view c :
       {"fiscal_year", "fiscal_period", "dept_code", "gl_code", "amount", "currency", "source",
        "id", "department_id", "gl_account_id", "ingested_at"})
    rows.Text(c);
  rows.End();
  SendRecords(
      w, std::move(*records),
      [](std::string& body, const model::ActualExport& a) -> Status {
        CsvRows rows(body, {.guard_formulas = false});
        rows.Integer(a.fiscal_year).Integer(a.fiscal_period).Text(a.dept_code).Text(a.gl_code);
        rows.Number(a.amount).Text(a.currency).Text(a.source);
        rows.Integer(a.id).Integer(a.department_id).Integer(a.gl_account_id);
        Stamp(rows, a.ingested_at);
        rows.End();
        if (!rows.Encoded()) return Wrap("encode reply: ", rows.Encoded().error());
        return {};
      },
      [](std::string&) {});
}

}  // namespace ledvar::handler
