#include "database/postgres/pg_connection.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/pg_cluster.h"

namespace ledvar::database {
namespace {

using namespace std::chrono_literals;

// The first column of the one row a statement returns, as a number.
Result<int64_t> Number(PgConnection& c, std::string_view sql) {
  const Context bg = Context::Background();
  if (auto st = c.Send(bg, sql, {}, /*single_row=*/false); !st) return std::unexpected(st.error());
  int64_t out = -1;
  for (;;) {
    auto r = c.NextResult(bg);
    if (!r) return std::unexpected(r.error());
    if (!*r) return out;
    if (PQresultStatus(r->get()) == PGRES_TUPLES_OK && PQntuples(r->get()) == 1) {
      out = std::strtoll(PQgetvalue(r->get(), 0, 0), nullptr, 10);
    }
  }
}
using Clock = std::chrono::steady_clock;

// A server that stops answering (a hung host) does not hold a bounded call for ever.
TEST(PgConnectionTest, ReplyWaitBoundsAStatementOnAServerThatStopsAnswering) {
  std::string why;
  testing::PgCluster* pg = testing::PgCluster::Shared(&why);
  if (pg == nullptr) GTEST_SKIP() << why;
  const Context bg = Context::Background();
  auto conn = PgConnection::Open(bg, pg->Url("postgres"), /*prepare=*/true);
  ASSERT_TRUE(conn) << conn.error().message;
  auto pid = Number(**conn, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_GT(*pid, 0);
  const auto backend = static_cast<pid_t>(*pid);

  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  // Woken again once the call has given up, so that the cancel it sent is answered.
  std::thread resume([&] {
    std::this_thread::sleep_for(400ms);
    ::kill(backend, SIGCONT);
  });
  const auto start = Clock::now();
  auto r = (*conn)->Exec(bg, "SELECT 1", {}, 200ms);
  const auto took = Clock::now() - start;
  resume.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "postgres: no reply from the server in time");
  EXPECT_TRUE(r.error().IsUnavailable());
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  // The statement was cancelled and its results read off: the connection serves again.
  EXPECT_FALSE((*conn)->Busy());
  auto again = Number(**conn, "SELECT 2");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 2);
}

// A statement may be sent again elsewhere only when none of it left: a session the server had
// already ended is found before the send; one lost while the statement runs may have run it.
TEST(PgConnectionTest, ALostConnectionSaysWhetherTheStatementWasSent) {
  std::string why;
  testing::PgCluster* pg = testing::PgCluster::Shared(&why);
  if (pg == nullptr) GTEST_SKIP() << why;
  const Context bg = Context::Background();
  struct Case {
    std::string_view what;
    bool while_running;  // ended while the statement runs, else before it is sent
    bool prepare;
  };
  const Case cases[] = {
      {"ended before, unnamed", false, false},
      {"ended before, prepared", false, true},
      {"ended while running", true, true},
  };
  for (const auto& c : cases) {
    auto conn = PgConnection::Open(bg, pg->Url("postgres"), c.prepare);
    ASSERT_TRUE(conn) << conn.error().message;
    auto pid = Number(**conn, "SELECT pg_backend_pid()");
    ASSERT_TRUE(pid) << pid.error().message;
    const std::string end = "SELECT pg_terminate_backend(" + std::to_string(*pid) + ", 5000)";
    std::thread ender;
    if (c.while_running) {
      // Once the server is running it.
      ender = std::thread([&] {
        for (int i = 0; i < 1000; ++i) {
          auto running = pg->Query("postgres", "SELECT 1 FROM pg_stat_activity WHERE pid = " +
                                                   std::to_string(*pid) + " AND state = 'active'");
          if (running && !running->empty()) break;
          std::this_thread::sleep_for(5ms);
        }
        (void)pg->Exec("postgres", end);
      });
    } else {
      ASSERT_TRUE(pg->Exec("postgres", end));
    }
    auto r = (*conn)->Exec(bg, "SELECT pg_sleep(?)", {c.while_running ? 5.0 : 0.0});
    if (ender.joinable()) ender.join();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().IsUnavailable()) << c.what << ": " << r.error().message;
    EXPECT_EQ((*conn)->LostUnsent(), !c.while_running) << c.what;
    EXPECT_TRUE((*conn)->Broken()) << c.what;
  }
}

// Statements queued to go with the next one share its round trip: their results are not
// the caller's, their failure is, and rows stream as they would alone.
TEST(PgConnectionTest, StatementsQueuedAheadGoWithTheNextOne) {
  std::string why;
  testing::PgCluster* pg = testing::PgCluster::Shared(&why);
  if (pg == nullptr) GTEST_SKIP() << why;
  const Context bg = Context::Background();
  auto conn = PgConnection::Open(bg, pg->Url("postgres"), /*prepare=*/true);
  ASSERT_TRUE(conn) << conn.error().message;
  PgConnection& c = **conn;
  // The values of the first column of every row the statement returns, one result a row.
  auto values = [&](std::string_view sql, Params params) -> Result<std::string> {
    if (auto st = c.Send(bg, sql, params, /*single_row=*/true); !st) {
      return std::unexpected(st.error());
    }
    std::string out;
    for (;;) {
      auto r = c.NextResult(bg);
      if (!r) return std::unexpected(r.error());
      if (!*r) return out;
      EXPECT_LE(PQntuples(r->get()), 1);
      for (int i = 0; i < PQntuples(r->get()); ++i) out += PQgetvalue(r->get(), i, 0);
    }
  };
  auto text = [](const Result<std::string>& r) { return r ? *r : "error: " + r.error().message; };

  c.SendWithNext("BEGIN");
  EXPECT_TRUE(c.HasQueued());
  EXPECT_EQ(text(values("SELECT ?::bigint + 1", {41})), "42");
  EXPECT_FALSE(c.HasQueued());
  EXPECT_TRUE(c.InTransaction());
  // Two ahead of a simple statement, and ahead of a prepared one that streams its rows.
  c.SendWithNext("SAVEPOINT a");
  c.SendWithNext("SAVEPOINT b");
  EXPECT_TRUE(c.Exec(bg, "ROLLBACK TO a", {}));
  c.SendWithNext("SAVEPOINT c");
  EXPECT_EQ(text(values("SELECT g FROM generate_series(1, ?) g", {3})), "123");
  EXPECT_EQ(text(values("SELECT g FROM generate_series(1, ?) g", {2})), "12");
  // A queued statement that fails fails the one it went with, which does not run.
  c.SendWithNext("SELECT nope");
  EXPECT_EQ(text(values("SELECT ?::bigint", {7})),
            "error: column \"nope\" does not exist (SQLSTATE 42703)");
  EXPECT_TRUE(c.InFailedTransaction());
  EXPECT_TRUE(c.Exec(bg, "ROLLBACK", {}));
  EXPECT_FALSE(c.InTransaction());
  auto two = Number(c, "SELECT 2");
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(*two, 2);

  // A pipeline whose connection is lost ends with the loss.
  c.SendWithNext("SELECT 1");
  auto lost = values("SELECT pg_terminate_backend(pg_backend_pid()) AND ? = 1", {1});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().IsUnavailable()) << lost.error().message;
  EXPECT_TRUE(c.Broken());
  EXPECT_FALSE(c.Busy());
}

}  // namespace
}  // namespace ledvar::database
