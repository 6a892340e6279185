// The variance report over a range of periods and its alerts, through the running binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Ledvar;
using e2e::Response;
using e2e::json_text::Member;
using e2e::json_text::Objects;

// Takes the quotes off a string value and returns any other value as it stands. Escapes are not
// undone, which is enough for the plain codes read here.
std::string Text(const std::string& object, std::string_view name) {
  const std::string v = Member(object, name);
  return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
}

// strtod gives 0 for text that is not a number, so null and 0 look alike here. Where the
// difference matters, the tests compare the raw text from Member.
double Number(const std::string& object, std::string_view name) {
  return std::strtod(Member(object, name).c_str(), nullptr);
}

// The seed ids: departments ENG 1, SALES 2, MKTG 3; GL accounts 4000 1, 5000 3, 6300 8.
const std::map<std::string, int> kDeptID = {{"ENG", 1}, {"SALES", 2}, {"MKTG", 3}};
// Budgets are posted by id and actuals by code, so only the budgets need these maps. A code
// missing from them makes at() throw while the suite is set up.
const std::map<std::string, int> kGLID = {{"4000", 1}, {"5000", 3}, {"6300", 8}};

// The amount is text so that it enters the JSON exactly as written, with no formatting of a double
// in between.
struct Figure {
  int period;
  const char* dept;
  const char* gl;
  const char* amount;
};

// 2026 periods 1 to 3, with figures outside the range and of another version that must not
// count. ENG 5000 and MKTG 6300 have actuals and no budget.
const Figure kBudgets[] = {
    {1, "ENG", "4000", "1000"},  {2, "ENG", "4000", "1100"},  {3, "ENG", "4000", "1200"},
    {1, "ENG", "6300", "100.1"}, {2, "ENG", "6300", "100.2"}, {3, "ENG", "6300", "100.3"},
    {1, "SALES", "6300", "200"}, {2, "SALES", "6300", "200"}, {3, "SALES", "6300", "200"},
    {2, "SALES", "4000", "500"}, {4, "ENG", "4000", "9999"},
};
// SALES 6300 has a budget in period 3 but no actual, so its year to date is 180 + 250 = 430
// against 600.
const Figure kActuals[] = {
    {1, "ENG", "4000", "1100.5"}, {2, "ENG", "4000", "900"},    {3, "ENG", "4000", "1300.25"},
    {1, "ENG", "6300", "0.1"},    {2, "ENG", "6300", "0.2"},    {3, "ENG", "6300", "0.3"},
    {1, "SALES", "6300", "180"},  {2, "SALES", "6300", "250"},  {2, "SALES", "4000", "600"},
    {1, "MKTG", "6300", "50"},    {3, "MKTG", "6300", "70.07"}, {2, "ENG", "5000", "30"},
    {4, "ENG", "4000", "9999"},
};

// One server is started and filled once for the whole suite. The tests only send GET requests, so
// they can share it and run in any order; a test that writes would change the sums the others
// expect.
class RangeApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app = std::make_unique<Ledvar>();
    // An ASSERT inside this lambda returns from the lambda only: a refused budget is recorded as a
    // failure and the loop goes on to the next. In the loop over the actuals it ends the whole
    // setup.
    auto budget = [](int period, const std::string& dept, const std::string& gl,
                     const std::string& amount, const std::string& version) {
      const Response r = app->Post(
          "/api/v1/budgets", "{\"fiscal_year\":2026,\"fiscal_period\":" + std::to_string(period) +
                                 ",\"version\":\"" + version +
                                 "\",\"department_id\":" + std::to_string(kDeptID.at(dept)) +
                                 ",\"gl_account_id\":" + std::to_string(kGLID.at(gl)) +
                                 ",\"amount\":" + amount + ",\"currency\":\"DKK\"}");
      ASSERT_EQ(r.status, 201) << r.raw;
    };
    for (const Figure& b : kBudgets) budget(b.period, b.dept, b.gl, b.amount, "original");
    // This has the same period, department and account as an original budget of 100.1, so mixing
    // the versions would show at once in the sums. OneDepartmentByteForByte reads it back by its
    // own version.
    budget(1, "ENG", "6300", "7777", "forecast_1");
    for (const Figure& a : kActuals) {
      const Response r =
          app->Post("/api/v1/actuals/ingest",
                    "{\"fiscal_year\":2026,\"fiscal_period\":" + std::to_string(a.period) +
                        ",\"dept_code\":\"" + a.dept + "\",\"gl_code\":\"" + a.gl +
                        "\",\"amount\":" + a.amount + ",\"currency\":\"DKK\",\"source\":\"t\"}");
      ASSERT_EQ(r.status, 201) << r.raw;
    }
  }
  // The server is released here, when the suite ends, and not left to the destruction of statics
  // at program exit.
  static void TearDownTestSuite() { app.reset(); }
  static std::unique_ptr<Ledvar> app;
};
std::unique_ptr<Ledvar> RangeApi::app;

// Year to date: each budgeted line is its department's period reports added up line by line,
// and each unbudgeted line the actuals that those reports leave out.
TEST_F(RangeApi, YearToDateIsThePeriodReportsAddedUp) {
  const Response range = app->Get("/api/v1/variance/range?year=2026&from=1&to=3");
  ASSERT_EQ(range.status, 200) << range.raw;
  EXPECT_EQ(range.Header("Content-Type"), "application/json");
  // Cutting the text at "lines" drops the report's own opening brace, so the search for objects
  // begins at the array. The other tests do the same.
  const std::vector<std::string> lines = Objects(range.body.substr(range.body.find("\"lines\"")));

  // (GL code, department) -> summed budget and actual, in period order.
  std::map<std::pair<std::string, std::string>, std::pair<double, double>> want;
  for (const auto& [dept, id] : kDeptID) {
    for (int period = 1; period <= 3; ++period) {
      const Response r =
          app->Get("/api/v1/variance?year=2026&period=" + std::to_string(period) + "&dept=" + dept);
      ASSERT_EQ(r.status, 200) << r.raw;
      for (const std::string& l : Objects(r.body.substr(r.body.find("\"lines\"")))) {
        auto& [budget, actual] = want[{Text(l, "gl_code"), dept}];
        // Sums are compared exactly further down, and floating-point addition can depend on the
        // order, so the periods are added from 1 to 3. The first access to a key starts both sums
        // at zero.
        budget += Number(l, "budget");
        actual += Number(l, "actual");
      }
    }
  }
  std::map<std::pair<std::string, std::string>, double> left_out;
  for (const Figure& a : kActuals) {
    // A line counts as budgeted if any of the three periods reported it. What remains is ENG 5000
    // with 30 and MKTG 6300 with 50 + 70.07 = 120.07; the 9999 of period 4 is dropped.
    if (a.period > 3 || want.contains({a.gl, a.dept})) continue;
    left_out[{a.gl, a.dept}] += std::strtod(a.amount, nullptr);
  }
  ASSERT_EQ(left_out.size(), 2u);  // ENG 5000 and MKTG 6300

  std::vector<std::pair<std::string, std::string>> order;
  double total_budget = 0, total_actual = 0;
  for (const std::string& l : lines) {
    const std::pair key{Text(l, "gl_code"), Text(l, "department")};
    order.push_back(key);
    SCOPED_TRACE(l);
    if (Member(l, "unbudgeted") == "true") {
      // The check has to come before the lookup, because operator[] would add the missing key.
      // Each matched key is erased, so a line that appears twice fails here, and one that the
      // range report lacks is still in its map after the loop.
      ASSERT_TRUE(left_out.contains(key));
      EXPECT_EQ(Number(l, "budget"), 0);
      EXPECT_EQ(Number(l, "actual"), left_out[key]);
      // With a budget of 0 there is nothing to take a percentage of, so the member is null and not
      // 0.
      EXPECT_EQ(Member(l, "variance_pct"), "null");
      left_out.erase(key);
    } else {
      ASSERT_EQ(Member(l, "unbudgeted"), "false");
      ASSERT_TRUE(want.contains(key));
      EXPECT_EQ(Number(l, "budget"), want[key].first);
      EXPECT_EQ(Number(l, "actual"), want[key].second);
      want.erase(key);
    }
    // The totals are built from the lines as printed: budgets 3300 + 300.6 + 600 + 500 = 4700.6,
    // and actuals 4481.42, of which 150.07 is unbudgeted.
    total_budget += Number(l, "budget");
    total_actual += Number(l, "actual");
  }
  EXPECT_TRUE(want.empty());
  EXPECT_TRUE(left_out.empty());
  // Ordered by GL code, then department code.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // Unbudgeted spending counts in the totals.
  EXPECT_EQ(Number(range.body, "total_budget"), total_budget);
  EXPECT_EQ(Number(range.body, "total_actual"), total_actual);
  // The head of the report is compared as text, which fixes the member order too. Without a dept
  // parameter the department is empty, and fiscal_period repeats the end of the range.
  EXPECT_EQ(range.body.substr(0, range.body.find("\"lines\"")),
            "{\"department\":\"\",\"fiscal_year\":2026,\"fiscal_period\":3,\"from_period\":1,"
            "\"to_period\":3,\"version\":\"original\",\"currency\":\"DKK\",");
}

TEST_F(RangeApi, OneDepartmentByteForByte) {
  // MKTG has actuals of 50 and 70.07 and no budget, so its report is a single unbudgeted line and
  // even the total percentage is null.
  const Response r = app->Get("/api/v1/variance/range?year=2026&from=1&to=3&dept=MKTG");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body,
            "{\"department\":\"MKTG\",\"fiscal_year\":2026,\"fiscal_period\":3,\"from_period\":1,"
            "\"to_period\":3,\"version\":\"original\",\"currency\":\"DKK\",\"lines\":["
            "{\"gl_code\":\"6300\",\"gl_description\":\"Software Subscriptions\",\"gl_type\":"
            "\"opex\",\"department\":\"MKTG\",\"budget\":0,\"actual\":120.07,\"variance_abs\":"
            "120.07,\"variance_pct\":null,\"status\":\"unfavourable\",\"currency\":\"DKK\","
            "\"unbudgeted\":true}],\"total_budget\":0,\"total_actual\":120.07,\"total_variance\":"
            "120.07,\"total_variance_pct\":null}\n");

  // Another version's budget is not this version's: ENG 6300 in forecast_1 alone.
  const Response f1 =
      app->Get("/api/v1/variance/range?year=2026&from=1&to=1&dept=ENG&version=forecast_1");
  ASSERT_EQ(f1.status, 200) << f1.raw;
  const auto lines = Objects(f1.body.substr(f1.body.find("\"lines\"")));
  // Period 1 has ENG actuals on 4000 and 6300. Only 6300 has a forecast_1 budget, so 4000 turns
  // unbudgeted although the original version budgets it; the actual on 5000 belongs to period 2
  // and stays out.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Text(lines[0], "gl_code"), "4000");
  EXPECT_EQ(Member(lines[0], "unbudgeted"), "true");
  EXPECT_EQ(Text(lines[1], "gl_code"), "6300");
  EXPECT_EQ(Number(lines[1], "budget"), 7777);
  EXPECT_EQ(Member(lines[1], "unbudgeted"), "false");
}

// One period as a range: the period report's lines, with their departments named.
TEST_F(RangeApi, OnePeriodNamesTheDepartments) {
  const Response period = app->Get("/api/v1/variance?year=2026&period=2&dept=SALES");
  const Response range = app->Get("/api/v1/variance/range?year=2026&from=2&to=2&dept=SALES");
  ASSERT_EQ(range.status, 200) << range.raw;
  // Turns a range line into a period line by cutting the two members that only the range has. It
  // relies on department standing right before budget and on unbudgeted being last: the second
  // erase takes the closing brace with it, so one is added back.
  auto strip = [](std::string line) {
    const size_t dept = line.find(",\"department\":");
    line.erase(dept, line.find(",\"budget\"") - dept);
    line.erase(line.find(",\"unbudgeted\""), std::string::npos);
    return line + "}";
  };
  const auto want = Objects(period.body.substr(period.body.find("\"lines\"")));
  const auto got = Objects(range.body.substr(range.body.find("\"lines\"")));
  // The counts can agree because both SALES actuals of period 2, 600 on 4000 and 250 on 6300, have
  // a budget. An unbudgeted line would appear in the range report only.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The department is checked on the untouched line, since strip removes it before the
    // comparison.
    EXPECT_EQ(Text(got[i], "department"), "SALES");
    EXPECT_EQ(strip(got[i]), want[i]);
  }
  // From the first total to the end, the two bodies must be the same bytes.
  EXPECT_EQ(range.body.substr(range.body.find("\"total_budget\"")),
            period.body.substr(period.body.find("\"total_budget\"")));
}

TEST_F(RangeApi, AlertsCarryTheirLinesDepartment) {
  // The threshold applies to the size of the variance, whatever its sign: -99.8 and -28.33 pass 5
  // as 20 does, while the 0.02 of ENG 4000 does not.
  const Response r = app->Get("/api/v1/variance/range/alerts?year=2026&from=1&to=3&threshold=5");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  // The percentage is kept as text, so its rounding is checked as well: -170 on 600 must print as
  // -28.33, and -300 on 300.6 as -99.8 without a trailing zero.
  for (const std::string& a : Objects(r.body))
    got.emplace_back(Text(a, "gl_code"), Text(a, "department"), Member(a, "variance_pct"));
  // ENG 4000: 3300.75 on 3300 (0.02 %); SALES 4000: 600 on 500; ENG 6300: 0.6 on 300.6;
  // SALES 6300: 430 on 600. Unbudgeted lines have no percentage and never alert.
  EXPECT_EQ(got,
            (std::vector<std::tuple<std::string, std::string, std::string>>{
                {"4000", "SALES", "20"}, {"6300", "ENG", "-99.8"}, {"6300", "SALES", "-28.33"}}));

  // The largest deviation is 99.8 percent, so nothing reaches 100, and the empty result is the
  // JSON null, not an empty array.
  const Response none =
      app->Get("/api/v1/variance/range/alerts?year=2026&from=1&to=3&threshold=100");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body, "null\n");
  // The threshold reads as in the period alerts: unreadable gives 10.
  const Response lax = app->Get("/api/v1/variance/range/alerts?year=2026&from=1&to=3&threshold=x");
  const Response ten = app->Get("/api/v1/variance/range/alerts?year=2026&from=1&to=3&threshold=10");
  EXPECT_EQ(lax.body, ten.body);
}

TEST_F(RangeApi, StrictQueryNamesTheMemberAtFault) {
  // The error column holds the message as it appears inside the JSON string, escapes included.
  // Where several members are at fault, the first one is named: with an empty query only the year
  // is reported.
  const struct {
    std::string query, error;
  } cases[] = {
      {"", "year is required"},
      {"from=1&to=3", "year is required"},
      {"year=&from=1&to=3", "year is required"},
      {"year=abc&from=1&to=3", "invalid year: \\\"abc\\\" is not an integer"},
      {"year=2026.0&from=1&to=3", "invalid year: \\\"2026.0\\\" is not an integer"},
      {"year=99999999999999999999&from=1&to=3",
       "invalid year: \\\"99999999999999999999\\\" is not an integer"},
      {"year=2026&to=3", "from is required"},
      {"year=2026&from=1", "to is required"},
      {"year=2026&from=1.5&to=3", "invalid from: \\\"1.5\\\" is not an integer"},
      {"year=2026&from=0&to=3", "invalid from: 0 is not a period from 1 to 12"},
      {"year=2026&from=1&to=13", "invalid to: 13 is not a period from 1 to 12"},
      {"year=2026&from=-1&to=3", "invalid from: -1 is not a period from 1 to 12"},
      {"year=2026&from=3&to=2", "invalid to: 2 is before from 3"},
      {"year=2026&from=%3C1%3E&to=2", "invalid from: \\\"\\u003c1\\u003e\\\" is not an integer"},
  };
  // Both endpoints must refuse the same queries with the same words, so each case runs against
  // both.
  for (const char* path : {"/api/v1/variance/range", "/api/v1/variance/range/alerts"}) {
    for (const auto& c : cases) {
      const Response r = app->Get(std::string(path) + "?" + c.query);
      SCOPED_TRACE(std::string(path) + "?" + c.query);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n");
    }
  }
  // Leading zeros and a plus sign are integers; unknown members are ignored.
  const Response ok = app->Get("/api/v1/variance/range?year=%2B2026&from=01&to=003&x=y");
  // The plus sign is sent as %2B because a bare plus in a query commonly decodes to a space.
  EXPECT_EQ(ok.status, 200) << ok.raw;
}

}  // namespace
