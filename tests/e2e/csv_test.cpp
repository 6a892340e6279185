// The CSV downloads of the variance reports and alerts, read back by a CSV reader and held
// to the JSON replies of the same query.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "csv_records.h"
#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Ledvar;
using e2e::Response;
using e2e::json_text::Member;
using e2e::json_text::Objects;

using e2e::ReadCSV;
using e2e::Records;

// A JSON member as the CSV cell must read: texts unquoted (the fixture's texts need no
// escapes), null empty, numbers and booleans as written.
std::string Cell(const std::string& object, std::string_view name) {
  const std::string v = Member(object, name);
  if (v == "null") return "";
  if (v.size() >= 2 && v.front() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// A text cell as the formula guard writes it.
std::string Guarded(const std::string& text) {
  const bool formula =
      !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string::npos;
  return formula ? "'" + text : text;
}

const std::vector<std::string> kLineColumns = {
    "department", "gl_code",      "gl_description", "gl_type", "budget",
    "actual",     "variance_abs", "variance_pct",   "status",  "currency"};
const std::vector<std::string> kAlertColumns = {
    "department", "gl_code", "description", "budget", "actual", "variance_pct", "status"};

class CsvApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app = std::make_unique<Ledvar>();
    // A department and an account whose texts a spreadsheet would run as formulas. Ids: the
    // department 6, the account 13; ENG is 1, GL 4000 is 1 and 6300 is 8.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/v1/departments", R"j({"code":"=SUM(A1)","name":"=SUM(A1)"})j"},
             {"/api/v1/gl-accounts",
              R"j({"code":"7000","description":"+cmd|' /C calc'!A0","type":"opex"})j"},
             {"/api/v1/budgets", Budget(3, 6, 13, "-1200.5")},
             {"/api/v1/budgets", Budget(3, 1, 1, "1000")},
             {"/api/v1/budgets", Budget(2, 1, 8, "0.1")},
             {"/api/v1/budgets", Budget(3, 1, 8, "0.2")},
             {"/api/v1/actuals/ingest", Actual(3, "=SUM(A1)", "7000", "-1500")},
             {"/api/v1/actuals/ingest", Actual(3, "ENG", "4000", "1234.5")},
             {"/api/v1/actuals/ingest", Actual(2, "ENG", "6300", "0.3")},
             {"/api/v1/actuals/ingest", Actual(1, "ENG", "5000", "1e-7")},  // unbudgeted
         }) {
      const Response r = app->Post(path, body);
      ASSERT_EQ(r.status / 100, 2) << r.raw;
    }
  }
  static void TearDownTestSuite() { app.reset(); }

  static std::string Budget(int period, int dept, int gl, const std::string& amount) {
    return "{\"fiscal_year\":2026,\"fiscal_period\":" + std::to_string(period) +
           ",\"version\":\"original\",\"department_id\":" + std::to_string(dept) +
           ",\"gl_account_id\":" + std::to_string(gl) + ",\"amount\":" + amount +
           ",\"currency\":\"DKK\"}";
  }
  static std::string Actual(int period, const std::string& dept, const std::string& gl,
                            const std::string& amount) {
    return "{\"fiscal_year\":2026,\"fiscal_period\":" + std::to_string(period) +
           ",\"dept_code\":\"" + dept + "\",\"gl_code\":\"" + gl + "\",\"amount\":" + amount +
           ",\"currency\":\"DKK\",\"source\":\"t\"}";
  }

  static std::unique_ptr<Ledvar> app;
};
std::unique_ptr<Ledvar> CsvApi::app;

// Each report download: the header, then each JSON line's figures in the same order and
// shortest form, its department's code, and the totals last.
TEST_F(CsvApi, ReportsEqualTheirJSONReplies) {
  const struct {
    std::string path, query, period_dept;  // period_dept: the department of the period lines
    bool range;
  } cases[] = {
      {"/api/v1/variance", "year=2026&period=3&dept=ENG", "ENG", false},
      {"/api/v1/variance", "year=2026&period=3", "", false},
      {"/api/v1/variance/range", "year=2026&from=1&to=3", "", true},
      {"/api/v1/variance/range", "year=2026&from=1&to=3&dept=%3DSUM%28A1%29", "", true},
      {"/api/v1/variance/range", "year=2027&from=1&to=12", "", true},  // nothing stored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    const Response json = app->Get(c.path + "?" + c.query);
    const Response csv = app->Get(c.path + ".csv?" + c.query);
    ASSERT_EQ(json.status, 200) << json.raw;
    ASSERT_EQ(csv.status, 200) << csv.raw;
    EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
    const Records got = ReadCSV(csv.body);
    const auto lines = json.body.find("\"lines\":null") == std::string::npos
                           ? Objects(json.body.substr(json.body.find("\"lines\"")))
                           : std::vector<std::string>{};
    ASSERT_EQ(got.size(), lines.size() + 2);
    std::vector<std::string> header = kLineColumns;
    if (c.range) header.push_back("unbudgeted");
    EXPECT_EQ(got.front(), header);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::vector<std::string> want;
      for (const std::string& col : header) {
        if (col == "department" && !c.range) {
          // The period report's lines name no department; with dept given it is that one.
          want.push_back(c.period_dept.empty() ? got[i + 1][0] : c.period_dept);
        } else if (col == "department" || col == "gl_description") {
          want.push_back(Guarded(Cell(lines[i], col)));
        } else {
          want.push_back(Cell(lines[i], col));
        }
      }
      EXPECT_EQ(got[i + 1], want);
    }
    std::vector<std::string> totals = {"Total",
                                       "",
                                       "",
                                       "",
                                       Cell(json.body, "total_budget"),
                                       Cell(json.body, "total_actual"),
                                       Cell(json.body, "total_variance"),
                                       Cell(json.body, "total_variance_pct"),
                                       "",
                                       "DKK"};
    if (c.range) totals.push_back("");
    EXPECT_EQ(got.back(), totals);
  }
}

// Every text cell that a spreadsheet would run is guarded; numbers, negative ones too, never.
TEST_F(CsvApi, FormulaGuardOnADepartmentNamedLikeAFormula) {
  const Response r = app->Get("/api/v1/variance.csv?year=2026&period=3");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(r.body.find("\r\n'=SUM(A1),7000,'+cmd|' /C calc'!A0,opex,-1200.5,-1500,-299.5,24.95,"
                        "favourable,DKK\r\n"),
            std::string::npos)
      << r.body;
  // The period alerts name each line's own department, as the range's do.
  const Response alerts = app->Get("/api/v1/variance/alerts.csv?year=2026&period=3");
  ASSERT_EQ(alerts.status, 200) << alerts.raw;
  EXPECT_EQ(
      ReadCSV(alerts.body),
      (Records{kAlertColumns,
               {"ENG", "4000", "Subscription Revenue", "1000", "1234.5", "23.45", "favourable"},
               {"ENG", "6300", "Software Subscriptions", "0.2", "0", "-100", "favourable"},
               {"'=SUM(A1)", "7000", "'+cmd|' /C calc'!A0", "-1200.5", "-1500", "24.95",
                "favourable"}}));
}

TEST_F(CsvApi, AlertsEqualTheirJSONReplies) {
  const Response json =
      app->Get("/api/v1/variance/range/alerts?year=2026&from=1&to=3&threshold=-1");
  const Response csv =
      app->Get("/api/v1/variance/range/alerts.csv?year=2026&from=1&to=3&threshold=-1");
  ASSERT_EQ(csv.status, 200) << csv.raw;
  Records want = {kAlertColumns};
  for (const std::string& a : Objects(json.body)) {
    std::vector<std::string> rec;
    for (const std::string& col : kAlertColumns) {
      const bool text = col == "department" || col == "description";
      rec.push_back(text ? Guarded(Cell(a, col)) : Cell(a, col));
    }
    want.push_back(rec);
  }
  EXPECT_EQ(want.size(), 4u);
  EXPECT_EQ(ReadCSV(csv.body), want);

  const Response none = app->Get("/api/v1/variance/alerts.csv?year=2026&period=3&threshold=101");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body, "department,gl_code,description,budget,actual,variance_pct,status\r\n");
}

TEST_F(CsvApi, FileNameSaysTheSelection) {
  const struct {
    std::string target, name;
  } cases[] = {
      {"/api/v1/variance.csv?year=2026&period=3&dept=ENG", "variance-2026-03-ENG-original.csv"},
      {"/api/v1/variance.csv?year=2026&period=12&version=forecast_1",
       "variance-2026-12-all-forecast_1.csv"},
      {"/api/v1/variance.csv", "variance-0-00-all-original.csv"},
      {"/api/v1/variance/alerts.csv?year=2026&period=3&dept=ENG",
       "variance-alerts-2026-03-ENG-original.csv"},
      {"/api/v1/variance/range.csv?year=2026&from=1&to=3",
       "variance-2026-01-to-03-all-original.csv"},
      {"/api/v1/variance/range/alerts.csv?year=2026&from=4&to=4&dept=SALES",
       "variance-alerts-2026-04-to-04-SALES-original.csv"},
      // Nothing of the query can break out of the quoted name or the header.
      {"/api/v1/variance.csv?year=2026&period=3&dept=a%22b%0D%0AX:%20y/..%5C%C3%A6",
       "variance-2026-03-a_b__X__y_..___-original.csv"},
  };
  for (const auto& c : cases) {
    const Response r = app->Get(c.target);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"" + c.name + "\"")
        << c.target;
  }
}

// The downloads answer failures as their JSON forms do, with the JSON error reply and no
// attachment; HEAD gives the download's header alone.
TEST_F(CsvApi, FailuresAreJSONErrorReplies) {
  const Response bad = app->Get("/api/v1/variance/range.csv?year=2026&from=3&to=2");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Header("Content-Type"), "application/json");
  EXPECT_FALSE(bad.Has("Content-Disposition"));
  EXPECT_EQ(bad.body, "{\"error\":\"invalid to: 2 is before from 3\"}\n");
  const Response missing = app->Get("/api/v1/variance/range/alerts.csv?from=1&to=2");
  EXPECT_EQ(missing.body, "{\"error\":\"year is required\"}\n");

  const Response head = app->Head("/api/v1/variance.csv?year=2026&period=3&dept=ENG");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Disposition"),
            "attachment; filename=\"variance-2026-03-ENG-original.csv\"");
  EXPECT_EQ(head.body, "");
  // The names are literal: another suffix is no route.
  EXPECT_EQ(app->Get("/api/v1/variance.CSV").status, 404);
  EXPECT_EQ(app->Get("/api/v1/variance.json").status, 404);
}

}  // namespace
