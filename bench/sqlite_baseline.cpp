// The machine's limit for the service's store work: the statements the service runs for a
// variance report and for an ingest, done straight through the SQLite C API with statements
// prepared once, on a connection set up as the service sets up its own (WAL, foreign keys,
// the 5 s lock wait, no mutex of the connection's own, the default synchronous).
//
//   bench_sqlite report DB DEPT COUNT             -> median_us   (DEPT "" for all)
//   bench_sqlite report-tput DB DEPT THREADS SECS -> reports_per_s
//   bench_sqlite ingest DB COUNT                  -> figures_per_s
//   bench_sqlite import DB COUNT                  -> figures_per_s, all in one transaction
//   bench_sqlite pnl DB YEAR COUNT                -> median_us of the P&L's sums in one statement
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// The statements of the budget and actuals repositories, as they run them.
#define BUDGET_ROWS                                                                            \
  "SELECT g.code, g.description, g.type, g.favour_high, b.amount, b.currency, "                \
  "b.department_id, b.gl_account_id FROM budgets b "                                           \
  "JOIN departments d ON d.id = b.department_id JOIN gl_accounts g ON g.id = b.gl_account_id " \
  "WHERE b.fiscal_year = ? AND b.fiscal_period = ?"
#define ACTUAL_ROWS                                                   \
  "SELECT a.department_id, a.gl_account_id, a.amount FROM actuals a " \
  "JOIN departments d ON d.id = a.department_id "                     \
  "JOIN gl_accounts g ON g.id = a.gl_account_id "                     \
  "WHERE a.fiscal_year = ? AND a.fiscal_period = ?"

// The macros expand to string literals, so the compiler joins each statement into one constant.
// The two budget forms differ in their placeholders: without a department the version is parameter
// 3, with one it is parameter 4. ReportReads::Run() must bind in that same order.
constexpr const char* kBudgetsAll = BUDGET_ROWS " AND b.version = ? ORDER BY g.code";
constexpr const char* kBudgetsDept =
    BUDGET_ROWS " AND d.code = ? AND b.version = ? ORDER BY g.code";
constexpr const char* kActualsAll = ACTUAL_ROWS;
constexpr const char* kActualsDept = ACTUAL_ROWS " AND d.code = ?";

constexpr const char* kDepartmentID = "SELECT id FROM departments WHERE code=?";
constexpr const char* kGLAccountID = "SELECT id FROM gl_accounts WHERE code=?";
constexpr const char* kUpsertActual =
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "currency, source) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (fiscal_year, fiscal_period, department_id, gl_account_id) DO UPDATE SET "
    "amount = excluded.amount, currency = excluded.currency, source = excluded.source";
constexpr const char* kActualByKey =
    "SELECT id, fiscal_year, fiscal_period, department_id, gl_account_id, amount, currency, "
    "source, ingested_at FROM actuals "
    "WHERE fiscal_year = ? AND fiscal_period = ? AND department_id = ? AND gl_account_id = ?";

// Prints SQLite's last message for the connection and exits, so callers need no error path of
// their own. A null db prints "?", which covers an open that could not even allocate a handle.
[[noreturn]] void Die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "bench_sqlite: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  std::exit(1);
}

sqlite3* Open(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(
          path, &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
          nullptr) != SQLITE_OK)
    Die(db, "open");
  sqlite3_extended_result_codes(db, 1);
  // The lock wait comes first, as the service's does: other connections opening at the
  // same moment hold the file briefly.
  sqlite3_busy_timeout(db, 5000);
  for (const char* p :
       {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys=ON;", "PRAGMA busy_timeout=5000;"})
    if (sqlite3_exec(db, p, nullptr, nullptr, nullptr) != SQLITE_OK) Die(db, p);
  if (const char* extra = std::getenv("BENCH_PRAGMA"))
    if (sqlite3_exec(db, extra, nullptr, nullptr, nullptr) != SQLITE_OK) Die(db, extra);
  return db;
}

// The persistent flag tells SQLite that the statement will be kept and run many times. The caller
// owns the result and must finalize it.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    Die(db, sql);
  return st;
}

// SQLITE_STATIC makes SQLite keep the pointer instead of copying the bytes, so the string must
// stay alive and unchanged for as long as the statement may step with it. Rebinding replaces the
// pointer.
void BindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), int(s.size()), SQLITE_STATIC);
}

// Steps through every row and reads every column, as a reader that keeps the values must.
size_t Drain(sqlite3* db, sqlite3_stmt* st) {
  // The sum mixes integer values, truncated floats and text lengths. It has no meaning beyond
  // showing that something was read: Report() warns when its total is zero.
  size_t sum = 0;
  int rc;
  const int cols = sqlite3_column_count(st);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int c = 0; c < cols; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          sum += size_t(sqlite3_column_int64(st, c));
          break;
        case SQLITE_FLOAT:
          sum += size_t(sqlite3_column_double(st, c));
          break;
        default:
          // The text call comes before the byte count, because it may convert the value and the
          // count must be that of the converted form. A NULL column lands here too and adds 0.
          sqlite3_column_text(st, c);
          sum += size_t(sqlite3_column_bytes(st, c));
      }
    }
  }
  if (rc != SQLITE_DONE) Die(db, "step");
  // Ends the read and readies the statement for its next run; SQLite refuses to bind to a
  // statement that is still under way.
  sqlite3_reset(st);
  return sum;
}

// The report's two reads: its budget rows, then its actuals.
struct ReportReads {
  // An empty department selects the statements without the d.code condition. Run() tests the same
  // string, so dept must not change after construction, or the bindings would no longer fit the
  // prepared text.
  ReportReads(sqlite3* db, const std::string& dept) : db(db), dept(dept) {
    budgets = Prepare(db, dept.empty() ? kBudgetsAll : kBudgetsDept);
    actuals = Prepare(db, dept.empty() ? kActualsAll : kActualsDept);
  }
  ~ReportReads() {
    sqlite3_finalize(budgets);
    sqlite3_finalize(actuals);
  }
  size_t Run() {
    // The index moves past the department only when there is one: the version is bound at 4 with a
    // department and at 3 without. The texts bound here are members, so they outlive both drains.
    int i = 1;
    sqlite3_bind_int64(budgets, i++, kYear);
    sqlite3_bind_int64(budgets, i++, kPeriod);
    if (!dept.empty()) BindText(budgets, i++, dept);
    BindText(budgets, i, version);
    size_t sum = Drain(db, budgets);
    sqlite3_bind_int64(actuals, 1, kYear);
    sqlite3_bind_int64(actuals, 2, kPeriod);
    if (!dept.empty()) BindText(actuals, 3, dept);
    return sum + Drain(db, actuals);
  }
  sqlite3* db;
  std::string dept;
  std::string version = "original";
  sqlite3_stmt* budgets;
  sqlite3_stmt* actuals;
};

int Report(const char* path, const std::string& dept, int count) {
  sqlite3* db = Open(path);
  ReportReads reads(db, dept);
  size_t sink = 0;
  // Five untimed runs first, so that the samples measure reads with warm caches and not the first
  // trip to the file.
  for (int i = 0; i < 5; ++i) sink += reads.Run();
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    sink += reads.Run();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  // Takes the middle of the sorted samples, or the upper of the two middle ones when the count is
  // even: with 4 samples it prints samples[2], the third smallest.
  std::printf("%.1f\n", samples[samples.size() / 2]);
  if (sink == 0) std::fprintf(stderr, "bench_sqlite: the report read nothing\n");
  // The statements in reads are still open here and are finalized only when the function returns.
  // sqlite3_close_v2 allows that by putting off the real close until the last of them is gone;
  // plain sqlite3_close would refuse.
  sqlite3_close_v2(db);
  return 0;
}

int ReportThroughput(const char* path, const std::string& dept, int threads, double secs) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<sqlite3*> conns;
  // Each worker gets its own connection, all opened on this thread before any worker starts, so
  // opening does not compete with the reads.
  for (int t = 0; t < threads; ++t) conns.push_back(Open(path));
  std::vector<std::thread> workers;
  for (sqlite3* db : conns) {
    // db is captured by value because the loop variable changes with each pass, while the counters
    // are shared by reference and outlive the threads through the joins below. The inner block
    // finalizes the worker's statements before its connection is closed.
    workers.emplace_back([&, db] {
      {
        ReportReads reads(db, dept);
        while (!stop.load(std::memory_order_relaxed)) {
          reads.Run();
          done.fetch_add(1, std::memory_order_relaxed);
        }
      }
      sqlite3_close_v2(db);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all connections warm
  // The rate comes from two readings of a running counter, so reports finished during the warm-up
  // or after the window do not count. The elapsed time is measured because a sleep may overrun:
  // 4500 reports in 3.0 s print as 1500.0.
  long start = done.load();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  long end = done.load();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& w : workers) w.join();
  std::printf("%.1f\n", double(end - start) / elapsed);
  return 0;
}

// The ingest's four statements per figure: each figure committing on its own as the
// service's single ingests do, or, for an import, all of them in one transaction.
int Ingest(const char* path, int count, bool import) {
  sqlite3* db = Open(path);
  sqlite3_stmt* dept = Prepare(db, kDepartmentID);
  sqlite3_stmt* gl = Prepare(db, kGLAccountID);
  sqlite3_stmt* upsert = Prepare(db, kUpsertActual);
  sqlite3_stmt* back = Prepare(db, kActualByKey);
  const std::string currency = "DKK", source = "bench";
  // Returns the id for a code and exits if the code is unknown, so the database must already hold
  // the departments and accounts. The code may be a temporary: it lives until the call returns,
  // and the next call binds a new one before stepping.
  auto lookup = [&](sqlite3_stmt* st, const std::string& code) {
    BindText(st, 1, code);
    if (sqlite3_step(st) != SQLITE_ROW) Die(db, "lookup");
    int64_t id = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return id;
  };
  auto t0 = Clock::now();
  // IMMEDIATE takes the write lock at once instead of at the first upsert. The begin and the
  // commit both fall inside the timed span, so an import's rate includes the cost of its one
  // commit.
  if (import && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    Die(db, "begin");
  for (int k = 0; k < count; ++k) {
    // Accounts move fastest: k from 0 to kAccounts - 1 covers the first department, and the next k
    // starts again at account 0. After kDepartments * kAccounts figures the keys repeat, and the
    // upsert then updates rows instead of adding them.
    int i = (k / kAccounts) % kDepartments, j = k % kAccounts;
    int64_t year = kYear, period = kIngestPeriod;
    if (import) {
      const ImportKey key = ImportFigure(k);
      i = key.dept, j = key.account, year = kImportYear, period = key.period;
    }
    int64_t dept_id = lookup(dept, DeptCode(i));
    int64_t gl_id = lookup(gl, AccountCode(j));
    sqlite3_bind_int64(upsert, 1, year);
    sqlite3_bind_int64(upsert, 2, period);
    sqlite3_bind_int64(upsert, 3, dept_id);
    sqlite3_bind_int64(upsert, 4, gl_id);
    sqlite3_bind_double(upsert, 5, ActualAmount(period, i, j));
    BindText(upsert, 6, currency);
    BindText(upsert, 7, source);
    // Outside an import no transaction is open, so the insert commits by itself as this step
    // completes.
    if (sqlite3_step(upsert) != SQLITE_DONE) Die(db, "upsert");
    sqlite3_reset(upsert);
    sqlite3_bind_int64(back, 1, year);
    sqlite3_bind_int64(back, 2, period);
    sqlite3_bind_int64(back, 3, dept_id);
    sqlite3_bind_int64(back, 4, gl_id);
    if (sqlite3_step(back) != SQLITE_ROW) Die(db, "read back");
    // Reads all nine columns that kActualByKey selects, so the cost of fetching the stored row is
    // part of the figure.
    for (int c = 0; c < 9; ++c) sqlite3_column_text(back, c);
    sqlite3_reset(back);
  }
  if (import && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    Die(db, "commit");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.1f\n", count / secs);
  for (sqlite3_stmt* st : {dept, gl, upsert, back}) sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return 0;
}

// The sums a year's P&L shows, budget against actual per GL account and department, by one
// statement: what the store alone costs, the service's grouping and exact sums aside.
constexpr const char* kPnlSums =
    "SELECT g.code, g.type, d.code, sum(CASE WHEN f.src = 0 THEN f.amount END), "
    "sum(CASE WHEN f.src = 1 THEN f.amount END) FROM ("
    "SELECT department_id, gl_account_id, amount, 0 AS src FROM budgets "
    "WHERE fiscal_year = ?1 AND fiscal_period BETWEEN 1 AND 12 AND version = 'original' "
    "UNION ALL SELECT department_id, gl_account_id, amount, 1 FROM actuals "
    "WHERE fiscal_year = ?1 AND fiscal_period BETWEEN 1 AND 12) f "
    "JOIN gl_accounts g ON g.id = f.gl_account_id JOIN departments d ON d.id = f.department_id "
    "GROUP BY g.code, d.code ORDER BY g.code, d.code";

int PnlSums(const char* path, int64_t year, int count) {
  sqlite3* db = Open(path);
  sqlite3_stmt* st = Prepare(db, kPnlSums);
  size_t sink = 0;
  auto run = [&] {
    sqlite3_bind_int64(st, 1, year);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 3; ++c) sqlite3_column_text(st, c);
      sqlite3_column_double(st, 3);
      sqlite3_column_double(st, 4);
      ++sink;
    }
    sqlite3_reset(st);
  };
  for (int i = 0; i < 3; ++i) run();
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    run();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  std::printf("%.1f\n", samples[samples.size() / 2]);
  if (sink == 0) std::fprintf(stderr, "bench_sqlite: the P&L read nothing\n");
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "report" && argc == 5) return Report(argv[2], argv[3], std::atoi(argv[4]));
  if (cmd == "report-tput" && argc == 6)
    return ReportThroughput(argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]));
  if (cmd == "ingest" && argc == 4) return Ingest(argv[2], std::atoi(argv[3]), false);
  if (cmd == "import" && argc == 4) return Ingest(argv[2], std::atoi(argv[3]), true);
  if (cmd == "pnl" && argc == 5) return PnlSums(argv[2], std::atoll(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: bench_sqlite report DB DEPT COUNT | report-tput DB DEPT THREADS SECS | "
               "ingest DB COUNT | import DB COUNT | pnl DB YEAR COUNT\n");
  return 2;
}
