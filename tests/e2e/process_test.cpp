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

namespace e2e {
namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
using Keys = std::vector<std::string>;

void expectStartLine(const LogLine& l, const std::string& port, const std::string& db) {
  EXPECT_TRUE(l.valid) << l.text;
  EXPECT_EQ(l.keys(), (Keys{"time", "level", "msg", "port", "db"})) << l.text;
  EXPECT_TRUE(isLogTime(l.get("time").value_or(""))) << l.text;
  EXPECT_EQ(l.level(), "INFO");
  EXPECT_EQ(l.msg(), "server starting");
  EXPECT_EQ(l.get("port"), port);
  EXPECT_EQ(l.get("db"), db);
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
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(Process, EmptyDbPathMeansTheDefaultInTheWorkingDirectory) {
  const uint16_t port = freePort();
  Ledvar app({.env = {{"DB_PATH", ""}, {"PORT", std::to_string(port)}}});
  auto lines = app.logLines();
  ASSERT_EQ(lines.size(), 1u) << app.out();
  expectStartLine(lines[0], std::to_string(port), "ledvar.db");
  EXPECT_TRUE(std::filesystem::exists(app.dir() + "/ledvar.db"));
  EXPECT_EQ(app.get("/api/v1/health").status, 200);
}

// With PORT unset or empty the service takes 8080, which this machine may be using.
TEST(Process, NoVariablesMeansPort8080AndLedvarDb) {
  for (const Env& env : {Env{{"DB_PATH", std::nullopt}, {"PORT", std::nullopt}},
                         Env{{"DB_PATH", ""}, {"PORT", ""}}}) {
    if (!portIsFree(8080)) GTEST_SKIP() << "port 8080 is in use here";
    SCOPED_TRACE(env[0].second ? "empty" : "unset");
    Ledvar app({.env = env, .waitListening = false});
    ASSERT_TRUE(app.waitForLog("server starting")) << app.out();
    expectStartLine(app.logLines()[0], "8080", "ledvar.db");
    ASSERT_EQ(app.port(), 8080);
    ASSERT_TRUE(app.waitListening()) << app.out() << app.err();
    EXPECT_EQ(app.get("/api/v1/health").status, 200);
    EXPECT_TRUE(std::filesystem::exists(app.dir() + "/ledvar.db"));
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitExit(), 0);
  }
}

TEST(Process, PortZeroListensOnAChosenPort) {
  Ledvar app({.env = {{"PORT", "0"}}, .waitListening = false});
  ASSERT_TRUE(app.waitForLog("server starting")) << app.out();
  expectStartLine(app.logLines()[0], "0", app.dir() + "/ledvar.db");
  std::vector<uint16_t> ports;
  for (int i = 0; i < 500 && ports.empty(); ++i) {
    ports = app.listeningPorts();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);
  EXPECT_EQ(Connection(ports[0]).get("/api/v1/health").status, 200);
}

TEST(Process, MissingDirectoryFailsToOpenTheDatabase) {
  Ledvar app({.env = {{"DB_PATH", "no/such/dir/ledvar.db"}}, .waitListening = false});
  EXPECT_EQ(app.waitExit(), 1);
  auto lines = app.logLines();
  ASSERT_EQ(lines.size(), 1u) << app.out();
  const LogLine& l = lines[0];
  EXPECT_TRUE(l.valid) << l.text;
  EXPECT_EQ(l.keys(), (Keys{"time", "level", "msg", "error"}));
  EXPECT_TRUE(isLogTime(l.get("time").value_or("")));
  EXPECT_EQ(l.level(), "ERROR");
  EXPECT_EQ(l.msg(), "failed to open database");
  EXPECT_EQ(l.get("error"),
            R"(pragma "PRAGMA journal_mode=WAL;": unable to open database file (14))");
  EXPECT_FALSE(std::filesystem::exists(app.dir() + "/no"));
}

TEST(Process, ListenFailureLogsServerErrorAndExits1) {
  const uint16_t busy = freePort();
  PortHolder holder(busy);
  ASSERT_TRUE(holder.ok());
  for (const std::string& port :
       {std::to_string(busy), std::string("notaport"), std::string("70000")}) {
    SCOPED_TRACE("PORT=" + port);
    Ledvar app({.env = {{"PORT", port}}, .waitListening = false});
    EXPECT_EQ(app.waitExit(), 1);
    auto lines = app.logLines();
    ASSERT_EQ(lines.size(), 2u) << app.out();
    expectStartLine(lines[0], port, app.dir() + "/ledvar.db");
    EXPECT_TRUE(lines[1].valid) << lines[1].text;
    EXPECT_EQ(lines[1].keys(), (Keys{"time", "level", "msg", "error"}));
    EXPECT_EQ(lines[1].level(), "ERROR");
    EXPECT_EQ(lines[1].msg(), "server error");
    const std::string error = lines[1].get("error").value_or("");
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
    Connection idle = app.connect();
    ASSERT_EQ(idle.get("/api/v1/health").status, 200);  // now kept alive between requests

    app.signal(sig);
    EXPECT_TRUE(idle.waitClosed(5s));
    EXPECT_EQ(app.waitExit(5s), 0);
    auto lines = app.logLines();
    ASSERT_EQ(lines.size(), 2u) << app.out();
    EXPECT_EQ(lines[1].text.substr(lines[1].text.find(",\"level\"")),
              R"(,"level":"INFO","msg":"shutting down gracefully"})");
    EXPECT_EQ(lines[1].keys(), (Keys{"time", "level", "msg"}));
    EXPECT_EQ(app.err(), "");
  }
}

// A request whose header has begun keeps the stop waiting; meanwhile the listener is closed
// and further signals are absorbed.
TEST(Process, StopWaitsForTheRequestInFlight) {
  Ledvar app;
  Connection busy = app.connect();
  // A whole request first, so that the server has taken the connection on: a sanitizer build
  // listens well before it accepts, while it starts its threads.
  ASSERT_EQ(busy.get("/api/v1/health").status, 200);
  ASSERT_TRUE(busy.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(100ms);  // the server has the first bytes

  app.signal(SIGTERM);
  ASSERT_TRUE(app.waitForLog("shutting down gracefully"));
  // The line comes just before the stop begins, so the listener may take a moment to go.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !Connection::canConnect(app.port());
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "the listener stayed open during the stop";

  app.signal(SIGTERM);
  app.signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.running()) << "a second signal cut the stop short";

  Response r = busy.roundTrip("\r\n");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(busy.waitClosed());

  EXPECT_EQ(app.waitExit(5s), 0);
  auto lines = app.logLines();
  ASSERT_EQ(lines.size(), 2u) << app.out();
  EXPECT_EQ(lines[0].msg(), "server starting");
  EXPECT_EQ(lines[1].msg(), "shutting down gracefully");
}

TEST(Process, LogsNothingForRequests) {
  Ledvar app;
  Connection c = app.connect();
  for (const char* target : {"/api/v1/health", "/nothing", "//x", "*"}) c.get(target);
  app.connect().request("POST", "/api/v1/health", "{}");
  app.connect().roundTrip("BROKEN\r\n\r\n");
  ASSERT_EQ(app.logLines().size(), 1u) << app.out();
}

TEST(Health, OkByteForByte) {
  Ledvar app;
  Connection c = app.connect();
  Response get = c.get("/api/v1/health");
  EXPECT_EQ(get.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Date: <date>\r\n"
            "Content-Length: 15\r\n"
            "\r\n"
            R"({"status":"ok"})");
  Response head = c.head("/api/v1/health");
  EXPECT_EQ(head.rawWithoutDate(),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Date: <date>\r\n"
            "Content-Length: 15\r\n"
            "\r\n");
  // The HEAD reply really ended there: the connection carries the next request cleanly.
  EXPECT_EQ(c.get("/api/v1/health?verbose=1").body, R"({"status":"ok"})");
}

// The store's one idle connection keeps answering pings, so a failing ping needs the pool to
// open another connection while the file's directory is gone: concurrent checks force it.
TEST(Health, UnhealthyStoreAnswers503) {
  const std::string expected =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: <date>\r\n"
      "Content-Length: 25\r\n"
      "\r\n"
      "{\"error\":\"db unhealthy\"}\n";

  char tmpl[] = "/tmp/ledvar-e2e-db-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dataDir = std::string(tmpl) + "/data";
  std::filesystem::create_directory(dataDir);
  struct Cleanup {
    std::string root;
    ~Cleanup() { std::filesystem::remove_all(root); }
  } cleanup{tmpl};

  Ledvar app({.env = {{"DB_PATH", dataDir + "/ledvar.db"}}});
  std::filesystem::rename(dataDir, dataDir + ".gone");

  std::optional<Response> unhealthy;
  int healthy = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!unhealthy && std::chrono::steady_clock::now() < deadline) {
    std::vector<Connection> conns;
    for (int i = 0; i < 64; ++i) conns.push_back(app.connect());
    const std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
    for (auto& c : conns) c.send(req);
    for (auto& c : conns) {
      Response r = c.read();
      ASSERT_EQ(r.error, "");
      if (r.status == 200) {
        ++healthy;
      } else if (!unhealthy) {
        unhealthy = r;
      }
    }
  }
  if (!unhealthy) GTEST_SKIP() << "no ping needed a new connection in 20 s (" << healthy << " ok)";
  EXPECT_EQ(unhealthy->rawWithoutDate(), expected);

  // The service goes on; once the file is back, new connections open again.
  std::filesystem::rename(dataDir + ".gone", dataDir);
  EXPECT_EQ(app.get("/api/v1/health").status, 200);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(), 0);
}

}  // namespace
}  // namespace e2e
