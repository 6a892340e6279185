// Crash safety: writers run against the binary, the process is killed with SIGKILL at a
// random moment, and restarted on the same file; every write that was acknowledged must be
// there with the values the reply gave, over several rounds.
//
// LEDVAR_CRASH_ROUNDS sets the number of rounds (default 6, a few seconds).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <algorithm>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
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

constexpr int kBudgetClients = 4;
constexpr int kIngestClients = 4;
constexpr const char* kVersions[] = {"original", "forecast_1", "forecast_2", "forecast_3"};
constexpr const char* kDepartments[] = {"ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"};
constexpr const char* kGLCodes[] = {"4000", "4100", "5000", "5100", "6100", "6110",
                                    "6120", "6300", "6310", "6400", "6500", "6600"};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::string Unquoted(const std::string& v) {
  return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
}

// Amounts with a binary fraction read back from the store as the same text the reply has.
std::string Amount(int whole, bool quarter) {
  return std::to_string(whole) + (quarter ? ".25" : ".5");
}

// What the store must hold for one acknowledged budget or actual, and the values of the
// requests whose reply never came since, any of which may have landed: a key written in one
// round and killed before its reply may be written again, and killed again, in a later one.
struct Expected {
  std::string fixed;  // the columns no later write changes
  std::string values;
  std::vector<std::string> pending;
};

struct Ledger {
  std::mutex mu;
  std::map<int64_t, Expected> budgets;      // by id
  std::map<std::string, Expected> actuals;  // by year|period|dept|gl
  size_t creates = 0, updates = 0, ingests = 0;
  std::vector<std::string> unexpected;  // replies no write here should get
};

// Creates budgets on keys of its own and changes every third one.
void BudgetClient(uint16_t port, int round, int client, Ledger& ledger) {
  Connection c(port);
  for (int n = 0; n < 2880; ++n) {
    const std::string year = std::to_string(10000 + round * 100 + client);
    const std::string period = std::to_string(n % 12 + 1), gl = std::to_string((n / 12) % 12 + 1),
                      dept = std::to_string((n / 144) % 5 + 1), version = kVersions[n / 720];
    const std::string amt = Amount(n * 2 + client, false),
                      notes = "r" + year + "n" + std::to_string(n);
    const std::string currency = "C" + std::to_string(client);
    const Response r =
        c.Post("/api/v1/budgets", "{\"fiscal_year\":" + year + ",\"fiscal_period\":" + period +
                                      ",\"version\":\"" + version + "\",\"department_id\":" + dept +
                                      ",\"gl_account_id\":" + gl + ",\"amount\":" + amt +
                                      ",\"currency\":\"" + currency + "\",\"notes\":\"" + notes +
                                      "\",\"created_by\":\"crash\"}");
    if (!r.error.empty()) return;  // the process is gone; the create may or may not have landed
    std::unique_lock lock(ledger.mu);
    if (r.status != 201) {
      ledger.unexpected.push_back(r.raw);
      return;
    }
    const int64_t id = std::stoll(Member(r.body, "id"));
    Expected& e = ledger.budgets[id];
    e.fixed = year + "|" + period + "|" + version + "|" + dept + "|" + gl + "|" + currency +
              "|crash|" + Unquoted(Member(r.body, "created_at"));
    e.values = Member(r.body, "amount") + "|" + Unquoted(Member(r.body, "notes"));
    ++ledger.creates;
    if (n % 3 != 0) continue;

    const std::string amt2 = Amount(n * 2 + client, true), notes2 = notes + "u";
    e.pending.push_back(amt2 + "|" + notes2);
    lock.unlock();
    const Response u =
        c.Put("/api/v1/budgets/" + std::to_string(id),
              "{\"amount\":" + amt2 + ",\"notes\":\"" + notes2 + "\",\"changed_by\":\"crash\"}");
    lock.lock();
    if (!u.error.empty()) return;
    if (u.status != 200) {
      ledger.unexpected.push_back(u.raw);
      return;
    }
    e.values = Member(u.body, "amount") + "|" + Unquoted(Member(u.body, "notes"));
    e.pending.clear();
    ++ledger.updates;
  }
}

// Ingests figures on the keys of one department, over and over: most are replacements.
void IngestClient(uint16_t port, int round, int client, Ledger& ledger) {
  Connection c(port);
  const std::string dept = kDepartments[client % 5];
  for (int n = 0;; ++n) {
    const std::string period = std::to_string(n % 12 + 1), gl = kGLCodes[(n / 12) % 12];
    const std::string key = "2030|" + period + "|" + dept + "|" + gl;
    const std::string amt = Amount(round * 1000 + n, n % 2 == 0),
                      currency = "K" + std::to_string(n % 3);
    const std::string source = "r" + std::to_string(round) + "n" + std::to_string(n);
    {
      std::lock_guard lock(ledger.mu);
      ledger.actuals[key].pending.push_back(amt + "|" + currency + "|" + source);
    }
    const Response r =
        c.Post("/api/v1/actuals/ingest", "{\"fiscal_year\":2030,\"fiscal_period\":" + period +
                                             ",\"dept_code\":\"" + dept + "\",\"gl_code\":\"" + gl +
                                             "\",\"amount\":" + amt + ",\"currency\":\"" +
                                             currency + "\",\"source\":\"" + source + "\"}");
    if (!r.error.empty()) return;
    std::lock_guard lock(ledger.mu);
    if (r.status != 201) {
      ledger.unexpected.push_back(r.raw);
      return;
    }
    Expected& e = ledger.actuals[key];
    const std::string id = Member(r.body, "id");
    // The first ingest of a key fixes its id; replacements keep it.
    if (e.fixed.empty()) e.fixed = id;
    if (e.fixed != id) ledger.unexpected.push_back("id changed on replacement: " + r.raw);
    e.values = Member(r.body, "amount") + "|" + Unquoted(Member(r.body, "currency")) + "|" +
               Unquoted(Member(r.body, "source"));
    e.pending.clear();
    ++ledger.ingests;
  }
}

std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out.append(", ");
    out.append(v);
  }
  return out.empty() ? "-" : out;
}

bool Holds(const Expected& e, const std::string& stored) {
  return stored == e.values ||
         std::find(e.pending.begin(), e.pending.end(), stored) != e.pending.end();
}

// Every acknowledged write, read back through the test's own connection.
void CheckStore(const std::string& db_file, Ledger& ledger) {
  e2e::Sqlite db(db_file);
  EXPECT_EQ(db.Query("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));

  std::map<int64_t, std::vector<std::string>> budgets;
  for (auto& row :
       db.Query("SELECT id, fiscal_year || '|' || fiscal_period || '|' || version || '|' || "
                "department_id || '|' || gl_account_id || '|' || currency || '|' || "
                "created_by || '|' || created_at, amount || '|' || notes FROM budgets"))
    budgets[std::stoll(row[0])] = {row[1], row[2]};
  std::map<std::string, std::vector<std::string>> actuals;
  for (auto& row :
       db.Query("SELECT a.fiscal_year || '|' || a.fiscal_period || '|' || d.code || '|' || g.code, "
                "a.id, a.amount || '|' || a.currency || '|' || a.source FROM actuals a "
                "JOIN departments d ON d.id = a.department_id "
                "JOIN gl_accounts g ON g.id = a.gl_account_id"))
    actuals[row[0]] = {row[1], row[2]};

  size_t lost = 0;
  for (const auto& [id, e] : ledger.budgets) {
    auto it = budgets.find(id);
    if (it == budgets.end() || it->second[0] != e.fixed || !Holds(e, it->second[1])) {
      ++lost;
      ADD_FAILURE() << "budget " << id << " acknowledged as " << e.fixed << " " << e.values
                    << " (pending " << Joined(e.pending) << "), stored as "
                    << (it == budgets.end() ? "nothing" : it->second[0] + " " + it->second[1]);
    }
  }
  for (const auto& [key, e] : ledger.actuals) {
    if (e.fixed.empty()) continue;  // never acknowledged
    auto it = actuals.find(key);
    if (it == actuals.end() || it->second[0] != e.fixed || !Holds(e, it->second[1])) {
      ++lost;
      ADD_FAILURE() << "actual " << key << " acknowledged as id " << e.fixed << " " << e.values
                    << " (pending " << Joined(e.pending) << "), stored as "
                    << (it == actuals.end() ? "nothing" : it->second[0] + " " + it->second[1]);
    }
  }
  EXPECT_EQ(lost, 0u);
}

// A start on the file a killed process left: one "server starting" line, nothing on standard
// error, and a healthy store.
void ExpectCleanStart(Ledvar& app) {
  const auto lines = app.LogLines();
  ASSERT_EQ(lines.size(), 1u) << app.Out();
  EXPECT_EQ(lines[0].Msg(), "server starting");
  EXPECT_EQ(app.Err(), "");
  EXPECT_EQ(app.Get("/api/v1/health").status, 200);
}

TEST(CrashSafety, AcknowledgedWritesSurviveSigkill) {
  const int rounds = EnvInt("LEDVAR_CRASH_ROUNDS", 6);
  char tmpl[] = "/tmp/ledvar-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string db_file = dir + "/ledvar.db";
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Ledger ledger;

  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ledvar app({.env = {{"DB_PATH", db_file}}});
    ExpectCleanStart(app);
    CheckStore(db_file, ledger);
    if (round == rounds || ::testing::Test::HasFailure()) {
      app.Signal(SIGTERM);
      EXPECT_EQ(app.WaitExit(), 0);
      break;
    }

    std::vector<std::thread> clients;
    for (int c = 0; c < kBudgetClients; ++c)
      clients.emplace_back(BudgetClient, app.Port(), round, c, std::ref(ledger));
    for (int c = 0; c < kIngestClients; ++c)
      clients.emplace_back(IngestClient, app.Port(), round, c, std::ref(ledger));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<>(100, 500)(rng)));
    app.Signal(SIGKILL);
    EXPECT_EQ(app.WaitExit(), 128 + SIGKILL);
    for (auto& t : clients) t.join();
  }

  EXPECT_TRUE(ledger.unexpected.empty())
      << ledger.unexpected.size() << " unexpected replies, the first:\n"
      << (ledger.unexpected.empty() ? "" : ledger.unexpected[0]);
  EXPECT_GT(ledger.creates, 0u);
  EXPECT_GT(ledger.ingests, 0u);
  std::printf(
      "crash safety: %d rounds, %zu acknowledged writes checked (%zu creates, %zu updates, %zu "
      "ingests)\n",
      rounds, ledger.creates + ledger.updates + ledger.ingests, ledger.creates, ledger.updates,
      ledger.ingests);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
