// Load: 64 writers contending on a few keys of every kind of record, and 16 readers of every
// list and of long variance reports, all at once. Every reply must be one that the API gives
// for that request, no writer may fail on the lock, and checkpoints must keep the WAL small.
//
// LEDVAR_STRESS_SECONDS sets the length of the run (default 3).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Connection;
using e2e::Ledvar;
using e2e::Response;
using e2e::json_text::Member;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Client threads numbered below this write and the rest read, so 64 + 16 = 80 connections are open
// at once.
constexpr int kWriters = 64;
constexpr int kReaders = 16;
// The long report: every budget line of 2030-01, 100 departments by 100 GL accounts.
constexpr int kReportDepartments = 100;
constexpr int kReportAccounts = 100;

// The body must match the server's byte for byte, newline included. The message goes in unescaped,
// so a caller passes quotes already written as JSON, the way Duplicate does.
std::string Error(std::string_view message) {
  return "{\"error\":\"" + std::string(message) + "\"}\n";
}

// The reply to a create whose year, period, version, department and account are already taken. The
// wording comes from the database, so ForStore picks the text for the store under test; the raw
// strings keep their backslashes because the JSON body carries them too.
const std::string& Duplicate() {
  // Built once; the language makes this initialization safe when several writers arrive here first
  // together.
  static const std::string kText = Error(e2e::ForStore(
      "create budget: constraint failed: UNIQUE constraint failed: budgets.fiscal_year, "
      "budgets.fiscal_period, budgets.version, budgets.department_id, budgets.gl_account_id (2067)",
      R"(create budget: duplicate key value violates unique constraint )"
      R"(\"budgets_fiscal_year_fiscal_period_version_department_id_gl__key\" (SQLSTATE 23505))"));
  return kText;
}

// Shared by all client threads. Note takes the lock, and the test reads the fields without it only
// after the clients have been joined.
struct Tally {
  std::mutex mu;
  std::map<std::string, size_t> replies;  // "<op> <status>"
  size_t requests = 0;
  size_t locked = 0;
  std::vector<std::string> unexpected;

  // Counts the request whatever came back; `expected` only decides whether the reply's text is
  // kept for the failure report.
  void Note(const std::string& op, const Response& r, bool expected) {
    std::lock_guard lock(mu);
    ++requests;
    // The key joins operation and outcome, such as "ingest 201", or "ingest no reply" when the
    // connection failed and there is no status to show.
    ++replies[op + " " + (r.error.empty() ? std::to_string(r.status) : "no reply")];
    // Looked for in every body, apart from `expected`, so a lock error on an ingest counts here
    // and is also kept as unexpected.
    if (r.body.find(e2e::ForStore("database is locked", "lock timeout")) != std::string::npos)
      ++locked;
    // Twenty samples are enough to see what went wrong and keep the output readable, so a count of
    // 20 in the summary means twenty or more.
    if (!expected && unexpected.size() < 20)
      unexpected.push_back(op + ": " + (r.error.empty() ? r.raw : r.error));
  }
};

// The ids that the contended writes learn from their replies, shared by all writers.
struct Ids {
  // Guards all three containers. Get and Set receive a map by reference but touch its elements
  // only once they hold this lock.
  std::mutex mu;
  std::vector<int64_t> budgets;
  std::map<std::string, int64_t> departments, accounts;  // by code

  // Before the first create succeeds there is nothing to pick, and 1 stands in; Write accepts the
  // replies for a missing row, so that guess may miss. Deleted ids stay in the list too, which
  // makes updates and deletes meet rows that are already gone.
  int64_t Budget(std::mt19937& rng) {
    std::lock_guard lock(mu);
    if (budgets.empty()) return 1;
    return budgets[std::uniform_int_distribution<size_t>(0, budgets.size() - 1)(rng)];
  }
  void AddBudget(int64_t id) {
    std::lock_guard lock(mu);
    budgets.push_back(id);
    // Keeps the newest 64 ids, dropping the oldest, so that updates and deletes stay on recent
    // rows instead of spreading over a growing list.
    if (budgets.size() > 64) budgets.erase(budgets.begin());
  }
  // Gives 0 for a code that no writer has created yet. The map must be one of this object's own,
  // since its lock is the one taken.
  int64_t Get(std::map<std::string, int64_t>& m, const std::string& code) {
    std::lock_guard lock(mu);
    auto it = m.find(code);
    return it == m.end() ? 0 : it->second;
  }
  // Overwrites the earlier id, because a code that was deleted and then created again may come
  // back with a new one.
  void Set(std::map<std::string, int64_t>& m, const std::string& code, int64_t id) {
    std::lock_guard lock(mu);
    m[code] = id;
  }
};

// Reads the id as a number, or 0 when the body has none. Callers use it on 201 replies, where the
// id is expected to be an integer.
int64_t Id(const Response& r) {
  const std::string v = Member(r.body, "id");
  return v.empty() || v == "<missing>" ? 0 : std::stoll(v);
}

// One write on a key that other writers use too, and whether its reply is one the API gives
// when writers race.
void Write(Connection& c, std::mt19937& rng, Ids& ids, Tally& tally) {
  // Gives 0 to n - 1, hence the `+ 1` wherever a period or an id is meant.
  auto pick = [&](int n) { return std::uniform_int_distribution<>(0, n - 1)(rng); };
  // Ten equal shares: 0 to 2 create budgets, 3 updates one, 4 deletes one, 5 and 6 ingest actuals,
  // 7 and 8 upsert a department or an account, and 9 deletes one of those.
  const int op = pick(10);
  if (op <= 2) {
    // Two periods by five departments by three accounts make just 30 keys, so 64 writers soon
    // collide and duplicates become a normal answer. The year 2031 keeps these rows out of the
    // long report of 2030.
    const std::string body =
        "{\"fiscal_year\":2031,\"fiscal_period\":" + std::to_string(pick(2) + 1) +
        ",\"version\":\"original\",\"department_id\":" + std::to_string(pick(5) + 1) +
        ",\"gl_account_id\":" + std::to_string(pick(3) + 1) +
        ",\"amount\":" + std::to_string(pick(1000)) + ",\"created_by\":\"stress\"}";
    const Response r = c.Post("/api/v1/budgets", body);
    if (r.status == 201) ids.AddBudget(Id(r));
    // The whole body is compared, so a 500 for another reason, such as a lock, is still
    // unexpected.
    tally.Note("create budget", r, r.status == 201 || (r.status == 500 && r.body == Duplicate()));
  } else if (op == 3) {
    const int64_t b = ids.Budget(rng);
    const Response r = c.Put("/api/v1/budgets/" + std::to_string(b),
                             "{\"amount\":" + std::to_string(pick(1000)) + ",\"notes\":\"n\"}");
    // A budget that another writer deleted is noticed when the row is read back, so this one fetch
    // error is a fair answer beside 200.
    tally.Note(
        "update budget", r,
        r.status == 200 || (r.status == 500 &&
                            r.body == Error("fetch updated budget: sql: no rows in result set")));
  } else if (op == 4) {
    const int64_t b = ids.Budget(rng);
    const Response r = c.Del("/api/v1/budgets/" + std::to_string(b));
    // The error must name the id that was asked for, which also shows that replies are not mixed
    // up between connections.
    tally.Note("delete budget", r,
               r.status == 204 || (r.status == 500 &&
                                   r.body == Error("budget " + std::to_string(b) + " not found")));
  } else if (op <= 6) {
    static constexpr const char* kDepts[] = {"ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"};
    static constexpr const char* kGL[] = {"4000", "4100", "5000"};
    // Again 30 keys, this time addressed by code, so that many ingests land on the same actual.
    const std::string body =
        "{\"fiscal_year\":2031,\"fiscal_period\":" + std::to_string(pick(2) + 1) +
        ",\"dept_code\":\"" + kDepts[pick(5)] + "\",\"gl_code\":\"" + kGL[pick(3)] +
        "\",\"amount\":" + std::to_string(pick(1000)) + ",\"currency\":\"DKK\"}";
    // An ingest answers 201 whatever races it.
    const Response r = c.Post("/api/v1/actuals/ingest", body);
    tally.Note("ingest", r, r.status == 201);
  } else if (op == 7) {
    // Three codes with changing names, so an upsert mostly meets an existing row and has something
    // to change in it.
    const std::string code = "STRESS" + std::to_string(pick(3));
    const Response r = c.Post("/api/v1/departments", "{\"code\":\"" + code + "\",\"name\":\"n" +
                                                         std::to_string(pick(100)) + "\"}");
    if (r.status == 201) ids.Set(ids.departments, code, Id(r));
    // An upsert whose row another request deleted in between cannot read it back.
    tally.Note("upsert department", r,
               r.status == 201 ||
                   (r.status == 500 && r.body == Error("create department: fetch department "
                                                       "by code: sql: no rows in result set")));
  } else if (op == 8) {
    const std::string code = "9" + std::to_string(pick(3));
    const Response r =
        c.Post("/api/v1/gl-accounts",
               "{\"code\":\"" + code + "\",\"description\":\"d\",\"type\":\"opex\"}");
    if (r.status == 201) ids.Set(ids.accounts, code, Id(r));
    tally.Note("upsert gl_account", r,
               r.status == 201 ||
                   (r.status == 500 && r.body == Error("create gl_account: fetch gl_account "
                                                       "by code: sql: no rows in result set")));
  } else {
    // Deletes touch only the STRESS and 9x codes made by the upserts above, which leaves alone the
    // departments and accounts that the budget and ingest writes rely on.
    const bool dept = pick(2) == 0;
    const int64_t target = dept ? ids.Get(ids.departments, "STRESS" + std::to_string(pick(3)))
                                : ids.Get(ids.accounts, "9" + std::to_string(pick(3)));
    // An id not learned yet becomes 999999, far above the ids in use. Deleting a row that is not
    // there must answer 204 as well, so no race excuses another status.
    const Response r = c.Del(std::string(dept ? "/api/v1/departments/" : "/api/v1/gl-accounts/") +
                             std::to_string(target == 0 ? 999999 : target));
    tally.Note(dept ? "delete department" : "delete gl_account", r, r.status == 204);
  }
}

void Read(Connection& c, std::mt19937& rng, Tally& tally) {
  // The long report stands twice to be drawn twice as often, in 2 of 7 requests on average.
  static constexpr const char* kTargets[] = {
      "/api/v1/variance?year=2030&period=1",  // the long report
      "/api/v1/variance?year=2030&period=1",
      "/api/v1/variance?year=2031&period=1&dept=ENG",
      "/api/v1/variance/alerts?year=2030&period=1&threshold=5",
      "/api/v1/departments",
      "/api/v1/gl-accounts",
      "/api/v1/health",
  };
  const char* target =
      kTargets[std::uniform_int_distribution<size_t>(0, std::size(kTargets) - 1)(rng)];
  const Response r = c.Get(target);
  // The query is cut off so that the tally groups by path: the 2030 and 2031 reports both count as
  // "GET /api/v1/variance". A target without '?' stays whole, since substr accepts npos as a
  // length.
  tally.Note(std::string("GET ") + std::string(target).substr(0, std::string(target).find('?')), r,
             r.status == 200 && r.error.empty());
}

// Budgets and actuals for the long report, written straight into the store.
void SeedReport(e2e::StoreClient& db) {
  // One transaction adds 100 departments and 100 accounts, then joins them crosswise into 10,000
  // budgets and as many actuals. Amounts follow from the ids: department id 7 gets budgets of
  // 1007. The account numbers are padded to four digits, R0001 to R0100, so that their text order
  // is also their numeric order.
  const std::string err = db.Exec(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kReportDepartments) +
      ") INSERT INTO departments(code, name, cost_center) SELECT 'R' || i, 'Report ' || i, '' FROM "
      "n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kReportAccounts) +
      ") INSERT INTO gl_accounts(code, description, type, favour_high) "
      "SELECT 'R' || " +
      e2e::ForStore("printf('%04d', i)", "lpad(CAST(i AS TEXT), 4, '0')") +
      ", 'Report ' || i, 'opex', i % 2 FROM n;"
      "INSERT INTO budgets(fiscal_year, fiscal_period, version, department_id, gl_account_id, "
      "amount, "
      "currency, notes, created_by) SELECT 2030, 1, 'original', d.id, g.id, 1000 + d.id, 'DKK', "
      "'', 'seed' "
      "FROM departments d CROSS JOIN gl_accounts g WHERE d.code LIKE 'R%' AND g.code LIKE 'R%';"
      "INSERT INTO actuals(fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
      "currency, "
      "source) SELECT 2030, 1, d.id, g.id, 900 + g.id, 'DKK', 'seed' "
      "FROM departments d CROSS JOIN gl_accounts g WHERE d.code LIKE 'R%' AND g.code LIKE 'R%';"
      "COMMIT;");
  // A failed ASSERT leaves only this function, so the test checks HasFatalFailure after the call.
  ASSERT_EQ(err, "");
}

TEST(Stress, ContendedWritersAndLongReportsGetOnlyTheirReplies) {
  const char* env = std::getenv("LEDVAR_STRESS_SECONDS");
  // Unset and empty both mean 3 seconds.
  const int seconds = env != nullptr && *env != '\0' ? std::atoi(env) : 3;
  Ledvar app;
  SeedReport(*app.Store());
  if (::testing::Test::HasFatalFailure()) return;

  Tally tally;
  Ids ids;
  std::atomic<bool> stop{false};
  // Only the sampler stores to it, so its separate compare and store cannot lose a larger value.
  std::atomic<int64_t> wal_max{0};
  // SQLite keeps its write-ahead log beside the database under this suffix. While there is no such
  // file, stat fails and the maximum stays as it is.
  const std::string wal = app.DbFile() + "-wal";
  std::thread sampler([&] {
    while (!stop) {
      struct stat st {};
      if (::stat(wal.c_str(), &st) == 0 && st.st_size > wal_max) wal_max = st.st_size;
      std::this_thread::sleep_for(10ms);
    }
  });

  // One deadline for all clients, taken before the first starts. It is checked before a request is
  // sent, so a request under way at the deadline is still finished and judged.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < kWriters + kReaders; ++i) {
    // `i` is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      // Fixed seeds, different for each thread (1, 7920, 15839 and so on), repeat the same choices
      // from run to run; only their interleaving varies.
      std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1);
      Connection c = app.Connect();
      while (Clock::now() < deadline) {
        // A connection that was lost is replaced, so one failure is noted once and the client
        // keeps up its share of the load.
        if (!c.Connected()) c = app.Connect();
        if (i < kWriters)
          Write(c, rng, ids, tally);
        else
          Read(c, rng, tally);
      }
    });
  }
  // The clients end first so that the sampler watches the log for the whole load, and after these
  // joins the tally can be read without its lock.
  for (auto& t : clients) t.join();
  stop = true;
  sampler.join();

  std::string by_status;
  for (const auto& [k, n] : tally.replies) by_status += "\n  " + k + ": " + std::to_string(n);
  // Printed on success too, so that the mix of replies and the load reached can be seen.
  std::printf(
      "stress: %d s, %d writers + %d readers, %zu requests, %zu unexpected, %zu locked, largest "
      "WAL %lld bytes%s\n",
      seconds, kWriters, kReaders, tally.requests, tally.unexpected.size(), tally.locked,
      static_cast<long long>(wal_max.load()), by_status.c_str());

  for (const auto& u : tally.unexpected) ADD_FAILURE() << "unexpected reply to " << u;
  EXPECT_EQ(tally.locked, 0u);
  // Checkpoints keep up: the WAL stays within a few thousand pages whatever the run's length.
  EXPECT_LT(wal_max.load(), 64 << 20);
  // The order matters: the server must have survived the load before it is told to stop, and its
  // error output is judged after it has exited, when sanitizer reports made at exit are in it as
  // well.
  EXPECT_TRUE(app.Running());
  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(), 0);
  // Nothing from the server itself, and nothing from a sanitizer build of it.
  EXPECT_EQ(app.Err(), "");
}

}  // namespace
