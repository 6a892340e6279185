// The collections as CSV files, for imports, and as spreadsheets: every record of the
// selection (no pages), read a thousand at a time, each thousand in one snapshot, and sent as
// it is read. The columns are the records' members, figures with their department and GL
// codes beside the ids, so that a budgets or actuals file imports again as it is.
#include <map>
#include <string>
#include <vector>

#include "handler/v2/api.h"
#include "handler/v2/downloads.h"
#include "handler/v2/input.h"
#include "handler/v2/report_forms.h"
#include "platform/strconv.h"

namespace ledvar::handler::v2 {
namespace {

// Serves both as the page limit asked for and as the test for a last page in ReadCodeMaps, so the
// two uses must stay the same number.
constexpr int64_t kChunk = 1000;

// Every department's and GL account's code by id, for the figures' rows.
struct CodeMaps {
  // Filled completely before the first row is written, then looked up once per row, which avoids a
  // query for each figure.
  std::map<int64_t, std::string> departments, gl_accounts;
};

// Walks both collections to their end, resuming after the last code read. On a failed read the
// answer is already given through Failure, so a caller that gets nullopt must return without
// answering again.
std::optional<CodeMaps> ReadCodeMaps(Call& c, service::RecordService& records) {
  CodeMaps m;
  for (std::string after;;) {
    auto page = records.ListDepartments(c.r.ctx, after, kChunk);
    if (!page) {
      c.Failure(page.error());
      return std::nullopt;
    }
    for (const auto& d : *page) m.departments[d.id] = d.code;
    // A short page is the last one. With 2,500 departments the pages hold 1,000, 1,000 and 500,
    // and the third ends the loop. With exactly 2,000 the third page is empty, and this test has
    // to come before back(), which is undefined on an empty vector.
    if (static_cast<int64_t>(page->size()) < kChunk) break;
    after = page->back().code;
  }
  for (std::string after;;) {
    // The type is left empty even when the request selects one: the map may hold more accounts
    // than the rows need.
    auto page = records.ListGLAccounts(c.r.ctx, {}, after, kChunk);
    if (!page) {
      c.Failure(page.error());
      return std::nullopt;
    }
    for (const auto& g : *page) m.gl_accounts[g.id] = g.code;
    if (static_cast<int64_t>(page->size()) < kChunk) break;
    after = page->back().code;
  }
  return m;
}

// The cursor passed between pages is text, so a figure's id travels as its decimal digits and the
// fetch parses it back: 42 becomes "42", then 42 again.
std::string IdKey(int64_t id) {
  return std::to_string(id);
}

// In each of these tables the column names must stand in the order in which the matching row
// function writes its values. A column added here needs its value at the same place there.
constexpr Table kDepartments{"departments", "Departments",
                             "id,code,name,cost_center,active,created_at"};
constexpr Table kGLAccounts{"gl-accounts", "GL accounts",
                            "id,code,description,type,favour_high,active"};
constexpr Table kBudgets{"budgets", "Budgets",
                         "id,fiscal_year,fiscal_period,version,department_id,dept_code,"
                         "gl_account_id,gl_code,amount,currency,notes,created_by,created_at,"
                         "updated_at"};
constexpr Table kActuals{"actuals", "Actuals",
                         "id,fiscal_year,fiscal_period,department_id,dept_code,gl_account_id,"
                         "gl_code,amount,currency,source,ingested_at"};
constexpr Table kRates{"rates", "Rates",
                       "fiscal_year,fiscal_period,currency,rate,changed_by,changed_at"};

}  // namespace

void Api::Departments(Call& c, Form form) {
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  // Departments have no selection, so every query parameter counts as a problem.
  q.RefuseOthers({});
  if (!errors.empty()) return c.Invalid(errors);
  SendCollection<model::TreeDepartment>(
      c, form, kDepartments, q.All(),
      [this, ctx = c.r.ctx](const std::string& after, int64_t limit) {
        return records_.ListDepartments(ctx, after, limit);
      },
      [](const model::TreeDepartment& d) { return d.code; },
      [](Rows& r, const model::TreeDepartment& d) {
        r.Int(d.id).Text(d.code).Text(d.name).Text(d.cost_center).Flag(d.active).Text(d.created_at);
        r.End();
      });
}

void Api::GLAccounts(Call& c, Form form) {
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  std::string type;
  q.OneOf("type", type, model::kGLAccountTypes);
  q.RefuseOthers({"type"});
  if (!errors.empty()) return c.Invalid(errors);
  SendCollection<model::GLAccount>(
      c, form, kGLAccounts, q.All(),
      [this, ctx = c.r.ctx, type](const std::string& after, int64_t limit) {
        return records_.ListGLAccounts(ctx, type, after, limit);
      },
      [](const model::GLAccount& g) { return g.code; },
      [](Rows& r, const model::GLAccount& g) {
        r.Int(g.id)
            .Text(g.code)
            .Text(g.description)
            .Text(g.type)
            .Flag(g.favour_high)
            .Flag(g.active);
        r.End();
      });
}

void Api::Budgets(Call& c, Form form) {
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  // The flag goes with "version" in the accepted names below; Actuals passes false and leaves that
  // name out.
  const database::RecordFilter f = ReadFigureFilter(q, true);
  q.RefuseOthers({"year", "period", "from", "to", "version", "dept", "gl", "type"});
  if (!errors.empty()) return c.Invalid(errors);
  // Read only once the query is valid, and before SendCollection starts, so that a failure here
  // can still be the whole answer.
  auto codes = ReadCodeMaps(c, records_);
  if (!codes) return;
  SendCollection<model::Budget>(
      c, form, kBudgets, q.All(),
      [this, ctx = c.r.ctx, f](const std::string& after, int64_t limit) {
        // Text that does not parse as a number counts as 0, which starts the listing after id 0.
        return records_.ListBudgets(ctx, f, strconv::ParseInt(after).value_or(0), limit);
      },
      [](const model::Budget& b) { return IdKey(b.id); },
      [codes = std::move(*codes)](Rows& r, const model::Budget& b) mutable {
        r.Int(b.id).Int(b.fiscal_year).Int(b.fiscal_period).Text(b.version).Int(b.department_id);
        // The lookup by [] inserts an empty code for an id the maps lack, such as a department
        // created after they were read; the row then shows an empty code instead of failing. That
        // insertion is also why the lambda is mutable.
        r.Text(codes.departments[b.department_id]).Int(b.gl_account_id);
        // The minor units come from the row's own currency, since one file may mix currencies.
        r.Text(codes.gl_accounts[b.gl_account_id]).Number(b.amount, MinorUnits(b.currency));
        r.Text(b.currency).Text(b.notes).Text(b.created_by).Time(b.created_at).Time(b.updated_at);
        r.End();
      });
}

void Api::Actuals(Call& c, Form form) {
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  const database::RecordFilter f = ReadFigureFilter(q, false);
  q.RefuseOthers({"year", "period", "from", "to", "dept", "gl", "type"});
  if (!errors.empty()) return c.Invalid(errors);
  auto codes = ReadCodeMaps(c, records_);
  if (!codes) return;
  SendCollection<model::Actual>(
      c, form, kActuals, q.All(),
      [this, ctx = c.r.ctx, f](const std::string& after, int64_t limit) {
        return records_.ListActuals(ctx, f, strconv::ParseInt(after).value_or(0), limit);
      },
      [](const model::Actual& a) { return IdKey(a.id); },
      [codes = std::move(*codes)](Rows& r, const model::Actual& a) mutable {
        r.Int(a.id).Int(a.fiscal_year).Int(a.fiscal_period).Int(a.department_id);
        // An actual carries its GL code itself, so only the department's code is looked up.
        r.Text(codes.departments[a.department_id]).Int(a.gl_account_id).Text(a.gl_code);
        r.Number(a.amount, MinorUnits(a.currency)).Text(a.currency).Text(a.source);
        r.Time(a.ingested_at).End();
      });
}

void Api::Rates(Call& c, Form form) {
  auto f = ReadRateFilter(c);
  if (!f) return;
  // Rates are read in one call, without pages, and before the Download is made, so a failure is
  // answered before any row exists.
  auto rates = records_.ListRates(c.r.ctx, *f);
  if (!rates) return c.Failure(rates.error());
  // The rate as stored, so that the file imports again to the same rates.
  Download d(c, form, kRates);
  for (const model::Rate& r : *rates) {
    Rows& row = d.Row();
    row.Int(r.fiscal_year).Int(r.fiscal_period).Text(r.currency).Exact(r.rate.text);
    row.Text(r.changed_by).Text(r.changed_at).End();
  }
  Selection selection;
  // Year 0 and an empty currency mean that the query did not narrow by them, so they are left out:
  // a request for 2024 alone records just the pair year and 2024.
  if (f->year != 0) selection.emplace_back("year", std::to_string(f->year));
  if (!f->currency.empty()) selection.emplace_back("currency", f->currency);
  d.Finish(std::move(selection));
}

}  // namespace ledvar::handler::v2
