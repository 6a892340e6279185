// Departments and GL accounts through the running binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Ledvar;
using e2e::Response;
using e2e::json_text::Member;

// The codes stay in list order, which ListsInByteOrderOfCode relies on when it compares positions;
// other tests only count matches.
std::vector<std::string> Codes(const std::string& list_body) {
  return e2e::json_text::Texts(list_body, "code");
}

// Builds the whole expected body, final newline included. The message is pasted in without
// escaping, so a text that contains quotes must be passed with them already written as \", as the
// PostgreSQL messages below are.
std::string ErrorBody(std::string_view msg) {
  return "{\"error\":\"" + std::string(msg) + "\"}\n";
}

// Code and name go into the JSON as they are, so a caller can pass escapes: "\\t" in C++ sends
// backslash and t, which the server decodes to a tab. The last argument is raw JSON members
// without a leading comma: Dept("ACT1", "Off", "\"active\":false") gives
// {"code":"ACT1","name":"Off","active":false}.
std::string Dept(std::string_view code, std::string_view name, std::string_view rest = {}) {
  std::string b = "{\"code\":\"" + std::string(code) + "\",\"name\":\"" + std::string(name) + "\"";
  if (!rest.empty()) b.append(",").append(rest);
  return b + "}";
}

// Follows the same pasting rules as Dept. The type member is written even when it is empty, so a
// body that lacks the member has to be spelled out by hand, as the last case of CreateRefusals
// does.
std::string Gl(std::string_view code, std::string_view desc, std::string_view type,
               std::string_view rest = {}) {
  std::string b = "{\"code\":\"" + std::string(code) + "\",\"description\":\"" + std::string(desc) +
                  "\",\"type\":\"" + std::string(type) + "\"";
  if (!rest.empty()) b.append(",").append(rest);
  return b + "}";
}

// One server for the whole suite: each test works on codes of its own.
class ReferenceApi : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite, so rows written by one test are
  // still there for the next. Tests on this fixture therefore look for their own codes and never
  // compare a whole list; those that need the untouched seed, delete everything or break the store
  // start a server of their own with plain TEST.
  static void SetUpTestSuite() { app = std::make_unique<Ledvar>(); }
  // Destroys the server object while gtest is still running, rather than during static destruction
  // after main.
  static void TearDownTestSuite() { app.reset(); }
  static std::unique_ptr<Ledvar> app;
};
// A static member that is not inline needs this definition outside the class. It is null until
// SetUpTestSuite has run.
std::unique_ptr<Ledvar> ReferenceApi::app;

// Compares complete lists, so it needs a server that nothing else has written to. Any change to
// the seed rows, their ids or the order of the JSON members has to be made here too.
TEST(ReferenceSeeds, ListsAreSeededAndHtmlEscaped) {
  Ledvar app;
  const Response d = app.Get("/api/v1/departments");
  ASSERT_EQ(d.status, 200) << d.raw;
  EXPECT_EQ(d.Header("Content-Type"), "application/json");
  // Seed departments carry the start time as stored: YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(e2e::json_text::ScrubStamps(d.body, {"created_at"}),
            "[{\"id\":1,\"code\":\"ENG\",\"name\":\"Buildery\",\"cost_center\":\"CC-100\","
            "\"active\":true,\"created_at\":\"T\"},"
            "{\"id\":4,\"code\":\"FINANCE\",\"name\":\"Finance \\u0026 Operations\","
            "\"cost_center\":\"CC-400\",\"active\":true,\"created_at\":\"T\"},"
            "{\"id\":3,\"code\":\"MKTG\",\"name\":\"Marketing\",\"cost_center\":\"CC-300\","
            "\"active\":true,\"created_at\":\"T\"},"
            "{\"id\":5,\"code\":\"PRODUCT\",\"name\":\"Product\",\"cost_center\":\"CC-500\","
            "\"active\":true,\"created_at\":\"T\"},"
            "{\"id\":2,\"code\":\"SALES\",\"name\":\"Sales\",\"cost_center\":\"CC-200\","
            "\"active\":true,\"created_at\":\"T\"}]\n");

  const Response g = app.Get("/api/v1/gl-accounts");
  ASSERT_EQ(g.status, 200) << g.raw;
  EXPECT_EQ(g.Header("Content-Type"), "application/json");
  // Ids and codes rise together here, so this list alone can't tell the two orders apart;
  // ListsInByteOrderOfCode does that. Only the two revenue accounts have favour_high set.
  EXPECT_EQ(
      g.body,
      "[{\"id\":1,\"code\":\"4000\",\"description\":\"Subscription Revenue\",\"type\":\"revenue\","
      "\"favour_high\":true,\"active\":true},"
      "{\"id\":2,\"code\":\"4100\",\"description\":\"Professional Services\",\"type\":\"revenue\","
      "\"favour_high\":true,\"active\":true},"
      "{\"id\":3,\"code\":\"5000\",\"description\":\"Cloud Infrastructure\",\"type\":\"cogs\","
      "\"favour_high\":false,\"active\":true},"
      "{\"id\":4,\"code\":\"5100\",\"description\":\"Third-party Licenses\",\"type\":\"cogs\","
      "\"favour_high\":false,\"active\":true},"
      "{\"id\":5,\"code\":\"6100\",\"description\":\"Salaries \\u0026 Wages\",\"type\":"
      "\"headcount\",\"favour_high\":false,\"active\":true},"
      "{\"id\":6,\"code\":\"6110\",\"description\":\"Employer Payroll Tax\",\"type\":"
      "\"headcount\",\"favour_high\":false,\"active\":true},"
      "{\"id\":7,\"code\":\"6120\",\"description\":\"Employee Benefits\",\"type\":\"headcount\","
      "\"favour_high\":false,\"active\":true},"
      "{\"id\":8,\"code\":\"6300\",\"description\":\"Software Subscriptions\",\"type\":\"opex\","
      "\"favour_high\":false,\"active\":true},"
      "{\"id\":9,\"code\":\"6310\",\"description\":\"Travel \\u0026 Entertainment\",\"type\":"
      "\"opex\",\"favour_high\":false,\"active\":true},"
      "{\"id\":10,\"code\":\"6400\",\"description\":\"Marketing \\u0026 Advertising\",\"type\":"
      "\"opex\",\"favour_high\":false,\"active\":true},"
      "{\"id\":11,\"code\":\"6500\",\"description\":\"Consulting \\u0026 Contractors\",\"type\":"
      "\"opex\",\"favour_high\":false,\"active\":true},"
      "{\"id\":12,\"code\":\"6600\",\"description\":\"Office \\u0026 Facilities\",\"type\":"
      "\"opex\",\"favour_high\":false,\"active\":true}]\n");
}

TEST_F(ReferenceApi, DepartmentUpsertKeepsIdAndStoredCreatedAt) {
  // A new code: the reply is the record as given, with a fresh id; the caller's id is
  // ignored and its created_at echoed, while the store keeps its own creation time.
  const Response first =
      app->Post("/api/v1/departments",
                Dept("UPS1", "First", "\"id\":999,\"created_at\":\"2001-02-03T04:05:06Z\""));
  ASSERT_EQ(first.status, 201) << first.raw;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  // Member returns the JSON text of the value: a number comes back bare, so it can be pasted into
  // the expected body or a path, while a string keeps its quotes, which is why later checks
  // compare with "\"MKTG\"".
  const std::string id = Member(first.body, "id");
  EXPECT_NE(id, "999");
  EXPECT_EQ(first.body, "{\"id\":" + id +
                            ",\"code\":\"UPS1\",\"name\":\"First\",\"cost_center\":\"\","
                            "\"active\":true,\"created_at\":\"2001-02-03T04:05:06Z\"}\n");

  const auto db = app->Store();
  // ForStore takes the SQLite text first and the PostgreSQL text second. On PostgreSQL the
  // timestamp is formatted in UTC to the layout the API uses, so that the value can be placed
  // directly in the expected reply below.
  const auto stored = db->Query(
      "SELECT " +
      e2e::ForStore("created_at",
                    R"(to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'))") +
      " FROM departments WHERE code='UPS1'");
  // Must stop the test on failure, since stored[0][0] is read from here on.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0][0], "2001-02-03T04:05:06Z");

  // The same code again: the existing row is updated and comes back as stored.
  const Response second = app->Post(
      "/api/v1/departments",
      Dept("UPS1", "Second", "\"cost_center\":\"CC-9\",\"created_at\":\"1999-01-01T00:00:00Z\""));
  ASSERT_EQ(second.status, 201) << second.raw;
  // The update answers 201 like the create, with the same id. Its created_at is the one read from
  // the store, neither the 2001 value sent first nor the 1999 value sent now.
  EXPECT_EQ(second.body, "{\"id\":" + id +
                             ",\"code\":\"UPS1\",\"name\":\"Second\",\"cost_center\":\"CC-9\","
                             "\"active\":true,\"created_at\":\"" +
                             stored[0][0] + "\"}\n");
  // An unchanged id in the reply would not rule out a second row, so the rows are counted.
  EXPECT_EQ(db->Query("SELECT count(*) FROM departments WHERE code='UPS1'")[0][0], "1");
}

TEST_F(ReferenceApi, GLAccountUpsertReplacesFieldsAndKeepsId) {
  const Response first =
      app->Post("/api/v1/gl-accounts", Gl("7010", "Grants", "revenue", "\"favour_high\":true"));
  ASSERT_EQ(first.status, 201) << first.raw;
  const std::string id = Member(first.body, "id");
  EXPECT_EQ(first.body, "{\"id\":" + id +
                            ",\"code\":\"7010\",\"description\":\"Grants\",\"type\":\"revenue\","
                            "\"favour_high\":true,\"active\":true}\n");

  // This body leaves favour_high out. The reply shows false although the first request stored
  // true: a missing member resets the field instead of keeping its old value.
  const Response second = app->Post("/api/v1/gl-accounts", Gl("7010", "Grant costs", "opex"));
  ASSERT_EQ(second.status, 201) << second.raw;
  EXPECT_EQ(second.body, "{\"id\":" + id +
                             ",\"code\":\"7010\",\"description\":\"Grant costs\",\"type\":"
                             "\"opex\",\"favour_high\":false,\"active\":true}\n");
}

TEST_F(ReferenceApi, SeededDepartmentUpdatedThroughPaddedCode) {
  // Trimming comes before the lookup by code, so the padded text finds seeded row 3 instead of
  // creating a new department. The row keeps the name Brand on the shared server, so no other test
  // of this fixture may expect its seeded name.
  const Response r = app->Post("/api/v1/departments", Dept("  MKTG \\t", " Brand "));
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(Member(r.body, "id"), "3");
  EXPECT_EQ(Member(r.body, "code"), "\"MKTG\"");
  EXPECT_EQ(Member(r.body, "name"), "\"Brand\"");
  // Left out of the body, so the cost centre becomes empty.
  EXPECT_EQ(Member(r.body, "cost_center"), "\"\"");
}

// Trimming takes the Unicode White_Space set from both ends, and only that set.
TEST_F(ReferenceApi, CodeAndNameTrimmedOfUnicodeWhiteSpace) {
  // The inputs are pasted into the request as JSON text, while the wanted values are the
  // characters expected between the quotes of the reply.
  struct Case {
    std::string code, name;  // JSON text, escapes allowed
    std::string want_code, want_name;
  };
  const std::vector<Case> cases = {
      {" TR1 ", "\\tName\\n", "TR1", "Name"},
      {"\\u00a0TR2\\u00a0", "\\u3000Name\\u2029", "TR2", "Name"},
      // The same no-break space sent as raw UTF-8 bytes.
      {"\xc2\xa0TR3", "Name\xc2\xa0", "TR3", "Name"},
      {"\\u0085TR4\\u1680", "\\u2000\\u200aName\\u202f\\u205f\\u2028", "TR4", "Name"},
      {"\\u000bTR5\\u000c\\r", "Inner  spaces", "TR5", "Inner  spaces"},
      // Zero-width space and the Mongolian vowel separator are not White_Space.
      {"TR6", "\\u200bName\\u180e", "TR6", "\xe2\x80\x8bName\xe1\xa0\x8e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " / " + c.name);
    const Response r = app->Post("/api/v1/departments", Dept(c.code, c.name));
    ASSERT_EQ(r.status, 201) << r.raw;
    EXPECT_EQ(Member(r.body, "code"), "\"" + c.want_code + "\"");
    EXPECT_EQ(Member(r.body, "name"), "\"" + c.want_name + "\"");
  }

  // The cost centre is stored as sent.
  const Response cc =
      app->Post("/api/v1/departments", Dept("TR7", "N", "\"cost_center\":\" CC \""));
  ASSERT_EQ(cc.status, 201) << cc.raw;
  EXPECT_EQ(Member(cc.body, "cost_center"), "\" CC \"");

  // GL accounts have their code and description trimmed by the same rule, here with an em space
  // and a plain space in front of 7020 and a tab after it.
  const Response g =
      app->Post("/api/v1/gl-accounts", Gl("\\u2003 7020\\t", "\\u00a0Rent\\u2029", "opex"));
  ASSERT_EQ(g.status, 201) << g.raw;
  EXPECT_EQ(Member(g.body, "code"), "\"7020\"");
  EXPECT_EQ(Member(g.body, "description"), "\"Rent\"");
}

TEST_F(ReferenceApi, CreateRefusals) {
  // 1,048,576 letters plus 11 characters around them, just over 1 MiB. The JSON is well formed, so
  // the expected error can't come from its syntax.
  const std::string huge = "{\"code\":\"" + std::string(1 << 20, 'x') + "\"}";
  struct Case {
    std::string path, body, error;
  };
  const std::string d = "/api/v1/departments", g = "/api/v1/gl-accounts";
  const std::string type_msg = "type must be one of: revenue, cogs, opex, capex, headcount";
  // The cases also fix the order of the checks: body, then required fields, then type. An empty
  // code with type "bogus" breaks two rules and gets the message about required fields. A body of
  // null parses but fills in nothing, so it ends there as well. The type must match exactly:
  // unlike the code it is neither trimmed nor folded to lower case, so " opex" and "OPEX" are
  // refused.
  const std::vector<Case> cases = {
      {d, "", "invalid body: EOF"},
      {d, " \n\t ", "invalid body: EOF"},
      {d, "{\"code\":", "invalid body: unexpected EOF"},
      {d, "{code:\"ENG\"}",
       "invalid body: invalid character 'c' looking for beginning of object key string"},
      {d, huge, "invalid body: request body too large"},
      {g, "", "invalid body: EOF"},
      {g, "{\"code\":\"1\",}",
       "invalid body: invalid character '}' looking for beginning of object key string"},
      {g, huge, "invalid body: request body too large"},
      {d, "{}", "code and name are required"},
      {d, Dept("X1", ""), "code and name are required"},
      {d, Dept("", "Name"), "code and name are required"},
      {d, Dept("X1", " \\t\\u00a0 "), "code and name are required"},
      {d, "null", "code and name are required"},
      {g, Gl("", "Desc", "bogus"), "code and description are required"},
      {g, Gl("7030", "\\u00a0", "opex"), "code and description are required"},
      {g, Gl("7030", "Desc", "OPEX"), type_msg},
      {g, Gl("7030", "Desc", "Opex"), type_msg},
      {g, Gl("7030", "Desc", " opex"), type_msg},
      {g, Gl("7030", "Desc", "opex "), type_msg},
      {g, Gl("7030", "Desc", ""), type_msg},
      {g, "{\"code\":\"7030\",\"description\":\"Desc\"}", type_msg},
  };
  for (const auto& c : cases) {
    // Cuts the body short so that the case of over a megabyte doesn't flood the failure output.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
    const Response r = app->Post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.raw.substr(0, 300);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, ErrorBody(c.error));
  }
  // Nothing reached the store.
  EXPECT_EQ(std::ranges::count(Codes(app->Get(g).body), "7030"), 0);
}

TEST_F(ReferenceApi, ActiveIsForcedTrue) {
  const Response d = app->Post("/api/v1/departments", Dept("ACT1", "Off", "\"active\":false"));
  ASSERT_EQ(d.status, 201) << d.raw;
  EXPECT_EQ(Member(d.body, "active"), "true");
  // Sending favour_high as true beside active as false shows that only active is overridden and
  // the rest of the body is still honoured.
  const Response g = app->Post("/api/v1/gl-accounts",
                               Gl("7040", "Off", "capex", "\"active\":false,\"favour_high\":true"));
  ASSERT_EQ(g.status, 201) << g.raw;
  EXPECT_EQ(Member(g.body, "active"), "true");
  EXPECT_EQ(Member(g.body, "favour_high"), "true");

  const auto db = app->Store();
  // The reply alone would not show what was stored, so the column is read directly; the flag reads
  // as "1" in either store.
  EXPECT_EQ(db->Query("SELECT active FROM departments WHERE code='ACT1'")[0][0], "1");
  EXPECT_EQ(db->Query("SELECT active FROM gl_accounts WHERE code='7040'")[0][0], "1");
}

TEST_F(ReferenceApi, ListsInByteOrderOfCode) {
  // The codes are chosen so that other orders fail: by number 9 would come before 10, but by bytes
  // '1' (0x31) precedes '9' (0x39). Likewise 'Z' (0x5A) precedes 'a' (0x61), where a dictionary
  // order would put it last.
  for (const char* c : {"9", "10", "b", "a", "Z"})
    ASSERT_EQ(app->Post("/api/v1/departments", Dept(c, "N")).status, 201);
  for (const char* c : {"9", "10", "b", "B"})
    ASSERT_EQ(app->Post("/api/v1/gl-accounts", Gl(c, "N", "opex")).status, 201);

  for (const char* path : {"/api/v1/departments", "/api/v1/gl-accounts"}) {
    SCOPED_TRACE(path);
    const Response r = app->Get(path);
    ASSERT_EQ(r.status, 200) << r.raw;
    const auto got = Codes(r.body);
    // std::string compares byte by byte as unsigned values, so this checks byte order over the
    // whole list, including rows left by the seed and by other tests.
    EXPECT_TRUE(std::ranges::is_sorted(got)) << r.body;
    const auto pos = [&](std::string_view c) { return std::ranges::find(got, c) - got.begin(); };
    EXPECT_LT(pos("10"), pos("9"));
    EXPECT_LT(pos("9"), pos("b"));
  }
  // Z and a were posted as departments only, so this pair is checked outside the loop. The list
  // needs a name because both iterators must point into the same living vector.
  const auto depts = Codes(app->Get("/api/v1/departments").body);
  EXPECT_LT(std::ranges::find(depts, "Z"), std::ranges::find(depts, "a"));
}

TEST_F(ReferenceApi, DeleteAnswers204WithoutBody) {
  const Response d = app->Post("/api/v1/departments", Dept("DEL1", "Gone"));
  ASSERT_EQ(d.status, 201) << d.raw;
  const Response g = app->Post("/api/v1/gl-accounts", Gl("7050", "Gone", "cogs"));
  ASSERT_EQ(g.status, 201) << g.raw;

  struct Case {
    std::string path;
  };
  // 0 and -3 are readable integers that match no row, so they count as absent rows and get 204;
  // text that can't be read as an id gets 400 in the next test.
  const std::vector<Case> cases = {
      {"/api/v1/departments/" + Member(d.body, "id")},
      {"/api/v1/gl-accounts/" + Member(g.body, "id")},
      // No such rows: still 204.
      {"/api/v1/departments/999999"},
      {"/api/v1/gl-accounts/999999"},
      {"/api/v1/departments/0"},
      {"/api/v1/gl-accounts/-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Response r = app->Del(c.path);
    EXPECT_EQ(r.status, 204) << r.raw;
    EXPECT_FALSE(r.Has("Content-Type")) << r.raw;
    EXPECT_EQ(r.body, "");
  }
  // Since absent rows get 204 too, the status doesn't show that anything was deleted; only the
  // lists do.
  EXPECT_EQ(std::ranges::count(Codes(app->Get("/api/v1/departments").body), "DEL1"), 0);
  EXPECT_EQ(std::ranges::count(Codes(app->Get("/api/v1/gl-accounts").body), "7050"), 0);
}

TEST_F(ReferenceApi, DeleteWithUnreadableIdAnswers400) {
  // The less obvious ids: %2B decodes to a lone plus sign, 1%2F2 to "1/2", which must still reach
  // the handler as one id, and 9223372036854775808 is 2^63, one more than a signed 64-bit integer
  // holds.
  for (const char* kind : {"departments", "gl-accounts"})
    for (const char* id : {"abc", "1.5", "0x7", "%2B", "1%2F2", "9223372036854775808"}) {
      const std::string path = std::string("/api/v1/") + kind + "/" + id;
      SCOPED_TRACE(path);
      const Response r = app->Del(path);
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(r.body, ErrorBody("invalid id"));
    }
}

TEST_F(ReferenceApi, DeleteOfReferencedRowIsRefusedAndRowStays) {
  const Response d = app->Post("/api/v1/departments", Dept("FK1", "Referenced"));
  ASSERT_EQ(d.status, 201) << d.raw;
  const Response g = app->Post("/api/v1/gl-accounts", Gl("7060", "Referenced", "opex"));
  ASSERT_EQ(g.status, 201) << g.raw;
  const std::string dept_id = Member(d.body, "id"), gl_id = Member(g.body, "id");
  // One budget refers to both rows, so it blocks both deletes. It is never removed, so FK1 and
  // 7060 stay undeletable for as long as the shared server's store lives.
  const Response b = app->Post("/api/v1/budgets",
                               "{\"fiscal_year\":2090,\"fiscal_period\":1,\"version\":\"original\","
                               "\"department_id\":" +
                                   dept_id + ",\"gl_account_id\":" + gl_id + ",\"amount\":1}");
  ASSERT_EQ(b.status, 201) << b.raw;

  const Response rd = app->Del("/api/v1/departments/" + dept_id);
  EXPECT_EQ(rd.status, 500);
  // In the raw strings \" is the JSON escape itself, two characters, because the quotes in
  // PostgreSQL's message arrive escaped in the body and ErrorBody adds no escaping.
  EXPECT_EQ(rd.body,
            ErrorBody(e2e::ForStore(
                "delete department: constraint failed: FOREIGN KEY constraint failed (787)",
                R"(delete department: update or delete on table \"departments\" violates )"
                R"(foreign key constraint \"budgets_department_id_fkey\" on table )"
                R"(\"budgets\" (SQLSTATE 23503))")));
  const Response rg = app->Del("/api/v1/gl-accounts/" + gl_id);
  EXPECT_EQ(rg.status, 500);
  // This refusal also shows that the failed department delete left the budget in place: without it
  // nothing would refer to the account.
  EXPECT_EQ(rg.body,
            ErrorBody(e2e::ForStore(
                "delete gl_account: constraint failed: FOREIGN KEY constraint failed (787)",
                R"(delete gl_account: update or delete on table \"gl_accounts\" violates )"
                R"(foreign key constraint \"budgets_gl_account_id_fkey\" on table )"
                R"(\"budgets\" (SQLSTATE 23503))")));

  EXPECT_EQ(std::ranges::count(Codes(app->Get("/api/v1/departments").body), "FK1"), 1);
  EXPECT_EQ(std::ranges::count(Codes(app->Get("/api/v1/gl-accounts").body), "7060"), 1);
}

TEST(ReferenceEmpty, ListsAreEmptyArraysOnceEverythingIsDeleted) {
  Ledvar app;
  // The bounds are the ids of the seeded rows, 5 departments and 12 accounts, and must grow with
  // the seed. A fresh server is needed because a budget referring to one of them would turn its
  // 204 into a 500.
  for (int id = 1; id <= 5; ++id)
    ASSERT_EQ(app.Del("/api/v1/departments/" + std::to_string(id)).status, 204);
  for (int id = 1; id <= 12; ++id)
    ASSERT_EQ(app.Del("/api/v1/gl-accounts/" + std::to_string(id)).status, 204);
  for (const char* path : {"/api/v1/departments", "/api/v1/gl-accounts"}) {
    const Response r = app.Get(path);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // An empty list must be an array, not null.
    EXPECT_EQ(r.body, "[]\n");
  }
}

// A store that has lost its tables: every endpoint answers 500 with its own prefix in front
// of the repository's text.
TEST(ReferenceStoreFailure, FailuresCarryTheOperationPrefix) {
  Ledvar app;
  {
    const auto db = app.Store();
    // Tables that refer to others have to go with them. SQLite gets foreign keys switched off for
    // this connection and drops the tables one by one; PostgreSQL refuses to drop a table that a
    // remaining one refers to, so all go in a single statement. Exec gives an empty text on
    // success. The block then ends the handle before the server is asked anything.
    ASSERT_EQ(db->Exec(e2e::ForStore("PRAGMA foreign_keys=OFF; DROP TABLE budgets; DROP TABLE "
                                     "actuals; DROP TABLE departments; DROP TABLE gl_accounts;",
                                     "DROP TABLE budgets, actuals, department_parents, "
                                     "departments, gl_accounts")),
              "");
  }
  const std::string no_depts =
      e2e::ForStore("SQL logic error: no such table: departments (1)",
                    R"(relation \"departments\" does not exist (SQLSTATE 42P01))");
  const std::string no_gl =
      e2e::ForStore("SQL logic error: no such table: gl_accounts (1)",
                    R"(relation \"gl_accounts\" does not exist (SQLSTATE 42P01))");
  struct Case {
    std::string method, path, body, error;
  };
  // The posted bodies are valid and the ids readable, since otherwise a 400 would come back before
  // the store is touched. A create carries two prefixes, one for the operation and one for the
  // upsert inside it; lists and deletes carry one.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/departments", Dept("X", "Y"),
       "create department: upsert department: " + no_depts},
      {"GET", "/api/v1/departments", "", "list departments: " + no_depts},
      {"DELETE", "/api/v1/departments/1", "", "delete department: " + no_depts},
      {"POST", "/api/v1/gl-accounts", Gl("X", "Y", "opex"),
       "create gl_account: upsert gl_account: " + no_gl},
      {"GET", "/api/v1/gl-accounts", "", "list gl_accounts: " + no_gl},
      {"DELETE", "/api/v1/gl-accounts/1", "", "delete gl_account: " + no_gl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Response r = app.Connect().Request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(r.body, ErrorBody(c.error));
  }
}

// SIGINT while a write waits for the store's write lock: the write finishes and its reply
// arrives whole before the process exits 0.
TEST(ReferenceShutdown, WriteInFlightAtSigintCompletes) {
  Ledvar app;
  const auto db = app.Store();
  // Must be taken before the POST is sent, or the upsert could finish before the signal and
  // nothing would be in flight.
  db->HoldWriteLock();

  auto conn = app.Connect();
  // A whole request first, so that the server has taken the connection on: a sanitizer build
  // listens well before it accepts, while it starts its threads.
  ASSERT_EQ(conn.Get("/api/v1/health").status, 200);
  const std::string body = Dept("SIG", "Signal");
  // Sent by hand because the test has to act between request and reply; the reply is picked up
  // later by conn.Read().
  ASSERT_TRUE(conn.Send("POST /api/v1/departments HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  std::this_thread::sleep_for(e2e::Ms(300));  // the upsert is now waiting on the lock
  app.Signal(SIGINT);
  // Shutdown must have begun before the lock is released; otherwise the write might complete in
  // normal running and the test would show nothing.
  ASSERT_TRUE(app.WaitForLog("shutting down gracefully"));
  // Gives a process that abandons its open requests time to exit, so that the next check would
  // notice.
  std::this_thread::sleep_for(e2e::Ms(200));
  EXPECT_TRUE(app.Running());
  // Has to come after the Running check and before the read: the upsert can't finish, and so no
  // reply can arrive, while the lock is held.
  db->Release();

  const Response r = conn.Read();
  ASSERT_EQ(r.status, 201) << r.raw << r.error;
  EXPECT_EQ(Member(r.body, "code"), "\"SIG\"");
  EXPECT_EQ(Member(r.body, "name"), "\"Signal\"");
  // Checked last, since the process may exit only once the pending reply has been sent.
  EXPECT_EQ(app.WaitExit(), 0);
}

}  // namespace
