// Faults from clients and operators: too many connections at once.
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

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A non-blocking socket to the loopback port, connecting (or connected) on return; -1 when
// the socket itself cannot be had.
int startConnect(uint16_t port) {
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
    const int fd = startConnect(app.port());
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  // All accepted by the kernel: every connect has completed.
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLOUT, 0});
  const auto start = Clock::now();
  size_t connected = 0;
  while (connected < fds.size() && secondsSince(start) < 20) {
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
  const Response r = app.get("/api/v1/health");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_LT(secondsSince(fresh), 2.0);

  // Every one of them is served too.
  const std::string request = "GET /api/v1/health HTTP/1.1\r\nHost: many\r\n\r\n";
  for (int fd : fds)
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::vector<std::string> replies(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], POLLIN, 0};
  size_t answered = 0;
  while (answered < fds.size() && secondsSince(fresh) < 60) {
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
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(app.get("/api/v1/health").status, 200);
  // Accept failures, if any, would be reported here.
  EXPECT_EQ(app.err(), "");
}

}  // namespace
