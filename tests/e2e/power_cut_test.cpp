// Power loss: writers run against the test build of the server, whose disk keeps writes in
// its cache until they are synced; the power is cut at a random moment (in some rounds
// tearing the last unsynced write) and the server starts again on what reached the disk.
// Every write that was acknowledged must be there, round after round.
//
// LEDVAR_POWERCUT_ROUNDS sets the number of rounds (default 4, a few seconds).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "fault_disk.h"
#include "harness.h"
#include "write_traffic.h"

namespace {

using e2e::FaultDisk;
using e2e::Ledger;
using e2e::Ledvar;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

TEST(PowerLoss, AcknowledgedWritesSurvivePowerCuts) {
  if (e2e::OnPostgres()) GTEST_SKIP() << "the power cuts are the SQLite file's, through its VFS";
  const int rounds = EnvInt("LEDVAR_POWERCUT_ROUNDS", 4);
  char tmpl[] = "/tmp/ledvar-power-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string db_file = dir + "/ledvar.db";
  const FaultDisk disk(dir + "/faults.sock");
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Ledger ledger;
  int cuts = 0, torn = 0;

  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ledvar app(disk.Options({{"DB_PATH", db_file}}));
    e2e::ExpectCleanStart(app);
    if (round == rounds || ::testing::Test::HasFailure()) {
      app.Signal(SIGTERM);
      EXPECT_EQ(app.WaitExit(), 0);
      e2e::CheckStore(db_file, ledger);
      e2e::ExpectTrailVerifies({"DB_PATH", db_file});
      break;
    }

    e2e::Traffic traffic(app.Port(), round, ledger);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<>(100, 500)(rng)));
    const bool tear = rng() % 2 == 0;
    ++cuts;
    torn += tear;
    disk.CutPower(app, tear, static_cast<uint32_t>(rng()));
    traffic.Stop();
    EXPECT_EQ(app.Err(), "");
    // What reached the disk, before the next server recovers it.
    e2e::CheckSurvivors(db_file, ledger);
  }

  EXPECT_TRUE(ledger.unexpected.empty())
      << ledger.unexpected.size() << " unexpected replies, the first:\n"
      << (ledger.unexpected.empty() ? "" : ledger.unexpected[0]);
  EXPECT_GT(ledger.creates, 0u);
  EXPECT_GT(ledger.ingests, 0u);
  std::printf(
      "power loss: %d power cuts (%d torn), %zu acknowledged writes checked (%zu creates, %zu "
      "updates, %zu ingests)\n",
      cuts, torn, ledger.Acknowledged(), ledger.creates, ledger.updates, ledger.ingests);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
