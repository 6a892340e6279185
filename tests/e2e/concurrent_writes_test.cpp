// Writes of many clients at one moment: they are committed together, and each still gets
// exactly the reply it would get alone.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Connection;
using e2e::Ledvar;
using e2e::Response;
using e2e::json_text::Member;
using namespace std::chrono_literals;

// Quotes in the message must already be escaped for JSON, as nothing is escaped here.
std::string ErrorBody(std::string_view msg) {
  return "{\"error\":\"" + std::string(msg) + "\"}\n";
}

// An ingest names its department and GL account by code, which the server has to look up, whereas
// Budget below passes ids.
std::string Ingest(int64_t year, int64_t period, std::string_view dept, std::string_view gl) {
  return "{\"fiscal_year\":" + std::to_string(year) +
         ",\"fiscal_period\":" + std::to_string(period) + ",\"dept_code\":\"" + std::string(dept) +
         "\",\"gl_code\":\"" + std::string(gl) +
         "\",\"amount\":12.5,\"currency\":\"DKK\",\"source\":\"feed\"}";
}

std::string Budget(int64_t year, int64_t period) {
  return "{\"fiscal_year\":" + std::to_string(year) +
         ",\"fiscal_period\":" + std::to_string(period) +
         ",\"version\":\"original\",\"department_id\":1,\"gl_account_id\":1,\"amount\":100,"
         "\"currency\":\"DKK\",\"notes\":\"\",\"created_by\":\"t\"}";
}

// Ingests that wait for the write lock hold no handler thread: with more of them waiting
// than there are threads for writes, a request that needs no store is still answered at once,
// and one whose client leaves is not stored. Once the lock is free the others are stored,
// each answered with its own figure.
TEST(ConcurrentWrites, IngestsWaitingForTheLockHoldNoThread) {
  if (e2e::OnPostgres()) GTEST_SKIP() << "a PostgreSQL write waits for its group on its thread";
  Ledvar app;
  const auto holder = app.Store();
  holder->HoldWriteLock();
  // More than the server's threads for writes: 16, or 4 per core it may run on.
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int queued = std::max(16, 4 * CPU_COUNT(&cpus)) + 8;
  std::vector<Connection> waiting;
  for (int i = 0; i < queued; ++i) {
    waiting.push_back(app.Connect());
    ASSERT_TRUE(
        waiting.back().Send("POST /api/v1/actuals/ingest HTTP/1.1\r\nHost: x\r\n"
                            "Content-Length: " +
                            std::to_string(Ingest(2400 + i, 1, "ENG", "6300").size()) + "\r\n\r\n" +
                            Ingest(2400 + i, 1, "ENG", "6300")));
  }
  {
    Connection leaving = app.Connect();
    const std::string body = Ingest(2500, 1, "ENG", "6300");
    ASSERT_TRUE(leaving.Send("POST /api/v1/actuals/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
    std::this_thread::sleep_for(300ms);
  }
  // Answered while every ingest still waits, well within their 5 s lock wait.
  auto bad = std::async(std::launch::async,
                        [&] { return app.Post("/api/v1/actuals/ingest", "{\"fiscal_year\":"); });
  ASSERT_EQ(bad.wait_for(3s), std::future_status::ready);
  const Response refused = bad.get();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, ErrorBody("invalid request body"));
  holder->Release();
  for (int i = 0; i < queued; ++i) {
    const Response r = waiting[size_t(i)].Read();
    EXPECT_EQ(r.status, 201) << r.raw;
    EXPECT_EQ(Member(r.body, "fiscal_year"), std::to_string(2400 + i)) << r.body;
  }
  EXPECT_EQ(holder->Query("SELECT count(*) FROM actuals WHERE fiscal_year = 2500"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST(ConcurrentWrites, ARefusedWriteFailsAloneWithItsExactReply) {
  Ledvar app;
  // Made before the concurrent part because two refusals depend on it: the second create for
  // period 1 is a duplicate, and department 1 cannot be deleted while a budget refers to it.
  ASSERT_EQ(app.Post("/api/v1/budgets", Budget(2400, 1)).status, 201);

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // the exact error text for a refusal; empty for a success
  };
  // No outcome may depend on the order in which the writes are committed. The successes therefore
  // all have different keys, and the refusals rest on invalid values, absent rows or the budget
  // created above. A new case must keep to this.
  std::vector<Case> cases;
  for (int64_t p = 1; p <= 12; ++p)
    cases.push_back({"POST", "/api/v1/actuals/ingest", Ingest(2400, p, "ENG", "6300"), 201, ""});
  // Breaks the period check in the middle of twelve valid ingests for the same year, department
  // and account, which must all still be stored.
  cases.push_back({"POST", "/api/v1/actuals/ingest", Ingest(2400, 13, "ENG", "6300"), 500,
                   e2e::ForStore("upsert actual: constraint failed: CHECK constraint failed: "
                                 "fiscal_period BETWEEN 1 AND 12 (275)",
                                 "upsert actual: new row for relation \\\"actuals\\\" violates "
                                 "check constraint \\\"actuals_fiscal_period_check\\\" "
                                 "(SQLSTATE 23514)")});
  cases.push_back({"POST", "/api/v1/actuals/ingest", Ingest(2400, 1, "XYZ", "6300"), 500,
                   "department \\\"XYZ\\\" not found: sql: no rows in result set"});
  cases.push_back({"POST", "/api/v1/actuals/ingest", Ingest(2400, 1, "ENG", "0000"), 500,
                   "GL account \\\"0000\\\" not found: sql: no rows in result set"});
  // Periods 2 to 6 give five new budgets, six with the one made beforehand.
  for (int64_t p = 2; p <= 6; ++p)
    cases.push_back({"POST", "/api/v1/budgets", Budget(2400, p), 201, ""});
  cases.push_back(
      {"POST", "/api/v1/budgets", Budget(2400, 1), 500,
       e2e::ForStore("create budget: constraint failed: UNIQUE constraint failed: "
                     "budgets.fiscal_year, budgets.fiscal_period, budgets.version, "
                     "budgets.department_id, budgets.gl_account_id (2067)",
                     "create budget: duplicate key value violates unique constraint "
                     "\\\"budgets_fiscal_year_fiscal_period_version_department_id_gl__key\\\" "
                     "(SQLSTATE 23505)")});
  // An id far above any that this test creates, so it stays absent however the writes interleave.
  cases.push_back({"DELETE", "/api/v1/budgets/999999", "", 500, "budget 999999 not found"});
  cases.push_back({"PUT", "/api/v1/budgets/999999", "{\"amount\":1}", 500,
                   "fetch updated budget: sql: no rows in result set"});
  cases.push_back(
      {"DELETE", "/api/v1/departments/1", "", 500,
       e2e::ForStore("delete department: constraint failed: FOREIGN KEY constraint failed (787)",
                     "delete department: update or delete on table \\\"departments\\\" violates "
                     "foreign key constraint \\\"budgets_department_id_fkey\\\" on table "
                     "\\\"budgets\\\" (SQLSTATE 23503)")});
  cases.push_back({"POST", "/api/v1/departments",
                   "{\"code\":\"OPS\",\"name\":\"Operations\",\"cost_center\":\"CC-9\"}", 201, ""});

  // While another connection holds the lock, every write queues; released, they are all
  // under way at once.
  const auto lock = app.Store();
  // Must come before the first request starts, or early writes would be committed one by one
  // instead of waiting together.
  lock->HoldWriteLock();
  std::vector<std::future<Response>> replies;
  for (const Case& c : cases) {
    // std::launch::async is needed: a deferred call would run only at get(), one after another and
    // after the lock is gone. The threads hold references to app and cases, which is sound because
    // replies is declared last and its futures wait for their threads when destroyed.
    replies.push_back(std::async(std::launch::async, [&app, &c] {
      return app.Connect().Request(c.method, c.target, c.body);
    }));
  }
  // Gives the requests time to reach the server and queue. One that comes later still gets the
  // same reply, but no longer takes part in the contention.
  std::this_thread::sleep_for(300ms);
  lock->Release();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // replies[i] belongs to cases[i], as both were filled in the same order. get() waits for the
    // reply and may be called only once for each future.
    const Response r = replies[i].get();
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, ErrorBody(c.error));
    }
    // A success's read-back is its own write.
    if (c.status == 201 && c.target != "/api/v1/departments") {
      // The twelve ingests differ only in their period, so two replies swapped among them would
      // show here. Departments are left out because they have no period.
      EXPECT_EQ(Member(r.body, "fiscal_period"), Member(c.body, "fiscal_period"));
    }
  }
  // The totals are those of the successes alone: twelve ingests, one budget from before plus five,
  // and one department. A refused write that left a row, or a success undone along with it, would
  // change them.
  const auto db = app.Store();
  EXPECT_EQ(db->Query("SELECT count(*) FROM actuals WHERE fiscal_year = 2400")[0][0], "12");
  EXPECT_EQ(db->Query("SELECT count(*) FROM budgets WHERE fiscal_year = 2400")[0][0], "6");
  EXPECT_EQ(db->Query("SELECT count(*) FROM departments WHERE code = 'OPS'")[0][0], "1");

  // Each ingest's reply is its own figure as stored.
  const Response again = app.Post("/api/v1/actuals/ingest", Ingest(2400, 7, "ENG", "6300"));
  ASSERT_EQ(again.status, 201) << again.raw;
  EXPECT_EQ(
      db->Query("SELECT id FROM actuals WHERE fiscal_year = 2400 AND fiscal_period = 7")[0][0],
      Member(again.body, "id"));
}

}  // namespace
