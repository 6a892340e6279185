// Figures in several currencies through the running binary, on either store: every budget
// and actual converted into the reporting currency at its own period's rate before it is
// summed, the sums worked out by hand below; a report that needs a missing rate refused with
// every missing pair listed; rates written one at a time and by import, on record in the
// trail; currency codes that ISO 4217 does not list refused on the client API's writes.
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
using e2e::json_text::Members;

const std::vector<std::string> kJson = {"Content-Type: application/json"};
// The import routes take a JSON array or CSV text. Requests with this header carry CSV, and they
// go through Connect().Request, which takes headers.
const std::vector<std::string> kCsv = {"Content-Type: text/csv"};

// Builds the whole body of a 422 reply, so a test compares it byte for byte, member order and
// final newline included. The id must be the X-Request-Id that the request sent. The rest is
// spliced in raw after request_id, so it has to start with its own comma, as in ,"errors":[...].
// Nothing is escaped here: a detail with quotes in it must come already escaped.
std::string Problem(const std::string& detail, const std::string& id, const std::string& rest) {
  return R"({"type":"urn:ledvar:problem:invalid","title":"The request is invalid","status":422,)"
         R"("detail":")" +
         detail + R"(","request_id":")" + id + "\"" + rest + "}\n";
}

// Budgets (original) and actuals of 2026 in four currencies. The rates into DKK:
// EUR 7.4604 in period 1 and 7.4581 in period 2, USD 6.8912 and JPY 0.04567 in period 1.
constexpr std::string_view kBudgets = R"([
  {"fiscal_year":2026,"fiscal_period":1,"version":"original","dept_code":"SALES","gl_code":"4000","amount":10000,"currency":"DKK"},
  {"fiscal_year":2026,"fiscal_period":1,"version":"original","dept_code":"ENG","gl_code":"4000","amount":1000,"currency":"EUR"},
  {"fiscal_year":2026,"fiscal_period":2,"version":"original","dept_code":"ENG","gl_code":"4000","amount":1000,"currency":"EUR"},
  {"fiscal_year":2026,"fiscal_period":1,"version":"original","dept_code":"ENG","gl_code":"6300","amount":250.75,"currency":"USD"},
  {"fiscal_year":2026,"fiscal_period":1,"version":"original","dept_code":"MKTG","gl_code":"6400","amount":100000,"currency":"JPY"}
])";
// SALES 4000 is budgeted in DKK but booked in EUR, which gives one report line two original
// currencies. The 0.1 EUR of period 2 is worth 0.74581 DKK, a fraction that has to survive until
// the sum is rounded.
constexpr std::string_view kActuals = R"([
  {"fiscal_year":2026,"fiscal_period":1,"dept_code":"SALES","gl_code":"4000","amount":1400,"currency":"EUR"},
  {"fiscal_year":2026,"fiscal_period":1,"dept_code":"ENG","gl_code":"4000","amount":1100,"currency":"EUR"},
  {"fiscal_year":2026,"fiscal_period":2,"dept_code":"ENG","gl_code":"4000","amount":0.1,"currency":"EUR"},
  {"fiscal_year":2026,"fiscal_period":1,"dept_code":"ENG","gl_code":"6300","amount":300.5,"currency":"USD"},
  {"fiscal_year":2026,"fiscal_period":1,"dept_code":"MKTG","gl_code":"6400","amount":98765,"currency":"JPY"}
])";
// Two of them by CSV, and a header that an export of the rates also has.
constexpr std::string_view kRatesCsv =
    "fiscal_year,fiscal_period,currency,rate\r\n"
    "2026,1,EUR,7.4604\r\n"
    "2026,2,EUR,7.4581\r\n";

// One server and store serve the whole suite, so what one test writes the others can see. The
// tests stay apart by their periods: the shared figures are 2026 periods 1 and 2, the missing-rate
// test adds 2026 periods 3 and 4, and the later ones use 2027 to 2030. A new test needs a year of
// its own, and reports on the shared figures must name from=1&to=2.
class Currencies : public ::testing::Test {
 protected:
  // Budgets and actuals are imported before any rate exists, which shows that storing a foreign
  // amount needs no rate. The rates then arrive in each of the three ways a client can write them:
  // a CSV import, a PUT to the rate's own path and a POST to the collection.
  static void SetUpTestSuite() {
    app = std::make_unique<Ledvar>();
    Response r = app->Post("/api/v2/budgets/import", kBudgets);
    ASSERT_EQ(r.status, 201) << r.raw;
    r = app->Post("/api/v2/actuals/import", kActuals);
    ASSERT_EQ(r.status, 201) << r.raw;
    r = app->Connect().Request("POST", "/api/v2/rates/import", kRatesCsv, kCsv);
    ASSERT_EQ(r.status, 201) << r.raw;
    EXPECT_EQ(r.body, "{\"imported\":2,\"created\":2,\"updated\":0}\n");
    // The path names year, period and currency, so the body holds the rate alone. A PUT that
    // creates the rate answers 201, and one that finds it there answers 200.
    r = app->Put("/api/v2/rates/2026/1/USD", R"({"rate":6.8912})");
    ASSERT_EQ(r.status, 201) << r.raw;
    r = app->Post("/api/v2/rates",
                  R"({"fiscal_year":2026,"fiscal_period":1,"currency":"JPY","rate":0.04567})");
    ASSERT_EQ(r.status, 201) << r.raw;
  }
  // Destroys the server object while the test program is still running, rather than during static
  // destruction after main.
  static void TearDownTestSuite() { app.reset(); }

  // Static because googletest makes a new fixture object for each test, while the server has to
  // outlive them all.
  static std::unique_ptr<Ledvar> app;
};
std::unique_ptr<Ledvar> Currencies::app;

// Line by line, each figure at its own period's rate, rounded to the øre only as shown:
//   4000 ENG   budget 1000 x 7.4604 + 1000 x 7.4581 = 14918.5
//              actual 1100 x 7.4604 + 0.1 x 7.4581 = 8206.44 + 0.74581 = 8207.18581 -> 8207.19
//              variance -6711.31, -6711.31 / 14918.5 = -44.986 %
//   4000 SALES budget 10000 DKK; actual 1400 x 7.4604 = 10444.56; 444.56 / 10000 = 4.4456 %
//   6300 ENG   budget 250.75 x 6.8912 = 1727.9684 -> 1727.97
//              actual 300.5 x 6.8912 = 2070.8056 -> 2070.81; 342.84 / 1727.97 = 19.840 %
//   6400 MKTG  budget 100000 x 0.04567 = 4567; actual 98765 x 0.04567 = 4510.59755 -> 4510.6
//              -56.4 / 4567 = -1.2349 %
//   totals     budget 14918.5 + 10000 + 1727.9684 + 4567 = 31213.4684 -> 31213.47
//              actual 8207.18581 + 10444.56 + 2070.8056 + 4510.59755 = 25233.14896 -> 25233.15
//              -5980.32 / 31213.47 = -19.159 %
// The same bytes on both stores.
TEST_F(Currencies, TheVarianceReportConvertsEachFigureAtItsPeriodsRate) {
  const Response r = app->Get("/api/v2/reports/variance?year=2026&from=1&to=2");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(
      r.body,
      R"({"department":"","fiscal_year":2026,"fiscal_period":2,"from_period":1,"to_period":2,)"
      R"("version":"original","currency":"DKK","lines":[)"
      R"({"gl_code":"4000","gl_description":"Subscription Revenue","gl_type":"revenue",)"
      R"("department":"ENG","budget":14918.5,"actual":8207.19,"variance_abs":-6711.31,)"
      R"("variance_pct":-44.99,"status":"unfavourable","currency":"DKK",)"
      R"("original_currencies":["EUR"],"unbudgeted":false,"comments":[]},)"
      R"({"gl_code":"4000","gl_description":"Subscription Revenue","gl_type":"revenue",)"
      R"("department":"SALES","budget":10000,"actual":10444.56,"variance_abs":444.56,)"
      R"("variance_pct":4.45,"status":"favourable","currency":"DKK",)"
      R"("original_currencies":["DKK","EUR"],"unbudgeted":false,"comments":[]},)"
      R"({"gl_code":"6300","gl_description":"Software Subscriptions","gl_type":"opex",)"
      R"("department":"ENG","budget":1727.97,"actual":2070.81,"variance_abs":342.84,)"
      R"("variance_pct":19.84,"status":"unfavourable","currency":"DKK",)"
      R"("original_currencies":["USD"],"unbudgeted":false,"comments":[]},)"
      R"({"gl_code":"6400","gl_description":"Marketing \u0026 Advertising","gl_type":"opex",)"
      R"("department":"MKTG","budget":4567,"actual":4510.6,"variance_abs":-56.4,)"
      R"("variance_pct":-1.23,"status":"favourable","currency":"DKK",)"
      R"("original_currencies":["JPY"],"unbudgeted":false,"comments":[]}],)"
      R"("total_budget":31213.47,"total_actual":25233.15,"total_variance":-5980.32,)"
      R"("total_variance_pct":-19.16,"rates":[)"
      R"({"currency":"EUR","fiscal_year":2026,"fiscal_period":1,"rate":7.4604},)"
      R"({"currency":"EUR","fiscal_year":2026,"fiscal_period":2,"rate":7.4581},)"
      R"({"currency":"JPY","fiscal_year":2026,"fiscal_period":1,"rate":0.04567},)"
      R"({"currency":"USD","fiscal_year":2026,"fiscal_period":1,"rate":6.8912}],)"
      R"("approval":"draft"})"
      "\n");

  // The threshold equals the percentage shown for ENG 6300, and that line is still reported. The
  // size counts without its sign: -44.99 is an alert, while 4.45 and -1.23 stay below the
  // threshold and are left out.
  const Response alerts =
      app->Get("/api/v2/reports/variance/alerts?year=2026&from=1&to=2&threshold=19.84");
  ASSERT_EQ(alerts.status, 200) << alerts.raw;
  EXPECT_EQ(alerts.body,
            R"([{"gl_code":"4000","description":"Subscription Revenue","budget":14918.5,)"
            R"("actual":8207.19,"variance_pct":-44.99,"status":"unfavourable","department":"ENG",)"
            R"("approval":"draft","currency":"DKK","comments":[]},)"
            R"({"gl_code":"6300","description":"Software Subscriptions","budget":1727.97,)"
            R"("actual":2070.81,"variance_pct":19.84,"status":"unfavourable","department":"ENG",)"
            R"("approval":"draft","currency":"DKK","comments":[]}])"
            "\n");
  // v1 keeps adding the stored amounts as they are, whatever their currency.
  const Response v1 = app->Get("/api/v1/variance/range?year=2026&from=1&to=2");
  // 10000 + 1000 + 1000 + 250.75 + 100000 = 112250.75, so DKK, EUR, USD and JPY amounts count
  // alike here.
  EXPECT_EQ(Member(v1.body, "total_budget"), "112250.75");
}

// Revenue 14918.5 + 10000 = 24918.5 against 8207.18581 + 10444.56 = 18651.74581 -> 18651.75;
// operating costs 1727.9684 + 4567 = 6294.9684 -> 6294.97 against 2070.8056 + 4510.59755 =
// 6581.40315 -> 6581.4; the result 18623.5316 -> 18623.53 against 12070.34266 -> 12070.34.
TEST_F(Currencies, ThePnlConvertsTheSameWay) {
  const Response r = app->Get("/api/v2/reports/pnl?year=2026&from=1&to=2");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Cuts out the figures object that follows a section's key. The text "figures": is 10 characters
  // long, so the object starts at f + 10, and the length runs up to and including the first
  // closing brace. This works as long as the object has no nested object and no brace in a text.
  auto figures = [&](const std::string& key) {
    const size_t at = r.body.find("\"key\":\"" + key + "\"");
    const size_t f = r.body.find("\"figures\":", at);
    return r.body.substr(f + 10, r.body.find('}', f) - f - 9);
  };
  // In this report base is the budget and compare the actual, so revenue below its base is
  // unfavourable.
  EXPECT_EQ(figures("revenue"),
            R"({"base":24918.5,"compare":18651.75,"variance":-6266.75,"variance_pct":-25.15,)"
            R"("status":"unfavourable"})");
  // The sign reads the other way for costs: 286.43 above the base is unfavourable.
  EXPECT_EQ(figures("operating_costs"),
            R"({"base":6294.97,"compare":6581.4,"variance":286.43,"variance_pct":4.55,)"
            R"("status":"unfavourable"})");
  // The result is taken from the unrounded sections: 18651.74581 - 6581.40315 = 12070.34266.
  // Subtracting the figures as shown would give 18651.75 - 6581.4 = 12070.35, an øre too much.
  EXPECT_EQ(figures("operating_result"),
            R"({"base":18623.53,"compare":12070.34,"variance":-6553.19,"variance_pct":-35.19,)"
            R"("status":"unfavourable"})");
  EXPECT_EQ(Member(r.body, "currency"), "\"DKK\"");
  EXPECT_NE(r.body.find(R"("gl_code":"4000")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("original_currencies":["DKK","EUR"])"), std::string::npos);
  const Response csv = app->Get("/api/v2/reports/pnl.csv?year=2026&from=1&to=2");
  // The line breaks at both ends pin the whole record, so a longer row with the same figures
  // inside would not match. The three empty cells belong to columns that a section's sum does not
  // fill.
  EXPECT_NE(csv.body.find("\r\nrevenue,,,,24918.5,18651.75,-6266.75,-25.15,unfavourable\r\n"),
            std::string::npos)
      << csv.body;
}

// Figures of period 3 have no rates: every report that needs them refuses, listing every
// pair sorted, until the rates are there; one that does not need them is unaffected.
TEST_F(Currencies, AMissingRateIsListedNeverTakenAsOne) {
  // The import gives GBP before EUR, so the EUR-first list expected below shows that the reply
  // sorts. The period 4 figure is in the reporting currency and must not turn up as missing.
  Response r = app->Post("/api/v2/actuals/import", R"([
    {"fiscal_year":2026,"fiscal_period":3,"dept_code":"SALES","gl_code":"4000","amount":50,"currency":"GBP"},
    {"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"4000","amount":70,"currency":"EUR"},
    {"fiscal_year":2026,"fiscal_period":4,"dept_code":"ENG","gl_code":"6300","amount":70,"currency":"DKK"}
  ])");
  ASSERT_EQ(r.status, 201) << r.raw;
  // One text serves all the targets below, because the request id is the same in each request and
  // the missing pairs do not depend on which report asks.
  const std::string missing = Problem(
      "the report needs 2 exchange rates that are missing (listed in missing_rates); "
      "load them through /api/v2/rates",
      "mr-1",
      R"(,"missing_rates":[{"currency":"EUR","year":2026,"period":3},)"
      R"({"currency":"GBP","year":2026,"period":3}])");
  // Each target takes in period 3, by name or as part of the whole year. The CSV download is among
  // them: it has to refuse with the same problem document and not with a partial file.
  for (const char* target :
       {"/api/v2/reports/variance?year=2026",
        "/api/v2/reports/variance/alerts?year=2026&from=3&to=3", "/api/v2/reports/pnl?year=2026",
        "/api/v2/reports/pnl.csv?year=2026&period=3", "/api/v2/reports/pnl?year=2026&outturn=6"}) {
    SCOPED_TRACE(target);
    r = app->Connect().Request("GET", target, {}, {"X-Request-Id: mr-1"});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    EXPECT_EQ(r.body, missing);
  }
  // The refusal goes by the periods asked for, not by the year: periods 1 and 2 have their rates,
  // and period 4 holds DKK alone.
  EXPECT_EQ(app->Get("/api/v2/reports/variance?year=2026&from=1&to=2").status, 200);
  EXPECT_EQ(app->Get("/api/v2/reports/pnl?year=2026&period=4").status, 200);

  // With one of the two rates loaded the report is still refused. The list shrinks to GBP, and the
  // sentence changes to the singular.
  ASSERT_EQ(app->Put("/api/v2/rates/2026/3/EUR", R"({"rate":7.46})").status, 201);
  r = app->Connect().Request("GET", "/api/v2/reports/variance?year=2026&from=3&to=3", {},
                             {"X-Request-Id: mr-2"});
  EXPECT_EQ(r.body,
            Problem("the report needs 1 exchange rate that is missing (listed in "
                    "missing_rates); load them through /api/v2/rates",
                    "mr-2", R"(,"missing_rates":[{"currency":"GBP","year":2026,"period":3}])"));
  ASSERT_EQ(app->Put("/api/v2/rates/2026/3/GBP", R"({"rate":8.6})").status, 201);
  // 50 x 8.6 = 430 for SALES, 70 x 7.46 = 522.2 for ENG.
  r = app->Get("/api/v2/reports/variance?year=2026&from=3&to=3");
  ASSERT_EQ(r.status, 200) << r.raw;
  // ENG comes before SALES although the import named SALES first: lines of one account are ordered
  // by department.
  EXPECT_EQ(Members(r.body, "actual"), (std::vector<std::string>{"522.2", "430"}));
  EXPECT_EQ(Member(r.body, "total_actual"), "952.2");
}

// One at a time, replaced, by import (all or nothing), listed and exported, every change in
// the trail.
TEST_F(Currencies, RatesAreWrittenListedAndKeptOnRecord) {
  Response r = app->Put("/api/v2/rates/2027/1/SEK", R"({"rate":0.6512})");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.Header("Location"), "/api/v2/rates/2027/1/SEK");
  EXPECT_EQ(Member(r.body, "rate"), "0.6512");
  // The request names no user, and the change is recorded under this name.
  EXPECT_EQ(Member(r.body, "changed_by"), "\"anonymous\"");
  // A trailing zero does not make another rate. The write answers 200 because the rate exists, and
  // it leaves no entry in the trail, as the list of actions further down shows.
  r = app->Put("/api/v2/rates/2027/1/SEK", R"({"rate":0.65120})");
  EXPECT_EQ(r.status, 200) << r.raw;  // the same rate: stored as it was
  // An exponent is read as a number and given back in plain form: 6.6e-1 becomes 0.66.
  r = app->Put("/api/v2/rates/2027/1/SEK", R"({"rate":6.6e-1})");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(Member(r.body, "rate"), "0.66");

  // The two NOK rates are new and SEK of period 1 is already there, hence 2 created and 1 updated.
  const std::string csv_import =
      "fiscal_year,fiscal_period,currency,rate\r\n2027,1,NOK,0.6311\r\n2027,2,NOK,0.6322\r\n"
      "2027,1,SEK,0.655\r\n";
  r = app->Connect().Request("POST", "/api/v2/rates/import", csv_import, kCsv);
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.body, "{\"imported\":3,\"created\":2,\"updated\":1}\n");

  r = app->Get("/api/v2/rates?year=2027");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Rates are listed by period and then by currency: NOK and SEK of period 1, then NOK of period
  // 2.
  EXPECT_EQ(Members(r.body, "currency"),
            (std::vector<std::string>{"\"NOK\"", "\"SEK\"", "\"NOK\""}));
  EXPECT_EQ(Members(r.body, "rate"), (std::vector<std::string>{"0.6311", "0.655", "0.6322"}));
  EXPECT_EQ(Member(r.body, "next_cursor"), "null");
  r = app->Get("/api/v2/rates?year=2027&currency=NOK");
  EXPECT_EQ(Members(r.body, "rate"), (std::vector<std::string>{"0.6311", "0.6322"}));

  // The CSV form imports again as it is, changing nothing.
  const Response csv = app->Get("/api/v2/rates.csv?year=2027");
  ASSERT_EQ(csv.status, 200) << csv.raw;
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  // The export has two columns more than kRatesCsv. The import below has to accept them, although
  // it refuses an unknown column such as source.
  EXPECT_EQ(csv.body.substr(0, csv.body.find("\r\n")),
            "fiscal_year,fiscal_period,currency,rate,changed_by,changed_at");
  // Matched only up to the first digit of changed_at, because the rest of the time differs from
  // run to run.
  EXPECT_NE(csv.body.find("\r\n2027,1,NOK,0.6311,anonymous,2"), std::string::npos) << csv.body;
  // The plain path with an Accept header for CSV must give the same bytes as the .csv path.
  EXPECT_EQ(app->Connect().Request("GET", "/api/v2/rates?year=2027", {}, {"Accept: text/csv"}).body,
            csv.body);
  // Taken just before the import, so that an entry added by rewriting the same rates would show in
  // the comparison below.
  const std::string trail_before = app->Get("/api/v2/audit?entity=rate&limit=1000").body;
  r = app->Connect().Request("POST", "/api/v2/rates/import", csv.body, kCsv);
  ASSERT_EQ(r.status, 201) << r.raw;
  // Updated counts the lines whose rate already existed, even when the value is the same.
  EXPECT_EQ(r.body, "{\"imported\":3,\"created\":0,\"updated\":3}\n");
  // The export includes changed_by and changed_at, so equal bytes mean that these did not move
  // either.
  EXPECT_EQ(app->Get("/api/v2/rates.csv?year=2027").body, csv.body);
  EXPECT_EQ(app->Get("/api/v2/audit?entity=rate&limit=1000").body, trail_before);

  r = app->Get("/api/v2/audit?entity=rate&key=2027-01-SEK");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Five writes touched this rate, but there are three entries: 0.6512 created, 0.66 by the second
  // PUT, 0.655 by the first import. The PUT of 0.65120 and the import of the export changed
  // nothing and are absent.
  EXPECT_EQ(Members(r.body, "action"),
            (std::vector<std::string>{"\"create\"", "\"update\"", "\"import\""}));
  // The import's entry keeps the rate it replaced, 0.66. The pattern ends in a comma because more
  // members follow the rate.
  EXPECT_NE(r.body.find(
                R"("before":{"fiscal_year":2027,"fiscal_period":1,"currency":"SEK","rate":0.66,)"),
            std::string::npos)
      << r.body;
}

// Every problem of every line listed, nothing stored; the reporting currency's own rate is 1.
TEST_F(Currencies, BadRatesAreRefusedAndChangeNothing) {
  // Kept for the comparison at the end of the test, which covers the single writes and both
  // imports at once.
  const std::string before = app->Get("/api/v2/rates").body;
  struct Case {
    std::string method, target, body, errors;
  };
  // The limits are tried from both sides: 0 and -7.46 are not positive, 1e9 is the first value too
  // large, and 1e-10 is positive but becomes 0 once nine decimals are kept. A number in quotes is
  // refused too. The last case has three faults, one of them a member left out, and all three must
  // be reported together.
  const Case cases[] = {
      {"PUT", "/api/v2/rates/2028/1/EUR", R"({"rate":0})",
       R"([{"pointer":"/rate","detail":"must be a positive number below 1000000000, of which nine decimals are kept"}])"},
      {"PUT", "/api/v2/rates/2028/1/EUR", R"({"rate":-7.46,"note":"x"})",
       R"([{"pointer":"/rate","detail":"must be a positive number below 1000000000, of which nine decimals are kept"},)"
       R"({"pointer":"/note","detail":"is not a member of a rate's change"}])"},
      {"PUT", "/api/v2/rates/2028/1/EUR", R"({"rate":"7.46"})",
       R"([{"pointer":"/rate","detail":"must be a positive number below 1000000000, of which nine decimals are kept"}])"},
      {"PUT", "/api/v2/rates/2028/1/EUR", R"({"rate":1e9})",
       R"([{"pointer":"/rate","detail":"must be a positive number below 1000000000, of which nine decimals are kept"}])"},
      {"PUT", "/api/v2/rates/2028/1/EUR", R"({"rate":1e-10})",
       R"([{"pointer":"/rate","detail":"must be a positive number below 1000000000, of which nine decimals are kept"}])"},
      {"PUT", "/api/v2/rates/2028/1/DKK", R"({"rate":7})",
       R"([{"pointer":"/rate","detail":"must be 1: the reporting currency's own rate is 1"}])"},
      {"POST", "/api/v2/rates", R"({"fiscal_year":2028,"fiscal_period":13,"currency":"XAU"})",
       R"([{"pointer":"/fiscal_period","detail":"must be an integer from 1 to 12"},)"
       R"({"pointer":"/currency","detail":"must be a currency code of ISO 4217, such as DKK"},)"
       R"({"pointer":"/rate","detail":"is required"}])"},
  };
  // Each case gets its own request id, so a body can match only the reply to its own request.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const std::string id = "bad-" + std::to_string(++n);
    const Response r = app->Connect().Request(
        c.method, c.target, c.body, {"Content-Type: application/json", "X-Request-Id: " + id});
    EXPECT_EQ(r.status, 422);
    // Each error is one flat object and no detail text contains a brace, so the opening braces
    // count the problems. The last case has three, which gives "the request has 3 problems".
    const size_t problems = std::count(c.errors.begin(), c.errors.end(), '{');
    EXPECT_EQ(r.body,
              Problem(problems == 1 ? "the request has 1 problem"
                                    : "the request has " + std::to_string(problems) + " problems",
                      id, ",\"errors\":" + c.errors));
  }
  // A path that cannot name a rate is answered 404, not 422: period 13, a code in lower case, an
  // unlisted code, a year of two digits. The body is valid, so the path alone decides.
  for (const char* target : {"/api/v2/rates/2028/13/EUR", "/api/v2/rates/2028/1/eur",
                             "/api/v2/rates/2028/1/XXX", "/api/v2/rates/99/1/EUR"}) {
    EXPECT_EQ(app->Put(target, R"({"rate":1})").status, 404) << target;
  }
  // Both faulty parameters are reported in one reply, year first although the query gives currency
  // first.
  const Response list = app->Connect().Request("GET", "/api/v2/rates?currency=EURO&year=1", {},
                                               {"X-Request-Id: bad-list"});
  EXPECT_EQ(list.status, 422);
  EXPECT_EQ(Members(list.body, "parameter"),
            (std::vector<std::string>{"\"year\"", "\"currency\""}));

  Response r = app->Connect().Request(
      "POST", "/api/v2/rates/import",
      "fiscal_year,fiscal_period,currency,rate,source\r\n2028,1,EUR,7.45,x\r\n"
      "2028,0,USD,6.9,\r\n2028,2,ABC,-1,\r\n",
      {"Content-Type: text/csv", "X-Request-Id: bad-import"});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(
      r.body,
      Problem(
          "the import has 4 problems; nothing was stored", "bad-import",
          R"(,"errors":[{"line":1,"column":5,"detail":"\"source\" is not a column of this import"},)"
          R"({"line":3,"column":2,"detail":"fiscal_period: must be an integer from 1 to 12"},)"
          R"({"line":4,"column":3,"detail":"currency: must be a currency code of ISO 4217, such as DKK"},)"
          R"({"line":4,"column":4,"detail":"rate: must be a positive number below 1000000000, of which nine decimals are kept"}])"));
  // In a JSON import the place is a pointer that counts from 0, so /1/rate is the second element.
  // The first element is valid and still must not be stored.
  r = app->Post("/api/v2/rates/import",
                R"([{"fiscal_year":2028,"fiscal_period":1,"currency":"EUR","rate":7.45},)"
                R"({"fiscal_year":2028,"fiscal_period":1,"currency":"DKK","rate":2}])");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(
      r.body.find(
          R"({"pointer":"/1/rate","detail":"must be 1: the reporting currency's own rate is 1"})"),
      std::string::npos)
      << r.body;
  EXPECT_EQ(app->Get("/api/v2/rates").body, before);
}

// A closed period's rate stays as it was closed.
TEST_F(Currencies, AClosedPeriodsRateCannotChange) {
  // The rate has to be written before the close, since afterwards the period takes no change to
  // it.
  ASSERT_EQ(app->Put("/api/v2/rates/2029/5/EUR", R"({"rate":7.45})").status, 201);
  ASSERT_EQ(app->Post("/api/v2/periods/2029/5/close", "").status, 200);
  // A single write to a closed period conflicts with the period's state and answers 409. The
  // import below reports the same cause as a problem of one line, with 422.
  Response r = app->Put("/api/v2/rates/2029/5/EUR", R"({"rate":7.5})");
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_NE(r.body.find("period 2029-05 is closed"), std::string::npos) << r.body;
  // Period 4 is open and its line is valid, but the closed period 5 beside it makes the whole
  // import fail. The list at the end therefore holds 7.45 alone, with no 7.4.
  r = app->Post("/api/v2/rates/import",
                R"([{"fiscal_year":2029,"fiscal_period":4,"currency":"EUR","rate":7.4},)"
                R"({"fiscal_year":2029,"fiscal_period":5,"currency":"EUR","rate":7.5}])");
  EXPECT_EQ(r.status, 422) << r.raw;
  EXPECT_NE(r.body.find(R"({"pointer":"/1/fiscal_period","detail":"period 2029-05 is closed"})"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(Members(app->Get("/api/v2/rates?year=2029").body, "rate"),
            (std::vector<std::string>{"7.45"}));
}

// ISO 4217 decides what a currency is on the client API; v1 stores what it is given.
TEST_F(Currencies, CodesThatIso4217DoesNotListAreRefusedOnV2Only) {
  for (const char* code : {"XXX", "XAU", "ABC"}) {
    SCOPED_TRACE(code);
    const std::string c = code;
    Response r = app->Post("/api/v2/budgets",
                           R"({"fiscal_year":2030,"fiscal_period":1,"version":"original",)"
                           R"("department_id":1,"gl_account_id":1,"amount":1,"currency":")" +
                               c + "\"}");
    EXPECT_EQ(r.status, 422);
    EXPECT_NE(
        r.body.find(
            R"({"pointer":"/currency","detail":"must be a currency code of ISO 4217, such as DKK"})"),
        std::string::npos)
        << r.body;
    r = app->Post("/api/v2/actuals", R"({"fiscal_year":2030,"fiscal_period":1,"dept_code":"ENG",)"
                                     R"("gl_code":"4000","amount":1,"currency":")" +
                                         c + "\"}");
    EXPECT_EQ(r.status, 422);
    r = app->Connect().Request(
        "POST", "/api/v2/budgets/import",
        "fiscal_year,fiscal_period,version,dept_code,gl_code,amount,currency\r\n"
        "2030,1,original,ENG,4000,1," +
            c + "\r\n",
        kCsv);
    EXPECT_EQ(r.status, 422);
    EXPECT_NE(
        r.body.find(
            R"("line":2,"column":7,"detail":"currency: must be a currency code of ISO 4217, such as DKK")"),
        std::string::npos)
        << r.body;
  }
  // Asked before the v1 write that follows, which does store a budget for 2030.
  EXPECT_EQ(app->Get("/api/v2/budgets?year=2030").body, "{\"items\":[],\"next_cursor\":null}\n");
  const Response v1 = app->Post(
      "/api/v1/budgets", R"({"fiscal_year":2030,"fiscal_period":1,"version":"original",)"
                         R"("department_id":1,"gl_account_id":1,"amount":1,"currency":"XXX",)"
                         R"("created_by":"anna"})");
  EXPECT_EQ(v1.status, 201) << v1.raw;
}

// Another reporting currency: its own figures at 1, others at their rates into it, shown to
// its minor unit (none for JPY); an unlisted code stops the start.
TEST(ReportingCurrency, FiguresAreShownInItsMinorUnit) {
  // The reporting currency is set in the environment when the server starts, so this test needs a
  // server of its own and cannot use the suite's.
  Ledvar app(Ledvar::Options{.env = {{"LEDVAR_REPORTING_CURRENCY", "JPY"}}});
  ASSERT_EQ(
      app.Post("/api/v2/budgets/import",
               R"([{"fiscal_year":2026,"fiscal_period":1,"version":"original","dept_code":"ENG",)"
               R"("gl_code":"6300","amount":1000.5,"currency":"JPY"},)"
               R"({"fiscal_year":2026,"fiscal_period":1,"version":"original","dept_code":"SALES",)"
               R"("gl_code":"6300","amount":10.25,"currency":"DKK"}])")
          .status,
      201);
  // DKK is now a foreign currency and needs a rate, while the JPY budget is taken as it is.
  ASSERT_EQ(app.Put("/api/v2/rates/2026/1/DKK", R"({"rate":21.9})").status, 201);
  // 1000.5 JPY is shown as 1000 (half to even); 10.25 x 21.9 = 224.475 as 224; the total
  // 1224.975 as 1225.
  const Response r = app.Get("/api/v2/reports/variance?year=2026&period=1");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Rounding half up would show 1001 for the first line. The total again comes from the unrounded
  // figures: the two lines as shown add up to 1224, not 1225.
  EXPECT_EQ(Members(r.body, "budget"), (std::vector<std::string>{"1000", "224"}));
  EXPECT_EQ(Member(r.body, "total_budget"), "1225");
  EXPECT_EQ(Member(r.body, "currency"), "\"JPY\"");

  // This server is expected to exit during its start, so the harness must not wait for it to
  // listen.
  Ledvar bad(
      Ledvar::Options{.env = {{"LEDVAR_REPORTING_CURRENCY", "XAU"}}, .wait_listening = false});
  EXPECT_EQ(bad.WaitExit(), 1);
  auto lines = bad.LogLines();
  // An assertion and not an expectation, because lines[0] is read next. It also requires that the
  // refusal is the one line logged.
  ASSERT_EQ(lines.size(), 1u) << bad.Out();
  EXPECT_EQ(lines[0].Msg(), "invalid reporting currency");
  // The text names the variable to change and quotes the value it was given.
  EXPECT_EQ(lines[0].Get("error"),
            "LEDVAR_REPORTING_CURRENCY must be a currency code of ISO 4217, not \"XAU\"");
}

}  // namespace
