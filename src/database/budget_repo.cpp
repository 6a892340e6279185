/*
 * Reads and writes budget rows over one database handle. A write runs in a transaction and follows
 * one order: it takes the audit hold, reads the row as it stands, checks that period and version
 * may change, executes the statement, reads the row back where one remains, and records before and
 * after in the audit trail. Put alone opens no transaction of its own and relies on its caller's.
 * The listings pair a fixed SQL text with a Scan whose targets must follow the column order of
 * that text, so the two have to be changed together.
 */
#include "database/budget_repo.h"

#include <functional>
#include <string>
#include <utility>

#include "database/code_lookup.h"

namespace ledvar::database {
namespace {

// The nine columns that both inserts below share, so a single creation and an import bind the same
// values in the same order. The text stops after VALUES so that each user can append its own tail,
// RETURNING or ON CONFLICT.
#define LEDVAR_INSERT_BUDGET                                                                 \
  "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, " \
  "amount, currency, notes, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
// Used by Create. It has no ON CONFLICT clause, so a duplicate key comes back as an error instead
// of turning into an update as it does in Put.
constexpr std::string_view kInsertBudget = LEDVAR_INSERT_BUDGET " RETURNING id";
// A key that another transaction stores meanwhile is no failure: it is then updated. In
// SQLite no other writer runs between the lookup and the insert.
constexpr DialectSql kInsertNewBudget{
    .sqlite = LEDVAR_INSERT_BUDGET,
    .postgres = LEDVAR_INSERT_BUDGET
    " ON CONFLICT (fiscal_year, fiscal_period, version, department_id, gl_account_id) "
    "DO NOTHING RETURNING id",
};
#undef LEDVAR_INSERT_BUDGET

// ReadBudget scans these twelve columns by position; a column added here needs its target at the
// same place there.
constexpr std::string_view kBudgetByID =
    "SELECT id, fiscal_year, fiscal_period, version, department_id, gl_account_id, amount, "
    "currency, notes, created_by, created_at, updated_at FROM budgets WHERE id = ?";

// Timestamps are whole seconds in both stores.
constexpr DialectSql kUpdateBudget{
    .sqlite =
        "UPDATE budgets SET amount = ?, notes = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
    .postgres =
        "UPDATE budgets SET amount = ?, notes = ?, "
        "updated_at = date_trunc('second', statement_timestamp()) WHERE id = ?",
};

// The five columns are the same key that the ON CONFLICT clause above names, so at most one row
// matches.
constexpr std::string_view kBudgetIDByKey =
    "SELECT id FROM budgets WHERE fiscal_year = ? AND fiscal_period = ? AND version = ? AND "
    "department_id = ? AND gl_account_id = ?";

// Used by Put for a key that exists: the key columns, created_by and created_at are not in the SET
// list and so survive an import. In PostgreSQL statement_timestamp() is the time of this
// statement, whereas now() would give every row of a long import the time its transaction began.
constexpr DialectSql kReplaceBudget{
    .sqlite =
        "UPDATE budgets SET amount = ?, currency = ?, notes = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
    .postgres =
        "UPDATE budgets SET amount = ?, currency = ?, notes = ?, "
        "updated_at = date_trunc('second', statement_timestamp()) WHERE id = ?",
};

// One statement per filter combination rather than "(? = '' OR d.code = ?)": the optional
// form hides the department code from the planner, which then scans every budget of the
// period instead of using the unique indexes on the department code and the budget key.
#define LEDVAR_BUDGET_ROWS                                                                     \
  "SELECT g.code, g.description, g.type, g.favour_high, b.amount, b.currency, "                \
  "b.department_id, b.gl_account_id, d.code FROM budgets b "                                   \
  "JOIN departments d ON d.id = b.department_id JOIN gl_accounts g ON g.id = b.gl_account_id " \
  "WHERE b.fiscal_year = ? AND b.fiscal_period = ?"

// The four variants share the first two parameters, year and period. List must choose the variant
// whose further placeholders match the values it binds.
constexpr std::string_view kListAll = LEDVAR_BUDGET_ROWS " ORDER BY g.code";
constexpr std::string_view kListDept = LEDVAR_BUDGET_ROWS " AND d.code = ? ORDER BY g.code";
constexpr std::string_view kListVersion = LEDVAR_BUDGET_ROWS " AND b.version = ? ORDER BY g.code";
// Department comes before version here, and List binds them in that order. Both are text, so
// swapping them would raise no error and simply match nothing.
constexpr std::string_view kListDeptVersion =
    LEDVAR_BUDGET_ROWS " AND d.code = ? AND b.version = ? ORDER BY g.code";

#undef LEDVAR_BUDGET_ROWS

// Budgets and actuals in one statement, so that both come from one snapshot: a write
// between two reads must not show in one half of the report only. Budgets sort before
// actuals within a department and GL account, and each kind in period order.
#define LEDVAR_RANGE_BUDGETS                                                                 \
  "SELECT g.code, d.code, 0, b.fiscal_period, b.amount, b.currency, g.description, g.type, " \
  "g.favour_high FROM budgets b JOIN departments d ON d.id = b.department_id "               \
  "JOIN gl_accounts g ON g.id = b.gl_account_id "                                            \
  "WHERE b.fiscal_year = ?1 AND b.fiscal_period BETWEEN ?2 AND ?3 AND (?4 = '' OR d.code = ?4)"
// The literal 1 in the third column marks an actual, against 0 for a budget, and ends up in
// is_actual. ORDER BY goes by column position and applies to the whole union: GL code, department
// code, budget or actual, period. Numbered parameters let both halves reuse the same bound values.
#define LEDVAR_RANGE_ACTUALS                                                                    \
  " UNION ALL "                                                                                 \
  "SELECT g.code, d.code, 1, a.fiscal_period, a.amount, a.currency, g.description, g.type, "    \
  "g.favour_high FROM actuals a JOIN departments d ON d.id = a.department_id "                  \
  "JOIN gl_accounts g ON g.id = a.gl_account_id "                                               \
  "WHERE a.fiscal_year = ?1 AND a.fiscal_period BETWEEN ?2 AND ?3 AND (?4 = '' OR d.code = ?4)" \
  " ORDER BY 1, 2, 3, 4"

// Takes four parameters; kRangeVersion takes a fifth.
constexpr std::string_view kRangeAllVersions = LEDVAR_RANGE_BUDGETS LEDVAR_RANGE_ACTUALS;
// The version condition fits between the two macros because the budget half ends inside its WHERE
// clause. It narrows the budgets alone: the actuals of the range are listed whichever version is
// asked for.
constexpr std::string_view kRangeVersion =
    LEDVAR_RANGE_BUDGETS " AND b.version = ?5" LEDVAR_RANGE_ACTUALS;

#undef LEDVAR_RANGE_BUDGETS
#undef LEDVAR_RANGE_ACTUALS

// Period 0, an empty department code and an empty version select all. Within one period,
// department and GL account the versions and then the ids keep the order stable.
constexpr std::string_view kExportBudgets =
    "SELECT b.id, b.fiscal_year, b.fiscal_period, b.version, b.department_id, d.code, "
    "b.gl_account_id, g.code, b.amount, b.currency, b.notes, b.created_by, b.created_at, "
    "b.updated_at FROM budgets b JOIN departments d ON d.id = b.department_id "
    "JOIN gl_accounts g ON g.id = b.gl_account_id "
    "WHERE b.fiscal_year = ?1 AND (?2 = 0 OR b.fiscal_period = ?2) "
    "AND (?3 = '' OR d.code = ?3) AND (?4 = '' OR b.version = ?4) "
    "ORDER BY b.fiscal_period, d.code, g.code, b.version, b.id";

// Pages by id rather than by offset, so rows deleted from earlier pages do not shift later ones.
// With ids 3, 7 and 9, after_id 3 and limit 1 give row 7, and the next call passes 7. Conditions
// whose parameter is 0 or empty drop out; the others apply together, so an exact period and a
// from/to range must both hold.
constexpr std::string_view kBudgetsAfter =
    "SELECT b.id, b.fiscal_year, b.fiscal_period, b.version, b.department_id, b.gl_account_id, "
    "b.amount, b.currency, b.notes, b.created_by, b.created_at, b.updated_at FROM budgets b "
    "JOIN departments d ON d.id = b.department_id JOIN gl_accounts g ON g.id = b.gl_account_id "
    "WHERE b.id > ?1 AND (?2 = 0 OR b.fiscal_year = ?2) AND (?3 = 0 OR b.fiscal_period = ?3) "
    "AND (?4 = 0 OR b.fiscal_period >= ?4) AND (?5 = 0 OR b.fiscal_period <= ?5) "
    "AND (?6 = '' OR b.version = ?6) AND (?7 = '' OR d.code = ?7) AND (?8 = '' OR g.code = ?8) "
    "AND (?9 = '' OR g.type = ?9) ORDER BY b.id LIMIT ?10";

// Unlike kReplaceBudget this also sets the five key columns, so a row can move to another period,
// version, department or account while keeping its id. created_by and created_at are left out on
// purpose of the SET list, and the id is bound last.
constexpr DialectSql kReplaceWholeBudget{
    .sqlite =
        "UPDATE budgets SET fiscal_year = ?, fiscal_period = ?, version = ?, department_id = ?, "
        "gl_account_id = ?, amount = ?, currency = ?, notes = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
    .postgres =
        "UPDATE budgets SET fiscal_year = ?, fiscal_period = ?, version = ?, department_id = ?, "
        "gl_account_id = ?, amount = ?, currency = ?, notes = ?, "
        "updated_at = date_trunc('second', statement_timestamp()) WHERE id = ?",
};

// Supplies the before and after states for the audit entries as well as the results returned to
// callers. The error is passed on without a prefix so that callers can test it with IsNotFound()
// and add their own text.
Result<model::Budget> ReadBudget(DB& db, const Context& ctx, int64_t id) {
  model::Budget b;
  if (auto st = db.QueryRow(ctx, kBudgetByID, {id}, b.id, b.fiscal_year, b.fiscal_period, b.version,
                            b.department_id, b.gl_account_id, b.amount, b.currency, b.notes,
                            b.created_by, b.created_at, b.updated_at);
      !st) {
    return std::unexpected(st.error());
  }
  return b;
}

}  // namespace

// The period is checked first, so a row that is both in a closed period and of an approved version
// is refused for the period. Callers return this status without a prefix, which leaves the refusal
// text as the period or approval check worded it. It must run inside the write transaction, before
// the statement that changes the row.
Status BudgetRepo::CheckWritable(const Context& ctx, int64_t year, int64_t period,
                                 std::string_view version) {
  if (auto st = periods_.CheckOpen(ctx, year, period); !st) return st;
  return approvals_.CheckEditable(ctx, year, version);
}

// The result is held outside the write so that it outlives the lambda; it is returned only once
// the write as a whole has succeeded.
Result<model::Budget> BudgetRepo::Create(const Context& ctx,
                                         const model::CreateBudgetRequest& req) {
  Result<model::Budget> b;
  // The insert and its read-back as one write; a failed read-back leaves the row stored.
  auto written = db_.Write(ctx, "create budget: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("create budget: ", h.error());
    if (auto st = CheckWritable(ctx, req.fiscal_year, req.fiscal_period, req.version); !st)
      return st;
    // Filled by the insert's RETURNING clause, then used for the read-back and as the key of the
    // audit entry.
    int64_t id = 0;
    if (auto st =
            db_.QueryRow(ctx, kInsertBudget,
                         {req.fiscal_year, req.fiscal_period, req.version, req.department_id,
                          req.gl_account_id, req.amount, req.currency, req.notes, req.created_by},
                         id);
        !st) {
      return Wrap("create budget: ", st.error());
    }
    // Reading the row back picks up what the store itself fills in, such as the id and the
    // timestamps, so the caller and the audit entry see the stored row rather than the request.
    b = ReadBudget(db_, ctx, id);
    // No row without its entry: a row that cannot be read back is not kept.
    if (!b) return Wrap("fetch created budget: ", b.error());
    // nullopt as the before state marks a creation: the entry then carries "null" there, and the
    // check for an unchanged row cannot suppress it.
    if (auto st = RecordChange<model::Budget>(audit_, ctx, "create", "budget", std::to_string(id),
                                              std::nullopt, *b, req.created_by);
        !st) {
      return Wrap("create budget: ", st.error());
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return b;
}

// Picks one of four statements by which filters are empty. Department "OPS" with an empty version
// runs kListDept with three values; adding version "original" runs kListDeptVersion with four.
Result<std::vector<model::BudgetRow>> BudgetRepo::List(const Context& ctx, int64_t year,
                                                       int64_t period, std::string_view dept_code,
                                                       std::string_view version) {
  auto rows = [&] {
    if (dept_code.empty() && version.empty()) return db_.Query(ctx, kListAll, {year, period});
    if (version.empty()) return db_.Query(ctx, kListDept, {year, period, dept_code});
    if (dept_code.empty()) return db_.Query(ctx, kListVersion, {year, period, version});
    return db_.Query(ctx, kListDeptVersion, {year, period, dept_code, version});
  }();
  if (!rows) return Wrap("list budgets: ", rows.error());
  std::vector<model::BudgetRow> out;
  // A department's rows, one per GL account, without growing the vector on the way.
  out.reserve(64);
  while (rows->Next()) {
    model::BudgetRow& r = out.emplace_back();
    if (auto st = rows->Scan(r.gl_code, r.gl_description, r.gl_type, r.favour_high, r.amount,
                             r.currency, r.department_id, r.gl_account_id, r.department_code);
        !st) {
      return std::unexpected(st.error());
    }
  }
  // Next() returns false at the end of the rows and also when reading breaks off, so without this
  // check a partial list would pass for a complete one.
  if (auto st = rows->Status(); !st) return std::unexpected(st.error());
  return out;
}

// from and to are both inclusive, so 1 and 3 cover three periods. A from above to matches nothing
// and gives an empty list, not an error.
Result<std::vector<model::RangeFigure>> BudgetRepo::ListRange(const Context& ctx, int64_t year,
                                                              int64_t from, int64_t to,
                                                              std::string_view dept_code,
                                                              std::string_view version) {
  auto rows = version.empty() ? db_.Query(ctx, kRangeAllVersions, {year, from, to, dept_code})
                              : db_.Query(ctx, kRangeVersion, {year, from, to, dept_code, version});
  if (!rows) return Wrap("list range: ", rows.error());
  std::vector<model::RangeFigure> out;
  while (rows->Next()) {
    model::RangeFigure& f = out.emplace_back();
    // is_actual takes the 0 or 1 that the statement writes as its third column; it is the one
    // member that tells which table a figure came from.
    if (auto st = rows->Scan(f.gl_code, f.dept_code, f.is_actual, f.fiscal_period, f.amount,
                             f.currency, f.gl_description, f.gl_type, f.favour_high);
        !st) {
      return std::unexpected(st.error());
    }
  }
  if (auto st = rows->Status(); !st) return std::unexpected(st.error());
  return out;
}

// The rows move into the cursor together with the function that scans one of them, so the
// statement stays open after this returns. Only a failure to start the query is reported here; a
// failure while reading appears in the cursor's Status().
Result<RecordCursor<model::BudgetExport>> BudgetRepo::OpenExport(const Context& ctx,
                                                                 const ExportFilter& f) {
  auto rows = db_.Query(ctx, kExportBudgets, {f.year, f.period, f.dept_code, f.version});
  if (!rows) return Wrap("export budgets: ", rows.error());
  return RecordCursor<model::BudgetExport>(std::move(*rows), [](Rows& r, model::BudgetExport& b) {
    return r.Scan(b.id, b.fiscal_year, b.fiscal_period, b.version, b.department_id, b.dept_code,
                  b.gl_account_id, b.gl_code, b.amount, b.currency, b.notes, b.created_by,
                  b.created_at, b.updated_at);
  });
}

// Drives OpenExport to its end, so both give the same records in the same order.
Status BudgetRepo::Export(const Context& ctx, const ExportFilter& f,
                          const std::function<Status(const model::BudgetExport&)>& each) {
  auto records = OpenExport(ctx, f);
  if (!records) return std::unexpected(records.error());
  // One record is reused for all rows, so `each` must copy whatever it wants to keep beyond its
  // call.
  model::BudgetExport b;
  while (records->Next(b)) {
    if (auto st = each(b); !st) return st;
  }
  return records->Status();
}

// Changes amount and notes only; the currency and the key stay as stored. Since the key cannot
// move, checking the row's period and version once, before the change, is enough.
Result<model::Budget> BudgetRepo::Update(const Context& ctx, int64_t id, double amount,
                                         std::string_view notes, std::string_view changed_by) {
  const std::string prefix = "update budget " + std::to_string(id) + ": ";
  Result<model::Budget> b;
  auto written = db_.Write(ctx, prefix, [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap(prefix, h.error());
    auto before = ReadBudget(db_, ctx, id);
    // Only a not-found result may go on. A missing row has no period or version to check; the
    // UPDATE then matches nothing and the read-back below returns the error, before any entry is
    // recorded.
    if (!before && !before.error().IsNotFound()) return Wrap(prefix, before.error());
    if (before) {
      if (auto st = CheckWritable(ctx, before->fiscal_year, before->fiscal_period, before->version);
          !st)
        return st;
    }
    // The changed-row count is not looked at: the read-back reports a missing id.
    if (auto res = db_.Exec(ctx, db_.Sql(kUpdateBudget), {amount, notes, id}); !res) {
      return Wrap(prefix, res.error());
    }
    b = ReadBudget(db_, ctx, id);
    if (!b) return Wrap("fetch updated budget: ", b.error());
    const auto was = before ? std::optional<model::Budget>(*before) : std::nullopt;
    if (auto st = RecordChange<model::Budget>(audit_, ctx, "update", "budget", std::to_string(id),
                                              was, *b, changed_by);
        !st) {
      return Wrap(prefix, st.error());
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return b;
}

// Reads the row before removing it, because afterwards neither its period and version nor its
// state for the audit entry could be found.
Status BudgetRepo::Delete(const Context& ctx, int64_t id) {
  return db_.Write(ctx, "delete budget: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("delete budget: ", h.error());
    auto before = ReadBudget(db_, ctx, id);
    if (!before && !before.error().IsNotFound()) return Wrap("delete budget: ", before.error());
    if (before) {
      if (auto st = CheckWritable(ctx, before->fiscal_year, before->fiscal_period, before->version);
          !st)
        return st;
    }
    auto res = db_.Exec(ctx, "DELETE FROM budgets WHERE id=?", {id});
    if (!res) return Wrap("delete budget: ", res.error());
    if (res->rows_affected == 0 || !before)
      return Fail(ErrorKind::kNotFound, "budget " + std::to_string(id) + " not found");
    // The before state is the row read above and the after state is none. No claimed user is
    // passed, since the method receives none.
    if (auto st = RecordChange<model::Budget>(audit_, ctx, "delete", "budget", std::to_string(id),
                                              *before, std::nullopt);
        !st) {
      return Wrap("delete budget: ", st.error());
    }
    return {};
  });
}

// Runs inside the write transaction of its caller, which can store many lines in one. Insert and
// update both record their entry under the action "import". The result tells them apart: true for
// a new row, false for a replaced one.
Result<bool> BudgetRepo::Put(const Context& ctx, const model::ImportBudgetLine& line) {
  if (auto h = audit_.Hold(ctx); !h) return Wrap("find budget: ", h.error());
  if (auto st = CheckWritable(ctx, line.fiscal_year, line.fiscal_period, line.version); !st) {
    return std::unexpected(st.error());
  }
  auto ids = ResolveCodes(db_, ctx, line.dept_code, line.gl_code);
  if (!ids) return std::unexpected(ids.error());
  // Kept in a variable because the same key is looked up twice: before the insert and again after
  // it.
  const Params key = {line.fiscal_year, line.fiscal_period, line.version, ids->department_id,
                      ids->gl_account_id};
  int64_t id = 0;
  auto found = db_.QueryRow(ctx, kBudgetIDByKey, key, id);
  if (!found) {
    if (!found.error().IsNotFound()) return Wrap("find budget: ", found.error());
    // A new key: stored as a single creation stores it, with the store's checks and texts.
    auto res =
        db_.Exec(ctx, db_.Sql(kInsertNewBudget),
                 {line.fiscal_year, line.fiscal_period, line.version, ids->department_id,
                  ids->gl_account_id, line.amount, line.currency, line.notes, line.created_by});
    if (!res) return Wrap("create budget: ", res.error());
    // Finds the id whether this insert stored the row or, in PostgreSQL, the conflict clause
    // skipped it because the key was already there. Both paths below need that id.
    if (auto st = db_.QueryRow(ctx, kBudgetIDByKey, key, id); !st) {
      return Wrap("find budget: ", st.error());
    }
    // One affected row means this call created the budget. With zero, control falls through to the
    // update, so the imported amount, currency and notes still replace those of the other row.
    if (res->rows_affected == 1) {
      auto after = ReadBudget(db_, ctx, id);
      if (!after) return Wrap("find budget: ", after.error());
      if (auto st = RecordChange<model::Budget>(audit_, ctx, "import", "budget", std::to_string(id),
                                                std::nullopt, *after, line.created_by);
          !st) {
        return Wrap("create budget: ", st.error());
      }
      return true;
    }
    // Stored by another transaction since the lookup: now it is there to update.
  }
  const std::string prefix = "update budget " + std::to_string(id) + ": ";
  // Read here and not at the first lookup, which fetched just the id; a row stored by another
  // transaction after that lookup also gets its true before state this way.
  auto before = ReadBudget(db_, ctx, id);
  if (!before) return Wrap("find budget: ", before.error());
  if (auto res =
          db_.Exec(ctx, db_.Sql(kReplaceBudget), {line.amount, line.currency, line.notes, id});
      !res) {
    return Wrap(prefix, res.error());
  }
  auto after = ReadBudget(db_, ctx, id);
  if (!after) return Wrap("find budget: ", after.error());
  if (auto st = RecordChange<model::Budget>(audit_, ctx, "import", "budget", std::to_string(id),
                                            *before, *after, line.created_by);
      !st) {
    return Wrap(prefix, st.error());
  }
  return false;
}

Result<model::Budget> BudgetRepo::Get(const Context& ctx, int64_t id) {
  auto b = ReadBudget(db_, ctx, id);
  if (!b) return Wrap("fetch budget: ", b.error());
  return b;
}

// A page shorter than `limit` is the last one for the moment. To continue, the caller passes the
// id of the last row as after_id; 0 starts from the beginning, given positive ids.
Result<std::vector<model::Budget>> BudgetRepo::ListAfter(const Context& ctx, const RecordFilter& f,
                                                         int64_t after_id, int64_t limit) {
  auto rows = db_.Query(ctx, kBudgetsAfter,
                        {after_id, f.year, f.period, f.from, f.to, f.version, f.dept_code,
                         f.gl_code, f.gl_type, limit});
  if (!rows) return Wrap("list budgets: ", rows.error());
  std::vector<model::Budget> out;
  while (rows->Next()) {
    model::Budget& b = out.emplace_back();
    if (auto st = rows->Scan(b.id, b.fiscal_year, b.fiscal_period, b.version, b.department_id,
                             b.gl_account_id, b.amount, b.currency, b.notes, b.created_by,
                             b.created_at, b.updated_at);
        !st) {
      return Wrap("list budgets: ", st.error());
    }
  }
  if (auto st = rows->Status(); !st) return Wrap("list budgets: ", st.error());
  return out;
}

// Returns 0 without an error when no row has this id, where Update and Delete report a failure for
// the same case.
Result<int64_t> BudgetRepo::Replace(const Context& ctx, const model::Budget& b) {
  const std::string prefix = "update budget " + std::to_string(b.id) + ": ";
  int64_t changed = 0;
  auto st = db_.Write(ctx, prefix, [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap(prefix, h.error());
    // Reset inside the lambda because a write may be run again; a count left from an earlier run
    // must not reach the caller.
    changed = 0;
    auto before = ReadBudget(db_, ctx, b.id);
    // A missing row ends the write successfully with changed still 0, and no audit entry is made.
    if (!before) return before.error().IsNotFound() ? Status{} : Wrap(prefix, before.error());
    if (auto c = CheckWritable(ctx, before->fiscal_year, before->fiscal_period, before->version);
        !c)
      return c;
    // The new place is checked as well as the old one. Moving a budget from period 3 to period 4
    // needs both open; checking one side would let a row leave or enter a closed period.
    if (auto c = CheckWritable(ctx, b.fiscal_year, b.fiscal_period, b.version); !c) return c;
    auto res = db_.Exec(ctx, db_.Sql(kReplaceWholeBudget),
                        {b.fiscal_year, b.fiscal_period, b.version, b.department_id,
                         b.gl_account_id, b.amount, b.currency, b.notes, b.id});
    if (!res) return Wrap(prefix, res.error());
    changed = res->rows_affected;
    auto after = ReadBudget(db_, ctx, b.id);
    if (!after) return Wrap(prefix, after.error());
    return RecordChange<model::Budget>(audit_, ctx, "update", "budget", std::to_string(b.id),
                                       *before, *after);
  });
  if (!st) return std::unexpected(st.error());
  return changed;
}

// Selects through the export statement, so the same filter deletes exactly what an export of it
// would list. The year has no "all" value: 0 matches only rows whose fiscal_year is 0.
Result<int64_t> BudgetRepo::DeleteWhere(const Context& ctx, const ExportFilter& f) {
  int64_t deleted = 0;
  auto st = db_.Write(ctx, "delete budgets: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("delete budgets: ", h.error());
    deleted = 0;
    // The whole selection is collected first, because each row's full state is needed for its
    // audit entry after the row is gone. Memory use therefore grows with the number of rows
    // selected.
    std::vector<model::Budget> doomed;
    auto rows = db_.Query(ctx, kExportBudgets, {f.year, f.period, f.dept_code, f.version});
    if (!rows) return Wrap("delete budgets: ", rows.error());
    model::BudgetExport x;
    while (rows->Next()) {
      if (auto s = rows->Scan(x.id, x.fiscal_year, x.fiscal_period, x.version, x.department_id,
                              x.dept_code, x.gl_account_id, x.gl_code, x.amount, x.currency,
                              x.notes, x.created_by, x.created_at, x.updated_at);
          !s) {
        return Wrap("delete budgets: ", s.error());
      }
      // Drops the two joined codes, so the recorded state is a model::Budget as in the other
      // writes of this class, not an export record.
      doomed.push_back(model::Budget{
          .id = x.id,
          .fiscal_year = x.fiscal_year,
          .fiscal_period = x.fiscal_period,
          .version = x.version,
          .department_id = x.department_id,
          .gl_account_id = x.gl_account_id,
          .amount = x.amount,
          .currency = x.currency,
          .notes = x.notes,
          .created_by = x.created_by,
          .created_at = x.created_at,
          .updated_at = x.updated_at,
      });
    }
    if (auto s = rows->Status(); !s) return Wrap("delete budgets: ", s.error());
    // Ends the listing before the first DELETE, so that no query over budgets is still open while
    // its rows are removed.
    rows->Close();
    for (const auto& b : doomed) {
      // Checked row by row, since a selection with period 0 or an empty version can span several
      // periods and versions. The first refusal ends the write with an error, even when earlier
      // rows of the loop were already deleted in it.
      if (auto c = CheckWritable(ctx, b.fiscal_year, b.fiscal_period, b.version); !c) return c;
      auto res = db_.Exec(ctx, "DELETE FROM budgets WHERE id = ?", {b.id});
      if (!res) return Wrap("delete budgets: ", res.error());
      if (auto c = RecordChange<model::Budget>(audit_, ctx, "delete", "budget",
                                               std::to_string(b.id), b, std::nullopt);
          !c) {
        return Wrap("delete budgets: ", c.error());
      }
      ++deleted;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return deleted;
}

}  // namespace ledvar::database
