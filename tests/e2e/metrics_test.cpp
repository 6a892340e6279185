// GET /metrics as Prometheus reads it: the format passes promtool, and the counters are the
// requests that were sent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "harness.h"

namespace e2e {
namespace {

// Sample lines by their series ("name{labels}"), comments left out.
std::map<std::string, double> Samples(const std::string& text) {
  // Keyed by the series text exactly as printed, so a lookup must give the labels in the printed
  // order. A series that appears twice would keep its last value.
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space because label values hold spaces too: in {route="GET
    // /metrics",code="200"} 1 only the final one comes before the value. This relies on samples
    // without a timestamp after the value.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

std::string Requests(std::string_view route, std::string_view code) {
  return "ledvar_http_requests_total{route=\"" + std::string(route) + "\",code=\"" +
         std::string(code) + "\"}";
}

// This series has no code label, so it counts a route's requests of every status together.
std::string DurationCount(std::string_view route) {
  return "ledvar_http_request_duration_seconds_count{route=\"" + std::string(route) + "\"}";
}

TEST(Metrics, PassesPromtoolAndCountsTheRequestsSent) {
  // A server of its own, so the counters start from nothing and can be compared exactly.
  Ledvar app;
  Connection c = app.Connect();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Get("/api/v1/departments").status, 200);
  // HEAD requests are expected under the GET route's label.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(c.Head("/api/v1/health").status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.Post("/api/v1/budgets", "").status, 400);
  EXPECT_EQ(c.Post("/api/v1/departments", R"({"code":"MET","name":"Metrics"})").status, 201);
  // This request, the PATCH and the one without a Host match no route, so all three are expected
  // under "other", told apart only by their codes.
  EXPECT_EQ(c.Get("/api/v1/nothing").status, 404);
  EXPECT_EQ(c.Request("PATCH", "/api/v1/health").status, 405);
  EXPECT_EQ(app.Connect().RoundTrip("GET / HTTP/1.1\r\n\r\n").status, 400);  // no Host

  // A scrape is counted after its reply is made, so a second one is needed to see the first in the
  // counters.
  const Response first = c.Get("/metrics");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const Response r = c.Get("/metrics");
  ASSERT_EQ(r.status, 200);

  if (RunTool("command -v promtool >/dev/null").status == 0) {
    const std::string file = app.Dir() + "/metrics.txt";
    WriteTextFile(file, r.body);
    const auto check = RunTool("promtool check metrics < " + ShellQuote(file) + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
  } else {
    // A missing promtool fails the test with its reason instead of silently leaving out the format
    // check.
    ADD_FAILURE() << "promtool is needed (scripts/setup installs Debian's prometheus)";
  }

  // Not const, since operator[] inserts a missing series as 0. For the wanted values, none of them
  // 0, that shows as a mismatch; where absence itself matters the code uses count.
  auto s = Samples(r.body);
  const std::map<std::string, double> want = {
      {Requests("GET /api/v1/departments", "200"), 3},
      {Requests("GET /api/v1/health", "200"), 2},
      {Requests("POST /api/v1/budgets", "400"), 4},
      {Requests("POST /api/v1/departments", "201"), 1},
      {Requests("other", "404"), 1},
      {Requests("other", "405"), 1},
      {Requests("other", "400"), 1},
      {Requests("GET /metrics", "200"), 1},  // the first scrape; this one counts after it
      {DurationCount("GET /api/v1/departments"), 3},
      {DurationCount("POST /api/v1/budgets"), 4},
      {DurationCount("other"), 3},
      {"ledvar_build_info{version=\"0.1.0\"}", 1},
  };
  for (const auto& [series, n] : want) EXPECT_EQ(s[series], n) << series;
  // The sum over all series catches a request counted twice or under a label not listed above: it
  // must be 14, the 13 requests sent before the scrapes and the first scrape.
  double total = 0;
  for (const auto& [series, n] : s)
    if (series.starts_with("ledvar_http_requests_total")) total += n;
  EXPECT_EQ(total, 3 + 2 + 4 + 1 + 1 + 1 + 1 + 1);

  // The connection that asks is itself open.
  EXPECT_GE(s["ledvar_http_connections_open"], 1);
  // A connection may be in either state at the moment of the scrape, so only the sum can be relied
  // on.
  EXPECT_GE(
      s["ledvar_store_connections{state=\"idle\"}"] + s["ledvar_store_connections{state=\"busy\"}"],
      1);
  EXPECT_GE(s["ledvar_store_commits_total"], 1);
  // PostgreSQL's WAL is the server's, not this store's.
  if (OnPostgres()) {
    EXPECT_EQ(s.count("ledvar_store_wal_bytes"), 0u);
  } else {
    EXPECT_GT(s["ledvar_store_wal_bytes"], 0);
  }
  EXPECT_GT(s["process_resident_memory_bytes"], 0);
  EXPECT_GT(s["process_open_fds"], 0);
  // The value is in Unix seconds; a time since start would be far smaller.
  EXPECT_GT(s["process_start_time_seconds"], 1.7e9);
  // Requests are traced only when asked.
  EXPECT_EQ(r.body.find("ledvar_http_traced"), std::string::npos);
  EXPECT_EQ(r.body.find("ledvar_http_stage"), std::string::npos);

  // A write adds a commit.
  EXPECT_EQ(c.Post("/api/v1/departments", R"({"code":"MET2","name":"Metrics"})").status, 201);
  // Exactly one more: neither the scrapes nor the failed requests in between may add a commit.
  EXPECT_EQ(Samples(c.Get("/metrics").body)["ledvar_store_commits_total"],
            s["ledvar_store_commits_total"] + 1);
}

// The stage named "request" stands for the whole request and is used below as the upper bound for
// the others.
std::string Stage(std::string_view route, std::string_view stage) {
  return "ledvar_http_stage_median_seconds{route=\"" + std::string(route) + "\",stage=\"" +
         std::string(stage) + "\"}";
}

// Each route's stages are the ones its requests pass through: the health check is answered
// where it was read (on SQLite), a report goes to a handler thread and reads the store, an ingest
// also waits for the write turn.
TEST(Metrics, TracedRequestsShowTheStagesTheirRoutePassesThrough) {
  // With 1 every request is traced, so the traced counts below equal the requests sent.
  Ledvar app({.env = {{"LEDVAR_TRACE_EVERY", "1"}}});
  Connection c = app.Connect();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Get("/api/v1/health").status, 200);
  ASSERT_EQ(c.Get("/api/v1/variance?year=2025&period=1&dept=ENG").status, 200);
  ASSERT_EQ(c.Post("/api/v1/actuals/ingest", R"({"fiscal_year":2025,"fiscal_period":1,)"
                                             R"("dept_code":"ENG","gl_code":"4000",)"
                                             R"("amount":12.5,"source":"trace"})")
                .status,
            201);
  const Response r = c.Get("/metrics");
  ASSERT_EQ(r.status, 200);
  const std::string file = app.Dir() + "/metrics.txt";
  WriteTextFile(file, r.body);
  const auto check = RunTool("promtool check metrics < " + ShellQuote(file) + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;

  auto s = Samples(r.body);
  const std::string health = "GET /api/v1/health", report = "GET /api/v1/variance",
                    ingest = "POST /api/v1/actuals/ingest";
  // Stages must be present with a time above zero, and not_passed must be absent altogether. The
  // health check's absent stages depend on the store: without PostgreSQL no handler may have
  // started.
  const struct {
    std::string route;
    double traced;
    std::vector<std::string_view> stages, not_passed;
  } cases[] = {
      // PostgreSQL's ping is a round trip, which no I/O thread may wait for.
      {health,
       3,
       {"header_read", "routed", "reply_written"},
       {OnPostgres() ? "write_queued" : "handler_started", "store_done"}},
      {report,
       1,
       {"header_read", "routed", "handler_queued", "handler_started", "store_done",
        "reply_written"},
       {"write_queued"}},
      {ingest,
       1,
       {"header_read", "routed", "handler_queued", "handler_started", "write_queued", "store_done",
        "reply_written"},
       {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(s["ledvar_http_traced_requests_total{route=\"" + k.route + "\"}"], k.traced)
        << k.route;
    const double whole = s[Stage(k.route, "request")];
    for (auto stage : k.stages) {
      // Presence is checked before the value is read, because reading a missing series through
      // operator[] would add it.
      ASSERT_EQ(s.count(Stage(k.route, stage)), 1u) << k.route << " " << stage << "\n" << r.body;
      EXPECT_GT(s[Stage(k.route, stage)], 0) << k.route << " " << stage;
      // No part of a request may take longer than the whole.
      EXPECT_LE(s[Stage(k.route, stage)], whole) << k.route << " " << stage;
    }
    for (auto stage : k.not_passed) EXPECT_EQ(s.count(Stage(k.route, stage)), 0u) << stage;
    // The first mark begins the request: no time before it.
    EXPECT_EQ(s.count(Stage(k.route, "accepted")), 0u);
  }
}

TEST(Metrics, TraceOneRequestInEveryNOfAConnection) {
  Ledvar app({.env = {{"LEDVAR_TRACE_EVERY", "3"}}});
  Connection c = app.Connect();
  // Seven requests at one in three give two traced, one for each full group of three. Tracing the
  // first of each group, requests 1, 4 and 7, would give three.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(c.Get("/api/v1/health").status, 200);
  EXPECT_EQ(Samples(c.Get("/metrics").body)["ledvar_http_traced_requests_total{route=\"GET "
                                            "/api/v1/health\"}"],
            2);
}

TEST(Metrics, AnUnusableTraceSettingStopsTheStart) {
  // The numbers 0 and 1000001 lie just outside the two ends of the allowed range; the others are a
  // negative number and a word.
  for (const char* bad : {"0", "-2", "often", "1000001"}) {
    // The server exits before it listens, so the test must not wait for that and waits for the
    // exit instead.
    Ledvar app({.env = {{"LEDVAR_TRACE_EVERY", bad}}, .wait_listening = false});
    EXPECT_EQ(app.WaitExit(), 1) << bad;
    const auto lines = app.LogLines();
    // The refusal must be the only log line, and the check also guards the access to lines[0].
    ASSERT_EQ(lines.size(), 1u) << app.Out();
    EXPECT_EQ(lines[0].Msg(), "invalid configuration");
    EXPECT_EQ(lines[0].Get("error"),
              std::string("LEDVAR_TRACE_EVERY must be a whole number from 1 to 1000000, not \"") +
                  bad + "\"");
  }
}

TEST(Metrics, NeedAKeyOfEitherRoleWhenKeysAreOn) {
  std::string t = (std::filesystem::temp_directory_path() / "ledvar-metrics.XXXXXX").string();
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  const auto made = RunTool(Binary() + " keys new prometheus read 2>/dev/null");
  ASSERT_EQ(made.status, 0);
  // The tool prints the key on the first line and the keys file's line after it. The client gets
  // the first part and the server the rest.
  const std::string key = made.out.substr(0, made.out.find('\n'));
  WriteTextFile(t + "/keys", made.out.substr(made.out.find('\n') + 1));
  {
    // The inner block ends the server before the directory with its keys file is removed.
    Ledvar app({.env = {{"LEDVAR_KEYS_FILE", t + "/keys"}}});
    EXPECT_EQ(app.Get("/metrics").status, 401);
    const Response r =
        app.Connect().Request("GET", "/metrics", "", {"Authorization: Bearer " + key});
    EXPECT_EQ(r.status, 200);
    // The refusal is counted like any reply.
    EXPECT_EQ(Samples(r.body)[Requests("GET /metrics", "401")], 1);
  }
  std::filesystem::remove_all(t);
}

}  // namespace
}  // namespace e2e
