// The client API (/api/v2) through the running binary, on either store: pages that list each
// record once, edits guarded by entity tags, and every failure status with its exact problem
// body (the same bytes on SQLite and PostgreSQL: the expectations are literal).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "csv_records.h"
#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Ledvar;
using e2e::Response;
using e2e::json_text::Member;
using e2e::json_text::Members;

const std::vector<std::string> kJson = {"Content-Type: application/json"};

std::vector<std::string> With(std::vector<std::string> headers, const std::string& more) {
  headers.push_back(more);
  return headers;
}

std::string Problem(std::string_view type, std::string_view title, int status,
                    std::string_view detail, std::string_view id, std::string_view errors = {}) {
  std::string b = "{\"type\":\"urn:ledvar:problem:" + std::string(type) + "\",\"title\":\"" +
                  std::string(title) + "\",\"status\":" + std::to_string(status) +
                  ",\"detail\":\"" + std::string(detail) + "\",\"request_id\":\"" +
                  std::string(id) + "\"";
  if (!errors.empty()) b.append(",\"errors\":").append(errors);
  return b + "}\n";
}

// Rows of the test's own query, first column only.
std::vector<std::string> Column(e2e::StoreClient& db, std::string_view sql) {
  std::vector<std::string> out;
  for (const auto& row : db.Query(sql)) out.push_back(row[0]);
  return out;
}

// The target of a Link: <...>; rel="next" field, or empty.
std::string NextTarget(const Response& r) {
  const std::string_view link = r.Header("Link");
  if (link.empty()) return {};
  EXPECT_EQ(link.substr(link.size() - 13), ">; rel=\"next\"") << link;
  return std::string(link.substr(1, link.find('>') - 1));
}

// Follows the Link fields from `first` to the last page: the ids of every item, in order.
std::vector<std::string> PageThrough(const Ledvar& app, const std::string& first, int* pages) {
  std::vector<std::string> ids;
  std::string target = first;
  *pages = 0;
  while (!target.empty()) {
    const Response r = app.Get(target);
    EXPECT_EQ(r.status, 200) << target << "\n" << r.raw.substr(0, 600);
    if (r.status != 200) break;
    ++*pages;
    for (auto& id : Members(r.body, "id")) ids.push_back(id);
    target = NextTarget(r);
    // The body's cursor is the one the link carries.
    const std::string cursor = Member(r.body, "next_cursor");
    if (target.empty()) {
      EXPECT_EQ(cursor, "null");
    } else {
      EXPECT_NE(target.find("cursor=" + cursor.substr(1, cursor.size() - 2)), std::string::npos);
    }
  }
  return ids;
}

// 2,500 fixture records in each collection, written by the test's own connection in one
// statement each: the seed departments and GL accounts carry the figures.
void Seed2500(e2e::StoreClient& db) {
  std::string depts = "INSERT INTO departments (code, name) VALUES ";
  std::string gls =
      "INSERT INTO gl_accounts (code, description, type, favour_high, active) VALUES ";
  const char* types[] = {"revenue", "cogs", "opex", "capex", "headcount"};
  for (int i = 1; i <= 2500; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%04d", i);
    if (i > 1) {
      depts.push_back(',');
      gls.push_back(',');
    }
    depts += "('D" + std::string(code) + "','Dept " + code + "')";
    gls += "('G" + std::string(code) + "','GL " + code + "','" + types[i % 5] + "',0,1)";
  }
  ASSERT_EQ(db.Exec(depts), "");
  ASSERT_EQ(db.Exec(gls), "");
  const std::string periods =
      "(SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5 "
      "UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9 UNION ALL "
      "SELECT 10 UNION ALL SELECT 11 UNION ALL SELECT 12) p";
  ASSERT_EQ(
      db.Exec("INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, "
              "gl_account_id, amount, currency, notes, created_by) "
              "SELECT y.n, p.n, v.v, d.id, g.id, 1.5, 'DKK', '', 'fixture' FROM departments d, "
              "gl_accounts g, " +
              periods +
              ", (SELECT 2030 AS n UNION ALL SELECT 2031) y, "
              "(SELECT 'original' AS v UNION ALL SELECT 'forecast_1') v "
              "WHERE d.code NOT LIKE 'D%' AND g.code NOT LIKE 'G%' LIMIT 2500"),
      "");
  ASSERT_EQ(db.Exec("INSERT INTO actuals (fiscal_year, fiscal_period, department_id, "
                    "gl_account_id, amount, currency, source) "
                    "SELECT y.n, p.n, d.id, g.id, 2.5, 'DKK', 'fixture' FROM departments d, "
                    "gl_accounts g, " +
                    periods +
                    ", (SELECT 2030 AS n UNION ALL SELECT 2031 UNION ALL SELECT 2032 UNION ALL "
                    "SELECT 2033 UNION ALL SELECT 2034) y "
                    "WHERE d.code NOT LIKE 'D%' AND g.code NOT LIKE 'G%' LIMIT 2500"),
            "");
}

// Every collection paged through, whole and filtered: each record the store holds (or the
// filter selects) comes exactly once, in the collection's order, across pages that link on.
TEST(ApiV2Pages, EachRecordExactlyOnce) {
  Ledvar app;
  const auto db = app.Store();
  Seed2500(*db);
  struct Case {
    std::string first;  // the first page's target
    std::string expected_ids;
    int pages;
  };
  const Case cases[] = {
      {"/api/v2/departments?limit=1000", "SELECT id FROM departments ORDER BY code", 3},
      {"/api/v2/gl-accounts?limit=1000", "SELECT id FROM gl_accounts ORDER BY code", 3},
      {"/api/v2/gl-accounts?type=capex&limit=90",
       "SELECT id FROM gl_accounts WHERE type = 'capex' ORDER BY code", 6},
      {"/api/v2/budgets?limit=1000", "SELECT id FROM budgets ORDER BY id", 3},
      {"/api/v2/budgets?year=2031&version=forecast_1&type=revenue&limit=7",
       "SELECT b.id FROM budgets b JOIN gl_accounts g ON g.id = b.gl_account_id "
       "WHERE b.fiscal_year = 2031 AND b.version = 'forecast_1' AND g.type = 'revenue' "
       "ORDER BY b.id",
       -1},
      {"/api/v2/actuals?limit=1000", "SELECT id FROM actuals ORDER BY id", 3},
      {"/api/v2/actuals?dept=SALES&from=3&to=4&limit=9",
       "SELECT a.id FROM actuals a JOIN departments d ON d.id = a.department_id "
       "WHERE d.code = 'SALES' AND a.fiscal_period BETWEEN 3 AND 4 ORDER BY a.id",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const std::vector<std::string> want = Column(*db, c.expected_ids);
    ASSERT_GE(want.size(), 10u);
    int pages = 0;
    const std::vector<std::string> got = PageThrough(app, c.first, &pages);
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
    if (c.pages > 0) {
      EXPECT_EQ(pages, c.pages);
    }
  }
  // The default page is 100; more than 1000 is refused, as is a cursor of another collection.
  const Response first = app.Get("/api/v2/budgets");
  EXPECT_EQ(Members(first.body, "id").size(), 100u);
  const Response r =
      app.Connect().Request("GET", "/api/v2/budgets?limit=1001", {}, {"X-Request-Id: page-1"});
  EXPECT_EQ(r.status, 422);
  const std::string dept_cursor =
      Member(app.Get("/api/v2/departments?limit=1").body, "next_cursor");
  const Response wrong = app.Connect().Request(
      "GET", "/api/v2/budgets?cursor=" + dept_cursor.substr(1, dept_cursor.size() - 2), {},
      {"X-Request-Id: page-2"});
  EXPECT_EQ(wrong.body,
            Problem("invalid", "The request is invalid", 422, "the request has 1 problem", "page-2",
                    R"([{"parameter":"cursor","detail":"is not a cursor of this collection"}])"));
  // A position has one cursor: the page's own made longer than any cursor is, or with a bit
  // set past the end of its key, is no cursor at all.
  const std::string next = Member(first.body, "next_cursor");
  const std::string own = next.substr(1, next.size() - 2);
  std::vector<std::string> bad = {own};
  while (bad[0].size() % 4 != 1) bad[0].push_back('A');
  if (own.size() % 4 != 0) {
    // The last character's lowest bit is past the key's last byte.
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string spare = own;
    spare.back() = kAlphabet[kAlphabet.find(spare.back()) ^ 1];
    bad.push_back(spare);
  }
  for (const std::string& cursor : bad) {
    SCOPED_TRACE(cursor);
    const Response refused = app.Connect().Request("GET", "/api/v2/budgets?cursor=" + cursor, {},
                                                   {"X-Request-Id: page-3"});
    EXPECT_EQ(
        refused.body,
        Problem("invalid", "The request is invalid", 422, "the request has 1 problem", "page-3",
                R"([{"parameter":"cursor","detail":"is not a cursor of this collection"}])"));
  }
  EXPECT_EQ(app.Get("/api/v2/budgets?cursor=" + own).status, 200);
}

// One record of each editable kind: read with its tag, 304 on a matching If-None-Match, a
// PATCH of one member that leaves the others, the old tag refused with 412 and the current
// one, a PUT that leaves out a required member refused with 422.
TEST(ApiV2Items, TagsGuardEveryEdit) {
  Ledvar app;
  ASSERT_EQ(app.Connect()
                .Request("POST", "/api/v2/budgets",
                         R"({"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                         R"("department_id":1,"gl_account_id":1,"amount":1000,"currency":"DKK",)"
                         R"("notes":"first","created_by":"ana"})",
                         kJson)
                .status,
            201);
  struct Case {
    std::string item;
    std::string patch;         // changes one member
    std::string before_after;  // that member's text before and after, as "old|new"
    std::string put_missing;   // a whole body but for one required member
    std::string missing;       // that member
  };
  const Case cases[] = {
      {"/api/v2/departments/SALES", R"({"cost_center":"CC-999"})",
       R"("cost_center":"CC-200"|"cost_center":"CC-999")", R"({"cost_center":"X"})", "name"},
      {"/api/v2/gl-accounts/4000", R"({"active":false})", R"("active":true|"active":false)",
       R"({"code":"4000","type":"revenue"})", "description"},
      {"/api/v2/budgets/1", R"({"amount":1250.5})", R"("amount":1000|"amount":1250.5)",
       R"({"fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":1,)"
       R"("gl_account_id":1,"currency":"DKK"})",
       "amount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const Response before = app.Get(c.item);
    ASSERT_EQ(before.status, 200) << before.raw;
    const std::string tag(before.Header("ETag"));
    ASSERT_EQ(tag.size(), 18u) << before.raw;

    const Response same =
        app.Connect().Request("GET", c.item, {}, {"If-None-Match: W/\"x\", " + tag});
    EXPECT_EQ(same.status, 304) << same.raw;
    EXPECT_EQ(same.Header("ETag"), tag);
    EXPECT_EQ(same.body, "");

    const Response patched =
        app.Connect().Request("PATCH", c.item, c.patch,
                              {"Content-Type: application/merge-patch+json", "If-Match: " + tag});
    ASSERT_EQ(patched.status, 200) << patched.raw;
    const size_t bar = c.before_after.find('|');
    std::string expected = before.body;
    const size_t at = expected.find(c.before_after.substr(0, bar));
    ASSERT_NE(at, std::string::npos) << expected;
    expected.replace(at, bar, c.before_after.substr(bar + 1));
    const auto scrub = [](const std::string& b) {
      return e2e::json_text::ScrubStamps(b, {"updated_at"});
    };
    EXPECT_EQ(scrub(patched.body), scrub(expected));
    const std::string new_tag(patched.Header("ETag"));
    EXPECT_NE(new_tag, tag);
    const Response reread = app.Get(c.item);
    EXPECT_EQ(reread.body, patched.body);
    EXPECT_EQ(reread.Header("ETag"), new_tag);

    // The tag read before the change no longer holds, for a change or a delete.
    for (std::string_view method : {"PATCH", "DELETE"}) {
      const Response stale =
          app.Connect().Request(method, c.item, method == "PATCH" ? c.patch : "",
                                With(With(kJson, "If-Match: " + tag), "X-Request-Id: stale-1"));
      EXPECT_EQ(stale.status, 412) << stale.raw;
      EXPECT_EQ(stale.Header("ETag"), new_tag);
      EXPECT_NE(stale.body.find("has changed since its ETag was read"), std::string::npos);
    }
    EXPECT_EQ(app.Get(c.item).body, patched.body);

    const Response put =
        app.Connect().Request("PUT", c.item, c.put_missing, With(kJson, "X-Request-Id: put-1"));
    EXPECT_EQ(put.status, 422) << put.raw;
    EXPECT_EQ(
        put.body,
        Problem("invalid", "The request is invalid", 422, "the request has 1 problem", "put-1",
                "[{\"pointer\":\"/" + c.missing + "\",\"detail\":\"is required\"}]"));
    EXPECT_EQ(app.Get(c.item).body, patched.body);
  }
}

// Creates by POST, a PUT that replaces the whole record, deletes, and the figure that an
// ingest keeps by its key: created once (201), replaced after (200), its currency kept when
// the ingest names none.
TEST(ApiV2Items, CreateReplaceDeleteAndIngest) {
  Ledvar app;
  auto c = app.Connect();
  const Response made =
      c.Request("POST", "/api/v2/departments",
                R"({"code":"OPS","name":"Operations","cost_center":"CC-900"})", kJson);
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.Header("Location"), "/api/v2/departments/OPS");
  EXPECT_EQ(Member(made.body, "active"), "true");
  const Response put = c.Request("PUT", "/api/v2/departments/OPS",
                                 R"({"code":"OPS","name":"Ops","active":false})", kJson);
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(Member(put.body, "name"), "\"Ops\"");
  EXPECT_EQ(Member(put.body, "cost_center"), "\"\"");  // left out of a PUT: its default
  EXPECT_EQ(c.Request("DELETE", "/api/v2/departments/OPS").status, 204);
  EXPECT_EQ(c.Get("/api/v2/departments/OPS").status, 404);

  const std::string figure =
      R"({"fiscal_year":2026,"fiscal_period":4,"dept_code":"SALES","gl_code":"4000",)";
  const Response first =
      c.Request("POST", "/api/v2/actuals", figure + R"("amount":10,"currency":"EUR"})", kJson);
  ASSERT_EQ(first.status, 201) << first.raw;
  const Response again = c.Request("POST", "/api/v2/actuals", figure + R"("amount":12})", kJson);
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(Member(again.body, "id"), Member(first.body, "id"));
  EXPECT_EQ(Member(again.body, "amount"), "12");
  EXPECT_EQ(Member(again.body, "currency"), "\"EUR\"");
  EXPECT_EQ(Member(again.body, "gl_code"), "\"4000\"");
  const std::string item = "/api/v2/actuals/" + Member(first.body, "id");
  EXPECT_EQ(c.Get(item).body, again.body);
  EXPECT_EQ(c.Request("DELETE", item).status, 204);
  EXPECT_EQ(c.Get(item).status, 404);
}

// Every failure status the API answers of its own, provoked by a real request, with its exact
// body. Each request names its id, so the bodies are whole literals.
TEST(ApiV2Problems, EveryStatusWithItsBody) {
  Ledvar app;
  const auto db = app.Store();
  ASSERT_EQ(app.Connect()
                .Request("POST", "/api/v2/budgets",
                         R"({"fiscal_year":2026,"fiscal_period":1,"version":"original",)"
                         R"("department_id":2,"gl_account_id":1,"amount":5,"currency":"DKK"})",
                         kJson)
                .status,
            201);
  const std::string big(size_t{1} << 21, ' ');
  struct Case {
    std::string method, target, body;
    std::vector<std::string> headers;
    int status;
    std::string type, title, detail, errors;
  };
  const std::string invalid = "The request is invalid";
  const std::vector<Case> cases = {
      {"POST", "/api/v2/departments", R"({"code":"X","name":)", kJson, 400, "unreadable",
       "The request cannot be read", "the body is not JSON: unexpected EOF", ""},
      {"GET",
       "/api/v2/budgets/99",
       "",
       {},
       404,
       "not-found",
       "No such resource",
       "budget 99 does not exist",
       ""},
      {"GET",
       "/api/v2/departments/eng",
       "",
       {},
       404,
       "not-found",
       "No such resource",
       R"(department \"eng\" does not exist)",
       ""},
      {"GET",
       "/api/v2/reports/variance?year=2026&dept=eng",
       "",
       {},
       404,
       "not-found",
       "No such resource",
       R"(department \"eng\" does not exist)",
       ""},
      {"GET",
       "/api/v2/budgets?dept=eng",
       "",
       {},
       404,
       "not-found",
       "No such resource",
       R"(department \"eng\" does not exist)",
       ""},
      {"POST", "/api/v2/departments", R"({"code":"SALES","name":"Again"})", kJson, 409, "conflict",
       "The request conflicts with what is stored", R"(department \"SALES\" exists already)", ""},
      {"POST", "/api/v2/budgets",
       R"({"fiscal_year":2026,"fiscal_period":1,"version":"original","department_id":2,)"
       R"("gl_account_id":1,"amount":7,"currency":"DKK"})",
       kJson, 409, "conflict", "The request conflicts with what is stored",
       "a budget of this fiscal year, period, version, department and GL account exists "
       "already",
       ""},
      {"DELETE",
       "/api/v2/departments/SALES",
       "",
       {},
       409,
       "conflict",
       "The request conflicts with what is stored",
       R"(department \"SALES\" is still referred to by budgets or actuals)",
       ""},
      {"DELETE",
       "/api/v2/budgets/1",
       "",
       {"If-Match: \"0000000000000000\""},
       412,
       "precondition-failed",
       "The resource has changed",
       "budget 1 has changed since its ETag was read",
       ""},
      {"POST", "/api/v2/departments", big, kJson, 413, "too-large", "The request is too large",
       "the body is larger than 1 MiB", ""},
      {"POST",
       "/api/v2/departments",
       R"({"code":"A","name":"B"})",
       {"Content-Type: text/plain"},
       415,
       "unsupported-media-type",
       "The body's media type is not accepted",
       "send the body as application/json",
       ""},
      {"POST", "/api/v2/budgets",
       R"({"fiscal_year":-5,"fiscal_period":13,"version":"v9","department_id":1,)"
       R"("gl_account_id":1,"amount":1e300,"currency":"dkk!","notes":7,"note":"typo"})",
       kJson, 422, "invalid", invalid, "the request has 7 problems",
       R"([{"pointer":"/fiscal_year","detail":"must be an integer from 1900 to 9999"},)"
       R"({"pointer":"/fiscal_period","detail":"must be an integer from 1 to 12"},)"
       R"({"pointer":"/version","detail":"must be one of original, forecast_1, forecast_2, forecast_3"},)"
       R"({"pointer":"/amount","detail":"must be a finite number of magnitude at most 1e15"},)"
       R"({"pointer":"/currency","detail":"must be a currency code of ISO 4217, such as DKK"},)"
       R"({"pointer":"/notes","detail":"must be a string"},)"
       R"({"pointer":"/note","detail":"is not a member of a budget"}])"},
      {"POST", "/api/v2/budgets",
       R"({"fiscal_year":2026,"fiscal_period":2,"version":"original","department_id":99,)"
       R"("gl_account_id":98,"amount":1,"currency":"DKK"})",
       kJson, 422, "invalid", invalid, "the request has 2 problems",
       R"([{"pointer":"/department_id","detail":"no department has id 99"},)"
       R"({"pointer":"/gl_account_id","detail":"no GL account has id 98"}])"},
      {"POST", "/api/v2/actuals",
       R"({"fiscal_year":2026,"fiscal_period":2,"dept_code":"eng","gl_code":"4000","amount":1})",
       kJson, 422, "invalid", invalid, "the request has 1 problem",
       R"([{"pointer":"/dept_code","detail":"no department has this code"}])"},
      {"GET",
       "/api/v2/reports/variance?period=2&from=1&yr=2026",
       "",
       {},
       422,
       "invalid",
       invalid,
       "the request has 3 problems",
       R"([{"parameter":"year","detail":"is required"},)"
       R"({"parameter":"period","detail":"cannot be given with from or to"},)"
       R"({"parameter":"yr","detail":"is not a parameter of this resource"}])"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "case-" + std::to_string(++n);
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r =
        app.Connect().Request(c.method, c.target, c.body, With(c.headers, "X-Request-Id: " + id));
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 800);
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    EXPECT_EQ(r.Header("X-Request-Id"), id);
    EXPECT_EQ(r.body, Problem(c.type, c.title, c.status, c.detail, id, c.errors));
  }
  // None of them stored anything.
  EXPECT_EQ(db->Query("SELECT count(*) FROM budgets")[0][0], "1");
  EXPECT_EQ(db->Query("SELECT count(*) FROM actuals")[0][0], "0");
  EXPECT_EQ(db->Query("SELECT count(*) FROM departments")[0][0], "5");
}

// The store's lock held past the wait: 503 with Retry-After, and nothing stored.
TEST(ApiV2Problems, BusyStoreIs503) {
  Ledvar app;
  const auto db = app.Store();
  db->HoldWriteLock();
  const Response r =
      app.Connect().Request("POST", "/api/v2/departments", R"({"code":"OPS","name":"Ops"})",
                            With(kJson, "X-Request-Id: busy-1"));
  db->Release();
  EXPECT_EQ(r.status, 503) << r.raw;
  EXPECT_EQ(r.Header("Retry-After"), "1");
  EXPECT_EQ(r.body, Problem("unavailable", "The service cannot answer now", 503,
                            "the store is busy; retry after a moment", "busy-1"));
  EXPECT_EQ(db->Query("SELECT count(*) FROM departments WHERE code = 'OPS'")[0][0], "0");
}

// A fault of ours (here a table gone from under the server): 500 whose body holds no store
// text, only the request id, which the failure's log line carries with the store's message.
TEST(ApiV2Problems, InternalFaultNamesOnlyTheRequestId) {
  Ledvar app;
  ASSERT_EQ(app.Store()->Exec("DROP TABLE actuals"), "");
  const Response r = app.Connect().Request("GET", "/api/v2/actuals", {}, {"X-Request-Id: fault-1"});
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.body, Problem("internal", "Internal error", 500,
                            "an internal error stopped the request; the service's log names its "
                            "request id",
                            "fault-1"));
  bool logged = false;
  for (const auto& line : app.LogLines()) {
    if (line.Get("request_id") != "fault-1") continue;
    logged = true;
    EXPECT_EQ(line.Level(), "ERROR");
    EXPECT_EQ(line.Msg(), "api request failed");
    EXPECT_EQ(line.Get("status"), "500");
    EXPECT_NE(line.Get("error").value_or("").find("actuals"), std::string::npos) << line.text;
  }
  EXPECT_TRUE(logged);
}

// Every reply carries a request id: the client's when sane, else a fresh one; the log line
// of a write and of a refusal names it.
TEST(ApiV2RequestIds, InReplyAndLog) {
  Ledvar app;
  struct Case {
    std::string sent;
    bool kept;
  };
  const Case cases[] = {
      {"erp-run-7:item.3", true},
      {"", false},
      {"has space", false},
      {std::string(65, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<std::string> h;
    if (!c.sent.empty()) h.push_back("X-Request-Id: " + c.sent);
    const Response r = app.Connect().Request("GET", "/api/v2/departments/SALES", {}, h);
    ASSERT_EQ(r.status, 200);
    const std::string id(r.Header("X-Request-Id"));
    if (c.kept) {
      EXPECT_EQ(id, c.sent);
    } else {
      EXPECT_EQ(id.size(), 32u) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
  }
  const Response write =
      app.Connect().Request("POST", "/api/v2/departments", R"({"code":"OPS","name":"Ops"})",
                            With(kJson, "X-Request-Id: write-1"));
  ASSERT_EQ(write.status, 201);
  const Response refused =
      app.Connect().Request("GET", "/api/v2/budgets/5", {}, {"X-Request-Id: refused-1"});
  ASSERT_EQ(refused.status, 404);
  std::set<std::string> seen;
  for (const auto& line : app.LogLines()) {
    const auto id = line.Get("request_id");
    if (!id) continue;
    seen.insert(*id);
    if (*id == "write-1") {
      EXPECT_EQ(line.Msg(), "api write");
      EXPECT_EQ(line.Get("method"), "POST");
      EXPECT_EQ(line.Get("path"), "/api/v2/departments");
      EXPECT_EQ(line.Get("status"), "201");
    }
    if (*id == "refused-1") {
      EXPECT_EQ(line.Msg(), "api request refused");
      EXPECT_EQ(line.Get("detail"), "budget 5 does not exist");
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"write-1", "refused-1"}));
}

// The report over a period or a range, with the same figures as the range report of
// /api/v1 on the same data; its lines name their department, unbudgeted ones included.
TEST(ApiV2Reports, SameFiguresAsTheRangeReport) {
  Ledvar app;
  auto c = app.Connect();
  for (const std::string body : {
           R"({"fiscal_year":2026,"fiscal_period":2,"version":"original","department_id":2,)"
           R"("gl_account_id":1,"amount":100,"currency":"DKK"})",
           R"({"fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":3,)"
           R"("gl_account_id":5,"amount":40,"currency":"DKK"})",
       }) {
    ASSERT_EQ(c.Request("POST", "/api/v2/budgets", body, kJson).status, 201);
  }
  for (
      const std::string body : {
          R"({"fiscal_year":2026,"fiscal_period":2,"dept_code":"SALES","gl_code":"4000","amount":130})",
          R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6300","amount":9})",
      }) {
    ASSERT_EQ(c.Request("POST", "/api/v2/actuals", body, kJson).status, 201);
  }
  struct Case {
    std::string v2, v1;
  };
  const Case cases[] = {
      {"year=2026&from=1&to=3", "year=2026&from=1&to=3"},
      {"year=2026&period=2", "year=2026&from=2&to=2"},
      {"year=2026", "year=2026&from=1&to=12"},
      {"year=2026&from=2&to=3&dept=SALES", "year=2026&from=2&to=3&dept=SALES"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.v2);
    const Response v2 = c.Get("/api/v2/reports/variance?" + k.v2);
    const Response v1 = c.Get("/api/v1/variance/range?" + k.v1);
    ASSERT_EQ(v2.status, 200) << v2.raw;
    ASSERT_EQ(v1.status, 200) << v1.raw;
    // In one currency the figures are v1's; each line also names its figures' currencies,
    // the report the rates it used (none) and where its budget version stands, and
    // each line carries its comments.
    std::string expected = v1.body;
    for (size_t at = 0;
         (at = expected.find(R"("currency":"DKK","unbudgeted")", at)) != std::string::npos;) {
      expected.insert(at + 17, R"("original_currencies":["DKK"],)");
      at += 40;
    }
    for (const char* flag : {"false", "true"}) {
      const std::string from = std::string(R"("unbudgeted":)") + flag + "}";
      const std::string to = std::string(R"("unbudgeted":)") + flag + R"(,"comments":[]})";
      for (size_t at = expected.find(from); at != std::string::npos;
           at = expected.find(from, at + to.size())) {
        expected.replace(at, from.size(), to);
      }
    }
    expected.insert(expected.size() - 2, R"(,"rates":[],"approval":"draft")");
    EXPECT_EQ(v2.body, expected);
  }
  const Response all = c.Get("/api/v2/reports/variance?year=2026");
  EXPECT_EQ(Members(all.body, "department"),
            (std::vector<std::string>{"\"\"", "\"SALES\"", "\"MKTG\"", "\"ENG\""}));
  EXPECT_EQ(Members(all.body, "unbudgeted"), (std::vector<std::string>{"false", "false", "true"}));
  const Response alerts = c.Get("/api/v2/reports/variance/alerts?year=2026&threshold=50");
  ASSERT_EQ(alerts.status, 200) << alerts.raw;
  std::string v1_alerts =
      c.Get("/api/v1/variance/range/alerts?year=2026&from=1&to=12&threshold=50").body;
  v1_alerts.replace(v1_alerts.rfind("}]"), 2,
                    R"(,"approval":"draft","currency":"DKK","comments":[]}])");
  EXPECT_EQ(alerts.body, v1_alerts);
  EXPECT_EQ(c.Get("/api/v2/reports/variance/alerts?year=2027").body, "[]\n");
}

}  // namespace

namespace {

// Imports check every line before storing any: one reply lists the problems of every bad
// line with its place (a JSON Pointer into the array, or a CSV line and column), and nothing
// is stored; a good import stores every line.
TEST(ApiV2Imports, EveryBadLineListedAndNothingStored) {
  Ledvar app;
  const auto db = app.Store();
  auto c = app.Connect();
  // 40 lines: every fourth good, the others each wrong in one way.
  std::string body = "[";
  std::string expected_errors = "[";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) body.push_back(',');
    const std::string period = std::to_string(i % 12 + 1);
    const std::string at = "/" + std::to_string(i);
    switch (i % 4) {
      case 0:
        body += R"({"fiscal_year":2026,"fiscal_period":)" + period +
                R"(,"dept_code":"SALES","gl_code":"4000","amount":1})";
        continue;
      case 1:
        body += R"({"fiscal_year":2026,"fiscal_period":)" + period +
                R"(,"dept_code":"SALES","gl_code":"4000","amount":"1"})";
        expected_errors +=
            R"({"pointer":")" + at +
            R"(/amount","detail":"must be a finite number of magnitude at most 1e15"},)";
        break;
      case 2:
        body += R"({"fiscal_year":2026,"fiscal_period":)" + period +
                R"(,"dept_code":"SALES","gl_code":"4000","amount":1,"cur":"DKK"})";
        expected_errors +=
            R"({"pointer":")" + at + R"(/cur","detail":"is not a member of an actual"},)";
        break;
      case 3:
        body += R"({"fiscal_year":2026,"fiscal_period":)" + period +
                R"(,"dept_code":"sales","gl_code":"4000","amount":1})";
        break;
    }
  }
  body += "]";
  // The missing codes come after the lines' own problems.
  for (int i = 3; i < 40; i += 4) {
    expected_errors += R"({"pointer":"/)" + std::to_string(i) +
                       R"(/dept_code","detail":"no department has this code"},)";
  }
  expected_errors.back() = ']';
  const std::vector<std::string> h = {"Content-Type: application/json", "X-Request-Id: imp-1"};
  const Response bad = c.Request("POST", "/api/v2/actuals/import", body, h);
  EXPECT_EQ(bad.status, 422) << bad.raw.substr(0, 500);
  EXPECT_EQ(bad.body,
            Problem("invalid", "The request is invalid", 422,
                    "the import has 30 problems; nothing was stored", "imp-1", expected_errors));
  EXPECT_EQ(db->Query("SELECT count(*) FROM actuals")[0][0], "0");

  // The same in CSV: places are lines and columns.
  const std::string csv =
      "fiscal_year,fiscal_period,version,dept_code,gl_code,amount,currency\n"
      "2026,1,original,SALES,4000,10,DKK\n"
      "2026,13,original,SALES,4000,1.5x,dkk\n"
      "2026,2,draft,ZZZ,4000,3,DKK\n";
  const Response bad_csv = c.Request("POST", "/api/v2/budgets/import", csv,
                                     {"Content-Type: text/csv", "X-Request-Id: imp-2"});
  EXPECT_EQ(bad_csv.status, 422) << bad_csv.raw;
  EXPECT_EQ(
      bad_csv.body,
      Problem(
          "invalid", "The request is invalid", 422, "the import has 5 problems; nothing was stored",
          "imp-2",
          R"([{"line":3,"column":2,"detail":"fiscal_period: must be an integer from 1 to 12"},)"
          R"({"line":3,"column":6,"detail":"amount: must be a finite number of magnitude at most 1e15"},)"
          R"({"line":3,"column":7,"detail":"currency: must be a currency code of ISO 4217, such as DKK"},)"
          R"({"line":4,"column":3,"detail":"version: must be one of original, forecast_1, forecast_2, forecast_3"},)"
          R"({"line":4,"column":4,"detail":"dept_code: no department has this code"}])"));
  EXPECT_EQ(db->Query("SELECT count(*) FROM budgets")[0][0], "0");

  // More bad lines than one reply lists: the first 1,000, and the count of all.
  std::string many = "fiscal_year,fiscal_period,dept_code,gl_code,amount\n";
  for (int i = 0; i < 1500; ++i) many += "2026,0,SALES,4000,1\n";
  const Response capped =
      c.Request("POST", "/api/v2/actuals/import", many, {"Content-Type: text/csv"});
  EXPECT_EQ(capped.status, 422);
  EXPECT_NE(capped.body.find(
                "\"the import has 1500 problems; nothing was stored; the first 1000 are listed\""),
            std::string::npos);
  EXPECT_EQ(Members(capped.body, "line").size(), 1000u);

  // Good lines are stored; a key again replaces, and keeps its currency when none is given.
  const std::string good =
      R"([{"fiscal_year":2026,"fiscal_period":1,"dept_code":"SALES","gl_code":"4000","amount":1,"currency":"EUR"},)"
      R"({"fiscal_year":2026,"fiscal_period":2,"dept_code":"SALES","gl_code":"4000","amount":2}])";
  EXPECT_EQ(c.Request("POST", "/api/v2/actuals/import", good, kJson).body,
            "{\"imported\":2,\"created\":2,\"updated\":0}\n");
  const std::string again =
      R"([{"fiscal_year":2026,"fiscal_period":1,"dept_code":"SALES","gl_code":"4000","amount":5}])";
  EXPECT_EQ(c.Request("POST", "/api/v2/actuals/import", again, kJson).body,
            "{\"imported\":1,\"created\":0,\"updated\":1}\n");
  const Response stored = c.Get("/api/v2/actuals?period=1");
  EXPECT_EQ(Member(stored.body, "amount"), "5");
  EXPECT_EQ(Member(stored.body, "currency"), "\"EUR\"");
}

}  // namespace

namespace {

// The CSV form of a collection is every record of the selection, in the collection's order
// (here across the thousands it is read in), by suffix or by Accept; and a file of budgets or
// actuals imports again as it is, changing nothing.
TEST(ApiV2Csv, WholeSelectionThatImportsBackAsItIs) {
  Ledvar app;
  const auto db = app.Store();
  Seed2500(*db);
  struct Case {
    std::string collection, query, expected_ids;
  };
  const Case cases[] = {
      {"departments", "", "SELECT id FROM departments ORDER BY code"},
      {"gl-accounts", "?type=opex", "SELECT id FROM gl_accounts WHERE type = 'opex' ORDER BY code"},
      {"budgets", "", "SELECT id FROM budgets ORDER BY id"},
      {"actuals", "?year=2031&dept=SALES",
       "SELECT a.id FROM actuals a JOIN departments d ON d.id = a.department_id "
       "WHERE a.fiscal_year = 2031 AND d.code = 'SALES' ORDER BY a.id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection);
    const Response r = app.Get("/api/v2/" + c.collection + ".csv" + c.query);
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 400);
    EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
    const e2e::Records rows = e2e::ReadCSV(r.body);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0][0], "id");
    std::vector<std::string> ids;
    for (size_t i = 1; i < rows.size(); ++i) ids.push_back(rows[i][0]);
    EXPECT_EQ(ids, Column(*db, c.expected_ids));
    const Response accepted =
        app.Connect().Request("GET", "/api/v2/" + c.collection + c.query, {}, {"Accept: text/csv"});
    EXPECT_EQ(accepted.body, r.body);
  }

  for (const std::string collection : {"budgets", "actuals"}) {
    SCOPED_TRACE(collection);
    const std::string before = app.Get("/api/v2/" + collection + ".csv?year=2030").body;
    const size_t lines = e2e::ReadCSV(before).size() - 1;
    ASSERT_GT(lines, 100u);
    const Response back = app.Connect().Request("POST", "/api/v2/" + collection + "/import", before,
                                                {"Content-Type: text/csv"});
    EXPECT_EQ(back.body, "{\"imported\":" + std::to_string(lines) +
                             ",\"created\":0,\"updated\":" + std::to_string(lines) + "}\n");
    // The same records; a budget's updated_at (its last column) is stamped by the replace.
    e2e::Records was = e2e::ReadCSV(before);
    e2e::Records now = e2e::ReadCSV(app.Get("/api/v2/" + collection + ".csv?year=2030").body);
    if (collection == "budgets") {
      for (auto* records : {&was, &now})
        for (auto& row : *records) row.pop_back();
    }
    EXPECT_EQ(now, was);
  }
}

}  // namespace
