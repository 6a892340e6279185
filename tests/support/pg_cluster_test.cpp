/*
 * Exercises a real server end to end, and skips when none can be started. The first test takes a
 * private cluster through create, restart, stop, start and drop, each step relying on the state
 * the one before left; the second checks the process-wide cluster.
 */
#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <string>

namespace ledvar::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A cluster of its own, not the shared one: the test stops and restarts it.
TEST(PgClusterTest, KeepsDataAcrossRestartAndDropsDatabases) {
  auto started = PgCluster::Start();
  if (!started) GTEST_SKIP() << started.error().message;
  PgCluster& pg = **started;
  // Uses the longest possible port: 16 bytes of directory and 15 of socket name make 31.
  EXPECT_LE(pg.Dir().size() + std::string("/.s.PGSQL.65535").size(), 107u);

  ASSERT_TRUE(pg.CreateDatabase("ledger"));
  auto st = pg.Exec("ledger", "CREATE TABLE t (id int8, name text); INSERT INTO t VALUES (1, 'a')");
  ASSERT_TRUE(st) << st.error().message;
  auto rows = pg.Query("ledger", "SELECT id, name, NULL FROM t");
  ASSERT_TRUE(rows) << rows.error().message;
  // The NULL column comes back as an empty string.
  EXPECT_EQ(*rows, (Rows{{"1", "a", ""}}));

  st = pg.Restart();
  ASSERT_TRUE(st) << st.error().message;
  // The row count shows that the table outlived the restart.
  rows = pg.Query("ledger", "SELECT count(*) FROM t");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (Rows{{"1"}}));

  // Stopped, it refuses connections; started again, the same URL serves.
  ASSERT_TRUE(pg.Stop());
  EXPECT_FALSE(pg.Query("ledger", "SELECT 1"));
  ASSERT_TRUE(pg.StartAgain());
  EXPECT_TRUE(pg.Query("ledger", "SELECT 1"));

  // A failure gives the server's text.
  st = pg.Exec("ledger", "SELECT * FROM missing");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("relation \"missing\" does not exist"), std::string::npos)
      << st.error().message;

  ASSERT_TRUE(pg.DropDatabase("ledger"));
  EXPECT_FALSE(pg.Query("ledger", "SELECT 1"));
}

TEST(PgClusterTest, SharedIsOnePerProcess) {
  std::string why;
  PgCluster* pg = PgCluster::Shared(&why);
  if (pg == nullptr) GTEST_SKIP() << why;
  // A null `why` is accepted, and the same pointer returns.
  EXPECT_EQ(PgCluster::Shared(nullptr), pg);
  auto rows = pg->Query("postgres", "SHOW fsync");
  ASSERT_TRUE(rows) << rows.error().message;
  // Default options leave durable false, so StartAgain passed fsync=off.
  EXPECT_EQ(*rows, (Rows{{"off"}}));
}

}  // namespace
}  // namespace ledvar::testing
