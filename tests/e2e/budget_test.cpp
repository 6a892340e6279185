// Budgets through the running binary: create, change, delete, and the store's refusals.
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

// The message goes in unescaped, so callers pass it as it reads inside a JSON string: a quote in a
// PostgreSQL text is written \\\" in the source and arrives here as a backslash and a quote. The
// final newline belongs to the reply and is compared too.
std::string ErrorBody(std::string_view msg) {
  return "{\"error\":\"" + std::string(msg) + "\"}\n";
}

// Both timestamps replaced by T once they are checked to be UTC times to the second.
std::string ScrubTimes(const std::string& body) {
  return e2e::json_text::ScrubStamps(body, {"created_at", "updated_at"});
}

// The five members that together make a budget unique, with defaults so that a case names only
// what it varies. The year has no default because it is what keeps one test's rows apart from
// another's on the shared server.
struct Key {
  int64_t year;
  int64_t period = 1;
  // A view, as every case names a literal: a std::string here draws a false
  // -Wmaybe-uninitialized from g++ 12 at -O2 where the case tables are destroyed.
  std::string_view version = "original";
  // Department and GL account are ids, not codes. Id 1 of each must exist in a new store, as tests
  // create budgets with these defaults without adding either first.
  int64_t dept = 1;
  int64_t gl = 1;
};

// Takes the remaining members as raw JSON text, so a case can send a number in an exact spelling.
// {.year = 2101} alone gives fiscal_year 2101, fiscal_period 1, version "original", both ids 1 and
// amount 1.
std::string CreateBody(const Key& k, std::string_view rest = "\"amount\":1") {
  std::string b = "{\"fiscal_year\":" + std::to_string(k.year) +
                  ",\"fiscal_period\":" + std::to_string(k.period);
  // An empty version leaves the member out instead of sending an empty string; the "no version"
  // case depends on this.
  if (!k.version.empty()) b.append(",\"version\":\"").append(k.version).append("\"");
  b +=
      ",\"department_id\":" + std::to_string(k.dept) + ",\"gl_account_id\":" + std::to_string(k.gl);
  // The comma is added here, so callers pass the members without one, and an empty rest leaves no
  // dangling comma to spoil the JSON.
  if (!rest.empty()) b.append(",").append(rest);
  return b + "}";
}

// One server for the suite; each test budgets fiscal years of its own.
class BudgetApi : public ::testing::Test {
 protected:
  // Rows stay in the store from test to test, so checks on it must filter by the test's own year
  // or by id, never count the whole table.
  static void SetUpTestSuite() { app = std::make_unique<Ledvar>(); }
  static void TearDownTestSuite() { app.reset(); }

  // Uses EXPECT since gtest's ASSERT macros cannot return from a function with a result. After a
  // refused create the test therefore goes on, with whatever Member finds in the error body as its
  // id.
  static std::string Create(const Key& k, std::string_view rest = "\"amount\":1") {
    const Response r = app->Post("/api/v1/budgets", CreateBody(k, rest));
    EXPECT_EQ(r.status, 201) << r.raw;
    return Member(r.body, "id");
  }

  static std::unique_ptr<Ledvar> app;
};
std::unique_ptr<Ledvar> BudgetApi::app;

TEST_F(BudgetApi, CreateRepliesWithTheStoredBudget) {
  // Period, version and both ids differ from the defaults in Key, so a member that is dropped or
  // swapped with another shows in the reply.
  const Response r =
      app->Post("/api/v1/budgets",
                "{\"fiscal_year\":2101,\"fiscal_period\":3,\"version\":\"forecast_2\","
                "\"department_id\":2,\"gl_account_id\":5,\"amount\":1500,"
                "\"currency\":\"EUR\",\"notes\":\"Q1 <plan>\",\"created_by\":\"ana\"}");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  const std::string id = Member(r.body, "id");
  EXPECT_EQ(ScrubTimes(r.body),
            "{\"id\":" + id +
                ",\"fiscal_year\":2101,\"fiscal_period\":3,\"version\":\"forecast_2\","
                "\"department_id\":2,\"gl_account_id\":5,\"amount\":1500,\"currency\":\"EUR\","
                "\"notes\":\"Q1 \\u003cplan\\u003e\",\"created_by\":\"ana\",\"created_at\":\"T\","
                "\"updated_at\":\"T\"}\n");
  // Reads the unscrubbed body, since after scrubbing both stamps are T and would be equal whatever
  // they were.
  EXPECT_EQ(Member(r.body, "created_at"), Member(r.body, "updated_at"));

  // Empty notes leave the member out; an empty currency is stored empty, not "DKK".
  const Response bare = app->Post("/api/v1/budgets", CreateBody({.year = 2101}));
  ASSERT_EQ(bare.status, 201) << bare.raw;
  const std::string bare_id = Member(bare.body, "id");
  // Compared as numbers, because as text "10" would sort before "9".
  EXPECT_GT(std::stoll(bare_id), std::stoll(id));
  EXPECT_EQ(ScrubTimes(bare.body),
            "{\"id\":" + bare_id +
                ",\"fiscal_year\":2101,\"fiscal_period\":1,\"version\":\"original\","
                "\"department_id\":1,\"gl_account_id\":1,\"amount\":1,\"currency\":\"\","
                "\"created_by\":\"\",\"created_at\":\"T\",\"updated_at\":\"T\"}\n");
  // The reply omits empty notes, so what was stored for them has to be read from the table.
  const auto db = app->Store();
  EXPECT_EQ(db->Query("SELECT currency, notes FROM budgets WHERE id=" + bare_id),
            (std::vector<std::vector<std::string>>{{"", ""}}));
}

TEST_F(BudgetApi, AmountsAreWrittenInShortestForm) {
  struct Case {
    std::string sent, written;
  };
  // Plain digits are used from 0.000001 up to below 1e21, and an exponent outside that range:
  // 0.0000001 becomes 1e-7. The last case has more digits than a double can hold, so it comes back
  // rounded to 17 significant digits and padded with zeros.
  const std::vector<Case> cases = {
      {"1500", "1500"},         {"0.1", "0.1"},
      {"1e21", "1e+21"},        {"0.0000001", "1e-7"},
      {"0.000001", "0.000001"}, {"-2.5", "-2.5"},
      {"1500.000", "1500"},     {"123456789012345678901", "123456789012345680000"},
  };
  // Each case takes the next period to avoid the unique key. Eight cases use periods 1 to 8;
  // beyond twelve the period check would refuse them, and another part of the key would have to
  // vary.
  int64_t period = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const Response r = app->Post(
        "/api/v1/budgets", CreateBody({.year = 2102, .period = period++}, "\"amount\":" + c.sent));
    ASSERT_EQ(r.status, 201) << r.raw;
    EXPECT_EQ(Member(r.body, "amount"), c.written);
  }
}

TEST_F(BudgetApi, StoreRefusalsAnswer500WithTheFullText) {
  // The first text is SQLite's and the second PostgreSQL's. Both are compared in full, so renaming
  // a constraint or reordering the columns of the unique key changes what is expected here.
  const std::string period_check = e2e::ForStore(
      "create budget: constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND 12 "
      "(275)",
      "create budget: new row for relation \\\"budgets\\\" violates check constraint "
      "\\\"budgets_fiscal_period_check\\\" (SQLSTATE 23514)");
  const std::string version_check = e2e::ForStore(
      "create budget: constraint failed: CHECK constraint failed: version IN "
      "('original','forecast_1','forecast_2','forecast_3') (275)",
      "create budget: new row for relation \\\"budgets\\\" violates check constraint "
      "\\\"budgets_version_check\\\" (SQLSTATE 23514)");
  const std::string unique = e2e::ForStore(
      "create budget: constraint failed: UNIQUE constraint failed: budgets.fiscal_year, "
      "budgets.fiscal_period, budgets.version, budgets.department_id, budgets.gl_account_id "
      "(2067)",
      "create budget: duplicate key value violates unique constraint "
      "\\\"budgets_fiscal_year_fiscal_period_version_department_id_gl__key\\\" (SQLSTATE "
      "23505)");
  // SQLite names no constraint; PostgreSQL names the column's.
  const std::string foreign_key =
      "create budget: constraint failed: FOREIGN KEY constraint failed (787)";
  const std::string department_key =
      e2e::ForStore(foreign_key,
                    "create budget: insert or update on table \\\"budgets\\\" violates foreign key "
                    "constraint \\\"budgets_department_id_fkey\\\" (SQLSTATE 23503)");
  const std::string gl_account_key =
      e2e::ForStore(foreign_key,
                    "create budget: insert or update on table \\\"budgets\\\" violates foreign key "
                    "constraint \\\"budgets_gl_account_id_fkey\\\" (SQLSTATE 23503)");

  // Occupies the key that the "duplicate key" case repeats. The other cases use period 0, 1 or 13,
  // so none of them meets this row, and it is the single one counted at the end.
  Create({.year = 2103, .period = 2});
  struct Case {
    std::string name;
    Key key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"period 13", {.year = 2103, .period = 13}, period_check},
      {"period 0", {.year = 2103, .period = 0}, period_check},
      {"no version", {.year = 2103, .version = ""}, version_check},
      {"unknown version", {.year = 2103, .version = "FORECAST_1"}, version_check},
      {"duplicate key", {.year = 2103, .period = 2}, unique},
      {"missing department", {.year = 2103, .dept = 999}, department_key},
      {"missing GL account", {.year = 2103, .gl = 999}, gl_account_key},
      // Several rules broken: period, then version, then the key, then the references.
      {"period and version and department",
       {.year = 2103, .period = 13, .version = "x", .dept = 999},
       period_check},
      {"version and department", {.year = 2103, .version = "x", .dept = 999}, version_check},
      {"period and GL account", {.year = 2103, .period = 0, .gl = 999}, period_check},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = app->Post("/api/v1/budgets", CreateBody(c.key));
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(r.body, ErrorBody(c.error));
  }
  const auto db = app->Store();
  // Shows that the refused creates left no row behind.
  EXPECT_EQ(db->Query("SELECT count(*) FROM budgets WHERE fiscal_year=2103")[0][0], "1");
}

TEST_F(BudgetApi, OneKeyTakesEachVersionOnce) {
  // The version is part of the unique key, so the same year, period, department and account can
  // hold four budgets, one for each version.
  for (const char* v : {"original", "forecast_1", "forecast_2", "forecast_3"}) {
    SCOPED_TRACE(v);
    Create({.year = 2104, .version = v});
  }
  const Response fifth =
      app->Post("/api/v1/budgets", CreateBody({.year = 2104, .version = "forecast_2"}));
  EXPECT_EQ(fifth.status, 500) << fifth.raw;
  // rfind from position 0 returns 0 only when the body starts with the text, so this is a prefix
  // test; the full wording is compared in StoreRefusalsAnswer500WithTheFullText.
  EXPECT_EQ(fifth.body.rfind(
                e2e::ForStore("{\"error\":\"create budget: constraint failed: UNIQUE constraint",
                              "{\"error\":\"create budget: duplicate key value violates unique "
                              "constraint"),
                0),
            0u)
      << fifth.body;
}

TEST_F(BudgetApi, UnreadableBodiesAnswer400) {
  // The row that the update cases aim at. An update that got through would change amount 5 or the
  // notes, which the last query would show.
  const std::string id = Create({.year = 2105}, "\"amount\":5,\"notes\":\"kept\"");
  // Well-formed JSON of 1,048,588 bytes, twelve more than 1 MiB, so its size is what gets it
  // refused.
  const std::string huge = "{\"notes\":\"" + std::string(1 << 20, 'n') + "\"}";
  struct Case {
    std::string body;
    // A false flag means the request is not sent to that endpoint, not that it should succeed
    // there.
    bool create, update;  // refused by which endpoint
  };
  // 1e400 is a valid JSON number but exceeds the range of a double. 2105.0 and 2e3 are whole in
  // value, yet fiscal_year accepts only integer notation. The fiscal_year cases skip the update,
  // which ignores that member.
  const std::vector<Case> cases = {
      {"", true, true},
      {" \r\n", true, true},
      {"{\"amount\":", true, true},
      {"[]", true, true},
      {"\"text\"", true, true},
      {"{\"amount\":\"5\"}", true, true},
      {"{\"amount\":1e400}", true, true},
      {"{\"notes\":7}", true, true},
      {huge, true, true},
      {"{\"fiscal_year\":\"2105\"}", true, false},
      {"{\"fiscal_year\":2105.5}", true, false},
      {"{\"fiscal_year\":2105.0}", true, false},
      {"{\"fiscal_year\":2e3}", true, false},
      {"{\"changed_by\":false}", false, true},
  };
  for (const auto& c : cases) {
    // Cut short so that a failure does not print the megabyte body.
    SCOPED_TRACE(c.body.substr(0, 40));
    if (c.create) {
      const Response r = app->Post("/api/v1/budgets", c.body);
      EXPECT_EQ(r.status, 400) << r.raw.substr(0, 300);
      EXPECT_EQ(r.body, ErrorBody("invalid request body"));
    }
    if (c.update) {
      const Response r = app->Put("/api/v1/budgets/" + id, c.body);
      EXPECT_EQ(r.status, 400) << r.raw.substr(0, 300);
      EXPECT_EQ(r.body, ErrorBody("invalid request body"));
    }
  }
  const auto db = app->Store();
  // With a count of 1, the two maxima are simply that row's own amount and notes.
  EXPECT_EQ(
      db->Query("SELECT count(*), max(amount), max(notes) FROM budgets WHERE fiscal_year=2105"),
      (std::vector<std::vector<std::string>>{{"1", e2e::ForStore("5.0", "5"), "kept"}}));
}

TEST_F(BudgetApi, UpdateWritesAmountAndNotesOnly) {
  const Response c = app->Post(
      "/api/v1/budgets", CreateBody({.year = 2106, .version = "forecast_1", .gl = 8},
                                    "\"amount\":10,\"notes\":\"first\",\"created_by\":\"bo\""));
  ASSERT_EQ(c.status, 201) << c.raw;
  const std::string id = Member(c.body, "id");

  // The year and version sent here differ from the stored ones and must be ignored without an
  // error. changed_by is accepted too, but does not appear in the reply.
  const Response u = app->Put("/api/v1/budgets/" + id,
                              "{\"amount\":0.1,\"notes\":\"second\",\"changed_by\":\"cy\","
                              "\"fiscal_year\":1999,\"version\":\"original\"}");
  ASSERT_EQ(u.status, 200) << u.raw;
  EXPECT_EQ(u.Header("Content-Type"), "application/json");
  EXPECT_EQ(ScrubTimes(u.body),
            "{\"id\":" + id +
                ",\"fiscal_year\":2106,\"fiscal_period\":1,\"version\":\"forecast_1\","
                "\"department_id\":1,\"gl_account_id\":8,\"amount\":0.1,\"currency\":\"\","
                "\"notes\":\"second\",\"created_by\":\"bo\",\"created_at\":\"T\","
                "\"updated_at\":\"T\"}\n");
  EXPECT_EQ(Member(u.body, "created_at"), Member(c.body, "created_at"));
  // RFC 3339 texts of one form compare as times.
  EXPECT_GE(Member(u.body, "updated_at"), Member(c.body, "updated_at"));

  // An empty object writes amount 0 and clears the notes.
  const Response empty = app->Put("/api/v1/budgets/" + id, "{}");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(Member(empty.body, "amount"), "0");
  // "<missing>" is what Member gives for a member that is not in the body.
  EXPECT_EQ(Member(empty.body, "notes"), "<missing>");
  const auto db = app->Store();
  EXPECT_EQ(db->Query("SELECT amount, notes FROM budgets WHERE id=" + id),
            (std::vector<std::vector<std::string>>{{e2e::ForStore("0.0", "0"), ""}}));
}

TEST_F(BudgetApi, DeleteTwice) {
  const std::string id = Create({.year = 2107});
  const Response first = app->Del("/api/v1/budgets/" + id);
  EXPECT_EQ(first.status, 204) << first.raw;
  EXPECT_FALSE(first.Has("Content-Type")) << first.raw;
  EXPECT_EQ(first.body, "");
  // The row is gone by now, so the repeat is answered as a failure that names the id, not as a
  // second success.
  const Response second = app->Del("/api/v1/budgets/" + id);
  EXPECT_EQ(second.status, 500) << second.raw;
  EXPECT_EQ(second.body, ErrorBody("budget " + id + " not found"));
}

TEST_F(BudgetApi, UnreadableIdIsTestedBeforeTheBody) {
  struct Case {
    std::string method, id, body;
  };
  // The body "{" alone would give "invalid request body", so "invalid id" proves the order. %2F
  // decodes to a slash but stays within the id segment, %2B is a plus sign without digits, and
  // 9223372036854775808 is one more than an int64_t can hold.
  const std::vector<Case> cases = {
      {"PUT", "abc", "{"},
      {"PUT", "1.5", "{}"},
      {"PUT", "1%2F2", ""},
      {"PUT", "%2B", "{}"},
      {"DELETE", "abc", ""},
      {"DELETE", "0x7", ""},
      {"DELETE", "9223372036854775808", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.id);
    const Response r = app->Connect().Request(c.method, "/api/v1/budgets/" + c.id, c.body);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body, ErrorBody("invalid id"));
  }
}

// Ids that no budget has, on a store without budgets.
TEST(BudgetMissing, MissingIdsAnswer500) {
  // Needs a server of its own, as on the shared one id 7 could belong to another test's budget.
  Ledvar app;
  struct Case {
    std::string method, path, body, error;
  };
  // An update finds out that the row is absent only when it reads it back, hence the "fetch" text.
  // Signs and leading zeros are valid in an id, and the delete's message prints the parsed number:
  // 007 is reported as 7.
  const std::vector<Case> cases = {
      {"PUT", "/api/v1/budgets/7", "{}", "fetch updated budget: sql: no rows in result set"},
      {"PUT", "/api/v1/budgets/+7", "{\"amount\":3}",
       "fetch updated budget: sql: no rows in result set"},
      {"DELETE", "/api/v1/budgets/7", "", "budget 7 not found"},
      {"DELETE", "/api/v1/budgets/-7", "", "budget -7 not found"},
      {"DELETE", "/api/v1/budgets/007", "", "budget 7 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Response r = app.Connect().Request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(r.body, ErrorBody(c.error));
  }
  const auto db = app.Store();
  // An update of an absent id must not insert a row.
  EXPECT_EQ(db->Query("SELECT count(*) FROM budgets")[0][0], "0");
}

// The id segment is percent-decoded before it is read: %31%32 is budget 12.
TEST(BudgetEscapedId, ReachesTheDelete) {
  // The ids must start from 1 here, so that the twelfth create gets id 12; the delete below, which
  // finds nothing, uses none up.
  Ledvar app;
  const Response missing = app.Del("/api/v1/budgets/%31%32");
  EXPECT_EQ(missing.status, 500) << missing.raw;
  EXPECT_EQ(missing.body, ErrorBody("budget 12 not found"));

  for (int64_t p = 1; p <= 12; ++p)
    ASSERT_EQ(app.Post("/api/v1/budgets", CreateBody({.year = 2108, .period = p})).status, 201);
  const auto db = app.Store();
  // Confirms that id 12 is the budget of period 12 before the delete relies on it.
  ASSERT_EQ(db->Query("SELECT fiscal_period FROM budgets WHERE id=12")[0][0], "12");
  const Response r = app.Del("/api/v1/budgets/%31%32");
  EXPECT_EQ(r.status, 204) << r.raw;
  EXPECT_EQ(db->Query("SELECT count(*) FROM budgets WHERE id=12")[0][0], "0");
  // Eleven left of twelve: the escaped id removed one row and touched no other.
  EXPECT_EQ(db->Query("SELECT count(*) FROM budgets")[0][0], "11");
}

}  // namespace
