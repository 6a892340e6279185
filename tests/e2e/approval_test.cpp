// Budget approvals through the running binary on either store: who may move a version, the
// states it passes through, each move on record, and an approved version that refuses every
// change to its lines on every route while the reports say where it stands.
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

// Sent with every JSON body. The header lists are passed whole to each request, so a request that
// takes one of these names no other header of its own.
const std::vector<std::string> kJson = {"Content-Type: application/json"};
// PATCH requests go out as a JSON merge patch, where a member left out of the body keeps its
// stored value. That is why a body such as {"amount":1} is enough on its own.
const std::vector<std::string> kPatch = {"Content-Type: application/merge-patch+json"};

// Takes the first column of the first row without checking that there is one, so it suits only
// queries that always give a row, such as SELECT count(*). The value comes back as text, which is
// why callers compare it with std::to_string or with another Scalar.
std::string Scalar(e2e::StoreClient& db, const std::string& sql) {
  return db.Query(sql)[0][0];
}

// The year is fixed at 2026, so the approval state of 2026 decides whether a line built here may
// be stored. The version is pasted in without JSON escaping and must hold no quotes or
// backslashes. BudgetBody(3, "original", 100) gives period 3, version original and amount 100 for
// department 1 and account 1.
std::string BudgetBody(int period, const std::string& version, int amount) {
  return R"({"fiscal_year":2026,"fiscal_period":)" + std::to_string(period) + R"(,"version":")" +
         version + R"(","department_id":1,"gl_account_id":1,"amount":)" + std::to_string(amount) +
         R"(,"currency":"DKK"})";
}

using Roles = e2e::WithRoles;

// Walks one version through its whole cycle, with refusals tried at each state on the way. A
// writer may submit but gets 403 for approve, return and reopen, which take the admin key; the
// reader may not even submit.
TEST_F(Roles, AVersionMovesDraftSubmittedApprovedByTheRightKeys) {
  // One request and its expected answer. The holds text is searched for anywhere in the body, so a
  // row pins only the part it is about.
  struct Case {
    const e2e::Key* key;
    std::string step, body;
    int status;
    std::string holds;
  };
  const std::string at = "/api/v2/approvals/2026/original/";
  // Order matters: the rows share one version, and each starts from the state the last 200 left
  // behind. After the first submit succeeds, for example, the second gets 409, and after a return
  // the version is a draft that can be submitted again. A row added or moved in the middle changes
  // what the later ones should expect. The writer's approve on a draft gets 403 and not 409, so
  // the key is judged before the state.
  const Case cases[] = {
      {&reader_, "submit", "", 403, "forbidden: read-only key"},
      {&writer_, "approve", "", 403, "forbidden: admin key required"},
      {&admin_, "approve", "", 409, "budget 2026 original is not submitted"},
      {&admin_, "reopen", R"({"reason":"x"})", 409, "budget 2026 original is not approved"},
      {&writer_, "submit", R"({"reason":"ready for review"})", 200,
       R"("state":"submitted","reason":"ready for review","changed_by":"wes")"},
      {&writer_, "submit", "", 409, "budget 2026 original is submitted already"},
      {&admin_, "return", "{}", 422, R"("pointer":"/reason")"},
      {&admin_, "return", R"({"reason":""})", 422, R"("pointer":"/reason")"},
      {&admin_, "return", R"({"reason":"travel too high"})", 200,
       R"("state":"draft","reason":"travel too high","changed_by":"ada")"},
      {&writer_, "submit", "", 200, R"("state":"submitted")"},
      {&writer_, "return", R"({"reason":"x"})", 403, "admin key required"},
      {&admin_, "approve", "", 200, R"("state":"approved","reason":"","changed_by":"ada")"},
      {&admin_, "submit", "", 409, "budget 2026 original is approved already"},
      {&admin_, "return", R"({"reason":"x"})", 409, "budget 2026 original is not submitted"},
      {&writer_, "reopen", R"({"reason":"x"})", 403, "admin key required"},
      {&admin_, "reopen", R"({"reasons":"x"})", 422, R"("pointer":"/reasons")"},
      {
          &admin_,
          "reopen",
          "[1]",
          422,
          "",
      },
      {&admin_, "reopen", R"({"reason":"a late invoice"})", 200,
       R"("state":"draft","reason":"a late invoice")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + " " + c.body);
    const Response r = As(*c.key, "POST", at + c.step, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // An empty holds is found at position 0 of every body, so the "[1]" row in effect checks the
    // status alone.
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << r.body;
  }
  // Versions and years that name nothing.
  for (const std::string target :
       {"/api/v2/approvals/2026/final/submit", "/api/v2/approvals/2026/Original/submit",
        "/api/v2/approvals/0202/original/submit", "/api/v2/approvals/99999/original/submit",
        "/api/v2/approvals/x/original/submit"}) {
    SCOPED_TRACE(target);
    // Sent with the writer key, which may submit, so the 404 comes from the target and not from
    // the key. The target "Original" shows that version names are matched by case.
    const Response r = As(writer_, "POST", target);
    EXPECT_EQ(r.status, 404) << r.raw;
    EXPECT_NE(r.body.find("does not exist"), std::string::npos) << r.body;
  }
  // By now the last reopen has put original back to draft, and the other three versions have had
  // no successful move. They are listed as drafts all the same, so a version needs no recorded
  // move to have a state.
  const Response year = As(reader_, "GET", "/api/v2/approvals?year=2026");
  ASSERT_EQ(year.status, 200) << year.raw;
  EXPECT_EQ(e2e::json_text::Texts(year.body, "version"),
            (std::vector<std::string>{"original", "forecast_1", "forecast_2", "forecast_3"}));
  EXPECT_EQ(e2e::json_text::Texts(year.body, "state"),
            (std::vector<std::string>{"draft", "draft", "draft", "draft"}));
  // Original is a draft again but still carries the reason and the key holder of its latest move,
  // which sets it apart from a version never moved.
  EXPECT_NE(year.body.find(R"("reason":"a late invoice","changed_by":"ada")"), std::string::npos)
      << year.body;
  for (const std::string query : {"", "?year=nope", "?year=2026&version=original"}) {
    SCOPED_TRACE(query);
    // The year is required and must be a number. The third query has a good year, so its 422 comes
    // from the version parameter, which the listing does not take.
    EXPECT_EQ(As(reader_, "GET", "/api/v2/approvals" + query).status, 422);
  }
}

// Uses its own instance, whose audit trail starts empty: the row count is compared with the number
// of moves from the first step on. No budget line is created for 2027 forecast_2, so the moves do
// not depend on the version having lines.
TEST(Approvals, EachMoveHasOneEntryWithItsStatesAndTheChainHolds) {
  Ledvar app;
  const auto db = app.Store();
  auto c = app.Connect();
  struct Step {
    std::string step, body, action, before, after;
  };
  // Each before must match the after of the step above it. The third step shows this for the
  // reason too: the return left "no" on the draft, so the next submit has it in its before state.
  const Step steps[] = {
      {"submit", "", "submit", R"("state":"draft")", R"("state":"submitted")"},
      {"return", R"({"reason":"no"})", "return", R"("state":"submitted")",
       R"("state":"draft","reason":"no")"},
      {"submit", "", "submit", R"("state":"draft","reason":"no")", R"("state":"submitted")"},
      {"approve", "", "approve", R"("state":"submitted")", R"("state":"approved")"},
      {"reopen", R"({"reason":"late"})", "reopen", R"("state":"approved")",
       R"("state":"draft","reason":"late")"},
  };
  // Counts the accepted moves. It is compared with the number of rows after each step, so a move
  // that wrote two entries or none would fail at that step.
  int64_t seq = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.step);
    ASSERT_EQ(
        c.Request("POST", "/api/v2/approvals/2027/forecast_2/" + s.step, s.body, kJson).status,
        200);
    ++seq;
    const auto rows = db->Query(
        "SELECT seq, action, entity, entity_key, before_state, after_state, actor FROM "
        "audit_trail ORDER BY seq");
    ASSERT_EQ(rows.size(), size_t(seq));
    // The rows are ordered by seq, so the last one belongs to the move just made. Indexes below
    // follow the SELECT list, with last[0] being seq itself.
    const auto& last = rows.back();
    EXPECT_EQ(last[1], s.action);
    EXPECT_EQ(last[2], "approval");
    EXPECT_EQ(last[3], "2027/forecast_2");
    EXPECT_NE(last[4].find(s.before), std::string::npos) << last[4];
    EXPECT_NE(last[5].find(s.after), std::string::npos) << last[5];
    // These requests carry no key, and the trail then names the actor as anonymous.
    EXPECT_EQ(last[6], "anonymous");
  }
  // A refused move leaves nothing.
  ASSERT_EQ(c.Request("POST", "/api/v2/approvals/2027/forecast_2/approve", "", kJson).status, 409);
  // The version was reopened to draft, so the approve above is refused with 409, and the count
  // must still be the five accepted moves.
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM audit_trail"), std::to_string(seq));
  const Response listed = c.Get("/api/v2/audit?entity=approval&key=2027/forecast_2");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(e2e::json_text::Texts(listed.body, "action"),
            (std::vector<std::string>{"submit", "return", "submit", "approve", "reopen"}));

  // The check runs as a second process of the binary, which finds the same store through the
  // environment setting passed here. The value goes through a shell and has to be quoted, and 2>&1
  // folds the error stream into the text compared below.
  const auto [name, value] = app.Database()->Setting();
  const auto verified = e2e::RunTool("env " + name + "=" + e2e::ShellQuote(value) + " " +
                                     e2e::Binary() + " audit verify 2>&1");
  EXPECT_EQ(verified.status, 0);
  // Five is the number of rows in steps; adding a step means changing this text as well.
  EXPECT_EQ(verified.out, "audit: 5 entries verified\n");
}

// Creates one line in each of two versions, approves only original, then tries the changes and
// compares the store with what it held before.
TEST(Approvals, AnApprovedVersionRefusesEveryChangeToItsLinesAndStoresNothing) {
  Ledvar app;
  const auto db = app.Store();
  auto c = app.Connect();
  // Returns the id of the new line as text, ready to be joined to a target path.
  auto create = [&](int period, const std::string& version) {
    const Response r =
        c.Request("POST", "/api/v2/budgets", BudgetBody(period, version, 100), kJson);
    EXPECT_EQ(r.status, 201) << r.raw;
    return e2e::json_text::Member(r.body, "id");
  };
  // Both lines must be created before the approval, since afterwards a create in original would be
  // refused.
  const std::string original = create(3, "original");
  const std::string forecast = create(3, "forecast_1");
  // Submit has to come first, because approving a draft gets 409.
  for (const char* step : {"submit", "approve"}) {
    ASSERT_EQ(
        c.Request("POST", std::string("/api/v2/approvals/2026/original/") + step, "", kJson).status,
        200);
  }
  // Reads the table itself instead of asking the API. The fixed order by id lets two snapshots be
  // compared directly.
  const auto stored = [&] {
    return db->Query("SELECT id, fiscal_period, version, amount, notes FROM budgets ORDER BY id");
  };
  const auto was = stored();
  // Taken after the creates and the two moves, so any growth later on can only come from a change
  // that should have been refused.
  const std::string entries = Scalar(*db, "SELECT count(*) FROM audit_trail");
  const std::string v1 = "{\"error\":\"budget 2026 original is approved\"}\n";
  const std::string line =
      R"({"fiscal_year":2026,"fiscal_period":5,"version":"original","dept_code":"ENG",)"
      R"("gl_code":"5000","amount":9,"currency":"DKK"})";
  // Same period, department and account as the line above, but in a version that is still open. It
  // goes first in the import arrays, so an import that stored lines one by one would leave it
  // behind.
  const std::string other_line =
      R"({"fiscal_year":2026,"fiscal_period":5,"version":"forecast_1","dept_code":"ENG",)"
      R"("gl_code":"5000","amount":9,"currency":"DKK"})";
  struct Case {
    std::string method, target, body;
    std::vector<std::string> headers;
    std::string v1_body;  // exact, for /api/v1; empty for the client API's problem
  };
  const Case cases[] = {
      {"POST", "/api/v1/budgets",
       R"({"fiscal_year":2026,"fiscal_period":4,"version":"original","department_id":1,)"
       R"("gl_account_id":1,"amount":1,"currency":"DKK","created_by":"x"})",
       kJson, v1},
      {"PUT", "/api/v1/budgets/" + original, R"({"amount":1,"notes":"","changed_by":"x"})", kJson,
       v1},
      {"DELETE", "/api/v1/budgets/" + original, "", {}, v1},
      // As a whole: the other version's line is not stored either.
      {"POST", "/api/v1/import/budgets", "[" + other_line + "," + line + "]", kJson, v1},
      {"POST", "/api/v2/budgets", BudgetBody(4, "original", 1), kJson, ""},
      {"PATCH", "/api/v2/budgets/" + original, R"({"amount":1})", kPatch, ""},
      {"PUT", "/api/v2/budgets/" + original, BudgetBody(3, "original", 1), kJson, ""},
      // Moved into the approved version, and out of it.
      {"PATCH", "/api/v2/budgets/" + forecast, R"({"version":"original","fiscal_period":6})",
       kPatch, ""},
      {"PATCH", "/api/v2/budgets/" + original, R"({"version":"forecast_2"})", kPatch, ""},
      {"DELETE", "/api/v2/budgets/" + original, "", {}, ""},
      {"POST", "/api/v2/budgets/import", "[" + other_line + "," + line + "]", kJson, ""},
      {"POST",
       "/api/v2/budgets/import",
       "fiscal_year,fiscal_period,version,dept_code,gl_code,amount,currency\n"
       "2026,7,original,ENG,5000,1,DKK\n",
       {"Content-Type: text/csv"},
       ""},
      {"DELETE", "/api/v2/budgets?year=2026", "", {}, ""},
      {"DELETE", "/api/v2/budgets?year=2026&version=original&period=3", "", {}, ""},
  };
  // Since every case must be refused, the cases do not depend on each other's order, and one
  // snapshot taken before the loop serves them all.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target + " " + k.body);
    const Response r = c.Request(k.method, k.target, k.body, k.headers);
    EXPECT_EQ(r.status, 409) << r.raw;
    if (!k.v1_body.empty()) {
      // The older API's body is compared whole, including its closing newline; for the client API
      // only the detail member is looked for.
      EXPECT_EQ(r.body, k.v1_body);
    } else {
      EXPECT_NE(r.body.find(R"("detail":"budget 2026 original is approved")"), std::string::npos)
          << r.body;
    }
  }
  // Covers the open version too. The delete for the whole of 2026 also takes in the forecast_1
  // line, and that line must survive because the request is refused as a whole.
  EXPECT_EQ(stored(), was);
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM audit_trail"), entries);
  // Another version, and the same version of another year, take changes as before.
  EXPECT_EQ(c.Request("PATCH", "/api/v2/budgets/" + forecast, R"({"amount":5})", kPatch).status,
            200);
  // Approval belongs to a year and version together: original is closed for 2026 but takes a line
  // for 2027.
  const Response next_year =
      c.Request("POST", "/api/v1/budgets",
                R"({"fiscal_year":2027,"fiscal_period":3,"version":"original","department_id":1,)"
                R"("gl_account_id":1,"amount":1,"currency":"DKK","created_by":"x"})",
                kJson);
  EXPECT_EQ(next_year.status, 201) << next_year.raw;
  // Reopened, it takes them again.
  ASSERT_EQ(
      c.Request("POST", "/api/v2/approvals/2026/original/reopen", R"({"reason":"fix"})", kJson)
          .status,
      200);
  // The same kind of PATCH on the same line got 409 while the version was approved, so the reopen
  // is what lets it through.
  EXPECT_EQ(c.Request("PATCH", "/api/v2/budgets/" + original, R"({"amount":7})", kPatch).status,
            200);
}

// Follows one version from draft to approved, reading the client API's reports after each state,
// and checks that the v1 reports do not change with it.
TEST(Approvals, TheReportsOfTheClientApiSayWhereTheirVersionStands) {
  Ledvar app;
  auto c = app.Connect();
  ASSERT_EQ(c.Request("POST", "/api/v2/budgets", BudgetBody(3, "original", 100), kJson).status,
            201);
  // An actual of 150 beside the budget of 100 in period 3 gives the reports figures to set against
  // each other. The alerts check further down expects a row for ENG.
  ASSERT_EQ(c.Post("/api/v1/actuals/ingest",
                   R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"4000",)"
                   R"("amount":150,"currency":"DKK","source":"erp"})")
                .status,
            201);
  // Both v1 bodies are kept while the version is still a draft, so comparing them after the
  // approval shows whether the state leaks into them.
  const std::string v1_before = c.Get("/api/v1/variance/range?year=2026&from=1&to=3").body;
  const std::string v1_alerts_before =
      c.Get("/api/v1/variance/range/alerts?year=2026&from=1&to=3").body;
  // Matches a run of the body's text, so an expected text with several members also pins their
  // order and spacing.
  auto holds = [&](const std::string& target, const std::string& text) {
    SCOPED_TRACE(target);
    const Response r = c.Get(target);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
  };
  holds("/api/v2/reports/variance?year=2026&period=3", R"("approval":"draft")");
  ASSERT_EQ(c.Request("POST", "/api/v2/approvals/2026/original/submit", "", kJson).status, 200);
  // The target names no version, yet the state follows the moves made on original, so that is the
  // version reported by default.
  holds("/api/v2/reports/variance?year=2026&period=3", R"("approval":"submitted")");
  ASSERT_EQ(c.Request("POST", "/api/v2/approvals/2026/original/approve", "", kJson).status, 200);
  holds("/api/v2/reports/variance?year=2026&from=1&to=3", R"("approval":"approved")");
  // Original is approved at this point, and forecast_1 must still say draft: the report gives the
  // state of the version it was asked for.
  holds("/api/v2/reports/variance?year=2026&period=3&version=forecast_1", R"("approval":"draft")");
  holds("/api/v2/reports/variance/alerts?year=2026&period=3",
        R"("department":"ENG","approval":"approved")");
  // The closing brace in the expected text makes approval the last member of the object. The whole
  // year is covered, period 1 to 12, because the query gives no range.
  holds("/api/v2/reports/pnl?year=2026&base=original&compare=actual",
        R"("basis":"original","fiscal_year":2026,"from_period":1,"to_period":12,)"
        R"("first_month":"2026-01","last_month":"2026-12","approval":"approved"})");
  // The contract's reports are as they were.
  EXPECT_EQ(c.Get("/api/v1/variance/range?year=2026&from=1&to=3").body, v1_before);
  EXPECT_EQ(c.Get("/api/v1/variance/range/alerts?year=2026&from=1&to=3").body, v1_alerts_before);
  // The comparisons above would still pass if the v1 body had an approval member whose value never
  // changed, so its absence is checked separately.
  EXPECT_EQ(v1_before.find("approval"), std::string::npos);
}

}  // namespace
