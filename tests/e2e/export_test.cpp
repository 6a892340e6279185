// The exports of stored budgets and actuals, through the running binary: every record of
// the selection with the ids its create reply gave, as JSON and as CSV.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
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

// Only the surrounding quotes go; escapes inside the text stay as JSON wrote them, so a stored
// quote still reads as a backslash and a quote. Numbers and other bare values pass through
// unchanged, and the size check keeps a lone quote from being cut.
std::string Unquoted(const std::string& v) {
  return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
}

// The order is part of the contract, since the CSV header must equal this list. Tests also count
// on two positions: notes at index 7, and updated_at last, where it can be popped off. The names
// double as the members looked up in the JSON export.
const std::vector<std::string> kBudgetColumns = {
    "fiscal_year",   "fiscal_period", "version",    "dept_code",  "gl_code",
    "amount",        "currency",      "notes",      "created_by", "id",
    "department_id", "gl_account_id", "created_at", "updated_at"};
// Actuals carry no version or notes, so index 7 is the id here; code that handles notes by index
// must first check that it has budgets.
const std::vector<std::string> kActualColumns = {
    "fiscal_year", "fiscal_period", "dept_code",     "gl_code",    "amount", "currency", "source",
    "id",          "department_id", "gl_account_id", "ingested_at"};

// What a create reply said of one record: its id and members.
struct Created {
  // The raw JSON body, kept whole so that a test can look up further members later and compare
  // them as text.
  std::string reply;
  // The id as the reply spelled it, compared as text and never parsed.
  std::string id;
};

// One server and one store serve the whole suite, so what a test writes stays for the tests after
// it. The selections rest on fiscal year 2026 holding just the records made here; a test that
// needs more rows should put them in another year, as the large export does with 2040.
class ExportApi : public ::testing::Test {
 protected:
  // Fills the store through the API and keeps the replies in creation order, so budgets[i] and
  // actuals[i] in the tests are the i-th entries of the tables below. Adding or moving an entry
  // shifts the indices that the expected orders use.
  static void SetUpTestSuite() {
    app = std::make_unique<Ledvar>();
    // Created out of order, so that the export's order is its own. Departments ENG 1,
    // SALES 2, MKTG 3; GL accounts 4000 1, 5000 3, 6300 8.
    struct B {
      int period;
      const char* version;
      int dept, gl;
      const char* amount;
      const char* notes;
    };
    // Amounts are text pasted into the JSON body, so 1e-7 is sent in that very form. The notes
    // that start with an equals sign and hold a comma, quotes and a line end make both JSON
    // escaping and CSV quoting matter.
    for (const B& b : std::initializer_list<B>{
             {3, "original", 2, 8, "200", ""},
             {1, "original", 3, 1, "-0.5", "=1+1, \"quoted\"\nsecond line"},
             {3, "original", 1, 8, "100", ""},
             {3, "forecast_1", 1, 8, "110", "raised"},
             {3, "original", 1, 1, "1e-7", ""},
             {4, "original", 1, 1, "9", ""},
         }) {
      const Response r = app->Post(
          "/api/v1/budgets",
          "{\"fiscal_year\":2026,\"fiscal_period\":" + std::to_string(b.period) +
              ",\"version\":\"" + b.version + "\",\"department_id\":" + std::to_string(b.dept) +
              ",\"gl_account_id\":" + std::to_string(b.gl) + ",\"amount\":" + b.amount +
              ",\"currency\":\"DKK\",\"notes\":" + Quote(b.notes) + ",\"created_by\":\"anna\"}");
      ASSERT_EQ(r.status, 201) << r.raw;
      budgets.push_back({r.body, Member(r.body, "id")});
    }
    // A budget of another year for a department, account, period and version that 2026 also has.
    // It is not added to budgets, so if the year filter let it through, the id lists would not
    // match.
    ASSERT_EQ(
        app->Post("/api/v1/budgets",
                  "{\"fiscal_year\":2027,\"fiscal_period\":3,\"version\":\"original\","
                  "\"department_id\":1,\"gl_account_id\":8,\"amount\":1,\"currency\":\"DKK\"}")
            .status,
        201);
    struct A {
      int period;
      const char* dept;
      const char* gl;
      const char* amount;
      const char* source;
    };
    // The source that starts with a minus sign is text a formula guard would alter, so it shows
    // whether the export leaves stored text alone.
    for (const A& a : std::initializer_list<A>{
             {3, "SALES", "6300", "250", "erp"},
             {3, "ENG", "5000", "12.5", "-manual"},
             {1, "MKTG", "4000", "3", "erp"},
         }) {
      const Response r = app->Post("/api/v1/actuals/ingest",
                                   std::string("{\"fiscal_year\":2026,\"fiscal_period\":") +
                                       std::to_string(a.period) + ",\"dept_code\":\"" + a.dept +
                                       "\",\"gl_code\":\"" + a.gl + "\",\"amount\":" + a.amount +
                                       ",\"currency\":\"EUR\",\"source\":\"" + a.source + "\"}");
      ASSERT_EQ(r.status, 201) << r.raw;
      actuals.push_back({r.body, Member(r.body, "id")});
    }
  }
  // Destroys the server object when the suite ends rather than during static destruction at
  // program exit.
  static void TearDownTestSuite() { app.reset(); }

  // Makes a JSON string of the text. It escapes the quote, the backslash and the line feed, which
  // is enough for the notes above; other control characters would go out raw.
  static std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      if (c == '\n') {
        out += "\\n";
        // The line feed is already written as its two-character escape, so the raw character must
        // not follow it.
        continue;
      }
      out.push_back(c);
    }
    return out + "\"";
  }

  // Keeps the order of the reply, so comparing the result with a list checks the sorting as well
  // as the selection.
  static std::vector<std::string> Ids(const std::string& body) {
    std::vector<std::string> out;
    for (const std::string& o : Objects(body)) out.push_back(Member(o, "id"));
    return out;
  }

  static std::unique_ptr<Ledvar> app;
  static std::vector<Created> budgets;
  static std::vector<Created> actuals;
};
std::unique_ptr<Ledvar> ExportApi::app;
std::vector<Created> ExportApi::budgets;
std::vector<Created> ExportApi::actuals;

// Every stored record of the selection, with the ids and the members its create reply gave,
// ordered by period, department code, GL code (and version).
TEST_F(ExportApi, ListsEveryRecordWithTheIdsTheCreateRepliesGave) {
  const Response r = app->Get("/api/v1/export/budgets?year=2026");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  const auto id = [](const Created& c) { return c.id; };
  // MKTG p1; p3: ENG 4000, ENG 6300 forecast_1, ENG 6300 original, SALES 6300; p4.
  EXPECT_EQ(Ids(r.body),
            (std::vector<std::string>{id(budgets[1]), id(budgets[4]), id(budgets[3]),
                                      id(budgets[2]), id(budgets[0]), id(budgets[5])}));
  // Each record is its create reply with the codes beside the ids (notes always written).
  for (const std::string& o : Objects(r.body)) {
    // Looked up by id and not by position, because the export is sorted while budgets is in
    // creation order.
    const auto it = std::find_if(budgets.begin(), budgets.end(),
                                 [&](const Created& c) { return c.id == Member(o, "id"); });
    ASSERT_NE(it, budgets.end());
    for (const char* m :
         {"fiscal_year", "fiscal_period", "version", "department_id", "gl_account_id", "amount",
          "currency", "created_by", "created_at", "updated_at"}) {
      // Both sides are compared as JSON text, so a number must also keep its spelling, not just
      // its value.
      EXPECT_EQ(Member(o, m), Member(it->reply, m)) << m;
    }
    // A create reply may lack the notes member; the export must then still write it as an empty
    // string.
    EXPECT_EQ(Member(o, "notes"), it->reply.find("\"notes\"") == std::string::npos
                                      ? "\"\""
                                      : Member(it->reply, "notes"));
  }
  // Pins the member order too, with each code right after its id. The record is budgets[1],
  // department 3 and account 1.
  EXPECT_NE(r.body.find("\"department_id\":3,\"dept_code\":\"MKTG\",\"gl_account_id\":1,"
                        "\"gl_code\":\"4000\""),
            std::string::npos);

  const Response a = app->Get("/api/v1/export/actuals?year=2026");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Period 1 comes first with MKTG, then period 3 with ENG before SALES: the reverse of the order
  // of creation.
  EXPECT_EQ(Ids(a.body), (std::vector<std::string>{actuals[2].id, actuals[1].id, actuals[0].id}));
  for (const std::string& o : Objects(a.body)) {
    const auto it = std::find_if(actuals.begin(), actuals.end(),
                                 [&](const Created& c) { return c.id == Member(o, "id"); });
    ASSERT_NE(it, actuals.end());
    for (const char* m : {"fiscal_year", "fiscal_period", "department_id", "gl_account_id",
                          "amount", "currency", "source", "ingested_at"}) {
      EXPECT_EQ(Member(o, m), Member(it->reply, m)) << m;
    }
  }
}

// Filters combine, so ENG with version original drops the forecast_1 record and keeps three. A
// filter given with an empty value counts as not given, department codes match by case, and a
// selection without records is a 200 with an empty list, not an error.
TEST_F(ExportApi, SelectsByPeriodDepartmentAndVersion) {
  const auto id = [](const Created& c) { return c.id; };
  const struct {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"year=2026&period=3", {id(budgets[4]), id(budgets[3]), id(budgets[2]), id(budgets[0])}},
      {"year=2026&dept=ENG&version=original", {id(budgets[4]), id(budgets[2]), id(budgets[5])}},
      {"year=2026&period=3&dept=SALES", {id(budgets[0])}},
      {"year=2026&period=&dept=&version=", Ids(app->Get("/api/v1/export/budgets?year=2026").body)},
      {"year=2026&dept=eng", {}},
      {"year=2025", {}},
  };
  for (const auto& c : cases) {
    const Response r = app->Get("/api/v1/export/budgets?" + c.query);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(Ids(r.body), c.want) << c.query;
    // An empty id list alone would not pin the form of the body, which must be an empty array.
    if (c.want.empty()) {
      EXPECT_EQ(r.body, "[]\n");
    }
  }
  // Actuals have no version: the member is not read.
  const Response a = app->Get("/api/v1/export/actuals?year=2026&period=3&version=forecast_9");
  // Both actuals of period 3 come back although no record has that version; the one of period 1 is
  // left out by the period.
  EXPECT_EQ(Ids(a.body), (std::vector<std::string>{actuals[1].id, actuals[0].id}));
}

// The CSV carries the figures of the JSON export, the columns that the bulk imports read
// first and the ids and times after, with text exactly as stored: no formula guard.
TEST_F(ExportApi, CsvEqualsTheJSONExport) {
  for (const bool budget : {true, false}) {
    const std::string path = budget ? "/api/v1/export/budgets" : "/api/v1/export/actuals";
    const std::vector<std::string>& columns = budget ? kBudgetColumns : kActualColumns;
    const Response json = app->Get(path + "?year=2026");
    const Response csv = app->Get(path + ".csv?year=2026");
    ASSERT_EQ(csv.status, 200) << csv.raw;
    EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
    // With only a year selected, the file name holds the year alone; the named request below adds
    // the period in two digits, the department and the version.
    EXPECT_EQ(
        csv.Header("Content-Disposition"),
        std::string("attachment; filename=\"") + (budget ? "budgets" : "actuals") + "-2026.csv\"");
    const Records got = ReadCSV(csv.body);
    const auto objects = Objects(json.body);
    ASSERT_EQ(got.size(), objects.size() + 1);
    EXPECT_EQ(got[0], columns);
    for (size_t i = 0; i < objects.size(); ++i) {
      std::vector<std::string> want;
      for (const std::string& col : columns) {
        want.push_back(Unquoted(Member(objects[i], col)));
      }
      // The notes with a quote and a line end are escaped in JSON and plain in CSV.
      if (budget && want[7].find('\\') != std::string::npos) {
        // The expected text still holds JSON escapes, so it cannot equal the CSV field. The field
        // is checked against the plain text first and then copied into the expectation, which lets
        // the comparison of the whole record cover the other columns.
        EXPECT_EQ(got[i + 1][7], "=1+1, \"quoted\"\nsecond line");
        want[7] = got[i + 1][7];
      }
      EXPECT_EQ(got[i + 1], want);
    }
  }
  const Response named =
      app->Get("/api/v1/export/budgets.csv?year=2026&period=3&dept=ENG&version=original");
  EXPECT_EQ(named.Header("Content-Disposition"),
            "attachment; filename=\"budgets-2026-03-ENG-original.csv\"");
  const Response empty = app->Get("/api/v1/export/actuals.csv?year=1999");
  // A selection without records still yields the header line.
  EXPECT_EQ(empty.body,
            "fiscal_year,fiscal_period,dept_code,gl_code,amount,currency,source,id,"
            "department_id,gl_account_id,ingested_at\r\n");
}

// An export imported again through the bulk import keeps every record as it was: the same
// ids, codes, figures, texts and times. (A budget's updated_at records the import's write.)
TEST_F(ExportApi, ImportsAgainUnchanged) {
  for (const bool budget : {true, false}) {
    const std::string kind = budget ? "budgets" : "actuals";
    SCOPED_TRACE(kind);
    const Response before = app->Get("/api/v1/export/" + kind + ".csv?year=2026");
    ASSERT_EQ(before.status, 200) << before.raw;
    const Response imported = app->Connect().Request("POST", "/api/v1/import/" + kind, before.body,
                                                     {"Content-Type: text/csv; charset=utf-8"});
    ASSERT_EQ(imported.status, 201) << imported.raw;
    // No record created means each line was matched to a stored one.
    EXPECT_EQ(Member(imported.body, "created"), "0");
    const Response after = app->Get("/api/v1/export/" + kind + ".csv?year=2026");
    Records want = ReadCSV(before.body), got = ReadCSV(after.body);
    if (budget) {
      // Drops the last column from both sides, header included. The actuals keep theirs, so their
      // ingested_at must survive the import.
      for (auto* records : {&want, &got})
        for (auto& rec : *records) rec.pop_back();  // updated_at
    }
    EXPECT_EQ(got, want);
  }
}

// The JSON and CSV paths must give the same message, as a JSON body without an attachment header.
// The expected texts hold backslashes because they are compared with the raw body, where quotes
// are escaped.
TEST_F(ExportApi, StrictQueryNamesTheMemberAtFault) {
  const struct {
    std::string query, error;
  } cases[] = {
      {"", "year is required"},
      {"period=3", "year is required"},
      {"year=20x6", "invalid year: \\\"20x6\\\" is not an integer"},
      {"year=2026&period=0", "invalid period: 0 is not a period from 1 to 12"},
      {"year=2026&period=13", "invalid period: 13 is not a period from 1 to 12"},
      {"year=2026&period=three", "invalid period: \\\"three\\\" is not an integer"},
  };
  for (const char* path : {"/api/v1/export/budgets", "/api/v1/export/actuals",
                           "/api/v1/export/budgets.csv", "/api/v1/export/actuals.csv"}) {
    for (const auto& c : cases) {
      const Response r = app->Get(std::string(path) + "?" + c.query);
      SCOPED_TRACE(std::string(path) + "?" + c.query);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_FALSE(r.Has("Content-Disposition"));
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n");
    }
  }
}

// A large export goes out in parts as it is read: chunked, whole, in order.
TEST_F(ExportApi, LargeExportStreamsWhole) {
  const auto db = app->Store();
  // Rows go straight into the store. i runs from 0 to 1439 and the last condition keeps half, 720
  // rows: 12 periods, 5 departments and 12 accounts, each combination once. For i = 125 that is
  // period 2, department 1, account 6. Without the condition, i = 60 would repeat the key of i =
  // 0.
  ASSERT_EQ(db->Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                     "WHERE i < 1439) INSERT INTO actuals (fiscal_year, fiscal_period, "
                     "department_id, gl_account_id, amount, currency, source) SELECT 2040, "
                     "1 + i / 120, 1 + (i / 12) % 10 % 5, 1 + i % 12, i, 'DKK', 'bulk' FROM n "
                     "WHERE (i / 12) % 10 < 5"),
            "");
  const std::string count =
      db->Query("SELECT COUNT(*) FROM actuals WHERE fiscal_year = 2040")[0][0];
  const Response r = app->Get("/api/v1/export/actuals?year=2040");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  const auto objects = Objects(r.body);
  EXPECT_EQ(std::to_string(objects.size()), count);
  // The closing bracket shows that the array was finished and not cut off between two parts.
  EXPECT_TRUE(r.body.ends_with("}]\n"));
  std::vector<std::tuple<int, std::string, std::string>> keys;
  for (const std::string& o : objects) {
    // The period is compared as a number, since as text 10 would sort before 9.
    keys.emplace_back(std::stoi(Member(o, "fiscal_period")), Member(o, "dept_code"),
                      Member(o, "gl_code"));
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const Response csv = app->Get("/api/v1/export/actuals.csv?year=2040");
  // One record less, for the header.
  EXPECT_EQ(std::to_string(ReadCSV(csv.body).size() - 1), count);
  const Response head = app->Head("/api/v1/export/actuals?year=2040");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

}  // namespace
