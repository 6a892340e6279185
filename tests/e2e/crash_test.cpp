// Crash safety: writers run against the binary, the process is killed with SIGKILL at a
// random moment, and restarted on the same store; every write that was acknowledged must be
// there with the values the reply gave, over several rounds.
//
// LEDVAR_CRASH_ROUNDS sets the number of rounds (default 6, a few seconds).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "write_traffic.h"

namespace {

using e2e::Ledger;
using e2e::Ledvar;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

TEST(CrashSafety, AcknowledgedWritesSurviveSigkill) {
  const int rounds = EnvInt("LEDVAR_CRASH_ROUNDS", 6);
  const auto store = e2e::Database::Fresh();
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Ledger ledger;

  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ledvar app({.database = store});
    e2e::ExpectCleanStart(app);
    e2e::CheckStore(*app.Store(), ledger);
    e2e::ExpectTrailVerifies(store->Setting());
    if (round == rounds || ::testing::Test::HasFailure()) {
      app.Signal(SIGTERM);
      EXPECT_EQ(app.WaitExit(), 0);
      break;
    }

    e2e::Traffic traffic(app.Port(), round, ledger);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<>(100, 500)(rng)));
    app.Signal(SIGKILL);
    EXPECT_EQ(app.WaitExit(), 128 + SIGKILL);
    traffic.Stop();
  }

  EXPECT_TRUE(ledger.unexpected.empty())
      << ledger.unexpected.size() << " unexpected replies, the first:\n"
      << (ledger.unexpected.empty() ? "" : ledger.unexpected[0]);
  EXPECT_GT(ledger.creates, 0u);
  EXPECT_GT(ledger.ingests, 0u);
  std::printf(
      "crash safety: %d rounds, %zu acknowledged writes checked (%zu creates, %zu updates, %zu "
      "ingests)\n",
      rounds, ledger.Acknowledged(), ledger.creates, ledger.updates, ledger.ingests);
}

// An import killed at any moment is wholly stored or wholly absent, and an acknowledged one
// is there.
TEST(CrashSafety, AnImportIsWhollyThereOrAbsentAfterSigkill) {
  const int rounds = EnvInt("LEDVAR_CRASH_ROUNDS", 6);
  constexpr int kLines = 20'000;
  const auto store = e2e::Database::Fresh();
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const char* depts[] = {"ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"};
  const char* accounts[] = {"4000", "4100", "5000", "5100", "6100", "6110",
                            "6120", "6300", "6310", "6400", "6500", "6600"};
  // 12 periods x 5 departments x 12 accounts: line k replaces line k - 720, so a whole
  // import leaves 720 rows holding the last 720 amounts.
  constexpr int kKeys = 720;
  int64_t last_sum = 0;
  for (int k = kLines - kKeys; k < kLines; ++k) last_sum += k;
  const std::string whole_import = std::to_string(kKeys) + " " + std::to_string(last_sum);
  std::vector<bool> acknowledged;
  int whole = 0;

  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ledvar app({.database = store});
    e2e::ExpectCleanStart(app);
    {
      const auto db = app.Store();
      for (int r = 0; r < round; ++r) {
        const auto got = db->Query(
            "SELECT count(*) || ' ' || coalesce(CAST(sum(amount) AS INTEGER), 0) FROM actuals "
            "WHERE fiscal_year=" +
            std::to_string(4000 + r))[0][0];
        EXPECT_TRUE(got == "0 0" || got == whole_import) << "import " << r << ": " << got;
        if (acknowledged[size_t(r)]) {
          EXPECT_EQ(got, whole_import) << "import " << r;
        }
        if (round == r + 1 && got != "0 0") ++whole;
      }
    }
    if (round == rounds || ::testing::Test::HasFailure()) {
      app.Signal(SIGTERM);
      EXPECT_EQ(app.WaitExit(), 0);
      break;
    }

    // One year per round; each line its own period, department and account.
    std::string csv = "fiscal_year,fiscal_period,dept_code,gl_code,amount,source\n";
    for (int k = 0; k < kLines; ++k) {
      csv += std::to_string(4000 + round) + "," + std::to_string(k % 12 + 1) + "," +
             depts[k / 12 % 5] + "," + accounts[k / 60 % 12] + "," + std::to_string(k) + ",crash\n";
    }
    acknowledged.push_back(false);
    std::thread client([&, round] {
      e2e::Connection c(app.Port());
      const e2e::Response r =
          c.Request("POST", "/api/v1/import/actuals", csv, {"Content-Type: text/csv"});
      if (r.status == 201) acknowledged[size_t(round)] = true;
    });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<>(20, 400)(rng)));
    app.Signal(SIGKILL);
    EXPECT_EQ(app.WaitExit(), 128 + SIGKILL);
    client.join();
  }
  std::printf("crash safety: %d imports killed or finished, %d found whole, the rest absent\n",
              rounds, whole);
}

}  // namespace
