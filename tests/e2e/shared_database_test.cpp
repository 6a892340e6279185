// Several servers on one PostgreSQL database, as behind a load balancer: writes through both
// at once, one of them killed under that traffic, the database itself restarted under it, and
// servers starting together on an empty database. These always run on PostgreSQL, a cluster
// of the test process's own, and skip where it cannot start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "harness.h"
#include "json_text.h"
#include "support/pg_cluster.h"
#include "write_traffic.h"

namespace {

using e2e::Connection;
using e2e::Ledger;
using e2e::Ledvar;
using e2e::Response;
using e2e::json_text::Member;
using e2e::json_text::Objects;
using ledvar::testing::PgCluster;
using namespace std::chrono_literals;

// A fresh database on the process's cluster for each test, dropped after it.
class SharedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = PgCluster::Shared(&why);
    if (pg_ == nullptr) GTEST_SKIP() << why;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = "shared_" + std::string(info->name());
    std::transform(db_.begin(), db_.end(), db_.begin(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '_';
    });
    auto made = pg_->CreateDatabase(db_);
    ASSERT_TRUE(made) << made.error().message;
  }
  void TearDown() override {
    if (pg_ != nullptr) (void)pg_->DropDatabase(db_);
  }

  Ledvar::Options On() const { return {.env = {{"DATABASE_URL", pg_->Url(db_)}}}; }
  std::unique_ptr<Ledvar> Start() const { return std::make_unique<Ledvar>(On()); }

  std::vector<std::vector<std::string>> Query(const std::string& sql) const {
    auto rows = pg_->Query(db_, sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
    return rows ? *rows : std::vector<std::vector<std::string>>{};
  }

  PgCluster* pg_ = nullptr;
  std::string db_;
};

void ExpectNothingUnexpected(Ledger& ledger) {
  std::lock_guard lock(ledger.mu);
  EXPECT_TRUE(ledger.unexpected.empty())
      << ledger.unexpected.size() << " unexpected replies, the first:\n"
      << (ledger.unexpected.empty() ? "" : ledger.unexpected[0]);
}

// Writes through two servers at once; one is killed with SIGKILL while they run, and the
// other goes on, taking over the killed one's keys too: nothing the dead one left half done
// may hold it up. Every write either acknowledged is there, read through the survivor and
// through a server started afresh in the killed one's place.
TEST_F(SharedDatabase, AcknowledgedWritesSurviveOneServerKilledUnderTraffic) {
  auto killed = Start();
  auto survivor = Start();
  e2e::ExpectCleanStart(*killed);
  e2e::ExpectCleanStart(*survivor);
  Ledger ledger;
  {
    e2e::Traffic through_killed(killed->Port(), 0, ledger, 0, 0);
    e2e::Traffic through_survivor(survivor->Port(), 1, ledger, 2, 1);
    std::this_thread::sleep_for(700ms);
    killed->Signal(SIGKILL);
    EXPECT_EQ(killed->WaitExit(), 128 + SIGKILL);
    through_killed.Stop();
    size_t at_kill = 0;
    {
      std::lock_guard lock(ledger.mu);
      at_kill = ledger.Acknowledged();
    }
    e2e::Traffic taking_over(survivor->Port(), 2, ledger, 0, 0);
    std::this_thread::sleep_for(700ms);
    std::lock_guard lock(ledger.mu);
    EXPECT_GT(ledger.Acknowledged(), at_kill);
  }
  ExpectNothingUnexpected(ledger);
  EXPECT_GT(ledger.creates, 0u);
  EXPECT_GT(ledger.updates, 0u);
  EXPECT_GT(ledger.ingests, 0u);
  EXPECT_EQ(survivor->Get("/api/v1/health").status, 200);

  e2e::CheckThroughApi(survivor->Port(), ledger);
  auto restarted = Start();
  e2e::ExpectCleanStart(*restarted);
  e2e::CheckThroughApi(restarted->Port(), ledger);
  std::printf(
      "shared database: %zu acknowledged writes checked (%zu creates, %zu updates, %zu "
      "ingests)\n",
      ledger.Acknowledged(), ledger.creates, ledger.updates, ledger.ingests);
}

// A write acknowledged by one server is in the very next read through the other, whichever
// writes: reference data, budgets created, changed and deleted, actuals ingested and replaced.
TEST_F(SharedDatabase, EachServerReadsWhatTheOtherAcknowledged) {
  auto a = Start();
  auto b = Start();
  Connection ca = a->Connect(), cb = b->Connect();
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE("step " + std::to_string(n));
    Connection& writer = n % 2 == 0 ? ca : cb;
    Connection& reader = n % 2 == 0 ? cb : ca;
    const std::string code = "D" + std::to_string(n), year = std::to_string(2100 + n);

    Response w = writer.Post("/api/v1/departments",
                             "{\"code\":\"" + code + "\",\"name\":\"Dept " + code + "\"}");
    ASSERT_EQ(w.status, 201) << w.raw;
    const std::string dept_id = Member(w.body, "id");
    EXPECT_NE(reader.Get("/api/v1/departments")
                  .body.find("{\"id\":" + dept_id + ",\"code\":\"" + code + "\""),
              std::string::npos);

    const std::string budgets = "/api/v1/export/budgets?year=" + year + "&dept=" + code;
    w = writer.Post("/api/v1/budgets", "{\"fiscal_year\":" + year +
                                           ",\"fiscal_period\":3,\"version\":\"original\","
                                           "\"department_id\":" +
                                           dept_id + ",\"gl_account_id\":1,\"amount\":100.5}");
    ASSERT_EQ(w.status, 201) << w.raw;
    const std::string budget_id = Member(w.body, "id");
    Response r = reader.Get(budgets);
    ASSERT_EQ(Objects(r.body).size(), 1u) << r.raw;
    EXPECT_EQ(Member(r.body, "id"), budget_id);
    EXPECT_EQ(Member(r.body, "amount"), "100.5");

    // The change through the reader, read back through the writer.
    w = reader.Put("/api/v1/budgets/" + budget_id, "{\"amount\":200.25}");
    ASSERT_EQ(w.status, 200) << w.raw;
    EXPECT_EQ(Member(writer.Get(budgets).body, "amount"), "200.25");

    const std::string actuals = "/api/v1/export/actuals?year=" + year + "&dept=" + code;
    for (const char* amount : {"7.5", "9.75"}) {
      w = writer.Post("/api/v1/actuals/ingest",
                      "{\"fiscal_year\":" + year + ",\"fiscal_period\":3,\"dept_code\":\"" + code +
                          "\",\"gl_code\":\"4000\",\"amount\":" + amount + "}");
      ASSERT_EQ(w.status, 201) << w.raw;
      r = reader.Get(actuals);
      ASSERT_EQ(Objects(r.body).size(), 1u) << r.raw;
      EXPECT_EQ(Member(r.body, "amount"), amount);
      EXPECT_EQ(Member(r.body, "id"), Member(w.body, "id"));
    }
    r = reader.Get("/api/v1/variance?year=" + year + "&period=3&dept=" + code);
    EXPECT_EQ(Member(r.body, "total_budget"), "200.25") << r.raw;
    EXPECT_EQ(Member(r.body, "total_actual"), "9.75") << r.raw;

    ASSERT_EQ(writer.Del("/api/v1/budgets/" + budget_id).status, 204);
    EXPECT_EQ(reader.Get(budgets).body, "[]\n");
  }
}

// The same keys written through both servers at the same moment: every ingest is stored
// (one row per key, whichever server took it), and of two creates of one budget exactly one
// wins while the other is refused with the store's unique-constraint text.
TEST_F(SharedDatabase, TheSameKeysThroughBothServersAtOnce) {
  auto a = Start();
  auto b = Start();
  // 12 periods x 5 accounts, each client starting at another key and going round them all.
  constexpr int kClientsEach = 6, kKeys = 60, kPasses = 5;
  const char* accounts[] = {"4000", "4100", "5000", "5100", "6100"};
  std::mutex mu;
  std::map<std::string, std::set<std::string>> ids;  // key -> the ids its replies gave
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int t = 0; t < 2 * kClientsEach; ++t) {
    clients.emplace_back([&, t] {
      Connection c = (t % 2 == 0 ? a : b)->Connect();
      for (int n = 0; n < kKeys * kPasses; ++n) {
        const int k = (n + t * 7) % kKeys;
        const std::string period = std::to_string(k % 12 + 1), gl = accounts[k / 12];
        const Response r =
            c.Post("/api/v1/actuals/ingest", "{\"fiscal_year\":2200,\"fiscal_period\":" + period +
                                                 ",\"dept_code\":\"ENG\",\"gl_code\":\"" + gl +
                                                 "\",\"amount\":" + std::to_string(t * 10000 + n) +
                                                 ",\"currency\":\"DKK\",\"source\":\"both\"}");
        std::lock_guard lock(mu);
        if (r.status != 201) {
          failures.push_back(r.raw);
          return;
        }
        ids[period + "|" + gl].insert(Member(r.body, "id"));
      }
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_TRUE(failures.empty()) << failures.size() << " ingests failed, the first:\n"
                                << failures[0];
  ASSERT_EQ(ids.size(), size_t(kKeys));
  for (const auto& [key, seen] : ids) EXPECT_EQ(seen.size(), 1u) << "key " << key;
  EXPECT_EQ(Query("SELECT count(*) FROM actuals WHERE fiscal_year = 2200"),
            (std::vector<std::vector<std::string>>{{std::to_string(kKeys)}}));

  // Budgets: pairs of the same create, one through each server at once.
  for (int n = 0; n < 20; ++n) {
    const std::string body =
        "{\"fiscal_year\":2201,\"fiscal_period\":" + std::to_string(n % 12 + 1) +
        ",\"version\":\"" + (n < 12 ? "original" : "forecast_1") +
        "\",\"department_id\":2,\"gl_account_id\":3,\"amount\":1}";
    Response ra, rb;
    std::thread ta([&] { ra = a->Post("/api/v1/budgets", body); });
    std::thread tb([&] { rb = b->Post("/api/v1/budgets", body); });
    ta.join();
    tb.join();
    const Response& loser = ra.status == 201 ? rb : ra;
    EXPECT_EQ((ra.status == 201) + (rb.status == 201), 1) << ra.raw << "\n" << rb.raw;
    EXPECT_EQ(loser.status, 500) << loser.raw;
    EXPECT_NE(loser.body.find("(SQLSTATE 23505)"), std::string::npos) << loser.raw;
    EXPECT_EQ(loser.body.rfind("{\"error\":\"create budget: ", 0), 0u) << loser.raw;
  }
  EXPECT_EQ(Query("SELECT count(*) FROM budgets WHERE fiscal_year = 2201"),
            (std::vector<std::vector<std::string>>{{"20"}}));
}

// Many clients ingest through two servers at once, one ingest in seven naming a department
// that is not there. Each refused one gets the reply it gets alone; every other is stored as
// acknowledged, with one entry of the trail each; and the trail that the two servers wrote
// side by side verifies whole, holding the figures it ends in.
TEST_F(SharedDatabase, ConcurrentIngestThroughTwoServersKeepsTheTrailWhole) {
  auto a = Start();
  auto b = Start();
  constexpr int kClients = 32, kEach = 35;
  const char* accounts[] = {"4000", "4100", "5000", "5100", "6100"};
  // Client t writes its own keys (year 2300 + t / 12, period t % 12 + 1), each one again and
  // again with amounts no other write uses.
  auto ingest = [&](int t, int n, std::string_view dept) {
    return "{\"fiscal_year\":" + std::to_string(2300 + t / 12) +
           ",\"fiscal_period\":" + std::to_string(t % 12 + 1) + ",\"dept_code\":\"" +
           std::string(dept) + "\",\"gl_code\":\"" + accounts[n % 5] +
           "\",\"amount\":" + std::to_string(t * 1000 + n) + ",\"source\":\"many\"}";
  };
  const Response alone = a->Post("/api/v1/actuals/ingest", ingest(0, 0, "NOPE"));
  ASSERT_NE(alone.status, 201) << alone.raw;
  std::mutex mu;
  std::map<std::string, std::string> last;  // "year|period|gl" -> the amount acknowledged last
  size_t acknowledged = 0;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      Connection c = (t % 2 == 0 ? a : b)->Connect();
      for (int n = 0; n < kEach; ++n) {
        const bool refused = (t + n) % 7 == 0;
        const Response r = c.Post("/api/v1/actuals/ingest", ingest(t, n, refused ? "NOPE" : "ENG"));
        std::lock_guard lock(mu);
        if (refused ? (r.status != alone.status || r.body != alone.body) : r.status != 201) {
          failures.push_back(r.raw);
          continue;
        }
        if (refused) continue;
        ++acknowledged;
        last[std::to_string(2300 + t / 12) + "|" + std::to_string(t % 12 + 1) + "|" +
             accounts[n % 5]] = std::to_string(t * 1000 + n);
      }
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_TRUE(failures.empty()) << failures.size() << " unexpected replies, the first:\n"
                                << failures[0] << "\nalone:\n"
                                << alone.raw;

  std::map<std::string, std::string> stored;
  for (const auto& row :
       Query("SELECT a.fiscal_year || '|' || a.fiscal_period || '|' || g.code, a.amount FROM "
             "actuals a JOIN gl_accounts g ON g.id = a.gl_account_id WHERE a.fiscal_year >= 2300"))
    stored[row[0]] = row[1];
  EXPECT_EQ(stored, last);
  EXPECT_EQ(Query("SELECT count(*) FROM audit_trail WHERE entity = 'actual'"),
            (std::vector<std::vector<std::string>>{{std::to_string(acknowledged)}}));
  const auto entries = Query("SELECT count(*) FROM audit_trail");
  ASSERT_EQ(entries.size(), 1u);
  const e2e::ToolResult verified =
      e2e::RunTool("env DATABASE_URL=" + e2e::ShellQuote(pg_->Url(db_)) + " " + e2e::Binary() +
                   " audit verify 2>&1");
  EXPECT_EQ(verified.out, "audit: " + entries[0][0] + " entries verified\n");
  EXPECT_EQ(verified.status, 0);
}

// Servers started at the same moment on an empty database all come up, and the tables and
// seed rows are made once: five departments and twelve GL accounts with ids from 1.
TEST_F(SharedDatabase, ServersStartingTogetherOnAnEmptyDatabaseSeedItOnce) {
  constexpr int kServers = 4, kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      ASSERT_TRUE(pg_->DropDatabase(db_));
      ASSERT_TRUE(pg_->CreateDatabase(db_));
    }
    std::vector<std::unique_ptr<Ledvar>> servers;
    Ledvar::Options options = On();
    options.wait_listening = false;
    for (int i = 0; i < kServers; ++i) servers.push_back(std::make_unique<Ledvar>(options));
    for (auto& s : servers) {
      ASSERT_TRUE(s->WaitListening()) << s->Out() << s->Err();
      e2e::ExpectCleanStart(*s);
    }
    EXPECT_EQ(
        Query("SELECT string_agg(id || ' ' || code, ',' ORDER BY id) FROM departments"),
        (std::vector<std::vector<std::string>>{{"1 ENG,2 SALES,3 MKTG,4 FINANCE,5 PRODUCT"}}));
    EXPECT_EQ(Query("SELECT count(*), min(id), max(id) FROM gl_accounts"),
              (std::vector<std::vector<std::string>>{{"12", "1", "12"}}));
    // And a server started later on the seeded database changes nothing.
    auto later = Start();
    e2e::ExpectCleanStart(*later);
    EXPECT_EQ(Query("SELECT count(*) FROM departments"),
              (std::vector<std::vector<std::string>>{{"5"}}));
  }
}

// The database stopped under traffic and started again, without a restart of the server:
// while it is down, requests fail with the store's text and the health check answers 503;
// once it is back, everything succeeds again, and nothing acknowledged is lost.
TEST_F(SharedDatabase, TheServerRidesOutARestartOfTheDatabase) {
  auto app = Start();
  const pid_t pid = app->Pid();
  Ledger ledger;
  // Any 500 with a text: what PostgreSQL or libpq says depends on the moment a request meets
  // the outage (a connection terminated, refused, or the server starting up).
  ledger.write_errors = {""};
  ledger.read_errors = {""};
  ledger.fault_phases = {1, 2};  // stopped; started again, until the health check says so
  std::vector<std::string> health_down;
  {
    e2e::Traffic traffic(app->Port(), 0, ledger, 2);
    std::this_thread::sleep_for(500ms);
    ledger.phase = 1;
    auto stopped = pg_->Stop();
    ASSERT_TRUE(stopped) << stopped.error().message;
    for (int i = 0; i < 10; ++i) {
      const Response h = app->Get("/api/v1/health");
      health_down.push_back(std::to_string(h.status) + " " + h.body);
      std::this_thread::sleep_for(100ms);
    }
    ledger.phase = 2;
    auto started = pg_->StartAgain();
    ASSERT_TRUE(started) << started.error().message;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (app->Get("/api/v1/health").status != 200 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(app->Get("/api/v1/health").status, 200);
    // From here on every request must succeed.
    ledger.phase = 3;
    std::this_thread::sleep_for(1s);
  }
  for (const std::string& h : health_down) EXPECT_EQ(h, "503 {\"error\":\"db unhealthy\"}\n");
  ExpectNothingUnexpected(ledger);
  {
    std::lock_guard lock(ledger.mu);
    size_t failed = 0;
    for (const auto& [text, count] : ledger.errors) failed += count;
    EXPECT_GT(failed, 0u) << "no request failed while the database was down";
    EXPECT_GT(ledger.acked_in_phase[0], 0u);
    EXPECT_GT(ledger.acked_in_phase[3], 0u) << "no write acknowledged once the database was back";
    EXPECT_GT(ledger.read_in_phase[3], 0u);
  }
  EXPECT_TRUE(app->Running());
  EXPECT_EQ(app->Pid(), pid);
  EXPECT_EQ(app->Err(), "");
  e2e::CheckThroughApi(app->Port(), ledger);
}

}  // namespace
