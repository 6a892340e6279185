#include "database/sqlite/sqlite_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "database/audit_repo.h"
#include "database/migrate.h"
#include "database/sqlite/sqlite_error.h"
#include "database/sqlite/test_db.h"

namespace ledvar::database {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBusy = "database is locked (5) (SQLITE_BUSY)";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A migrated store in a scratch directory.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::MustConnect(path_);
    ASSERT_TRUE(db_);
    auto st = Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message;
  }

  std::string ErrorOf(const Result<ExecResult>& r) { return r ? "ok" : r.error().message; }

  static constexpr std::string_view kInsertBudget =
      "INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, "
      "gl_account_id, amount, currency, notes, created_by) "
      "VALUES (2025, ?, 'original', ?, ?, 100.0, 'DKK', '', 'test')";

  Result<ExecResult> InsertBudget(int64_t period, int64_t dept, int64_t gl = 1) {
    return db_->Exec(bg_, kInsertBudget, {period, dept, gl});
  }

  TempDir dir_;
  std::string path_ = dir_.File("ledvar.db");
  Context bg_ = Context::Background();
  std::unique_ptr<SqliteDB> db_;
};

// The write queue's rules hold for a write of one statement and for a transaction alike.
class WriterTest : public DBTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A bare statement, or a transaction that holds it.
  Result<ExecResult> Write(const Context& ctx, std::string_view sql, Params params) {
    if (!GetParam()) return db_->Exec(ctx, sql, params);
    Result<ExecResult> out;
    auto st = db_->WriteTransaction(ctx, [&]() -> Status {
      out = db_->Exec(ctx, sql, params);
      return out ? Status{} : Status(std::unexpected(out.error()));
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Writes, WriterTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Transaction" : "Statement"; });

TEST(ConnectTest, PathInMissingDirectory) {
  TempDir dir;
  auto db = SqliteDB::Connect(Context::Background(), dir.File("no/such/dir/ledvar.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message,
            "pragma \"PRAGMA journal_mode=WAL;\": unable to open database file (14)");
  EXPECT_TRUE(db.error().IsIOError());
}

TEST(ConnectTest, FileThatIsNotADatabase) {
  TempDir dir;
  const std::string path = dir.File("junk.db");
  std::ofstream(path) << std::string(4096, 'x');
  auto db = SqliteDB::Connect(Context::Background(), path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "pragma \"PRAGMA journal_mode=WAL;\": file is not a database (26)");
  EXPECT_TRUE(db.error().IsIOError());
}

TEST(ConnectTest, WalModeIsRecordedInTheFile) {
  TempDir dir;
  const std::string path = dir.File("ledvar.db");
  ASSERT_TRUE(testing::MustConnect(path));
  // Bytes 18 and 19 of the header hold the file format versions; 2 means WAL.
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
}

TEST(ConnectTest, FreshConnectionWaitsForALockBeforeItsSettings) {
  TempDir dir;
  const std::string path = dir.File("ledvar.db");
  const Context bg = Context::Background();
  auto db = testing::MustConnect(path);
  ASSERT_TRUE(db);
  // A lent-out cursor makes the next call open a new connection.
  auto held = db->Query(bg, "SELECT 1");
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Next());
  ASSERT_EQ(db->OpenConnections(), 1u);

  // SQLite's lock on the pending byte keeps a new reader out of the file, as a connection
  // does for a moment while it closes. An open-file-description lock is seen by this
  // process's own connections too.
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0x40000000;  // the pending byte
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  std::thread unlocker([&] {
    std::this_thread::sleep_for(300ms);
    struct flock unlock = lock;
    unlock.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &unlock);
  });
  const auto start = Clock::now();
  auto r = db->Exec(bg, "CREATE TABLE t (x)");
  const double waited = SecondsSince(start);
  unlocker.join();
  ::close(fd);
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_GE(waited, 0.25);
  EXPECT_EQ(db->OpenConnections(), 2u);
}

// The first connection's settings wait for a lock as any statement does, and the caller's
// context ends the wait.
TEST(ConnectTest, CancelledWhileTheFirstConnectionWaitsForALock) {
  TempDir dir;
  const std::string path = dir.File("ledvar.db");
  ASSERT_TRUE(testing::MustConnect(path));
  // As in FreshConnectionWaitsForALockBeforeItsSettings: the pending byte keeps new readers
  // out of the file.
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0x40000000;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  auto ctx = Context::WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  const auto start = Clock::now();
  auto db = SqliteDB::Connect(ctx, path);
  const double waited = SecondsSince(start);
  canceller.join();
  ::close(fd);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, kContextCanceled);
  EXPECT_TRUE(db.error().IsCancelled());
  EXPECT_GE(waited, 0.15);
  EXPECT_LT(waited, 2.0);
}

TEST_F(DBTest, FailureTextsAndKinds) {
  ASSERT_TRUE(InsertBudget(1, 1));
  auto cancelled = Context::WithCancel();
  cancelled.Cancel();
  struct Case {
    const char* name;
    std::function<Result<ExecResult>()> run;
    const char* want;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"same key twice", [&] { return InsertBudget(1, 1); },
       "constraint failed: UNIQUE constraint failed: budgets.fiscal_year, budgets.fiscal_period, "
       "budgets.version, budgets.department_id, budgets.gl_account_id (2067)",
       ErrorKind::kConstraint},
      {"period 13", [&] { return InsertBudget(13, 1); },
       "constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND 12 (275)",
       ErrorKind::kConstraint},
      {"unknown department", [&] { return InsertBudget(2, 99); },
       "constraint failed: FOREIGN KEY constraint failed (787)", ErrorKind::kConstraint},
      {"referenced department",
       [&] { return db_->Exec(bg_, "DELETE FROM departments WHERE id = ?", {int64_t{1}}); },
       "constraint failed: FOREIGN KEY constraint failed (787)", ErrorKind::kConstraint},
      {"unknown account type",
       [&] {
         return db_->Exec(bg_, "INSERT INTO gl_accounts (code, description, type) VALUES (?,?,?)",
                          {"7000", "x", "asset"});
       },
       "constraint failed: CHECK constraint failed: type IN "
       "('revenue','cogs','opex','capex','headcount') (275)",
       ErrorKind::kConstraint},
      {"syntax", [&] { return db_->Exec(bg_, "SELEKT 1"); },
       "SQL logic error: near \"SELEKT\": syntax error (1)", ErrorKind::kInternal},
      {"cancelled", [&] { return db_->Exec(cancelled, "SELECT 1"); }, "context canceled",
       ErrorKind::kCancelled},
      {"missing row",
       [&]() -> Result<ExecResult> {
         int64_t id = 0;
         auto st = db_->QueryRow(bg_, "SELECT id FROM departments WHERE code = ?", {"NOPE"}, id);
         if (!st) return std::unexpected(st.error());
         return ExecResult{};
       },
       "sql: no rows in result set", ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    EXPECT_EQ(ErrorKindName(r.error().kind), ErrorKindName(c.kind)) << c.name;
  }
}

TEST(SqliteKindTest, ByPrimaryCode) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {SQLITE_CONSTRAINT_UNIQUE, ErrorKind::kConstraint},
      {SQLITE_CONSTRAINT_FOREIGNKEY, ErrorKind::kConstraint},
      {SQLITE_CONSTRAINT_NOTNULL, ErrorKind::kConstraint},
      {SQLITE_BUSY, ErrorKind::kBusy},
      {SQLITE_BUSY_SNAPSHOT, ErrorKind::kBusy},
      {SQLITE_LOCKED, ErrorKind::kBusy},
      {SQLITE_IOERR_SHORT_READ, ErrorKind::kIO},
      {SQLITE_IOERR_FSYNC, ErrorKind::kIO},
      {SQLITE_FULL, ErrorKind::kIO},
      {SQLITE_CORRUPT, ErrorKind::kIO},
      {SQLITE_NOTADB, ErrorKind::kIO},
      {SQLITE_CANTOPEN, ErrorKind::kIO},
      {SQLITE_READONLY, ErrorKind::kIO},
      {SQLITE_INTERRUPT, ErrorKind::kCancelled},
      {SQLITE_ERROR, ErrorKind::kInternal},
      {SQLITE_NOMEM, ErrorKind::kInternal},
      {SQLITE_MISUSE, ErrorKind::kInternal},
      {SQLITE_RANGE, ErrorKind::kInternal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorKindName(SqliteKind(c.code)), ErrorKindName(c.kind)) << sqlite3_errstr(c.code);
    EXPECT_EQ(SqliteError(nullptr, c.code).kind, c.kind) << c.code;
  }
  EXPECT_TRUE(BusyError().IsBusy());
}

TEST_F(DBTest, InsertReturnsItsIdAndExecReportsChangedRows) {
  auto first = InsertBudget(1, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rows_affected, 1);
  int64_t id = 0;
  ASSERT_TRUE(db_->QueryRow(bg_, std::string(kInsertBudget) + " RETURNING id", {2, 1, 1}, id));
  EXPECT_EQ(id, 2);
  auto upd = db_->Exec(bg_, "UPDATE departments SET active = 0 WHERE id <= ?", {int64_t{3}});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->rows_affected, 3);
}

TEST_F(DBTest, ValuesRoundTrip) {
  // An empty text, even one without storage behind it, is stored as text and not as NULL.
  std::string type, text;
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT typeof(?), ?", {std::string_view{}, ""}, type, text));
  EXPECT_EQ(type, "text");
  EXPECT_EQ(text, "");

  int64_t big = 0;
  double real = 0;
  std::string utf8;
  ASSERT_TRUE(
      db_->QueryRow(bg_, "SELECT ?, ?, ?", {INT64_MAX, 0.1, "Kø € 🙂"}, big, real, utf8));
  EXPECT_EQ(big, INT64_MAX);
  EXPECT_EQ(real, 0.1);
  EXPECT_EQ(utf8, "Kø € 🙂");

  // Only the integer 1 is a true flag.
  bool one = false, zero = true, two = true;
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT 1, 0, 2", {}, one, zero, two));
  EXPECT_TRUE(one);
  EXPECT_FALSE(zero);
  EXPECT_FALSE(two);

  TimePoint tz, blank;
  ASSERT_TRUE(
      db_->QueryRow(bg_, "SELECT '2025-03-31T08:15:00Z', '2025-03-31 08:15:00'", {}, tz, blank));
  EXPECT_EQ(tz, blank);
  EXPECT_EQ(rfc3339::Format(blank), "2025-03-31T08:15:00Z");
}

TEST_F(DBTest, StoredTimestampFormsReadAlike) {
  // The column default writes the T form and CURRENT_TIMESTAMP the blank form.
  ASSERT_TRUE(InsertBudget(1, 1));
  ASSERT_TRUE(db_->Exec(bg_, "UPDATE budgets SET updated_at = CURRENT_TIMESTAMP"));
  std::string created_text, updated_text;
  TimePoint created, updated;
  ASSERT_TRUE(db_->QueryRow(bg_,
                            "SELECT created_at, updated_at, created_at, updated_at FROM budgets",
                            {}, created_text, updated_text, created, updated));
  EXPECT_EQ(created_text.size(), 20u);
  EXPECT_EQ(created_text[10], 'T');
  EXPECT_EQ(updated_text.size(), 19u);
  EXPECT_EQ(updated_text[10], ' ');
  EXPECT_GE(updated, created);
  EXPECT_LT(updated - created, std::chrono::seconds(5));
}

TEST_F(DBTest, TextParametersOutliveTheQueryCall) {
  // The cursor steps after the temporary behind the parameter is gone.
  auto rows = db_->Query(bg_, "SELECT ?", {std::string(64, 'x')});
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  std::string got;
  ASSERT_TRUE(rows->Scan(got));
  EXPECT_EQ(got, std::string(64, 'x'));
}

TEST_F(DBTest, ScanErrors) {
  struct Case {
    const char* sql;
    std::function<Status(Rows&)> scan;
    const char* want;
  };
  int64_t i = 0;
  double d = 0;
  std::string s;
  bool b = false;
  TimePoint t;
  const Case cases[] = {
      {"SELECT 1, NULL AS v", [&](Rows& r) { return r.Scan(i, i); },
       "sql: Scan error on column index 1, name \"v\": converting NULL to int64 is unsupported"},
      {"SELECT 1, 'abc' AS v", [&](Rows& r) { return r.Scan(i, i); },
       "sql: Scan error on column index 1, name \"v\": converting text \"abc\" to int64: invalid "
       "syntax"},
      {"SELECT 1.5 AS amount", [&](Rows& r) { return r.Scan(i); },
       "sql: Scan error on column index 0, name \"amount\": converting real 1.5 to int64: not an "
       "integer"},
      {"SELECT '99999999999999999999' AS n", [&](Rows& r) { return r.Scan(i); },
       "sql: Scan error on column index 0, name \"n\": converting text \"99999999999999999999\" to "
       "int64: value out of range"},
      {"SELECT 'x1' AS amount", [&](Rows& r) { return r.Scan(d); },
       "sql: Scan error on column index 0, name \"amount\": converting text \"x1\" to double: "
       "invalid syntax"},
      {"SELECT NULL AS code", [&](Rows& r) { return r.Scan(s); },
       "sql: Scan error on column index 0, name \"code\": converting NULL to string is "
       "unsupported"},
      {"SELECT 'yes' AS active", [&](Rows& r) { return r.Scan(b); },
       "sql: Scan error on column index 0, name \"active\": converting text \"yes\" to bool: "
       "invalid syntax"},
      {"SELECT '2025-03-31T08:15:00+02:00' AS at", [&](Rows& r) { return r.Scan(t); },
       "sql: Scan error on column index 0, name \"at\": converting text "
       "\"2025-03-31T08:15:00+02:00\" to time: not of the form YYYY-MM-DDTHH:MM:SSZ or "
       "YYYY-MM-DD HH:MM:SS"},
      {"SELECT 1745000000 AS at", [&](Rows& r) { return r.Scan(t); },
       "sql: Scan error on column index 0, name \"at\": converting integer to time is "
       "unsupported"},
      {"SELECT 1, 2", [&](Rows& r) { return r.Scan(i); },
       "sql: expected 2 destination arguments in Scan, not 1"},
  };
  for (const auto& c : cases) {
    auto rows = db_->Query(bg_, c.sql);
    ASSERT_TRUE(rows) << c.sql;
    ASSERT_TRUE(rows->Next()) << c.sql;
    auto st = c.scan(*rows);
    EXPECT_EQ(st ? "ok" : st.error().message, c.want) << c.sql;
  }
}

TEST_F(DBTest, Misuse) {
  auto r = db_->Exec(bg_, "SELECT ?, ?", {int64_t{1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sql: expected 2 arguments, got 1");
  r = db_->Exec(bg_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sql: more than one statement in one call");

  auto rows = db_->Query(bg_, "SELECT 1");
  ASSERT_TRUE(rows);
  int64_t v = 0;
  EXPECT_FALSE(rows->Scan(v));  // before Next()
  ASSERT_TRUE(rows->Next());
  EXPECT_TRUE(rows->Scan(v));
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Status());
  EXPECT_FALSE(rows->Scan(v));  // after the end
}

// Statements are cached per connection, yet a query whose table has gone since must fail as
// the query, with the prepare's text, as it does on a connection that never ran it; the
// failure of a later step stays the iteration's.
TEST_F(DBTest, CachedQueryOnAChangedSchemaFailsAsTheQuery) {
  const char* sql = "SELECT code FROM departments ORDER BY code";
  for (int round = 0; round < 2; ++round) {  // the second round runs the cached statement
    auto rows = db_->Query(bg_, sql);
    ASSERT_TRUE(rows) << rows.error().message;
    int n = 0;
    while (rows->Next()) ++n;
    ASSERT_TRUE(rows->Status());
    EXPECT_EQ(n, 5);
  }
  testing::RawConn raw(path_);
  ASSERT_EQ(raw.Exec("CREATE TABLE d2 AS SELECT * FROM departments; DROP TABLE budgets; "
                     "DROP TABLE actuals; DROP TABLE departments;"),
            "");
  auto rows = db_->Query(bg_, sql);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "SQL logic error: no such table: departments (1)");

  // A query that finds its table again runs as before.
  ASSERT_EQ(raw.Exec("ALTER TABLE d2 RENAME TO departments;"), "");
  rows = db_->Query(bg_, sql);
  ASSERT_TRUE(rows) << rows.error().message;
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_TRUE(rows->Status());
  EXPECT_EQ(n, 5);
}

TEST_F(DBTest, ClosedStoreRefusesCalls) {
  db_->Close();
  auto r = db_->Exec(bg_, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sql: database is closed");
  EXPECT_FALSE(db_->Ping(bg_));
}

// The health check's ping on an I/O thread: it may use an idle connection, never open one.
TEST_F(DBTest, TryPingUsesOnlyAnIdleConnection) {
  auto pinged = db_->TryPing(bg_);
  ASSERT_TRUE(pinged);
  EXPECT_TRUE(*pinged);

  auto held = db_->Query(bg_, "SELECT 1");  // lends out the only connection
  ASSERT_TRUE(held && held->Next());
  EXPECT_FALSE(db_->TryPing(bg_));
  EXPECT_EQ(db_->OpenConnections(), 1u);
  held->Close();
  EXPECT_TRUE(db_->TryPing(bg_).value_or(Fail("declined")));

  db_->Close();
  pinged = db_->TryPing(bg_);
  ASSERT_TRUE(pinged);
  ASSERT_FALSE(*pinged);
  EXPECT_EQ(pinged->error().message, "sql: database is closed");
}

TEST_F(DBTest, CancelledBeforeTheCall) {
  auto ctx = Context::WithCancel();
  ctx.Cancel();
  int64_t v = 0;
  auto r = db_->Exec(ctx, "SELECT 1");
  auto rows = db_->Query(ctx, "SELECT 1");
  auto row = db_->QueryRow(ctx, "SELECT 1", {}, v);
  auto ping = db_->Ping(ctx);
  ASSERT_FALSE(r);
  ASSERT_FALSE(rows);
  ASSERT_FALSE(row);
  ASSERT_FALSE(ping);
  for (const auto& msg :
       {r.error().message, rows.error().message, row.error().message, ping.error().message}) {
    EXPECT_EQ(msg, kContextCanceled);
  }
}

TEST_F(DBTest, CancelledWhileTheStatementRuns) {
  auto ctx = Context::WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  const auto start = Clock::now();
  int64_t n = 0;
  // Counts far beyond what finishes in the test's time.
  auto st = db_->QueryRow(ctx,
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                          "WHERE x < 10000000000) SELECT count(*) FROM c",
                          {}, n);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kContextCanceled);
  EXPECT_TRUE(st.error().IsCancelled());
  EXPECT_LT(SecondsSince(start), 2.0);
  // The connection serves the next call.
  EXPECT_TRUE(db_->Ping(bg_));
}

TEST_P(WriterTest, CancelledWhileWaitingForTheWriteLock) {
  RawConn holder(path_);
  ASSERT_EQ(holder.Exec("BEGIN IMMEDIATE"), "");
  // The first writer waits on SQLite's lock, the others behind it in the process's queue.
  auto ctx = Context::WithCancel();
  const auto start = Clock::now();
  std::vector<std::future<Result<ExecResult>>> writers;
  for (int64_t id = 1; id <= 3; ++id) {
    writers.push_back(std::async(std::launch::async, [&, id] {
      return Write(ctx, "UPDATE departments SET name = name WHERE id = ?", {id});
    }));
    std::this_thread::sleep_for(50ms);
  }
  ctx.Cancel();
  for (auto& w : writers) {
    auto r = w.get();
    EXPECT_EQ(ErrorOf(r), kContextCanceled);
    EXPECT_TRUE(!r && r.error().IsCancelled());
  }
  EXPECT_LT(SecondsSince(start), 1.0);

  // Nobody is left holding or queueing for the turn.
  ASSERT_EQ(holder.Exec("COMMIT"), "");
  const auto after = Clock::now();
  EXPECT_EQ(ErrorOf(InsertBudget(1, 1)), "ok");
  EXPECT_LT(SecondsSince(after), 1.0);
}

TEST_P(WriterTest, WriteLockWaitIsBoundedQueueIncluded) {
  RawConn holder(path_);
  ASSERT_EQ(holder.Exec("BEGIN IMMEDIATE"), "");
  struct Outcome {
    std::string error;
    double seconds;
    bool busy;
  };
  auto write = [&](int64_t period) {
    const auto start = Clock::now();
    auto r = Write(bg_, kInsertBudget, {period, int64_t{1}, int64_t{1}});
    return Outcome{ErrorOf(r), SecondsSince(start), !r && r.error().IsBusy()};
  };
  auto first = std::async(std::launch::async, write, 1);
  std::this_thread::sleep_for(300ms);
  // Queued behind the first: its wait counts from its own arrival, not from its turn.
  auto second = std::async(std::launch::async, write, 2);

  // Readers are not held up by either.
  std::this_thread::sleep_for(100ms);
  const auto read_start = Clock::now();
  int64_t n = -1;
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT count(*) FROM departments", {}, n));
  EXPECT_EQ(n, 5);
  EXPECT_LT(SecondsSince(read_start), 0.5);

  const Outcome a = first.get(), b = second.get();
  EXPECT_EQ(a.error, kBusy);
  EXPECT_EQ(b.error, kBusy);
  // The first ran out waiting on SQLite's lock, the second in the process's queue.
  EXPECT_TRUE(a.busy);
  EXPECT_TRUE(b.busy);
  EXPECT_GE(a.seconds, 4.9);
  EXPECT_LT(a.seconds, 5.6);
  EXPECT_GE(b.seconds, 4.9);
  EXPECT_LT(b.seconds, 5.6);
  ASSERT_EQ(holder.Exec("COMMIT"), "");
  EXPECT_TRUE(InsertBudget(3, 1));
}

TEST_P(WriterTest, WritersTakeTheLockInArrivalOrder) {
  ASSERT_TRUE(db_->Exec(bg_, "CREATE TABLE arrivals (id INTEGER PRIMARY KEY AUTOINCREMENT, n)"));
  RawConn holder(path_);
  ASSERT_EQ(holder.Exec("BEGIN IMMEDIATE"), "");
  std::vector<std::future<Result<ExecResult>>> writers;
  for (int64_t i = 0; i < 6; ++i) {
    writers.push_back(std::async(std::launch::async, [this, i] {
      return Write(bg_, "INSERT INTO arrivals (n) VALUES (?)", {i});
    }));
    std::this_thread::sleep_for(60ms);
  }
  ASSERT_EQ(holder.Exec("COMMIT"), "");
  for (auto& w : writers) EXPECT_EQ(ErrorOf(w.get()), "ok");

  auto rows = db_->Query(bg_, "SELECT n FROM arrivals ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<int64_t> order;
  for (int64_t n = 0; rows->Next();) {
    ASSERT_TRUE(rows->Scan(n));
    order.push_back(n);
  }
  ASSERT_TRUE(rows->Status());
  EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
}

TEST_P(WriterTest, ConcurrentWritersAllSucceed) {
  constexpr int kThreads = 16, kWrites = 100;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        auto r = Write(bg_,
                       "INSERT INTO actuals (fiscal_year, fiscal_period, department_id, "
                       "gl_account_id, amount, currency, source) VALUES (?, ?, 1, 1, 1.0, "
                       "'DKK', 'load')",
                       {int64_t{2000 + t * kWrites + i}, int64_t{1 + i % 12}});
        if (!r && failures.fetch_add(1) == 0) {
          std::lock_guard lock(mu);
          first_failure = r.error().message;
        }
        // Readers interleave, so fresh connections open while others write.
        int64_t n = 0;
        if (auto st = db_->QueryRow(bg_, "SELECT count(*) FROM actuals", {}, n); !st) {
          if (failures.fetch_add(1) == 0) {
            std::lock_guard lock(mu);
            first_failure = st.error().message;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  int64_t n = 0;
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT count(*) FROM actuals", {}, n));
  EXPECT_EQ(n, kThreads * kWrites);
}

TEST_F(DBTest, ForeignKeysHoldOnEveryConnection) {
  // Open cursors each keep their own connection, so the pool has to open more.
  constexpr int kCursors = 6;
  std::vector<Rows> open;
  for (int i = 0; i < kCursors; ++i) {
    auto rows = db_->Query(bg_, "PRAGMA foreign_keys");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    int64_t on = 0;
    ASSERT_TRUE(rows->Scan(on));
    EXPECT_EQ(on, 1) << "connection " << i;
    open.push_back(std::move(*rows));
  }
  EXPECT_GE(db_->OpenConnections(), size_t{kCursors});
  // One more connection, opened while all the others are lent out.
  EXPECT_EQ(ErrorOf(InsertBudget(1, 42)), "constraint failed: FOREIGN KEY constraint failed (787)");
  const size_t opened = db_->OpenConnections();
  open.clear();
  // Closed cursors return their connections for reuse.
  for (int i = 0; i < 20; ++i) {
    auto rows = db_->Query(bg_, "SELECT id FROM departments");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
  }
  EXPECT_EQ(db_->OpenConnections(), opened);
}

TEST_F(DBTest, CachedStatementHoldsNoSnapshotAfterUse) {
  for (int p = 1; p <= 12; ++p) ASSERT_TRUE(InsertBudget(p, 1));
  // Reads only the first of many rows; the statement must not stay mid-scan.
  int64_t id = 0;
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT id FROM budgets ORDER BY id", {}, id));
  {
    auto rows = db_->Query(bg_, "SELECT id FROM budgets ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
  }
  ASSERT_TRUE(InsertBudget(1, 2));
  // A truncating checkpoint needs every reader to have let go of the log.
  RawConn raw(path_);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw.Get(), "PRAGMA wal_checkpoint(TRUNCATE)", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0) << "checkpoint blocked";
  sqlite3_finalize(stmt);
  EXPECT_EQ(std::filesystem::file_size(path_ + "-wal"), 0u);
}

// Reads that overlap without a pause always leave some reader on the log, so a checkpoint
// that only copies back what no reader sees never lets the log start over. Writes must still
// reuse the log rather than make it grow with every commit.
TEST_F(DBTest, LogStartsOverWhileReadsOverlap) {
  ASSERT_TRUE(db_->Exec(bg_, "CREATE TABLE filler (x TEXT)"));
  std::atomic<bool> stop{false};
  // Three readers, each taking a snapshot for 30 ms at a time, a third of that apart.
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      RawConn r(path_);
      std::this_thread::sleep_for(i * 10ms);
      while (!stop) {
        ASSERT_EQ(r.Exec("BEGIN; SELECT count(*) FROM departments;"), "");
        std::this_thread::sleep_for(30ms);
        ASSERT_EQ(r.Exec("COMMIT"), "");
      }
    });
  }
  // 1200 commits of nine pages each: some 44 MiB of log if it never starts over.
  const std::string text(32000, 'x');
  for (int i = 0; i < 1200; ++i) {
    auto r = db_->Exec(bg_, "INSERT INTO filler (x) VALUES (?)", {text});
    if (!r) {
      ADD_FAILURE() << r.error().message;
      break;
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_LT(std::filesystem::file_size(path_ + "-wal"), uintmax_t{24} << 20);
}

// ---- Transactions ----

int64_t CountBudgets(DB& db) {
  int64_t n = -1;
  if (auto st = db.QueryRow(Context::Background(), "SELECT count(*) FROM budgets", {}, n); !st) {
    ADD_FAILURE() << st.error().message;
  }
  return n;
}

TEST_F(DBTest, WriteTransactionCommitsItsStatementsTogether) {
  int64_t seen_outside = -1;
  auto st = db_->WriteTransaction(bg_, [&]() -> Status {
    for (int64_t p = 1; p <= 3; ++p) {
      if (auto r = InsertBudget(p, 1); !r) return std::unexpected(r.error());
    }
    // The transaction's own reads see its writes; another thread's see none before COMMIT.
    if (CountBudgets(*db_) != 3) return Fail("own writes not seen");
    std::thread([&] { seen_outside = CountBudgets(*db_); }).join();
    return {};
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(seen_outside, 0);
  EXPECT_EQ(CountBudgets(*db_), 3);
}

TEST_F(DBTest, WriteTransactionRollsBackOnEveryFailure) {
  struct Case {
    const char* name;
    std::function<Status()> fail;  // runs after one good insert
    std::string want;
  };
  const std::vector<Case> cases = {
      {"store refusal",
       [this]() -> Status {
         auto r = InsertBudget(13, 1);
         return r ? Status{} : Status(std::unexpected(r.error()));
       },
       "constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND 12 (275)"},
      {"caller's own failure", []() -> Status { return Fail("line 7: bad"); }, "line 7: bad"},
      {"open cursor on a statement already in use",
       [this]() -> Status {
         auto rows = db_->Query(bg_, "SELECT id FROM departments");
         if (!rows) return std::unexpected(rows.error());
         auto again = db_->Query(bg_, "SELECT id FROM departments");
         return again ? Status{} : Status(std::unexpected(again.error()));
       },
       "sql: statement already in use by an open cursor"},
  };
  for (const Case& c : cases) {
    auto st = db_->WriteTransaction(bg_, [&]() -> Status {
      if (auto r = InsertBudget(1, 1); !r) return std::unexpected(r.error());
      return c.fail();
    });
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, c.want) << c.name;
    EXPECT_EQ(CountBudgets(*db_), 0) << c.name;
  }
  // The turn and the connection were handed back.
  EXPECT_EQ(ErrorOf(InsertBudget(1, 1)), "ok");
}

TEST_F(DBTest, WriteTransactionCancelledBetweenStatements) {
  auto ctx = Context::WithCancel();
  auto st = db_->WriteTransaction(ctx, [&]() -> Status {
    if (auto r = InsertBudget(1, 1); !r) return std::unexpected(r.error());
    ctx.Cancel();
    auto r = db_->Exec(ctx, "UPDATE budgets SET amount = 1");
    return r ? Status{} : Status(std::unexpected(r.error()));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kContextCanceled);
  EXPECT_EQ(CountBudgets(*db_), 0);
}

TEST_F(DBTest, WriteTransactionHoldsTheWriteTurnThroughout) {
  std::future<Result<ExecResult>> other;
  std::atomic<bool> other_done{false};
  bool done_inside = true;
  auto st = db_->WriteTransaction(bg_, [&]() -> Status {
    if (auto r = InsertBudget(1, 1); !r) return std::unexpected(r.error());
    other = std::async(std::launch::async, [&] {
      auto r = InsertBudget(2, 1);
      other_done = true;
      return r;
    });
    std::this_thread::sleep_for(100ms);
    // A nested transaction is part of this one, and needs no second turn.
    auto nested = db_->WriteTransaction(bg_, [&]() -> Status {
      auto r = InsertBudget(3, 1);
      return r ? Status{} : Status(std::unexpected(r.error()));
    });
    done_inside = other_done;
    return nested;
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_FALSE(done_inside) << "another writer ran inside the transaction";
  EXPECT_EQ(ErrorOf(other.get()), "ok");
  EXPECT_EQ(CountBudgets(*db_), 3);
}

TEST_F(DBTest, ReadSnapshotSeesOneMoment) {
  ASSERT_TRUE(InsertBudget(1, 1));
  int64_t before = -1, after = -1;
  auto st = db_->ReadSnapshot(bg_, [&]() -> Status {
    before = CountBudgets(*db_);
    // A writer neither waits for the snapshot nor shows in it.
    const auto start = Clock::now();
    std::thread([&] { EXPECT_EQ(ErrorOf(InsertBudget(2, 1)), "ok"); }).join();
    EXPECT_LT(SecondsSince(start), 1.0);
    after = CountBudgets(*db_);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(CountBudgets(*db_), 2);
}

TEST_F(DBTest, ReadSnapshotRefusesWrites) {
  auto st = db_->ReadSnapshot(bg_, [&]() -> Status {
    if (auto r = InsertBudget(1, 1); r || r.error().message != "sql: write inside a read snapshot")
      return Fail("exec: " + ErrorOf(r));
    auto rows = db_->Query(bg_, "DELETE FROM budgets RETURNING id");
    if (rows || rows.error().message != "sql: write inside a read snapshot")
      return Fail("query: not refused");
    return db_->WriteTransaction(bg_, [] { return Status{}; });
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "sql: write inside a read snapshot");
  EXPECT_EQ(CountBudgets(*db_), 0);
}

// A cursor that a transaction's statement opened and left open ends with the transaction:
// its connection goes back to the pool, and the next thread to take it must find no
// statement of the cursor still stepping on it.
TEST_F(DBTest, CursorLeftOpenEndsWithItsTransaction) {
  for (int64_t dept = 1; dept <= 3; ++dept) ASSERT_TRUE(InsertBudget(1, dept));
  constexpr std::string_view kIds = "SELECT id FROM budgets ORDER BY id";
  struct Case {
    const char* name;
    std::function<Status(SqliteDB&, TxnFn)> run;
  };
  const Case cases[] = {
      {"snapshot", [&](SqliteDB& db, TxnFn fn) { return db.ReadSnapshot(bg_, fn); }},
      {"write", [&](SqliteDB& db, TxnFn fn) { return db.WriteTransaction(bg_, fn); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Rows> left;
    auto st = c.run(*db_, [&]() -> Status {
      auto rows = db_->Query(bg_, kIds);
      if (!rows) return std::unexpected(rows.error());
      if (!rows->Next()) return Fail("no first row");
      left.emplace(std::move(*rows));
      return {};
    });
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->Next());
    ASSERT_FALSE(left->Status());
    EXPECT_EQ(left->Status().error().message, "sql: transaction has already ended");
    // The same text on the same connection, from another thread, as a new transaction.
    int64_t seen = 0;
    std::thread([&] {
      auto again = c.run(*db_, [&]() -> Status {
        auto rows = db_->Query(bg_, kIds);
        if (!rows) return std::unexpected(rows.error());
        while (rows->Next()) ++seen;
        return rows->Status();
      });
      EXPECT_TRUE(again) << again.error().message;
    }).join();
    EXPECT_EQ(seen, 3);
    left.reset();
  }
}

// ---- Group commit ----

// Writers that queue while another connection holds the lock all wait at one moment: when it
// is released, they commit together.
class GroupTest : public DBTest {
 protected:
  using WriteFn = std::function<Status()>;

  // Starts each write in turn, queued before the next starts, then releases the lock.
  std::vector<Status> WriteTogether(const std::vector<WriteFn>& writes,
                                    const std::vector<Context>& contexts = {},
                                    const std::function<void()>& released = nullptr) {
    RawConn holder(path_);
    EXPECT_EQ(holder.Exec("BEGIN IMMEDIATE"), "");
    std::vector<std::future<Status>> running;
    for (size_t i = 0; i < writes.size(); ++i) {
      const Context ctx = i < contexts.size() ? contexts[i] : bg_;
      running.push_back(std::async(std::launch::async, [this, ctx, &write = writes[i]] {
        return db_->WriteTransaction(ctx, [&] { return write(); });
      }));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(holder.Exec("COMMIT"), "");
    if (released) released();
    std::vector<Status> out;
    for (auto& r : running) out.push_back(r.get());
    return out;
  }

  WriteFn Insert(int64_t period) {
    return [this, period]() -> Status {
      if (auto r = InsertBudget(period, 1); !r) return std::unexpected(r.error());
      // Its own read-back sees its write before the COMMIT.
      int64_t n = 0;
      if (auto st = db_->QueryRow(bg_, "SELECT count(*) FROM budgets WHERE fiscal_period = ?",
                                  {period}, n);
          !st) {
        return st;
      }
      return n == 1 ? Status{} : Fail("read-back missed its own write");
    };
  }

  static std::string Text(const Status& st) { return st ? "ok" : st.error().message; }
};

TEST_F(GroupTest, RefusedWriteFailsAloneAndTheOthersCommitAtOnce) {
  const uint64_t commits = db_->GroupCommits();
  auto out = WriteTogether({Insert(1), Insert(2), Insert(13), Insert(3), Insert(1), Insert(4)});
  const std::vector<std::string> want = {
      "ok",
      "ok",
      "constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND 12 (275)",
      "ok",
      "constraint failed: UNIQUE constraint failed: budgets.fiscal_year, budgets.fiscal_period, "
      "budgets.version, budgets.department_id, budgets.gl_account_id (2067)",
      "ok"};
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(Text(out[i]), want[i]) << "write " << i;
  EXPECT_EQ(CountBudgets(*db_), 4);
  EXPECT_EQ(db_->GroupCommits() - commits, 1u);
}

TEST_F(GroupTest, FailedCommitFailsEveryWriteOfItsGroup) {
  // A deferred key is checked only by the COMMIT.
  ASSERT_TRUE(db_->Exec(bg_, "CREATE TABLE parents (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db_->Exec(bg_,
                        "CREATE TABLE children (parent INTEGER REFERENCES parents (id) "
                        "DEFERRABLE INITIALLY DEFERRED)"));
  WriteFn orphan = [this]() -> Status {
    auto r = db_->Exec(bg_, "INSERT INTO children (parent) VALUES (7)");
    return r ? Status{} : Status(std::unexpected(r.error()));
  };
  auto out = WriteTogether({Insert(1), orphan, Insert(2)});
  for (const Status& st : out) {
    EXPECT_EQ(Text(st), "constraint failed: FOREIGN KEY constraint failed (787)");
  }
  EXPECT_EQ(CountBudgets(*db_), 0);
  // The next group commits as usual.
  EXPECT_EQ(ErrorOf(InsertBudget(1, 1)), "ok");
}

TEST_F(GroupTest, WriteCancelledInsideItsGroupFailsAlone) {
  ASSERT_TRUE(db_->Exec(bg_, "CREATE TABLE filler (x)"));
  auto ctx = Context::WithCancel();
  // A write that runs until it is cancelled, and may take the group's transaction with it.
  WriteFn endless = [this, ctx]() -> Status {
    auto r = db_->Exec(ctx,
                       "INSERT INTO filler (x) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                       "SELECT x + 1 FROM c WHERE x < 10000000000) SELECT x FROM c");
    return r ? Status{} : Status(std::unexpected(r.error()));
  };
  auto out = WriteTogether({Insert(1), endless, Insert(2)}, {bg_, ctx, bg_}, [&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Text(out[0]), "ok");
  EXPECT_EQ(Text(out[1]), kContextCanceled);
  EXPECT_EQ(Text(out[2]), "ok");
  EXPECT_EQ(CountBudgets(*db_), 2);
  int64_t n = -1;
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT count(*) FROM filler", {}, n));
  EXPECT_EQ(n, 0);
}

// The writes of a group append to the trail one after another, and the entries of the ones
// rolled back go with them: the chain links past them, and the next group links to its end.
TEST_F(GroupTest, TheTrailOfAGroupLinksPastTheWritesRolledBack) {
  AuditRepo audit(*db_);
  auto entry = [&](const char* key, bool then_fail) -> WriteFn {
    return [&audit, this, key, then_fail]() -> Status {
      if (auto st = audit.Record(bg_, "test", "item", key, kNoState, "{}"); !st) return st;
      if (then_fail) return Fail(ErrorKind::kInvalid, "refused");
      return {};
    };
  };
  std::vector<std::string> got;
  for (const Status& st : WriteTogether({entry("a", false), entry("b", true), entry("c", false),
                                         entry("d", true), entry("e", false)}))
    got.push_back(Text(st));
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "refused", "ok", "refused", "ok"}));
  for (const Status& st : WriteTogether({entry("f", false), entry("g", false)})) {
    EXPECT_EQ(Text(st), "ok");
  }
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
  EXPECT_EQ(keys, "acefg");
}

// ---- Writes whose callers do not wait ----

// What WriteLater's writes were told, as they were told it.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  int count = 0;

  explicit Answers(size_t n) : got(n) {}
  DB::WriteDone For(size_t i) {
    return [this, i](Status st) {
      std::lock_guard lock(mu);
      got[i] = st ? "ok" : st.error().message;
      ++count;
      cv.notify_all();
    };
  }
  int Count() {
    std::lock_guard lock(mu);
    return count;
  }
  bool WaitForAll() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return count == int(got.size()); });
  }
};

// A write that finds nobody leading is answered before WriteLater returns. Those that queue
// behind a leader return at once, unanswered, and all commit together once the lock is free:
// a refused one and one whose context ended while it waited fail alone.
TEST_F(GroupTest, LaterWritesQueueWithoutWaitingAndCommitTogether) {
  Answers alone(1);
  db_->WriteLater(bg_, "write: ", Insert(5), alone.For(0));
  EXPECT_EQ(alone.Count(), 1);
  EXPECT_EQ(alone.got[0], "ok");

  RawConn holder(path_);
  ASSERT_EQ(holder.Exec("BEGIN IMMEDIATE"), "");
  const uint64_t commits = db_->GroupCommits();
  Answers answers(5);
  // The first leads on a thread of its own, waiting for the lock.
  std::thread first([&] { db_->WriteLater(bg_, "write: ", Insert(1), answers.For(0)); });
  std::this_thread::sleep_for(50ms);
  auto gone = Context::WithCancel();
  db_->WriteLater(bg_, "write: ", Insert(2), answers.For(1));
  db_->WriteLater(bg_, "write: ", Insert(13), answers.For(2));
  db_->WriteLater(gone, "write: ", Insert(3), answers.For(3));
  db_->WriteLater(bg_, "write: ", Insert(4), answers.For(4));
  gone.Cancel();
  EXPECT_EQ(answers.Count(), 0);
  EXPECT_EQ(holder.Exec("COMMIT"), "");
  first.join();
  ASSERT_TRUE(answers.WaitForAll());
  EXPECT_EQ(answers.got,
            (std::vector<std::string>{
                "ok", "ok",
                "constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND 12 (275)",
                "write: context canceled", "ok"}));
  EXPECT_EQ(db_->GroupCommits() - commits, 1u);
  EXPECT_EQ(CountBudgets(*db_), 4);
}

// Later writes that queue behind a waiting caller's are led by the store's own thread once
// the caller's group is done, so that the caller returns without leading them.
TEST_F(GroupTest, LaterWritesBehindAWaitingCallerAreLedForIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> running{false};
  auto caller = std::async(std::launch::async, [&] {
    return db_->WriteTransaction(bg_, [&]() -> Status {
      running = true;
      released.wait();
      return Insert(1)();
    });
  });
  while (!running) std::this_thread::sleep_for(1ms);
  Answers answers(3);
  for (size_t i = 0; i < 3; ++i)
    db_->WriteLater(bg_, "write: ", Insert(int64_t(i) + 2), answers.For(i));
  EXPECT_EQ(answers.Count(), 0);
  release.set_value();
  EXPECT_EQ(Text(caller.get()), "ok");
  ASSERT_TRUE(answers.WaitForAll());
  EXPECT_EQ(answers.got, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(CountBudgets(*db_), 4);
  // The store's thread is idle again: a later write still leads on its caller's thread.
  Answers next(1);
  db_->WriteLater(bg_, "write: ", Insert(6), next.For(0));
  EXPECT_EQ(next.Count(), 1);
}

}  // namespace
}  // namespace ledvar::database
