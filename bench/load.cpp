// Loads the benchmark's data set through the API of a running server: the departments and GL
// accounts beyond the seeded ones, then every budget row and every actual, over several
// keep-alive connections at once.
//
//   bench_load PORT [CONNECTIONS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "http_client.h"

namespace {

using namespace bench;

// Runs `count` requests, numbered from 0, over `connections` connections; returns the
// number that did not get `want`.
int RunParallel(uint16_t port, int connections, int count, int want,
                const std::function<Reply(Client&, int)>& one) {
  // fetch_add hands each number to exactly one thread, so a faster connection simply takes more of
  // them. The threads use these counters by reference, which holds because they are joined before
  // the return.
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      Client c(port);
      for (int i; (i = next.fetch_add(1)) < count;) {
        Reply r = one(c, i);
        if (r.status != want) {
          // Only the first five failures are printed, though all are counted.
          if (failed.fetch_add(1) < 5)
            std::fprintf(stderr, "bench_load: request %d: status %d: %s\n", i, r.status,
                         r.body.c_str());
          // Status 0 means the connection broke, so the following numbers get a new one. The
          // failed request itself is not repeated.
          if (r.status == 0) c = Client(port);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed.load();
}

// The "code" to "id" pairs of a list reply: every object starts with its id, then its code.
std::map<std::string, int64_t> IdsByCode(const std::string& body) {
  std::map<std::string, int64_t> out;
  size_t pos = 0;
  while ((pos = body.find("{\"id\":", pos)) != std::string::npos) {
    // Steps over the six characters of the match to the digits, where strtoll stops at the comma.
    // An object starting {"id":7,"code":"ENG" gives out["ENG"] = 7. The match is literal, so it
    // relies on JSON without spaces.
    pos += 6;
    int64_t id = std::strtoll(body.c_str() + pos, nullptr, 10);
    size_t code = body.find("\"code\":\"", pos) + 8;
    out[body.substr(code, body.find('"', code) - code)] = id;
  }
  return out;
}

// Fixed notation with two decimals, so 79.19 is sent as exactly that text.
std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

// The order of the passes matters: departments and accounts come first, then their ids are read
// back, and only then can the budget rows name those ids. Each RunParallel joins its threads, so
// one pass is over before the next begins.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_load PORT [CONNECTIONS]\n");
    return 2;
  }
  const auto port = uint16_t(std::atoi(argv[1]));
  const int conns = argc > 2 ? std::atoi(argv[2]) : 16;
  const auto begin = std::chrono::steady_clock::now();
  int failed = 0;

  // 200 less the 5 seeded leaves 195; request 0 creates number 5, "D0005".
  const int new_depts = kDepartments - int(kSeedDepartments.size());
  failed += RunParallel(port, conns, new_depts, 201, [](Client& c, int k) {
    int i = k + int(kSeedDepartments.size());
    return c.Post("/api/v1/departments",
                  "{\"code\":\"" + DeptCode(i) + "\",\"name\":\"Department " + std::to_string(i) +
                      "\",\"cost_center\":\"CC-" + std::to_string(1000 + i) + "\"}");
  });
  // 50 less the 12 seeded leaves 38. Request 0 creates number 12, which has code "7120", type
  // "opex" and favour_high true.
  const int new_accounts = kAccounts - int(kSeedAccounts.size());
  failed += RunParallel(port, conns, new_accounts, 201, [](Client& c, int k) {
    int j = k + int(kSeedAccounts.size());
    return c.Post("/api/v1/gl-accounts",
                  "{\"code\":\"" + AccountCode(j) + "\",\"description\":\"Account " +
                      std::to_string(j) + "\",\"type\":\"" +
                      std::string(kAccountTypes[size_t(j) % kAccountTypes.size()]) +
                      "\",\"favour_high\":" + (j % 3 == 0 ? "true" : "false") + "}");
  });

  Client lister(port);
  auto depts = IdsByCode(lister.Get("/api/v1/departments").body);
  auto accounts = IdsByCode(lister.Get("/api/v1/gl-accounts").body);
  // Ids are kept by position, so dept_ids[i] belongs to DeptCode(i) and account_ids[j] to
  // AccountCode(j).
  std::vector<int64_t> dept_ids, account_ids;
  for (int i = 0; i < kDepartments; ++i) dept_ids.push_back(depts[DeptCode(i)]);
  for (int j = 0; j < kAccounts; ++j) account_ids.push_back(accounts[AccountCode(j)]);
  if (depts.size() != size_t(kDepartments) || accounts.size() != size_t(kAccounts)) {
    std::fprintf(stderr, "bench_load: expected %d departments and %d accounts, found %zu, %zu\n",
                 kDepartments, kAccounts, depts.size(), accounts.size());
    return 1;
  }

  std::vector<int64_t> periods{kPeriod};
  periods.insert(periods.end(), std::begin(kNoisePeriods), std::end(kNoisePeriods));
  // 200 x 50 gives 10,000 pairs a period, and three periods give 30,000 requests in each of the
  // two passes below.
  const int per_period = kDepartments * kAccounts;
  const int total = per_period * int(periods.size());
  failed += RunParallel(port, conns, total, 201, [&](Client& c, int k) {
    // Splits one number into period, department and account, so each combination occurs once. For
    // k = 10,123 the period is periods[1] = 5, the remainder 123 gives department 2 and account
    // 23.
    int64_t p = periods[size_t(k / per_period)];
    int i = (k % per_period) / kAccounts, j = k % kAccounts;
    return c.Post(
        "/api/v1/budgets",
        "{\"fiscal_year\":" + std::to_string(kYear) + ",\"fiscal_period\":" + std::to_string(p) +
            ",\"version\":\"original\",\"department_id\":" + std::to_string(dept_ids[size_t(i)]) +
            ",\"gl_account_id\":" + std::to_string(account_ids[size_t(j)]) +
            ",\"amount\":" + Number(BudgetAmount(p, i, j)) +
            ",\"currency\":\"DKK\",\"notes\":\"\",\"created_by\":\"bench\"}");
  });
  // Same numbering as the budget pass, so every pair gets an actual beside its budget row. This
  // request names department and account by code, not by id.
  failed += RunParallel(port, conns, total, 201, [&](Client& c, int k) {
    int64_t p = periods[size_t(k / per_period)];
    int i = (k % per_period) / kAccounts, j = k % kAccounts;
    return c.Post("/api/v1/actuals/ingest",
                  "{\"fiscal_year\":" + std::to_string(kYear) + ",\"fiscal_period\":" +
                      std::to_string(p) + ",\"dept_code\":\"" + DeptCode(i) + "\",\"gl_code\":\"" +
                      AccountCode(j) + "\",\"amount\":" + Number(ActualAmount(p, i, j)) +
                      ",\"currency\":\"DKK\",\"source\":\"erp\"}");
  });

  // The time covers the whole run, including the creation of departments and accounts and the two
  // list requests.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("loaded %d budget rows and %d actuals in %.1f s\n", total, total, secs);
  // Failures from all four passes add up here; a single one makes the exit status 1, so a calling
  // script can tell that the data set is incomplete.
  if (failed > 0) {
    std::fprintf(stderr, "bench_load: %d requests failed\n", failed);
    return 1;
  }
  return 0;
}
