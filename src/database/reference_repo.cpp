/*
 * Keeps the departments and general ledger accounts, with an audit trail entry for changes to
 * them. Each changing method does its work in one db_.Write: it takes the audit hold, reads the
 * row as it was unless it is a plain insert, runs the statement, reads the row back unless it was
 * deleted, and passes both states to Record. The Read methods return bare errors for callers that
 * add their own prefix, and the Get methods wrap them. The two tables have parallel methods, so a
 * change to one side usually has a counterpart on the other.
 */
#include "database/reference_repo.h"

#include <string>
#include <utility>

namespace ledvar::database {
namespace {

// The upsert reports whether it inserted. SQLite: the connection's last insert row id
// cannot tell, as an update through the conflict clause leaves it at the connection's
// previous insert, which may carry the same number. AUTOINCREMENT writes the table's
// sequence back only when the statement ends, so inside RETURNING the sequence still holds
// the largest id that ever existed before this statement: the row's id is above it exactly
// when this statement created the row. PostgreSQL: a row this statement inserted has no
// deleting transaction yet (xmax 0), one it updated has this one.
#define LEDVAR_UPSERT_DEPARTMENT                                                               \
  "INSERT INTO departments (code, name, cost_center, active) VALUES (?, ?, ?, ?) "             \
  "ON CONFLICT(code) DO UPDATE SET name = excluded.name, cost_center = excluded.cost_center, " \
  "active = excluded.active "
// With a stored sequence of 7, a new row gets id 8 and 8 > 7 is true, while an update of row 3
// gives 3 > 7, false. The table has no sequence entry before its first insert, so COALESCE
// supplies 0 and id 1 still counts as inserted.
constexpr DialectSql kUpsertDepartment{
    .sqlite = LEDVAR_UPSERT_DEPARTMENT
    "RETURNING id, id > COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'departments'), "
    "0)",
    .postgres = LEDVAR_UPSERT_DEPARTMENT "RETURNING id, xmax = 0",
};
#undef LEDVAR_UPSERT_DEPARTMENT

// A macro rather than a constant, because only literals can be joined with the RETURNING text at
// compile time. The placeholders are filled by position from the list in CreateGLAccount, so the
// column order here and the order there must change together.
#define LEDVAR_UPSERT_GL_ACCOUNT                                                               \
  "INSERT INTO gl_accounts (code, description, type, favour_high, active) "                    \
  "VALUES (?, ?, ?, ?, ?) "                                                                    \
  "ON CONFLICT(code) DO UPDATE SET description = excluded.description, type = excluded.type, " \
  "favour_high = excluded.favour_high, active = excluded.active "
// Both forms return the id first and the inserted flag second, the order in which UpsertReturning
// scans them.
constexpr DialectSql kUpsertGLAccount{
    .sqlite = LEDVAR_UPSERT_GL_ACCOUNT
    "RETURNING id, id > COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'gl_accounts'), "
    "0)",
    .postgres = LEDVAR_UPSERT_GL_ACCOUNT "RETURNING id, xmax = 0",
};
#undef LEDVAR_UPSERT_GL_ACCOUNT

// A department's created_at is its stored text; PostgreSQL keeps a timestamp and writes it
// in the text SQLite stores.
#define LEDVAR_DEPARTMENT_COLUMNS(created_at) \
  "SELECT id, code, name, cost_center, active, " created_at " FROM departments "
// The double quotes inside the pattern make to_char write T and Z as plain characters. Fractions
// of a second are not written: 14:05:09.7 becomes 14:05:09Z after the date.
#define LEDVAR_PG_CREATED_AT \
  "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"
// Rows are scanned by position, so the columns of the shared SELECT must keep the order id, code,
// name, cost_center, active, created_at used in ReadDepartment and both department lists.
constexpr DialectSql kDepartmentByCode{
    .sqlite = LEDVAR_DEPARTMENT_COLUMNS("created_at") "WHERE code = ?",
    .postgres = LEDVAR_DEPARTMENT_COLUMNS(LEDVAR_PG_CREATED_AT) "WHERE code = ?",
};
constexpr DialectSql kListDepartments{
    .sqlite = LEDVAR_DEPARTMENT_COLUMNS("created_at") "ORDER BY code",
    .postgres = LEDVAR_DEPARTMENT_COLUMNS(LEDVAR_PG_CREATED_AT) "ORDER BY code",
};
// Codes compare byte by byte in both stores (PostgreSQL's columns are COLLATE "C").
constexpr DialectSql kDepartmentsAfter{
    .sqlite = LEDVAR_DEPARTMENT_COLUMNS("created_at") "WHERE code > ? ORDER BY code LIMIT ?",
    .postgres =
        LEDVAR_DEPARTMENT_COLUMNS(LEDVAR_PG_CREATED_AT) "WHERE code > ? ORDER BY code LIMIT ?",
};
#undef LEDVAR_DEPARTMENT_COLUMNS
#undef LEDVAR_PG_CREATED_AT

// No timestamp is selected for an account, so the same text serves both dialects and needs no
// db_.Sql call. The column order is again the scan order of the readers.
constexpr std::string_view kGLAccountByCode =
    "SELECT id, code, description, type, favour_high, active FROM gl_accounts WHERE code = ?";
constexpr std::string_view kListGLAccounts =
    "SELECT id, code, description, type, favour_high, active FROM gl_accounts ORDER BY code";
// The parameters are numbered because the type is used twice. An empty type turns its condition
// off, and the strict comparison keeps the last code of one page out of the next.
constexpr std::string_view kGLAccountsAfter =
    "SELECT id, code, description, type, favour_high, active FROM gl_accounts "
    "WHERE code > ?1 AND (?2 = '' OR type = ?2) ORDER BY code LIMIT ?3";

// Runs an upsert with RETURNING to its end, so that a failure reported when the statement
// completes is not lost with the cursor.
Status UpsertReturning(DB& db, const Context& ctx, std::string_view sql, Params params, int64_t& id,
                       bool& inserted) {
  auto rows = db.Query(ctx, sql, params);
  if (!rows) return std::unexpected(rows.error());
  // No first row has two meanings: the statement failed, which Status() reports, or it ended
  // without returning a row, which becomes a not-found error here.
  if (!rows->Next()) {
    if (auto st = rows->Status(); !st) return st;
    return Fail(ErrorKind::kNotFound, std::string(kNoRows));
  }
  if (auto st = rows->Scan(id, inserted); !st) return st;
  while (rows->Next()) {
  }
  return rows->Status();
}

// Turns every error into "no row", so it may be used only once errors other than not found have
// been returned. Otherwise a failed read would enter the trail as a create.
template <class T>
std::optional<T> Found(const Result<T>& r) {
  return r ? std::optional<T>(*r) : std::nullopt;
}

// The action follows from which states are present: only `after` is a create, only `before` a
// delete, both an update. At least one must be present, since the key is read from `before` when
// `after` is empty.
template <class T>
Status Record(AuditRepo& audit, const Context& ctx, std::string_view entity,
              const std::optional<T>& before, const std::optional<T>& after) {
  const std::string_view action = !before ? "create" : !after ? "delete" : "update";
  const std::string& key = after ? after->code : before->code;
  return RecordChange<T>(audit, ctx, action, entity, key, before, after);
}

}  // namespace

// Creates the department or, if its code is stored, overwrites its name, cost center and active
// flag. Two outcomes are kept apart: the status of the write decides whether anything was stored,
// and `out` holds the reply, which may be an error although the write succeeded.
Result<model::Department> ReferenceRepo::CreateDepartment(const Context& ctx,
                                                          const model::Department& d) {
  Result<model::Department> out;
  // The upsert and, after an update, its read-back as one write; a failed read-back
  // leaves the upsert's change in place.
  auto written = db_.Write(ctx, "upsert department: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("upsert department: ", h.error());
    // Must come before the upsert, which overwrites the old values the trail entry needs. Not
    // found just means that the code is new.
    auto before = ReadDepartment(ctx, d.code);
    if (!before && !before.error().IsNotFound()) return Wrap("upsert department: ", before.error());
    int64_t id = 0;
    bool inserted = false;
    if (auto st =
            UpsertReturning(db_, ctx, db_.Sql(kUpsertDepartment),
                            {d.code, d.name, d.cost_center, BoolToInt(d.active)}, id, inserted);
        !st) {
      return Wrap("upsert department: ", st.error());
    }
    // After an update the reply is read from the table, so it shows the stored created_at; an
    // error of that read stays in `out` and does not end the write. After an insert the reply is
    // the caller's record with the new id, its created_at passed on as given.
    if (!inserted) {
      out = GetDepartmentByCode(ctx, d.code);
    } else {
      out = d;
      out->id = id;
    }
    // The stored row, whatever the reply shows.
    auto after = ReadDepartment(ctx, d.code);
    // Unlike the read for the reply, a failure here fails the write, as the change could not be
    // recorded without the stored row.
    if (!after) return Wrap("upsert department: ", after.error());
    if (auto st = Record<model::Department>(audit_, ctx, "department", Found(before), *after); !st)
      return Wrap("upsert department: ", st.error());
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return out;
}

// The update and delete methods test IsNotFound() on the error returned here, so the wrapping has
// to preserve the error's kind.
Result<model::Department> ReferenceRepo::GetDepartmentByCode(const Context& ctx,
                                                             std::string_view code) {
  auto d = ReadDepartment(ctx, code);
  if (!d) return Wrap("fetch department by code: ", d.error());
  return d;
}

// Adds no prefix to the error, so that CreateDepartment can add its own and DeleteDepartment can
// pass it on bare.
Result<model::Department> ReferenceRepo::ReadDepartment(const Context& ctx, std::string_view code) {
  model::Department d;
  if (auto st = db_.QueryRow(ctx, db_.Sql(kDepartmentByCode), {code}, d.id, d.code, d.name,
                             d.cost_center, d.active, d.created_at);
      !st) {
    return std::unexpected(st.error());
  }
  return d;
}

Result<std::vector<model::Department>> ReferenceRepo::ListDepartments(const Context& ctx) {
  auto rows = db_.Query(ctx, db_.Sql(kListDepartments));
  if (!rows) return std::unexpected(rows.error());
  std::vector<model::Department> out;
  while (rows->Next()) {
    model::Department d;
    if (auto st = rows->Scan(d.id, d.code, d.name, d.cost_center, d.active, d.created_at); !st) {
      return std::unexpected(st.error());
    }
    out.push_back(std::move(d));
  }
  // Next() returns false at the end and on a failure alike; without this check a list cut short
  // would pass for a complete one.
  if (auto st = rows->Status(); !st) return std::unexpected(st.error());
  return out;
}

// Deletes by id; an id that is not stored is a success without a trail entry. Errors go back
// without a prefix.
Status ReferenceRepo::DeleteDepartment(const Context& ctx, int64_t id) {
  return db_.Write(ctx, "", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return std::unexpected(h.error());
    std::string code;
    // The trail entry needs the whole row and its code as key, but ReadDepartment looks up by
    // code, so the id is first turned into one.
    auto had = db_.QueryRow(ctx, "SELECT code FROM departments WHERE id = ?", {id}, code);
    if (!had && !had.error().IsNotFound()) return had;
    std::optional<model::Department> before;
    if (had) {
      auto d = ReadDepartment(ctx, code);
      if (!d) return std::unexpected(d.error());
      before = std::move(*d);
    }
    auto r = db_.Exec(ctx, "DELETE FROM departments WHERE id = ?", {id});
    if (!r) return std::unexpected(r.error());
    // An entry is written only if a row was both read and removed.
    if (!before || r->rows_affected == 0) return {};
    return Record<model::Department>(audit_, ctx, "department", before, std::nullopt);
  });
}

// Follows the steps of CreateDepartment: an upsert by code, with the write's status and the reply
// in `out` kept separate.
Result<model::GLAccount> ReferenceRepo::CreateGLAccount(const Context& ctx,
                                                        const model::GLAccount& g) {
  Result<model::GLAccount> out;
  auto written = db_.Write(ctx, "upsert gl_account: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("upsert gl_account: ", h.error());
    auto before = ReadGLAccount(ctx, g.code);
    if (!before && !before.error().IsNotFound()) return Wrap("upsert gl_account: ", before.error());
    int64_t id = 0;
    bool inserted = false;
    if (auto st = UpsertReturning(
            db_, ctx, db_.Sql(kUpsertGLAccount),
            {g.code, g.description, g.type, BoolToInt(g.favour_high), BoolToInt(g.active)}, id,
            inserted);
        !st) {
      return Wrap("upsert gl_account: ", st.error());
    }
    // An updated account is read back for the reply, and an error of that read remains in `out`;
    // an inserted one is the caller's record with its new id.
    if (!inserted) {
      out = GetGLAccountByCode(ctx, g.code);
    } else {
      out = g;
      out->id = id;
    }
    auto after = ReadGLAccount(ctx, g.code);
    // This read supplies the trail entry's new state, so its failure fails the write even if the
    // reply is already complete.
    if (!after) return Wrap("upsert gl_account: ", after.error());
    if (auto st = Record<model::GLAccount>(audit_, ctx, "gl_account", Found(before), *after); !st)
      return Wrap("upsert gl_account: ", st.error());
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return out;
}

Result<model::GLAccount> ReferenceRepo::GetGLAccountByCode(const Context& ctx,
                                                           std::string_view code) {
  auto g = ReadGLAccount(ctx, code);
  if (!g) return Wrap("fetch gl_account by code: ", g.error());
  return g;
}

Result<model::GLAccount> ReferenceRepo::ReadGLAccount(const Context& ctx, std::string_view code) {
  model::GLAccount g;
  if (auto st = db_.QueryRow(ctx, kGLAccountByCode, {code}, g.id, g.code, g.description, g.type,
                             g.favour_high, g.active);
      !st) {
    return std::unexpected(st.error());
  }
  return g;
}

Result<std::vector<model::GLAccount>> ReferenceRepo::ListGLAccounts(const Context& ctx) {
  auto rows = db_.Query(ctx, kListGLAccounts);
  if (!rows) return std::unexpected(rows.error());
  std::vector<model::GLAccount> out;
  while (rows->Next()) {
    model::GLAccount g;
    if (auto st = rows->Scan(g.id, g.code, g.description, g.type, g.favour_high, g.active); !st) {
      return std::unexpected(st.error());
    }
    out.push_back(std::move(g));
  }
  if (auto st = rows->Status(); !st) return std::unexpected(st.error());
  return out;
}

// As with departments, the id is turned into a code to read the full row before it is deleted, and
// an unknown id succeeds without an entry.
Status ReferenceRepo::DeleteGLAccount(const Context& ctx, int64_t id) {
  return db_.Write(ctx, "", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return std::unexpected(h.error());
    std::string code;
    auto had = db_.QueryRow(ctx, "SELECT code FROM gl_accounts WHERE id = ?", {id}, code);
    if (!had && !had.error().IsNotFound()) return had;
    std::optional<model::GLAccount> before;
    if (had) {
      auto g = ReadGLAccount(ctx, code);
      if (!g) return std::unexpected(g.error());
      before = std::move(*g);
    }
    auto r = db_.Exec(ctx, "DELETE FROM gl_accounts WHERE id = ?", {id});
    if (!r) return std::unexpected(r.error());
    if (!before || r->rows_affected == 0) return {};
    return Record<model::GLAccount>(audit_, ctx, "gl_account", before, std::nullopt);
  });
}

// Reads one page in code order; the caller passes the last code it received to get the next. With
// codes 100, 200 and 300 and a limit of 2, `after` 100 gives 200 and 300, and `after` 300 gives an
// empty list. Codes are text, so 1000 sorts before 200. The limit must not be negative: SQLite
// takes that as no limit, PostgreSQL refuses it.
Result<std::vector<model::Department>> ReferenceRepo::ListDepartmentsAfter(const Context& ctx,
                                                                           std::string_view after,
                                                                           int64_t limit) {
  auto rows = db_.Query(ctx, db_.Sql(kDepartmentsAfter), {after, limit});
  if (!rows) return Wrap("list departments: ", rows.error());
  std::vector<model::Department> out;
  while (rows->Next()) {
    model::Department& d = out.emplace_back();
    if (auto st = rows->Scan(d.id, d.code, d.name, d.cost_center, d.active, d.created_at); !st) {
      return Wrap("list departments: ", st.error());
    }
  }
  if (auto st = rows->Status(); !st) return Wrap("list departments: ", st.error());
  return out;
}

Result<std::vector<model::GLAccount>> ReferenceRepo::ListGLAccountsAfter(const Context& ctx,
                                                                         std::string_view type,
                                                                         std::string_view after,
                                                                         int64_t limit) {
  // The statement takes the code first and the type second, the reverse of this method's
  // parameters. Both are string views, so the compiler would not notice a swap.
  auto rows = db_.Query(ctx, kGLAccountsAfter, {after, type, limit});
  if (!rows) return Wrap("list gl_accounts: ", rows.error());
  std::vector<model::GLAccount> out;
  while (rows->Next()) {
    model::GLAccount& g = out.emplace_back();
    if (auto st = rows->Scan(g.id, g.code, g.description, g.type, g.favour_high, g.active); !st) {
      return Wrap("list gl_accounts: ", st.error());
    }
  }
  if (auto st = rows->Status(); !st) return Wrap("list gl_accounts: ", st.error());
  return out;
}

namespace {

// Separates three outcomes: a row is true, not found is false, and any other error is returned
// with the prefix, so that a failed query is not taken for a missing row. The id read back only
// gives the query a target.
Result<bool> HasRow(DB& db, const Context& ctx, std::string_view sql, int64_t id,
                    std::string_view prefix) {
  int64_t found = 0;
  auto st = db.QueryRow(ctx, sql, {id}, found);
  if (st) return true;
  if (st.error().IsNotFound()) return false;
  return Wrap(prefix, st.error());
}

}  // namespace

Result<bool> ReferenceRepo::HasDepartment(const Context& ctx, int64_t id) {
  return HasRow(db_, ctx, "SELECT id FROM departments WHERE id = ?", id, "find department: ");
}

Result<bool> ReferenceRepo::HasGLAccount(const Context& ctx, int64_t id) {
  return HasRow(db_, ctx, "SELECT id FROM gl_accounts WHERE id = ?", id, "find gl_account: ");
}

// A plain insert, without the conflict clause of CreateDepartment: a code already stored makes it
// fail instead of overwriting the row. That is why no earlier state is read and the entry is a
// create.
Status ReferenceRepo::InsertDepartment(const Context& ctx, const model::Department& d) {
  return db_.Write(ctx, "insert department: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("insert department: ", h.error());
    auto r = db_.Exec(
        ctx, "INSERT INTO departments (code, name, cost_center, active) VALUES (?, ?, ?, ?)",
        {d.code, d.name, d.cost_center, BoolToInt(d.active)});
    if (!r) return Wrap("insert department: ", r.error());
    // The entry takes the row from the table, because the id and created_at stored there do not
    // come from `d`.
    auto after = GetDepartmentByCode(ctx, d.code);
    if (!after) return Wrap("insert department: ", after.error());
    return Record<model::Department>(audit_, ctx, "department", std::nullopt, *after);
  });
}

// Fails on a stored code as InsertDepartment does; the id in `g` is ignored and the stored one is
// read back for the entry.
Status ReferenceRepo::InsertGLAccount(const Context& ctx, const model::GLAccount& g) {
  return db_.Write(ctx, "insert gl_account: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("insert gl_account: ", h.error());
    auto r =
        db_.Exec(ctx,
                 "INSERT INTO gl_accounts (code, description, type, favour_high, active) "
                 "VALUES (?, ?, ?, ?, ?)",
                 {g.code, g.description, g.type, BoolToInt(g.favour_high), BoolToInt(g.active)});
    if (!r) return Wrap("insert gl_account: ", r.error());
    auto after = GetGLAccountByCode(ctx, g.code);
    if (!after) return Wrap("insert gl_account: ", after.error());
    return Record<model::GLAccount>(audit_, ctx, "gl_account", std::nullopt, *after);
  });
}

// Finds the row by code, so the code itself cannot be changed here, and the id and created_at in
// `d` are ignored. Returns the number of rows changed; an unknown code gives 0 and no error.
Result<int64_t> ReferenceRepo::UpdateDepartment(const Context& ctx, const model::Department& d) {
  int64_t changed = 0;
  auto st = db_.Write(ctx, "update department: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("update department: ", h.error());
    // Set inside the body as well, so that the count belongs to this run of it, even if the body
    // were run more than once.
    changed = 0;
    auto before = GetDepartmentByCode(ctx, d.code);
    if (!before)
      return before.error().IsNotFound() ? Status{} : Wrap("update department: ", before.error());
    auto r =
        db_.Exec(ctx, "UPDATE departments SET name = ?, cost_center = ?, active = ? WHERE code = ?",
                 {d.name, d.cost_center, BoolToInt(d.active), d.code});
    if (!r) return Wrap("update department: ", r.error());
    changed = r->rows_affected;
    auto after = GetDepartmentByCode(ctx, d.code);
    if (!after) return Wrap("update department: ", after.error());
    return Record<model::Department>(audit_, ctx, "department", *before, *after);
  });
  if (!st) return std::unexpected(st.error());
  return changed;
}

Result<int64_t> ReferenceRepo::UpdateGLAccount(const Context& ctx, const model::GLAccount& g) {
  int64_t changed = 0;
  auto st = db_.Write(ctx, "update gl_account: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("update gl_account: ", h.error());
    changed = 0;
    // Read ahead of the UPDATE to keep the old values for the entry. An unknown code ends the
    // write here as a success, with `changed` still 0.
    auto before = GetGLAccountByCode(ctx, g.code);
    if (!before)
      return before.error().IsNotFound() ? Status{} : Wrap("update gl_account: ", before.error());
    auto r =
        db_.Exec(ctx,
                 "UPDATE gl_accounts SET description = ?, type = ?, favour_high = ?, "
                 "active = ? WHERE code = ?",
                 {g.description, g.type, BoolToInt(g.favour_high), BoolToInt(g.active), g.code});
    if (!r) return Wrap("update gl_account: ", r.error());
    changed = r->rows_affected;
    auto after = GetGLAccountByCode(ctx, g.code);
    if (!after) return Wrap("update gl_account: ", after.error());
    return Record<model::GLAccount>(audit_, ctx, "gl_account", *before, *after);
  });
  if (!st) return std::unexpected(st.error());
  return changed;
}

// Differs from DeleteDepartment in that it takes the code and tells the caller, by a count of 0,
// that nothing was stored under it.
Result<int64_t> ReferenceRepo::DeleteDepartmentByCode(const Context& ctx, std::string_view code) {
  int64_t deleted = 0;
  auto st = db_.Write(ctx, "delete department: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("delete department: ", h.error());
    deleted = 0;
    // Once the DELETE has run there is nothing left to read, so the state for the trail is fetched
    // first.
    auto before = GetDepartmentByCode(ctx, code);
    if (!before)
      return before.error().IsNotFound() ? Status{} : Wrap("delete department: ", before.error());
    auto r = db_.Exec(ctx, "DELETE FROM departments WHERE code = ?", {code});
    if (!r) return Wrap("delete department: ", r.error());
    deleted = r->rows_affected;
    if (deleted == 0) return {};
    return Record<model::Department>(audit_, ctx, "department", *before, std::nullopt);
  });
  if (!st) return std::unexpected(st.error());
  return deleted;
}

Result<int64_t> ReferenceRepo::DeleteGLAccountByCode(const Context& ctx, std::string_view code) {
  int64_t deleted = 0;
  auto st = db_.Write(ctx, "delete gl_account: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("delete gl_account: ", h.error());
    deleted = 0;
    auto before = GetGLAccountByCode(ctx, code);
    if (!before)
      return before.error().IsNotFound() ? Status{} : Wrap("delete gl_account: ", before.error());
    auto r = db_.Exec(ctx, "DELETE FROM gl_accounts WHERE code = ?", {code});
    if (!r) return Wrap("delete gl_account: ", r.error());
    deleted = r->rows_affected;
    // Without a removed row there is no change to record, so the write ends without an entry.
    if (deleted == 0) return {};
    return Record<model::GLAccount>(audit_, ctx, "gl_account", *before, std::nullopt);
  });
  // The count is handed out only after the write as a whole has succeeded; a failed trail entry
  // returns the error instead.
  if (!st) return std::unexpected(st.error());
  return deleted;
}

}  // namespace ledvar::database
