#include "database/postgres/postgres_db.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "database/audit_repo.h"
#include "database/migrate.h"
#include "support/pg_cluster.h"

namespace ledvar::database {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ledvar::testing::PgCluster;

// Reads the steady clock, so setting the system time during a test cannot shift the bounds checked
// against the result.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both and an unexpected
// failure prints its message.
std::string ErrorOf(const Status& st) {
  return st ? "ok" : st.error().message;
}

// A fresh database of the process's cluster for each test, with a table to write to.
class PostgresDBTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs, so
  // it has to cope with members that were not set.
  void SetUp() override {
    std::string why;
    pg_ = PgCluster::Shared(&why);
    if (pg_ == nullptr) GTEST_SKIP() << why;
    // The counter lives as long as the process, so the databases are named t1, t2 and so on, and
    // two tests in one run do not meet in the same one.
    static int next = 0;
    name_ = "t" + std::to_string(++next);
    ASSERT_TRUE(pg_->CreateDatabase(name_));
    // The constraints are left unnamed, so the server names them items_code_key and
    // items_qty_check; the expected error texts below contain those names.
    ASSERT_TRUE(pg_->Exec(name_,
                          "CREATE TABLE items (id bigserial PRIMARY KEY, code text NOT NULL "
                          "UNIQUE, qty bigint NOT NULL DEFAULT 0 CHECK (qty >= 0), amount "
                          "double precision, at timestamptz)"));
    db_ = Open();
    ASSERT_TRUE(db_);
  }
  // The store goes first because a plain DROP DATABASE is refused while sessions are still
  // connected. pg_ is null when SetUp skipped.
  void TearDown() override {
    db_.reset();
    if (pg_ != nullptr) (void)pg_->DropDatabase(name_);
  }

  // Returns null after recording a failure, as ASSERT macros cannot be used in a function that
  // returns a value. Callers assert on the pointer before they use it.
  std::unique_ptr<PostgresDB> Open(PostgresOptions options = {}) {
    auto db = PostgresDB::Connect(bg_, pg_->Url(name_), options);
    if (!db) {
      ADD_FAILURE() << db.error().message;
      return nullptr;
    }
    return std::move(*db);
  }

  // Runs on the calling thread: inside a transaction it counts what that transaction sees, and
  // from another thread only what is committed. A failed query leaves -1, which no real count can
  // equal.
  int64_t Count(const Context& ctx) {
    int64_t n = -1;
    auto st = db_->QueryRow(ctx, "SELECT count(*) FROM items", {}, n);
    EXPECT_TRUE(st) << st.error().message;
    return n;
  }

  // Joins the transaction when called inside Write on the same thread, and otherwise stands alone.
  // A second call with the same code breaks the UNIQUE constraint, which some tests use.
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
  // In turn: a byte that never occurs in UTF-8, a NUL (the length 2 keeps it in the string), an
  // encoded surrogate half, and an overlong form of NUL.
  for (const std::string& text : {std::string("a\xff"), std::string("a\0", 2),
                                  std::string("\xed\xa0\x80"), std::string("\xc0\x80")}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    int64_t qty = 0;
    auto st = db_->QueryRow(bg_, "SELECT qty FROM items WHERE code = ?", {text}, qty);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, kNoRows);
    // The bare ? takes the first parameter and ?1 names it again, so one text feeds both
    // comparisons. The result must be an empty set that ends without an error, not a failed query.
    auto rows = db_->Query(bg_, "SELECT qty FROM items WHERE (? = '' OR code = ?1)", {text});
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_FALSE(rows->Next());
    EXPECT_TRUE(rows->Status());
    // A write of one fails as the server fails a byte its encoding refuses: a store failure.
    auto wrote = Insert(text);
    ASSERT_FALSE(wrote);
    // Only the start and the end are compared, because the bytes the message quotes between them
    // differ from text to text.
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
  // The rows are "a" and the replacement character; none of the four refused writes left one
  // behind.
  EXPECT_EQ(Count(bg_), 2);
}

TEST_F(PostgresDBTest, ScansServerTypes) {
  int64_t i = 0;
  bool b = false;
  TimePoint t{};
  std::string s;
  // 14:05:09.25 at +01 is 13:05:09.25 in UTC, so both timestamp columns name the same moment, one
  // scanned as a time and one as the server's own text. The int4 column has to widen into an
  // int64.
  auto st = db_->QueryRow(bg_,
                          "SELECT true, 7::int4, timestamptz '2026-03-20 14:05:09.25+01', "
                          "timestamptz '2026-03-20 13:05:09.25Z'::text",
                          {}, b, i, t, s);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(rfc3339::Format(t), "2026-03-20T13:05:09.25Z");
  EXPECT_EQ(s, "2026-03-20 13:05:09.25+00");  // the session's zone is UTC

  // The alias matters, as the expected message quotes the column's name along with its index.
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
  // Statements that break a constraint must come back as kConstraint; a syntax error and an
  // unknown table as kInternal.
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
    // Wrap puts a prefix before the message, but the kind has to pass through it and through the
    // rollback unchanged, or callers could not tell a constraint failure from others.
    EXPECT_EQ(st.error().kind, c.kind) << c.sql;
  }
  // Only the row inserted at the start: every statement in the list failed both times it ran.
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
  // The port in addr was left at 0, so bind took a free one; this call reads back which, in
  // network byte order.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent_port = std::to_string(ntohs(addr.sin_port));
  const std::string url = "postgresql:///" + name_ + "?host=127.0.0.1," + pg_->Dir() +
                          "&port=" + silent_port + "," + std::to_string(pg_->Port()) +
                          "&user=postgres&connect_timeout=2";
  const auto start = Clock::now();
  auto db = PostgresDB::Connect(bg_, url, {});
  ASSERT_TRUE(db) << db.error().message;
  // Just under the 2 second timeout: a faster success would mean that the silent host was never
  // waited for.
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
  // The reasons stand in the order of the hosts, joined by a semicolon. The listening socket
  // stayed open until this attempt was over, since closing it sooner would give a refused
  // connection instead of a timeout.
  EXPECT_EQ(none.error().message,
            "connect postgres: timeout expired; connection to server on socket "
            "\"/nonexistent/.s.PGSQL.1\" failed: No such file or directory; Is the server running "
            "locally and accepting connections on that socket?");
}

TEST_F(PostgresDBTest, CancelStopsTheServerStatement) {
  const Context ctx = Context::WithCancel();
  // Cancels from a second thread, because the query blocks this one. The delay gives the statement
  // time to be running on the server when the cancel comes.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  const auto start = Clock::now();
  int64_t one = 0;
  auto st = db_->QueryRow(ctx, "SELECT 1 FROM pg_sleep(10)", {}, one);
  const double took = SecondsSince(start);
  // Joined before the checks, since destroying a thread that is still joinable ends the process.
  canceller.join();
  EXPECT_EQ(ErrorOf(st), "context canceled");
  EXPECT_TRUE(!st && st.error().IsCancelled());
  EXPECT_LT(took, 0.3);  // 50 ms, then the cancel
  // The statement is over on the server, and its connection serves the next call.
  auto running = pg_->Query(name_,
                            "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
                            "'%pg_sleep(10)%' AND state = 'active' AND pid <> pg_backend_pid()");
  ASSERT_TRUE(running) << running.error().message;
  // The query leaves out its own backend, whose text contains the same pattern and would otherwise
  // be counted.
  EXPECT_EQ((*running)[0][0], "0");
  EXPECT_EQ(Count(bg_), 0);
  EXPECT_EQ(db_->OpenConnections(), 1u);
}

TEST_F(PostgresDBTest, WriteWaitsForARowLockUpToTheLockTimeout) {
  ASSERT_TRUE(Insert("a"));
  // A second store with its own pool, so the two transactions compete only for the row lock in the
  // server and not for a connection.
  auto other = Open();
  ASSERT_TRUE(other);
  std::promise<void> locked;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return other->Write(bg_, "", [&]() -> Status {
      auto r = other->Exec(bg_, "UPDATE items SET qty = 5 WHERE code = 'a'");
      // Signalled even if the UPDATE failed, or the main thread would wait forever. The wait that
      // follows keeps the transaction open, and with it the row lock.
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
  // The holder is let go only after the other write has given up, so that write can end in no way
  // but its timeout. The holder must then still commit.
  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_EQ(ErrorOf(st), "update item: canceling statement due to lock timeout (SQLSTATE 55P03)");
  EXPECT_TRUE(!st && st.error().IsBusy());
  // Brackets the 5000 ms lock wait: a lower figure would mean the write gave up early, a higher
  // one that something else held it up.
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
         // The function reports success here, so Write itself has to notice the failed statement
         // and return its error, with the prefix it was given.
         return Status{};
       },
       "w: duplicate key value violates unique constraint \"items_code_key\" (SQLSTATE 23505)"},
  };
  // The cases depend on the rollback of the one before: a leftover "a" would make the next Insert
  // fail as a duplicate and change the message.
  for (const auto& c : cases) {
    auto st = db_->Write(bg_, "w: ", [&]() -> Status {
      if (auto r = Insert("a"); !r) return std::unexpected(r.error());
      return c.after_insert();
    });
    EXPECT_EQ(ErrorOf(st), c.want) << c.name;
    EXPECT_EQ(Count(bg_), 0) << c.name;
  }
  // Three rolled-back writes count as no commits, and they left their one connection in the pool
  // instead of opening more.
  EXPECT_EQ(db_->Stats().commits, 0u);
  EXPECT_EQ(db_->OpenConnections(), 1u);
}

// Writes that queue while a group runs: the next group holds them all, each answered with
// its own outcome, and only the ones that succeeded stay.
class WriteGroupTest : public PostgresDBTest {
 protected:
  struct Queued {
    std::function<Status()> fn;
    const Context* ctx = nullptr;  // ended while the write waits; none: never
  };
  // Runs `writes` (each started `gap` after the one before) while a first write holds the
  // store's write lock in a group of its own, ends the writes' contexts, then lets the first
  // commit; the writes' answers.
  std::vector<std::string> QueuedBehindAHeldWrite(std::vector<Queued> writes,
                                                  std::chrono::milliseconds gap = 0ms) {
    std::promise<void> held, release;
    const std::string code = holds_++ == 0 ? "held" : "held" + std::to_string(holds_);
    auto holder = std::async(std::launch::async, [&] {
      return db_->Write(bg_, "", [&]() -> Status {
        if (auto r = Insert(code); !r) return std::unexpected(r.error());
        held.set_value();
        release.get_future().wait();
        return {};
      });
    });
    held.get_future().wait();
    std::vector<std::future<Status>> queued;
    for (auto& w : writes) {
      queued.push_back(std::async(std::launch::async, [&] {
        return db_->Write(w.ctx != nullptr ? *w.ctx : bg_, "w: ", w.fn);
      }));
      std::this_thread::sleep_for(gap);
    }
    std::this_thread::sleep_for(200ms);  // all queued
    for (auto& w : writes) {
      if (w.ctx != nullptr) w.ctx->Cancel();
    }
    std::this_thread::sleep_for(50ms);
    release.set_value();
    EXPECT_EQ(ErrorOf(holder.get()), "ok");
    std::vector<std::string> out;
    for (auto& q : queued) out.push_back(ErrorOf(q.get()));
    return out;
  }

  int holds_ = 0;

  std::string Codes() {
    std::string out;
    auto rows = db_->Query(bg_, "SELECT code FROM items ORDER BY code");
    EXPECT_TRUE(rows) << rows.error().message;
    while (rows && rows->Next()) {
      std::string code;
      EXPECT_TRUE(rows->Scan(code));
      out += (out.empty() ? "" : " ") + code;
    }
    return out;
  }
};

TEST_F(WriteGroupTest, QueuedWritesCommitTogetherEachWithItsOwnAnswer) {
  const Context cancel = Context::WithCancel();
  auto insert = [this](const char* code) {
    return [this, code]() -> Status {
      auto r = Insert(code);
      return r ? Status{} : Status(std::unexpected(r.error()));
    };
  };
  struct Case {
    Queued write;
    std::string want;
  };
  const Case cases[] = {
      {{insert("ok1")}, "ok"},
      {{[&]() -> Status {
         if (auto r = Insert("failed"); !r) return std::unexpected(r.error());
         return Fail(ErrorKind::kInvalid, "bad line 3");
       }},
       "bad line 3"},
      {{insert("ok2")}, "ok"},
      {{[&]() -> Status {
         if (auto r = Insert("thrown"); !r) return std::unexpected(r.error());
         throw std::runtime_error("boom");
       }},
       "write failed: boom"},
      // A statement's failure that fn let pass still fails it alone.
      {{[&]() -> Status {
         (void)Insert("swallowed");
         (void)Insert("held");
         return {};
       }},
       "w: duplicate key value violates unique constraint \"items_code_key\" (SQLSTATE 23505)"},
      {{insert("cancelled"), &cancel}, "w: context canceled"},
      {{insert("ok3")}, "ok"},
  };
  std::vector<Queued> writes;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    writes.push_back(c.write);
    want.push_back(c.want);
  }
  EXPECT_EQ(QueuedBehindAHeldWrite(writes), want);
  EXPECT_EQ(Codes(), "held ok1 ok2 ok3");
  EXPECT_EQ(db_->Stats().commits, 4u);
  EXPECT_EQ(db_->GroupCommits(), 2u);
  EXPECT_EQ(db_->OpenConnections(), 1u);
}

TEST_F(WriteGroupTest, ACommitThatFailsFailsEveryWriteOfItsGroup) {
  ASSERT_TRUE(
      pg_->Exec(name_, "CREATE TABLE pairs (code text UNIQUE DEFERRABLE INITIALLY DEFERRED)"));
  auto pair = [this](const char* code) {
    return [this, code]() -> Status {
      auto r = db_->Exec(bg_, "INSERT INTO pairs (code) VALUES (?)", {code});
      return r ? Status{} : Status(std::unexpected(r.error()));
    };
  };
  const std::string failed =
      "w: duplicate key value violates unique constraint \"pairs_code_key\" (SQLSTATE 23505)";
  EXPECT_EQ(QueuedBehindAHeldWrite({{pair("x")}, {pair("y")}, {pair("x")}}),
            (std::vector<std::string>{failed, failed, failed}));
  int64_t n = -1;
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT count(*) FROM pairs", {}, n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Codes(), "held");
}

// A write that loses the group's connection fails with that loss; the writes that ran before
// it in the lost transaction run again on a new one, and the rest go on there.
TEST_F(WriteGroupTest, AWriteThatLosesTheConnectionCostsTheOthersOnlyARun) {
  std::atomic<int> first_runs{0}, last_runs{0};
  auto st = QueuedBehindAHeldWrite({{[&]() -> Status {
                                      ++first_runs;
                                      return Insert("before") ? Status{} : Fail("insert before");
                                    }},
                                    {[&]() -> Status {
                                      auto r = db_->Exec(
                                          bg_, "SELECT pg_terminate_backend(pg_backend_pid())");
                                      return r ? Status{} : Status(std::unexpected(r.error()));
                                    }},
                                    {[&]() -> Status {
                                      ++last_runs;
                                      return Insert("after") ? Status{} : Fail("insert after");
                                    }}},
                                   50ms);
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0], "ok");
  EXPECT_NE(st[1], "ok");
  EXPECT_EQ(st[2], "ok");
  EXPECT_EQ(first_runs.load(), 2);
  EXPECT_EQ(last_runs.load(), 1);
  EXPECT_EQ(Codes(), "after before held");
}

// The writes of a group append to the trail one after another, and the entries of the ones
// rolled back go with them: the chain links past them.
TEST_F(WriteGroupTest, TheTrailOfAGroupLinksPastTheWritesRolledBack) {
  ASSERT_TRUE(Migrate(*db_));
  AuditRepo audit(*db_);
  auto entry = [&](const char* key, bool then_fail) {
    return Queued{[&audit, this, key, then_fail]() -> Status {
      if (auto st = audit.Record(bg_, "test", "item", key, kNoState, "{}"); !st) return st;
      if (then_fail) return Fail(ErrorKind::kInvalid, "refused");
      return {};
    }};
  };
  EXPECT_EQ(QueuedBehindAHeldWrite({entry("a", false), entry("b", true), entry("c", false),
                                    entry("d", true), entry("e", false)}),
            (std::vector<std::string>{"ok", "refused", "ok", "refused", "ok"}));
  // And a group after it links to the last of them.
  EXPECT_EQ(QueuedBehindAHeldWrite({entry("f", false), entry("g", false)}),
            (std::vector<std::string>{"ok", "ok"}));
  auto check = audit.Verify(bg_);
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(check->verified, 5);
  EXPECT_EQ(check->bad_seq, 0) << check->problem;
  std::string keys;
  auto rows = db_->Query(bg_, "SELECT entity_key FROM audit_trail ORDER BY seq");
  ASSERT_TRUE(rows) << rows.error().message;
  while (rows->Next()) {
    std::string k;
    ASSERT_TRUE(rows->Scan(k));
    keys += k;
  }
  // Each group's writes start at once, so each group's entries come in whatever order its
  // writes queued: the first group's three, then the second's two.
  std::sort(keys.begin(), keys.begin() + 3);
  std::sort(keys.begin() + 3, keys.end());
  EXPECT_EQ(keys, "acefg");
}

// Two instances on one database: a write of the second waits for the first's group to
// commit, and sees what it wrote.
TEST_F(PostgresDBTest, WritesOfTwoInstancesTakeTurns) {
  auto other = Open();
  ASSERT_TRUE(other);
  std::promise<void> held;
  auto holder = std::async(std::launch::async, [&] {
    return other->Write(bg_, "", [&]() -> Status {
      auto r = other->Exec(bg_, "INSERT INTO items (code) VALUES ('first')");
      held.set_value();
      std::this_thread::sleep_for(300ms);
      return r ? Status{} : Status(std::unexpected(r.error()));
    });
  });
  held.get_future().wait();
  const auto start = Clock::now();
  int64_t seen = -1;
  auto st = db_->Write(bg_, "", [&]() -> Status {
    return db_->QueryRow(bg_, "SELECT count(*) FROM items", {}, seen);
  });
  EXPECT_EQ(ErrorOf(st), "ok");
  EXPECT_EQ(ErrorOf(holder.get()), "ok");
  EXPECT_EQ(seen, 1);
  EXPECT_GT(SecondsSince(start), 0.2);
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
  // The nested Write adds its row but no commit of its own: both rows became visible through the
  // single outer COMMIT.
  EXPECT_EQ(db_->Stats().commits, 1u);
}

TEST_F(PostgresDBTest, ReadSnapshotKeepsItsMoment) {
  ASSERT_TRUE(Insert("a"));
  int64_t before = -1;
  int64_t after = -1;
  Result<ExecResult> write_inside;
  auto st = db_->ReadSnapshot(bg_, [&]() -> Status {
    // This count is the first statement and so fixes the snapshot. It must run before "b" is
    // inserted, or both counts would be 2.
    before = Count(bg_);
    // Runs on another thread, as an insert from this one would be inside the read-only snapshot
    // and be refused. Waiting for it makes sure "b" is committed before the second count.
    auto committed = std::async(std::launch::async, [&] { return Insert("b"); }).get();
    EXPECT_TRUE(committed);
    after = Count(bg_);
    // Kept for checking outside, while the function returns success: a refused write must not turn
    // the whole snapshot into a failure.
    write_inside = Insert("c");
    return {};
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  ASSERT_FALSE(write_inside);
  EXPECT_EQ(write_inside.error().message, kWriteInSnapshot);
  // "a" and the "b" of the other thread; "c" was refused.
  EXPECT_EQ(Count(bg_), 2);
}

TEST_F(PostgresDBTest, CursorsLeaveTheirConnectionClean) {
  // With a single connection, a cursor that kept it or left unread rows on it would block or spoil
  // the very next statement.
  auto db = Open({.pool_size = 1});
  ASSERT_TRUE(db);
  // Closed after one row of many: the connection serves the next statement.
  {
    auto rows = db->Query(bg_, "SELECT g FROM generate_series(1, 1000000) g");
    ASSERT_TRUE(rows) << rows.error().message;
    // One row of a million is read, then the end of the scope destroys the cursor without an
    // explicit Close.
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
      // Runs while the outer cursor still has rows to give, on the same connection. The doubled
      // values add up to 2 + 4 + 6 = 12, so neither query disturbed the other.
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
  // The open cursor occupies the only connection, which forces both pings below to queue.
  ASSERT_TRUE(held->Next());
  EXPECT_FALSE(db->TryPing(bg_).has_value());

  // A cancelled waiter gives up; a patient one gets the connection once it is returned.
  const Context ctx = Context::WithCancel();
  auto cancelled = std::async(std::launch::async, [&] { return db->Ping(ctx); });
  auto patient = std::async(std::launch::async, [&] { return db->Ping(bg_); });
  // Gives both threads time to join the queue, and supplies most of the waiting time checked
  // further down.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(db->Stats().writers_waiting, 2u);
  ctx.Cancel();
  EXPECT_EQ(ErrorOf(cancelled.get()), "context canceled");
  // The cancelled waiter left the queue without freeing anything, so the other one must still be
  // waiting.
  EXPECT_EQ(patient.wait_for(50ms), std::future_status::timeout);
  held->Close();
  EXPECT_EQ(ErrorOf(patient.get()), "ok");
  const auto f = db->Stats();
  EXPECT_EQ(f.writers_waiting, 0u);
  // The cancelled wait counts as well as the one that got its connection. Pings appear in these
  // figures although they write nothing.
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
        // Thread and round make the code unique, "3-7" for instance, so no insert can fail on the
        // UNIQUE constraint.
        const std::string code = std::to_string(t) + "-" + std::to_string(i);
        // Both calls run on the connection the transaction already holds. If they needed a second
        // one, 12 threads on 3 connections could all end up waiting for each other.
        auto st = db->Write(bg_, "", [&]() -> Status {
          auto r = db->Exec(bg_, "INSERT INTO items (code, qty) VALUES (?, ?)", {code, i});
          if (!r) return std::unexpected(r.error());
          int64_t n = 0;
          return db->QueryRow(bg_, "SELECT count(*) FROM items WHERE code = ?", {code}, n);
        });
        // Opened outside the write and left unread; its destruction at the end of each round has
        // to return the connection, or the pool would soon run dry.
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
  // 12 threads of 25 writes make 300 commits; the reads beside them add none.
  EXPECT_EQ(f.commits, uint64_t(kThreads * kEach));
  EXPECT_LE(db->OpenConnections(), 3u);
  EXPECT_EQ(f.busy, 0u);
}

// The server ends the pool's idle session (an administrator, a restart, a balancer cutting
// sessions): each kind of call still runs once, on a new connection.
TEST_F(PostgresDBTest, ACallOnASessionTheServerEndedRunsOnANewConnection) {
  auto db = Open({.pool_size = 1});
  ASSERT_TRUE(db);
  struct Case {
    std::string_view what;
    std::function<Status()> call;
  };
  int64_t n = 0;
  const Case cases[] = {
      {"exec",
       [&]() -> Status {
         auto r = db->Exec(bg_, "INSERT INTO items (code) VALUES ('exec')");
         return r ? Status{} : Status(std::unexpected(r.error()));
       }},
      {"query", [&] { return db->QueryRow(bg_, "SELECT count(*) FROM items", {}, n); }},
      {"write",
       [&] {
         return db->WriteTransaction(bg_, [&]() -> Status {
           auto r = db->Exec(bg_, "INSERT INTO items (code) VALUES ('write')");
           return r ? Status{} : Status(std::unexpected(r.error()));
         });
       }},
      {"snapshot",
       [&] {
         return db->ReadSnapshot(
             bg_, [&] { return db->QueryRow(bg_, "SELECT count(*) FROM items", {}, n); });
       }},
      {"ping", [&] { return db->Ping(bg_); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->Ping(bg_));
    ASSERT_EQ(db->OpenConnections(), 1u);
    // Waits until the session is over, so that its end is on the way when the call comes.
    ASSERT_TRUE(pg_->Exec(name_,
                          "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE "
                          "datname = current_database() AND pid <> pg_backend_pid()"));
    EXPECT_EQ(ErrorOf(c.call()), "ok") << c.what;
    EXPECT_EQ(db->OpenConnections(), 1u) << c.what;
  }
  auto rows = pg_->Query(name_, "SELECT code FROM items ORDER BY code");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0], "exec");
  EXPECT_EQ((*rows)[1][0], "write");
}

// A statement that may have reached the server is never sent again: its connection lost while
// it runs, the call fails, and the row it would have written a second time is not there.
TEST_F(PostgresDBTest, AStatementLostAfterItWasSentIsReportedNotRunAgain) {
  auto db = Open({.pool_size = 1});
  ASSERT_TRUE(db);
  std::atomic<bool> done{false};
  std::thread killer([&] {
    while (!done) {
      auto killed = pg_->Query(
          name_,
          "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = "
          "current_database() AND pid <> pg_backend_pid() AND query LIKE '%pg_sleep(2)%'");
      if (killed && !killed->empty()) return;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto r = db->Exec(bg_, "INSERT INTO items (code) SELECT 'once' FROM pg_sleep(2)");
  done = true;
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsUnavailable()) << r.error().message;
  int64_t n = -1;
  ASSERT_TRUE(db->QueryRow(bg_, "SELECT count(*) FROM items", {}, n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(db->OpenConnections(), 1u);  // the lost one closed, a new one for the count
}

// A server that takes no writes (a standby, a leader demoted under the instance): the health
// ping reads it as down, a refused write drops its connection rather than handing it on, and
// once writes are taken again the same instance serves them.
TEST_F(PostgresDBTest, AReadOnlyServerIsDownAndItsConnectionsAreNotReused) {
  auto db = Open({.pool_size = 2});
  ASSERT_TRUE(db);
  auto read_only = [&](bool on) {
    ASSERT_TRUE(pg_->Exec("postgres", "ALTER DATABASE " + name_ +
                                          (on ? " SET default_transaction_read_only = on"
                                              : " RESET default_transaction_read_only")));
    ASSERT_TRUE(pg_->Exec("postgres",
                          "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE "
                          "datname = '" +
                              name_ + "'"));
  };
  read_only(true);
  auto refused = db->Exec(bg_, "INSERT INTO items (code) VALUES ('a')");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "cannot execute INSERT in a read-only transaction (SQLSTATE 25006)");
  EXPECT_EQ(db->OpenConnections(), 0u);
  auto in_txn = db->WriteTransaction(bg_, [&]() -> Status {
    auto r = db->Exec(bg_, "INSERT INTO items (code) VALUES ('b')");
    return r ? Status{} : Status(std::unexpected(r.error()));
  });
  EXPECT_EQ(ErrorOf(in_txn), "cannot execute INSERT in a read-only transaction (SQLSTATE 25006)");
  EXPECT_EQ(db->OpenConnections(), 0u);
  auto ping = db->Ping(bg_);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message, "postgres: the server takes no writes");
  EXPECT_TRUE(ping.error().IsUnavailable());
  EXPECT_EQ(db->OpenConnections(), 0u);

  read_only(false);
  EXPECT_EQ(ErrorOf(db->Ping(bg_)), "ok");
  ASSERT_TRUE(db->Exec(bg_, "INSERT INTO items (code) VALUES ('c')"));
  EXPECT_EQ(Count(bg_), 1);
}

// The health ping has a deadline of its own: a session whose server stops answering is given
// up (not cancelled, which would ask the same unanswering server), and the next ping, once the
// server answers again, opens a new one.
TEST_F(PostgresDBTest, APingGivesUpOnAServerThatStopsAnswering) {
  auto& db = db_;
  ASSERT_TRUE(db->Ping(bg_));
  ASSERT_EQ(db->OpenConnections(), 1u);
  auto pid = pg_->Query(name_,
                        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                        "pid <> pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_EQ(pid->size(), 1u);
  const auto backend = static_cast<pid_t>(std::stol((*pid)[0][0]));
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  // A guard against hanging only: the ping's own bound is a small part of it.
  const Context guard = Context::WithCancel();
  std::promise<void> pinged;
  std::thread watchdog([&] {
    if (pinged.get_future().wait_for(20s) != std::future_status::ready) guard.Cancel();
  });
  const auto start = Clock::now();
  auto st = db->Ping(guard);
  std::printf("ping of a stopped server gave up after %.2f s\n", SecondsSince(start));
  pinged.set_value();
  watchdog.join();
  ::kill(backend, SIGCONT);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "postgres: no reply from the server in time");
  EXPECT_EQ(db->OpenConnections(), 0u);
  EXPECT_EQ(ErrorOf(db->Ping(bg_)), "ok");
}

// Forwards TCP connections on 127.0.0.1 to a Unix socket, in the network namespace of the
// thread that makes it; closes them all when destroyed.
class LoopbackProxy {
 public:
  explicit LoopbackProxy(std::string target) : target_(std::move(target)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto [a, b] : pairs_) ::close(a), ::close(b);
    if (listener_ >= 0) ::close(listener_);
  }
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;
  int Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto [a, b] : pairs_) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<size_t> ended;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto [a, b] = pairs_[(i - 1) / 2];
        const int from = fds[i].fd, to = from == a ? b : a;
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n > 0) {
          (void)!::write(to, buf, size_t(n));
        } else if (ended.empty() || ended.back() != (i - 1) / 2) {
          ended.push_back((i - 1) / 2);  // one side closed: so is the other
        }
      }
      for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
        ::close(pairs_[*it].first);
        ::close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + std::ptrdiff_t(*it));
      }
      if ((fds[0].revents & POLLIN) != 0) {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int u = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", target_.c_str());
        if (c >= 0 && u >= 0 && ::connect(u, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          pairs_.emplace_back(c, u);
        }
      }
    }
  }

  const std::string target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // the proxy thread's only while it runs
  std::thread thread_;
};

// Brings this network namespace's loopback up or down; false when not allowed.
bool SetLoopback(bool up) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = short(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

// The server vanishes without a word (a cut network, a lost machine): no reset, no goodbye,
// its packets simply go nowhere. Inside a network namespace of its own, over a loopback that
// the test takes down, the statement on the pooled connection fails as the connection's loss
// instead of waiting for TCP to give up; the ping says the store is down; and once the
// network is back the same pool serves again.
TEST(PostgresDeadPeerTest, AServerThatVanishesIsFoundOutAndTheStoreServesAgainAfter) {
  std::string why;
  PgCluster* pg = PgCluster::Shared(&why);
  if (pg == nullptr) GTEST_SKIP() << why;
  ASSERT_TRUE(pg->CreateDatabase("vanish"));
  ASSERT_TRUE(pg->Exec("vanish", "CREATE TABLE items (code text PRIMARY KEY)"));
  std::string skip;
  // A network namespace belongs to the thread that makes it, and a socket to the namespace
  // it was made in: every call of the test runs on this thread.
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0 || !SetLoopback(true)) {
      skip = std::string("no network namespace of its own here: ") + std::strerror(errno);
      return;
    }
    LoopbackProxy proxy(pg->Dir() + "/.s.PGSQL." + std::to_string(pg->Port()));
    ASSERT_NE(proxy.Port(), 0);
    const Context bg = Context::Background();
    auto db = PostgresDB::Connect(
        bg, "postgresql://postgres@127.0.0.1:" + std::to_string(proxy.Port()) + "/vanish",
        {.pool_size = 2});
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE((*db)->Exec(bg, "INSERT INTO items VALUES ('before')"));
    ASSERT_EQ((*db)->OpenConnections(), 1u);

    ASSERT_TRUE(SetLoopback(false));
    // A guard against hanging only: without keepalives and a send timeout this would wait
    // for TCP's retries, a quarter of an hour. The network comes back first, so that the
    // cancel reaches the server and the test fails rather than hangs.
    const Context guard = Context::WithCancel();
    std::promise<void> returned;
    std::thread watchdog([&] {
      if (returned.get_future().wait_for(60s) == std::future_status::ready) return;
      SetLoopback(true);
      guard.Cancel();
    });
    auto start = Clock::now();
    auto lost = (*db)->Exec(guard, "INSERT INTO items VALUES ('during')");
    std::printf("a statement to a vanished server failed after %.2f s: %s\n", SecondsSince(start),
                lost ? "ok" : lost.error().message.c_str());
    returned.set_value();
    watchdog.join();
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().IsUnavailable()) << lost.error().message;
    EXPECT_EQ((*db)->OpenConnections(), 0u);  // given up, not handed to the next caller
    start = Clock::now();
    auto down = (*db)->Ping(bg);
    std::printf("the ping answered after %.2f s: %s\n", SecondsSince(start),
                down ? "ok" : down.error().message.c_str());
    EXPECT_FALSE(down);

    ASSERT_TRUE(SetLoopback(true));
    EXPECT_EQ(ErrorOf((*db)->Ping(bg)), "ok");
    ASSERT_TRUE((*db)->Exec(bg, "INSERT INTO items VALUES ('after')"));
  });
  inside.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto rows = pg->Query("vanish", "SELECT code FROM items ORDER BY code");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0], "after");
  EXPECT_EQ((*rows)[1][0], "before");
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
