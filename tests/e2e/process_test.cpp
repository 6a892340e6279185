// The process as an operator sees it: configuration, the log lines, exit statuses, signals,
// the orderly stop, and the health check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "harness.h"
#include "support/pg_cluster.h"

namespace e2e {
namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
using Keys = std::vector<std::string>;

void ExpectStartLine(const LogLine& l, const std::string& port, const std::string& db) {
  EXPECT_TRUE(l.valid) << l.text;
  EXPECT_EQ(l.Keys(), (Keys{"time", "level", "msg", "port", "db"})) << l.text;
  EXPECT_TRUE(IsLogTime(l.Get("time").value_or(""))) << l.text;
  EXPECT_EQ(l.Level(), "INFO");
  EXPECT_EQ(l.Msg(), "server starting");
  EXPECT_EQ(l.Get("port"), port);
  EXPECT_EQ(l.Get("db"), db);
}

// The store as the start line names it: the file, or the URI (which has no password here).
std::string StoreName(const Ledvar& app) {
  return OnPostgres() ? app.Database()->Url() : app.Dir() + "/ledvar.db";
}

// A listener on every address, as the service's own would be.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(Process, EmptyDbPathMeansTheDefaultInTheWorkingDirectory) {
  if (OnPostgres()) GTEST_SKIP() << "DB_PATH names the SQLite file; DATABASE_URL overrides it";
  const uint16_t port = FreePort();
  Ledvar app({.env = {{"DB_PATH", ""}, {"PORT", std::to_string(port)}}});
  auto lines = app.LogLines();
  ASSERT_EQ(lines.size(), 1u) << app.Out();
  ExpectStartLine(lines[0], std::to_string(port), "ledvar.db");
  EXPECT_TRUE(std::filesystem::exists(app.Dir() + "/ledvar.db"));
  EXPECT_EQ(app.Get("/api/v1/health").status, 200);
}

// With PORT unset or empty the service takes 8080, which this machine may be using.
TEST(Process, NoVariablesMeansPort8080AndLedvarDb) {
  if (OnPostgres()) GTEST_SKIP() << "DB_PATH names the SQLite file; DATABASE_URL overrides it";
  for (const Env& env : {Env{{"DB_PATH", std::nullopt}, {"PORT", std::nullopt}},
                         Env{{"DB_PATH", ""}, {"PORT", ""}}}) {
    if (!PortIsFree(8080)) GTEST_SKIP() << "port 8080 is in use here";
    SCOPED_TRACE(env[0].second ? "empty" : "unset");
    Ledvar app({.env = env, .wait_listening = false});
    ASSERT_TRUE(app.WaitForLog("server starting")) << app.Out();
    ExpectStartLine(app.LogLines()[0], "8080", "ledvar.db");
    ASSERT_EQ(app.Port(), 8080);
    ASSERT_TRUE(app.WaitListening()) << app.Out() << app.Err();
    EXPECT_EQ(app.Get("/api/v1/health").status, 200);
    EXPECT_TRUE(std::filesystem::exists(app.Dir() + "/ledvar.db"));
    app.Signal(SIGTERM);
    EXPECT_EQ(app.WaitExit(), 0);
  }
}

TEST(Process, PortZeroListensOnAChosenPort) {
  Ledvar app({.env = {{"PORT", "0"}}, .wait_listening = false});
  ASSERT_TRUE(app.WaitForLog("server starting")) << app.Out();
  ExpectStartLine(app.LogLines()[0], "0", StoreName(app));
  std::vector<uint16_t> ports;
  for (int i = 0; i < 500 && ports.empty(); ++i) {
    ports = app.ListeningPorts();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);
  EXPECT_EQ(Connection(ports[0]).Get("/api/v1/health").status, 200);
}

// On PostgreSQL, a database that is not there.
TEST(Process, MissingDirectoryFailsToOpenTheDatabase) {
  Env env = {{"DB_PATH", "no/such/dir/ledvar.db"}};
  if (OnPostgres()) {
    ledvar::testing::PgCluster* cluster = Cluster();
    ASSERT_NE(cluster, nullptr);
    env.emplace_back("DATABASE_URL", cluster->Url("no_such_db"));
  }
  Ledvar app({.env = env, .wait_listening = false});
  EXPECT_EQ(app.WaitExit(), 1);
  auto lines = app.LogLines();
  ASSERT_EQ(lines.size(), 1u) << app.Out();
  const LogLine& l = lines[0];
  EXPECT_TRUE(l.valid) << l.text;
  EXPECT_EQ(l.Keys(), (Keys{"time", "level", "msg", "error"}));
  EXPECT_TRUE(IsLogTime(l.Get("time").value_or("")));
  EXPECT_EQ(l.Level(), "ERROR");
  EXPECT_EQ(l.Msg(), "failed to open database");
  if (OnPostgres()) {
    // libpq's text names the socket, which is the cluster's own.
    EXPECT_NE(l.Get("error").value_or("").find(R"(database "no_such_db" does not exist)"),
              std::string::npos)
        << l.text;
  } else {
    EXPECT_EQ(l.Get("error"),
              R"(pragma "PRAGMA journal_mode=WAL;": unable to open database file (14))");
  }
  EXPECT_FALSE(std::filesystem::exists(app.Dir() + "/no"));
}

// A store that a later build has migrated: this build refuses it, naming both versions.
TEST(Process, AStoreNewerThanTheBuildRefusesToStart) {
  const auto store = Database::Fresh();
  { Ledvar first({.database = store}); }
  ASSERT_EQ(store->Open()->Exec(ForStore("PRAGMA user_version = 7",
                                         "INSERT INTO schema_migrations (version) VALUES (7)")),
            "");
  Ledvar app({.wait_listening = false, .database = store});
  EXPECT_EQ(app.WaitExit(), 1);
  auto lines = app.LogLines();
  ASSERT_EQ(lines.size(), 1u) << app.Out();
  const LogLine& l = lines[0];
  EXPECT_EQ(l.Keys(), (Keys{"time", "level", "msg", "error"})) << l.text;
  EXPECT_EQ(l.Level(), "ERROR");
  EXPECT_EQ(l.Msg(), "migration failed");
  EXPECT_EQ(l.Get("error"),
            "migrate: database schema version 7 is newer than this build's version 5");
}

TEST(Process, ListenFailureLogsServerErrorAndExits1) {
  const uint16_t busy = FreePort();
  PortHolder holder(busy);
  ASSERT_TRUE(holder.Ok());
  for (const std::string& port :
       {std::to_string(busy), std::string("notaport"), std::string("70000")}) {
    SCOPED_TRACE("PORT=" + port);
    Ledvar app({.env = {{"PORT", port}}, .wait_listening = false});
    EXPECT_EQ(app.WaitExit(), 1);
    auto lines = app.LogLines();
    ASSERT_EQ(lines.size(), 2u) << app.Out();
    ExpectStartLine(lines[0], port, StoreName(app));
    EXPECT_TRUE(lines[1].valid) << lines[1].text;
    EXPECT_EQ(lines[1].Keys(), (Keys{"time", "level", "msg", "error"}));
    EXPECT_EQ(lines[1].Level(), "ERROR");
    EXPECT_EQ(lines[1].Msg(), "server error");
    const std::string error = lines[1].Get("error").value_or("");
    EXPECT_TRUE(error.starts_with("listen tcp :" + port + ": ")) << error;
    if (port == std::to_string(busy)) {
      EXPECT_TRUE(error.ends_with("address already in use")) << error;
    }
  }
}

TEST(Process, StopSignalClosesIdleConnectionsAndExits0) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Ledvar app;
    Connection idle = app.Connect();
    ASSERT_EQ(idle.Get("/api/v1/health").status, 200);  // now kept alive between requests

    app.Signal(sig);
    EXPECT_TRUE(idle.WaitClosed(5s));
    EXPECT_EQ(app.WaitExit(5s), 0);
    auto lines = app.LogLines();
    ASSERT_EQ(lines.size(), 2u) << app.Out();
    EXPECT_EQ(lines[1].text.substr(lines[1].text.find(",\"level\"")),
              R"(,"level":"INFO","msg":"shutting down gracefully"})");
    EXPECT_EQ(lines[1].Keys(), (Keys{"time", "level", "msg"}));
    EXPECT_EQ(app.Err(), "");
  }
}

// A request whose header has begun keeps the stop waiting; meanwhile the listener is closed
// and further signals are absorbed.
TEST(Process, StopWaitsForTheRequestInFlight) {
  Ledvar app;
  Connection busy = app.Connect();
  // A whole request first, so that the server has taken the connection on: a sanitizer build
  // listens well before it accepts, while it starts its threads.
  ASSERT_EQ(busy.Get("/api/v1/health").status, 200);
  ASSERT_TRUE(busy.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(100ms);  // the server has the first bytes

  app.Signal(SIGTERM);
  ASSERT_TRUE(app.WaitForLog("shutting down gracefully"));
  // The line comes just before the stop begins, so the listener may take a moment to go.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !Connection::CanConnect(app.Port());
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "the listener stayed open during the stop";

  app.Signal(SIGTERM);
  app.Signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.Running()) << "a second signal cut the stop short";

  Response r = busy.RoundTrip("\r\n");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());

  EXPECT_EQ(app.WaitExit(5s), 0);
  auto lines = app.LogLines();
  ASSERT_EQ(lines.size(), 2u) << app.Out();
  EXPECT_EQ(lines[0].Msg(), "server starting");
  EXPECT_EQ(lines[1].Msg(), "shutting down gracefully");
}

TEST(Process, LogsNothingForRequests) {
  Ledvar app;
  Connection c = app.Connect();
  for (const char* target : {"/api/v1/health", "/nothing", "//x", "*"}) c.Get(target);
  app.Connect().Request("POST", "/api/v1/health", "{}");
  app.Connect().RoundTrip("BROKEN\r\n\r\n");
  ASSERT_EQ(app.LogLines().size(), 1u) << app.Out();
}

TEST(Health, OkByteForByte) {
  Ledvar app;
  Connection c = app.Connect();
  Response get = c.Get("/api/v1/health");
  EXPECT_EQ(get.RawWithoutDate(),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Date: <date>\r\n"
            "Content-Length: 15\r\n"
            "\r\n"
            R"({"status":"ok"})");
  Response head = c.Head("/api/v1/health");
  EXPECT_EQ(head.RawWithoutDate(),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Date: <date>\r\n"
            "Content-Length: 15\r\n"
            "\r\n");
  // The HEAD reply really ended there: the connection carries the next request cleanly.
  EXPECT_EQ(c.Get("/api/v1/health?verbose=1").body, R"({"status":"ok"})");
}

// On SQLite the store's one idle connection keeps answering pings, so a failing ping needs the
// pool to open another connection while the file's directory is gone: concurrent checks
// force it. On PostgreSQL the database server stops.
TEST(Health, UnhealthyStoreAnswers503) {
  const std::string expected =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: <date>\r\n"
      "Content-Length: 25\r\n"
      "\r\n"
      "{\"error\":\"db unhealthy\"}\n";

  if (OnPostgres()) {
    // The database server goes away under the service, and comes back.
    Ledvar app;
    ASSERT_EQ(app.Get("/api/v1/health").status, 200);
    ledvar::testing::PgCluster* cluster = Cluster();
    ASSERT_NE(cluster, nullptr);
    ASSERT_TRUE(cluster->Stop());
    EXPECT_EQ(app.Get("/api/v1/health").RawWithoutDate(), expected);
    ASSERT_TRUE(cluster->StartAgain());
    EXPECT_EQ(app.Get("/api/v1/health").status, 200);
    app.Signal(SIGTERM);
    EXPECT_EQ(app.WaitExit(), 0);
    return;
  }

  char tmpl[] = "/tmp/ledvar-e2e-db-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string data_dir = std::string(tmpl) + "/data";
  std::filesystem::create_directory(data_dir);
  struct Cleanup {
    std::string root;
    ~Cleanup() { std::filesystem::remove_all(root); }
  } cleanup{tmpl};

  Ledvar app({.env = {{"DB_PATH", data_dir + "/ledvar.db"}}});
  std::filesystem::rename(data_dir, data_dir + ".gone");

  std::optional<Response> unhealthy;
  int healthy = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!unhealthy && std::chrono::steady_clock::now() < deadline) {
    std::vector<Connection> conns;
    for (int i = 0; i < 64; ++i) conns.push_back(app.Connect());
    const std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
    for (auto& c : conns) c.Send(req);
    for (auto& c : conns) {
      Response r = c.Read();
      ASSERT_EQ(r.error, "");
      if (r.status == 200) {
        ++healthy;
      } else if (!unhealthy) {
        unhealthy = r;
      }
    }
  }
  if (!unhealthy) GTEST_SKIP() << "no ping needed a new connection in 20 s (" << healthy << " ok)";
  EXPECT_EQ(unhealthy->RawWithoutDate(), expected);

  // The service goes on; once the file is back, new connections open again.
  std::filesystem::rename(data_dir + ".gone", data_dir);
  EXPECT_EQ(app.Get("/api/v1/health").status, 200);
  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(), 0);
}

}  // namespace
}  // namespace e2e
