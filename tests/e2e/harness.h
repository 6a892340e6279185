// End-to-end test harness: runs the real ledvar binary in a temporary directory, talks raw
// HTTP/1.1 to it over TCP, reads its JSON log, and opens the test's own connection on its
// store.
//
//   e2e::Ledvar app;                        // its store and PORT chosen, waits until listening
//   e2e::Response r = app.Get("/api/v1/health");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(app.Store()->Query("SELECT count(*) FROM budgets")[0][0], "0");
//   app.Signal(SIGTERM);
//   EXPECT_EQ(app.WaitExit(), 0);
//   EXPECT_EQ(app.LogLines().back().Msg(), "shutting down gracefully");
//
// The store is the one env LEDVAR_E2E_STORE names: "sqlite" (the default), a file in the
// server's directory, or "postgres", a fresh database in a cluster the test process starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct pg_conn;
namespace ledvar::testing {
class PgCluster;
}  // namespace ledvar::testing

namespace e2e {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// The store of this run

enum class StoreKind { kSqlite, kPostgres };

// The store env LEDVAR_E2E_STORE names; an unknown name fails the test and counts as SQLite.
StoreKind RunStore();
inline bool OnPostgres() {
  return RunStore() == StoreKind::kPostgres;
}
// The text of this run's store, for expectations (store failures) and fixture SQL that the
// two stores spell differently.
inline std::string ForStore(std::string_view sqlite, std::string_view postgres) {
  return std::string(OnPostgres() ? postgres : sqlite);
}

// The statements that add `departments` departments X1.. and, for 2050, an actual of each of
// them for every GL account and period, each with a 2 KB source: exports far beyond what a
// socket holds.
inline std::string WideActualsSql(int departments) {
  return "BEGIN;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(departments) +
         ") "
         "INSERT INTO departments(code, name, cost_center) SELECT 'X' || i, 'X', '' "
         "FROM n;"
         "WITH RECURSIVE p(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM p WHERE i < 12) "
         "INSERT INTO actuals(fiscal_year, fiscal_period, department_id, gl_account_id, "
         "amount, currency, source) SELECT 2050, p.i, d.id, g.id, 1, 'DKK', " +
         ForStore("replace(printf('%2000s', ''), ' ', 's')", "repeat('s', 2000)") +
         " FROM p CROSS JOIN departments d CROSS JOIN gl_accounts g "
         "WHERE d.code LIKE 'X%';"
         "COMMIT;";
}

// The PostgreSQL cluster of this test process, started on first use (to stop and start it
// under a server); fails the test and gives null when it cannot start.
ledvar::testing::PgCluster* Cluster();

// The test's own connection on a store, beside the server's: to count and read rows back,
// insert fixtures, and hold the write lock so that the server's writes wait.
class StoreClient {
 public:
  virtual ~StoreClient() = default;
  virtual StoreKind Kind() const = 0;
  // Runs statements; empty on success, else the store's message.
  virtual std::string Exec(std::string_view sql) = 0;
  // Runs one query; every column as text, NULL as "<null>". Fails the test on an error.
  virtual std::vector<std::vector<std::string>> Query(std::string_view sql) = 0;
  // Takes the write lock until Release(), so the service's writes wait (reads go on).
  virtual void HoldWriteLock() = 0;
  virtual void Release() = 0;  // gives it back, writing nothing
};

// A store that servers share, one after another or at once, or that outlives a server: a
// file in a temporary directory of its own, or a fresh database in the cluster. Removed, or
// dropped, with the last reference.
class Database {
 public:
  static std::shared_ptr<Database> Fresh();
  // One that the harness neither made nor removes: a file, or a database by its URI.
  static std::shared_ptr<Database> AtFile(std::string file);
  static std::shared_ptr<Database> AtUrl(std::string url);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  StoreKind Kind() const { return kind_; }
  const std::string& File() const { return file_; }  // SQLite's
  const std::string& Url() const { return url_; }    // PostgreSQL's
  // The setting that points a server at it: DB_PATH or DATABASE_URL, and its value.
  std::pair<std::string, std::string> Setting() const;
  // A connection of the test's own on it; fails the test when it cannot open.
  std::unique_ptr<StoreClient> Open() const;
  // Whether a server has made the store: the file exists, or the database holds tables.
  bool Created() const;

 private:
  Database() = default;

  StoreKind kind_ = StoreKind::kSqlite;
  std::string file_, url_;
  std::string dir_;   // the temporary directory to remove, when made here
  std::string name_;  // the database to drop, when made here
};

// A port on the loopback interface that was free a moment ago (bound to 0, then closed).
uint16_t FreePort();
// Whether nothing listens on `port` and it can be bound on every address, IPv4 and IPv6.
bool PortIsFree(uint16_t port);

// ---------------------------------------------------------------------------------------------
// HTTP replies

struct Response {
  std::string raw;          // every byte of the reply as received, framing included
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // chunked coding removed
  std::string error;  // non-empty when no complete reply could be read; then say why

  // The first value of a header (names without regard to case), or empty.
  std::string_view Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  // `raw` with the Date header's value replaced by "<date>". Fails the test when the reply
  // has no Date header or its value is not an IMF-fixdate close to now.
  std::string RawWithoutDate() const;
};

// One client connection over TCP to 127.0.0.1. Replies are read with the framing rules of
// HTTP/1.1 (Content-Length, chunked, or until the server closes), so one connection can carry
// many requests.
class Connection {
 public:
  explicit Connection(uint16_t port, Ms timeout = 5s);
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether a TCP connection to the port is accepted now (false on refusal).
  static bool CanConnect(uint16_t port);

  bool Connected() const { return fd_ >= 0; }
  // The socket, for the options a test sets on it (a small receive buffer).
  int Fd() const { return fd_; }
  // The client's own port of the connection (0 when not connected).
  uint16_t LocalPort() const;
  const std::string& Error() const { return error_; }

  // Sends exact bytes. False when the connection is gone.
  bool Send(std::string_view bytes);
  // Reads one reply. `head` says that it answers a HEAD request and so carries no body.
  Response Read(bool head = false, Ms timeout = 10s);
  // Send() then Read().
  Response RoundTrip(std::string_view bytes, bool head = false, Ms timeout = 10s);

  // An HTTP/1.1 request with Host, the extra header lines ("Name: value") and, when a body is
  // given or the method is POST or PUT, Content-Length.
  Response Request(std::string_view method, std::string_view target, std::string_view body = {},
                   const std::vector<std::string>& headers = {});
  Response Get(std::string_view target) { return Request("GET", target); }
  Response Head(std::string_view target) { return Request("HEAD", target); }
  Response Post(std::string_view target, std::string_view body) {
    return Request("POST", target, body, {"Content-Type: application/json"});
  }
  Response Put(std::string_view target, std::string_view body) {
    return Request("PUT", target, body, {"Content-Type: application/json"});
  }
  Response Del(std::string_view target) { return Request("DELETE", target); }

  // Waits until the server closes the connection (end of stream or reset). Bytes that arrive
  // meanwhile are kept for the next Read(). False when the timeout passes first.
  bool WaitClosed(Ms timeout = 5s);
  void Close();

 private:
  // Appends received bytes to in_; false on end of stream, error or timeout (eof_ tells).
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string in_;  // received, not yet consumed
  bool eof_ = false;
  std::string error_;
};

// ---------------------------------------------------------------------------------------------
// The JSON log

// One log line read back: its members in order, every value a text.
struct LogLine {
  std::string text;  // the line as written, without its newline
  std::vector<std::pair<std::string, std::string>> members;
  bool valid = false;  // the line is one flat JSON object of texts

  // The value of a member, or nullopt.
  std::optional<std::string> Get(std::string_view key) const;
  std::string Msg() const { return Get("msg").value_or(""); }
  std::string Level() const { return Get("level").value_or(""); }
  std::vector<std::string> Keys() const;
};

LogLine ParseLogLine(std::string_view line);

// Whether `time` is RFC 3339 as the log writes it (no trailing zeros in the fraction).
bool IsLogTime(std::string_view time);

// ---------------------------------------------------------------------------------------------
// The process

// The real binary (env LEDVAR_BINARY) in a temporary working directory, with stdout and
// stderr captured to files beside (not in) that directory.
// What a run of the binary as a command (`ledvar backup DEST`) gave.
struct CommandResult {
  int status = -1;  // the exit status, 128 + N for signal N, -1 when it could not run
  std::string out, err;
};

// Runs the binary (env LEDVAR_BINARY) with these arguments to its end, with DB_PATH and other
// variables set as given on top of the test's environment. Fails the test after `timeout`.
CommandResult RunLedvarCommand(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               Ms timeout = 30s);

class Ledvar {
 public:
  struct Options {
    // Environment changes on top of the test's own environment: a value sets the variable,
    // nullopt removes it. DB_PATH and PORT default to "<dir>/ledvar.db" and a free port
    // unless named here.
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
    // Wait until the port accepts connections (fails the test when the process ends first).
    bool wait_listening = true;
    // The program to run; empty for the one LEDVAR_BINARY names.
    std::string binary = {};
    // The store to run on, shared with other servers; empty for one of its own (under
    // PostgreSQL a fresh database, unless DATABASE_URL is named in `env`).
    std::shared_ptr<e2e::Database> database = {};
  };

  Ledvar() : Ledvar(Options{}) {}
  explicit Ledvar(const Options& options);
  ~Ledvar();  // kills the process if it still runs, then removes the temporary files
  Ledvar(const Ledvar&) = delete;
  Ledvar& operator=(const Ledvar&) = delete;

  const std::string& Dir() const { return dir_; }  // the working directory
  // The database file: DB_PATH as given, relative to Dir() when not absolute.
  std::string DbFile() const;
  // The store the server runs on, to share with another; under SQLite its file is in Dir()
  // unless given, and goes with this server.
  const std::shared_ptr<e2e::Database>& Database() const { return database_; }
  // A connection of the test's own on that store.
  std::unique_ptr<StoreClient> Store() const { return database_->Open(); }
  // The port the service should listen on: PORT's number, 8080 when PORT is unset or empty, 0
  // when it is no port number (PORT=0 included; see ListeningPorts()).
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // Polls until `port` accepts a connection. False when the process ended or time ran out.
  bool WaitListening(Ms timeout = 15s) const;
  // The TCP ports the process listens on, read from /proc (useful with PORT=0).
  std::vector<uint16_t> ListeningPorts() const;

  void Signal(int sig) const;
  bool Running();
  // Waits for the process to end: its exit status, 128 + the signal number when a signal
  // ended it, or nullopt when it still runs after `timeout`.
  std::optional<int> WaitExit(Ms timeout = 20s);

  std::string Out() const;  // everything written to standard output so far
  std::string Err() const;  // everything written to standard error so far
  std::vector<LogLine> LogLines() const;
  // Waits until a log line with this msg appears. False on timeout.
  bool WaitForLog(std::string_view msg, Ms timeout = 10s) const;

  Connection Connect() const { return Connection(port_); }
  // One request on a fresh connection.
  Response Get(std::string_view target) const { return Connect().Get(target); }
  Response Head(std::string_view target) const { return Connect().Head(target); }
  Response Post(std::string_view target, std::string_view body) const {
    return Connect().Post(target, body);
  }
  Response Put(std::string_view target, std::string_view body) const {
    return Connect().Put(target, body);
  }
  Response Del(std::string_view target) const { return Connect().Del(target); }

 private:
  std::string root_;  // holds dir_ and the captured output
  std::string dir_;
  std::string db_path_;
  std::shared_ptr<e2e::Database> database_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  mutable std::optional<int> status_;  // set once the process has been reaped
};

// ---------------------------------------------------------------------------------------------
// The test's own connections

// On a SQLite file; also for the tests about the file itself (copies, its log).
class Sqlite : public StoreClient {
 public:
  // Opens read-write with a 5000 ms busy timeout; fails the test when it cannot.
  explicit Sqlite(const std::string& path);
  ~Sqlite() override;
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  StoreKind Kind() const override { return StoreKind::kSqlite; }
  std::string Exec(std::string_view sql) override;
  std::vector<std::vector<std::string>> Query(std::string_view sql) override;
  // BEGIN IMMEDIATE, then ROLLBACK.
  void HoldWriteLock() override;
  void Release() override;

  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// On a PostgreSQL database, by its libpq URI.
class Postgres : public StoreClient {
 public:
  explicit Postgres(const std::string& url);
  ~Postgres() override;
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  StoreKind Kind() const override { return StoreKind::kPostgres; }
  std::string Exec(std::string_view sql) override;
  std::vector<std::vector<std::string>> Query(std::string_view sql) override;
  // A transaction that holds every table of the service in EXCLUSIVE mode, which lets reads
  // through; then ROLLBACK. The server's writes give up after its lock_timeout (5 s).
  void HoldWriteLock() override;
  void Release() override;

 private:
  pg_conn* conn_ = nullptr;
};

}  // namespace e2e
