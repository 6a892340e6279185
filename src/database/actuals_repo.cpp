#include "database/actuals_repo.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "database/code_lookup.h"

namespace ledvar::database {
namespace {

// A repeated ingest replaces the currency with the amount: a figure must never be left
// carrying another figure's currency. id and ingested_at stay the first ingest's.
constexpr std::string_view kUpsertActual =
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "currency, source) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (fiscal_year, fiscal_period, department_id, gl_account_id) DO UPDATE SET "
    "amount = excluded.amount, currency = excluded.currency, source = excluded.source";

constexpr std::string_view kActualByKey =
    "SELECT id, fiscal_year, fiscal_period, department_id, gl_account_id, amount, currency, "
    "source, ingested_at FROM actuals "
    "WHERE fiscal_year = ? AND fiscal_period = ? AND department_id = ? AND gl_account_id = ?";

// Whether the upsert inserted, as ReferenceRepo's upserts tell it: SQLite's AUTOINCREMENT
// sequence still holds the largest earlier id inside RETURNING; PostgreSQL's inserted row has
// no deleting transaction (xmax 0).
#define LEDVAR_UPSERT_ACTUAL(columns, values, currency)                                     \
  "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, " \
  "source" columns ") VALUES (?, ?, ?, ?, ?, ?" values                                      \
  ") "                                                                                      \
  "ON CONFLICT (fiscal_year, fiscal_period, department_id, gl_account_id) DO UPDATE SET "   \
  "amount = excluded.amount, source = excluded.source" currency " RETURNING id, "
#define LEDVAR_SQLITE_INSERTED \
  "id > COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'actuals'), 0)"
constexpr DialectSql kUpsertActualReturning{
    .sqlite = LEDVAR_UPSERT_ACTUAL(", currency", ", ?", ", currency = excluded.currency")
        LEDVAR_SQLITE_INSERTED,
    .postgres =
        LEDVAR_UPSERT_ACTUAL(", currency", ", ?", ", currency = excluded.currency") "xmax = 0",
};
// Without a currency the stored one stays; a new row gets the column's default.
constexpr DialectSql kUpsertActualKeepCurrency{
    .sqlite = LEDVAR_UPSERT_ACTUAL("", "", "") LEDVAR_SQLITE_INSERTED,
    .postgres = LEDVAR_UPSERT_ACTUAL("", "", "") "xmax = 0",
};
#undef LEDVAR_UPSERT_ACTUAL
#undef LEDVAR_SQLITE_INSERTED

#define LEDVAR_ACTUAL_COLUMNS                                                               \
  "SELECT a.id, a.fiscal_year, a.fiscal_period, a.department_id, a.gl_account_id, g.code, " \
  "a.amount, a.currency, a.source, a.ingested_at FROM actuals a "                           \
  "JOIN departments d ON d.id = a.department_id JOIN gl_accounts g ON g.id = a.gl_account_id "
constexpr std::string_view kActualByID = LEDVAR_ACTUAL_COLUMNS "WHERE a.id = ?";
constexpr std::string_view kActualsAfter = LEDVAR_ACTUAL_COLUMNS
    "WHERE a.id > ?1 AND (?2 = 0 OR a.fiscal_year = ?2) AND (?3 = 0 OR a.fiscal_period = ?3) "
    "AND (?4 = 0 OR a.fiscal_period >= ?4) AND (?5 = 0 OR a.fiscal_period <= ?5) "
    "AND (?6 = '' OR d.code = ?6) AND (?7 = '' OR g.code = ?7) AND (?8 = '' OR g.type = ?8) "
    "ORDER BY a.id LIMIT ?9";
#undef LEDVAR_ACTUAL_COLUMNS

constexpr std::string_view kLastActualID = "SELECT COALESCE(MAX(id), 0) FROM actuals";

// Separate statements with and without the department, so that the planner can use the
// unique index on the department code and then the actuals' key.
#define LEDVAR_ACTUAL_ROWS                                            \
  "SELECT a.department_id, a.gl_account_id, a.amount FROM actuals a " \
  "JOIN departments d ON d.id = a.department_id "                     \
  "JOIN gl_accounts g ON g.id = a.gl_account_id "                     \
  "WHERE a.fiscal_year = ? AND a.fiscal_period = ?"

constexpr std::string_view kSumsAll = LEDVAR_ACTUAL_ROWS;
constexpr std::string_view kSumsDept = LEDVAR_ACTUAL_ROWS " AND d.code = ?";

#undef LEDVAR_ACTUAL_ROWS

// Period 0 and an empty department code select all.
constexpr std::string_view kExportActuals =
    "SELECT a.id, a.fiscal_year, a.fiscal_period, a.department_id, d.code, a.gl_account_id, "
    "g.code, a.amount, a.currency, a.source, a.ingested_at FROM actuals a "
    "JOIN departments d ON d.id = a.department_id JOIN gl_accounts g ON g.id = a.gl_account_id "
    "WHERE a.fiscal_year = ?1 AND (?2 = 0 OR a.fiscal_period = ?2) AND (?3 = '' OR d.code = ?3) "
    "ORDER BY a.fiscal_period, d.code, g.code, a.id";

}  // namespace

Result<model::Actual> ActualsRepo::Ingest(const Context& ctx,
                                          const model::IngestActualsRequest& req,
                                          IngestMemo* memo) {
  model::Actual a;
  // One write: the lookups see the codes as they are when the figure is stored, and the
  // read-back sees this ingest's own row.
  auto written = db_.Write(ctx, "upsert actual: ", [&] { return Store(ctx, req, a, memo); });
  if (!written) return std::unexpected(written.error());
  return a;
}

void ActualsRepo::IngestLater(const Context& ctx, model::IngestActualsRequest req,
                              std::move_only_function<void(Result<model::Actual>)> done) {
  struct Op {
    Context ctx;
    model::IngestActualsRequest req;
    model::Actual stored;
  };
  auto op = std::make_shared<Op>(Op{ctx, std::move(req), {}});
  db_.WriteLater(
      ctx, "upsert actual: ", [this, op] { return Store(op->ctx, op->req, op->stored); },
      [op, done = std::move(done)](Status st) mutable {
        if (!st) return done(std::unexpected(st.error()));
        done(std::move(op->stored));
      });
}

Status ActualsRepo::CheckOpen(const Context& ctx, const model::IngestActualsRequest& req,
                              IngestMemo* memo) {
  const std::pair<int64_t, int64_t> key{req.fiscal_year, req.fiscal_period};
  if (memo != nullptr && std::find(memo->open_periods.begin(), memo->open_periods.end(), key) !=
                             memo->open_periods.end()) {
    return {};
  }
  if (auto st = periods_.CheckOpen(ctx, req.fiscal_year, req.fiscal_period); !st) return st;
  if (memo != nullptr) memo->open_periods.push_back(key);
  return {};
}

Result<CodeIDs> ActualsRepo::Resolve(const Context& ctx, const model::IngestActualsRequest& req,
                                     IngestMemo* memo) {
  if (memo != nullptr) {
    auto d = memo->departments.find(req.dept_code);
    auto g = memo->accounts.find(req.gl_code);
    if (d != memo->departments.end() && g != memo->accounts.end()) {
      return CodeIDs{d->second, g->second};
    }
  }
  // Both looked up when either is new, so that a failure reads as it always does.
  auto ids = ResolveCodes(db_, ctx, req.dept_code, req.gl_code);
  if (ids && memo != nullptr) {
    memo->departments.emplace(req.dept_code, ids->department_id);
    memo->accounts.emplace(req.gl_code, ids->gl_account_id);
  }
  return ids;
}

Status ActualsRepo::Store(const Context& ctx, const model::IngestActualsRequest& req,
                          model::Actual& a, IngestMemo* memo) {
  if (auto h = audit_.Hold(ctx); !h) return Wrap("upsert actual: ", h.error());
  if (auto st = CheckOpen(ctx, req, memo); !st) return st;
  auto ids = Resolve(ctx, req, memo);
  if (!ids) return std::unexpected(ids.error());
  const int64_t dept_id = ids->department_id;
  const int64_t gl_id = ids->gl_account_id;
  std::optional<model::Actual> before;
  {
    model::Actual b;
    auto had = db_.QueryRow(ctx, kActualByKey, {req.fiscal_year, req.fiscal_period, dept_id, gl_id},
                            b.id, b.fiscal_year, b.fiscal_period, b.department_id, b.gl_account_id,
                            b.amount, b.currency, b.source, b.ingested_at);
    if (!had && !had.error().IsNotFound()) return Wrap("upsert actual: ", had.error());
    if (had) {
      b.gl_code = req.gl_code;
      before = std::move(b);
    }
  }
  if (auto res = db_.Exec(ctx, kUpsertActual,
                          {req.fiscal_year, req.fiscal_period, dept_id, gl_id, req.amount,
                           req.currency, req.source});
      !res) {
    return Wrap("upsert actual: ", res.error());
  }
  auto read = db_.QueryRow(ctx, kActualByKey, {req.fiscal_year, req.fiscal_period, dept_id, gl_id},
                           a.id, a.fiscal_year, a.fiscal_period, a.department_id, a.gl_account_id,
                           a.amount, a.currency, a.source, a.ingested_at);
  // No figure without its entry: one that cannot be read back is not kept.
  if (!read) return Wrap("fetch ingested actual: ", read.error());
  // The trail holds one form of a figure on every route: with its GL code.
  model::Actual shown = a;
  shown.gl_code = req.gl_code;
  if (auto st =
          RecordChange<model::Actual>(audit_, ctx, "ingest", "actual", std::to_string(a.id), before,
                                      shown, "", memo != nullptr ? &memo->chain : nullptr);
      !st) {
    return Wrap("upsert actual: ", st.error());
  }
  return {};
}

Result<int64_t> ActualsRepo::LastID(const Context& ctx) {
  int64_t id = 0;
  if (auto st = db_.QueryRow(ctx, kLastActualID, {}, id); !st) {
    return Wrap("last actual id: ", st.error());
  }
  return id;
}

ActualSums::ActualSums(std::initializer_list<std::pair<const ActualKey, double>> sums) {
  for (const auto& [key, sum] : sums) (*this)[key] = sum;
}

size_t ActualSums::SlotOf(const ActualKey& key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = ActualKeyHash{}(key)&mask;
  while (slots_[i].used && !(slots_[i].key == key)) i = (i + 1) & mask;
  return i;
}

void ActualSums::Rehash(size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  for (const Slot& s : old)
    if (s.used) slots_[SlotOf(s.key)] = s;
}

void ActualSums::Reserve(size_t n) {
  if (n == 0) return;
  size_t slots = std::max<size_t>(16, slots_.size());
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) Rehash(slots);
}

double& ActualSums::operator[](const ActualKey& key) {
  if (2 * (size_ + 1) > slots_.size()) Rehash(std::max<size_t>(16, 2 * slots_.size()));
  Slot& s = slots_[SlotOf(key)];
  if (!s.used) {
    s.used = true;
    s.key = key;
    ++size_;
  }
  return s.sum;
}

const double* ActualSums::Find(const ActualKey& key) const {
  if (slots_.empty()) return nullptr;
  const Slot& s = slots_[SlotOf(key)];
  return s.used ? &s.sum : nullptr;
}

bool ActualSums::operator==(const ActualSums& other) const {
  if (size_ != other.size_) return false;
  return std::all_of(slots_.begin(), slots_.end(), [&](const Slot& s) {
    if (!s.used) return true;
    const double* theirs = other.Find(s.key);
    return theirs != nullptr && *theirs == s.sum;
  });
}

Result<ActualSums> ActualsRepo::ListByPeriod(const Context& ctx, int64_t year, int64_t period,
                                             std::string_view dept_code, size_t expect) {
  auto rows = dept_code.empty() ? db_.Query(ctx, kSumsAll, {year, period})
                                : db_.Query(ctx, kSumsDept, {year, period, dept_code});
  if (!rows) return Wrap("list actuals: ", rows.error());
  ActualSums sums;
  sums.Reserve(expect);
  while (rows->Next()) {
    ActualKey key;
    double amount = 0;
    if (auto st = rows->Scan(key.department_id, key.gl_account_id, amount); !st) {
      return std::unexpected(st.error());
    }
    sums[key] += amount;
  }
  if (auto st = rows->Status(); !st) return std::unexpected(st.error());
  return sums;
}

Result<RecordCursor<model::ActualExport>> ActualsRepo::OpenExport(const Context& ctx,
                                                                  const ExportFilter& f) {
  auto rows = db_.Query(ctx, kExportActuals, {f.year, f.period, f.dept_code});
  if (!rows) return Wrap("export actuals: ", rows.error());
  return RecordCursor<model::ActualExport>(std::move(*rows), [](Rows& r, model::ActualExport& a) {
    return r.Scan(a.id, a.fiscal_year, a.fiscal_period, a.department_id, a.dept_code,
                  a.gl_account_id, a.gl_code, a.amount, a.currency, a.source, a.ingested_at);
  });
}

Status ActualsRepo::Export(const Context& ctx, const ExportFilter& f,
                           const std::function<Status(const model::ActualExport&)>& each) {
  auto records = OpenExport(ctx, f);
  if (!records) return std::unexpected(records.error());
  model::ActualExport a;
  while (records->Next(a)) {
    if (auto st = each(a); !st) return st;
  }
  return records->Status();
}

Result<model::Actual> ActualsRepo::Upsert(const Context& ctx,
                                          const model::IngestActualsRequest& req, bool& created) {
  Result<model::Actual> out;
  auto written = db_.Write(ctx, "upsert actual: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("upsert actual: ", h.error());
    if (auto st = periods_.CheckOpen(ctx, req.fiscal_year, req.fiscal_period); !st) return st;
    auto ids = ResolveCodes(db_, ctx, req.dept_code, req.gl_code);
    if (!ids) return std::unexpected(ids.error());
    std::optional<model::Actual> before;
    {
      int64_t had_id = 0;
      auto had = db_.QueryRow(
          ctx,
          "SELECT id FROM actuals WHERE fiscal_year = ? AND "
          "fiscal_period = ? AND department_id = ? AND gl_account_id = ?",
          {req.fiscal_year, req.fiscal_period, ids->department_id, ids->gl_account_id}, had_id);
      if (!had && !had.error().IsNotFound()) return Wrap("upsert actual: ", had.error());
      if (had) {
        auto b = Get(ctx, had_id);
        if (!b) return Wrap("upsert actual: ", b.error());
        before = std::move(*b);
      }
    }
    const bool keep = req.currency.empty();
    auto rows = keep ? db_.Query(ctx, db_.Sql(kUpsertActualKeepCurrency),
                                 {req.fiscal_year, req.fiscal_period, ids->department_id,
                                  ids->gl_account_id, req.amount, req.source})
                     : db_.Query(ctx, db_.Sql(kUpsertActualReturning),
                                 {req.fiscal_year, req.fiscal_period, ids->department_id,
                                  ids->gl_account_id, req.amount, req.source, req.currency});
    if (!rows) return Wrap("upsert actual: ", rows.error());
    int64_t id = 0;
    if (!rows->Next()) {
      if (auto st = rows->Status(); !st) return Wrap("upsert actual: ", st.error());
      return Fail(ErrorKind::kNotFound, "upsert actual: " + std::string(kNoRows));
    }
    if (auto st = rows->Scan(id, created); !st) return Wrap("upsert actual: ", st.error());
    // To its end, so that a failure reported when the statement completes is not lost.
    while (rows->Next()) {
    }
    if (auto st = rows->Status(); !st) return Wrap("upsert actual: ", st.error());
    rows->Close();
    out = Get(ctx, id);
    if (!out) return Wrap("fetch ingested actual: ", out.error());
    return RecordChange<model::Actual>(audit_, ctx, "ingest", "actual", std::to_string(id), before,
                                       *out);
  });
  if (!written) return std::unexpected(written.error());
  return out;
}

Result<model::Actual> ActualsRepo::Get(const Context& ctx, int64_t id) {
  model::Actual a;
  if (auto st = db_.QueryRow(ctx, kActualByID, {id}, a.id, a.fiscal_year, a.fiscal_period,
                             a.department_id, a.gl_account_id, a.gl_code, a.amount, a.currency,
                             a.source, a.ingested_at);
      !st) {
    return Wrap("fetch actual: ", st.error());
  }
  return a;
}

Result<std::vector<model::Actual>> ActualsRepo::ListAfter(const Context& ctx, const RecordFilter& f,
                                                          int64_t after_id, int64_t limit) {
  auto rows = db_.Query(
      ctx, kActualsAfter,
      {after_id, f.year, f.period, f.from, f.to, f.dept_code, f.gl_code, f.gl_type, limit});
  if (!rows) return Wrap("list actuals: ", rows.error());
  std::vector<model::Actual> out;
  while (rows->Next()) {
    model::Actual& a = out.emplace_back();
    if (auto st = rows->Scan(a.id, a.fiscal_year, a.fiscal_period, a.department_id, a.gl_account_id,
                             a.gl_code, a.amount, a.currency, a.source, a.ingested_at);
        !st) {
      return Wrap("list actuals: ", st.error());
    }
  }
  if (auto st = rows->Status(); !st) return Wrap("list actuals: ", st.error());
  return out;
}

Result<int64_t> ActualsRepo::Delete(const Context& ctx, int64_t id) {
  int64_t deleted = 0;
  auto st = db_.Write(ctx, "delete actual: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("delete actual: ", h.error());
    deleted = 0;
    auto before = Get(ctx, id);
    if (!before)
      return before.error().IsNotFound() ? Status{} : Status(std::unexpected(before.error()));
    if (auto c = periods_.CheckOpen(ctx, before->fiscal_year, before->fiscal_period); !c) return c;
    auto r = db_.Exec(ctx, "DELETE FROM actuals WHERE id = ?", {id});
    if (!r) return Wrap("delete actual: ", r.error());
    deleted = r->rows_affected;
    if (deleted == 0) return {};
    return RecordChange<model::Actual>(audit_, ctx, "delete", "actual", std::to_string(id), *before,
                                       std::nullopt);
  });
  if (!st) return std::unexpected(st.error());
  return deleted;
}

Result<int64_t> ActualsRepo::DeleteWhere(const Context& ctx, const ExportFilter& f) {
  int64_t deleted = 0;
  auto st = db_.Write(ctx, "delete actuals: ", [&]() -> Status {
    if (auto h = audit_.Hold(ctx); !h) return Wrap("delete actuals: ", h.error());
    deleted = 0;
    std::vector<int64_t> ids;
    {
      auto rows = db_.Query(ctx, kExportActuals, {f.year, f.period, f.dept_code});
      if (!rows) return Wrap("delete actuals: ", rows.error());
      model::ActualExport a;
      while (rows->Next()) {
        if (auto s = rows->Scan(a.id, a.fiscal_year, a.fiscal_period, a.department_id, a.dept_code,
                                a.gl_account_id, a.gl_code, a.amount, a.currency, a.source,
                                a.ingested_at);
            !s) {
          return Wrap("delete actuals: ", s.error());
        }
        ids.push_back(a.id);
      }
      if (auto s = rows->Status(); !s) return Wrap("delete actuals: ", s.error());
    }
    for (int64_t id : ids) {
      auto before = Get(ctx, id);
      if (!before) return Wrap("delete actuals: ", before.error());
      if (auto c = periods_.CheckOpen(ctx, before->fiscal_year, before->fiscal_period); !c)
        return c;
      auto r = db_.Exec(ctx, "DELETE FROM actuals WHERE id = ?", {id});
      if (!r) return Wrap("delete actuals: ", r.error());
      if (auto c = RecordChange<model::Actual>(audit_, ctx, "delete", "actual", std::to_string(id),
                                               *before, std::nullopt);
          !c) {
        return Wrap("delete actuals: ", c.error());
      }
      ++deleted;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return deleted;
}

}  // namespace ledvar::database
