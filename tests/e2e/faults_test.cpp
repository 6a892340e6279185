// Faults from clients and operators: clients that send too slowly, too many connections at
// once, clients that leave while the store works for them, and a stop signal under load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Connection;
using e2e::Ledvar;
using e2e::Response;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A non-blocking socket to the loopback port, connecting (or connected) on return; -1 when
// the socket itself cannot be had.
int StartConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server's connections to its store: on SQLite its open descriptors on the database
// file, on PostgreSQL the sessions on its database but the test's own.
size_t StoreConnections(const Ledvar& app) {
  if (e2e::OnPostgres()) {
    return std::stoul(app.Store()->Query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "backend_type = 'client backend' AND pid <> pg_backend_pid()")[0][0]);
  }
  size_t n = 0;
  std::error_code ec;
  const auto db = std::filesystem::weakly_canonical(app.DbFile(), ec);
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(app.Pid()) + "/fd", ec))
    if (std::filesystem::read_symlink(e.path(), ec) == db) ++n;
  return n;
}

// Store connections lent out now, from the metrics reply.
size_t BusyStoreConnections(const Ledvar& app) {
  constexpr std::string_view kSample = "ledvar_store_connections{state=\"busy\"} ";
  const Response r = app.Get("/metrics");
  const size_t at = r.body.find(kSample);
  if (r.status != 200 || at == std::string::npos) {
    ADD_FAILURE() << "no busy connections in the metrics: " << r.raw;
    return 0;
  }
  return std::stoul(r.body.substr(at + kSample.size()));
}

// Clients that send a header, or a body, a byte a second are cut off when the read limit of
// 10 s runs out, counted from their connection; the others are served meanwhile.
TEST(SlowClients, CutOffAtTheReadLimitWhileOthersAreServed) {
  Ledvar app;
  const std::string header =
      "GET /api/v1/health HTTP/1.1\r\nHost: slow\r\nX-Pad: aaaaaaaaaaaaaaaa\r\n\r\n";
  const std::string body_head =
      "POST /api/v1/departments HTTP/1.1\r\nHost: slow\r\nContent-Length: 40\r\n\r\n";
  struct Slow {
    Connection c;
    std::string bytes;
    size_t sent = 0;
    Clock::time_point start = Clock::now();
    double closed_after = -1;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(Slow{app.Connect(), i % 2 == 0 ? header : body_head + std::string(40, ' ')});
    // The body's clients send their header at once: only the body trickles.
    if (i % 2 == 1) {
      ASSERT_TRUE(slow.back().c.Send(body_head));
      slow.back().sent = body_head.size();
    }
  }

  std::atomic<bool> done{false};
  std::atomic<int> served{0}, failed{0};
  double slowest = 0;
  std::thread others([&] {
    while (!done) {
      const auto start = Clock::now();
      const Response r = app.Get("/api/v1/departments");
      slowest = std::max(slowest, SecondsSince(start));
      (r.status == 200 ? served : failed)++;
      std::this_thread::sleep_for(100ms);
    }
  });

  const auto start = Clock::now();
  while (SecondsSince(start) < 13) {
    for (Slow& s : slow) {
      if (s.closed_after >= 0) continue;
      if (s.sent < s.bytes.size() && !s.c.Send(std::string_view(s.bytes).substr(s.sent++, 1))) {
        s.closed_after = SecondsSince(s.start);
        continue;
      }
      if (s.c.WaitClosed(0ms)) s.closed_after = SecondsSince(s.start);
    }
    if (std::all_of(slow.begin(), slow.end(), [](const Slow& s) { return s.closed_after >= 0; }))
      break;
    std::this_thread::sleep_for(1s);
  }
  done = true;
  others.join();

  for (const Slow& s : slow) {
    // A byte a second: the limit ends each of them before it has sent its last byte.
    EXPECT_GE(s.closed_after, 9.5) << "sent " << s.sent;
    EXPECT_LE(s.closed_after, 12.0) << "sent " << s.sent;
    EXPECT_LT(s.sent, s.bytes.size());
  }
  EXPECT_GT(served.load(), 50);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LT(slowest, 1.0);
}

// Ten thousand connections held open at once: the server takes them all and still answers,
// on a fresh connection and on every one of them. The server starts with the soft limit on
// descriptors that most systems give (1024) and must raise it itself.
TEST(ManyConnections, TenThousandAtOnce) {
  constexpr size_t kConnections = 10000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kConnections + 1000)
    GTEST_SKIP() << "the hard limit on descriptors is " << lim.rlim_max;
  const rlimit usual{std::min<rlim_t>(1024, lim.rlim_cur), lim.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  Ledvar app;  // inherits the usual limit
  const rlimit raised{lim.rlim_max, lim.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  std::vector<int> fds;
  for (size_t i = 0; i < kConnections; ++i) {
    const int fd = StartConnect(app.Port());
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  // All accepted by the kernel: every connect has completed.
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLOUT, 0});
  const auto start = Clock::now();
  size_t connected = 0;
  while (connected < fds.size() && SecondsSince(start) < 20) {
    ::poll(polls.data(), polls.size(), 100);
    connected = 0;
    for (auto& p : polls) {
      if (p.revents & (POLLERR | POLLHUP)) FAIL() << "a connection failed";
      if (p.revents & POLLOUT) {
        p.events = 0;
        p.revents = 0;
      }
      connected += p.events == 0;
    }
  }
  ASSERT_EQ(connected, fds.size());

  // While they are all open, a new client is served at once.
  const auto fresh = Clock::now();
  const Response r = app.Get("/api/v1/health");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_LT(SecondsSince(fresh), 2.0);

  // Every one of them is served too.
  const std::string request = "GET /api/v1/health HTTP/1.1\r\nHost: many\r\n\r\n";
  for (int fd : fds)
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::vector<std::string> replies(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], POLLIN, 0};
  size_t answered = 0;
  while (answered < fds.size() && SecondsSince(fresh) < 60) {
    ::poll(polls.data(), polls.size(), 100);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[512];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) replies[i].append(buf, size_t(n));
      if (n <= 0 || replies[i].ends_with(R"({"status":"ok"})")) {
        polls[i].events = 0;
        ++answered;
      }
      polls[i].revents = 0;
    }
  }
  size_t ok = 0;
  for (const auto& reply : replies)
    ok += reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with(R"({"status":"ok"})");
  EXPECT_EQ(ok, fds.size());
  // Closed with a reset: ten thousand connections in TIME_WAIT would hold a third of the
  // ephemeral ports that the other tests need.
  const linger reset{1, 0};
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  EXPECT_EQ(app.Get("/api/v1/health").status, 200);
  // Accept failures, if any, would be reported here.
  EXPECT_EQ(app.Err(), "");
}

// A write waiting on a lock held by another process: its client leaves, and the write gives
// up its turn at once and is never stored, while a write behind it goes through as soon as
// the lock is free.
TEST(AbandonedRequests, WriteWaitingOnTheLockGivesUp) {
  Ledvar app;
  const auto holder = app.Store();
  holder->HoldWriteLock();
  auto budget = [](int period) {
    return "{\"fiscal_year\":2099,\"fiscal_period\":" + std::to_string(period) +
           ",\"version\":\"original\",\"department_id\":1,\"gl_account_id\":1,\"amount\":1}";
  };
  std::vector<Connection> leaving;
  for (int p = 1; p <= 10; ++p) {
    leaving.push_back(app.Connect());
    const std::string body = budget(p);
    ASSERT_TRUE(leaving.back().Send("POST /api/v1/budgets HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  std::this_thread::sleep_for(300ms);
  for (auto& c : leaving) c.Close();
  std::this_thread::sleep_for(200ms);

  auto staying =
      std::async(std::launch::async, [&] { return app.Post("/api/v1/budgets", budget(11)); });
  std::this_thread::sleep_for(300ms);
  const auto released = Clock::now();
  holder->Release();
  const Response r = staying.get();
  EXPECT_EQ(r.status, 201) << r.raw;
  EXPECT_LT(SecondsSince(released), 0.5);
  // The ten that left took their writes with them.
  EXPECT_EQ(holder->Query("SELECT fiscal_period FROM budgets WHERE fiscal_year = 2099"),
            (std::vector<std::vector<std::string>>{{"11"}}));
}

// Long reports whose clients leave: each report's statement stops, so its store connection
// is free again at once, and the pool stays as large as one wave of reports needs.
TEST(AbandonedRequests, LongReportsFreeTheirStoreConnections) {
  Ledvar app;
  {
    const auto db = app.Store();
    ASSERT_EQ(
        db->Exec("BEGIN;"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                 "INSERT INTO departments(code, name, cost_center) SELECT 'L' || i, 'L', '' FROM n;"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                 "INSERT INTO gl_accounts(code, description, type, favour_high) "
                 "SELECT 'L' || " +
                 e2e::ForStore("printf('%05d', i)", "lpad(CAST(i AS TEXT), 5, '0')") +
                 ", 'L', 'opex', 0 FROM n;"
                 "INSERT INTO budgets(fiscal_year, fiscal_period, version, department_id, "
                 "gl_account_id, amount, currency, notes, created_by) "
                 "SELECT 2040, 1, 'original', d.id, g.id, 100, 'DKK', '', 'seed' "
                 "FROM departments d CROSS JOIN gl_accounts g "
                 "WHERE d.code LIKE 'L%' AND g.code LIKE 'L%';"
                 "COMMIT;"),
        "");
  }
  const std::string report = "GET /api/v1/variance?year=2040&period=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  // The reports must outlast the waves by far, or the pool would stay small anyway.
  const auto start = Clock::now();
  const Response full = app.Connect().RoundTrip(
      "HEAD /api/v1/variance?year=2040&period=1 HTTP/1.1\r\nHost: x\r\n\r\n", true, 120s);
  EXPECT_EQ(full.status, 200) << full.error;
  const double whole = SecondsSince(start);
  if (whole < 0.6) GTEST_SKIP() << "a report takes only " << whole << " s here";

  // Each wave of reports is abandoned once they run; a report left running would hold its
  // store connection for `whole`, an abandoned one must give it back before: within half of
  // that on SQLite, within that on PostgreSQL, which stops a statement through a cancel
  // request that its server serves in a new process, slow to start on a loaded machine while
  // the other reports of the wave still run.
  constexpr int kWaves = 5, kPerWave = 8;
  const auto within = std::chrono::duration<double>(e2e::OnPostgres() ? whole : whole / 2);
  for (int w = 0; w < kWaves; ++w) {
    std::vector<Connection> wave;
    for (int i = 0; i < kPerWave; ++i) {
      wave.push_back(app.Connect());
      ASSERT_TRUE(wave.back().Send(report));
    }
    const auto sent = Clock::now();
    while (BusyStoreConnections(app) == 0 && Clock::now() - sent < within)
      std::this_thread::sleep_for(5ms);
    for (auto& c : wave) c.Close();
    const auto closed = Clock::now();
    size_t busy = BusyStoreConnections(app);
    while (busy > 0 && Clock::now() - closed < within) {
      std::this_thread::sleep_for(10ms);
      busy = BusyStoreConnections(app);
    }
    EXPECT_EQ(busy, 0u) << "wave " << w << ": reports still hold their connections "
                        << SecondsSince(closed) << " s after their clients left; a report takes "
                        << whole << " s";
  }
  // The pool reused what the abandoned reports gave back.
  EXPECT_LE(StoreConnections(app), size_t(kPerWave + 4));
  EXPECT_EQ(app.Get("/api/v1/health").status, 200);
}

// SIGTERM under load: every request gets its whole reply or none at all (refused, or its
// connection closed before any byte), and the process ends with status 0 within 15 s.
TEST(StopUnderLoad, EveryRequestIsAnsweredWholeOrRefused) {
  Ledvar app;
  std::atomic<bool> stop{false};
  std::atomic<int> whole{0}, refused{0};
  std::mutex mu;
  std::vector<std::string> partial;
  auto client = [&](int i) {
    const std::string ingest =
        "{\"fiscal_year\":2050,\"fiscal_period\":" + std::to_string(i % 12 + 1) +
        ",\"dept_code\":\"ENG\",\"gl_code\":\"4000\",\"amount\":1}";
    std::optional<Connection> kept;
    for (int n = 0; !stop; ++n) {
      // Half the clients keep their connection, half open one per request.
      if (!kept || i % 2 == 1 || !kept->Connected()) kept.emplace(app.Port(), 1s);
      Connection& c = *kept;
      if (!c.Connected()) {
        ++refused;
        std::this_thread::sleep_for(5ms);
        continue;
      }
      Response r;
      switch (n % 4) {
        case 0:
          r = c.Post("/api/v1/actuals/ingest", ingest);
          break;
        case 1:
          r = c.Get("/api/v1/variance?year=2050&period=1");
          break;
        case 2:
          r = c.Get("/api/v1/departments");
          break;
        default:
          r = c.Get("/api/v1/health");
      }
      if (r.error.empty()) {
        ++whole;
        if (r.status != 200 && r.status != 201) {
          std::lock_guard lock(mu);
          partial.push_back("a whole reply of status " + std::to_string(r.status) + ": " + r.raw);
        }
      } else if (r.error.find("received:") == std::string::npos) {
        ++refused;  // the harness names the bytes it got; here there were none
        c.Close();
      } else {
        std::lock_guard lock(mu);
        partial.push_back("a reply cut short: " + r.error);
        c.Close();
      }
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) clients.emplace_back(client, i);
  std::this_thread::sleep_for(500ms);
  const int before = whole;
  app.Signal(SIGTERM);
  const auto signalled_at = Clock::now();
  const auto status = app.WaitExit(15s);
  const double took = SecondsSince(signalled_at);
  std::this_thread::sleep_for(200ms);
  stop = true;
  for (auto& t : clients) t.join();

  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 15.0);
  EXPECT_GT(before, 50);
  for (const auto& p : partial) ADD_FAILURE() << p;
  EXPECT_EQ(app.LogLines().back().Msg(), "shutting down gracefully");
  EXPECT_EQ(app.Err(), "");
}

}  // namespace
