// Bulk imports of actuals and budgets through the running binary.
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

// The two media type constants are whole header lines, because Import hands its type argument on
// as one entry of the request's header list. A case can therefore also send some other header
// there, such as "X-None: 1", to leave out the Content-Type.
constexpr std::string_view kActuals = "/api/v1/import/actuals";
constexpr std::string_view kBudgets = "/api/v1/import/budgets";
constexpr std::string_view kJSON = "Content-Type: application/json";
constexpr std::string_view kCSV = "Content-Type: text/csv";

// The message goes in unescaped, so a quote within an expected error has to be written as \"
// already, as in the raw strings of the refusal cases. The final newline belongs to the body that
// is compared.
std::string ErrorBody(std::string_view msg) {
  return "{\"error\":\"" + std::string(msg) + "\"}\n";
}

// Replies are compared byte for byte, so the member order and the closing newline count. In the
// cases below imported is the sum of the other two: four lines that hold three new keys and one
// repeat give 4, 3, 1.
std::string Counts(int imported, int created, int updated) {
  return "{\"imported\":" + std::to_string(imported) + ",\"created\":" + std::to_string(created) +
         ",\"updated\":" + std::to_string(updated) + "}\n";
}

// A whole amount as the store's text gives it back: SQLite's REAL keeps ".0", float8 not.
std::string Whole(std::string_view amount) {
  // Whole("250") is "250.0" on SQLite and "250" on PostgreSQL. It is for whole amounts only:
  // "120.5" would become "120.5.0".
  return e2e::ForStore(std::string(amount) + ".0", amount);
}

// One server and one store serve the whole suite, and no test deletes what it stored. The tests
// stay apart by fiscal year: 3101 to 3103, 3201, 3301 and 3401. A new test needs years of its own,
// or the row counts and comparisons of the others may break.
class ImportApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app = std::make_unique<Ledvar>(); }
  // The server is ended here, while the test program is still running, and not left to the
  // destruction of statics at exit.
  static void TearDownTestSuite() { app.reset(); }

  // Each call opens a connection of its own, so a refused import can't affect the next one through
  // a shared connection. LimitsRefuseTheWholeImport needs just that sharing and calls Request
  // itself.
  static Response Import(std::string_view path, std::string_view type, std::string_view body) {
    return app->Connect().Request("POST", path, body, {std::string(type)});
  }
  // Reads the store directly instead of through the API, so the tests check what was written and
  // not what a reply says. Each row comes back as the text of its columns, in the order of the
  // SELECT.
  static std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    const auto db = app->Store();
    return db->Query(sql);
  }
  // Everything stored for a year but ids and times, in key order.
  static std::vector<std::vector<std::string>> Actuals(int year) {
    // The year is left out of the columns as well, which is what lets the rows of 3102 and 3103
    // compare equal to those of 3101.
    return Rows(
        "SELECT fiscal_period, department_id, gl_account_id, amount, currency, source FROM "
        "actuals WHERE fiscal_year=" +
        std::to_string(year) + " ORDER BY fiscal_period, department_id, gl_account_id");
  }
  static std::vector<std::vector<std::string>> Budgets(int year) {
    // Tests pick columns by position: 0 is the id, 5 the amount, 8 created_by and 9 created_at. A
    // column added in the middle shifts them. Ordering by id keeps a replaced row in its place,
    // since a replacement keeps the id.
    return Rows(
        "SELECT id, fiscal_period, version, department_id, gl_account_id, amount, currency, "
        "notes, created_by, created_at FROM budgets WHERE fiscal_year=" +
        std::to_string(year) + " ORDER BY id");
  }

  // Static because SetUpTestSuite runs before the first fixture object exists, and gtest makes a
  // new object for each test.
  static std::unique_ptr<Ledvar> app;
};
std::unique_ptr<Ledvar> ImportApi::app;

// The same figures, one request each into one year and one import into another, must leave
// the same rows: a repeated key replaces amount, currency and source in both.
TEST_F(ImportApi, ActualsStoredAsSingleIngestsStoreThem) {
  // The fourth figure repeats the key of the first (period 1, ENG, 6300) with another amount,
  // currency and source, so four figures leave three rows. The second omits currency and source,
  // and the third has quotes and a comma in its source, which the CSV form must quote.
  const std::vector<std::string> figures = {
      R"({"fiscal_period":1,"dept_code":"ENG","gl_code":"6300","amount":120.5,"currency":"EUR","source":"erp"})",
      R"({"fiscal_period":1,"dept_code":"SALES","gl_code":"4000","amount":-3e2})",
      R"({"fiscal_period":2,"dept_code":"ENG","gl_code":"6300","amount":7,"source":"a \"b\", c"})",
      R"({"fiscal_period":1,"dept_code":"ENG","gl_code":"6300","amount":99,"currency":"USD","source":"fix"})",
  };
  const auto with_year = [](const std::string& f, int year) {
    // Drops the figure's opening brace and puts the year first: {"fiscal_period":1,... becomes
    // {"fiscal_year":3101,"fiscal_period":1,... The same figures can so be sent for several years.
    return "{\"fiscal_year\":" + std::to_string(year) + "," + f.substr(1);
  };
  for (const auto& f : figures) {
    const Response r = app->Post("/api/v1/actuals/ingest", with_year(f, 3101));
    // Stops the test at once, because the rows of 3101 are the reference for both imports below.
    ASSERT_EQ(r.status, 201) << r.raw;
  }
  std::string json = "[";
  // The text is longer than one character as soon as a figure follows the "[", so the first figure
  // gets no comma before it.
  for (const auto& f : figures) json += (json.size() > 1 ? "," : "") + with_year(f, 3102);
  json += "]";
  const Response r = Import(kActuals, kJSON, json);
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The fourth item counts as an update though its key was created by the first item of the same
  // import.
  EXPECT_EQ(r.body, Counts(4, 3, 1));
  EXPECT_EQ(Actuals(3102), Actuals(3101));

  // The CSV form of the same figures, columns in another order, with a byte order mark, CRLF
  // line ends, quoted commas, quotes and a line end, and the columns an export adds.
  const std::string csv =
      "\xEF\xBB\xBF"
      "source,amount,gl_code,dept_code,fiscal_period,fiscal_year,currency,id,ingested_at\r\n"
      "erp,120.5,6300,ENG,1,3103,EUR,17,2026-01-01T00:00:00Z\r\n"
      ",-3e2,4000,SALES,1,3103,,18,x\r\n"
      "\"a \"\"b\"\", c\",7,6300,ENG,2,3103,,19,\r\n"
      "fix,99,6300,ENG,1,3103,USD,,\r\n";
  // The byte order mark stands before "source", so it must be dropped for that column to be
  // recognised. Empty currency and source cells must store what absent JSON members store, and the
  // cells under id and ingested_at, even "x" or nothing, must have no effect.
  const Response c = Import(kActuals, kCSV, csv);
  ASSERT_EQ(c.status, 201) << c.raw;
  EXPECT_EQ(c.body, Counts(4, 3, 1));
  EXPECT_EQ(Actuals(3103), Actuals(3101));

  // An import over stored figures replaces them.
  const Response again = Import(kActuals, "Content-Type: text/csv; charset=utf-8",
                                "fiscal_year,fiscal_period,dept_code,gl_code,amount,source\n"
                                "3103,2,ENG,6300,8,\"two\nlines\"\n");
  // The media type may carry a charset of utf-8. The key, period 2 with ENG and 6300, was stored
  // by the import above, so the single line counts as an update, and the line end in its quoted
  // source is stored as it is.
  ASSERT_EQ(again.status, 201) << again.raw;
  EXPECT_EQ(again.body, Counts(1, 0, 1));
  EXPECT_EQ(Rows("SELECT amount, source FROM actuals WHERE fiscal_year=3103 AND fiscal_period=2"),
            (std::vector<std::vector<std::string>>{{Whole("8"), "two\nlines"}}));
}

TEST_F(ImportApi, BudgetsCreateNewKeysAndReplaceExistingOnes) {
  // This route takes ids and the import takes codes. Department 1 is ENG and account 3 is 5000, so
  // the first CSV line below meets this row's key.
  const Response made = app->Post(
      "/api/v1/budgets",
      R"({"fiscal_year":3201,"fiscal_period":1,"version":"original","department_id":1,)"
      R"("gl_account_id":3,"amount":100,"currency":"DKK","notes":"first","created_by":"alice"})");
  ASSERT_EQ(made.status, 201) << made.raw;
  // The id and created_at are chosen by the server, so they are kept from here to compare with the
  // row after the import.
  const auto before = Budgets(3201);
  ASSERT_EQ(before.size(), 1u);

  const Response r = Import(
      kBudgets, kCSV,
      "fiscal_year,fiscal_period,version,dept_code,gl_code,amount,currency,notes,created_by\n"
      "3201,1,original,ENG,5000,250,EUR,,bob\n"        // the stored key: replaced
      "3201,1,forecast_1,ENG,5000,260,EUR,f1,bob\n"    // another version: created
      "3201,2,original,SALES,4000,10,,\"x, y\",bob\n"  // created, then replaced below
      "3201,2,original,SALES,4000,11,SEK,z,carol\n");
  ASSERT_EQ(r.status, 201) << r.raw;
  // Line by line: the stored key is updated, forecast_1 is created, the SALES key is created and
  // then updated by the last line. That makes two of each.
  EXPECT_EQ(r.body, Counts(4, 2, 2));

  const auto after = Budgets(3201);
  // The checks below index three rows, so a wrong count has to end the test first.
  ASSERT_EQ(after.size(), 3u);
  // id, created_by and created_at kept; amount, currency and notes replaced.
  EXPECT_EQ(after[0], (std::vector<std::string>{before[0][0], "1", "original", "1", "3",
                                                Whole("250"), "EUR", "", "alice", before[0][9]}));
  // For rows the import created, the id at the front and created_at at the back can't be predicted
  // and are cut off.
  EXPECT_EQ(
      std::vector<std::string>(after[1].begin() + 1, after[1].end() - 1),
      (std::vector<std::string>{"1", "forecast_1", "1", "3", Whole("260"), "EUR", "f1", "bob"}));
  // Amount, currency and notes come from carol's line, created_by from bob's: the first line for a
  // key makes the row, even within one import.
  EXPECT_EQ(std::vector<std::string>(after[2].begin() + 1, after[2].end() - 1),
            (std::vector<std::string>{"2", "original", "2", "1", Whole("11"), "SEK", "z", "bob"}));
  const Response read = app->Get("/api/v1/variance?year=3201&period=1&department=ENG");
  // Only a zero total is ruled out, so the check doesn't depend on which of the stored versions
  // the report adds up.
  EXPECT_NE(Member(read.body, "total_budget"), "0") << read.body;

  const Response json =
      Import(kBudgets, kJSON,
             R"([{"fiscal_year":3201,"fiscal_period":1,"version":"forecast_1","dept_code":"ENG",)"
             R"("gl_code":"5000","amount":1,"currency":"EUR"}])");
  ASSERT_EQ(json.status, 201) << json.raw;
  EXPECT_EQ(json.body, Counts(1, 0, 1));
  // Row 1 is still forecast_1, since the update kept its id, and column 5 is its amount.
  EXPECT_EQ(Budgets(3201)[1][5], Whole("1"));
}

// Every refused import leaves the store as it was and names the line or item at fault.
TEST_F(ImportApi, ARefusedLineStoresNothingAndIsNamed) {
  const std::string actuals_header = "fiscal_year,fiscal_period,dept_code,gl_code,amount\n";
  const std::string good = "3301,1,ENG,6300,5\n";
  const struct {
    std::string_view name, path, type;
    // The body and the error own their text, because some are joined from pieces at run time and a
    // view of such a temporary would dangle. The other text members view constants and literals.
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"json store refusal", kActuals, kJSON,
       R"([{"fiscal_year":3301,"fiscal_period":1,"dept_code":"ENG","gl_code":"6300","amount":1},)"
       R"({"fiscal_year":3301,"fiscal_period":1,"dept_code":"ENG","gl_code":"6000","amount":1},)"
       R"({"fiscal_year":3301,"fiscal_period":2,"dept_code":"ENG","gl_code":"6300","amount":1}])",
       500, R"(item 2: GL account \"6000\" not found: sql: no rows in result set)"},
      {"json unreadable item", kActuals, kJSON,
       R"([{"fiscal_year":3301,"fiscal_period":1,"dept_code":"ENG","gl_code":"6300","amount":1},)"
       R"({"fiscal_year":3301,"amount":"12"}])",
       400,
       "item 2: invalid request body: cannot read string into IngestActualsRequest.amount of "
       "type double"},
      {"json not an array", kActuals, kJSON, R"({"fiscal_year":3301})", 400,
       "invalid request body: cannot read object into array"},
      {"json syntax", kActuals, kJSON, R"([{"fiscal_year":3301},)", 400,
       "invalid request body: unexpected EOF"},
      {"csv store refusal after a quoted line end", kActuals, kCSV,
       "fiscal_year,fiscal_period,dept_code,gl_code,amount,source\n3301,1,ENG,6300,1,\"a\nb\"\n"
       "3301,13,ENG,6300,1,x\n",
       500,
       e2e::ForStore("line 4: upsert actual: constraint failed: CHECK constraint failed: "
                     "fiscal_period BETWEEN 1 AND 12 (275)",
                     R"(line 4: upsert actual: new row for relation \"actuals\" violates check )"
                     R"(constraint \"actuals_fiscal_period_check\" (SQLSTATE 23514))")},
      {"csv cell not a number", kActuals, kCSV, actuals_header + good + "3301,2,ENG,6300,1,5\n",
       400, "line 3: 6 fields where the header names 5"},
      {"csv amount as text", kActuals, kCSV, actuals_header + good + "3301,2,ENG,6300,\"1,5\"\n",
       400, R"(line 3: column amount: \"1,5\" is not a number)"},
      {"csv year not whole", kActuals, kCSV, actuals_header + good + "3301.5,2,ENG,6300,1\n", 400,
       R"(line 3: column fiscal_year: \"3301.5\" is not an integer)"},
      {"csv number in another notation", kActuals, kCSV,
       actuals_header + good + "3301,2,ENG,6300,+1\n", 400,
       R"(line 3: column amount: \"+1\" is not a number)"},
      {"csv empty amount", kActuals, kCSV, actuals_header + good + "3301,2,ENG,6300,\n", 400,
       R"(line 3: column amount: \"\" is not a number)"},
      {"csv unended quote", kActuals, kCSV, actuals_header + good + "3301,2,\"ENG,6300,1\n", 400,
       "line 3: a quoted field is not closed"},
      {"csv missing column", kActuals, kCSV, "fiscal_year,fiscal_period,dept_code,amount\n", 400,
       R"(line 1: missing column \"gl_code\")"},
      {"csv unknown column", kActuals, kCSV,
       "fiscal_year,fiscal_period,dept_code,gl_code,amount,version\n", 400,
       R"(line 1: unknown column \"version\")"},
      {"csv repeated column", kActuals, kCSV,
       "fiscal_year,fiscal_period,dept_code,gl_code,amount,amount\n", 400,
       R"(line 1: column \"amount\" appears twice)"},
      {"csv empty file", kActuals, kCSV, "", 400, "line 1: no header row"},
      {"budget version outside the four", kBudgets, kCSV,
       "fiscal_year,fiscal_period,version,dept_code,gl_code,amount\n3301,1,original,ENG,6300,1\n"
       "3301,1,draft,ENG,6300,1\n",
       500,
       e2e::ForStore("line 3: create budget: constraint failed: CHECK constraint failed: "
                     "version IN ('original','forecast_1','forecast_2','forecast_3') (275)",
                     R"(line 3: create budget: new row for relation \"budgets\" violates check )"
                     R"(constraint \"budgets_version_check\" (SQLSTATE 23514))")},
      {"budget department unknown", kBudgets, kJSON,
       R"([{"fiscal_year":3301,"fiscal_period":1,"version":"original","dept_code":"eng","gl_code":"6300"}])",
       500, R"(item 1: department \"eng\" not found: sql: no rows in result set)"},
      {"other media type", kActuals, "Content-Type: text/plain", good, 415,
       "unsupported Content-Type: send application/json or text/csv"},
      {"no media type", kBudgets, "X-None: 1", "[]", 415,
       "unsupported Content-Type: send application/json or text/csv"},
      // Read as UTF-8, such a body would store garbled text.
      {"csv in UTF-16", kActuals, "Content-Type: text/csv; charset=utf-16", good, 415,
       "unsupported charset: send UTF-8"},
      {"json in Latin-1", kBudgets, "Content-Type: application/json;charset=\"ISO-8859-1\"", "[]",
       415, "unsupported charset: send UTF-8"},
  };
  // The loop uses EXPECT so that one failing case doesn't hide the rest, and each check prints the
  // case's name.
  for (const auto& c : cases) {
    const Response r = Import(c.path, c.type, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    // Both tables are counted after each case, whichever path it used. Nothing is cleaned up
    // between cases, so the first failing name is the one to look at; rows left by it fail the
    // later ones too.
    EXPECT_EQ(Rows("SELECT count(*) FROM actuals WHERE fiscal_year=3301")[0][0], "0") << c.name;
    EXPECT_EQ(Rows("SELECT count(*) FROM budgets WHERE fiscal_year=3301")[0][0], "0") << c.name;
  }
}

// An empty array, with or without spaces, and a header with no rows are valid imports of nothing.
// The blank line after the last header isn't taken for a row. A CSV body without even a header is
// another matter: the refusal cases expect 400 for it.
TEST_F(ImportApi, NothingToImportIsNotAFault) {
  const struct {
    std::string_view path, type, body;
  } cases[] = {
      {kActuals, kJSON, "[]"},
      {kBudgets, kJSON, " [ ] "},
      {kActuals, kCSV,
       "\xEF\xBB\xBF"
       "fiscal_year,fiscal_period,dept_code,gl_code,amount\r\n"},
      {kBudgets, kCSV, "fiscal_year,fiscal_period,version,dept_code,gl_code,amount\n\n"},
  };
  for (const auto& c : cases) {
    const Response r = Import(c.path, c.type, c.body);
    EXPECT_EQ(r.status, 201) << c.body << "\n" << r.raw;
    EXPECT_EQ(r.body, Counts(0, 0, 0)) << c.body;
  }
}

// Past either limit the whole import is refused with 413, and the connection still serves.
TEST_F(ImportApi, LimitsRefuseTheWholeImport) {
  std::string lines = "fiscal_year,fiscal_period,dept_code,gl_code,amount\n";
  // One data line more than the 200000 allowed. All share one key and differ in the amount, so the
  // limit is on lines and not on distinct keys.
  for (int i = 0; i < 200'001; ++i) lines += "3401,1,ENG,6300," + std::to_string(i) + "\n";
  // All requests of this test use one connection, so each also shows that the refusal before it
  // left the connection usable.
  e2e::Connection conn = app->Connect();
  const Response many = conn.Request("POST", kActuals, lines, {std::string(kCSV)});
  EXPECT_EQ(many.status, 413) << many.raw;
  EXPECT_EQ(many.body, ErrorBody("an import holds at most 200000 lines"));
  EXPECT_EQ(Rows("SELECT count(*) FROM actuals WHERE fiscal_year=3401")[0][0], "0");
  std::string items = "[";
  for (int i = 0; i < 200'001; ++i) items += "{},";
  // The last comma becomes the closing bracket, which makes a well-formed array of 200001 empty
  // objects.
  items.back() = ']';
  const Response many_items = conn.Request("POST", kBudgets, items, {std::string(kJSON)});
  EXPECT_EQ(many_items.status, 413) << many_items.raw;
  EXPECT_EQ(many_items.body, ErrorBody("an import holds at most 200000 lines"));

  std::string big = "[";
  // 67108865 bytes, one over 64 MiB. The array is never closed, yet the answer must be 413 for the
  // size and not 400 for the syntax.
  big.resize((size_t{64} << 20) + 1, ' ');
  const Response large = conn.Request("POST", kBudgets, big, {std::string(kJSON)});
  EXPECT_EQ(large.status, 413) << large.raw;
  EXPECT_EQ(large.body, ErrorBody("request body too large: an import takes at most 64 MiB"));
  // If bytes of a refused body were still waiting on the connection, they would be read as the
  // start of this request.
  EXPECT_EQ(conn.Get("/api/v1/health").status, 200);

  // A body of the size the import allows is read whole, where other routes stop at 1 MiB.
  std::string padded = "[";
  // Exactly 67108864 bytes, the largest size allowed. Blanks between the brackets make it an empty
  // array, so only the size is tested and all counts are zero.
  padded.resize(size_t{64} << 20, ' ');
  padded.back() = ']';
  const Response fits = conn.Request("POST", kActuals, padded, {std::string(kJSON)});
  EXPECT_EQ(fits.status, 201) << fits.raw;
  EXPECT_EQ(fits.body, Counts(0, 0, 0));
}

}  // namespace
