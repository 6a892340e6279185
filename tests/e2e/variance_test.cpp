// The variance report and alerts through the running binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Ledvar;
using e2e::Response;
using e2e::json_text::Member;
using e2e::json_text::Objects;

// The message is placed in the JSON as it stands, so it must need no escaping.
std::string ErrorBody(std::string_view msg) {
  return "{\"error\":\"" + std::string(msg) + "\"}\n";
}

// The vectors are compared in order, so tests that use this fix the order of the alerts as well as
// their codes.
std::vector<std::string> GlCodes(const std::string& body) {
  return e2e::json_text::Texts(body, "gl_code");
}

// The seed ids: departments ENG 1, SALES 2; GL accounts 4000 1, 4100 2, 5000 3, 6100 5,
// 6300 8.
void Budget(const Ledvar& app, int64_t year, int64_t period, int64_t dept, int64_t gl,
            std::string_view amount) {
  // The amount is passed as text and goes into the JSON unchanged, so a test decides the exact
  // spelling, such as "1.7e308".
  const Response r = app.Post(
      "/api/v1/budgets", "{\"fiscal_year\":" + std::to_string(year) +
                             ",\"fiscal_period\":" + std::to_string(period) +
                             ",\"version\":\"original\",\"department_id\":" + std::to_string(dept) +
                             ",\"gl_account_id\":" + std::to_string(gl) +
                             ",\"amount\":" + std::string(amount) + ",\"currency\":\"DKK\"}");
  // A failure ends only this helper; the caller goes on, and the raw reply in the message shows
  // why the create was refused.
  ASSERT_EQ(r.status, 201) << r.raw;
}

void Actual(const Ledvar& app, int64_t year, int64_t period, std::string_view dept,
            std::string_view gl, std::string_view amount) {
  // Actuals name department and account by code, where Budget uses ids: gl 8 there is "6300" here.
  const Response r = app.Post(
      "/api/v1/actuals/ingest",
      "{\"fiscal_year\":" + std::to_string(year) + ",\"fiscal_period\":" + std::to_string(period) +
          ",\"dept_code\":\"" + std::string(dept) + "\",\"gl_code\":\"" + std::string(gl) +
          "\",\"amount\":" + std::string(amount) + ",\"currency\":\"DKK\",\"source\":\"t\"}");
  ASSERT_EQ(r.status, 201) << r.raw;
}

const char* const kWorked = "/api/v1/variance?year=2025&period=3&dept=ENG";

const char* const kWorkedBody =
    "{\"department\":\"ENG\",\"fiscal_year\":2025,\"fiscal_period\":3,\"version\":\"original\","
    "\"currency\":\"DKK\",\"lines\":["
    "{\"gl_code\":\"4000\",\"gl_description\":\"Subscription Revenue\",\"gl_type\":\"revenue\","
    "\"budget\":1000,\"actual\":1234.5,\"variance_abs\":234.5,\"variance_pct\":23.45,"
    "\"status\":\"favourable\",\"currency\":\"DKK\"},"
    "{\"gl_code\":\"5000\",\"gl_description\":\"Cloud Infrastructure\",\"gl_type\":\"cogs\","
    "\"budget\":500,\"actual\":650,\"variance_abs\":150,\"variance_pct\":30,"
    "\"status\":\"unfavourable\",\"currency\":\"DKK\"},"
    "{\"gl_code\":\"6100\",\"gl_description\":\"Salaries \\u0026 Wages\",\"gl_type\":"
    "\"headcount\",\"budget\":800,\"actual\":799,\"variance_abs\":-1,\"variance_pct\":-0.13,"
    "\"status\":\"favourable\",\"currency\":\"DKK\"}],"
    "\"total_budget\":2300,\"total_actual\":2683.5,\"total_variance\":383.5,"
    "\"total_variance_pct\":16.67}\n";

// One server: the worked example in 2025 period 3, ENG and SALES sharing GL 6300 in 2026
// period 4.
class VarianceApi : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share this data: one that writes must use a year
  // and period that no other test reads, as the 500 test does with 2028.
  static void SetUpTestSuite() {
    app = std::make_unique<Ledvar>();
    // Accounts 1, 3 and 5 are 4000, 5000 and 6100, the lines of the worked example.
    Budget(*app, 2025, 3, 1, 1, "1000");
    Budget(*app, 2025, 3, 1, 3, "500");
    Budget(*app, 2025, 3, 1, 5, "800");
    Actual(*app, 2025, 3, "ENG", "4000", "1234.5");
    Actual(*app, 2025, 3, "ENG", "5000", "650");
    Actual(*app, 2025, 3, "ENG", "6100", "799");
    // An actual without a budget line: no line, not in the totals.
    Actual(*app, 2025, 3, "ENG", "6600", "55");

    // The same account for both departments, with actuals of 120 and 80. Matched by account alone,
    // each line would show 200, so a wrong join cannot go unnoticed.
    Budget(*app, 2026, 4, 1, 8, "100");
    Budget(*app, 2026, 4, 2, 8, "100");
    Actual(*app, 2026, 4, "ENG", "6300", "120");
    Actual(*app, 2026, 4, "SALES", "6300", "80");
    // Another period and year never enter the sums.
    Actual(*app, 2026, 5, "ENG", "6300", "1000");
    Actual(*app, 2027, 4, "ENG", "6300", "1000");
  }
  // Stops the server when the suite ends rather than during static destruction, whose order across
  // files is not fixed.
  static void TearDownTestSuite() { app.reset(); }
  static std::unique_ptr<Ledvar> app;
};
std::unique_ptr<Ledvar> VarianceApi::app;

TEST_F(VarianceApi, WorkedExampleByteForByte) {
  const Response r = app->Get(kWorked);
  // Checked first so that a failed connection is reported as such and not as a difference in text.
  ASSERT_EQ(r.error, "");
  const std::string body = kWorkedBody;
  // The whole reply is compared, with the order of its headers; only the date varies, and a fixed
  // mark replaces it.
  EXPECT_EQ(r.RawWithoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(VarianceApi, NoQueryGivesTheEmptyReport) {
  const Response r = app->Get("/api/v1/variance");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // A missing year or period reads as 0 and a missing version as original. Without lines the list
  // is null rather than [], and the percentage is null because there is no budget to divide by.
  EXPECT_EQ(r.body,
            "{\"department\":\"\",\"fiscal_year\":0,\"fiscal_period\":0,\"version\":\"original\","
            "\"currency\":\"DKK\",\"lines\":null,\"total_budget\":0,\"total_actual\":0,"
            "\"total_variance\":0,\"total_variance_pct\":null}\n");
}

// Without a department each budget line meets its own department's actual, so the shared
// GL code's actuals are counted once each.
TEST_F(VarianceApi, AllDepartmentsMatchEachLineWithItsOwnDepartment) {
  const Response all = app->Get("/api/v1/variance?year=2026&period=4");
  ASSERT_EQ(all.status, 200) << all.raw;
  auto lines = Objects(all.body);
  std::ranges::sort(lines);  // the store orders lines of one GL code as it likes
  // The part both lines share, since they differ only from the actual onwards.
  const std::string line =
      "{\"gl_code\":\"6300\",\"gl_description\":\"Software Subscriptions\",\"gl_type\":\"opex\","
      "\"budget\":100,";
  // This is the order of the sorted texts, not of the numbers: "120" comes before "80" because '1'
  // is less than '8'.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       line + "\"actual\":120,\"variance_abs\":20,\"variance_pct\":20,"
                              "\"status\":\"unfavourable\",\"currency\":\"DKK\"}",
                       line + "\"actual\":80,\"variance_abs\":-20,\"variance_pct\":-20,"
                              "\"status\":\"favourable\",\"currency\":\"DKK\"}",
                   }));
  // The parts before and after the lines are compared on their own, because the order of the lines
  // between them is not fixed.
  EXPECT_EQ(all.body.substr(0, all.body.find("\"lines\"")),
            "{\"department\":\"\",\"fiscal_year\":2026,\"fiscal_period\":4,\"version\":"
            "\"original\",\"currency\":\"DKK\",");
  // The +20 and -20 cancel out. The percentage is then the number 0 and not null, since there is a
  // budget of 200 to divide by.
  EXPECT_EQ(all.body.substr(all.body.find("\"total_budget\"")),
            "\"total_budget\":200,\"total_actual\":200,\"total_variance\":0,"
            "\"total_variance_pct\":0}\n");

  const Response eng = app->Get("/api/v1/variance?year=2026&period=4&dept=ENG");
  ASSERT_EQ(eng.status, 200) << eng.raw;
  // With a department given, the SALES line and its 80 are gone from both the lines and the
  // totals.
  EXPECT_EQ(
      Objects(eng.body),
      (std::vector<std::string>{line + "\"actual\":120,\"variance_abs\":20,\"variance_pct\":20,"
                                       "\"status\":\"unfavourable\",\"currency\":\"DKK\"}"}));
  EXPECT_EQ(eng.body.substr(eng.body.find("\"total_budget\"")),
            "\"total_budget\":100,\"total_actual\":120,\"total_variance\":20,"
            "\"total_variance_pct\":20}\n");

  // Alerts of the whole company carry an empty department.
  const Response alerts = app->Get("/api/v1/variance/alerts?year=2026&period=4");
  ASSERT_EQ(alerts.status, 200) << alerts.raw;
  const auto alert_objects = Objects(alerts.body);
  // Both lines are alerts under the default threshold of 10: -20 qualifies as +20 does, so the
  // size of the variance counts and not its sign.
  EXPECT_EQ(alert_objects.size(), 2u) << alerts.body;
  for (const auto& o : alert_objects) EXPECT_TRUE(o.ends_with(",\"department\":\"\"}")) << o;
}

TEST_F(VarianceApi, QueryIsReadLeniently) {
  // The ends of the signed 64-bit range, which numbers too large to hold are brought back to.
  const std::string int_max = "9223372036854775807", int_min = "-9223372036854775808";
  std::string at_limit = "year=2025&period=3&dept=ENG";  // 3 members, then 9997 more
  // Adds members without a value, which the report ignores, so only their number matters: 3 + 9997
  // = 10,000.
  for (int i = 0; i < 9997; ++i) at_limit += "&x";
  struct Case {
    std::string query;
    std::string header;  // department, year, period and version as the reply shows them
    std::string total_budget;
  };
  // Builds the start of the reply up to the comma after the version, which shows how the server
  // understood the query.
  const auto hdr = [](std::string dept, std::string year, std::string period,
                      std::string version = "original") {
    return "{\"department\":\"" + dept + "\",\"fiscal_year\":" + year +
           ",\"fiscal_period\":" + period + ",\"version\":\"" + version + "\",";
  };
  // The header shows what was read from the query and the total shows whether it found the
  // budgets: 2300 for the worked example, 0 for no lines. Leaving out the department gives 2300 as
  // well, because only ENG has budgets in that period.
  const std::vector<Case> cases = {
      {"year=2025&period=3&dept=ENG", hdr("ENG", "2025", "3"), "2300"},
      {"year=2025&period=3", hdr("", "2025", "3"), "2300"},
      {"year=2025&period=3&dept=", hdr("", "2025", "3"), "2300"},
      // The first of repeated members counts.
      {"year=2024&year=2025&period=3&dept=ENG", hdr("ENG", "2024", "3"), "0"},
      {"year=2025&year=2024&period=3&dept=ENG", hdr("ENG", "2025", "3"), "2300"},
      // Names are compared with case.
      {"Year=2025&period=3&dept=ENG", hdr("ENG", "0", "3"), "0"},
      // A piece holding ';' is skipped whole.
      {"year=2025;period=3", hdr("", "0", "0"), "0"},
      {"year=2025&period=3;x&dept=ENG", hdr("ENG", "2025", "0"), "0"},
      // A piece with a bad escape is skipped, so the next year counts.
      {"year=20%2&year=2025&period=3&dept=ENG", hdr("ENG", "2025", "3"), "2300"},
      {"year=2025&period=3&dept=%45NG", hdr("ENG", "2025", "3"), "2300"},
      // Integers: sign, leading zeros, saturation; anything else reads 0.
      {"year=%2B2025&period=03&dept=ENG", hdr("ENG", "2025", "3"), "2300"},
      {"year=002025&period=%2B3&dept=ENG", hdr("ENG", "2025", "3"), "2300"},
      {"year=+2025&period=3", hdr("", "0", "3"), "0"},  // '+' is a space
      {"year=%202025&period=3", hdr("", "0", "3"), "0"},
      {"year=abc&period=3", hdr("", "0", "3"), "0"},
      {"year=2025.0&period=3", hdr("", "0", "3"), "0"},
      {"year=&period=3", hdr("", "0", "3"), "0"},
      {"year=2e3&period=3", hdr("", "0", "3"), "0"},
      {"year=99999999999999999999&period=3", hdr("", int_max, "3"), "0"},
      {"year=-99999999999999999999&period=-1", hdr("", int_min, "-1"), "0"},
      // Version: empty means original; any other text is matched as sent.
      {"year=2025&period=3&dept=ENG&version=", hdr("ENG", "2025", "3"), "2300"},
      {"year=2025&period=3&dept=ENG&version=original", hdr("ENG", "2025", "3"), "2300"},
      {"year=2025&period=3&dept=ENG&version=forecast_1", hdr("ENG", "2025", "3", "forecast_1"),
       "0"},
      {"year=2025&period=3&dept=ENG&version=FORECAST_1", hdr("ENG", "2025", "3", "FORECAST_1"),
       "0"},
      // Codes are matched exactly.
      {"year=2025&period=3&dept=eng", hdr("eng", "2025", "3"), "0"},
      {"year=2025&period=3&dept=NOPE", hdr("NOPE", "2025", "3"), "0"},
      {"year=2025&period=13&dept=ENG", hdr("ENG", "2025", "13"), "0"},
      {"year=2025&period=0&dept=ENG", hdr("ENG", "2025", "0"), "0"},
      // Up to 10,000 members are read; one more and the query counts as empty.
      {at_limit, hdr("ENG", "2025", "3"), "2300"},
      {at_limit + "&x", hdr("", "0", "0"), "0"},
  };
  for (const auto& c : cases) {
    // Cut short because the queries at the member limit are about 20,000 characters long.
    SCOPED_TRACE(c.query.substr(0, 80));
    const Response r = app->Get("/api/v1/variance?" + c.query);
    // Even an unreadable query answers 200; the values that could not be read show in the header
    // instead.
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    EXPECT_EQ(r.body.substr(0, c.header.size()), c.header);
    EXPECT_EQ(Member(r.body, "total_budget"), c.total_budget);
    // In this table a total of 0 means that no budget line matched, so the list and the percentage
    // must both be null.
    if (c.total_budget == "0") {
      EXPECT_EQ(Member(r.body, "lines"), "null");
      EXPECT_EQ(Member(r.body, "total_variance_pct"), "null");
    }
  }
}

TEST_F(VarianceApi, AlertsOfTheWorkedExample) {
  const Response r = app->Get("/api/v1/variance/alerts?year=2025&period=3&dept=ENG");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // 6100 is left out because its 0.13 % is below the default threshold of 10. Alerts have their
  // own shape: `description` without the prefix, no absolute variance, and the department on each
  // entry.
  EXPECT_EQ(r.body,
            "[{\"gl_code\":\"4000\",\"description\":\"Subscription Revenue\",\"budget\":1000,"
            "\"actual\":1234.5,\"variance_pct\":23.45,\"status\":\"favourable\","
            "\"department\":\"ENG\"},"
            "{\"gl_code\":\"5000\",\"description\":\"Cloud Infrastructure\",\"budget\":500,"
            "\"actual\":650,\"variance_pct\":30,\"status\":\"unfavourable\","
            "\"department\":\"ENG\"}]\n");
}

TEST_F(VarianceApi, ThresholdFallsBackToTenUnlessReadable) {
  using Codes = std::vector<std::string>;
  // The worked lines vary by 23.45, 30 and -0.13 %, so the codes that come back tell which
  // threshold was used.
  const Codes ten = {"4000", "5000"}, all = {"4000", "5000", "6100"}, none = {};
  struct Case {
    std::string threshold;  // the raw query value; absent when "<absent>"
    Codes want;
  };
  // "1e1" and "0x1.4p3" (1.25 x 8) are both 10. "%2010" decodes to " 10", whose leading space
  // makes it unreadable, so 10 is used. "0.13" lets 6100 in, which shows that the rounded
  // percentage is compared: the exact 0.125 would fall short. A negative threshold admits all
  // three lines, while nan compares false with any number and so admits none.
  const std::vector<Case> cases = {
      {"<absent>", ten}, {"", ten},        {"10", ten},    {"1e1", ten},       {"0x1.4p3", ten},
      {"1e400", ten},                                       // beyond the double range
      {"abc", ten},      {"10%25", ten},                    // "10%"
      {"10%", ten},                                         // a bad escape drops the member
      {"%2010", ten},    {"30", {"5000"}}, {"23.45", ten},  // equal qualifies
      {"31", none},      {"0", all},       {"-5", all},    {"0.13", all},      {"-inf", all},
      {"nan", none},     {"NaN", none},    {"inf", none},  {"Infinity", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    std::string path = "/api/v1/variance/alerts?year=2025&period=3&dept=ENG";
    // "<absent>" leaves the parameter out altogether, unlike the empty text, which sends
    // `threshold=` without a value.
    if (c.threshold != "<absent>") path += "&threshold=" + c.threshold;
    const Response r = app->Get(path);
    ASSERT_EQ(r.status, 200) << r.raw;
    // With nothing to report the body is null and not an empty list, so there are no codes to
    // compare.
    if (c.want.empty())
      EXPECT_EQ(r.body, "null\n");
    else
      EXPECT_EQ(GlCodes(r.body), c.want) << r.body;
  }
}

TEST_F(VarianceApi, AlertsWithoutLinesAreNull) {
  // Three ways to have no budget lines: no query at all, a department without budgets in that
  // period, and a year without data.
  for (const char* q : {"", "?year=2025&period=3&dept=SALES", "?year=1999&period=1"}) {
    SCOPED_TRACE(q);
    const Response r = app->Get(std::string("/api/v1/variance/alerts") + q);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "null\n");
  }
}

// Two budgets of 1.7e308 overflow the total budget to +Inf, which JSON cannot carry.
TEST_F(VarianceApi, ReportThatCannotBeEncodedAnswers500) {
  // 2028 is used by no other test here, which matters because the server is shared. Two accounts
  // are needed, as a second budget on the same key would be refused.
  Budget(*app, 2028, 1, 1, 1, "1.7e308");
  Budget(*app, 2028, 1, 1, 2, "1.7e308");
  const Response r = app->Get("/api/v1/variance?year=2028&period=1&dept=ENG");
  // The status can still be 500 because the report is encoded before any of the reply is sent.
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, ErrorBody("encode reply: unsupported value: +Inf"));
  // The lines alone are finite, so their alerts are served.
  const Response a = app->Get("/api/v1/variance/alerts?year=2028&period=1&dept=ENG");
  EXPECT_EQ(a.status, 200) << a.raw;
  // No actuals were sent for 2028, so both lines are a full 100 % under budget and pass the
  // default threshold.
  EXPECT_EQ(GlCodes(a.body), (std::vector<std::string>{"4000", "4100"}));
}

// A table of the wrong shape, found by the server when it starts on the file: the
// repository's text reaches the client unchanged. The budgets are read first, so a broken
// actuals table shows only once the budgets read fine.
TEST(VarianceStoreFailure, RepositoryTextReachesTheClient) {
  struct Case {
    std::string table, error;  // then the column, which depends on the query's text
  };
  // The text before the column's name, in the wording of the store under test. The name itself is
  // checked only for its form.
  const std::vector<Case> cases = {
      {"actuals",
       e2e::ForStore("list actuals: SQL logic error: no such column: ", "list actuals: column ")},
      {"budgets",
       e2e::ForStore("list budgets: SQL logic error: no such column: ", "list budgets: column ")},
  };
  // What follows the column's name, down to the end of the body; with the head it frames the part
  // that may vary.
  const std::string tail = e2e::ForStore(" (1)\"}\n", " does not exist (SQLSTATE 42703)\"}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // This server is run only to create the database with its tables, and it must have exited
    // before one of them is replaced.
    Ledvar first;
    first.Signal(SIGTERM);
    ASSERT_EQ(first.WaitExit(), 0);
    {
      // The inner block closes this client before the second server opens the same database.
      const auto db = first.Store();
      // The new table has nothing but an id, so whichever column the query asks for first is
      // reported as missing.
      ASSERT_EQ(db->Exec("DROP TABLE " + c.table + "; CREATE TABLE " + c.table +
                         " (id INTEGER PRIMARY KEY)"),
                "");
    }
    // Starts on the altered database; the start itself must succeed, and the fault shows only when
    // a request reads the table.
    Ledvar app({.database = first.Database()});
    // The report and the alerts read the same tables, so both must pass on the same text.
    for (const char* path :
         {"/api/v1/variance?year=2025&period=3&dept=ENG", "/api/v1/variance/alerts?threshold=0"}) {
      SCOPED_TRACE(path);
      const Response r = app.Get(path);
      EXPECT_EQ(r.status, 500) << r.raw;
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      const std::string head = "{\"error\":\"" + c.error;
      // An ASSERT, because the subtraction below is meaningful only when both ends are present.
      ASSERT_TRUE(r.body.starts_with(head) && r.body.ends_with(tail)) << r.body;
      const std::string column =
          r.body.substr(head.size(), r.body.size() - head.size() - tail.size());
      // What remains must be one bare name: a space or a quote would mean that other text had
      // slipped into the message.
      EXPECT_TRUE(!column.empty() && column.find_first_of(" \"") == std::string::npos) << column;
    }
  }
}

}  // namespace
