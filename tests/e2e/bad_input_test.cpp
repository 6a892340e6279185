// Bad input at every route: malformed request lines and headers, bodies that are cut short,
// too large, too deep, not UTF-8, of the wrong types or in other encodings, unreadable path
// identifiers and queries. Each gets its own reply, and none of them changes the store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "json_text.h"

namespace {

using e2e::Connection;
using e2e::Ledvar;
using e2e::Response;
using e2e::json_text::Member;

// A request as sent: the method, the target, extra header lines, and a body with its
// Content-Length unless one of the header lines frames it.
std::string Request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::vector<std::string> headers = {}) {
  // Host is always written, so cases about a missing, doubled or malformed Host spell out their
  // bytes by hand.
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: bad\r\n";
  bool framed = false;
  for (const auto& h : headers) {
    r += h + "\r\n";
    // A framing header from the caller switches off the computed length, which lets a case send a
    // wrong, doubled or conflicting one. The match is case-sensitive, so headers must be spelt
    // exactly this way.
    framed = framed || h.starts_with("Transfer-Encoding") || h.starts_with("Content-Length");
  }
  // POST and PUT get a length even for an empty body, "Content-Length: 0", while a GET or DELETE
  // without a body gets none.
  if (!framed && (!body.empty() || method == "POST" || method == "PUT"))
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// The error reply's body for a message, escaped as the service's writer escapes.
std::string ErrorReply(std::string_view message) {
  std::string out = "{\"error\":\"";
  for (char c : message) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"}\n";
}

// What a case must get back: the status and the body exactly, or the status and texts that
// the body holds; a refusal by the server itself also closes the connection.
struct Want {
  int status;
  // The whole body when holds is empty, otherwise just the start that the body must have.
  std::string body;
  std::vector<std::string> holds = {};
  // Also makes Run expect a plain text reply instead of the JSON that the endpoints send.
  bool refused_by_server = false;
};

// The reply to a request that is turned down before an endpoint sees it. Refused() expects exactly
// "400 Bad Request"; Refused("malformed Host header") expects "400 Bad Request: malformed Host
// header". There is no newline at the end.
Want Refused(std::string_view reason = {}) {
  std::string body = "400 Bad Request";
  if (!reason.empty()) body.append(": ").append(reason);
  return {400, body, {}, true};
}

// The bytes go out as they stand, so a case can hold requests that Request could not build, such
// as one with no version.
struct Case {
  std::string name;
  std::string bytes;
  Want want;
};

// Every table, and on SQLite where the ids go on (PostgreSQL's sequences move on for inserts
// that roll back).
std::string Dump(e2e::StoreClient& db) {
  // Flattens the store to text so that two states compare as strings. Sorting by the first column
  // keeps the text the same whatever order the store would return rows in.
  std::string out;
  for (const char* table : {"departments", "gl_accounts", "budgets", "actuals"}) {
    out += std::string("== ") + table + "\n";
    for (const auto& row : db.Query(std::string("SELECT * FROM ") + table + " ORDER BY 1"))
      for (const auto& v : row) out += v + "|";
    out += "\n";
  }
  // An insert followed by a delete would leave the tables as they were but still move these
  // counters, so comparing them catches writes that were undone.
  if (db.Kind() == e2e::StoreKind::kSqlite) {
    out += "== sqlite_sequence\n";
    for (const auto& row : db.Query("SELECT * FROM sqlite_sequence ORDER BY 1"))
      for (const auto& v : row) out += v + "|";
    out += "\n";
  }
  return out;
}

// The suite shares one server, and every test is bracketed by two dumps of its store: SetUp takes
// the first, TearDown compares the second. A test here must therefore send only requests that
// write nothing; one that succeeds in a write fails in TearDown even if its replies were right.
class BadInput : public ::testing::Test {
 protected:
  // The rows are made before any SetUp runs, so they are part of each test's starting dump and do
  // not count as a change.
  static void SetUpTestSuite() {
    app = std::make_unique<Ledvar>();
    // A budget and an actual to aim changes at.
    const Response b = app->Post(
        "/api/v1/budgets", R"({"fiscal_year":2030,"fiscal_period":1,"version":"original",)"
                           R"("department_id":1,"gl_account_id":1,"amount":100,"notes":"kept"})");
    ASSERT_EQ(b.status, 201) << b.raw;
    // Read from the reply rather than assumed, and used as the target of the PUT cases.
    budget = Member(b.body, "id");
    // Falls in the same year, period, department and account as the budget above, so the two pair
    // up: 120 against 100 is the variance of 20 percent that the alert case in
    // QueriesFallBackToDefaults expects.
    const Response a = app->Post("/api/v1/actuals/ingest",
                                 R"({"fiscal_year":2030,"fiscal_period":1,"dept_code":"ENG",)"
                                 R"("gl_code":"4000","amount":120,"source":"kept"})");
    ASSERT_EQ(a.status, 201) << a.raw;
  }
  static void TearDownTestSuite() { app.reset(); }

  void SetUp() override {
    db_ = app->Store();
    before_ = Dump(*db_);
  }
  // Compares after the whole test, so a failure says that some case wrote, not which one; the
  // differing dumps show the row.
  void TearDown() override { EXPECT_EQ(Dump(*db_), before_) << "the store changed"; }

  // Sends each case over a connection of its own. A refusal closes the connection, and a case with
  // a short length leaves unread bytes behind, so a shared connection would let one case spoil the
  // next.
  static void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Connection conn = app->Connect();
      conn.Send(c.bytes);  // a server that refuses early may stop reading; its reply still comes
      Response r = conn.Read();
      if (r.status == 100) r = conn.Read();  // the go-ahead for a body that follows
      // Without a readable reply the checks below mean nothing. Being fatal, it leaves Run and
      // skips the rest of the table, so the first broken case hides those after it.
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, c.want.status) << r.raw.substr(0, 2000);
      // Exact comparison is the rule; a case that lists texts in holds is compared by its start
      // and by those texts, in any order.
      if (c.want.holds.empty()) {
        EXPECT_EQ(r.body, c.want.body);
      } else {
        EXPECT_TRUE(r.body.starts_with(c.want.body)) << r.body;
        for (const auto& h : c.want.holds)
          EXPECT_NE(r.body.find(h), std::string::npos) << h << " in " << r.body;
      }
      // These checks tell the server's own refusals from an endpoint's 400: plain text, an
      // announced close, and then a close that really happens.
      if (c.want.refused_by_server) {
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_TRUE(conn.WaitClosed());
      }
    }
  }

  static std::unique_ptr<Ledvar> app;
  // The id as text, filled in by SetUpTestSuite. Tables that use it have to be built inside a
  // test, since it is still empty during static initialisation.
  static std::string budget;
  std::unique_ptr<e2e::StoreClient> db_;
  std::string before_;
};
std::unique_ptr<Ledvar> BadInput::app;
std::string BadInput::budget;

// Faults in the request line, the headers or the framing, all met before any route is chosen. The
// reply has a reason for Host faults and for codings that are not supported; the others get the
// bare status text.
TEST_F(BadInput, RequestsTheServerCannotParse) {
  const std::string dept = "/api/v1/departments";
  // Framing must be unambiguous: two different lengths, or a length beside chunks, are refused
  // rather than settled in favour of one. An unknown coding is refused even when the body bytes
  // would read as JSON. The target is also checked here, so a bad or cut percent escape in the
  // path never reaches the endpoint as an identifier.
  Run({
      {"no request line", "\r\n\r\n\r\n", Refused()},
      {"one word", "GARBAGE\r\n\r\n", Refused()},
      {"no version", "GET /api/v1/health\r\n\r\n", Refused()},
      {"a fourth word", "GET /api/v1/health HTTP/1.1 x\r\nHost: bad\r\n\r\n", Refused()},
      {"two spaces", "GET  /api/v1/health HTTP/1.1\r\nHost: bad\r\n\r\n", Refused()},
      {"not HTTP", "GET /api/v1/health HTTX/1.1\r\nHost: bad\r\n\r\n", Refused()},
      {"a method of other characters", "G(T /api/v1/health HTTP/1.1\r\nHost: bad\r\n\r\n",
       Refused()},
      {"a relative target", "GET api/v1/health HTTP/1.1\r\nHost: bad\r\n\r\n", Refused()},
      {"a control character in the target", "GET /api/v1/he\x01lth HTTP/1.1\r\nHost: bad\r\n\r\n",
       Refused()},
      {"a bad escape in the path", Request("DELETE", "/api/v1/budgets/%zz"), Refused()},
      {"a cut escape in the path", Request("GET", "/api/v1/health%4"), Refused()},
      {"no Host", "POST /api/v1/departments HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       Refused("missing required Host header")},
      {"two Hosts", "GET /api/v1/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       Refused("too many Host headers")},
      {"a Host with a slash", "GET /api/v1/health HTTP/1.1\r\nHost: a/b\r\n\r\n",
       Refused("malformed Host header")},
      {"a field without colon", "GET /api/v1/health HTTP/1.1\r\nHost: bad\r\nNoColon\r\n\r\n",
       Refused()},
      {"a field name with a space",
       "GET /api/v1/health HTTP/1.1\r\nHost: bad\r\nBad Name: x\r\n\r\n", Refused()},
      {"a control character in a value",
       "GET /api/v1/health HTTP/1.1\r\nHost: bad\r\nX: a\x01z\r\n\r\n", Refused()},
      {"a length that is no number", Request("POST", dept, "{}", {"Content-Length: 2x"}),
       Refused()},
      {"a negative length", Request("POST", dept, "{}", {"Content-Length: -2"}), Refused()},
      {"two lengths", Request("POST", dept, "{}", {"Content-Length: 2", "Content-Length: 3"}),
       Refused()},
      {"a length and chunks",
       Request("POST", dept, "0\r\n\r\n", {"Content-Length: 5", "Transfer-Encoding: chunked"}),
       Refused()},
      {"a coding the server cannot undo", Request("POST", dept, "{}", {"Transfer-Encoding: gzip"}),
       Refused("unsupported transfer encoding")},
      {"chunked, then another coding",
       Request("POST", dept, "{}", {"Transfer-Encoding: chunked, gzip"}),
       Refused("unsupported transfer encoding")},
      {"a chunk size that is no number",
       Request("POST", dept, "zz\r\n{}\r\n0\r\n\r\n", {"Transfer-Encoding: chunked"}), Refused()},
  });
  // A header past 1 MiB.
  const std::string big =
      "GET /api/v1/health HTTP/1.1\r\nHost: bad\r\nX-Big: " + std::string(1100 * 1024, 'a') +
      "\r\n\r\n";
  // The field's value alone is 1100 * 1024 = 1126400 bytes, above the 1048576 of 1 MiB. Want is
  // written out because Refused always expects status 400.
  Run({{"a header past the limit", big,
        Want{431, "431 Request Header Fields Too Large", {}, true}}});
}

// The reader's fault, and how each endpoint that takes a body answers it: the reference
// endpoints name the fault, the others do not.
TEST_F(BadInput, UnreadableBodiesAtEveryBodyRoute) {
  // The fault is the reader's message alone; the "invalid body: " before it is added where the
  // expected reply is built.
  struct Body {
    std::string name, bytes, fault;
  };
  // A body with no value in it gives "EOF", one that ends inside a value "unexpected EOF". A stray
  // byte above ASCII is shown as the character with that number: 0xEF appears as U+00EF, which is
  // the bytes c3 af in the reply. The gzip case gives its length explicitly because the text holds
  // zero bytes, where a plain literal would end. The 10001 brackets are refused for depth before
  // their missing ends matter, and the 2 MiB value for size.
  const std::vector<Body> bodies = {
      {"empty", "", "EOF"},
      {"white space only", " \t\r\n ", "EOF"},
      {"cut after a member", R"({"code":"X")", "unexpected EOF"},
      {"cut inside a text", R"({"code":"X)", "unexpected EOF"},
      {"cut inside invalid UTF-8", "{\"code\":\"\xff\xfe", "unexpected EOF"},
      {"a name without quotes", R"({code:"X"})",
       "invalid character 'c' looking for beginning of object key string"},
      {"a trailing comma", R"({"code":"X",})",
       "invalid character '}' looking for beginning of object key string"},
      {"no colon", R"({"code" "X"})", "invalid character '\"' after object key"},
      {"no comma", R"({"code":"X" "name":"Y"})",
       "invalid character '\"' after object key:value pair"},
      {"no comma in an array", R"({"x":[1 2]})", "invalid character '2' after array element"},
      {"a raw newline in a text", "{\"code\":\"a\nb\"}",
       "invalid character '\\n' in string literal"},
      {"a bad escape", R"({"code":"\x"})", "invalid character 'x' in string escape code"},
      {"a bad \\u escape", R"({"code":"\u12g4"})",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"a lone minus", R"({"amount":-})", "invalid character '}' in numeric literal"},
      {"a lone point", R"({"amount":1.})",
       "invalid character '}' after decimal point in numeric literal"},
      {"a lone exponent", R"({"amount":1e})",
       "invalid character '}' in exponent of numeric literal"},
      {"true cut short", R"({"active":tru})",
       "invalid character '}' in literal true (expecting 'e')"},
      {"null misspelt", R"({"active":nul})",
       "invalid character '}' in literal null (expecting 'l')"},
      {"false misspelt", R"({"active":fx})",
       "invalid character 'x' in literal false (expecting 'a')"},
      {"a byte order mark", "\xef\xbb\xbf{}",
       "invalid character '\xc3\xaf' looking for beginning of value"},
      {"a bare invalid UTF-8 byte", "{\"code\":\xff}",
       "invalid character '\xc3\xbf' looking for beginning of value"},
      {"gzip bytes", std::string("\x1f\x8b\x08\x00\x00\x00", 6),
       "invalid character '\\x1f' looking for beginning of value"},
      {"markup", "<json/>", "invalid character '<' looking for beginning of value"},
      {"nested past the limit", std::string(10001, '['),
       "invalid character '[' exceeded max depth"},
      {"a value past 1 MiB", "{\"code\":\"" + std::string(2 << 20, 'a') + "\"}",
       "request body too large"},
  };
  struct Route {
    std::string method, target;
    // Whether the reply carries the reader's message or just "invalid request body".
    bool names_fault;
  };
  // Kept inside the test because the PUT target needs the budget id from the suite's setup. A new
  // endpoint that takes a body belongs here, and then meets every body above.
  const std::vector<Route> routes = {
      {"POST", "/api/v1/departments", true},     {"POST", "/api/v1/gl-accounts", true},
      {"POST", "/api/v1/budgets", false},        {"PUT", "/api/v1/budgets/" + budget, false},
      {"POST", "/api/v1/actuals/ingest", false},
  };
  std::vector<Case> cases;
  for (const Route& r : routes) {
    for (const Body& b : bodies) {
      // For the body cut inside a text, a route that names faults expects "invalid body:
      // unexpected EOF"; the others expect "invalid request body" whatever the fault.
      const Want want{
          400, ErrorReply(r.names_fault ? "invalid body: " + b.fault : "invalid request body")};
      cases.push_back(
          {r.method + " " + r.target + ", " + b.name, Request(r.method, r.target, b.bytes), want});
    }
    // The same fault in other framings and encodings reads the same.
    const Want eof{
        400, ErrorReply(r.names_fault ? "invalid body: unexpected EOF" : "invalid request body")};
    // One chunk of three bytes, an open brace, a quote and c, then the closing chunk. The framing
    // is complete, so what fails is the JSON, cut inside a member name.
    cases.push_back(
        {r.target + ", chunked",
         Request(r.method, r.target, "3\r\n{\"c\r\n0\r\n\r\n", {"Transfer-Encoding: chunked"}),
         eof});
    // Expect does not frame the body, so Request still adds the length. The body goes out without
    // waiting for the go-ahead, and Run skips a 100 reply if one comes first.
    cases.push_back({r.target + ", after 100-continue",
                     Request(r.method, r.target, "{\"c", {"Expect: 100-continue"}), eof});
    // The JSON is whole, but a length of 5 lets the reader see only {"cod, so it is the declared
    // length that cuts it.
    cases.push_back(
        {r.target + ", a length shorter than the body",
         Request(r.method, r.target, R"({"code":"X","name":"Y"})", {"Content-Length: 5"}), eof});
    // Neither header changes how the body is read: the bytes are not unpacked or converted, and
    // the fault is the same as without them.
    cases.push_back(
        {r.target + ", declared as another type",
         Request(r.method, r.target, "{\"c",
                 {"Content-Type: text/plain; charset=latin1", "Content-Encoding: gzip"}),
         eof});
  }
  Run(cases);
}

// Bodies that read, but whose members are of the wrong kind or range.
TEST_F(BadInput, MembersOfTheWrongType) {
  // Used for the budget and ingest routes, which do not say which member was wrong.
  const Want terse{400, ErrorReply("invalid request body")};
  // For the department and account routes. Only the start of the message and a few words are
  // fixed, such as the kind found, the member and the kind wanted, so the rest of the wording may
  // change without breaking a case.
  auto named = [](std::vector<std::string> holds) {
    return Want{400, R"({"error":"invalid body: )", std::move(holds)};
  };
  const std::string put = "/api/v1/budgets/" + budget;
  // Whole-number members take only a plain integer: 2025.0 and 2e3 are refused although their
  // values are whole. 9223372036854775808 is one more than an int64 can hold, and 1e400 is beyond
  // the largest double, about 1.8e308. Text holding a number is no number, and a bare array, text
  // or number cannot stand for the object.
  Run({
      {"a department code as a number",
       Request("POST", "/api/v1/departments", R"({"code":5,"name":"N"})"),
       named({"number", "code", "string"})},
      {"a department as an array", Request("POST", "/api/v1/departments", "[]"),
       named({"array", "Department"})},
      {"a department as a text", Request("POST", "/api/v1/departments", R"("ENG")"),
       named({"string", "Department"})},
      {"an id with a fraction",
       Request("POST", "/api/v1/departments", R"({"id":1.5,"code":"C","name":"N"})"),
       named({"1.5", "id"})},
      {"active as a text",
       Request("POST", "/api/v1/departments", R"({"code":"C","name":"N","active":"true"})"),
       named({"string", "active", "bool"})},
      {"favour_high as a number",
       Request("POST", "/api/v1/gl-accounts",
               R"({"code":"C","description":"D","type":"opex","favour_high":1})"),
       named({"number", "favour_high", "bool"})},
      {"a type as an object",
       Request("POST", "/api/v1/gl-accounts",
               R"({"code":"C","description":"D","type":{"opex":true}})"),
       named({"object", "type", "string"})},
      {"a year as a text", Request("POST", "/api/v1/budgets", R"({"fiscal_year":"2025"})"), terse},
      {"a year with a fraction", Request("POST", "/api/v1/budgets", R"({"fiscal_year":2025.0})"),
       terse},
      {"a year with an exponent", Request("POST", "/api/v1/budgets", R"({"fiscal_year":2e3})"),
       terse},
      {"a year past int64",
       Request("POST", "/api/v1/budgets", R"({"fiscal_year":9223372036854775808})"), terse},
      {"an amount past the doubles", Request("POST", "/api/v1/budgets", R"({"amount":1e400})"),
       terse},
      {"a department id as true", Request("POST", "/api/v1/budgets", R"({"department_id":true})"),
       terse},
      {"a budget as a number", Request("POST", "/api/v1/budgets", "42"), terse},
      {"an amount as a text", Request("PUT", put, R"({"amount":"5"})"), terse},
      {"notes as a number", Request("PUT", put, R"({"notes":5})"), terse},
      {"an update as an array", Request("PUT", put, "[]"), terse},
      {"an ingested amount as a text",
       Request("POST", "/api/v1/actuals/ingest", R"({"amount":"1"})"), terse},
      {"a period with a fraction",
       Request("POST", "/api/v1/actuals/ingest", R"({"fiscal_period":1.5})"), terse},
      {"a code in an array", Request("POST", "/api/v1/actuals/ingest", R"({"dept_code":["ENG"]})"),
       terse},
  });
}

// Text that is not UTF-8 reads, each bad byte as U+FFFD, and then meets the same tests as
// any other text.
TEST_F(BadInput, InvalidUTF8MeetsTheUsualTests) {
  const std::string replacement = "\xef\xbf\xbd";
  // The blank name is a no-break space, an em space and a plain space, so blank covers more than
  // ASCII; its code, a replaced byte, is not blank. The literal for the type is split after \xff
  // because the e that follows would be read as another hex digit. The bad version passes the
  // reader and is stopped by the store's own check, which is why it answers 500 and not 400.
  Run({
      {"a blank name",
       Request("POST", "/api/v1/departments",
               "{\"code\":\"\xff\",\"name\":\"\xc2\xa0\xe2\x80\x83 \"}"),
       {400, ErrorReply("code and name are required")}},
      {"a type that is not UTF-8",
       Request("POST", "/api/v1/gl-accounts",
               "{\"code\":\"\xff\",\"description\":\"\xfe\",\"type\":\"op\xff"
               "ex\"}"),
       {400, ErrorReply("type must be one of: revenue, cogs, opex, capex, headcount")}},
      {"a version that is not UTF-8",
       Request("POST", "/api/v1/budgets",
               "{\"fiscal_year\":2030,\"fiscal_period\":2,\"version\":\"orig\xffinal\","
               "\"department_id\":1,"
               "\"gl_account_id\":1,\"amount\":1}"),
       {500, ErrorReply(e2e::ForStore(
                 "create budget: constraint failed: CHECK constraint failed: version IN "
                 "('original','forecast_1','forecast_2','forecast_3') (275)",
                 "create budget: new row for relation \"budgets\" violates check constraint "
                 "\"budgets_version_check\" (SQLSTATE 23514)"))}},
      {"a department code that is not UTF-8",
       Request("POST", "/api/v1/actuals/ingest",
               "{\"fiscal_year\":2030,\"fiscal_period\":2,\"dept_code\":\"\xff\xfe\",\"gl_code\":"
               "\"4000\",\"amount\":1}"),
       {500, ErrorReply("department \"" + replacement + replacement +
                        "\" not found: sql: no rows in result set")}},
  });
}

// Each identifier has to give the same 400, never a missing route or a failed lookup.
TEST_F(BadInput, UnreadablePathIdentifiers) {
  std::vector<Case> cases;
  // Beyond plain words these cover digits with a tail, a sign alone, one more than the largest
  // int64, and escapes. "1%2F2" stays one identifier although it decodes to a slash, and "%2e%2e"
  // is not taken as a step up the path.
  for (const std::string id : {"abc", "1.5", "0x1", "1_000", "+", "-", "7a", "9223372036854775808",
                               "%20", "%00", "1%2F2", "%2e%2e", "%ef%bf%bd"}) {
    // Deletion exists on all three collections here; the PUT below is added once for each
    // identifier, for budgets.
    for (const std::string route : {"departments", "gl-accounts", "budgets"})
      cases.push_back({"DELETE " + route + "/" + id,
                       Request("DELETE", "/api/v1/" + route + "/" + id),
                       {400, ErrorReply("invalid id")}});
    // The identifier is read first, so an unreadable body does not matter.
    cases.push_back({"PUT budgets/" + id,
                     Request("PUT", "/api/v1/budgets/" + id, "{"),
                     {400, ErrorReply("invalid id")}});
  }
  Run(cases);
}

// Query values that cannot be read fall back to their defaults; no endpoint refuses a query.
TEST_F(BadInput, QueriesFallBackToDefaults) {
  auto report = [](std::string_view dept, std::string_view year,
                   std::string_view version = "original") {
    return Want{
        200, "{\"department\":\"" + std::string(dept) + "\",\"fiscal_year\":" + std::string(year) +
                 ",\"fiscal_period\":0,\"version\":\"" + std::string(version) +
                 "\",\"currency\":\"DKK\",\"lines\":null,\"total_budget\":0,\"total_actual\":0,"
                 "\"total_variance\":0,\"total_variance_pct\":null}\n"};
  };
  // Year and period come first and read well, but with 10000 more members the whole query is
  // dropped, so the expected year is 0 and not 2030.
  std::string many = "year=2030&period=1";
  for (int i = 0; i < 10000; ++i) many += "&x";
  // Fetched from the running server, so the case with an unreadable query on this list needs no
  // copy of the department rows.
  const std::string list = app->Get("/api/v1/departments").body;
  // A number that does not read becomes 0, but a year out of range is held at the nearest int64:
  // 99999999999999999999 gives 9223372036854775807. A piece holding a semicolon is dropped whole
  // rather than split, and names match by case. The threshold 1e400 does not lift the bar out of
  // reach: the 20 percent alert is still listed. In the last case the query cannot stand in for
  // the missing body.
  Run({
      {"unreadable numbers", Request("GET", "/api/v1/variance?year=abc&period=%zz"),
       report("", "0")},
      {"a semicolon", Request("GET", "/api/v1/variance?year=2030;period=1"), report("", "0")},
      {"a fraction and an exponent", Request("GET", "/api/v1/variance?year=2030.0&period=1e0"),
       report("", "0")},
      {"an escaped space", Request("GET", "/api/v1/variance?year=%202030"), report("", "0")},
      {"a year past int64", Request("GET", "/api/v1/variance?year=99999999999999999999"),
       report("", "9223372036854775807")},
      {"a year below int64", Request("GET", "/api/v1/variance?year=-99999999999999999999"),
       report("", "-9223372036854775808")},
      {"a name in the wrong case", Request("GET", "/api/v1/variance?Year=2030&Period=1"),
       report("", "0")},
      {"empty pieces", Request("GET", "/api/v1/variance?&&=&==&"), report("", "0")},
      {"a lone percent", Request("GET", "/api/v1/variance?%"), report("", "0")},
      {"more than 10000 members", Request("GET", "/api/v1/variance?" + many), report("", "0")},
      {"a code that is not UTF-8", Request("GET", "/api/v1/variance?dept=%ff"),
       report("\\ufffd", "0")},
      {"a raw code beyond ASCII", Request("GET", "/api/v1/variance?dept=\xc3\xa6"),
       report("\xc3\xa6", "0")},
      {"a version with a NUL", Request("GET", "/api/v1/variance?version=%00"),
       report("", "0", "\\u0000")},
      {"a markup version", Request("GET", "/api/v1/variance?version=%3Cb%3E"),
       report("", "0", "\\u003cb\\u003e")},
      {"a body on a report", Request("GET", "/api/v1/variance?year=x", "{\"year\":2030}"),
       report("", "0")},
      {"thresholds that do not read",
       Request("GET", "/api/v1/variance/alerts?threshold=abc&threshold=10%25"),
       {200, "null\n"}},
      {"a threshold past the doubles",
       Request("GET", "/api/v1/variance/alerts?year=2030&period=1&threshold=1e400"),
       {200,
        R"([{"gl_code":"4000","description":"Subscription Revenue","budget":100,"actual":120,"variance_pct":20,)"
        R"("status":"favourable","department":""}])"
        "\n"}},
      {"a query where none is read", Request("GET", "/api/v1/departments?%zz=%zz&;"), {200, list}},
      {"a query on a write that fails anyway",
       Request("POST", "/api/v1/departments?code=X&name=Y", ""),
       {400, ErrorReply("invalid body: EOF")}},
  });
}

}  // namespace
