// The P&L through the running binary, on either store: a small fixture whose every subtotal
// is worked out by hand below, departments in a three-level tree, two bases of any kind, the
// year's outturn, the tolerance and a fiscal year that starts in April.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Ledvar;
using e2e::Response;
using e2e::json_text::Member;

const std::vector<std::string> kPatch = {"Content-Type: application/merge-patch+json"};

// The figures object that follows the first `"<name>":"<value>"` at or after `from`.
std::string FiguresAfter(const std::string& body, const std::string& name, const std::string& value,
                         size_t from = 0) {
  const size_t at = body.find("\"" + name + "\":\"" + value + "\"", from);
  if (at == std::string::npos) return "<no " + name + " " + value + ">";
  const size_t f = body.find("\"figures\":", at);
  return body.substr(f + 10, body.find('}', f) - f - 9);
}
std::string Section(const std::string& body, const std::string& key) {
  return FiguresAfter(body, "key", key);
}
std::string Line(const std::string& body, const std::string& gl) {
  return FiguresAfter(body, "gl_code", gl);
}
// A department's part of one line.
std::string LinePart(const std::string& body, const std::string& gl, const std::string& dept) {
  return FiguresAfter(body, "department", dept, body.find("\"gl_code\":\"" + gl + "\""));
}

std::string Figures(const std::string& base, const std::string& compare,
                    const std::string& variance, const std::string& pct,
                    const std::string& status) {
  return "{\"base\":" + base + ",\"compare\":" + compare + ",\"variance\":" + variance +
         ",\"variance_pct\":" + pct + ",\"status\":\"" + status + "\"}";
}

struct Figure {
  int year;
  int period;
  const char* version;  // "actual" for an actual
  const char* dept;
  const char* gl;
  const char* amount;
};

// The tree: ENG > PRODUCT > MKTG, and SALES a root. 7000 is a capex account.
const Figure kFixture[] = {
    {2026, 1, "original", "ENG", "4000", "1000"},
    {2026, 7, "original", "ENG", "4000", "1000"},
    {2026, 1, "original", "PRODUCT", "4000", "500"},
    {2026, 2, "original", "MKTG", "4100", "250.5"},
    {2026, 1, "original", "SALES", "4000", "2000"},
    {2026, 1, "original", "ENG", "5000", "300"},
    {2026, 8, "original", "MKTG", "5000", "100"},
    {2026, 1, "original", "ENG", "6100", "400"},
    {2026, 3, "original", "PRODUCT", "6300", "150.25"},
    {2026, 1, "original", "SALES", "6400", "200"},
    {2026, 1, "original", "ENG", "7000", "5000"},
    {2026, 1, "forecast_1", "ENG", "4000", "1200"},
    {2026, 7, "forecast_1", "ENG", "4000", "950"},
    {2026, 1, "forecast_1", "SALES", "4000", "1900"},
    {2026, 1, "actual", "ENG", "4000", "1100"},
    {2026, 7, "actual", "ENG", "4000", "900"},
    {2026, 1, "actual", "PRODUCT", "4000", "450"},
    {2026, 2, "actual", "MKTG", "4100", "300"},
    {2026, 1, "actual", "SALES", "4000", "2100"},
    {2026, 1, "actual", "ENG", "5000", "320"},
    {2026, 8, "actual", "MKTG", "5000", "90"},
    {2026, 1, "actual", "ENG", "6100", "390"},
    {2026, 3, "actual", "PRODUCT", "6300", "160.25"},
    {2026, 1, "actual", "SALES", "6400", "250"},
    {2026, 1, "actual", "ENG", "7000", "4500"},
    {2025, 1, "actual", "ENG", "4000", "800"},
    {2025, 1, "actual", "SALES", "4000", "2500"},
};

class PnlApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app = std::make_unique<Ledvar>();
    Response r = app->Post("/api/v2/gl-accounts",
                           R"({"code":"7000","description":"Equipment","type":"capex"})");
    ASSERT_EQ(r.status, 201) << r.raw;
    for (const char* d : {"PRODUCT", "MKTG"}) {
      r = app->Connect().Request(
          "PATCH", std::string("/api/v2/departments/") + d,
          std::string(R"({"parent":")") + (d == std::string("PRODUCT") ? "ENG" : "PRODUCT") + "\"}",
          kPatch);
      ASSERT_EQ(r.status, 200) << r.raw;
    }
    std::string budgets = "[", actuals = "[";
    for (const Figure& f : kFixture) {
      const bool actual = f.version == std::string("actual");
      std::string& list = actual ? actuals : budgets;
      if (list.size() > 1) list += ",";
      list += "{\"fiscal_year\":" + std::to_string(f.year) +
              ",\"fiscal_period\":" + std::to_string(f.period) + ",\"dept_code\":\"" + f.dept +
              "\",\"gl_code\":\"" + f.gl + "\",\"amount\":" + f.amount + ",\"currency\":\"DKK\"" +
              (actual ? std::string() : std::string(",\"version\":\"") + f.version + "\"") + "}";
    }
    r = app->Post("/api/v2/budgets/import", budgets + "]");
    ASSERT_EQ(r.status, 201) << r.raw;
    r = app->Post("/api/v2/actuals/import", actuals + "]");
    ASSERT_EQ(r.status, 201) << r.raw;
  }
  static void TearDownTestSuite() { app.reset(); }

  static std::string Body(const std::string& query) {
    const Response r = app->Get("/api/v2/reports/pnl?" + query);
    EXPECT_EQ(r.status, 200) << query << "\n" << r.raw;
    return r.body;
  }

  static std::unique_ptr<Ledvar> app;
};
std::unique_ptr<Ledvar> PnlApi::app;

// The year, every department, the budget against actual. Revenue 4000 is 1000 + 1000 + 500 +
// 2000 against 1100 + 900 + 450 + 2100, 4100 250.5 against 300; costs are positive amounts,
// and the result is revenue less all of them; capex stays out of it.
TEST_F(PnlApi, EveryGroupAndSubtotalOfTheYear) {
  const std::string b = Body("year=2026");
  // 99.5 / 4750.5 = 2.0945 %
  EXPECT_EQ(Section(b, "revenue"), Figures("4750.5", "4850", "99.5", "2.09", "favourable"));
  EXPECT_EQ(Section(b, "cogs"), Figures("400", "410", "10", "2.5", "unfavourable"));
  // 4750.5 - 400 against 4850 - 410; 89.5 / 4350.5 = 2.0572 %
  EXPECT_EQ(Section(b, "gross_margin"), Figures("4350.5", "4440", "89.5", "2.06", "favourable"));
  // 400 + 150.25 + 200 against 390 + 160.25 + 250; 50 / 750.25 = 6.6644 %
  EXPECT_EQ(Section(b, "operating_costs"),
            Figures("750.25", "800.25", "50", "6.66", "unfavourable"));
  // 4350.5 - 750.25 against 4440 - 800.25; 39.5 / 3600.25 = 1.0971 %
  EXPECT_EQ(Section(b, "operating_result"),
            Figures("3600.25", "3639.75", "39.5", "1.1", "favourable"));
  EXPECT_EQ(Section(b, "capex"), Figures("5000", "4500", "-500", "-10", "favourable"));
  EXPECT_EQ(Line(b, "4100"), Figures("250.5", "300", "49.5", "19.76", "favourable"));
  EXPECT_EQ(Member(b, "first_month"), "\"2026-01\"");
  EXPECT_EQ(Member(b, "last_month"), "\"2026-12\"");
  EXPECT_EQ(Member(b, "base"), "\"original\"");
  EXPECT_EQ(Member(b, "compare"), "\"actual\"");

  // The CSV form carries the same figures, row by row.
  const Response csv = app->Get("/api/v2/reports/pnl.csv?year=2026");
  ASSERT_EQ(csv.status, 200) << csv.raw;
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(csv.body.find("\r\noperating_result,,,,3600.25,3639.75,39.5,1.1,favourable\r\n"),
            std::string::npos)
      << csv.body;
  EXPECT_NE(csv.body.find("\r\nrevenue,4100,Professional Services,MKTG,250.5,300,49.5,19.76,"
                          "favourable\r\n"),
            std::string::npos)
      << csv.body;
}

// A node's report is its whole subtree, and each of its children's parts rolls up the
// departments below it: ENG's revenue is ENG's own 2000 / 2000 and PRODUCT's subtree of
// 500 + 250.5 / 450 + 300, which is PRODUCT's 500 / 450 and MKTG's 250.5 / 300.
TEST_F(PnlApi, ANodeRollsUpItsWholeSubtree) {
  const std::string eng = Body("year=2026&dept=ENG&by=child");
  EXPECT_EQ(Section(eng, "revenue"), Figures("2750.5", "2750", "-0.5", "-0.02", "unfavourable"));
  EXPECT_EQ(Section(eng, "operating_costs"), Figures("550.25", "550.25", "0", "0", "on_budget"));
  EXPECT_EQ(Section(eng, "operating_result"),
            Figures("1800.25", "1789.75", "-10.5", "-0.58", "unfavourable"));
  const size_t revenue = eng.find("\"key\":\"revenue\"");
  const size_t children = eng.find("\"children\":", revenue);
  EXPECT_EQ(FiguresAfter(eng, "department", "ENG", children),
            Figures("2000", "2000", "0", "0", "on_budget"));
  EXPECT_EQ(FiguresAfter(eng, "department", "PRODUCT", children),
            Figures("750.5", "750", "-0.5", "-0.07", "unfavourable"));
  // SALES is no part of ENG.
  EXPECT_EQ(LinePart(eng, "4000", "SALES"), "<no department SALES>");

  const struct {
    const char* node;
    std::string revenue;
  } nodes[] = {
      {"PRODUCT", Figures("750.5", "750", "-0.5", "-0.07", "unfavourable")},
      {"MKTG", Figures("250.5", "300", "49.5", "19.76", "favourable")},
      {"SALES", Figures("2000", "2100", "100", "5", "favourable")},
  };
  for (const auto& tc : nodes) {
    EXPECT_EQ(Section(Body("year=2026&dept=" + std::string(tc.node)), "revenue"), tc.revenue)
        << tc.node;
  }

  // The variance report of a node covers its subtree too: ENG 1000 + 1000 + 300 + 400 + 5000,
  // PRODUCT 500 + 150.25, MKTG 250.5 + 100 against 1100 + 900 + 320 + 390 + 4500, 450 +
  // 160.25, 300 + 90. v1's report stays that of the department alone.
  const Response v2 = app->Get("/api/v2/reports/variance?year=2026&dept=ENG");
  ASSERT_EQ(v2.status, 200) << v2.raw;
  EXPECT_EQ(Member(v2.body, "department"), "\"ENG\"");
  EXPECT_EQ(Member(v2.body, "total_budget"), "8700.75");
  EXPECT_EQ(Member(v2.body, "total_actual"), "8210.25");
  // By child: ENG's own lines, and PRODUCT's with MKTG's rolled into them.
  const Response by = app->Get("/api/v2/reports/variance?year=2026&dept=ENG&by=child");
  ASSERT_EQ(by.status, 200) << by.raw;
  EXPECT_EQ(
      e2e::json_text::Texts(by.body, "gl_code"),
      (std::vector<std::string>{"4000", "4000", "4100", "5000", "5000", "6100", "6300", "7000"}));
  EXPECT_EQ(e2e::json_text::Texts(by.body, "department"),
            (std::vector<std::string>{"ENG", "ENG", "PRODUCT", "PRODUCT", "ENG", "PRODUCT", "ENG",
                                      "PRODUCT", "ENG"}));
  EXPECT_EQ(
      e2e::json_text::Members(by.body, "budget"),
      (std::vector<std::string>{"2000", "500", "250.5", "300", "100", "400", "150.25", "5000"}));
  EXPECT_EQ(e2e::json_text::Members(by.body, "status"),
            (std::vector<std::string>{"\"on_budget\"", "\"unfavourable\"", "\"favourable\"",
                                      "\"unfavourable\"", "\"favourable\"", "\"favourable\"",
                                      "\"unfavourable\"", "\"favourable\""}));
  EXPECT_EQ(Member(by.body, "total_budget"), "8700.75");
  const Response v1 = app->Get("/api/v1/variance/range?year=2026&from=1&to=12&dept=ENG");
  ASSERT_EQ(v1.status, 200) << v1.raw;
  EXPECT_EQ(Member(v1.body, "total_budget"), "7700");

  const Response missing = app->Get("/api/v2/reports/pnl?year=2026&dept=NOPE");
  EXPECT_EQ(missing.status, 404) << missing.raw;
  EXPECT_EQ(Member(missing.body, "detail"), "\"department \\\"NOPE\\\" does not exist\"");
}

// A parent that would close a loop, or that does not exist, is refused and changes nothing;
// a department with children cannot be deleted.
TEST_F(PnlApi, TheTreeRefusesCyclesAndMissingParents) {
  const struct {
    const char* dept;
    const char* body;
    const char* detail;
  } cases[] = {
      {"ENG", R"({"parent":"MKTG"})",
       R"(makes a cycle: department \"MKTG\" is below department \"ENG\")"},
      {"ENG", R"({"parent":"ENG"})", "makes a cycle: a department cannot be its own parent"},
      {"SALES", R"({"parent":"NOPE"})", R"(department \"NOPE\" does not exist)"},
  };
  for (const auto& tc : cases) {
    const Response r = app->Connect().Request(
        "PATCH", std::string("/api/v2/departments/") + tc.dept, tc.body, kPatch);
    EXPECT_EQ(r.status, 422) << r.raw;
    EXPECT_NE(r.body.find(std::string(R"("errors":[{"pointer":"/parent","detail":")") + tc.detail +
                          "\"}]"),
              std::string::npos)
        << r.body;
  }
  EXPECT_EQ(Member(app->Get("/api/v2/departments/ENG").body, "parent"), "null");
  EXPECT_EQ(Member(app->Get("/api/v2/departments/MKTG").body, "parent"), "\"PRODUCT\"");
  const Response del = app->Del("/api/v2/departments/PRODUCT");
  EXPECT_EQ(del.status, 409) << del.raw;
  EXPECT_EQ(Member(del.body, "detail"),
            "\"department \\\"PRODUCT\\\" is the parent of other departments\"");
}

// Any two bases, line by line: the latest forecast against the original budget, and this
// year's actuals against last year's, matched by department and GL account.
TEST_F(PnlApi, AnyTwoBasesLineByLine) {
  // Period 1 of 4000: original ENG 1000, PRODUCT 500, SALES 2000; forecast_1 ENG 1200,
  // SALES 1900.
  const std::string f = Body("year=2026&period=1&base=original&compare=forecast_1");
  EXPECT_EQ(Line(f, "4000"), Figures("3500", "3100", "-400", "-11.43", "unfavourable"));
  EXPECT_EQ(LinePart(f, "4000", "ENG"), Figures("1000", "1200", "200", "20", "favourable"));
  EXPECT_EQ(LinePart(f, "4000", "PRODUCT"), Figures("500", "0", "-500", "-100", "unfavourable"));
  EXPECT_EQ(LinePart(f, "4000", "SALES"), Figures("2000", "1900", "-100", "-5", "unfavourable"));

  // 2025's period 1: ENG 800, SALES 2500; 2026's: ENG 1100, PRODUCT 450, SALES 2100.
  const std::string y = Body("year=2026&period=1&base=actual@2025&compare=actual");
  EXPECT_EQ(Member(y, "base"), "\"actual@2025\"");
  EXPECT_EQ(Line(y, "4000"), Figures("3300", "3650", "350", "10.61", "favourable"));
  EXPECT_EQ(LinePart(y, "4000", "ENG"), Figures("800", "1100", "300", "37.5", "favourable"));
  EXPECT_EQ(LinePart(y, "4000", "PRODUCT"), Figures("0", "450", "450", "null", "favourable"));
  EXPECT_EQ(LinePart(y, "4000", "SALES"), Figures("2500", "2100", "-400", "-16", "unfavourable"));
}

// Through P: actuals of 1..P and the latest forecast (forecast_1, the only one) for the
// rest, against the full-year original of 4000, 4500.
TEST_F(PnlApi, OutturnThroughAPeriod) {
  const struct {
    int through;
    std::string line;
    std::string sources;
  } cases[] = {
      // forecast 1200 + 950 + 1900
      {0, Figures("4500", "4050", "-450", "-10", "unfavourable"),
       R"([{"basis":"forecast_1","fiscal_year":2026,"from_period":1,"to_period":12,"first_month":"2026-01","last_month":"2026-12","approval":"draft"}])"},
      // actuals 1100 + 450 + 2100, forecast 950
      {6, Figures("4500", "4600", "100", "2.22", "favourable"),
       R"([{"basis":"actual","fiscal_year":2026,"from_period":1,"to_period":6,"first_month":"2026-01","last_month":"2026-06"},{"basis":"forecast_1","fiscal_year":2026,"from_period":7,"to_period":12,"first_month":"2026-07","last_month":"2026-12","approval":"draft"}])"},
      // every actual
      {12, Figures("4500", "4550", "50", "1.11", "favourable"),
       R"([{"basis":"actual","fiscal_year":2026,"from_period":1,"to_period":12,"first_month":"2026-01","last_month":"2026-12"}])"},
  };
  for (const auto& tc : cases) {
    const std::string b = Body("year=2026&outturn=" + std::to_string(tc.through));
    EXPECT_EQ(Line(b, "4000"), tc.line) << tc.through;
    EXPECT_NE(b.find("\"compare_sources\":" + tc.sources + ","), std::string::npos)
        << tc.through << "\n"
        << b;
    EXPECT_EQ(Member(b, "outturn_through"), std::to_string(tc.through));
  }
  const Response bad = app->Get("/api/v2/reports/pnl?year=2026&outturn=6&period=2");
  EXPECT_EQ(bad.status, 422) << bad.raw;
  EXPECT_NE(bad.body.find(R"({"parameter":"period","detail":"cannot be given with outturn"})"),
            std::string::npos)
      << bad.body;
}

// 6300 in period 3: 150.25 against 160.25, a variance of 10, 6.6556 % of the budget. Within
// the tolerance (inclusive) the line is on budget.
TEST_F(PnlApi, ToleranceAtItsEdges) {
  const struct {
    const char* query;
    const char* status;
  } cases[] = {
      {"", "unfavourable"},
      {"&tolerance_abs=10", "on_budget"},
      {"&tolerance_abs=9.99", "unfavourable"},
      {"&tolerance_pct=6.66", "on_budget"},
      {"&tolerance_pct=6.65", "unfavourable"},
      {"&tolerance_pct=6.65&tolerance_abs=10", "on_budget"},
  };
  for (const auto& tc : cases) {
    const std::string b = Body(std::string("year=2026&period=3") + tc.query);
    EXPECT_EQ(Line(b, "6300"), Figures("150.25", "160.25", "10", "6.66", tc.status)) << tc.query;
  }
  const Response bad = app->Get("/api/v2/reports/pnl?year=2026&tolerance_abs=-1");
  EXPECT_EQ(bad.status, 422) << bad.raw;
}

// With the fiscal year starting in April, period 1 of 2026 is April 2026 and period 12 is
// March 2027; a month outside 1..12 stops the start.
TEST(PnlFiscalYear, StartingInApril) {
  Ledvar app(Ledvar::Options{.env = {{"LEDVAR_FISCAL_YEAR_START", "4"}}});
  const struct {
    const char* query;
    const char* first;
    const char* last;
  } cases[] = {
      {"year=2026", "2026-04", "2027-03"},
      {"year=2026&period=9", "2026-12", "2026-12"},
      {"year=2026&from=10&to=12", "2027-01", "2027-03"},
  };
  for (const auto& tc : cases) {
    const Response r = app.Get(std::string("/api/v2/reports/pnl?") + tc.query);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(Member(r.body, "first_month"), std::string("\"") + tc.first + "\"") << tc.query;
    EXPECT_EQ(Member(r.body, "last_month"), std::string("\"") + tc.last + "\"") << tc.query;
  }

  Ledvar bad(Ledvar::Options{.env = {{"LEDVAR_FISCAL_YEAR_START", "13"}}, .wait_listening = false});
  EXPECT_EQ(bad.WaitExit(), 1);
  EXPECT_NE(bad.Out().find("LEDVAR_FISCAL_YEAR_START must be a month from 1 to 12, not \\\"13\\\""),
            std::string::npos)
      << bad.Out();
}

}  // namespace
