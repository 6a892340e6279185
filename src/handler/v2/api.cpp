/*
 * Answers the JSON requests for departments, GL accounts, budgets, actuals, variance reports, the
 * audit trail, periods, approvals, comments and exchange rates. A read collects its query faults
 * in one list, answers them together, and otherwise asks `records_` for rows, which go out as a
 * page, a single record or a report. A write turns the body into a JSON value, a reader such as
 * BudgetFrom turns that into a model while noting faults, and `records_` stores it. A change or
 * delete of a single record also carries the If-Match condition, and a change builds its new state
 * inside a callback that receives the current one. Helpers that return false or nullopt after a
 * failure have already answered, so their callers must return without writing again.
 */
#include "handler/v2/api.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handler/v2/input.h"
#include "model/json_forms.h"
#include "model/model.h"
#include "platform/json/writer.h"
#include "platform/strconv.h"
#include "service/variance_service.h"

namespace ledvar::handler::v2 {
namespace {

using json::Value;

// A percentage. ReportFilter stores it before it looks at the query, so alerts asked for without
// `threshold` use 10.
constexpr double kDefaultThresholdPct = 10;

// The media types a JSON body may come as; a body without Content-Type is read as JSON.
bool JsonMediaType(std::string_view type) {
  // Parameters after a semicolon do not count: "application/json; charset=utf-8" leaves
  // "application/json". Without a semicolon find gives npos and substr takes the whole text.
  const std::string_view bare = type.substr(0, type.find(';'));
  // Media types compare without regard to case, so ASCII capitals are lowered by adding 32 ('J' is
  // 74, 'j' is 106). Spaces and tabs are dropped wherever they stand, which also makes a header of
  // blanks count as absent.
  std::string lower;
  for (char c : bare)
    if (c != ' ' && c != '\t') lower.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return lower.empty() || lower == "application/json" || lower == "application/merge-patch+json";
}

// Whether the client asks for the CSV form of a collection.
bool WantsCsv(const Call& c) {
  // Looks for the text anywhere in the header, so a list such as "application/json, text/csv" asks
  // for CSV too. No order of preference or weight is read, and case matters.
  return c.r.headers.Get("Accept").find("text/csv") != std::string_view::npos;
}

// The body's one JSON value; false once the failure has been answered.
bool ReadValue(Call& c, Value& out) {
  // The media type is judged first: a body of another type gets 415 even when it is also too large
  // or malformed.
  if (!JsonMediaType(c.r.headers.Get("Content-Type"))) {
    c.Problem(415, "send the body as application/json");
    return false;
  }
  // Failures met while the body was being received come before the parse. A body cut off at the
  // limit would otherwise most likely be reported as broken JSON with a 400, and the client would
  // not learn that its size was the cause.
  if (!c.r.body_error.empty()) {
    c.Problem(400, c.r.body_error);
    return false;
  }
  if (c.r.body_truncated) {
    c.Problem(413, "the body is larger than 1 MiB");
    return false;
  }
  auto v = json::Parse(c.r.body, false);
  if (!v) {
    c.Problem(400, "the body is not JSON: " + v.error().message);
    return false;
  }
  out = std::move(*v);
  return true;
}

// Hands the number over as decimal text and not through a double, which cannot hold
// 9007199254740993 exactly.
Value Int(int64_t v) {
  return Value::Number(std::to_string(v));
}
// JSON has no text for infinities or NaN, so a double that AppendDouble turns down, or writes as
// null, becomes a JSON null and not a number.
Value Num(double v) {
  std::string s;
  if (!json::detail::AppendDouble(s, v)) s = "null";
  return s == "null" ? Value::Null() : Value::Number(std::move(s));
}

// The path's code: one that breaks the rule names no record that can exist.
std::optional<std::string> PathCode(Call& c, std::string_view what) {
  std::string code(c.r.PathValue("code"));
  if (!IsCode(code)) {
    c.Problem(404, std::string(what) + " " + strconv::Quote(code) + " does not exist");
    return std::nullopt;
  }
  return code;
}

// Reads the path's id as a positive decimal number in its one plain form: "7" passes, while "0",
// "07", "+7" and "-7" get a 404 like an id that no record has. raw[0] is read only after the parse
// succeeded, which relies on ParseInt refusing empty text.
std::optional<int64_t> PathId(Call& c, std::string_view what) {
  const std::string_view raw = c.r.PathValue("id");
  auto id = strconv::ParseInt(raw);
  if (!id || *id < 1 || raw[0] == '+' || raw[0] == '0') {
    c.Problem(404, std::string(what) + " " + strconv::Quote(raw) + " does not exist");
    return std::nullopt;
  }
  return id;
}

// The failure of a guarded change: 412 carries the current tag.
void ChangeFailure(Call& c, const Error& e, const service::Condition& cond,
                   std::vector<InputError>& errors) {
  // A change callback can report just one Error, so it returns kInvalid and leaves the details in
  // `errors`; here they become the answer. Deletes and comment changes pass an empty list and go
  // on to the plain failure.
  if (e.IsInvalid() && !errors.empty()) return c.Invalid(errors);
  // The header has to be set before Failure writes the answer. With the current tag in hand a
  // client can decide whether to repeat its change.
  if (e.IsPrecondition() && !cond.current.empty()) c.w.Header().Set("ETag", cond.current);
  c.Failure(e);
}

// Turns faults the service found into the same form as those of the body readers: a fault on
// member `parent` is reported at the JSON pointer "/parent".
void AddFaults(std::vector<InputError>& errors, const std::vector<service::MemberFault>& faults) {
  for (const auto& f : faults) errors.push_back(AtPointer("/" + f.member, f.text));
}

// ---------------------------------------------------------------------------------------------
// Forms

Value FormOf(const model::TreeDepartment& d) {
  // This is the document a merge patch is laid over, so it must hold each member that
  // DepartmentFrom takes. One left out here would look absent after a patch that does not name it,
  // and would fall back to its default or be reported as missing.
  Value v = Value::Object();
  v.Set("code", Value::String(d.code));
  v.Set("name", Value::String(d.name));
  v.Set("cost_center", Value::String(d.cost_center));
  v.Set("active", Value::Bool(d.active));
  // A root is written without the member, which DepartmentFrom reads back as no parent.
  if (d.parent) v.Set("parent", Value::String(*d.parent));
  return v;
}

// A department's members from a body; `path_code` set for a change of that one.
model::TreeDepartment DepartmentFrom(const Value& v, const std::string* path_code,
                                     std::vector<InputError>& errors) {
  model::TreeDepartment d;
  // Stands when the body has no `active`, since the flag is optional below. A PUT that leaves it
  // out therefore makes the department active again.
  d.active = true;
  Members m(v, errors);
  // On a change the stored code comes from the path and not from the body, so a change cannot give
  // the record a new code. Without a path code, as on a create, the body must bring it.
  if (path_code != nullptr) {
    m.Fixed("code", *path_code);
    d.code = *path_code;
  } else {
    m.Code("code", d.code, true);
  }
  m.Text("name", d.name, true);
  m.Text("cost_center", d.cost_center, false);
  m.Flag("active", d.active, false);
  // A root has none: absent or null.
  if (std::string parent; m.Code("parent", parent, false)) d.parent = std::move(parent);
  // RefuseOthers of Members is given no names, unlike that of Params, so it has to follow the
  // calls that name the members this reader knows. A new member must be asked for above it.
  m.ReadOnly({"id", "created_at"});
  m.RefuseOthers("a department");
  return d;
}

// The base a merge patch of an account is laid over; its members must stay in step with those
// GLAccountFrom takes.
Value FormOf(const model::GLAccount& g) {
  Value v = Value::Object();
  v.Set("code", Value::String(g.code));
  v.Set("description", Value::String(g.description));
  v.Set("type", Value::String(g.type));
  v.Set("favour_high", Value::Bool(g.favour_high));
  v.Set("active", Value::Bool(g.active));
  return v;
}

// Works as DepartmentFrom does: `path_code` is null on a create and points to the path's code on a
// change. An absent `active` means true, while an absent `favour_high` leaves the model's own
// initial value.
model::GLAccount GLAccountFrom(const Value& v, const std::string* path_code,
                               std::vector<InputError>& errors) {
  model::GLAccount g;
  g.active = true;
  Members m(v, errors);
  if (path_code != nullptr) {
    m.Fixed("code", *path_code);
    g.code = *path_code;
  } else {
    m.Code("code", g.code, true);
  }
  m.Text("description", g.description, true);
  m.OneOf("type", g.type, model::kGLAccountTypes, true);
  m.Flag("favour_high", g.favour_high, false);
  m.Flag("active", g.active, false);
  m.ReadOnly({"id"});
  m.RefuseOthers("a GL account");
  return g;
}

// The base for a budget's merge patch. `created_by` is left out on purpose of the change path:
// BudgetFrom lists it as read-only there, and ChangeBudget carries it over from the stored budget.
Value FormOf(const model::Budget& b) {
  Value v = Value::Object();
  v.Set("fiscal_year", Int(b.fiscal_year));
  v.Set("fiscal_period", Int(b.fiscal_period));
  v.Set("version", Value::String(b.version));
  v.Set("department_id", Int(b.department_id));
  v.Set("gl_account_id", Int(b.gl_account_id));
  v.Set("amount", Num(b.amount));
  v.Set("currency", Value::String(b.currency));
  v.Set("notes", Value::String(b.notes));
  return v;
}

// A budget's members from a body; `creating` takes created_by too.
model::Budget BudgetFrom(const Value& v, bool creating, std::vector<InputError>& errors) {
  model::Budget b;
  Members m(v, errors);
  // Ranges are checked here, but not whether the ids name a department and an account; a positive
  // number is enough to pass. `currency` is required here, while for an actual it is optional.
  m.Integer("fiscal_year", b.fiscal_year, kMinYear, kMaxYear, true);
  m.Integer("fiscal_period", b.fiscal_period, 1, 12, true);
  m.OneOf("version", b.version, kVersions, true);
  m.Integer("department_id", b.department_id, 1, INT64_MAX, true);
  m.Integer("gl_account_id", b.gl_account_id, 1, INT64_MAX, true);
  m.Amount("amount", b.amount, true);
  m.Currency("currency", b.currency, true);
  m.Text("notes", b.notes, false);
  // Who created a budget can be stated only when it is made. On a change the same member moves to
  // the read-only list, and the returned model has `created_by` unset by this function.
  if (creating) {
    m.Text("created_by", b.created_by, false);
    m.ReadOnly({"id", "created_at", "updated_at"});
  } else {
    m.ReadOnly({"id", "created_by", "created_at", "updated_at"});
  }
  m.RefuseOthers("a budget");
  return b;
}

}  // namespace

// Reads one actual by department and account code, not by id. `prefix` is handed to Members with
// the error list; IngestActual, whose body is the object itself, passes an empty one. The returned
// request is fit for use only if no error was added.
model::IngestActualsRequest ActualFrom(const Value& v, std::vector<InputError>& errors,
                                       std::string prefix) {
  model::IngestActualsRequest req;
  Members m(v, errors, std::move(prefix));
  m.Integer("fiscal_year", req.fiscal_year, kMinYear, kMaxYear, true);
  m.Integer("fiscal_period", req.fiscal_period, 1, 12, true);
  m.Code("dept_code", req.dept_code, true);
  m.Code("gl_code", req.gl_code, true);
  m.Amount("amount", req.amount, true);
  m.Currency("currency", req.currency, false);
  m.Text("source", req.source, false);
  m.RefuseOthers("an actual");
  return req;
}

// Unlike BudgetFrom, this names the department and account by code, and takes `created_by` without
// a switch between creating and changing. The caller must look at `errors` before it uses the
// result.
model::ImportBudgetLine BudgetLineFrom(const Value& v, std::vector<InputError>& errors,
                                       std::string prefix) {
  model::ImportBudgetLine b;
  Members m(v, errors, std::move(prefix));
  m.Integer("fiscal_year", b.fiscal_year, kMinYear, kMaxYear, true);
  m.Integer("fiscal_period", b.fiscal_period, 1, 12, true);
  m.OneOf("version", b.version, kVersions, true);
  m.Code("dept_code", b.dept_code, true);
  m.Code("gl_code", b.gl_code, true);
  m.Amount("amount", b.amount, true);
  m.Currency("currency", b.currency, true);
  m.Text("notes", b.notes, false);
  m.Text("created_by", b.created_by, false);
  m.RefuseOthers("a budget line");
  return b;
}

// Reads the four members that make a rate, all required. PutRate does not come through here,
// because there the path supplies everything but the rate itself.
database::RateInput RateFrom(const Value& v, std::vector<InputError>& errors, std::string prefix) {
  database::RateInput r;
  Members m(v, errors, std::move(prefix));
  m.Integer("fiscal_year", r.fiscal_year, kMinYear, kMaxYear, true);
  m.Integer("fiscal_period", r.fiscal_period, 1, 12, true);
  m.Currency("currency", r.currency, true);
  m.Rate("rate", r.rate, true);
  m.RefuseOthers("a rate");
  return r;
}

// Reads the filters that budgets and actuals share. A number left at 0 and a text left empty mean
// the parameter was not given, which works because the accepted years, periods and codes start
// above that. Problems go to the list behind `q`, so the caller checks that list before using the
// filter.
database::RecordFilter ReadFigureFilter(Params& q, bool budgets) {
  database::RecordFilter f;
  q.Integer("year", f.year, kMinYear, kMaxYear);
  q.Integer("period", f.period, 1, 12);
  q.Integer("from", f.from, 1, 12);
  q.Integer("to", f.to, 1, 12);
  // A single period and a range exclude each other. The range may be open at one end: `from=4`
  // alone leaves `to` at 0, and the order test below then does not apply; `from=4&to=2` is
  // refused.
  if (f.period != 0 && (f.from != 0 || f.to != 0)) {
    q.Problem("period", "cannot be given with from or to");
  }
  if (f.from != 0 && f.to != 0 && f.to < f.from) q.Problem("to", "must not be before from");
  // Actuals have no version. A `version` in their query is not read here and is then refused by
  // the caller's RefuseOthers, whose list lacks it.
  if (budgets) q.OneOf("version", f.version, kVersions);
  q.Code("dept", f.dept_code);
  q.Code("gl", f.gl_code);
  q.OneOf("type", f.gl_type, model::kGLAccountTypes);
  return f;
}

namespace {

// Reads an id cursor's key.
int64_t AfterId(const PageRequest& p) {
  // Ids start at 1, so 0 stands before the first row and begins the list. A key that is not a
  // number is treated the same way.
  if (p.after.empty()) return 0;
  return strconv::ParseInt(p.after).value_or(0);
}

// Sends one page of rows that were read with a limit one above the page's. `kind` must be the
// letter the handler gave to ReadPage, so that the cursor made here is one the same route takes
// back, and `key` must give the value by which the query continues.
template <class T, class KeyFn>
void SendItems(Call& c, std::vector<T>& rows, int64_t limit, char kind, KeyFn key) {
  Page<T> page;
  // One row more than the page says whether another page follows.
  if (static_cast<int64_t>(rows.size()) > limit) {
    // The surplus row is dropped before the cursor is made, so the cursor names the last row
    // actually sent. With a limit of 50 and 51 rows read, it holds the key of row 50, and row 51
    // opens the next page.
    rows.resize(static_cast<size_t>(limit));
    page.next_cursor = MakeCursor(kind, key(rows.back()));
  }
  page.items = std::move(rows);
  SendPage(c, page);
}

// Answers a GET of one record: 304 when If-None-Match names its tag.
template <class T>
void SendRecord(Call& c, const Result<T>& record) {
  // The failure has to be handled first because the tag is computed from the record itself. When
  // NotModified returns true the answer is complete and no body may follow.
  if (!record) return c.Failure(record.error());
  if (c.NotModified(model::ETagOf(*record))) return;
  c.Item(200, *record);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Departments

void Api::ListDepartments(Call& c) {
  // The CSV form is chosen before the query is read; DepartmentsCsv then takes over the whole
  // request.
  if (WantsCsv(c)) return DepartmentsCsv(c);
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  const PageRequest page = ReadPage(q, 'd');
  // Paging faults and unknown parameters land in the same list, so one answer names them together
  // and the store is not asked before the query is in order.
  q.RefuseOthers({"limit", "cursor"});
  if (!errors.empty()) return c.Invalid(errors);
  // Asks for one row beyond the page, which SendItems needs to tell whether more follow.
  auto rows = records_.ListDepartments(c.r.ctx, page.after, page.limit + 1);
  if (!rows) return c.Failure(rows.error());
  // Departments continue by code, not by id, so the cursor's key goes to the store as text without
  // AfterId.
  SendItems(c, *rows, page.limit, 'd', [](const model::TreeDepartment& d) { return d.code; });
}

void Api::GetDepartment(Call& c) {
  auto code = PathCode(c, "department");
  if (!code) return;
  SendRecord(c, records_.GetDepartment(c.r.ctx, *code));
}

void Api::CreateDepartment(Call& c) {
  Value body;
  if (!ReadValue(c, body)) return;
  std::vector<InputError> errors;
  const model::TreeDepartment d = DepartmentFrom(body, nullptr, errors);
  if (!errors.empty()) return c.Invalid(errors);
  // The service can refuse a body that reads well and say which members are at fault. With faults
  // the client gets them listed by member; without, the error alone decides the answer.
  std::vector<service::MemberFault> faults;
  auto stored = records_.CreateDepartment(c.r.ctx, d, faults);
  if (!stored) {
    AddFaults(errors, faults);
    if (!errors.empty()) return c.Invalid(errors);
    return c.Failure(stored.error());
  }
  // Built from the stored record, so it names the code the store holds. Headers must be in place
  // before Item writes the answer.
  c.w.Header().Set("Location", "/api/v2/departments/" + stored->code);
  c.Item(201, *stored);
}

// Serves both kinds of change. Without `patch` the body is the complete new state; with it the
// body is merged over the current one. The service calls the function below with the current
// record and receives `cond`, so the new state is built from the record the service read.
void Api::ChangeDepartment(Call& c, bool patch) {
  auto code = PathCode(c, "department");
  if (!code) return;
  Value body;
  if (!ReadValue(c, body)) return;
  std::vector<InputError> errors;
  std::vector<service::MemberFault> faults;
  service::Condition cond;
  cond.if_match = c.IfMatch();
  auto stored = records_.ChangeDepartment(
      c.r.ctx, *code, cond,
      [&](const model::TreeDepartment& cur) -> Result<model::TreeDepartment> {
        // The list lives outside the callback, so each run starts it afresh; faults of an earlier
        // run would otherwise refuse a later, good one.
        errors.clear();
        // For a replacement, members missing from the body take their defaults. For a patch,
        // {"parent":null} on a department with parent "A" and cost center "C1" removes the parent
        // and keeps "C1", since null deletes a member in a merge patch and unnamed ones stay.
        Value next = body;
        if (patch) {
          next = FormOf(cur);
          next.MergePatch(body);
        }
        // The merged document is checked in full, just like a PUT body, so a patch cannot leave a
        // state that a replacement would be refused for, such as one without a name.
        model::TreeDepartment d = DepartmentFrom(next, &*code, errors);
        if (!errors.empty()) return Fail(ErrorKind::kInvalid, "invalid department");
        return d;
      },
      faults);
  if (!stored) {
    // The list now holds what the callback noted plus what the service found. ChangeFailure shows
    // it only for an invalid error; a failed precondition keeps its own answer and tag.
    AddFaults(errors, faults);
    return ChangeFailure(c, stored.error(), cond, errors);
  }
  c.Item(200, *stored);
}

void Api::DeleteDepartment(Call& c) {
  auto code = PathCode(c, "department");
  if (!code) return;
  service::Condition cond;
  cond.if_match = c.IfMatch();
  // A delete has no body to find fault with; the empty list makes ChangeFailure pass an invalid
  // error on to the general failure answer.
  std::vector<InputError> none;
  if (auto st = records_.DeleteDepartment(c.r.ctx, *code, cond); !st) {
    return ChangeFailure(c, st.error(), cond, none);
  }
  c.w.WriteHeader(204);
}

// ---------------------------------------------------------------------------------------------
// GL accounts

void Api::ListGLAccounts(Call& c) {
  if (WantsCsv(c)) return GLAccountsCsv(c);
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  const PageRequest page = ReadPage(q, 'g');
  // Stays empty without a `type` parameter and goes to the store as it is.
  std::string type;
  q.OneOf("type", type, model::kGLAccountTypes);
  q.RefuseOthers({"limit", "cursor", "type"});
  if (!errors.empty()) return c.Invalid(errors);
  auto rows = records_.ListGLAccounts(c.r.ctx, type, page.after, page.limit + 1);
  if (!rows) return c.Failure(rows.error());
  SendItems(c, *rows, page.limit, 'g', [](const model::GLAccount& g) { return g.code; });
}

void Api::GetGLAccount(Call& c) {
  auto code = PathCode(c, "GL account");
  if (!code) return;
  SendRecord(c, records_.GetGLAccount(c.r.ctx, *code));
}

// Follows CreateDepartment, except that the service reports no faults by member here: once the
// body has been read without errors, a refusal is answered from its error alone.
void Api::CreateGLAccount(Call& c) {
  Value body;
  if (!ReadValue(c, body)) return;
  std::vector<InputError> errors;
  const model::GLAccount g = GLAccountFrom(body, nullptr, errors);
  if (!errors.empty()) return c.Invalid(errors);
  auto stored = records_.CreateGLAccount(c.r.ctx, g);
  if (!stored) return c.Failure(stored.error());
  c.w.Header().Set("Location", "/api/v2/gl-accounts/" + stored->code);
  c.Item(201, *stored);
}

// Follows ChangeDepartment without the list of service faults, so `errors` holds just what
// GLAccountFrom noted. A patch {"active":false} keeps description, type and favour_high from the
// stored account.
void Api::ChangeGLAccount(Call& c, bool patch) {
  auto code = PathCode(c, "GL account");
  if (!code) return;
  Value body;
  if (!ReadValue(c, body)) return;
  std::vector<InputError> errors;
  service::Condition cond;
  cond.if_match = c.IfMatch();
  auto stored = records_.ChangeGLAccount(
      c.r.ctx, *code, cond, [&](const model::GLAccount& cur) -> Result<model::GLAccount> {
        errors.clear();
        Value next = body;
        if (patch) {
          next = FormOf(cur);
          next.MergePatch(body);
        }
        // The code is the path's here too, so a patch or replacement cannot move the account to
        // another code.
        model::GLAccount g = GLAccountFrom(next, &*code, errors);
        if (!errors.empty()) return Fail(ErrorKind::kInvalid, "invalid GL account");
        return g;
      });
  if (!stored) return ChangeFailure(c, stored.error(), cond, errors);
  c.Item(200, *stored);
}

void Api::DeleteGLAccount(Call& c) {
  auto code = PathCode(c, "GL account");
  if (!code) return;
  service::Condition cond;
  cond.if_match = c.IfMatch();
  std::vector<InputError> none;
  if (auto st = records_.DeleteGLAccount(c.r.ctx, *code, cond); !st) {
    return ChangeFailure(c, st.error(), cond, none);
  }
  c.w.WriteHeader(204);
}

// ---------------------------------------------------------------------------------------------
// Budgets

void Api::ListBudgets(Call& c) {
  if (WantsCsv(c)) return BudgetsCsv(c);
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  const PageRequest page = ReadPage(q, 'b');
  // Reads the figure filters with `version` allowed. The names in RefuseOthers below must match
  // what ReadPage and this function read, or a valid parameter would be refused.
  const database::RecordFilter f = ReadFigureFilter(q, true);
  q.RefuseOthers(
      {"limit", "cursor", "year", "period", "from", "to", "version", "dept", "gl", "type"});
  if (!errors.empty()) return c.Invalid(errors);
  auto rows = records_.ListBudgets(c.r.ctx, f, AfterId(page), page.limit + 1);
  if (!rows) return c.Failure(rows.error());
  // Budgets continue by numeric id, which travels in the cursor as text and is read back by
  // AfterId.
  SendItems(c, *rows, page.limit, 'b', [](const model::Budget& b) { return std::to_string(b.id); });
}

void Api::GetBudget(Call& c) {
  auto id = PathId(c, "budget");
  if (!id) return;
  SendRecord(c, records_.GetBudget(c.r.ctx, *id));
}

void Api::CreateBudget(Call& c) {
  Value body;
  if (!ReadValue(c, body)) return;
  std::vector<InputError> errors;
  // `true` lets the body say who created the budget.
  const model::Budget b = BudgetFrom(body, true, errors);
  if (!errors.empty()) return c.Invalid(errors);
  std::vector<service::MemberFault> faults;
  auto stored = records_.CreateBudget(c.r.ctx, b, faults);
  if (!stored) {
    AddFaults(errors, faults);
    if (!errors.empty()) return c.Invalid(errors);
    return c.Failure(stored.error());
  }
  c.w.Header().Set("Location", "/api/v2/budgets/" + std::to_string(stored->id));
  c.Item(201, *stored);
}

// Changes a budget as ChangeDepartment does a department, but the record is found by its id, which
// is not part of the form, and the year, period, version, department and account are themselves
// members that the body may change.
void Api::ChangeBudget(Call& c, bool patch) {
  auto id = PathId(c, "budget");
  if (!id) return;
  Value body;
  if (!ReadValue(c, body)) return;
  std::vector<InputError> errors;
  std::vector<service::MemberFault> faults;
  service::Condition cond;
  cond.if_match = c.IfMatch();
  auto stored = records_.ChangeBudget(
      c.r.ctx, *id, cond,
      [&](const model::Budget& cur) -> Result<model::Budget> {
        errors.clear();
        Value next = body;
        if (patch) {
          next = FormOf(cur);
          next.MergePatch(body);
        }
        model::Budget b = BudgetFrom(next, false, errors);
        if (!errors.empty()) return Fail(ErrorKind::kInvalid, "invalid budget");
        // BudgetFrom does not fill this member on a change. Without the copy, each change would
        // hand the store a budget with no creator.
        b.created_by = cur.created_by;
        return b;
      },
      faults);
  if (!stored) {
    AddFaults(errors, faults);
    return ChangeFailure(c, stored.error(), cond, errors);
  }
  c.Item(200, *stored);
}

void Api::DeleteBudget(Call& c) {
  auto id = PathId(c, "budget");
  if (!id) return;
  service::Condition cond;
  cond.if_match = c.IfMatch();
  std::vector<InputError> none;
  if (auto st = records_.DeleteBudget(c.r.ctx, *id, cond); !st) {
    return ChangeFailure(c, st.error(), cond, none);
  }
  c.w.WriteHeader(204);
}

// ---------------------------------------------------------------------------------------------
// Actuals

void Api::ListActuals(Call& c) {
  if (WantsCsv(c)) return ActualsCsv(c);
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  const PageRequest page = ReadPage(q, 'a');
  // `false` leaves `version` unread, and it is missing from the list below as well, so a query
  // with it is refused.
  const database::RecordFilter f = ReadFigureFilter(q, false);
  q.RefuseOthers({"limit", "cursor", "year", "period", "from", "to", "dept", "gl", "type"});
  if (!errors.empty()) return c.Invalid(errors);
  auto rows = records_.ListActuals(c.r.ctx, f, AfterId(page), page.limit + 1);
  if (!rows) return c.Failure(rows.error());
  SendItems(c, *rows, page.limit, 'a', [](const model::Actual& a) { return std::to_string(a.id); });
}

void Api::GetActual(Call& c) {
  auto id = PathId(c, "actual");
  if (!id) return;
  SendRecord(c, records_.GetActual(c.r.ctx, *id));
}

// Stores one actual named by year, period and codes. The service sets `created` to tell a new
// record from one that was already there, which decides between 201 and 200; Location is sent in
// both cases.
void Api::IngestActual(Call& c) {
  Value body;
  if (!ReadValue(c, body)) return;
  std::vector<InputError> errors;
  const model::IngestActualsRequest req = ActualFrom(body, errors, {});
  if (!errors.empty()) return c.Invalid(errors);
  bool created = false;
  std::vector<service::MemberFault> faults;
  auto stored = records_.IngestActual(c.r.ctx, req, created, faults);
  if (!stored) {
    AddFaults(errors, faults);
    if (!errors.empty()) return c.Invalid(errors);
    return c.Failure(stored.error());
  }
  c.w.Header().Set("Location", "/api/v2/actuals/" + std::to_string(stored->id));
  c.Item(created ? 201 : 200, *stored);
}

void Api::DeleteActual(Call& c) {
  auto id = PathId(c, "actual");
  if (!id) return;
  service::Condition cond;
  cond.if_match = c.IfMatch();
  std::vector<InputError> none;
  if (auto st = records_.DeleteActual(c.r.ctx, *id, cond); !st) {
    return ChangeFailure(c, st.error(), cond, none);
  }
  c.w.WriteHeader(204);
}

// ---------------------------------------------------------------------------------------------
// Reports

std::optional<service::RangeFilter> ReportFilter(Params& q, bool alerts, double& threshold,
                                                 bool& by_child) {
  // Reads the selection of both report routes. The result holds a value even after a fault, so its
  // presence proves nothing: the caller must look at the error list behind `q`. `threshold` and
  // `by_child` are set on each call.
  service::RangeFilter f;
  const bool has_year = q.Integer("year", f.fiscal_year, kMinYear, kMaxYear);
  // Integer gives false both for an absent year and for one it cannot take. Asking Get as well
  // keeps "is required" for the absent one, so `year=abc` does not collect a second, misleading
  // message.
  if (!has_year && !q.Get("year")) q.Problem("year", "is required");
  int64_t period = 0;
  q.Integer("period", period, 1, 12);
  // The whole year is the default, and either end can be moved alone: `from=10` gives periods 10
  // to 12, `to=3` gives 1 to 3, and `period=5` gives 5 to 5.
  f.from_period = 1;
  f.to_period = 12;
  q.Integer("from", f.from_period, 1, 12);
  q.Integer("to", f.to_period, 1, 12);
  if (period != 0) {
    // The defaults make `from_period` and `to_period` nonzero, so their values cannot show whether
    // they were given; the query itself is asked. ReadFigureFilter, where unset is 0, can test the
    // values.
    if (q.Get("from") || q.Get("to")) q.Problem("period", "cannot be given with from or to");
    f.from_period = f.to_period = period;
  }
  if (f.to_period < f.from_period) q.Problem("to", "must not be before from");
  f.version = "original";
  q.OneOf("version", f.version, kVersions);
  q.Code("dept", f.dept_code);
  if (auto by = q.Get("by"); by && *by != "child") q.Problem("by", "must be child");
  // Mere presence is enough, because a value other than "child" has just been noted as a problem
  // and stops the report.
  by_child = q.Get("by").has_value();
  threshold = kDefaultThresholdPct;
  if (alerts) {
    q.Number("threshold", threshold);
    // `uncommented` is accepted here but read by ReadReport, through ReadUncommented. The plain
    // report refuses both it and `threshold`.
    q.RefuseOthers(
        {"year", "period", "from", "to", "version", "dept", "by", "threshold", "uncommented"});
  } else {
    q.RefuseOthers({"year", "period", "from", "to", "version", "dept", "by"});
  }
  return f;
}

// Answers a report that could not be made. When exchange rates are missing, the answer is a 422
// that lists them for a program to read; otherwise the error decides. The list is raw JSON that
// starts with a comma, as it continues an object:
// ,"missing_rates":[{"currency":"DKK","year":2026,"period":4}].
void ReportFailure(Call& c, const Error& e, const std::vector<service::MissingRate>& missing) {
  if (missing.empty()) return c.Failure(e);
  std::string list = ",\"missing_rates\":[";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list.push_back(',');
    list.append("{\"currency\":");
    // The currency goes through the JSON writer so that it is quoted and escaped; the numbers need
    // neither.
    json::detail::AppendString(list, missing[i].currency);
    list.append(",\"year\":");
    json::detail::AppendInt(list, missing[i].year);
    list.append(",\"period\":");
    json::detail::AppendInt(list, missing[i].period);
    list.push_back('}');
  }
  list.push_back(']');
  c.Problem(422, e.message, {}, list);
}

// The shared path of the report and its alerts: read the query, then fetch the report. What the
// filter cannot hold is left in `asked` for the caller. Nullopt means the failure has been
// answered.
std::optional<model::ConvertedReport> Api::ReadReport(Call& c, bool alerts, ReportAsked& asked) {
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  auto f = ReportFilter(q, alerts, asked.threshold, asked.by_child);
  // Has to run before the error check, so that a bad `uncommented` is reported along with the
  // other faults.
  if (alerts) asked.uncommented = ReadUncommented(q);
  if (!errors.empty()) {
    c.Invalid(errors);
    return std::nullopt;
  }
  std::vector<service::MissingRate> missing;
  auto report = records_.AnnotatedReport(c.r.ctx, *f, asked.by_child, missing);
  if (!report) {
    ReportFailure(c, report.error(), missing);
    return std::nullopt;
  }
  return std::move(*report);
}

void Api::VarianceReport(Call& c) {
  ReportAsked asked;
  if (auto report = ReadReport(c, false, asked)) c.Json(200, *report);
}

void Api::VarianceAlerts(Call& c) {
  ReportAsked asked;
  if (auto report = ReadReport(c, true, asked)) {
    c.Json(200, ExplainedAlerts(*report, asked.threshold, asked.uncommented));
  }
}

// An absent parameter means false. Another text than "true" or "false" is noted as a problem and
// also gives false, so callers must check the list behind `q`.
bool ReadUncommented(Params& q) {
  auto u = q.Get("uncommented");
  if (!u) return false;
  if (*u != "true" && *u != "false") q.Problem("uncommented", "must be true or false");
  return *u == "true";
}

// Takes the alerts the service finds for the threshold and adds to each the report's approval and
// the comments of its line. The join is by department and GL code.
std::vector<model::ReportAlert> ExplainedAlerts(const model::ConvertedReport& report,
                                                double threshold, bool uncommented) {
  std::vector<model::ReportAlert> out = service::BuildConvertedAlerts(report, threshold);
  using Key = std::pair<std::string_view, std::string_view>;
  // The keys are views into the report's strings and the values point at its lines, so the map
  // copies no text and must not outlive `report`. If two lines share a key, emplace keeps the
  // first.
  std::map<Key, const model::ReportLine*> lines;
  for (const model::ReportLine& l : report.lines) lines.emplace(Key(l.department, l.gl_code), &l);
  for (model::ReportAlert& a : out) {
    a.approval = report.approval;
    auto it = lines.find(Key(a.department, a.gl_code));
    // Sets the optional even when there is no line or no comment, so an alert carries an empty
    // list and not an absent one. The filter below dereferences it without a test and depends on
    // this.
    a.comments = it != lines.end() && it->second->comments ? *it->second->comments
                                                           : std::vector<model::Comment>{};
  }
  if (uncommented) {
    std::erase_if(out, [](const model::ReportAlert& a) { return !a.comments->empty(); });
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The audit trail and periods

namespace {

// The values the `action` filter accepts; one not listed here is refused as a query fault, so a
// new action in the trail needs an entry before it can be asked for.
constexpr std::string_view kAuditActions[] = {"create", "update", "delete", "ingest",  "import",
                                              "close",  "reopen", "submit", "approve", "return"};
constexpr std::string_view kAuditEntities[] = {
    "department", "department_parent", "gl_account", "budget", "actual",
    "period",     "approval",          "comment",    "rate"};

// A time bound: an RFC 3339 UTC time in the trail's form or a prefix of one ("2026-04").
bool IsTimeBound(std::string_view s) {
  // 27 is the length of a full time with six decimals, 2026-04-01T09:30:00.000000Z. Just the
  // length and the characters are checked, not the order of the parts or the calendar.
  if (s.empty() || s.size() > 27) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T' || c == '.' || c == 'Z';
    if (!ok) return false;
  }
  return true;
}

// Takes the store's result unopened, so that the trail and a budget's history share the failure
// answer as well. Both continue by the entry's sequence number.
void SendEntries(Call& c, Result<std::vector<model::AuditEntry>>& rows, int64_t limit, char kind) {
  if (!rows) return c.Failure(rows.error());
  SendItems(c, *rows, limit, kind,
            [](const model::AuditEntry& e) { return std::to_string(e.seq); });
}

// The selection of a delete: year required, as the collections filter otherwise.
std::optional<database::ExportFilter> DeleteSelection(Call& c, bool budgets) {
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  database::ExportFilter f;
  // As in ReportFilter, the second test keeps "is required" for a year that is absent. Without
  // this rule a query such as `dept=A` would reach the delete with no year to bound it.
  if (!q.Integer("year", f.year, kMinYear, kMaxYear) && !q.Get("year")) {
    q.Problem("year", "is required: a delete names the year of what it deletes");
  }
  q.Integer("period", f.period, 1, 12);
  if (budgets) q.OneOf("version", f.version, kVersions);
  q.Code("dept", f.dept_code);
  if (budgets) {
    // For a delete, refusing unknown names matters more than for a list: a misspelt filter that
    // was ignored would widen the selection. For actuals `version` counts as unknown.
    q.RefuseOthers({"year", "period", "version", "dept"});
  } else {
    q.RefuseOthers({"year", "period", "dept"});
  }
  if (!errors.empty()) {
    c.Invalid(errors);
    return std::nullopt;
  }
  return f;
}

// The answer of a bulk delete, written as {"deleted":12} for twelve records.
struct Deleted {
  int64_t deleted = 0;
};

}  // namespace

}  // namespace ledvar::handler::v2

namespace ledvar::json {
// Tells the JSON writer how to write Deleted. A specialization must stand in the namespace of its
// template, hence the break in the handler's namespace, and must come before the first use, which
// is in DeleteBudgets.
template <>
struct Record<handler::v2::Deleted> {
  using T = handler::v2::Deleted;
  static constexpr std::string_view kName = "Deleted";
  static constexpr auto kMembers = std::tuple{Member("deleted", &T::deleted)};
};
}  // namespace ledvar::json

namespace ledvar::handler::v2 {

namespace {

// The trail's filters, checked together.
database::AuditFilter ReadAuditFilter(Params& q) {
  database::AuditFilter f;
  q.OneOf("entity", f.entity, kAuditEntities);
  q.OneOf("action", f.action, kAuditActions);
  if (auto key = q.Get("key")) {
    // A parameter that is given but empty is refused and not taken as no filter. The length is
    // counted in bytes. The value is stored even after a problem, which has no effect because the
    // callers stop on errors.
    if (key->empty() || key->size() > kMaxCode) q.Problem("key", "must be 1 to 32 characters");
    f.entity_key = *key;
  }
  if (auto actor = q.Get("actor")) {
    if (actor->empty() || actor->size() > 64) q.Problem("actor", "must be 1 to 64 characters");
    f.actor = *actor;
  }
  // Runs the same check for both ends of the time range; each pair couples the parameter's name
  // with the field it fills. Either end may be given alone.
  for (auto [name, out] : {std::pair{"from", &f.from}, std::pair{"to", &f.to}}) {
    if (auto v = q.Get(name)) {
      if (!IsTimeBound(*v)) q.Problem(name, "must be a UTC time such as 2026-04-01T09:30:00Z");
      *out = *v;
    }
  }
  return f;
}

}  // namespace

// One page of the trail as JSON, by sequence number. Audit below reads the same filters but takes
// no `limit` or `cursor`.
void Api::ListAudit(Call& c) {
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  const PageRequest page = ReadPage(q, 'u');
  const database::AuditFilter f = ReadAuditFilter(q);
  q.RefuseOthers({"limit", "cursor", "entity", "key", "actor", "action", "from", "to"});
  if (!errors.empty()) return c.Invalid(errors);
  auto rows = records_.ListAudit(c.r.ctx, f, AfterId(page), page.limit + 1);
  SendEntries(c, rows, page.limit, 'u');
}

// Sends the selected trail in the given form. SendCollection does the paging itself: it calls the
// reader with the key of where to go on and a limit, and the other two functions give an entry's
// key and write its row.
void Api::Audit(Call& c, Form form) {
  static constexpr Table kAudit{
      "audit", "Audit",
      "seq,at,actor,request_id,action,entity,entity_key,before,after,claimed_by,prev_hash,hash"};
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  const database::AuditFilter f = ReadAuditFilter(q);
  q.RefuseOthers({"entity", "key", "actor", "action", "from", "to"});
  if (!errors.empty()) return c.Invalid(errors);
  // The reader holds its own copies of the context and the filter, so it does not refer to locals
  // of this call. It does use `this`, so the Api must live as long as the reader. An empty or
  // unreadable key becomes 0, the start of the trail.
  SendCollection<model::AuditEntry>(
      c, form, kAudit, q.All(),
      [this, ctx = c.r.ctx, f](const std::string& after, int64_t limit) {
        return records_.ListAudit(ctx, f, strconv::ParseInt(after).value_or(0), limit);
      },
      [](const model::AuditEntry& e) { return std::to_string(e.seq); },
      [](Rows& r, const model::AuditEntry& e) {
        // The twelve values must follow the order of the column names in kAudit, from `seq` to
        // `hash`; nothing here checks that they match.
        r.Int(e.seq).Text(e.at).Text(e.actor).Text(e.request_id).Text(e.action).Text(e.entity);
        r.Text(e.entity_key).Text(e.before.text).Text(e.after.text).Text(e.claimed_by);
        r.Text(e.prev_hash).Text(e.hash).End();
      });
}

// The audit entries of one budget, paged by sequence number under a cursor letter of its own.
// Whether the budget exists is left to the service.
void Api::BudgetHistory(Call& c) {
  auto id = PathId(c, "budget");
  if (!id) return;
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  const PageRequest page = ReadPage(q, 'h');
  q.RefuseOthers({"limit", "cursor"});
  if (!errors.empty()) return c.Invalid(errors);
  auto rows = records_.BudgetHistory(c.r.ctx, *id, AfterId(page), page.limit + 1);
  SendEntries(c, rows, page.limit, 'h');
}

namespace {

// Answers a GET of one year's states (its one parameter `year`, required) with one page of
// what `list` reads for it.
template <class List>
void SendYear(Call& c, List list) {
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  int64_t year = 0;
  if (!q.Integer("year", year, kMinYear, kMaxYear) && !q.Get("year")) {
    q.Problem("year", "is required");
  }
  // No paging parameters are accepted: the year's states go out as one page and no cursor is set.
  q.RefuseOthers({"year"});
  if (!errors.empty()) return c.Invalid(errors);
  auto rows = list(year);
  if (!rows) return c.Failure(rows.error());
  // The item type is taken from what `list` returns, so periods and approvals share this code.
  Page<typename std::decay_t<decltype(*rows)>::value_type> page;
  page.items = std::move(*rows);
  SendPage(c, page);
}

// The `reason` of a change of state: the body is optional unless the reason is `required`,
// and then it must not be empty (`why` says so). Nullopt once a failure has been answered.
std::optional<std::string> ReadReason(Call& c, bool required, std::string_view what,
                                      std::string_view why) {
  std::string reason;
  std::vector<InputError> errors;
  // An empty body with an optional reason skips ReadValue, so it needs no Content-Type and yields
  // an empty reason. When a reason is required, even an empty body is read, so that its lack is
  // answered as a failure.
  if (!c.r.body.empty() || required) {
    Value body;
    if (!ReadValue(c, body)) return std::nullopt;
    Members m(body, errors);
    m.Text("reason", reason, required);
    m.RefuseOthers(what);
    // Text accepts "" as a value, so emptiness is tested apart. The test waits for an error-free
    // read, or a missing reason would be reported twice.
    if (required && errors.empty() && reason.empty()) {
      errors.push_back(AtPointer("/reason", "must not be empty: " + std::string(why)));
    }
  }
  if (!errors.empty()) {
    c.Invalid(errors);
    return std::nullopt;
  }
  return reason;
}

}  // namespace

void Api::ListPeriods(Call& c) {
  SendYear(c, [&](int64_t year) { return records_.ListPeriods(c.r.ctx, year); });
}

// Closes or reopens the period the path names. Closing may give a reason, reopening must. A year
// or period out of range is a 404, since such a period cannot exist, and is answered before the
// body is read.
void Api::SetPeriod(Call& c, bool close) {
  const std::string_view raw_year = c.r.PathValue("year");
  const std::string_view raw_period = c.r.PathValue("period");
  auto year = strconv::ParseInt(raw_year);
  auto period = strconv::ParseInt(raw_period);
  if (!year || !period || *year < kMinYear || *year > kMaxYear || *period < 1 || *period > 12 ||
      raw_year[0] == '+' || raw_period[0] == '+' || raw_year[0] == '0') {
    return c.Problem(
        404, "period " + strconv::Quote(std::string(raw_year) + "/" + std::string(raw_period)) +
                 " does not exist");
  }
  auto reason = ReadReason(c, !close, "a period's change", "say why the period reopens");
  if (!reason) return;
  auto p = close ? records_.ClosePeriod(c.r.ctx, *year, *period, *reason)
                 : records_.ReopenPeriod(c.r.ctx, *year, *period, *reason);
  if (!p) return c.Failure(p.error());
  c.Json(200, *p);
}

void Api::ListApprovals(Call& c) {
  SendYear(c, [&](int64_t year) { return records_.ListApprovals(c.r.ctx, year); });
}

// Moves one year's budget version a step along its approval. Path values that name no version give
// 404; whether the step is allowed from the present state is for the service to decide.
void Api::MoveApproval(Call& c, database::ApprovalStep step) {
  const std::string_view raw_year = c.r.PathValue("year");
  const std::string version(c.r.PathValue("version"));
  auto year = strconv::ParseInt(raw_year);
  if (!year || *year < kMinYear || *year > kMaxYear || raw_year[0] == '+' || raw_year[0] == '0' ||
      std::find(std::begin(kVersions), std::end(kVersions), version) == std::end(kVersions)) {
    return c.Problem(404, "budget version " +
                              strconv::Quote(std::string(raw_year) + "/" + version) +
                              " does not exist");
  }
  // Sending a version back and reopening an approved one say why; the others may.
  const bool needs_reason =
      step == database::ApprovalStep::kReturn || step == database::ApprovalStep::kReopen;
  auto reason = ReadReason(c, needs_reason, "an approval's step", "say why the budget goes back");
  if (!reason) return;
  auto a = records_.MoveApproval(c.r.ctx, *year, version, step, *reason);
  if (!a) return c.Failure(a.error());
  c.Json(200, *a);
}

// ---------------------------------------------------------------------------------------------
// Comments

namespace {

// The limit given to Members::Text for a comment; the other text members in these handlers use
// that function's default.
constexpr size_t kMaxComment = 2000;

// Whether the bytes are UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF. The
// JSON reader puts U+FFFD in place of bytes that are not, which a comment must not store
// unnoticed.
bool ValidUtf8(std::string_view s) {
  // Each round takes one character: `n` is the number of bytes after the lead byte and `cp`
  // collects the code point. Bytes 0x80 to 0xc1 cannot lead: the first are continuations, and 0xc0
  // and 0xc1 could only start a longer form of an ASCII character.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      n = 1, cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2, cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the character's last byte, so it has to be below the size. A lone 0xc3
    // at the end gives 0 + 1 >= 1 and is refused before s[i + k] would read past the text.
    if (i + n >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac, the euro
      // sign.
      cp = (cp << 6) | (c & 0x3f);
    }
    // The lead byte alone does not rule out these cases: e0 80 80 gives 0, a long form; ed a0 80
    // gives 0xd800, a surrogate; f4 90 80 80 gives 0x110000, past the end. Two-byte forms need no
    // test, as 0xc2 already starts at 0x80.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A comment's text: plain text of 1 to 2000 characters. Line breaks and tabs are text; other
// control characters are not, and would reach whoever reads the comment.
bool CommentText(Members& m, std::vector<InputError>& errors, std::string& out) {
  // `errors` may hold faults of members read earlier, so the result compares against this count
  // and not against an empty list.
  const size_t before = errors.size();
  if (!m.Text("text", out, true, kMaxComment)) return false;
  auto problem = [&](std::string detail) {
    errors.push_back(AtPointer("/text", std::move(detail)));
    return false;
  };
  bool blank = true;
  // Goes byte by byte, which suits UTF-8: the bytes of a longer character are 0x80 or above and
  // match neither the control test nor the blanks.
  for (unsigned char ch : out) {
    if ((ch < 0x20 && ch != '\n' && ch != '\t' && ch != '\r') || ch == 0x7f) {
      return problem("must be plain text: no control characters but line breaks and tabs");
    }
    if (ch != ' ' && ch != '\n' && ch != '\t' && ch != '\r') blank = false;
  }
  if (blank) return problem("must not be empty");
  return errors.size() == before;
}

// A new comment's members. Its periods are one `fiscal_period` or a range `from_period` to
// `to_period`.
model::Comment CommentFrom(const Value& v, std::vector<InputError>& errors) {
  model::Comment c;
  Members m(v, errors);
  m.Integer("fiscal_year", c.fiscal_year, kMinYear, kMaxYear, true);
  int64_t period = 0;
  // The three flags tell which members were read, since either form is allowed and neither is
  // required by itself. They are false for a faulty value as well as for an absent one.
  const bool one = m.Integer("fiscal_period", period, 1, 12, false);
  const bool from = m.Integer("from_period", c.from_period, 1, 12, false);
  const bool to = m.Integer("to_period", c.to_period, 1, 12, false);
  if (one) {
    if (from || to) {
      errors.push_back(
          AtPointer("/fiscal_period", "cannot be given with from_period or to_period"));
    }
    // One period is stored as a range of equal ends: `fiscal_period` 4 becomes 4 to 4.
    c.from_period = c.to_period = period;
  } else if (from != to) {
    // Names the missing end: a body with just `from_period` is told that `/to_period` is required
    // with from_period.
    errors.push_back(
        AtPointer(from ? "/to_period" : "/from_period",
                  "is required with " + std::string(from ? "from_period" : "to_period")));
  } else if (!from && errors.empty()) {
    // The test for an empty list keeps this message from following a `fiscal_period` that was
    // given but refused.
    errors.push_back(AtPointer("/fiscal_period", "is required, or from_period and to_period"));
  } else if (c.to_period < c.from_period) {
    errors.push_back(AtPointer("/to_period", "must not be before from_period"));
  }
  m.Code("department", c.department, true);
  m.Code("gl_code", c.gl_code, true);
  // Set first because the member is optional, so a comment without it belongs to the original
  // budget.
  c.version = "original";
  m.OneOf("version", c.version, kVersions, false);
  CommentText(m, errors, c.text);
  m.ReadOnly({"id", "author", "created_at", "updated_at"});
  m.RefuseOthers("a comment");
  return c;
}

// The body of a comment's write, refused whole when it is not UTF-8.
bool ReadCommentBody(Call& c, Value& body) {
  // Must look at the raw bytes: after the parse a replaced byte cannot be told from a U+FFFD the
  // client sent. It also comes before the media type check inside ReadValue.
  if (!ValidUtf8(c.r.body)) {
    c.Problem(400, "the body is not valid UTF-8");
    return false;
  }
  return ReadValue(c, body);
}

}  // namespace

void Api::ListComments(Call& c) {
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  const PageRequest page = ReadPage(q, 'c');
  database::CommentFilter f;
  q.Integer("year", f.year, kMinYear, kMaxYear);
  int64_t period = 0;
  q.Integer("period", period, 1, 12);
  q.Integer("from", f.from, 1, 12);
  q.Integer("to", f.to, 1, 12);
  // A single period becomes a range of equal ends, as in a stored comment. Without it, 0 means
  // that end was not given, so an open range such as `from=4` is passed on.
  if (period != 0) {
    if (q.Get("from") || q.Get("to")) q.Problem("period", "cannot be given with from or to");
    f.from = f.to = period;
  }
  if (f.from != 0 && f.to != 0 && f.to < f.from) q.Problem("to", "must not be before from");
  q.OneOf("version", f.version, kVersions);
  q.Code("dept", f.dept_code);
  q.Code("gl", f.gl_code);
  if (auto author = q.Get("author")) {
    if (author->empty() || author->size() > 64) q.Problem("author", "must be 1 to 64 characters");
    f.author = *author;
  }
  q.RefuseOthers(
      {"limit", "cursor", "year", "period", "from", "to", "version", "dept", "gl", "author"});
  if (!errors.empty()) return c.Invalid(errors);
  auto rows = records_.ListComments(c.r.ctx, f, AfterId(page), page.limit + 1);
  if (!rows) return c.Failure(rows.error());
  SendItems(c, *rows, page.limit, 'c',
            [](const model::Comment& m) { return std::to_string(m.id); });
}

void Api::GetComment(Call& c) {
  auto id = PathId(c, "comment");
  if (!id) return;
  SendRecord(c, records_.GetComment(c.r.ctx, *id));
}

// The body is checked as UTF-8 and read in full before the service sees it; faults the service
// then finds are listed by member.
void Api::CreateComment(Call& c) {
  Value body;
  if (!ReadCommentBody(c, body)) return;
  std::vector<InputError> errors;
  const model::Comment comment = CommentFrom(body, errors);
  if (!errors.empty()) return c.Invalid(errors);
  std::vector<service::MemberFault> faults;
  auto stored = records_.CreateComment(c.r.ctx, comment, faults);
  if (!stored) {
    AddFaults(errors, faults);
    if (!errors.empty()) return c.Invalid(errors);
    return c.Failure(stored.error());
  }
  c.w.Header().Set("Location", "/api/v2/comments/" + std::to_string(stored->id));
  c.Item(201, *stored);
}

// Changes a comment's text and nothing else. As the text is the sole member that can change and is
// required, no merge with the stored comment is needed, and the body is checked before the service
// is called.
void Api::PatchComment(Call& c) {
  auto id = PathId(c, "comment");
  if (!id) return;
  Value body;
  if (!ReadCommentBody(c, body)) return;
  std::vector<InputError> errors;
  std::string text;
  {
    Members m(body, errors);
    CommentText(m, errors, text);
    // The comment's other members are named so that they are handled as read-only and not as
    // unknown ones.
    m.ReadOnly({"id", "fiscal_year", "fiscal_period", "from_period", "to_period", "department",
                "gl_code", "version", "author", "created_at", "updated_at"});
    m.RefuseOthers("a comment's change");
  }
  if (!errors.empty()) return c.Invalid(errors);
  service::Condition cond;
  cond.if_match = c.IfMatch();
  auto stored = records_.ChangeComment(c.r.ctx, *id, cond, text);
  // Faults of the body were answered above, so what is left here is a failure of the service, such
  // as a tag that no longer matches.
  std::vector<InputError> none;
  if (!stored) return ChangeFailure(c, stored.error(), cond, none);
  c.Item(200, *stored);
}

void Api::DeleteComment(Call& c) {
  auto id = PathId(c, "comment");
  if (!id) return;
  service::Condition cond;
  cond.if_match = c.IfMatch();
  std::vector<InputError> none;
  if (auto st = records_.DeleteComment(c.r.ctx, *id, cond); !st) {
    return ChangeFailure(c, st.error(), cond, none);
  }
  c.w.WriteHeader(204);
}

// Deletes the budgets that the query selects and answers with their number. Unlike the delete of
// one budget, it takes no If-Match, and the answer is 200 with a body and not 204.
void Api::DeleteBudgets(Call& c) {
  auto f = DeleteSelection(c, true);
  if (!f) return;
  auto n = records_.DeleteBudgets(c.r.ctx, *f);
  if (!n) return c.Failure(n.error());
  c.Json(200, Deleted{*n});
}

void Api::DeleteActuals(Call& c) {
  auto f = DeleteSelection(c, false);
  if (!f) return;
  auto n = records_.DeleteActuals(c.r.ctx, *f);
  if (!n) return c.Failure(n.error());
  c.Json(200, Deleted{*n});
}

// ---------------------------------------------------------------------------------------------
// Exchange rates

std::optional<database::RateFilter> ReadRateFilter(Call& c) {
  // Both filters are optional, and unset ones stay 0 and empty. Nullopt means that the query
  // faults have been answered.
  std::vector<InputError> errors;
  Params q(c.r.raw_query, errors);
  database::RateFilter f;
  q.Integer("year", f.year, kMinYear, kMaxYear);
  if (auto code = q.Get("currency")) {
    if (!IsCurrency(*code))
      q.Problem("currency", "must be a currency code of ISO 4217, such as DKK");
    f.currency = *code;
  }
  q.RefuseOthers({"year", "currency"});
  if (!errors.empty()) {
    c.Invalid(errors);
    return std::nullopt;
  }
  return f;
}

namespace {

// The common end of CreateRate and PutRate: both may create a rate or replace one, and `created`
// decides between 201 and 200. `errors` must be empty on entry, because a failure with entries in
// it is answered as invalid input.
void StoreRate(Call& c, service::RecordService& records, const database::RateInput& in,
               std::vector<InputError>& errors) {
  bool created = false;
  std::vector<service::MemberFault> faults;
  auto stored = records.PutRate(c.r.ctx, in, created, faults);
  if (!stored) {
    AddFaults(errors, faults);
    if (!errors.empty()) return c.Invalid(errors);
    return c.Failure(stored.error());
  }
  // A rate is addressed by what identifies it and not by an id: /api/v2/rates/2026/4/DKK. The
  // numbers are written without leading zeros, the form PutRate insists on.
  c.w.Header().Set("Location", "/api/v2/rates/" + std::to_string(in.fiscal_year) + "/" +
                                   std::to_string(in.fiscal_period) + "/" + in.currency);
  c.Item(created ? 201 : 200, *stored);
}

}  // namespace

void Api::ListRates(Call& c) {
  if (WantsCsv(c)) return RatesCsv(c);
  auto f = ReadRateFilter(c);
  if (!f) return;
  auto rows = records_.ListRates(c.r.ctx, *f);
  if (!rows) return c.Failure(rows.error());
  // The whole result is one page; its cursor is left unset and no `limit` is accepted.
  Page<model::Rate> page;
  page.items = std::move(*rows);
  SendPage(c, page);
}

void Api::CreateRate(Call& c) {
  Value body;
  if (!ReadValue(c, body)) return;
  std::vector<InputError> errors;
  const database::RateInput in = RateFrom(body, errors, {});
  if (!errors.empty()) return c.Invalid(errors);
  StoreRate(c, records_, in, errors);
}

void Api::PutRate(Call& c) {
  const std::string_view raw_year = c.r.PathValue("year");
  const std::string_view raw_period = c.r.PathValue("period");
  const std::string currency(c.r.PathValue("currency"));
  auto year = strconv::ParseInt(raw_year);
  auto period = strconv::ParseInt(raw_period);
  // Accepts the plain spelling alone, so one rate has one address: 2026/4 is taken, while 2026/04
  // and +2026/4 get a 404. The first characters are looked at only after both parses succeeded.
  if (!year || !period || *year < kMinYear || *year > kMaxYear || *period < 1 || *period > 12 ||
      raw_year[0] == '+' || raw_period[0] == '+' || raw_year[0] == '0' || raw_period[0] == '0') {
    return c.Problem(
        404, "period " + strconv::Quote(std::string(raw_year) + "/" + std::string(raw_period)) +
                 " does not exist");
  }
  if (!IsCurrency(currency)) {
    return c.Problem(404, "currency " + strconv::Quote(currency) + " is not one ISO 4217 lists");
  }
  Value body;
  if (!ReadValue(c, body)) return;
  std::vector<InputError> errors;
  database::RateInput in;
  // The path supplies the year, period and currency, so the body may hold just `rate`; repeating
  // one of the three there is refused by RefuseOthers.
  in.fiscal_year = *year;
  in.fiscal_period = *period;
  in.currency = currency;
  Members m(body, errors);
  m.Rate("rate", in.rate, true);
  m.RefuseOthers("a rate's change");
  if (!errors.empty()) return c.Invalid(errors);
  StoreRate(c, records_, in, errors);
}

}  // namespace ledvar::handler::v2
