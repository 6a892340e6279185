// Clients that try to wear the server down: many connections, each costing the server as much
// as it can for as little as it sends. Memory and counts are asserted; times are printed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "harness.h"

namespace {

using e2e::Connection;
using e2e::Ledvar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer keeps freed memory and pads every block: the figures say nothing there.
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// A line of /proc/PID/status in MiB: "VmRSS" now, "VmHWM" the peak so far.
double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

// An unfinished header of about `bytes`, of fields as long as `field` says.
std::string UnfinishedHeader(size_t bytes, const std::string& field) {
  std::string s = "GET /api/v1/departments HTTP/1.1\r\nHost: x\r\n";
  while (s.size() + field.size() <= bytes) s += field;
  return s;
}

TEST(HostileClients, UnfinishedHeadersCostAboutWhatWasSentAndTheMemoryGoesBack) {
  constexpr int kConnections = 300;
  struct Case {
    const char* name;
    std::string field;
  } cases[] = {
      {"fields of four bytes", "a:\r\n"},
      {"fields of 1 KiB", "x: " + std::string(1019, 'v') + "\r\n"},
  };
  Ledvar app;
  auto hold = [&](const std::string& header) {
    std::vector<Connection> conns;
    for (int i = 0; i < kConnections; ++i) {
      conns.emplace_back(app.Port());
      EXPECT_TRUE(conns.back().Connected()) << conns.back().Error();
      conns.back().Send(header);  // fails when the server refused and closed early
    }
    return conns;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string header = UnfinishedHeader(1 << 20, tc.field);
    // Idle is after such a round: each thread's allocator arena has taken the small size it
    // keeps from then on, which is no cost per connection.
    hold(header).clear();
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(app.Get("/api/v1/health").status, 200);
    const double idle = StatusMiB(app.Pid(), "VmRSS");
    auto conns = hold(header);
    int refused = 0;
    // Everything sent has been read, or refused; the peak is now.
    std::this_thread::sleep_for(500ms);
    const double held = StatusMiB(app.Pid(), "VmRSS");
    for (auto& c : conns) {
      auto r = c.Read(false, 100ms);
      if (r.status == 431) ++refused;
    }
    conns.clear();
    // The memory goes back within a few seconds of the closes.
    double after = 0;
    const auto closed = Clock::now();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      after = StatusMiB(app.Pid(), "VmRSS");
      if (after <= idle + 32) break;
    }
    std::printf(
        "%s: %d connections of a 1 MiB unfinished header (%d refused with 431): resident "
        "%.0f MiB idle, %.0f MiB held, %.0f MiB after the closes (%.1f s later)\n",
        tc.name, kConnections, refused, idle, held, after,
        std::chrono::duration<double>(Clock::now() - closed).count());
    if (kMemoryMeasurable) {
      EXPECT_LT(held - idle, 600);
      EXPECT_LE(after, idle + 32);
    }
  }
  std::printf("peak resident %.0f MiB\n", StatusMiB(app.Pid(), "VmHWM"));
  if (kMemoryMeasurable) {
    EXPECT_LT(StatusMiB(app.Pid(), "VmHWM"), 600);
  }
  EXPECT_EQ(app.Get("/api/v1/health").status, 200);
}

// The binary under `prlimit --nofile=N`, as a program the harness can start.
class UnderDescriptorLimit {
 public:
  explicit UnderDescriptorLimit(int limit) {
    std::string t = (std::filesystem::temp_directory_path() / "ledvar-nofile-XXXXXX").string();
    dir_ = ::mkdtemp(t.data()) != nullptr ? t : "";
    script_ = dir_ + "/ledvar";
    std::ofstream(script_) << "#!/bin/sh\nexec prlimit --nofile=" << limit << ":" << limit
                           << " \"$LEDVAR_LIMITED_BINARY\"\n";
    ::chmod(script_.c_str(), 0755);
  }
  // A folder of its own, removed with it.
  const std::string& Dir() const { return dir_; }
  ~UnderDescriptorLimit() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Ledvar::Options Options() const {
    const char* real = std::getenv("LEDVAR_BINARY");
    return Ledvar::Options{.env = {{"LEDVAR_LIMITED_BINARY", real != nullptr ? real : ""}},
                           .binary = script_};
  }

 private:
  std::string dir_, script_;
};

size_t CountLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// Under a descriptor limit of 1024 and no setting, the limit is what the descriptors leave:
// 2,000 connections that send nothing push out the oldest of them, the health check still
// answers on a new connection, no accept fails for want of descriptors, and the log says so
// once a second at most. Over TLS the silent ones stall in the handshake.
TEST(HostileClients, AtTheConnectionLimitSilentConnectionsGiveWay) {
  constexpr int kSilent = 2000;
  const UnderDescriptorLimit limited(1024);
  const std::string cert = limited.Dir() + "/cert.pem", key = limited.Dir() + "/key.pem";
  const bool have_tls =
      e2e::RunTool(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
          "-subj /CN=localhost -keyout " +
          e2e::ShellQuote(key) + " -out " + e2e::ShellQuote(cert) + " 2>/dev/null")
              .status == 0 &&
      e2e::RunTool("command -v curl >/dev/null 2>&1").status == 0;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    if (tls && !have_tls) {
      std::printf("TLS case skipped: openssl and curl are needed\n");
      continue;
    }
    Ledvar::Options options = limited.Options();
    if (tls) {
      options.env.emplace_back("LEDVAR_TLS_CERT", cert);
      options.env.emplace_back("LEDVAR_TLS_KEY", key);
    }
    Ledvar app(options);
    // One health check on a new connection: whether it answered 200, and how long it took.
    auto health = [&]() -> std::pair<bool, double> {
      const auto t0 = Clock::now();
      bool ok = false;
      if (tls) {
        ok = e2e::RunTool(
                 "curl -sk -o /dev/null -w '%{http_code}' --max-time 5 https://"
                 "127.0.0.1:" +
                 std::to_string(app.Port()) + "/api/v1/health")
                 .out == "200";
      } else {
        ok = app.Get("/api/v1/health").status == 200;
      }
      return {ok, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
    };
    const double alone_ms = health().second;
    const auto began = Clock::now();
    std::vector<Connection> silent;
    for (int i = 0; i < kSilent; ++i) silent.emplace_back(app.Port(), 1s);
    // The last connections are the newest: they are served, the oldest are closed.
    std::this_thread::sleep_for(300ms);
    double worst_ms = 0;
    int healthy = 0;
    for (int i = 0; i < 10; ++i) {
      const auto [ok, ms] = health();
      worst_ms = std::max(worst_ms, ms);
      if (ok) ++healthy;
    }
    int closed = 0;
    for (auto& c : silent) {
      if (c.WaitClosed(1ms)) ++closed;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const std::string err = app.Err();
    std::printf(
        "%s: %d silent connections under 1024 descriptors: %d closed by the server, health "
        "checks %d of 10, the slowest %.1f ms (%.1f ms alone); %zu notes of the limit in "
        "%.1f s\n",
        tls ? "TLS" : "plain", kSilent, closed, healthy, worst_ms, alone_ms,
        CountLines(err, "connections open, the limit"), seconds);
    EXPECT_EQ(healthy, 10);
    EXPECT_GT(closed, 0);
    EXPECT_EQ(CountLines(err, "accept error"), 0u) << err;
    EXPECT_LE(CountLines(err, "connections open, the limit"), size_t(seconds) + 1) << err;
    EXPECT_TRUE(app.Running());
  }
}

// Export clients that never read (a 4 KiB receive buffer, a large export each) hold no
// handler thread while they wait: the report beside 200 of them answers about as fast as
// alone, and the health check does not find the reads waiting. Exports beyond the bound at
// once get 503 with Retry-After; the v2 CSV files, read a thousand records at a time, hold
// no store connection either and are not bounded.
TEST(HostileClients, ExportClientsThatNeverReadHoldNoThread) {
  Ledvar app;
  // 100 departments x 12 GL accounts x 12 periods, each row with a 2 KB source: about 30 MB
  // of CSV, far beyond what the sockets hold.
  ASSERT_EQ(app.Store()->Exec(e2e::WideActualsSql(100)), "");
  const std::string report = "/api/v1/variance?year=2050&period=6";
  // The median of 15 reports on one connection, in ms; each must be a 200.
  auto median_report_ms = [&] {
    Connection c(app.Port());
    std::vector<double> ms;
    for (int i = 0; i < 15; ++i) {
      const auto t0 = Clock::now();
      const auto r = c.Get(report);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      EXPECT_EQ(r.status, 200) << r.raw.substr(0, 200);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const double alone = median_report_ms();
  struct Case {
    const char* target;
    int readers;
    bool bounded;
  } cases[] = {
      {"/api/v1/export/actuals.csv?year=2050", 200, true},
      {"/api/v2/actuals.csv?year=2050", 64, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    std::vector<Connection> readers;
    for (int i = 0; i < tc.readers; ++i) {
      readers.emplace_back(app.Port());
      const int small = 4096;
      ::setsockopt(readers.back().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ASSERT_TRUE(
          readers.back().Send("GET " + std::string(tc.target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Long enough that reads waiting for a thread would show in the health check.
    std::this_thread::sleep_for(1500ms);
    const auto health = app.Get("/api/v1/health");
    const double beside = median_report_ms();
    // Each reply's head: what has come of it so far (the small buffer holds little more).
    int exporting = 0, refused = 0;
    for (auto& c : readers) {
      std::string got;
      char buf[4096];
      for (const auto until = Clock::now() + 2s;
           got.find("\r\n\r\n") == std::string::npos && Clock::now() < until;) {
        pollfd p{c.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
      if (got.starts_with("HTTP/1.1 200 OK\r\n") &&
          got.find("Transfer-Encoding: chunked\r\n") != std::string::npos)
        ++exporting;
      if (got.starts_with("HTTP/1.1 503 ") && got.find("Retry-After: 1\r\n") != std::string::npos)
        ++refused;
    }
    std::printf(
        "%s: report alone %.2f ms, beside %d clients not reading %.2f ms (x%.2f); %d "
        "exporting, %d refused with 503\n",
        tc.target, alone, tc.readers, beside, beside / alone, exporting, refused);
    EXPECT_EQ(health.status, 200) << health.raw;
    if (tc.bounded) {
      EXPECT_GE(exporting, 4);
      EXPECT_EQ(exporting + refused, tc.readers);
    } else {
      EXPECT_EQ(exporting, tc.readers);
    }
    // They leave mid-export: their places and the store's connections come back, and a
    // client that reads gets the whole file.
    readers.clear();
    std::this_thread::sleep_for(500ms);
    const auto whole = app.Get(tc.target);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(std::count(whole.body.begin(), whole.body.end(), '\n'), 1 + 100 * 12 * 12);
  }
  EXPECT_TRUE(app.Running());
}

std::string ActualLine(int period, const std::string& dept, const std::string& source) {
  return "{\"fiscal_year\":2026,\"fiscal_period\":" + std::to_string(period) + ",\"dept_code\":\"" +
         dept + "\",\"gl_code\":\"4000\",\"amount\":1,\"currency\":\"DKK\",\"source\":\"" + source +
         "\"}";
}

// Imports hold their bodies whole: 256 MiB of them at once, each counted at its declared
// length from its header on. Four that declared 64 MiB and send it slowly fill the bound;
// another import, however small, gets 503 with Retry-After before its body is read and
// stores nothing, while other writes go on; once one of the four has gone it is served.
TEST(HostileClients, ImportsBeyondTheBytesTheyMayHoldAtOnceGet503) {
  Ledvar app;
  std::vector<Connection> slow;
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back(app.Port());
    ASSERT_TRUE(slow.back().Send(
        "POST /api/v1/import/actuals HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 67108864\r\n\r\n[{"));
  }
  std::this_thread::sleep_for(300ms);
  const std::string small = "[" + ActualLine(1, "ENG", "import") + "]";
  for (const char* path : {"/api/v1/import/actuals", "/api/v2/actuals/import"}) {
    SCOPED_TRACE(path);
    const auto r = app.Post(path, small);
    EXPECT_EQ(r.status, 503) << r.raw;
    EXPECT_EQ(r.Header("Retry-After"), "1");
    EXPECT_EQ(r.body, "{\"error\":\"overloaded\"}\n");
  }
  EXPECT_EQ(app.Post("/api/v1/actuals/ingest", ActualLine(2, "ENG", "single")).status, 201);
  EXPECT_EQ(app.Store()->Query("SELECT source FROM actuals WHERE fiscal_year = 2026"),
            (std::vector<std::vector<std::string>>{{"single"}}));
  slow.pop_back();
  std::this_thread::sleep_for(300ms);
  const auto r = app.Post("/api/v1/import/actuals", small);
  EXPECT_EQ(r.status, 201) << r.raw;
}

// A 64 MiB text member costs its body and its text while read, about twice its size; what
// the store then keeps of it is the store's (printed).
TEST(HostileClients, A64MiBTextMemberCostsAboutTwiceItsSizeToRead) {
  Ledvar app;
  const std::string text(size_t{64 << 20} - 300, 's');
  struct Case {
    const char* name;
    std::string dept;
    int status;
  } cases[] = {
      {"refused at its department", "NOPE", 500},
      {"stored", "ENG", 201},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string body = "[" + ActualLine(3, tc.dept, text) + "]";
    const double idle = StatusMiB(app.Pid(), "VmRSS");
    const auto r = app.Post("/api/v1/import/actuals", body);
    EXPECT_EQ(r.status, tc.status) << r.raw.substr(0, 300);
    const double rise = StatusMiB(app.Pid(), "VmHWM") - idle;
    std::printf("a 64 MiB text member, %s: the peak %.0f MiB above idle, %.2f x the body\n",
                tc.name, rise, rise / double(body.size() >> 20));
    if (kMemoryMeasurable && tc.status == 500) {
      EXPECT_LT(rise, 2.25 * 64);
    }
  }
}

// A limit set: at it with every connection busy, new connections are refused (after at most
// one more, while the server learns that none is quiet) and the ones open are served on.
TEST(HostileClients, ASetLimitRefusesOnlyWhenNoConnectionIsQuiet) {
  Ledvar app(Ledvar::Options{.env = {{"LEDVAR_MAX_CONNECTIONS", "4"}}});
  // The connection that found the server listening holds a place until the server has seen
  // it go; a request served after it makes sure that it has.
  ASSERT_EQ(app.Get("/api/v1/health").status, 200);
  std::this_thread::sleep_for(100ms);
  // Four connections each in the middle of a request: none is quiet.
  std::vector<Connection> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back(app.Port());
    ASSERT_TRUE(busy.back().Send("GET /api/v1/health HTTP/1.1\r\n"));
  }
  std::this_thread::sleep_for(200ms);
  Connection first(app.Port());
  std::this_thread::sleep_for(200ms);
  Connection second(app.Port());
  EXPECT_TRUE(second.WaitClosed(2s));
  for (auto& c : busy) {
    const auto r = c.RoundTrip("Host: x\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.raw;
  }
  first.Close();
  // Now all four wait between requests: a new connection pushes the oldest out.
  std::this_thread::sleep_for(200ms);
  Connection fresh(app.Port());
  EXPECT_EQ(fresh.Get("/api/v1/health").status, 200);
  EXPECT_TRUE(busy.front().WaitClosed(2s));
  EXPECT_EQ(busy.back().Get("/api/v1/health").status, 200);
}

}  // namespace
