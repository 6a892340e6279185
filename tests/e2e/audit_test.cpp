// The audit trail, closed periods and deletes of a selection, through the running binary on
// either store: every write leaves exactly its entries, `ledvar audit verify` finds the first
// entry edited or removed in the store, and a closed period refuses every write dated in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Ledvar;
using e2e::Response;

const std::vector<std::string> kJson = {"Content-Type: application/json"};
// RFC 7396 merge patch: a member left out of the body stays as stored, and one given as null is
// removed. The cases rely on both, as when {"parent":null} takes away the parent that
// {"parent":"ENG"} set.
const std::vector<std::string> kPatch = {"Content-Type: application/merge-patch+json"};

// Gives the first column of the first row as text. The statement must yield at least one row,
// since the result is indexed unchecked; the callers use count or MAX without GROUP BY, which give
// exactly one row even on an empty table.
std::string Scalar(e2e::StoreClient& db, const std::string& sql) {
  return db.Query(sql)[0][0];
}

// The tests compare this count before and after a request, so it spans the whole trail and not one
// entity. Nothing else may write to the store between the two readings.
int64_t Entries(e2e::StoreClient& db) {
  return std::stoll(Scalar(db, "SELECT count(*) FROM audit_trail"));
}

// Replaces each {name} in `s` by its value.
std::string Fill(std::string s, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    // The search starts from the front again after each replacement, so a mark that occurs twice
    // is filled twice. A value must not contain its own mark, or the loop would not end; the ids
    // passed here are plain digits. A name that the target does not use costs one failed search.
    for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark))
      s.replace(at, mark.size(), value);
  }
  return s;
}

// One request and the trace it must leave. The members are filled by position, so a case that sets
// a late one, such as headers, must also give those before it; the refused PATCH passes four empty
// texts for that reason.
struct WriteCase {
  std::string method;
  std::string target;  // may name {budget}, {actual}, {dept}, {gl}: the newest of each
  std::string body;
  int status;
  // Zero means the request must add nothing, whether it is refused or finds nothing to change:
  // deleting department 999 answers 204 and deleting budget 999 answers 500, yet neither leaves an
  // entry. With zero, the texts below are not looked at.
  int entries;  // added by this request
  std::string entity = {}, action = {};
  // Matched as substrings, so a number needs the character after it to be exact: "amount":10, with
  // its comma does not match an amount of 100, and "parent_id":1} does not match 12.
  std::string before = {}, after = {};  // texts the last entry's states hold ("null": none)
  std::vector<std::string> headers = kJson;
  // The name the request body gives in created_by or changed_by, which the trail keeps apart from
  // the actor. It is empty where the body names nobody.
  std::string claimed = {};
};

// Runs the table of requests against one server and one store, checking after each request the
// status, the number of entries added and the content of the newest entry.
TEST(Trail, EveryWriteRouteLeavesOneEntryPerChangedRowWithItsStates) {
  Ledvar app;
  const auto db = app.Store();
  // The start of a budget's JSON object, without its opening brace and with a comma at the end, so
  // a case adds "{" before it and the remaining members after it. The cases that use it mean the
  // same budget key, which is why the second v1 POST of it is refused, and why v2 can create it
  // again only after v1 has deleted it.
  const std::string b26 =
      R"("fiscal_year":2026,"fiscal_period":3,"version":"original","department_id":1,)"
      R"("gl_account_id":1,)";
  // The order matters, since each case builds on the rows left by those before it. Posting AUD
  // twice gives a create and then an update, and the delete after that must show the code in its
  // before state. A case put between a create and its follow-up must not add a newer row of the
  // same table, or {budget} and the like would point to the wrong one.
  const WriteCase cases[] = {
      // /api/v1
      {"POST", "/api/v1/departments", R"({"code":"AUD","name":"Audit","cost_center":"CC-9"})", 201,
       1, "department", "create", "null", R"("name":"Audit")"},
      {"POST", "/api/v1/departments", R"({"code":"AUD","name":"Audit 2","cost_center":"CC-9"})",
       201, 1, "department", "update", R"("name":"Audit")", R"("name":"Audit 2")"},
      {"DELETE", "/api/v1/departments/{dept}", "", 204, 1, "department", "delete",
       R"("code":"AUD")", "null"},
      {"DELETE", "/api/v1/departments/999", "", 204, 0},
      {"POST", "/api/v1/gl-accounts",
       R"({"code":"7777","description":"X","type":"opex","favour_high":false})", 201, 1,
       "gl_account", "create", "null", R"("code":"7777")"},
      {"DELETE", "/api/v1/gl-accounts/{gl}", "", 204, 1, "gl_account", "delete", R"("code":"7777")",
       "null"},
      {"POST", "/api/v1/budgets",
       "{" + b26 + R"("amount":100,"currency":"DKK","notes":"n","created_by":"ann"})", 201, 1,
       "budget", "create", "null", R"("amount":100,)", kJson, "ann"},
      {"POST", "/api/v1/budgets",
       "{" + b26 + R"("amount":100,"currency":"DKK","notes":"n","created_by":"ann"})", 500, 0},
      {"PUT", "/api/v1/budgets/{budget}", R"({"amount":250,"notes":"m","changed_by":"bob"})", 200,
       1, "budget", "update", R"("amount":100,)", R"("amount":250,)", kJson, "bob"},
      {"PUT", "/api/v1/budgets/999", R"({"amount":1,"notes":"","changed_by":"bob"})", 500, 0},
      {"DELETE", "/api/v1/budgets/{budget}", "", 204, 1, "budget", "delete", R"("amount":250,)",
       "null"},
      {"DELETE", "/api/v1/budgets/999", "", 500, 0},
      {"POST", "/api/v1/actuals/ingest",
       R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6300",)"
       R"("amount":10,"currency":"DKK","source":"erp"})",
       201, 1, "actual", "ingest", "null", R"("amount":10,)"},
      {"POST", "/api/v1/actuals/ingest",
       R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6300",)"
       R"("amount":20,"currency":"DKK","source":"erp"})",
       201, 1, "actual", "ingest", R"("amount":10,)", R"("amount":20,)"},
      {"POST", "/api/v1/actuals/ingest",
       R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"NOPE","gl_code":"6300",)"
       R"("amount":20,"currency":"DKK","source":"erp"})",
       500, 0},
      {"POST", "/api/v1/import/actuals",
       R"([{"fiscal_year":2026,"fiscal_period":4,"dept_code":"ENG","gl_code":"6300","amount":1},)"
       R"({"fiscal_year":2026,"fiscal_period":4,"dept_code":"SALES","gl_code":"6300",)"
       R"("amount":2}])",
       201, 2, "actual", "ingest", "null", R"("amount":2,)"},
      {"POST", "/api/v1/import/budgets",
       R"([{"fiscal_year":2026,"fiscal_period":4,"version":"original","dept_code":"ENG",)"
       R"("gl_code":"5000","amount":7,"currency":"EUR","created_by":"imp"}])",
       201, 1, "budget", "import", "null", R"("amount":7,)", kJson, "imp"},
      // /api/v2
      {"POST", "/api/v2/departments", R"({"code":"AUD2","name":"A","cost_center":"C"})", 201, 1,
       "department", "create", "null", R"("code":"AUD2")"},
      {"PATCH", "/api/v2/departments/AUD2", R"({"name":"B"})", 200, 1, "department", "update",
       R"("name":"A")", R"("name":"B")", kPatch},
      {"PUT", "/api/v2/departments/AUD2", R"({"name":"C","cost_center":"C"})", 200, 1, "department",
       "update", R"("name":"B")", R"("name":"C")"},
      // The parent alone changes: the department's row stays as it was.
      {"PATCH", "/api/v2/departments/AUD2", R"({"parent":"ENG"})", 200, 1, "department_parent",
       "create", "null", R"("parent_id":1})", kPatch},
      {"PATCH", "/api/v2/departments/AUD2", R"({"parent":null})", 200, 1, "department_parent",
       "delete", R"("parent_id":1})", "null", kPatch},
      {"DELETE", "/api/v2/departments/AUD2", "", 204, 1, "department", "delete", R"("name":"C")",
       "null"},
      {"POST", "/api/v2/gl-accounts", R"({"code":"8888","description":"Y","type":"opex"})", 201, 1,
       "gl_account", "create", "null", R"("code":"8888")"},
      {"PATCH", "/api/v2/gl-accounts/8888", R"({"active":false})", 200, 1, "gl_account", "update",
       R"("active":true)", R"("active":false)", kPatch},
      {"DELETE", "/api/v2/gl-accounts/8888", "", 204, 1, "gl_account", "delete", R"("code":"8888")",
       "null"},
      {"POST", "/api/v2/budgets", "{" + b26 + R"("amount":300,"currency":"DKK","created_by":"cy"})",
       201, 1, "budget", "create", "null", R"("amount":300,)", kJson, "cy"},
      {"PATCH", "/api/v2/budgets/{budget}", R"({"amount":350})", 200, 1, "budget", "update",
       R"("amount":300,)", R"("amount":350,)", kPatch},
      {"PUT", "/api/v2/budgets/{budget}", "{" + b26 + R"("amount":400,"currency":"DKK"})", 200, 1,
       "budget", "update", R"("amount":350,)", R"("amount":400,)"},
      {"PATCH", "/api/v2/budgets/{budget}", R"({"amount":-1e300})", 422, 0, "", "", "", "", kPatch},
      {"DELETE", "/api/v2/budgets/{budget}", "", 204, 1, "budget", "delete", R"("amount":400,)",
       "null"},
      {"POST", "/api/v2/actuals",
       R"({"fiscal_year":2026,"fiscal_period":5,"dept_code":"ENG","gl_code":"6300",)"
       R"("amount":5,"currency":"DKK","source":"v2"})",
       201, 1, "actual", "ingest", "null", R"("amount":5,)"},
      {"DELETE", "/api/v2/actuals/{actual}", "", 204, 1, "actual", "delete", R"("amount":5,)",
       "null"},
      {"POST", "/api/v2/actuals/import",
       R"([{"fiscal_year":2026,"fiscal_period":6,"dept_code":"ENG","gl_code":"6300","amount":1},)"
       R"({"fiscal_year":2026,"fiscal_period":6,"dept_code":"MKTG","gl_code":"6300",)"
       R"("amount":3}])",
       201, 2, "actual", "ingest", "null", R"("amount":3,)"},
      {"POST", "/api/v2/budgets/import",
       R"([{"fiscal_year":2026,"fiscal_period":6,"version":"original","dept_code":"ENG",)"
       R"("gl_code":"5000","amount":8,"currency":"EUR"}])",
       201, 1, "budget", "import", "null", R"("amount":8,)"},
      {"DELETE", "/api/v2/actuals?year=2026&period=6", "", 200, 2, "actual", "delete",
       R"("fiscal_period":6,)", "null"},
      {"DELETE", "/api/v2/budgets?year=2026&period=6&version=original", "", 200, 1, "budget",
       "delete", R"("amount":8,)", "null"},
      {"POST", "/api/v2/periods/2026/7/close", R"({"reason":"reported"})", 200, 1, "period",
       "close", R"("state":"open")", R"("state":"closed")"},
      {"POST", "/api/v2/periods/2026/7/reopen", R"({"reason":"late invoice"})", 200, 1, "period",
       "reopen", R"("state":"closed")", R"("reason":"late invoice")"},
  };
  for (const WriteCase& c : cases) {
    // Read anew for each case because the cases create and delete rows. COALESCE turns the NULL
    // that MAX gives on an empty table into 0, so there is a number to fill in.
    const std::map<std::string, std::string> newest = {
        {"budget", Scalar(*db, "SELECT COALESCE(MAX(id), 0) FROM budgets")},
        {"actual", Scalar(*db, "SELECT COALESCE(MAX(id), 0) FROM actuals")},
        {"dept", Scalar(*db, "SELECT COALESCE(MAX(id), 0) FROM departments")},
        {"gl", Scalar(*db, "SELECT COALESCE(MAX(id), 0) FROM gl_accounts")},
    };
    const std::string target = Fill(c.target, newest);
    SCOPED_TRACE(c.method + " " + target);
    // Taken right before the request, so the difference belongs to this case alone.
    const int64_t before = Entries(*db);
    const Response r = app.Connect().Request(c.method, target, c.body, c.headers);
    // ASSERT and not EXPECT: the later cases need the rows this one should have made, so going on
    // after a wrong status or count would only add misleading failures.
    ASSERT_EQ(r.status, c.status) << r.raw;
    ASSERT_EQ(Entries(*db), before + c.entries);
    // Without a new entry the newest one belongs to an earlier case, and comparing it would say
    // nothing about this request.
    if (c.entries == 0) continue;
    // Only the newest entry is read. For an import of two lines that is the entry of the second
    // line, so those cases name its amount: 2 in the v1 import and 3 in the v2 one.
    const auto last = db->Query(
        "SELECT entity, action, before_state, after_state, claimed_by, actor, entity_key, seq "
        "FROM audit_trail ORDER BY seq DESC LIMIT 1")[0];
    EXPECT_EQ(last[0], c.entity);
    EXPECT_EQ(last[1], c.action);
    EXPECT_NE(last[2].find(c.before), std::string::npos) << last[2];
    EXPECT_NE(last[3].find(c.after), std::string::npos) << last[3];
    EXPECT_EQ(last[4], c.claimed);
    // This server was started without a keys file, so the actor is the same for each request, even
    // where the body claims to come from ann or bob.
    EXPECT_EQ(last[5], "anonymous");
    // The numbers run from 1 without gaps, so the newest seq equals the count of entries. With 5
    // entries before and an import that adds 2, the last must carry 7; a refused write that used
    // up a number would show here.
    EXPECT_EQ(last[7], std::to_string(before + c.entries));
  }
}

// A directory of the test's own for the keys file.
std::string KeysFile(const std::string& text) {
  // mkdtemp overwrites the six X characters in place with a unique ending, so the path has to be a
  // writable string, and t names the real directory only after the call.
  std::string t = (std::filesystem::temp_directory_path() / "ledvar-audit.XXXXXX").string();
  // EXPECT, because the ASSERT macros return without a value and so cannot be used in a function
  // that returns a string.
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  const std::string file = t + "/keys";
  e2e::WriteTextFile(file, text);
  return file;
}

// Both halves of a key: what a client sends as its bearer token, and the text that goes into the
// server's keys file so that the server accepts it.
struct Key {
  std::string key, line;
};

// Lets the binary itself make the key, then splits its standard output at the first newline: the
// text before it is the key, the text after it is the line for the keys file. That line keeps its
// own newline, so several can be joined as they are. Standard error is dropped so that it cannot
// mix into either half.
Key MakeKey(const std::string& name, const std::string& role) {
  auto r = e2e::RunTool(e2e::Binary() + " keys new " + name + " " + role + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  const size_t nl = r.out.find('\n');
  return {r.out.substr(0, nl), r.out.substr(nl + 1)};
}

// A server that knows one key of each role. GoogleTest builds a new fixture for each test, so
// keys, keys file and server are not shared between tests, and a period closed in one is not
// closed in another.
class WithKeys : public ::testing::Test {
 protected:
  WithKeys()
      : reader_(MakeKey("rita", "read")),
        writer_(MakeKey("wes", "write")),
        admin_(MakeKey("ada", "admin")),
        app_({.env = {{"LEDVAR_KEYS_FILE", KeysFile(reader_.line + writer_.line + admin_.line)}}}) {
  }

  // Sends one request on a new connection with the given key. The headers are taken by value, so
  // adding the Authorization line changes neither the caller's vector nor kJson.
  Response As(const Key& k, const std::string& method, const std::string& target,
              const std::string& body = "", std::vector<std::string> headers = kJson) {
    headers.push_back("Authorization: Bearer " + k.key);
    return app_.Connect().Request(method, target, body, headers);
  }

  // The keys must stay declared before app_: members are initialized in the order of their
  // declaration, and app_ is started with a file made from the lines of these three.
  Key reader_, writer_, admin_;
  Ledvar app_;
};

// Two writes by two keys, one with its own X-Request-Id and one without, then the same trail read
// through the API with a filter.
TEST_F(WithKeys, EntriesNameTheKeyAndTheRequest) {
  const auto db = app_.Store();
  std::vector<std::string> headers = kJson;
  headers.push_back("X-Request-Id: close-books-1");
  ASSERT_EQ(As(writer_, "POST", "/api/v2/departments",
               R"({"code":"OPS","name":"Ops","cost_center":"C"})", headers)
                .status,
            201);
  // The code exists already, so this is an update, made by a different key through the older API.
  // It gives the trail a second actor for the filter below to leave out.
  ASSERT_EQ(As(admin_, "POST", "/api/v1/departments", R"({"code":"OPS","name":"Ops 2"})").status,
            201);
  const auto rows = db->Query("SELECT actor, request_id, action FROM audit_trail ORDER BY seq");
  // ASSERT, because the rows are indexed next and a shorter result would be read out of bounds.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"wes", "close-books-1", "create"}));
  EXPECT_EQ(rows[1][0], "ada");
  EXPECT_EQ(rows[1][1].size(), 32u);  // v1 replies carry no id; the trail has one all the same
  // Read through the API, filtered, by any key.
  const Response r = As(reader_, "GET", "/api/v2/audit?actor=wes&entity=department");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(r.body.find(R"("request_id":"close-books-1")"), std::string::npos) << r.body;
  // Both entries are about a department, so the entity filter would let ada's through; only the
  // actor filter keeps it out.
  EXPECT_EQ(r.body.find(R"("actor":"ada")"), std::string::npos) << r.body;
}

// Walks one period through closing and reopening, with refusals in between. A refused request must
// leave the state alone, or the case after it would get another status.
TEST_F(WithKeys, OnlyAnAdminClosesAndReopensAPeriod) {
  struct Case {
    // Points to a member of the fixture, which outlives the table.
    const Key* key;
    std::string target, body;
    int status;
    std::string holds;
  };
  // The order carries the state: the two refused keys find the period open, the first admin close
  // succeeds, and the second gets 409. The reopenings without a usable reason get 422 and leave it
  // closed, so the one with a reason can still succeed, and the last then finds nothing to reopen.
  // Period 13 gets 404, not 422, because the period is part of the path.
  const Case cases[] = {
      {&reader_, "/api/v2/periods/2026/3/close", "", 403, "forbidden: read-only key"},
      {&writer_, "/api/v2/periods/2026/3/close", "", 403, "forbidden: admin key required"},
      {&admin_, "/api/v2/periods/2026/3/close", "", 200, R"("state":"closed")"},
      {&admin_, "/api/v2/periods/2026/3/close", "", 409, "period 2026-03 is closed already"},
      {&writer_, "/api/v2/periods/2026/3/reopen", R"({"reason":"x"})", 403, "admin key required"},
      {&admin_, "/api/v2/periods/2026/3/reopen", "{}", 422, R"("pointer":"/reason")"},
      {&admin_, "/api/v2/periods/2026/3/reopen", R"({"reason":""})", 422, R"("pointer":"/reason")"},
      {&admin_, "/api/v2/periods/2026/13/close", "", 404, "does not exist"},
      {&admin_, "/api/v2/periods/2026/3/reopen", R"({"reason":"a late invoice"})", 200,
       R"("changed_by":"ada")"},
      {&admin_, "/api/v2/periods/2026/3/reopen", R"({"reason":"again"})", 409,
       "period 2026-03 is not closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const Response r = As(*c.key, "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << r.body;
  }
  // An admin can do what a write key can.
  EXPECT_EQ(As(admin_, "POST", "/api/v1/departments", R"({"code":"OPS","name":"Ops"})").status,
            201);
  const Response year = As(reader_, "GET", "/api/v2/periods?year=2026");
  ASSERT_EQ(year.status, 200) << year.raw;
  // The reason is that of the reopening that succeeded. The later attempt with "again" got 409 and
  // must not have replaced it.
  EXPECT_NE(year.body.find(R"("fiscal_period":3,"state":"open","reason":"a late invoice")"),
            std::string::npos)
      << year.body;
}

// Stores a budget in period 3, one in period 4 and an actual in period 3, closes period 3, then
// tries the write routes against it and compares the tables and the trail with what they held just
// after the closing.
TEST(Periods, AClosedPeriodRefusesEveryWriteDatedInItAndStoresNothing) {
  Ledvar app;
  const auto db = app.Store();
  auto c = app.Connect();
  // Creates a budget and gives back its id as text, ready to be put into a path. It checks with
  // EXPECT since a lambda that returns a value cannot use ASSERT.
  auto budget = [&](int period, int amount) {
    const Response r =
        c.Request("POST", "/api/v2/budgets",
                  R"({"fiscal_year":2026,"fiscal_period":)" + std::to_string(period) +
                      R"(,"version":"original","department_id":1,"gl_account_id":1,"amount":)" +
                      std::to_string(amount) + R"(,"currency":"DKK"})",
                  kJson);
    EXPECT_EQ(r.status, 201) << r.raw;
    return e2e::json_text::Member(r.body, "id");
  };
  // Both budgets and the actual must exist before the period is closed; afterwards the server
  // would refuse the ones dated in it, and there would be nothing to update or delete.
  const std::string in_march = budget(3, 100);
  const std::string in_april = budget(4, 200);
  ASSERT_EQ(c.Post("/api/v1/actuals/ingest",
                   R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6300",)"
                   R"("amount":10,"currency":"DKK","source":"erp"})")
                .status,
            201);
  const std::string actual = Scalar(*db, "SELECT MAX(id) FROM actuals");
  ASSERT_EQ(c.Request("POST", "/api/v2/periods/2026/3/close", "", kJson).status, 200);

  // Both tables in one comparable result. The tag in the first column keeps a budget and an actual
  // with the same id apart, and the ordering by tag and id makes two readings equal when the rows
  // are equal. Period and amount are included so that a moved or changed row shows as well as a
  // missing one.
  const auto stored = [&] {
    return db->Query(
        "SELECT 'b', id, fiscal_period, amount FROM budgets UNION ALL "
        "SELECT 'a', id, fiscal_period, amount FROM actuals ORDER BY 1, 2");
  };
  const auto was = stored();
  // Counted after the close, which writes an entry of its own.
  const int64_t entries = Entries(*db);
  // The whole v1 reply including its final newline; v2 carries the same sentence in the "detail"
  // member of a larger body.
  const std::string v1 = "{\"error\":\"period 2026-03 is closed\"}\n";
  const std::string ingest =
      R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6300",)"
      R"("amount":99,"currency":"DKK","source":"erp"})";
  // Uses a version that none of the stored budgets has. Otherwise a line could be refused as a
  // duplicate, and the case would not show that the closed period was the reason.
  const std::string line =
      R"({"fiscal_year":2026,"fiscal_period":3,"version":"forecast_1","dept_code":"ENG",)"
      R"("gl_code":"5000","amount":9,"currency":"DKK"})";
  // The same line dated in the open period 4. It comes first in the imports, so a server that
  // stored line by line would already have written it when it reached the refused one.
  const std::string april_line =
      R"({"fiscal_year":2026,"fiscal_period":4,"version":"forecast_1","dept_code":"ENG",)"
      R"("gl_code":"5000","amount":9,"currency":"DKK"})";
  struct Case {
    std::string method, target, body;
    std::vector<std::string> headers;
    int status;
    // Also picks the check: when empty, the reply is searched for the v2 detail instead.
    std::string body_is;  // exact, for /api/v1
  };
  // The selections at the end name only the year, so they reach into period 3 without naming it.
  // The delete of budgets would also cover the one in period 4, and must leave that one stored
  // too.
  const Case cases[] = {
      {"POST", "/api/v1/budgets",
       R"({"fiscal_year":2026,"fiscal_period":3,"version":"forecast_1","department_id":1,)"
       R"("gl_account_id":1,"amount":1,"currency":"DKK","created_by":"x"})",
       kJson, 409, v1},
      {"PUT", "/api/v1/budgets/" + in_march, R"({"amount":1,"notes":"","changed_by":"x"})", kJson,
       409, v1},
      {"DELETE", "/api/v1/budgets/" + in_march, "", {}, 409, v1},
      {"POST", "/api/v1/actuals/ingest", ingest, kJson, 409, v1},
      {"POST", "/api/v1/import/actuals", "[" + ingest + "]", kJson, 409, v1},
      // As a whole: the line of an open period is not stored either.
      {"POST", "/api/v1/import/budgets", "[" + april_line + "," + line + "]", kJson, 409, v1},
      {"POST", "/api/v2/budgets",
       R"({"fiscal_year":2026,"fiscal_period":3,"version":"forecast_1","department_id":1,)"
       R"("gl_account_id":1,"amount":1,"currency":"DKK"})",
       kJson, 409, ""},
      {"PATCH", "/api/v2/budgets/" + in_march, R"({"amount":1})", kPatch, 409, ""},
      // Moved into the closed period from an open one.
      {"PATCH", "/api/v2/budgets/" + in_april, R"({"fiscal_period":3})", kPatch, 409, ""},
      {"DELETE", "/api/v2/budgets/" + in_march, "", {}, 409, ""},
      {"POST", "/api/v2/actuals", ingest, kJson, 409, ""},
      {"DELETE", "/api/v2/actuals/" + actual, "", {}, 409, ""},
      {"POST", "/api/v2/actuals/import", "[" + ingest + "]", kJson, 409, ""},
      {"POST", "/api/v2/budgets/import", "[" + april_line + "," + line + "]", kJson, 409, ""},
      {"DELETE", "/api/v2/actuals?year=2026", "", {}, 409, ""},
      {"DELETE", "/api/v2/budgets?year=2026", "", {}, 409, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    const Response r = c.Request(k.method, k.target, k.body, k.headers);
    EXPECT_EQ(r.status, k.status) << r.raw;
    if (!k.body_is.empty()) {
      EXPECT_EQ(r.body, k.body_is);
    } else {
      EXPECT_NE(r.body.find(R"("detail":"period 2026-03 is closed")"), std::string::npos) << r.body;
    }
  }
  // Compared once, after the whole table has run. If a refused request did store something, the
  // failure appears here without naming the case, so narrow it down by moving the check into the
  // loop.
  EXPECT_EQ(stored(), was);
  EXPECT_EQ(Entries(*db), entries);
  // An open period beside it takes writes as before.
  EXPECT_EQ(c.Request("PATCH", "/api/v2/budgets/" + in_april, R"({"amount":5})", kPatch).status,
            200);
}

// Imports six actuals and takes them back by selection, checking that the trail grows by exactly
// one entry for each deleted row and not by one for each request.
TEST(BulkDelete, TakesBackASelectionEachRowOnRecord) {
  Ledvar app;
  const auto db = app.Store();
  auto c = app.Connect();
  std::string lines;
  // Three departments times two accounts give six lines, two for each department; the counts in
  // the cases below follow from that.
  for (const char* dept : {"ENG", "SALES", "MKTG"}) {
    for (const char* gl : {"6300", "6310"}) {
      if (!lines.empty()) lines += ",";
      lines += R"({"fiscal_year":2026,"fiscal_period":5,"dept_code":")" + std::string(dept) +
               R"(","gl_code":")" + gl + R"(","amount":1})";
    }
  }
  ASSERT_EQ(c.Request("POST", "/api/v2/actuals/import", "[" + lines + "]", kJson).status, 201);
  // Taken after the import, so its six entries are not counted as deletes.
  const int64_t entries = Entries(*db);
  struct Case {
    std::string target;
    int status;
    std::string body_holds;
    int deleted;
  };
  // The first three are refused and delete nothing: a year is required, an unknown department is
  // an error rather than an empty selection, and version is no parameter for actuals. Then ENG
  // gives 2, the same request again gives 0 with status 200, and the wider selection finds the 4
  // that are left.
  const Case cases[] = {
      {"/api/v2/actuals", 422, R"("parameter":"year")", 0},
      {"/api/v2/actuals?year=2026&dept=NOPE", 404, "NOPE", 0},
      {"/api/v2/actuals?year=2026&version=original", 422, R"("parameter":"version")", 0},
      {"/api/v2/actuals?year=2026&period=5&dept=ENG", 200, "{\"deleted\":2}\n", 2},
      {"/api/v2/actuals?year=2026&period=5&dept=ENG", 200, "{\"deleted\":0}\n", 0},
      {"/api/v2/actuals?year=2026&period=5", 200, "{\"deleted\":4}\n", 4},
  };
  int64_t deleted = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    const Response r = c.Request("DELETE", k.target);
    EXPECT_EQ(r.status, k.status) << r.raw;
    EXPECT_NE(r.body.find(k.body_holds), std::string::npos) << r.body;
    deleted += k.deleted;
    // The sum runs over the cases so far: 0, 0, 0, 2, 2 and then 6 entries more than after the
    // import.
    EXPECT_EQ(Entries(*db), entries + deleted);
  }
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM actuals"), "0");
  // Here null is the JSON text kept in the column, not an SQL NULL, so it is compared with = and
  // not with IS NULL. The 6 are the 2 and the 4 deleted above.
  EXPECT_EQ(Scalar(*db,
                   "SELECT count(*) FROM audit_trail WHERE action = 'delete' AND "
                   "entity = 'actual' AND after_state = 'null'"),
            "6");
}

// Makes five entries for one budget and reads them back two at a time, so the pages hold 2, 2 and
// 1. The paths name id 1 directly, which relies on a new store giving its first budget that id.
TEST(Trail, HistoryOfABudgetReadsItsEntriesInOrderPageByPage) {
  Ledvar app;
  auto c = app.Connect();
  ASSERT_EQ(c.Request("POST", "/api/v2/budgets",
                      R"({"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                      R"("department_id":1,"gl_account_id":1,"amount":1,"currency":"DKK"})",
                      kJson)
                .status,
            201);
  for (int amount = 2; amount <= 4; ++amount) {
    ASSERT_EQ(c.Request("PATCH", "/api/v2/budgets/1",
                        R"({"amount":)" + std::to_string(amount) + "}", kPatch)
                  .status,
              200);
  }
  ASSERT_EQ(c.Request("DELETE", "/api/v2/budgets/1").status, 204);
  std::vector<std::string> actions;
  std::string target = "/api/v2/budgets/1/history?limit=2";
  // Follows the Link header from page to page and ends at the first reply without one. The ASSERT
  // on the status also ends the loop if a page fails.
  while (!target.empty()) {
    const Response r = c.Get(target);
    ASSERT_EQ(r.status, 200) << r.raw;
    for (const std::string& a : e2e::json_text::Texts(r.body, "action")) actions.push_back(a);
    const std::string_view link = r.Header("Link");
    // Takes the target from between the angle brackets: for "</x>; rel" the bracket closes at 3,
    // so two characters are kept from position 1. It is copied into a string because the response
    // ends with this round of the loop.
    target = link.empty() ? "" : std::string(link.substr(1, link.find('>') - 1));
  }
  // A deleted budget keeps its history.
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "update", "update", "update", "delete"}));
  // Budget 2 never existed and gets 404, whereas the deleted budget 1 still answered above.
  EXPECT_EQ(c.Get("/api/v2/budgets/2/history").status, 404);
  EXPECT_EQ(c.Get("/api/v2/audit?entity=nothing").status, 422);
  EXPECT_EQ(c.Get("/api/v2/audit?from=yesterday").status, 422);
  // A valid start that lies after every entry is no error: it gives an empty list, unlike the
  // unreadable "yesterday".
  const Response none = c.Get("/api/v2/audit?from=2999-01");
  EXPECT_EQ(none.status, 200);
  EXPECT_NE(none.body.find(R"("items":[])"), std::string::npos) << none.body;
}

// `ledvar audit verify` on the store the server runs on.
e2e::ToolResult Verify(const e2e::Database& store) {
  const auto [name, value] = store.Setting();
  return e2e::RunTool("env " + name + "=" + e2e::ShellQuote(value) + " " + e2e::Binary() +
                      " audit verify 2>&1");
}

// Builds four entries, one create and three updates, then changes the trail directly in the store
// and expects the check to name the first entry that no longer fits. Each change starts from the
// state the one before it left.
TEST(AuditVerify, PassesAndNamesTheFirstEntryEditedOrRemoved) {
  Ledvar app;
  const auto db = app.Store();
  auto c = app.Connect();
  ASSERT_EQ(c.Post("/api/v1/budgets",
                   R"({"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                   R"("department_id":1,"gl_account_id":1,"amount":100,"currency":"DKK",)"
                   R"("created_by":"ann"})")
                .status,
            201);
  for (const char* amount : {"250", "300", "350"}) {
    ASSERT_EQ(c.Put("/api/v1/budgets/1", std::string(R"({"amount":)") + amount + "}").status, 200);
  }
  EXPECT_EQ(Verify(*app.Database()).out, "audit: 4 entries verified\n");
  EXPECT_EQ(Verify(*app.Database()).status, 0);

  // An amount changed in the store, then put back.
  const std::string edit =
      "UPDATE audit_trail SET after_state = replace(after_state, '\"amount\":250,', "
      "'\"amount\":2500,') WHERE seq = 2";
  ASSERT_EQ(db->Exec(edit), "");
  auto r = Verify(*app.Database());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "audit: entry 2 does not match its hash (1 entries before it verified)\n");
  ASSERT_EQ(db->Exec("UPDATE audit_trail SET after_state = replace(after_state, "
                     "'\"amount\":2500,', '\"amount\":250,') WHERE seq = 2"),
            "");
  EXPECT_EQ(Verify(*app.Database()).status, 0);

  // An entry removed, and one written again with its own hash fixed up: the chain breaks at
  // the one after it.
  ASSERT_EQ(db->Exec("DELETE FROM audit_trail WHERE seq = 3"), "");
  r = Verify(*app.Database());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "audit: entry 3 missing (2 entries before it verified)\n");
  // Closes the gap by giving entry 4 the number of the removed one. The numbers are now complete,
  // so the check can no longer report one as missing and must notice that this entry was chained
  // to another predecessor.
  ASSERT_EQ(db->Exec("UPDATE audit_trail SET seq = 3 WHERE seq = 4"), "");
  r = Verify(*app.Database());
  EXPECT_EQ(r.out,
            "audit: entry 3 does not follow the entry before it (2 entries before it "
            "verified)\n");
}

// The chain cannot show entries taken off its end, nor a figure changed in the file without
// an entry: the check holds the tables against the trail for those. Each step leaves the
// store as the next one expects.
TEST(AuditVerify, HoldsTheFiguresAgainstTheTrail) {
  Ledvar app;
  const auto db = app.Store();
  auto c = app.Connect();
  ASSERT_EQ(c.Post("/api/v1/actuals/ingest",
                   R"({"fiscal_year":2026,"fiscal_period":3,"dept_code":"ENG","gl_code":"6300",)"
                   R"("amount":10,"currency":"DKK","source":"erp"})")
                .status,
            201);
  ASSERT_EQ(c.Post("/api/v1/budgets",
                   R"({"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                   R"("department_id":1,"gl_account_id":1,"amount":100,"currency":"DKK"})")
                .status,
            201);
  ASSERT_EQ(c.Put("/api/v1/budgets/1", R"({"amount":250})").status, 200);
  ASSERT_EQ(Verify(*app.Database()).out, "audit: 3 entries verified\n");

  struct Step {
    const char* what;
    const char* sql;
    const char* out;  // empty: verified again
  };
  // With entry 3 gone, entries 1 and 2 still form a whole chain, but entry 2 says 100 where the
  // table holds 250. With entry 2 gone as well, the budget has no entry left, and the number
  // reported is the one that would follow the last. Once the budget is deleted, entry 1 and the
  // actual agree again, so that step passes.
  const Step steps[] = {
      {"an amount changed in the table", "UPDATE budgets SET amount = 999",
       "audit: entry 3 does not match budget 1 as stored (3 entries verified)\n"},
      {"and put back", "UPDATE budgets SET amount = 250", ""},
      {"the last entry removed", "DELETE FROM audit_trail WHERE seq = 3",
       "audit: entry 2 does not match budget 1 as stored (2 entries verified)\n"},
      {"the entry of the budget's making removed too", "DELETE FROM audit_trail WHERE seq = 2",
       "audit: entry 2 missing: budget 1 is stored without an entry (1 entries verified)\n"},
      {"the budget removed with its entries", "DELETE FROM budgets", ""},
      {"an actual removed without its entry", "DELETE FROM actuals",
       "audit: entry 1 leaves actual 1 stored, which is gone (1 entries verified)\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(db->Exec(step.sql), "");
    const auto r = Verify(*app.Database());
    if (*step.out == '\0') {
      EXPECT_EQ(r.status, 0);
      // The number is left out because it differs between the passing steps: 3 when the amount is
      // put back, 1 when the budget is gone. The newline matters, since the failing messages have
      // a closing parenthesis before theirs.
      EXPECT_NE(r.out.find(" entries verified\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, step.out);
    }
  }
}

}  // namespace
