// The machine's limit for the service's store work on PostgreSQL: the statements the service
// runs for a variance report and for an ingest, sent straight through libpq as statements
// prepared once per connection, over the same socket the server uses.
//
//   bench_postgres report URL DEPT COUNT       -> median_us   (DEPT "" for all)
//   bench_postgres ingest URL COUNT CLIENTS    -> figures_per_s
//
// Both run inside the transactions the service opens: the report's two reads in one
// read-only snapshot, and an ingest figure's four statements (the two code lookups, the
// upsert and the read back) in one write transaction. With several clients each has a
// connection of its own and takes the next figure, as the HTTP ingest's clients do.
#include <libpq-fe.h>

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

// The statements of the budget and actuals repositories, as they run them on PostgreSQL.
#define BUDGET_ROWS                                                                            \
  "SELECT g.code, g.description, g.type, g.favour_high, b.amount, b.currency, "                \
  "b.department_id, b.gl_account_id FROM budgets b "                                           \
  "JOIN departments d ON d.id = b.department_id JOIN gl_accounts g ON g.id = b.gl_account_id " \
  "WHERE b.fiscal_year = $1 AND b.fiscal_period = $2"
#define ACTUAL_ROWS                                                   \
  "SELECT a.department_id, a.gl_account_id, a.amount FROM actuals a " \
  "JOIN departments d ON d.id = a.department_id "                     \
  "JOIN gl_accounts g ON g.id = a.gl_account_id "                     \
  "WHERE a.fiscal_year = $1 AND a.fiscal_period = $2"

constexpr const char* kBudgetsAll = BUDGET_ROWS " AND b.version = $3 ORDER BY g.code";
constexpr const char* kBudgetsDept =
    BUDGET_ROWS " AND d.code = $3 AND b.version = $4 ORDER BY g.code";
constexpr const char* kActualsAll = ACTUAL_ROWS;
constexpr const char* kActualsDept = ACTUAL_ROWS " AND d.code = $3";

constexpr const char* kDepartmentID = "SELECT id FROM departments WHERE code=$1";
constexpr const char* kGLAccountID = "SELECT id FROM gl_accounts WHERE code=$1";
constexpr const char* kUpsertActual =
    "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
    "currency, source) VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (fiscal_year, fiscal_period, department_id, gl_account_id) DO UPDATE SET "
    "amount = excluded.amount, currency = excluded.currency, source = excluded.source";
constexpr const char* kActualByKey =
    "SELECT id, fiscal_year, fiscal_period, department_id, gl_account_id, amount, currency, "
    "source, ingested_at FROM actuals "
    "WHERE fiscal_year = $1 AND fiscal_period = $2 AND department_id = $3 AND gl_account_id = $4";

[[noreturn]] void Die(PGconn* db, const char* what) {
  std::fprintf(stderr, "bench_postgres: %s: %s", what, db ? PQerrorMessage(db) : "?\n");
  std::exit(1);
}

// A statement without parameters or rows, as the service sends BEGIN and COMMIT.
void Command(PGconn* db, const char* sql) {
  PGresult* r = PQexec(db, sql);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(db, sql);
  PQclear(r);
}

PGconn* Open(const char* url) {
  PGconn* db = PQconnectdb(url);
  if (PQstatus(db) != CONNECTION_OK) Die(db, "connect");
  return db;
}

// A statement prepared once on a connection, run with text parameters and read in text, as
// a reader that keeps the values must.
class Statement {
 public:
  // `name` is the statement's name on its connection.
  Statement(PGconn* db, const char* name, const char* sql) : db_(db), name_(name) {
    PGresult* r = PQprepare(db, name, sql, 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(db, sql);
    PQclear(r);
  }

  // Runs it and reads every value of every row; returns a sum of what it read, so that the
  // reads are not optimised away. `want` is the status a success gives.
  size_t Run(const std::vector<std::string>& params, ExecStatusType want = PGRES_TUPLES_OK) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r =
        PQexecPrepared(db_, name_.c_str(), int(values.size()), values.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != want) Die(db_, name_.c_str());
    size_t sum = 0;
    const int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i) {
      for (int c = 0; c < cols; ++c) {
        const char* v = PQgetvalue(r, i, c);
        switch (PQftype(r, c)) {
          case 20:  // int8
          case 23:  // int4
            sum += size_t(std::strtoll(v, nullptr, 10));
            break;
          case 701:  // float8
            sum += size_t(std::strtod(v, nullptr));
            break;
          default:
            sum += size_t(PQgetlength(r, i, c));
        }
      }
    }
    last_ = rows > 0 && cols > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return sum;
  }
  // The first value of the last run's first row.
  const std::string& First() const { return last_; }

 private:
  PGconn* db_;
  std::string name_;
  std::string last_;
};

// The report's two reads: its budget rows, then its actuals.
struct ReportReads {
  ReportReads(PGconn* db, const std::string& dept)
      : db(db),
        dept(dept),
        budgets(db, "budgets", dept.empty() ? kBudgetsAll : kBudgetsDept),
        actuals(db, "actuals", dept.empty() ? kActualsAll : kActualsDept) {}
  size_t Run() {
    const std::string year = std::to_string(kYear), period = std::to_string(kPeriod);
    Command(db, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    const size_t sum =
        dept.empty()
            ? budgets.Run({year, period, "original"}) + actuals.Run({year, period})
            : budgets.Run({year, period, dept, "original"}) + actuals.Run({year, period, dept});
    Command(db, "COMMIT");
    return sum;
  }
  PGconn* db;
  std::string dept;
  Statement budgets, actuals;
};

int Report(const char* url, const std::string& dept, int count) {
  PGconn* db = Open(url);
  size_t sink = 0;
  {
    ReportReads reads(db, dept);
    for (int i = 0; i < 5; ++i) sink += reads.Run();
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      sink += reads.Run();
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(samples.begin(), samples.end());
    std::printf("%.1f\n", samples[samples.size() / 2]);
  }
  if (sink == 0) std::fprintf(stderr, "bench_postgres: the report read nothing\n");
  PQfinish(db);
  return 0;
}

int Ingest(const char* url, int count, int clients) {
  std::vector<PGconn*> conns;
  for (int t = 0; t < clients; ++t) conns.push_back(Open(url));
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (PGconn* db : conns) {
    threads.emplace_back([&next, count, db] {
      Statement dept(db, "dept", kDepartmentID), gl(db, "gl", kGLAccountID),
          upsert(db, "upsert", kUpsertActual), back(db, "back", kActualByKey);
      const std::string year = std::to_string(kYear), period = std::to_string(kIngestPeriod);
      for (int k; (k = next.fetch_add(1)) < count;) {
        const int i = (k / kAccounts) % kDepartments, j = k % kAccounts;
        char amount[32];
        std::snprintf(amount, sizeof amount, "%.2f", ActualAmount(kIngestPeriod, i, j));
        Command(db, "BEGIN");
        dept.Run({DeptCode(i)});
        const std::string dept_id = dept.First();
        gl.Run({AccountCode(j)});
        const std::string gl_id = gl.First();
        if (dept_id.empty() || gl_id.empty()) Die(db, "lookup");
        upsert.Run({year, period, dept_id, gl_id, amount, "DKK", "bench"}, PGRES_COMMAND_OK);
        if (back.Run({year, period, dept_id, gl_id}) == 0) Die(db, "read back");
        Command(db, "COMMIT");
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.1f\n", count / secs);
  for (PGconn* db : conns) PQfinish(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "report" && argc == 5) return Report(argv[2], argv[3], std::atoi(argv[4]));
  if (cmd == "ingest" && argc == 5)
    return Ingest(argv[2], std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
  std::fprintf(stderr, "usage: bench_postgres report URL DEPT COUNT | ingest URL COUNT CLIENTS\n");
  return 2;
}
