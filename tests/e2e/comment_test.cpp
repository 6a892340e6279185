// Comments on report lines through the running binary on either store: who may write,
// change and delete one, the input a comment refuses, each change on record, and the
// comments shown on the lines of the client API's variance report and its alerts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"
#include "harness.h"
#include "json_text.h"
#include "keys.h"

namespace {

using e2e::Ledvar;
using e2e::Response;

// Sends requests to a running server and compares the replies with expected statuses and text. The
// two tests on writing and refusing also read the store's tables through a separate client, so a
// refused request that still left a row or an audit entry is caught. Request bodies come from one
// builder that splices raw JSON fragments, which lets a case bend a single member. Within a test
// the requests share one store, so their order matters: later ones address comment 1 by its
// number, or count on what earlier ones stored.
const std::vector<std::string> kJson = {"Content-Type: application/json"};
// PATCH bodies go out under the merge-patch type and POST bodies under plain JSON; the wrong
// pairing would test the media type check instead of the member rules.
const std::vector<std::string> kPatch = {"Content-Type: application/merge-patch+json"};

// The first column of the first row, as text. Neither index is checked, so the query must return a
// row; `SELECT count(*)` does so even on an empty table.
std::string Scalar(e2e::StoreClient& db, const std::string& sql) {
  return db.Query(sql)[0][0];
}

std::string Comment(const std::string& periods, const std::string& text,
                    const std::string& line = R"("department":"ENG","gl_code":"4000")") {
  return R"({"fiscal_year":2026,)" + periods + "," + line + R"(,"text":")" + text + R"("})";
}

using Roles = e2e::WithRoles;

TEST_F(Roles, OnlyTheAuthorOrAnAdminChangesAComment) {
  const auto db = app_.Store();
  EXPECT_EQ(As(reader_, "POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", "x")).status,
            403);
  const Response made =
      As(writer_, "POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", "late invoice"));
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.Header("Location"), "/api/v2/comments/1");
  EXPECT_NE(made.body.find(R"("author":"wes")"), std::string::npos) << made.body;
  // The tag of the comment as created. It matches only until the first successful PATCH, so one
  // case alone can use it.
  const std::string tag(made.Header("ETag"));

  struct Case {
    const e2e::Key* key;
    std::string method, body;
    std::vector<std::string> headers;
    int status;
    std::string holds;
  };
  const std::string others = "comment 1 is wes's: only its author or an admin may change it";
  // The cases run in order against the same comment. The refusals ahead of the author's PATCH must
  // leave it untouched, or `tag` would no longer match there. The admin's PATCH follows without
  // If-Match, which shows the header is optional, and its reply still names wes as author. The
  // last case is refused, so the comment survives for the reads below.
  const Case cases[] = {
      {&reader_, "PATCH", R"({"text":"y"})", kPatch, 403, "forbidden: read-only key"},
      {&other_writer_, "PATCH", R"({"text":"y"})", kPatch, 403, others},
      {&other_writer_, "DELETE", "", {}, 403, others},
      {&writer_,
       "PATCH",
       R"({"text":"y"})",
       {kPatch[0], R"(If-Match: "0000000000000000")"},
       412,
       "comment 1 has changed since its ETag was read"},
      {&writer_,
       "PATCH",
       R"({"text":"a late invoice from March"})",
       {kPatch[0], "If-Match: " + tag},
       200,
       R"("text":"a late invoice from March","author":"wes")"},
      {&admin_, "PATCH", R"({"text":"credited in April"})", kPatch, 200,
       R"("text":"credited in April","author":"wes")"},
      {&writer_, "DELETE", "", {R"(If-Match: "0000000000000000")"}, 412, "has changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // Counted afresh for each case over the whole trail, not just its comment entries: a 200 must
    // add exactly one entry, and a 403 or 412 none of any kind.
    const int64_t entries = std::stoll(Scalar(*db, "SELECT count(*) FROM audit_trail"));
    const Response r = As(*c.key, c.method, "/api/v2/comments/1", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << r.body;
    EXPECT_EQ(std::stoll(Scalar(*db, "SELECT count(*) FROM audit_trail")),
              entries + (c.status == 200 ? 1 : 0));
  }
  const Response now = As(reader_, "GET", "/api/v2/comments/1");
  ASSERT_EQ(now.status, 200) << now.raw;
  EXPECT_EQ(As(reader_, "GET", "/api/v2/comments/1", "",
               {"If-None-Match: " + std::string(now.Header("ETag"))})
                .status,
            304);
  // An admin may delete another's comment; then it is gone.
  EXPECT_EQ(As(admin_, "DELETE", "/api/v2/comments/1").status, 204);
  // Neither request may leave an entry: a second DELETE that was recorded would make the trail
  // below five rows long.
  EXPECT_EQ(As(reader_, "GET", "/api/v2/comments/1").status, 404);
  EXPECT_EQ(As(writer_, "DELETE", "/api/v2/comments/1").status, 404);
  const auto trail = db->Query(
      "SELECT action, actor, before_state, after_state FROM audit_trail WHERE entity = "
      "'comment' ORDER BY seq");
  // One create, two successful PATCHes and one delete make four. It is an ASSERT because the rows
  // are indexed below.
  ASSERT_EQ(trail.size(), 4u);
  // A create has no state before it and a delete none after it; both read back as the text `null`.
  // An update holds both, so row 1 carries the old text and the new one.
  EXPECT_EQ(trail[0][0] + " " + trail[0][1] + " " + trail[0][2], "create wes null");
  EXPECT_NE(trail[1][2].find(R"("text":"late invoice")"), std::string::npos) << trail[1][2];
  EXPECT_NE(trail[1][3].find(R"("text":"a late invoice from March")"), std::string::npos);
  EXPECT_EQ(trail[2][0] + " " + trail[2][1], "update ada");
  EXPECT_EQ(trail[3][0] + " " + trail[3][1] + " " + trail[3][3], "delete ada null");
  EXPECT_NE(trail[3][2].find(R"("text":"credited in April")"), std::string::npos);

  // The setting is the environment variable that points the command at this test's store,
  // whichever kind it is. Its value is quoted because the command passes through sh, and standard
  // error is folded into the output since RunTool captures only standard output.
  const auto [name, value] = app_.Database()->Setting();
  const auto verified = e2e::RunTool("env " + name + "=" + e2e::ShellQuote(value) + " " +
                                     e2e::Binary() + " audit verify 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.out;
}

// A valid comment is stored first, so that the PATCH cases have a comment 1 to be refused on and
// the before-and-after comparison covers an existing row.
TEST(Comments, BadInputIsRefusedWithItsMemberAndNothingIsStored) {
  Ledvar app;
  const auto db = app.Store();
  auto c = app.Connect();
  ASSERT_EQ(
      c.Request("POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", "kept"), kJson).status,
      201);
  std::string long_text;
  for (int i = 0; i < 2001; ++i) long_text += "\xc3\xa6";  // æ: 2001 characters
  struct Case {
    std::string method, target, body;
    int status;
    std::string holds;  // the problem's pointer or parameter, or another text of the reply
  };
  // A body that cannot be read as UTF-8 or JSON gets 400; one that parses but breaks a rule gets
  // 422. The bytes ed a0 80 would encode the surrogate U+D800, which UTF-8 forbids. The unknown
  // department and account are expected in one reply, so checking must not stop at the first
  // problem. An empty `holds` is found in any body, so the `[]` case checks the status alone.
  const Case cases[] = {
      {"POST", "/api/v2/comments", "{}", 422, R"("pointer":"/fiscal_year")"},
      {"POST", "/api/v2/comments", R"({"fiscal_year":2026})", 422, R"("pointer":"/fiscal_period")"},
      {"POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", ""), 422,
       R"("pointer":"/text")"},
      {"POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", R"( \n\t)"), 422,
       "must not be empty"},
      {"POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", R"(ring \u0007)"), 422,
       "must be plain text"},
      {"POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", "\xff\xfe"), 400,
       "the body is not valid UTF-8"},
      {"POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", "\xed\xa0\x80"), 400,
       "the body is not valid UTF-8"},
      {"POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", long_text), 422,
       "must be at most 2000 characters"},
      {"POST", "/api/v2/comments",
       Comment(R"("fiscal_period":3)", "x", R"("department":"NOPE","gl_code":"9999")"), 422,
       R"({"pointer":"/department","detail":"department \"NOPE\" does not exist"},)"
       R"({"pointer":"/gl_code","detail":"GL account \"9999\" does not exist"})"},
      {"POST", "/api/v2/comments", Comment(R"("fiscal_period":3,"from_period":1)", "x"), 422,
       "cannot be given with from_period or to_period"},
      {"POST", "/api/v2/comments", Comment(R"("from_period":1)", "x"), 422,
       R"("pointer":"/to_period")"},
      {"POST", "/api/v2/comments", Comment(R"("from_period":4,"to_period":2)", "x"), 422,
       "must not be before from_period"},
      {"POST", "/api/v2/comments", Comment(R"("fiscal_period":13)", "x"), 422,
       R"("pointer":"/fiscal_period")"},
      {"POST", "/api/v2/comments",
       Comment(R"("fiscal_period":3)", "x",
               R"("department":"ENG","gl_code":"4000","version":"final")"),
       422, R"("pointer":"/version")"},
      {"POST", "/api/v2/comments",
       Comment(R"("fiscal_period":3)", "x", R"("department":"ENG","gl_code":"4000","author":"me")"),
       422, "is read-only"},
      {"POST", "/api/v2/comments",
       Comment(R"("fiscal_period":3)", "x", R"("department":"ENG","gl_code":"4000","colour":1)"),
       422, "is not a member of a comment"},
      {"POST", "/api/v2/comments", "{", 400, "the body is not JSON"},
      {"POST", "/api/v2/comments", "[]", 422, ""},
      {"PATCH", "/api/v2/comments/1", R"({"department":"SALES"})", 422, "is read-only"},
      {"PATCH", "/api/v2/comments/1", R"({"text":""})", 422, R"("pointer":"/text")"},
      {"PATCH", "/api/v2/comments/1", R"({})", 422, R"("pointer":"/text")"},
      {"PATCH", "/api/v2/comments/99", R"({"text":"y"})", 404, "comment 99 does not exist"},
      {"PATCH", "/api/v2/comments/x", R"({"text":"y"})", 404, "does not exist"},
      {"DELETE", "/api/v2/comments/0", "", 404, "does not exist"},
      {"GET", "/api/v2/comments?period=3&from=1", "", 422, R"("parameter":"period")"},
      {"GET", "/api/v2/comments?from=4&to=2", "", 422, R"("parameter":"to")"},
      {"GET", "/api/v2/comments?version=final", "", 422, R"("parameter":"version")"},
      {"GET", "/api/v2/comments?colour=red", "", 422, R"("parameter":"colour")"},
      {"GET", "/api/v2/reports/variance/alerts?year=2026&uncommented=yes", "", 422,
       R"("parameter":"uncommented")"},
  };
  // Reads ids and texts rather than a count, so a refused PATCH that altered the kept comment
  // would show as well as an added row.
  const auto stored = [&] { return db->Query("SELECT id, text FROM report_comments"); };
  const auto was = stored();
  const std::string entries = Scalar(*db, "SELECT count(*) FROM audit_trail");
  for (const Case& k : cases) {
    // The body is cut because the over-long case would put more than 4000 bytes into the trace.
    SCOPED_TRACE(k.method + " " + k.target + " " + k.body.substr(0, 120));
    const Response r = c.Request(k.method, k.target, k.body, k.method == "PATCH" ? kPatch : kJson);
    EXPECT_EQ(r.status, k.status) << r.raw;
    EXPECT_NE(r.body.find(k.holds), std::string::npos) << r.body;
  }
  // The same body would be accepted as JSON, so the content type is the only ground for refusal.
  EXPECT_EQ(c.Request("POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", "x"),
                      {"Content-Type: text/plain"})
                .status,
            415);
  // Has to come before the last POST, which is accepted and adds a row and would break both
  // comparisons.
  EXPECT_EQ(stored(), was);
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM audit_trail"), entries);
  // Exactly at the bound, in characters and not bytes.
  long_text.resize(long_text.size() - 2);
  // One two-byte character fewer leaves 2000 characters in 4000 bytes; a limit counted in bytes
  // would refuse it.
  EXPECT_EQ(c.Request("POST", "/api/v2/comments", Comment(R"("fiscal_period":3)", long_text), kJson)
                .status,
            201);
}

TEST(Comments, TheVarianceReportShowsEachLinesCommentsAndAlertsCanOmitExplainedLines) {
  Ledvar app;
  auto c = app.Connect();
  for (const char* gl : {"1", "8"}) {  // 4000 and 6300
    ASSERT_EQ(c.Request("POST", "/api/v2/budgets",
                        std::string(R"({"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                                    R"("department_id":1,"gl_account_id":)") +
                            gl + R"(,"amount":100,"currency":"DKK"})",
                        kJson)
                  .status,
              201);
  }
  for (const char* gl : {"4000", "6300"}) {
    ASSERT_EQ(c.Request("POST", "/api/v2/actuals",
                        std::string(R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG",)"
                                    R"("gl_code":")") +
                            gl + R"(","amount":150})",
                        kJson)
                  .status,
              201);
  }
  // Taken once the budgets and actuals are in but before any comment, so that comments alone could
  // make the later v1 reply differ.
  const std::string v1_before = c.Get("/api/v1/variance/range?year=2026&from=1&to=3").body;
  const std::string eng_6300 = R"("department":"ENG","gl_code":"6300")";
  // Posted in this order, which is the order the reports must show them in for a line. The
  // forecast comment must stay out of reports that name no version, and the April one leaves the
  // 6300 line without a comment in March.
  const std::string comments[] = {
      Comment(R"("fiscal_period":3)", "<img src=x onerror=alert(1)>"),
      Comment(R"("from_period":1,"to_period":3)", "Q1: price rise"),
      Comment(R"("fiscal_period":3)", "forecast only",
              R"("department":"ENG","gl_code":"4000","version":"forecast_1")"),
      Comment(R"("fiscal_period":4)", "April", eng_6300),
  };
  for (const std::string& body : comments) {
    ASSERT_EQ(c.Request("POST", "/api/v2/comments", body, kJson).status, 201) << body;
  }
  const std::string img = R"(\u003cimg src=x onerror=alert(1)\u003e)";  // as JSON writes it
  // Each line's comments, oldest first: those whose periods lie within the report's.
  const struct {
    std::string query;
    // The texts in the order they occur in the whole body, across lines. A comment on periods 1 to
    // 3 is absent from the report for period 3 alone, as its span is wider than the report's; with
    // from=1 and to=4 it fits, and so does April's.
    std::vector<std::string> texts;
  } reports[] = {
      {"year=2026&period=3", {img}},
      {"year=2026&from=1&to=3", {img, "Q1: price rise"}},
      {"year=2026&period=3&version=forecast_1", {"forecast only"}},
      {"year=2026&from=1&to=4", {img, "Q1: price rise", "April"}},
      {"year=2026&period=2", {}},
  };
  for (const auto& k : reports) {
    SCOPED_TRACE(k.query);
    const Response r = c.Get("/api/v2/reports/variance?" + k.query);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(e2e::json_text::Texts(r.body, "text"), k.texts);
  }
  const Response march = c.Get("/api/v2/reports/variance?year=2026&period=3");
  EXPECT_NE(march.body.find(R"("gl_code":"6300","gl_description":"Software Subscriptions",)"),
            std::string::npos);
  // A line without comments carries an empty array; the member is not left out.
  EXPECT_NE(march.body.find(R"("unbudgeted":false,"comments":[]})"), std::string::npos)
      << march.body;
  // The line of 6300 in March has no comment: alone among the alerts with uncommented=true.
  const Response all = c.Get("/api/v2/reports/variance/alerts?year=2026&period=3");
  EXPECT_EQ(e2e::json_text::Texts(all.body, "gl_code"),
            (std::vector<std::string>{"4000", "4000", "6300"}));  // the comment names its line
  const Response open =
      c.Get("/api/v2/reports/variance/alerts?year=2026&period=3&uncommented=true");
  ASSERT_EQ(open.status, 200) << open.raw;
  // The whole body is compared, so a second alert or a changed member fails. The percentage is
  // (150 - 100) / 100, that is 50.
  EXPECT_EQ(open.body,
            R"([{"gl_code":"6300","description":"Software Subscriptions","budget":100,)"
            R"("actual":150,"variance_pct":50,"status":"unfavourable","department":"ENG",)"
            R"("approval":"draft","currency":"DKK","comments":[]}])"
            "\n");
  // The files carry them in a column of their own, one comment a line of the cell.
  const Response csv = c.Get("/api/v2/reports/variance.csv?year=2026&from=1&to=3");
  ASSERT_EQ(csv.status, 200) << csv.raw;
  EXPECT_NE(csv.body.find(",unbudgeted,comments\r\n"), std::string::npos) << csv.body;
  // The cell is quoted because it holds a line break: a bare \n parts the comments, while \r\n
  // ends the record. Here `<` and `>` stand as typed, unlike in the JSON. The author reads
  // `anonymous` because these comments were posted without a key.
  EXPECT_NE(csv.body.find(",false,\"anonymous: <img src=x onerror=alert(1)>\nanonymous: Q1: "
                          "price rise\"\r\n"),
            std::string::npos)
      << csv.body;
  const Response open_csv =
      c.Get("/api/v2/reports/variance/alerts.csv?year=2026&period=3&uncommented=true");
  ASSERT_EQ(open_csv.status, 200) << open_csv.raw;
  EXPECT_EQ(open_csv.body.find("4000"), std::string::npos) << open_csv.body;
  EXPECT_NE(open_csv.body.find("ENG,6300,"), std::string::npos) << open_csv.body;
  EXPECT_EQ(c.Get("/api/v1/variance/range?year=2026&from=1&to=3").body, v1_before);
  EXPECT_EQ(v1_before.find("comments"), std::string::npos);
}

}  // namespace
