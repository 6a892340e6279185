// The actuals ingest through the running binary.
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

// Pastes msg in without escaping it, so callers pass text that is already escaped for JSON: a
// quote in the message has to arrive as a backslash and a quote. The closing newline is part of
// the reply and counts in the exact comparisons.
std::string ErrorBody(std::string_view msg) {
  return "{\"error\":\"" + std::string(msg) + "\"}\n";
}

// One ingest request. The defaults name a department and account that exist, so a test sets the
// year and just the fields it varies.
struct Figure {
  int64_t year;
  int64_t period = 1;
  std::string dept = "ENG";
  std::string gl = "6300";
  // Text, not a number, because IngestBody writes it without quotes: the test decides how the JSON
  // number is spelt, such as 120.5 or 99.
  std::string amount = "1";
  std::string currency = "DKK";
  std::string source = "erp";
};

// dept and gl are JSON text, escapes allowed.
std::string IngestBody(const Figure& f) {
  return "{\"fiscal_year\":" + std::to_string(f.year) +
         ",\"fiscal_period\":" + std::to_string(f.period) + ",\"dept_code\":\"" + f.dept +
         "\",\"gl_code\":\"" + f.gl + "\",\"amount\":" + f.amount + ",\"currency\":\"" +
         f.currency + "\",\"source\":\"" + f.source + "\"}";
}

// One server and one store serve the whole suite, so rows outlive the test that made them. Each
// test keeps to its own fiscal year (2201, 2202, 2203), which is what makes its row counts
// independent of the others and of their order.
class ActualsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app = std::make_unique<Ledvar>(); }
  static void TearDownTestSuite() { app.reset(); }

  static Response Ingest(const Figure& f) {
    return app->Post("/api/v1/actuals/ingest", IngestBody(f));
  }
  // Counts rows in the store itself rather than through the API, so a reply cannot hide a stray
  // row. The count comes back as text, hence the comparisons with "1" and "0".
  static std::string Stored(int64_t year) {
    const auto db = app->Store();
    return db->Query("SELECT count(*) FROM actuals WHERE fiscal_year=" +
                     std::to_string(year))[0][0];
  }

  static std::unique_ptr<Ledvar> app;
};
std::unique_ptr<Ledvar> ActualsApi::app;

TEST_F(ActualsApi, FirstIngestInsertsAndRepeatReplaces) {
  const Response first =
      Ingest({.year = 2201, .period = 4, .gl = "5000", .amount = "120.5", .currency = "EUR"});
  // Fatal, because the id and the stamp that later checks rest on are read from this reply.
  ASSERT_EQ(first.status, 201) << first.raw;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  // Members are kept as raw JSON text, so the stamp still carries its quotes and both values can
  // be pasted straight into the expected bodies.
  const std::string id = Member(first.body, "id");
  const std::string at = Member(first.body, "ingested_at");
  EXPECT_TRUE(e2e::json_text::IsStamp(at)) << at;
  // gl_code stays empty: the reply names the account by id only.
  EXPECT_EQ(first.body, "{\"id\":" + id +
                            ",\"fiscal_year\":2201,\"fiscal_period\":4,\"department_id\":1,"
                            "\"gl_account_id\":3,\"gl_code\":\"\",\"amount\":120.5,"
                            "\"currency\":\"EUR\",\"source\":\"erp\",\"ingested_at\":" +
                            at + "}\n");

  // The same year, period, department and account: amount, source and currency replaced,
  // id and ingested_at kept.
  const Response again = Ingest({.year = 2201,
                                 .period = 4,
                                 .gl = "5000",
                                 .amount = "99",
                                 .currency = "USD",
                                 .source = "manual"});
  ASSERT_EQ(again.status, 201) << again.raw;
  // Built from the first reply's id and stamp, so a delete followed by a new insert would fail
  // here. A replacement answers 201 just as an insert does.
  EXPECT_EQ(again.body, "{\"id\":" + id +
                            ",\"fiscal_year\":2201,\"fiscal_period\":4,\"department_id\":1,"
                            "\"gl_account_id\":3,\"gl_code\":\"\",\"amount\":99,"
                            "\"currency\":\"USD\",\"source\":\"manual\",\"ingested_at\":" +
                            at + "}\n");
  EXPECT_EQ(Stored(2201), "1");

  // Another period is another figure.
  const Response other = Ingest({.year = 2201, .period = 5, .gl = "5000"});
  ASSERT_EQ(other.status, 201) << other.raw;
  EXPECT_NE(Member(other.body, "id"), id);
  EXPECT_EQ(Stored(2201), "2");
}

TEST_F(ActualsApi, LookupAndStoreFailuresAnswer500) {
  const std::string no_rows = "sql: no rows in result set";
  // The message depends on which store the server runs on. The PostgreSQL text has its quotes
  // escaped already, since ErrorBody does not escape.
  const std::string period_check = e2e::ForStore(
      "upsert actual: constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND 12 "
      "(275)",
      "upsert actual: new row for relation \\\"actuals\\\" violates check constraint "
      "\\\"actuals_fiscal_period_check\\\" (SQLSTATE 23514)");
  struct Case {
    std::string name;
    Figure figure;
    std::string body;  // the whole reply body
  };
  // With both codes unknown the department is reported, so it is looked up first. In the quote and
  // newline case the code is a, a quote, b and a newline; the message quotes it as a\"b\n, and
  // JSON escaping doubles that to a\\\"b\\n.
  const std::vector<Case> cases = {
      {"unknown department",
       {.year = 2202, .dept = "XYZ"},
       "{\"error\":\"department \\\"XYZ\\\" not found: sql: no rows in result set\"}\n"},
      {"both codes unknown",
       {.year = 2202, .dept = "XYZ", .gl = "0000"},
       ErrorBody("department \\\"XYZ\\\" not found: " + no_rows)},
      {"lower case",
       {.year = 2202, .dept = "eng"},
       ErrorBody("department \\\"eng\\\" not found: " + no_rows)},
      {"trailing blank",
       {.year = 2202, .dept = "ENG "},
       ErrorBody("department \\\"ENG \\\" not found: " + no_rows)},
      // The code is quoted with escapes: a quote and a newline inside it.
      {"quote and newline",
       {.year = 2202, .dept = "a\\\"b\\n"},
       ErrorBody("department \\\"a\\\\\\\"b\\\\n\\\" not found: " + no_rows)},
      {"unknown GL account",
       {.year = 2202, .gl = "9999"},
       ErrorBody("GL account \\\"9999\\\" not found: " + no_rows)},
      {"GL code with blank",
       {.year = 2202, .gl = " 6300"},
       ErrorBody("GL account \\\" 6300\\\" not found: " + no_rows)},
      {"period 0", {.year = 2202, .period = 0}, ErrorBody(period_check)},
      {"period 13", {.year = 2202, .period = 13}, ErrorBody(period_check)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = Ingest(c.figure);
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
  // Checked once after the loop: no case may leave a row, including those with valid codes that
  // fail at the store's period check.
  EXPECT_EQ(Stored(2202), "0");
}

TEST_F(ActualsApi, UnreadableBodiesAnswer400) {
  // Well-formed JSON of 1048589 bytes, 13 more than 1 MiB, so its size is the reason it is
  // refused.
  const std::string huge = "{\"source\":\"" + std::string(1 << 20, 's') + "\"}";
  const std::vector<std::string> bodies = {
      "",
      "   ",
      "{\"fiscal_year\":2203,\"dept_code\":\"ENG\",\"gl_code\":\"6300\",\"amount\":\"120\"}",
      "{\"fiscal_year\":\"2203\"}",
      "{\"fiscal_period\":1.5}",
      "{\"dept_code\":7}",
      "{\"amount\":",
      "{'amount':1}",
      huge,
  };
  for (const auto& b : bodies) {
    // Shortened so that a failure on the huge body does not print a megabyte.
    SCOPED_TRACE(b.substr(0, 60));
    const Response r = app->Post("/api/v1/actuals/ingest", b);
    EXPECT_EQ(r.status, 400) << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, ErrorBody("invalid request body"));
  }
  EXPECT_EQ(Stored(2203), "0");
}

}  // namespace
