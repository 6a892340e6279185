// The HTTP side of the measurements that wrk cannot make: latency of one request at a time,
// ingest over one or several connections, and many idle keep-alive connections held open.
// Each prints its figures as plain numbers on one line for bench/run.
//
//   bench_http latency PORT TARGET COUNT          -> median_us
//   bench_http ingest PORT[,PORT...] COUNT CLIENTS -> figures_per_s failed (clients dealt
//                                                     round the ports in turn)
//   bench_http import PORT COUNT json|csv         -> figures_per_s (one request)
//   bench_http hold PORT COUNT PID[,PID...]       -> rss_kib worst_new_ms worst_held_ms
//   bench_http headers PORT COUNT PID FIELD       -> peak_kib after_kib idle_kib (COUNT
//                                                     connections each holding an unfinished
//                                                     1 MiB header of FIELD lines)
//   bench_http silent PORT COUNT                  -> worst_health_ms (COUNT connections
//                                                     that send nothing held open)
//   bench_http slowexport PORT COUNT TARGET N     -> median_us of N requests for TARGET
//                                                     while COUNT clients with a 4 KiB
//                                                     receive buffer each asked for an
//                                                     export and read nothing
//   bench_http wait PORT SECONDS                  (until the health check answers 200)
//   bench_http freeport                           -> a loopback port free a moment ago
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "http_client.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Latency(uint16_t port, const std::string& target, int count) {
  Client c(port);
  c.KeepBodies(false);
  for (int i = 0; i < 5; ++i) c.Get(target);  // warm the caches on both sides
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    Reply r = c.Get(target);
    auto t1 = Clock::now();
    if (r.status != 200) {
      std::fprintf(stderr, "bench_http: %s: status %d\n", target.c_str(), r.status);
      return 1;
    }
    samples.push_back(Micros(t1 - t0));
  }
  std::printf("%.1f\n", Median(samples));
  return 0;
}

// Figure k goes to department k / accounts and account k % accounts of the empty ingest
// period, so every figure of a run inserts a new row.
std::string Figure(int k) {
  int i = (k / kAccounts) % kDepartments, j = k % kAccounts;
  char amount[32];
  std::snprintf(amount, sizeof amount, "%.2f", ActualAmount(kIngestPeriod, i, j));
  return "{\"fiscal_year\":" + std::to_string(kYear) +
         ",\"fiscal_period\":" + std::to_string(kIngestPeriod) + ",\"dept_code\":\"" + DeptCode(i) +
         "\",\"gl_code\":\"" + AccountCode(j) + "\",\"amount\":" + amount +
         ",\"currency\":\"DKK\",\"source\":\"bench\"}";
}

int Ingest(const std::vector<uint16_t>& ports, int count, int clients) {
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, port = ports[size_t(t) % ports.size()]] {
      Client c(port);
      for (int k; (k = next.fetch_add(1)) < count;) {
        Reply r = c.Post("/api/v1/actuals/ingest", Figure(k));
        if (r.status != 201) {
          if (failed.fetch_add(1) < 3)
            std::fprintf(stderr, "bench_http: ingest %d: status %d: %s\n", k, r.status,
                         r.body.c_str());
          if (r.status == 0) c = Client(port);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.1f %d\n", count / secs, failed.load());
  return 0;
}

// COUNT figures in one import request, as a JSON array or a CSV file; the time runs from
// sending the body to the reply.
int Import(uint16_t port, int count, const std::string& format) {
  const bool csv = format == "csv";
  std::string body =
      csv ? "fiscal_year,fiscal_period,dept_code,gl_code,amount,currency,source\n" : "[";
  for (int k = 0; k < count; ++k) {
    const ImportKey key = ImportFigure(k);
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.2f", ActualAmount(key.period, key.dept, key.account));
    const std::string year = std::to_string(kImportYear), period = std::to_string(key.period);
    if (csv) {
      body += year + "," + period + "," + DeptCode(key.dept) + "," + AccountCode(key.account) +
              "," + amount + ",DKK,bench\n";
    } else {
      if (k > 0) body += ",";
      body += "{\"fiscal_year\":" + year + ",\"fiscal_period\":" + period + ",\"dept_code\":\"" +
              DeptCode(key.dept) + "\",\"gl_code\":\"" + AccountCode(key.account) +
              "\",\"amount\":" + amount + ",\"currency\":\"DKK\",\"source\":\"bench\"}";
    }
  }
  if (!csv) body += "]";
  Client c(port);
  auto t0 = Clock::now();
  Reply r = c.Post("/api/v1/import/actuals", body, csv ? "text/csv" : "application/json");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (r.status != 201) {
    std::fprintf(stderr, "bench_http: import: status %d: %s\n", r.status, r.body.c_str());
    return 1;
  }
  std::printf("%.1f\n", count / secs);
  return 0;
}

long RssKiB(const std::string& pids) {
  long total = 0;
  std::stringstream list(pids);
  for (std::string pid; std::getline(list, pid, ',');) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
  }
  return total;
}

// The worst of a few health checks, in milliseconds.
double WorstHealth(const std::function<Client&(int)>& conn, int tries) {
  double worst = 0;
  for (int i = 0; i < tries; ++i) {
    auto t0 = Clock::now();
    Reply r = conn(i).Get("/api/v1/health");
    double ms = Micros(Clock::now() - t0) / 1000;
    if (r.status != 200) ms = 1e9;
    worst = std::max(worst, ms);
  }
  return worst;
}

int Hold(uint16_t port, int count, const std::string& pids) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  std::vector<Client> held;
  held.reserve(size_t(count));
  // All requests go out first and the replies are read after, so that opening thousands of
  // connections does not take thousands of round trips.
  const std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    held.emplace_back(port);
    if (!held.back().Ok() || !held.back().Send(req)) {
      std::fprintf(stderr, "bench_http: connection %d failed\n", i);
      return 1;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (held[size_t(i)].Read().status != 200) {
      std::fprintf(stderr, "bench_http: connection %d got no reply\n", i);
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss = RssKiB(pids);
  std::vector<Client> fresh;
  double worst_new = WorstHealth(
      [&](int) -> Client& {
        fresh.emplace_back(port);
        return fresh.back();
      },
      20);
  double worst_held =
      WorstHealth([&](int i) -> Client& { return held[size_t(i) * held.size() / 20]; }, 20);
  std::printf("%ld %.2f %.2f\n", rss, worst_new, worst_held);
  return 0;
}

long StatusKiB(const std::string& pid, const char* key) {
  std::ifstream status("/proc/" + pid + "/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return 0;
}

void RaiseDescriptors() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

int Headers(uint16_t port, int count, const std::string& pid, const std::string& field) {
  RaiseDescriptors();
  std::string header = "GET /api/v1/departments HTTP/1.1\r\nHost: bench\r\n";
  const std::string line = field + "\r\n";
  while (header.size() + line.size() <= (1 << 20)) header += line;
  const long idle = StatusKiB(pid, "VmRSS");
  long peak = idle;
  {
    std::vector<Client> held;
    held.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
      held.emplace_back(port);
      held.back().Send(header);  // fails once the server has refused the header: fine
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peak = std::max(peak, StatusKiB(pid, "VmRSS"));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("%ld %ld %ld\n", peak, StatusKiB(pid, "VmRSS"), idle);
  return 0;
}

int Silent(uint16_t port, int count) {
  RaiseDescriptors();
  std::vector<Client> held;
  held.reserve(size_t(count));
  for (int i = 0; i < count; ++i) held.emplace_back(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<Client> fresh;
  const double worst = WorstHealth(
      [&](int) -> Client& {
        fresh.emplace_back(port);
        return fresh.back();
      },
      20);
  std::printf("%.2f\n", worst);
  return 0;
}

int SlowExport(uint16_t port, int count, const std::string& target, int n) {
  RaiseDescriptors();
  std::vector<Client> readers;
  readers.reserve(size_t(count));
  const std::string req = "GET /api/v1/export/actuals.csv?year=" + std::to_string(kYear) +
                          " HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    readers.emplace_back(port);
    const int small = 4096;
    ::setsockopt(readers.back().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    readers.back().Send(req);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return Latency(port, target, n);
}

int WaitHealthy(uint16_t port, double secs) {
  auto deadline = Clock::now() + std::chrono::duration<double>(secs);
  while (Clock::now() < deadline) {
    Client c(port);
    if (c.Ok() && c.Get("/api/v1/health").status == 200) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "bench_http: nothing healthy on port %u\n", unsigned(port));
  return 1;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 1;
  std::printf("%u\n", unsigned(ntohs(a.sin_port)));
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "latency" && argc == 5)
    return Latency(uint16_t(std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
  if (cmd == "import" && argc == 5)
    return Import(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), argv[4]);
  if (cmd == "ingest" && argc == 5) {
    std::vector<uint16_t> ports;
    std::stringstream list(argv[2]);
    for (std::string port; std::getline(list, port, ',');)
      ports.push_back(uint16_t(std::stoi(port)));
    if (ports.empty()) return 2;
    return Ingest(ports, std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (cmd == "freeport") return FreePort();
  if (cmd == "wait" && argc == 4)
    return WaitHealthy(uint16_t(std::atoi(argv[2])), std::atof(argv[3]));
  if (cmd == "headers" && argc == 6)
    return Headers(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), argv[4], argv[5]);
  if (cmd == "silent" && argc == 4) return Silent(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]));
  if (cmd == "slowexport" && argc == 6)
    return SlowExport(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), argv[4],
                      std::atoi(argv[5]));
  if (cmd == "hold" && argc == 5)
    return Hold(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), argv[4]);
  std::fprintf(
      stderr,
      "usage: bench_http latency PORT TARGET COUNT | ingest PORT[,PORT...] COUNT CLIENTS | "
      "import PORT COUNT json|csv | "
      "hold PORT COUNT PID[,PID...] | headers PORT COUNT PID FIELD | silent PORT COUNT | "
      "wait PORT SECONDS | freeport\n");
  return 2;
}
