// Crash safety: writers run against the binary, the process is killed with SIGKILL at a
// random moment, and restarted on the same file; every write that was acknowledged must be
// there with the values the reply gave, over several rounds.
//
// LEDVAR_CRASH_ROUNDS sets the number of rounds (default 6, a few seconds).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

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
    e2e::ExpectCleanStart(app);
    e2e::CheckStore(db_file, ledger);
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
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
