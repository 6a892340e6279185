/*
 * Carries out the requests on departments, GL accounts, budgets, actuals, rates, comments, periods
 * and approvals, and turns the store's failures into messages that name the record. An edit runs
 * in one write transaction: read the record, compare its ETag with the caller's condition, apply
 * the edit to a copy, check what it refers to, store it and read it back. The callbacks of
 * transactions and snapshots write to variables outside them, so those that gather faults or
 * counts empty them first. Imports check the codes of all lines before the first write. Reports
 * read figures, tree and rates in one snapshot and convert afterwards.
 */
#include "service/record_service.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "model/etag.h"
#include "model/json_forms.h"
#include "platform/strconv.h"

namespace ledvar::service {
namespace {

// These names begin the messages below, so one record reads the same whether it is missing,
// changed or in conflict. Codes are quoted; ids are plain numbers.
std::string DepartmentName(std::string_view code) {
  return "department " + strconv::Quote(code);
}
std::string GLAccountName(std::string_view code) {
  return "GL account " + strconv::Quote(code);
}
std::string BudgetName(int64_t id) {
  return "budget " + std::to_string(id);
}
std::string ActualName(int64_t id) {
  return "actual " + std::to_string(id);
}
std::string CommentName(int64_t id) {
  return "comment " + std::to_string(id);
}

// A missing record as the caller should read it; every other failure unchanged.
template <class T>
Result<T> Named(Result<T> r, const std::string& name) {
  // Gives for instance "budget 7 does not exist", still of kind not found, so callers can go on
  // testing the kind.
  if (!r && r.error().IsNotFound()) return Fail(ErrorKind::kNotFound, name + " does not exist");
  return r;
}

// Kind precondition keeps a stale ETag apart from a conflict over keys or references.
std::unexpected<Error> Changed(const std::string& name) {
  return Fail(ErrorKind::kPrecondition, name + " has changed since its ETag was read");
}

// The store's refusal of a row that the request's own checks let through: a conflict with
// what another write stored meanwhile, or with a key already there.
Error AsConflict(const Error& e, const std::string& message) {
  // Only a constraint failure is reworded. Any other error keeps its kind and text, so that a
  // failure of the store is not reported as a conflict.
  if (e.IsConstraint()) return Error{message, ErrorKind::kConflict};
  return e;
}

constexpr std::string_view kBudgetKeyExists =
    "a budget of this fiscal year, period, version, department and GL account exists already";

}  // namespace

// Without if_match there is no condition and the write goes on. "*" accepts whatever tag the
// record has; the callers have read the record by then, so it stands for "exists". Other tags must
// match character for character, and an empty list never holds. On failure the record's present
// tag is left in cond.current for the caller.
bool ConditionHolds(Condition& cond, const std::string& tag) {
  if (!cond.if_match) return true;
  const auto& tags = *cond.if_match;
  if (std::find(tags.begin(), tags.end(), "*") != tags.end() ||
      std::find(tags.begin(), tags.end(), tag) != tags.end()) {
    return true;
  }
  cond.current = tag;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Departments

Result<model::TreeDepartment> RecordService::GetDepartment(const Context& ctx,
                                                           std::string_view code) {
  auto d = Named(reference_.GetDepartment(ctx, code), DepartmentName(code));
  if (!d) return std::unexpected(d.error());
  // The parent is not part of the department's own record but comes from the tree, by id. ETags
  // below are taken of the combined record, so moving a department changes what its condition is
  // tested against.
  auto parent = tree_.ParentOf(ctx, d->id);
  if (!parent) return std::unexpected(parent.error());
  model::TreeDepartment out{*d, std::nullopt};
  out.parent = std::move(*parent);
  return out;
}

Result<std::vector<model::TreeDepartment>> RecordService::ListDepartments(const Context& ctx,
                                                                          std::string_view after,
                                                                          int64_t limit) {
  std::vector<model::TreeDepartment> out;
  // The page and its parents from one moment.
  auto st = db_.ReadSnapshot(ctx, [&]() -> Status {
    out.clear();
    auto page = reference_.ListDepartmentsAfter(ctx, after, limit);
    if (!page) return std::unexpected(page.error());
    auto links = tree_.Links(ctx);
    if (!links) return std::unexpected(links.error());
    std::unordered_map<int64_t, std::string> parents;
    // Only departments with a parent get an entry, so a root's parent stays unset. The codes are
    // moved out of links, which is not used again after this loop.
    for (auto& l : *links)
      if (l.parent_id != 0) parents.emplace(l.id, std::move(l.parent_code));
    for (model::Department& d : *page) {
      model::TreeDepartment& t =
          out.emplace_back(model::TreeDepartment{std::move(d), std::nullopt});
      if (auto it = parents.find(t.id); it != parents.end()) t.parent = it->second;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Checks the wanted parent and stores it; no parent stores 0, which makes the department a root.
// It must run inside the caller's write transaction, so that the tree it checks is the tree it
// changes, and d.id must be the id of the stored row. A refusal that the request can mend is put
// in faults as well as returned.
Status RecordService::StoreParent(const Context& ctx, const model::TreeDepartment& d,
                                  std::vector<MemberFault>& faults) {
  int64_t parent_id = 0;
  if (d.parent) {
    // The walk below would find this case too; testing it here gives a plainer message and saves
    // reading the tree.
    if (*d.parent == d.code) {
      faults.push_back({"parent", "makes a cycle: a department cannot be its own parent"});
      return Fail(ErrorKind::kInvalid, "invalid department");
    }
    auto links = tree_.Links(ctx);
    if (!links) return std::unexpected(links.error());
    std::unordered_map<std::string, const database::TreeLink*> by_code;
    for (const auto& l : *links) by_code.emplace(l.code, &l);
    auto it = by_code.find(*d.parent);
    if (it == by_code.end()) {
      faults.push_back({"parent", DepartmentName(*d.parent) + " does not exist"});
      return Fail(ErrorKind::kInvalid, "invalid department");
    }
    parent_id = it->second->id;
    // Up from the new parent: reaching this department would close a loop. The walk is
    // bounded by the number of departments, whatever is stored.
    const database::TreeLink* up = it->second;
    // With A above B above C, putting A under C walks C, B, A, meets A and is refused. Putting C
    // under A walks only A and is allowed. A parent_code that no department has, as above a root,
    // ends the walk.
    for (size_t steps = 0; up != nullptr && steps <= links->size(); ++steps) {
      if (up->code == d.code) {
        faults.push_back({"parent", "makes a cycle: " + DepartmentName(*d.parent) + " is below " +
                                        DepartmentName(d.code)});
        return Fail(ErrorKind::kInvalid, "invalid department");
      }
      auto next = by_code.find(up->parent_code);
      up = next == by_code.end() ? nullptr : next->second;
    }
  }
  return tree_.SetParent(ctx, d.id, parent_id);
}

Result<model::TreeDepartment> RecordService::CreateDepartment(const Context& ctx,
                                                              const model::TreeDepartment& d,
                                                              std::vector<MemberFault>& faults) {
  Result<model::TreeDepartment> out;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    faults.clear();
    auto existing = reference_.GetDepartment(ctx, d.code);
    // Finding the department is the conflict here; of the errors, only "not found" lets the insert
    // go on.
    if (existing) return Fail(ErrorKind::kConflict, DepartmentName(d.code) + " exists already");
    if (!existing.error().IsNotFound()) return std::unexpected(existing.error());
    if (auto ins = reference_.InsertDepartment(ctx, d); !ins) {
      return std::unexpected(AsConflict(ins.error(), DepartmentName(d.code) + " exists already"));
    }
    // Read back for the id the store gave the row, which StoreParent needs. The wanted parent is
    // then taken from the request, as the new row has none yet.
    auto stored = reference_.GetDepartment(ctx, d.code);
    if (!stored) return std::unexpected(stored.error());
    model::TreeDepartment next{*stored, std::nullopt};
    next.parent = d.parent;
    // The department is already inserted at this point. Returning the failure fails the whole
    // transaction, which is what keeps a department with a bad parent from staying behind.
    if (auto p = StoreParent(ctx, next, faults); !p) return p;
    out = GetDepartment(ctx, d.code);
    return out ? Status{} : Status(std::unexpected(out.error()));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Changes a department, parent included, if the caller's condition still holds. The check and the
// write share one transaction, so no other write can come between the ETag that was compared and
// the row that is stored.
Result<model::TreeDepartment> RecordService::ChangeDepartment(
    const Context& ctx, std::string_view code, Condition& cond,
    const Edit<model::TreeDepartment>& edit, std::vector<MemberFault>& faults) {
  Result<model::TreeDepartment> out;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    faults.clear();
    auto cur = GetDepartment(ctx, code);
    if (!cur) return std::unexpected(cur.error());
    if (!ConditionHolds(cond, model::ETagOf(*cur))) return Changed(DepartmentName(code));
    auto next = edit(*cur);
    if (!next) return std::unexpected(next.error());
    // Code and id are put back after the edit: an edit cannot rename a department or aim the
    // update at another row, and the read back by `code` finds the same one.
    next->code = cur->code;
    next->id = cur->id;
    if (auto n = reference_.UpdateDepartment(ctx, *next); !n) return std::unexpected(n.error());
    // The tree is checked and written only when the parent differs, so a change of name alone does
    // not walk it.
    if (next->parent != cur->parent) {
      if (auto p = StoreParent(ctx, *next, faults); !p) return p;
    }
    out = GetDepartment(ctx, code);
    return out ? Status{} : Status(std::unexpected(out.error()));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status RecordService::DeleteDepartment(const Context& ctx, std::string_view code, Condition& cond) {
  return db_.WriteTransaction(ctx, [&]() -> Status {
    auto cur = GetDepartment(ctx, code);
    if (!cur) return std::unexpected(cur.error());
    if (!ConditionHolds(cond, model::ETagOf(*cur))) return Changed(DepartmentName(code));
    auto links = tree_.Links(ctx);
    if (!links) return std::unexpected(links.error());
    // Child departments are looked for first, so that this refusal has its own message. A
    // constraint failure from the delete below can then be put down to budgets or actuals.
    for (const auto& l : *links) {
      if (l.parent_id == cur->id) {
        return Fail(ErrorKind::kConflict,
                    DepartmentName(code) + " is the parent of other departments");
      }
    }
    auto n = reference_.DeleteDepartmentByCode(ctx, code);
    if (!n) {
      return std::unexpected(AsConflict(
          n.error(), DepartmentName(code) + " is still referred to by budgets or actuals"));
    }
    return {};
  });
}

// ---------------------------------------------------------------------------------------------
// GL accounts

Result<model::GLAccount> RecordService::GetGLAccount(const Context& ctx, std::string_view code) {
  return Named(reference_.GetGLAccount(ctx, code), GLAccountName(code));
}

// A page of accounts: at most limit of them, after the code `after`. The filter by type is left to
// the store.
Result<std::vector<model::GLAccount>> RecordService::ListGLAccounts(const Context& ctx,
                                                                    std::string_view type,
                                                                    std::string_view after,
                                                                    int64_t limit) {
  return reference_.ListGLAccountsAfter(ctx, type, after, limit);
}

Result<model::GLAccount> RecordService::CreateGLAccount(const Context& ctx,
                                                        const model::GLAccount& g) {
  Result<model::GLAccount> out;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    auto existing = reference_.GetGLAccount(ctx, g.code);
    if (existing) return Fail(ErrorKind::kConflict, GLAccountName(g.code) + " exists already");
    if (!existing.error().IsNotFound()) return std::unexpected(existing.error());
    // The look-up above gives the usual message; AsConflict gives the same one if the store itself
    // refuses the key.
    if (auto ins = reference_.InsertGLAccount(ctx, g); !ins) {
      return std::unexpected(AsConflict(ins.error(), GLAccountName(g.code) + " exists already"));
    }
    out = reference_.GetGLAccount(ctx, g.code);
    return out ? Status{} : Status(std::unexpected(out.error()));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<model::GLAccount> RecordService::ChangeGLAccount(const Context& ctx, std::string_view code,
                                                        Condition& cond,
                                                        const Edit<model::GLAccount>& edit) {
  Result<model::GLAccount> out;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    auto cur = GetGLAccount(ctx, code);
    if (!cur) return std::unexpected(cur.error());
    if (!ConditionHolds(cond, model::ETagOf(*cur))) return Changed(GLAccountName(code));
    auto next = edit(*cur);
    if (!next) return std::unexpected(next.error());
    // The code is not open to edits. Keeping it also makes the read back below find the account
    // that was just changed.
    next->code = cur->code;
    if (auto n = reference_.UpdateGLAccount(ctx, *next); !n) return std::unexpected(n.error());
    out = reference_.GetGLAccount(ctx, code);
    return out ? Status{} : Status(std::unexpected(out.error()));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status RecordService::DeleteGLAccount(const Context& ctx, std::string_view code, Condition& cond) {
  return db_.WriteTransaction(ctx, [&]() -> Status {
    auto cur = GetGLAccount(ctx, code);
    if (!cur) return std::unexpected(cur.error());
    if (!ConditionHolds(cond, model::ETagOf(*cur))) return Changed(GLAccountName(code));
    auto n = reference_.DeleteGLAccountByCode(ctx, code);
    // The store's constraint is the only guard here: there is no search for budgets or actuals
    // beforehand. Its refusal reaches the caller as a conflict.
    if (!n) {
      return std::unexpected(AsConflict(
          n.error(), GLAccountName(code) + " is still referred to by budgets or actuals"));
    }
    return {};
  });
}

// ---------------------------------------------------------------------------------------------
// Budgets

Status RecordService::CheckCodes(const Context& ctx, std::string_view dept_code,
                                 std::string_view gl_code) {
  // An empty code means that the filter does not use it and passes unchecked. A code that does not
  // exist gives "not found", so that a mistyped filter is not mistaken for one that matches no
  // records.
  if (!dept_code.empty()) {
    if (auto d = GetDepartment(ctx, dept_code); !d) return std::unexpected(d.error());
  }
  if (!gl_code.empty()) {
    if (auto g = GetGLAccount(ctx, gl_code); !g) return std::unexpected(g.error());
  }
  return {};
}

// Has two ways to report. An id without a record goes into faults, and both ids are tried, so one
// answer can name both. A failure of the store goes into failed and ends the check at once, with
// faults perhaps incomplete; callers must therefore look at failed before faults.
void RecordService::CheckReferences(const Context& ctx, int64_t department_id,
                                    int64_t gl_account_id, std::vector<MemberFault>& faults,
                                    Status& failed) {
  auto dept = reference_.HasDepartment(ctx, department_id);
  if (!dept) {
    failed = std::unexpected(dept.error());
    return;
  }
  if (!*dept) {
    faults.push_back({"department_id", "no department has id " + std::to_string(department_id)});
  }
  auto gl = reference_.HasGLAccount(ctx, gl_account_id);
  if (!gl) {
    failed = std::unexpected(gl.error());
    return;
  }
  if (!*gl) {
    faults.push_back({"gl_account_id", "no GL account has id " + std::to_string(gl_account_id)});
  }
}

Result<model::Budget> RecordService::GetBudget(const Context& ctx, int64_t id) {
  return Named(budgets_.Get(ctx, id), BudgetName(id));
}

Result<std::vector<model::Budget>> RecordService::ListBudgets(const Context& ctx,
                                                              const database::RecordFilter& f,
                                                              int64_t after_id, int64_t limit) {
  Result<std::vector<model::Budget>> out;
  auto st = db_.ReadSnapshot(ctx, [&]() -> Status {
    if (auto c = CheckCodes(ctx, f.dept_code, f.gl_code); !c) return c;
    // A failure of the list stays in out, and the callback still returns success. The last line
    // hands out back with either the rows or the error.
    out = budgets_.ListAfter(ctx, f, after_id, limit);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<model::Budget> RecordService::CreateBudget(const Context& ctx, const model::Budget& b,
                                                  std::vector<MemberFault>& faults) {
  Result<model::Budget> out;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    // Each run reports afresh: a lost group's write runs again.
    faults.clear();
    Status failed;
    CheckReferences(ctx, b.department_id, b.gl_account_id, faults, failed);
    if (!failed) return failed;
    // Stops before the store sees the row, so the caller learns which member is wrong and not just
    // that a constraint failed.
    if (!faults.empty())
      return Fail(ErrorKind::kInvalid, "the budget names records that do not exist");
    // The id in b is not passed on; the stored budget in out carries the one that counts.
    const model::CreateBudgetRequest req{
        .fiscal_year = b.fiscal_year,
        .fiscal_period = b.fiscal_period,
        .version = b.version,
        .department_id = b.department_id,
        .gl_account_id = b.gl_account_id,
        .amount = b.amount,
        .currency = b.currency,
        .notes = b.notes,
        .created_by = b.created_by,
    };
    out = budgets_.Create(ctx, req);
    // Both references were found just above in this transaction, so a constraint failure is
    // reported as a key already taken.
    if (!out) return std::unexpected(AsConflict(out.error(), std::string(kBudgetKeyExists)));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<model::Budget> RecordService::ChangeBudget(const Context& ctx, int64_t id, Condition& cond,
                                                  const Edit<model::Budget>& edit,
                                                  std::vector<MemberFault>& faults) {
  Result<model::Budget> out;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    // Each run reports afresh: a lost group's write runs again.
    faults.clear();
    auto cur = GetBudget(ctx, id);
    if (!cur) return std::unexpected(cur.error());
    if (!ConditionHolds(cond, model::ETagOf(*cur))) return Changed(BudgetName(id));
    auto next = edit(*cur);
    if (!next) return std::unexpected(next.error());
    // Ties the replacement to the budget whose ETag was checked, whatever id the edit left in the
    // record.
    next->id = id;
    Status failed;
    // Runs on the edited record, and also when the edit left both ids alone.
    CheckReferences(ctx, next->department_id, next->gl_account_id, faults, failed);
    if (!failed) return failed;
    if (!faults.empty())
      return Fail(ErrorKind::kInvalid, "the budget names records that do not exist");
    // An edit may change the year, period, version, department or account and so run into another
    // budget's key. That is a conflict, as it is on creation.
    if (auto n = budgets_.Replace(ctx, *next); !n) {
      return std::unexpected(AsConflict(n.error(), std::string(kBudgetKeyExists)));
    }
    // The answer is the row as stored, not the edited copy, so an ETag taken of it fits the next
    // change.
    out = budgets_.Get(ctx, id);
    return out ? Status{} : Status(std::unexpected(out.error()));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// The condition is tested in the delete's own transaction. A budget already gone gives "not found"
// before any tag is compared.
Status RecordService::DeleteBudget(const Context& ctx, int64_t id, Condition& cond) {
  return db_.WriteTransaction(ctx, [&]() -> Status {
    auto cur = GetBudget(ctx, id);
    if (!cur) return std::unexpected(cur.error());
    if (!ConditionHolds(cond, model::ETagOf(*cur))) return Changed(BudgetName(id));
    return budgets_.Delete(ctx, id);
  });
}

// ---------------------------------------------------------------------------------------------
// Actuals

Result<model::Actual> RecordService::GetActual(const Context& ctx, int64_t id) {
  return Named(actuals_.Get(ctx, id), ActualName(id));
}

Result<std::vector<model::Actual>> RecordService::ListActuals(const Context& ctx,
                                                              const database::RecordFilter& f,
                                                              int64_t after_id, int64_t limit) {
  Result<std::vector<model::Actual>> out;
  // Checking the codes and reading the page share one snapshot, so a department cannot vanish
  // between the two. As with budgets, a failed list travels in out.
  auto st = db_.ReadSnapshot(ctx, [&]() -> Status {
    if (auto c = CheckCodes(ctx, f.dept_code, f.gl_code); !c) return c;
    out = actuals_.ListAfter(ctx, f, after_id, limit);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<model::Actual> RecordService::IngestActual(const Context& ctx,
                                                  const model::IngestActualsRequest& req,
                                                  bool& created, std::vector<MemberFault>& faults) {
  Result<model::Actual> out;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    // Each run reports afresh: a lost group's write runs again.
    faults.clear();
    auto dept = reference_.GetDepartment(ctx, req.dept_code);
    // Only "not found" is the request's fault and becomes an entry in faults; any other error ends
    // the run. Both codes are looked up before the refusal, so a request with two wrong codes
    // hears of both at once.
    if (!dept && !dept.error().IsNotFound()) return std::unexpected(dept.error());
    if (!dept) faults.push_back({"dept_code", "no department has this code"});
    auto gl = reference_.GetGLAccount(ctx, req.gl_code);
    if (!gl && !gl.error().IsNotFound()) return std::unexpected(gl.error());
    if (!gl) faults.push_back({"gl_code", "no GL account has this code"});
    if (!faults.empty())
      return Fail(ErrorKind::kInvalid, "the actual names records that do not exist");
    // An actual with the same key is updated and not refused, and `created` tells which of the two
    // happened. It is left untouched if a check above fails.
    out = actuals_.Upsert(ctx, req, created);
    return out ? Status{} : Status(std::unexpected(out.error()));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status RecordService::DeleteActual(const Context& ctx, int64_t id, Condition& cond) {
  return db_.WriteTransaction(ctx, [&]() -> Status {
    auto cur = GetActual(ctx, id);
    if (!cur) return std::unexpected(cur.error());
    if (!ConditionHolds(cond, model::ETagOf(*cur))) return Changed(ActualName(id));
    auto n = actuals_.Delete(ctx, id);
    // The value of a successful delete is not needed, so only the error is passed on.
    if (!n) return std::unexpected(n.error());
    return {};
  });
}

// ---------------------------------------------------------------------------------------------
// Imports

namespace {

// The codes of every department and GL account, read in the import's own transaction.
struct Codes {
  // std::less<> lets a set be searched with a string_view or other string-like key without
  // building a std::string for it.
  std::set<std::string, std::less<>> departments, gl_accounts;
};

// Two lists serve the whole import, however many lines it has, in place of two look-ups for each
// line. Reading them in the import's transaction keeps them true until its writes are done.
Result<Codes> ReadCodes(const Context& ctx, database::ReferenceRepo& reference) {
  Codes c;
  auto depts = reference.ListDepartments(ctx);
  if (!depts) return std::unexpected(depts.error());
  for (const auto& d : *depts) c.departments.insert(d.code);
  auto gls = reference.ListGLAccounts(ctx);
  if (!gls) return std::unexpected(gls.error());
  for (const auto& g : *gls) c.gl_accounts.insert(g.code);
  return c;
}

// Goes through all lines without stopping, so the caller gets the full list of faults. The index
// counts from 0, and a line with both codes unknown adds two faults with the same index.
template <class Line>
void CheckLineCodes(const Codes& codes, const std::vector<Line>& lines,
                    std::vector<RecordService::LineFault>& faults) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!codes.departments.contains(lines[i].dept_code))
      faults.push_back({i, "dept_code", "no department has this code"});
    if (!codes.gl_accounts.contains(lines[i].gl_code))
      faults.push_back({i, "gl_code", "no GL account has this code"});
  }
}

constexpr std::string_view kImportNamesMissing = "the import names records that do not exist";

}  // namespace

// Stores all lines or none. One unknown code refuses the import before the first write, and an
// error at a later line fails the transaction that holds the earlier ones.
Result<model::ImportCounts> RecordService::ImportActuals(
    const Context& ctx, const std::vector<model::IngestActualsRequest>& lines,
    std::vector<LineFault>& faults) {
  model::ImportCounts counts;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    // Each run counts afresh: a lost group's write runs again.
    faults.clear();
    counts = {};
    auto codes = ReadCodes(ctx, reference_);
    if (!codes) return std::unexpected(codes.error());
    CheckLineCodes(*codes, lines, faults);
    if (!faults.empty()) return Fail(ErrorKind::kInvalid, std::string(kImportNamesMissing));
    for (const auto& line : lines) {
      bool created = false;
      auto stored = actuals_.Upsert(ctx, line, created);
      if (!stored) return std::unexpected(stored.error());
      ++counts.imported;
      // Each line counts once in imported and once in either created or updated: three lines of
      // which two are new give 3, 2 and 1.
      ++(created ? counts.created : counts.updated);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return counts;
}

// The same steps as for actuals, but here Put itself returns whether the budget is new. A line
// whose key exists counts as an update, not as a conflict.
Result<model::ImportCounts> RecordService::ImportBudgets(
    const Context& ctx, const std::vector<model::ImportBudgetLine>& lines,
    std::vector<LineFault>& faults) {
  model::ImportCounts counts;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    faults.clear();
    counts = {};
    auto codes = ReadCodes(ctx, reference_);
    if (!codes) return std::unexpected(codes.error());
    CheckLineCodes(*codes, lines, faults);
    if (!faults.empty()) return Fail(ErrorKind::kInvalid, std::string(kImportNamesMissing));
    for (const auto& line : lines) {
      auto created = budgets_.Put(ctx, line);
      if (!created) return std::unexpected(created.error());
      ++counts.imported;
      ++(*created ? counts.created : counts.updated);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return counts;
}

// The code check of an import without its writes. Unknown codes do not make it fail: the status is
// an error only if reading fails, so after a success the caller must still look at faults.
template <class Line>
Status FindMissing(database::DB& db, database::ReferenceRepo& reference, const Context& ctx,
                   const std::vector<Line>& lines, std::vector<RecordService::LineFault>& faults) {
  return db.ReadSnapshot(ctx, [&]() -> Status {
    faults.clear();
    auto codes = ReadCodes(ctx, reference);
    if (!codes) return std::unexpected(codes.error());
    CheckLineCodes(*codes, lines, faults);
    return {};
  });
}

Status RecordService::FindMissingCodes(const Context& ctx,
                                       const std::vector<model::IngestActualsRequest>& lines,
                                       std::vector<LineFault>& faults) {
  return FindMissing(db_, reference_, ctx, lines, faults);
}

Status RecordService::FindMissingCodes(const Context& ctx,
                                       const std::vector<model::ImportBudgetLine>& lines,
                                       std::vector<LineFault>& faults) {
  return FindMissing(db_, reference_, ctx, lines, faults);
}

// ---------------------------------------------------------------------------------------------
// Reports

Result<model::ConvertedReport> RecordService::Report(const Context& ctx, const RangeFilter& f,
                                                     bool by_child,
                                                     std::vector<MissingRate>& missing) {
  // These are filled by the snapshot and used after it. part_of maps a department's code to the
  // code of the part it counts in; when it is unset, the figures need no further choosing or
  // grouping.
  std::vector<model::RangeFigure> figures;
  std::optional<std::unordered_map<std::string, std::string>> part_of;
  std::optional<Conversion> rates;
  auto st = db_.ReadSnapshot(ctx, [&]() -> Status {
    part_of.reset();
    rates.emplace(reporting_);
    // After this check a dept_code that is not empty names an existing department, so node stays 0
    // only when all departments are wanted.
    if (auto c = CheckCodes(ctx, f.dept_code, {}); !c) return c;
    auto links = tree_.Links(ctx);
    if (!links) return std::unexpected(links.error());
    int64_t node = 0;
    std::unordered_map<int64_t, const database::TreeLink*> by_id;
    for (const auto& l : *links) {
      by_id.emplace(l.id, &l);
      if (l.code == f.dept_code) node = l.id;
    }
    std::vector<int64_t> chosen;
    if (node != 0) {
      chosen = database::Subtree(*links, node);
    } else {
      for (const auto& l : *links) chosen.push_back(l.id);
    }
    // One department alone is read by the store's filter; a subtree or the parts of by=child
    // from every department's figures.
    RangeFilter read = f;
    // Three cases. A single department without by=child keeps its code in the filter and needs no
    // map. A department with others below it, or any by=child, is read without the code and chosen
    // through part_of. All departments without by=child need neither, since every figure counts as
    // it is.
    if (by_child || chosen.size() > 1) {
      read.dept_code.clear();
      if (by_child || node != 0) part_of.emplace();
    }
    if (part_of) {
      for (int64_t id : chosen) {
        const database::TreeLink* at = by_id[id];
        // With by=child, up from each department until the parent is the node (or, without
        // one, a root); bounded by the number of departments, whatever is stored.
        for (size_t i = 0; by_child && id != node && i <= links->size() && at->parent_id != node &&
                           at->parent_id != 0;
             ++i) {
          auto up = by_id.find(at->parent_id);
          if (up == by_id.end()) break;
          at = up->second;
        }
        // Keyed by code, not id, with exactly the chosen departments as keys. Without by=child no
        // climb is made, so each department maps to itself and the map only marks the subtree.
        part_of->emplace(by_id[id]->code, at->code);
      }
    }
    // Uses `read`, whose department may have been cleared; year, periods and version are the
    // caller's.
    auto listed = budgets_.ListRange(ctx, read.fiscal_year, read.from_period, read.to_period,
                                     read.dept_code, read.version);
    if (!listed) return std::unexpected(listed.error());
    figures = std::move(*listed);
    return rates_.ForYears(ctx, f.fiscal_year, f.fiscal_year,
                           [&](std::string_view c, int64_t y, int64_t p, Decimal rate) {
                             rates->SetRate(c, y, p, rate);
                           });
  });
  if (!st) return std::unexpected(st.error());
  // Gets f and not `read`, so the report is built from the filter as asked. The amounts are
  // converted here, which is why the missing rates can be asked for only afterwards: the
  // half-converted report is then dropped and the missing pairs are handed over.
  auto report = BuildConvertedReport(f, figures, part_of ? &*part_of : nullptr, *rates);
  if (rates->AnyMissing()) {
    missing = rates->Missing();
    return Fail(ErrorKind::kInvalid, MissingRatesDetail(missing.size()));
  }
  return report;
}

namespace {

constexpr std::string_view kOwnRate = "must be 1: the reporting currency's own rate is 1";

// With DKK as the reporting currency, a DKK rate of 1 passes and any other is refused. The
// comparison is of exact decimals, so there is no tolerance.
bool OwnRateIsWrong(const database::RateInput& in, std::string_view reporting) {
  return in.currency == reporting && in.rate != Decimal::FromInt(1);
}

}  // namespace

// The test of the own rate needs only the request and the service's currency, so it comes before
// the store is touched. `created` is then set by the store and keeps its old value on a refusal
// here.
Result<model::Rate> RecordService::PutRate(const Context& ctx, const database::RateInput& in,
                                           bool& created, std::vector<MemberFault>& faults) {
  if (OwnRateIsWrong(in, reporting_)) {
    faults.push_back({"rate", std::string(kOwnRate)});
    return Fail(ErrorKind::kInvalid, "rate " + std::string(kOwnRate));
  }
  return rates_.Put(ctx, in, created);
}

Result<model::ImportCounts> RecordService::ImportRates(
    const Context& ctx, const std::vector<database::RateInput>& lines,
    std::vector<LineFault>& faults) {
  // All lines are tested before the import, so each wrong own rate is listed with its index.
  // faults must come in empty, as anything already in it would refuse the import.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (OwnRateIsWrong(lines[i], reporting_)) faults.push_back({i, "rate", std::string(kOwnRate)});
  }
  if (!faults.empty()) return Fail(ErrorKind::kInvalid, "rate " + std::string(kOwnRate));
  size_t bad = 0;
  auto counts = rates_.Import(ctx, lines, bad);
  // `bad` is where Import leaves the index of the line it stopped at. A closed period is turned
  // into a fault of that line's fiscal_period; the test against the size keeps the index within
  // the lines. Other errors are returned as they came.
  if (!counts && counts.error().IsClosed() && bad < lines.size()) {
    faults.push_back({bad, "fiscal_period", counts.error().message});
    return Fail(ErrorKind::kInvalid, counts.error().message);
  }
  return counts;
}

Result<std::vector<model::Rate>> RecordService::ListRates(const Context& ctx,
                                                          const database::RateFilter& f) {
  return rates_.List(ctx, f);
}

Result<model::ConvertedReport> RecordService::AnnotatedReport(const Context& ctx,
                                                              const RangeFilter& f, bool by_child,
                                                              std::vector<MissingRate>& missing) {
  // Report opens its own snapshot within this one. The outer one is there so that figures,
  // approval and comments all belong to the same moment.
  Result<model::ConvertedReport> out;
  auto st = db_.ReadSnapshot(ctx, [&]() -> Status {
    missing.clear();
    out = Report(ctx, f, by_child, missing);
    // Report's failure stays in out, with `missing` filled where rates lack, and is returned at
    // the end; the callback has nothing more to do.
    if (!out) return {};
    auto approval = approvals_.Get(ctx, f.fiscal_year, f.version);
    if (!approval) return std::unexpected(approval.error());
    out->approval = approval->state;
    // No department is set, so the comments of all departments for this year, version and period
    // range are read once and then matched to the lines.
    database::CommentFilter which;
    which.year = f.fiscal_year;
    which.from = f.from_period;
    which.to = f.to_period;
    which.version = f.version;
    auto comments = comments_.List(ctx, which);
    if (!comments) return std::unexpected(comments.error());
    std::map<std::pair<std::string, std::string>, std::vector<model::Comment>> by_line;
    for (model::Comment& c : *comments) {
      // The key is copied out before the comment is moved on the next line; building it afterwards
      // would read strings already moved from.
      auto key = std::pair(c.department, c.gl_code);
      by_line[std::move(key)].push_back(std::move(c));
    }
    for (model::ReportLine& l : out->lines) {
      // A line gets the comments of exactly its own department and GL code. A comment whose pair
      // is on no line does not appear in the report.
      auto it = by_line.find(std::pair(l.department, l.gl_code));
      // Copied and not moved, so that two lines with the same pair would both get the comments.
      l.comments = it == by_line.end() ? std::vector<model::Comment>{} : it->second;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// ---------------------------------------------------------------------------------------------
// The trail, periods and deletes of a selection

Result<std::vector<model::AuditEntry>> RecordService::ListAudit(const Context& ctx,
                                                                const database::AuditFilter& f,
                                                                int64_t after_seq, int64_t limit) {
  return audit_.ListAfter(ctx, f, after_seq, limit);
}

Result<std::vector<model::AuditEntry>> RecordService::BudgetHistory(const Context& ctx, int64_t id,
                                                                    int64_t after_seq,
                                                                    int64_t limit) {
  Result<std::vector<model::AuditEntry>> out;
  auto st = db_.ReadSnapshot(ctx, [&]() -> Status {
    database::AuditFilter f;
    // The trail keeps keys as text, so the id is looked up as "7" and not as a number.
    f.entity = "budget";
    f.entity_key = std::to_string(id);
    out = audit_.ListAfter(ctx, f, after_seq, limit);
    if (!out) return {};
    // A deleted budget keeps its history; one that never was has none.
    if (out->empty() && after_seq == 0) {
      auto b = GetBudget(ctx, id);
      if (!b) out = std::unexpected(b.error());
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<model::Period>> RecordService::ListPeriods(const Context& ctx, int64_t year) {
  return periods_.List(ctx, year);
}

// Closing and reopening are the same call with the flag turned, so both pass their reason on to
// the periods store.
Result<model::Period> RecordService::ClosePeriod(const Context& ctx, int64_t year, int64_t period,
                                                 std::string_view reason) {
  return periods_.SetClosed(ctx, year, period, true, reason);
}

Result<model::Period> RecordService::ReopenPeriod(const Context& ctx, int64_t year, int64_t period,
                                                  std::string_view reason) {
  return periods_.SetClosed(ctx, year, period, false, reason);
}

Result<std::vector<model::Approval>> RecordService::ListApprovals(const Context& ctx,
                                                                  int64_t year) {
  return approvals_.List(ctx, year);
}

// No rule is applied here: whether the step is allowed from the version's present state is left to
// the approvals store.
Result<model::Approval> RecordService::MoveApproval(const Context& ctx, int64_t year,
                                                    std::string_view version,
                                                    database::ApprovalStep step,
                                                    std::string_view reason) {
  return approvals_.Move(ctx, year, version, step, reason);
}

Result<std::vector<model::Comment>> RecordService::ListComments(const Context& ctx,
                                                                const database::CommentFilter& f,
                                                                int64_t after_id, int64_t limit) {
  return comments_.ListAfter(ctx, f, after_id, limit);
}

Result<model::Comment> RecordService::GetComment(const Context& ctx, int64_t id) {
  return Named(comments_.Get(ctx, id), CommentName(id));
}

Result<model::Comment> RecordService::CreateComment(const Context& ctx, const model::Comment& c,
                                                    std::vector<MemberFault>& faults) {
  Result<model::Comment> out;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    faults.clear();
    auto d = reference_.GetDepartment(ctx, c.department);
    // A code that does not exist is a fault of the request's member, kind invalid, and not a "not
    // found" of the comment itself. Both codes are looked up before the refusal.
    if (!d && !d.error().IsNotFound()) return std::unexpected(d.error());
    if (!d) faults.push_back({"department", DepartmentName(c.department) + " does not exist"});
    auto g = reference_.GetGLAccount(ctx, c.gl_code);
    if (!g && !g.error().IsNotFound()) return std::unexpected(g.error());
    if (!g) faults.push_back({"gl_code", GLAccountName(c.gl_code) + " does not exist"});
    if (!faults.empty()) return Fail(ErrorKind::kInvalid, "invalid comment");
    out = comments_.Create(ctx, c);
    return out ? Status{} : Status(std::unexpected(out.error()));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

namespace {

// Whether the request may change this comment: its author may, and an admin.
Status MayChange(const Context& ctx, const model::Comment& c, Condition& cond) {
  // The right to change comes before the ETag. Someone who is neither the author nor an admin gets
  // "forbidden" whatever tag was sent, and cond.current is not filled.
  if (!ctx.IsAdmin() && ctx.Actor() != c.author) {
    return Fail(ErrorKind::kForbidden, CommentName(c.id) + " is " + c.author +
                                           "'s: only its author or an admin may change it");
  }
  if (!ConditionHolds(cond, model::ETagOf(c))) return Changed(CommentName(c.id));
  return {};
}

}  // namespace

Result<model::Comment> RecordService::ChangeComment(const Context& ctx, int64_t id, Condition& cond,
                                                    std::string_view text) {
  // The check is handed to the store as a callback, so it is made on the comment the store has
  // read and not on an earlier copy. cond is captured by reference, so the present tag reaches the
  // caller when the condition fails.
  return Named(comments_.SetText(ctx, id, text,
                                 [&](const model::Comment& c) { return MayChange(ctx, c, cond); }),
               CommentName(id));
}

Status RecordService::DeleteComment(const Context& ctx, int64_t id, Condition& cond) {
  // Uses the same check as a change of text, so the rules for both stay in MayChange.
  auto st =
      comments_.Delete(ctx, id, [&](const model::Comment& c) { return MayChange(ctx, c, cond); });
  if (!st && st.error().IsNotFound()) {
    return Fail(ErrorKind::kNotFound, CommentName(id) + " does not exist");
  }
  return st;
}

// Deletes every budget the filter selects, with no ETag condition. The department's code is
// checked in the same transaction, so a mistyped code is answered with "not found" and not with a
// successful delete of nothing.
Result<int64_t> RecordService::DeleteBudgets(const Context& ctx, const database::ExportFilter& f) {
  Result<int64_t> out;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    if (auto c = CheckCodes(ctx, f.dept_code, {}); !c) return c;
    out = budgets_.DeleteWhere(ctx, f);
    return out ? Status{} : Status(std::unexpected(out.error()));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<int64_t> RecordService::DeleteActuals(const Context& ctx, const database::ExportFilter& f) {
  Result<int64_t> out;
  auto st = db_.WriteTransaction(ctx, [&]() -> Status {
    // An empty dept_code passes this check, and the selection then rests on the filter's other
    // members.
    if (auto c = CheckCodes(ctx, f.dept_code, {}); !c) return c;
    out = actuals_.DeleteWhere(ctx, f);
    return out ? Status{} : Status(std::unexpected(out.error()));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace ledvar::service
