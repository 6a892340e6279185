// Clients that try to wear the server down: many connections, each costing the server as much
// as it can for as little as it sends. Memory and counts are asserted; times are printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
