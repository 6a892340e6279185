#include "database/postgres/postgres_db.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "support/pg_cluster.h"

namespace ledvar::database {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ledvar::testing::PgCluster;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ErrorOf(const Status& st) {
  return st ? "ok" : st.error().message;
}

// A fresh database of the process's cluster for each test, with a table to write to.
class PostgresDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = PgCluster::Shared(&why);
    if (pg_ == nullptr) GTEST_SKIP() << why;
    static int next = 0;
    name_ = "t" + std::to_string(++next);
    ASSERT_TRUE(pg_->CreateDatabase(name_));
    ASSERT_TRUE(pg_->Exec(name_,
                          "CREATE TABLE items (id bigserial PRIMARY KEY, code text NOT NULL "
                          "UNIQUE, qty bigint NOT NULL DEFAULT 0 CHECK (qty >= 0), amount "
                          "double precision, at timestamptz)"));
    db_ = Open();
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    db_.reset();
    if (pg_ != nullptr) (void)pg_->DropDatabase(name_);
  }

  std::unique_ptr<PostgresDB> Open(PostgresOptions options = {}) {
    auto db = PostgresDB::Connect(bg_, pg_->Url(name_), options);
    if (!db) {
      ADD_FAILURE() << db.error().message;
      return nullptr;
    }
    return std::move(*db);
  }

  int64_t Count(const Context& ctx) {
    int64_t n = -1;
    auto st = db_->QueryRow(ctx, "SELECT count(*) FROM items", {}, n);
    EXPECT_TRUE(st) << st.error().message;
    return n;
  }

  Result<ExecResult> Insert(std::string_view code, int64_t qty = 1) {
    return db_->Exec(bg_, "INSERT INTO items (code, qty) VALUES (?, ?) RETURNING id", {code, qty});
  }

  PgCluster* pg_ = nullptr;
  std::string name_;
  Context bg_ = Context::Background();
  std::unique_ptr<PostgresDB> db_;
};

TEST_F(PostgresDBTest, ParametersRoundTrip) {
  struct Case {
    int64_t i;
    double d;
    std::string text;
  };
  const Case cases[] = {
      {std::numeric_limits<int64_t>::min(), 0.1, ""},
      {std::numeric_limits<int64_t>::max(), 1e300, "it's \"quoted\" ?1 and ?"},
      {0, -2.5e-308, "ÆØÅ € 𝄞"},
      {-1, std::numeric_limits<double>::denorm_min(), "line\nbreak\ttab\\"},
  };
  for (const auto& c : cases) {
    // Straight back, and through typed columns.
    int64_t i = 0;
    double d = 0;
    std::string text = "x";
    auto st = db_->QueryRow(bg_, "SELECT ?, ?, ?", {c.i, c.d, c.text}, i, d, text);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(i, c.i);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(text, c.text);

    int64_t returned = 0;
    st = db_->QueryRow(bg_, "INSERT INTO items (code, qty, amount) VALUES (?3, 0, ?2) RETURNING ?1",
                       {c.i, c.d, c.text}, returned);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(returned, c.i);
    st = db_->QueryRow(bg_, "SELECT amount, code FROM items WHERE code = ?", {c.text}, d, text);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(text, c.text);
  }
  // An integer where a real went before: the statement is prepared again for the new types.
  double d = 0;
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT ? * 2", {21}, d));
  EXPECT_EQ(d, 42);
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT ? * 2", {0.25}, d));
  EXPECT_EQ(d, 0.5);
}

// Texts the server cannot hold: a read filtering on one finds no row, a write of one fails.
TEST_F(PostgresDBTest, TextsTheStoreCannotHoldMatchNothing) {
  ASSERT_TRUE(Insert("a"));
  for (const std::string& text : {std::string("a\xff"), std::string("a\0", 2),
                                  std::string("\xed\xa0\x80"), std::string("\xc0\x80")}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    int64_t qty = 0;
    auto st = db_->QueryRow(bg_, "SELECT qty FROM items WHERE code = ?", {text}, qty);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, kNoRows);
    auto rows = db_->Query(bg_, "SELECT qty FROM items WHERE (? = '' OR code = ?1)", {text});
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_FALSE(rows->Next());
    EXPECT_TRUE(rows->Status());
    // A write of one fails as the server fails a byte its encoding refuses: a store failure.
    auto wrote = Insert(text);
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(
        wrote.error().message.starts_with("invalid byte sequence for encoding \"UTF8\": 0x"))
        << wrote.error().message;
    EXPECT_TRUE(wrote.error().message.ends_with(" (SQLSTATE 22021)")) << wrote.error().message;
    EXPECT_EQ(wrote.error().kind, ErrorKind::kInternal);
  }
  // A replacement character that is really there is a text like any other.
  ASSERT_TRUE(Insert("\xef\xbf\xbd"));
  int64_t qty = 0;
  EXPECT_TRUE(db_->QueryRow(bg_, "SELECT qty FROM items WHERE code = ?", {"\xef\xbf\xbd"}, qty));
  EXPECT_EQ(Count(bg_), 2);
}

TEST_F(PostgresDBTest, ScansServerTypes) {
  int64_t i = 0;
  bool b = false;
  TimePoint t{};
  std::string s;
  auto st = db_->QueryRow(bg_,
                          "SELECT true, 7::int4, timestamptz '2026-03-20 14:05:09.25+01', "
                          "timestamptz '2026-03-20 13:05:09.25Z'::text",
                          {}, b, i, t, s);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(rfc3339::Format(t), "2026-03-20T13:05:09.25Z");
  EXPECT_EQ(s, "2026-03-20 13:05:09.25+00");  // the session's zone is UTC

  st = db_->QueryRow(bg_, "SELECT NULL::bigint AS n", {}, i);
  EXPECT_EQ(ErrorOf(st),
            "sql: Scan error on column index 0, name \"n\": converting NULL to int64 is "
            "unsupported");
  st = db_->QueryRow(bg_, "SELECT 1, 2", {}, i);
  EXPECT_EQ(ErrorOf(st), "sql: expected 2 destination arguments in Scan, not 1");
  st = db_->QueryRow(bg_, "SELECT 1 WHERE false", {}, i);
  EXPECT_EQ(ErrorOf(st), "sql: no rows in result set");
  EXPECT_TRUE(st.error().IsNotFound());
}

TEST_F(PostgresDBTest, FailuresCarryTheServerTextAndKind) {
  ASSERT_TRUE(Insert("a"));
  struct Case {
    std::string_view sql;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"INSERT INTO items (code) VALUES ('a')",
       "duplicate key value violates unique constraint \"items_code_key\" (SQLSTATE 23505)",
       ErrorKind::kConstraint},
      {"INSERT INTO items (code, qty) VALUES ('b', -1)",
       "new row for relation \"items\" violates check constraint \"items_qty_check\" (SQLSTATE "
       "23514)",
       ErrorKind::kConstraint},
      {"INSERT INTO items (qty) VALUES (1)",
       "null value in column \"code\" of relation \"items\" violates not-null constraint "
       "(SQLSTATE 23502)",
       ErrorKind::kConstraint},
      {"SELEC 1", "syntax error at or near \"SELEC\" (SQLSTATE 42601)", ErrorKind::kInternal},
      {"SELECT * FROM missing", "relation \"missing\" does not exist (SQLSTATE 42P01)",
       ErrorKind::kInternal},
  };
  for (const auto& c : cases) {
    // Run alone, and inside a transaction, where the failure is fn's and is rolled back.
    auto r = db_->Exec(bg_, c.sql, {});
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(r.error().kind, c.kind) << c.sql;
    auto st = db_->Write(bg_, "write: ", [&]() -> Status {
      // With a parameter (unused), through a prepared statement rather than a plain query.
      if (auto in = db_->Exec(bg_, c.sql, {1}); !in) return Wrap("write: ", in.error());
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, c.kind) << c.sql;
  }
  EXPECT_EQ(Count(bg_), 1);
}

TEST_F(PostgresDBTest, ConnectFailureSaysWhy) {
  auto db = PostgresDB::Connect(bg_, "postgresql:///x?host=/nonexistent&port=1&user=postgres", {});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, ErrorKind::kUnavailable);
  // libpq's lines on one line, its hint after the reason.
  EXPECT_EQ(db.error().message,
            "connect postgres: connection to server on socket \"/nonexistent/.s.PGSQL.1\" failed: "
            "No such file or directory; Is the server running locally and accepting connections "
            "on that socket?");
}

// A standby's URL lists the hosts in turn: one that takes the connection and never answers
// is left after its connect_timeout for the next, as libpq's own blocking connect does.
TEST_F(PostgresDBTest, ASilentHostInTheListIsPassedOverAfterItsTimeout) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // the kernel accepts; nobody ever answers
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent_port = std::to_string(ntohs(addr.sin_port));
  const std::string url = "postgresql:///" + name_ + "?host=127.0.0.1," + pg_->Dir() +
                          "&port=" + silent_port + "," + std::to_string(pg_->Port()) +
                          "&user=postgres&connect_timeout=2";
  const auto start = Clock::now();
  auto db = PostgresDB::Connect(bg_, url, {});
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_GE(SecondsSince(start), 1.9);
  int64_t one = 0;
  ASSERT_TRUE((*db)->QueryRow(bg_, "SELECT 1", {}, one));
  // When no host takes it, each one's failure is told.
  auto none =
      PostgresDB::Connect(bg_,
                          "postgresql:///x?host=127.0.0.1,/nonexistent&port=" + silent_port +
                              ",1&user=postgres&connect_timeout=2",
                          {});
  ::close(silent);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "connect postgres: timeout expired; connection to server on socket "
            "\"/nonexistent/.s.PGSQL.1\" failed: No such file or directory; Is the server running "
            "locally and accepting connections on that socket?");
}

TEST_F(PostgresDBTest, CancelStopsTheServerStatement) {
  const Context ctx = Context::WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  const auto start = Clock::now();
  int64_t one = 0;
  auto st = db_->QueryRow(ctx, "SELECT 1 FROM pg_sleep(10)", {}, one);
  const double took = SecondsSince(start);
  canceller.join();
  EXPECT_EQ(ErrorOf(st), "context canceled");
  EXPECT_TRUE(!st && st.error().IsCancelled());
  EXPECT_LT(took, 0.3);  // 50 ms, then the cancel
  // The statement is over on the server, and its connection serves the next call.
  auto running = pg_->Query(name_,
                            "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
                            "'%pg_sleep(10)%' AND state = 'active' AND pid <> pg_backend_pid()");
  ASSERT_TRUE(running) << running.error().message;
  EXPECT_EQ((*running)[0][0], "0");
  EXPECT_EQ(Count(bg_), 0);
  EXPECT_EQ(db_->OpenConnections(), 1u);
}

TEST_F(PostgresDBTest, WriteWaitsForARowLockUpToTheLockTimeout) {
  ASSERT_TRUE(Insert("a"));
  auto other = Open();
  ASSERT_TRUE(other);
  std::promise<void> locked;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return other->Write(bg_, "", [&]() -> Status {
      auto r = other->Exec(bg_, "UPDATE items SET qty = 5 WHERE code = 'a'");
      locked.set_value();
      release.get_future().wait();
      return r ? Status{} : Status(std::unexpected(r.error()));
    });
  });
  locked.get_future().wait();
  const auto start = Clock::now();
  auto st = db_->Write(bg_, "update item: ", [&]() -> Status {
    auto r = db_->Exec(bg_, "UPDATE items SET qty = 6 WHERE code = 'a'");
    if (!r) return Wrap("update item: ", r.error());
    return {};
  });
  const double took = SecondsSince(start);
  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_EQ(ErrorOf(st), "update item: canceling statement due to lock timeout (SQLSTATE 55P03)");
  EXPECT_TRUE(!st && st.error().IsBusy());
  EXPECT_GT(took, 4.9);
  EXPECT_LT(took, 6.0);
}

TEST_F(PostgresDBTest, FailedWriteRollsBack) {
  struct Case {
    const char* name;
    std::function<Status()> after_insert;
    std::string want;
  };
  const Case cases[] = {
      {"failure", [] { return Status(Fail(ErrorKind::kInvalid, "bad line 3")); }, "bad line 3"},
      {"exception", []() -> Status { throw std::runtime_error("boom"); }, "write failed: boom"},
      // A failed statement whose failure fn dropped: COMMIT would quietly roll back.
      {"swallowed failure",
       [this] {
         (void)db_->Exec(bg_, "INSERT INTO items (code) VALUES ('a')");
         return Status{};
       },
       "w: duplicate key value violates unique constraint \"items_code_key\" (SQLSTATE 23505)"},
  };
  for (const auto& c : cases) {
    auto st = db_->Write(bg_, "w: ", [&]() -> Status {
      if (auto r = Insert("a"); !r) return std::unexpected(r.error());
      return c.after_insert();
    });
    EXPECT_EQ(ErrorOf(st), c.want) << c.name;
    EXPECT_EQ(Count(bg_), 0) << c.name;
  }
  EXPECT_EQ(db_->Stats().commits, 0u);
  EXPECT_EQ(db_->OpenConnections(), 1u);
}

TEST_F(PostgresDBTest, TransactionReadsItsOwnWritesAndOthersDoNot) {
  int64_t inside = -1;
  int64_t beside = -1;
  auto st = db_->WriteTransaction(bg_, [&]() -> Status {
    if (auto r = Insert("a"); !r) return std::unexpected(r.error());
    inside = Count(bg_);
    // Another thread is outside the transaction.
    beside = std::async(std::launch::async, [&] { return Count(bg_); }).get();
    // A nested write joins this one.
    return db_->Write(bg_, "", [&] { return Insert("b") ? Status{} : Fail("insert b"); });
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(beside, 0);
  EXPECT_EQ(Count(bg_), 2);
  EXPECT_EQ(db_->Stats().commits, 1u);
}

TEST_F(PostgresDBTest, ReadSnapshotKeepsItsMoment) {
  ASSERT_TRUE(Insert("a"));
  int64_t before = -1;
  int64_t after = -1;
  Result<ExecResult> write_inside;
  auto st = db_->ReadSnapshot(bg_, [&]() -> Status {
    before = Count(bg_);
    auto committed = std::async(std::launch::async, [&] { return Insert("b"); }).get();
    EXPECT_TRUE(committed);
    after = Count(bg_);
    write_inside = Insert("c");
    return {};
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  ASSERT_FALSE(write_inside);
  EXPECT_EQ(write_inside.error().message, kWriteInSnapshot);
  EXPECT_EQ(Count(bg_), 2);
}

TEST_F(PostgresDBTest, CursorsLeaveTheirConnectionClean) {
  auto db = Open({.pool_size = 1});
  ASSERT_TRUE(db);
  // Closed after one row of many: the connection serves the next statement.
  {
    auto rows = db->Query(bg_, "SELECT g FROM generate_series(1, 1000000) g");
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_TRUE(rows->Next());
  }
  int64_t n = 0;
  ASSERT_TRUE(db->QueryRow(bg_, "SELECT 42", {}, n));
  EXPECT_EQ(n, 42);
  EXPECT_EQ(db->OpenConnections(), 1u);

  // Inside a transaction: a query while a cursor is open, and a cursor closed early.
  auto st = db->WriteTransaction(bg_, [&]() -> Status {
    auto rows = db->Query(bg_, "SELECT g FROM generate_series(1, 3) g");
    if (!rows) return std::unexpected(rows.error());
    int64_t sum = 0;
    while (rows->Next()) {
      int64_t g = 0;
      if (auto s = rows->Scan(g); !s) return s;
      int64_t twice = 0;
      if (auto s = db->QueryRow(bg_, "SELECT ? * 2", {g}, twice); !s) return s;
      sum += twice;
    }
    if (auto s = rows->Status(); !s) return s;
    EXPECT_EQ(sum, 12);
    auto early = db->Query(bg_, "SELECT g FROM generate_series(1, 100000) g");
    if (!early) return std::unexpected(early.error());
    EXPECT_TRUE(early->Next());
    early->Close();
    int64_t g = 0;
    EXPECT_EQ(ErrorOf(early->Scan(g)), "sql: Rows are closed");
    return db->Exec(bg_, "INSERT INTO items (code) VALUES ('in')") ? Status{} : Fail("insert");
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(db->OpenConnections(), 1u);
  ASSERT_TRUE(db->QueryRow(bg_, "SELECT count(*) FROM items", {}, n));
  EXPECT_EQ(n, 1);
}

TEST_F(PostgresDBTest, PoolServesWaitersInTurnAndCancelsThem) {
  auto db = Open({.pool_size = 1});
  ASSERT_TRUE(db);
  auto held = db->Query(bg_, "SELECT g FROM generate_series(1, 100000) g");
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(held->Next());
  EXPECT_FALSE(db->TryPing(bg_).has_value());

  // A cancelled waiter gives up; a patient one gets the connection once it is returned.
  const Context ctx = Context::WithCancel();
  auto cancelled = std::async(std::launch::async, [&] { return db->Ping(ctx); });
  auto patient = std::async(std::launch::async, [&] { return db->Ping(bg_); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(db->Stats().writers_waiting, 2u);
  ctx.Cancel();
  EXPECT_EQ(ErrorOf(cancelled.get()), "context canceled");
  EXPECT_EQ(patient.wait_for(50ms), std::future_status::timeout);
  held->Close();
  EXPECT_EQ(ErrorOf(patient.get()), "ok");
  const auto f = db->Stats();
  EXPECT_EQ(f.writers_waiting, 0u);
  EXPECT_EQ(f.write_waits, 2u);
  EXPECT_GT(f.write_wait_seconds, 0.1);
  EXPECT_EQ(f.idle, 1u);
  EXPECT_EQ(f.busy, 0u);
  // Even with a connection idle, a ping is a network round trip, which TryPing never makes.
  EXPECT_FALSE(db->TryPing(bg_).has_value());
  EXPECT_EQ(ErrorOf(db->Ping(bg_)), "ok");

  db->Close();
  EXPECT_EQ(ErrorOf(db->Ping(bg_)), "sql: database is closed");
  auto r = db->Exec(bg_, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sql: database is closed");
}

TEST_F(PostgresDBTest, ConcurrentWritersAndReadersShareASmallPool) {
  auto db = Open({.pool_size = 3});
  ASSERT_TRUE(db);
  constexpr int kThreads = 12;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string code = std::to_string(t) + "-" + std::to_string(i);
        auto st = db->Write(bg_, "", [&]() -> Status {
          auto r = db->Exec(bg_, "INSERT INTO items (code, qty) VALUES (?, ?)", {code, i});
          if (!r) return std::unexpected(r.error());
          int64_t n = 0;
          return db->QueryRow(bg_, "SELECT count(*) FROM items WHERE code = ?", {code}, n);
        });
        auto rows = db->Query(bg_, "SELECT code FROM items ORDER BY id LIMIT 5");
        if (!st || !rows) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t n = 0;
  ASSERT_TRUE(db->QueryRow(bg_, "SELECT count(*) FROM items", {}, n));
  EXPECT_EQ(n, kThreads * kEach);
  const auto f = db->Stats();
  EXPECT_EQ(f.commits, uint64_t(kThreads * kEach));
  EXPECT_LE(db->OpenConnections(), 3u);
  EXPECT_EQ(f.busy, 0u);
}

// A cluster of its own: the test stops and restarts it.
TEST(PostgresReconnectTest, PoolReconnectsAfterTheServerRestarts) {
  auto started = PgCluster::Start();
  if (!started) GTEST_SKIP() << started.error().message;
  PgCluster& pg = **started;
  const Context bg = Context::Background();
  auto db = PostgresDB::Connect(bg, pg.Url("postgres"), {.pool_size = 2});
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*db)->Ping(bg));

  // Restarted between two calls: the idle connection is found closed and replaced.
  ASSERT_TRUE(pg.Restart());
  EXPECT_EQ(ErrorOf((*db)->Ping(bg)), "ok");

  // Calls while the server is down fail as unavailable; once it is back they succeed.
  ASSERT_TRUE(pg.Stop());
  auto down = (*db)->Ping(bg);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().IsUnavailable()) << down.error().message;
  auto st = (*db)->WriteTransaction(bg, [] { return Status{}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsUnavailable()) << st.error().message;
  ASSERT_TRUE(pg.StartAgain());
  EXPECT_EQ(ErrorOf((*db)->Ping(bg)), "ok");
  EXPECT_EQ(ErrorOf((*db)->WriteTransaction(bg, [] { return Status{}; })), "ok");
  EXPECT_LE((*db)->OpenConnections(), 2u);
}

}  // namespace
}  // namespace ledvar::database
