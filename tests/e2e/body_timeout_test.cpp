// A request whose body stops arriving: when the read limit passes, its handler answers as it
// answers any body that cannot be read, and the connection then closes. Nothing is stored.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

struct StalledCase {
  const char* name;
  std::string method;
  std::string target;
  // The error text, with %s where the failed read's description goes; empty when the
  // handler reads no body and answers as it would with the body complete.
  std::string error;
};

const std::vector<StalledCase>& StalledCases() {
  static const std::vector<StalledCase> kCases = {
      {"department", "POST", "/api/v1/departments", "invalid body: %s"},
      {"gl account", "POST", "/api/v1/gl-accounts", "invalid body: %s"},
      {"budget create", "POST", "/api/v1/budgets", "invalid request body"},
      {"budget update", "PUT", "/api/v1/budgets/1", "invalid request body"},
      {"budget update, bad id", "PUT", "/api/v1/budgets/x", "invalid id"},
      {"ingest", "POST", "/api/v1/actuals/ingest", "invalid request body"},
      {"no body read", "GET", "/api/v1/departments", ""},
      {"no body read, delete", "DELETE", "/api/v1/gl-accounts/999", ""},
  };
  return kCases;
}

// The start of a valid body for every route; the rest never comes.
constexpr std::string_view kPartialBody =
    R"({"code":"TMO","name":"Timeout","cost_center":"CC-1","fiscal_year":2026,)";

std::string Framed(const StalledCase& c, bool chunked) {
  std::string head =
      c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\n" + "Content-Type: application/json\r\n";
  if (chunked) {
    // A chunk that announces more than is sent: the body stops inside it.
    char size[32];
    std::snprintf(size, sizeof size, "%zx", kPartialBody.size() + 100);
    return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + std::string(kPartialBody);
  }
  return head + "Content-Length: " + std::to_string(kPartialBody.size() + 100) + "\r\n\r\n" +
         std::string(kPartialBody);
}

// The error reply's bytes; the writer escapes '>' as it does every HTML-special character.
std::string ErrorReply(const std::string& message) {
  std::string escaped;
  for (char ch : message) escaped += ch == '>' ? std::string("\\u003e") : std::string(1, ch);
  return "{\"error\":\"" + escaped + "\"}\n";
}

TEST(StalledBody, TheHandlerAnswersThenTheConnectionCloses) {
  Ledvar app;
  const auto snapshot = [&] {
    const auto db = app.Store();
    return db->Query(
        "SELECT (SELECT count(*) FROM departments), (SELECT count(*) FROM gl_accounts), "
        "(SELECT count(*) FROM budgets), (SELECT count(*) FROM actuals)");
  };
  const auto before = snapshot();

  struct Stalled {
    const StalledCase* c;
    bool chunked;
    Connection conn;
    Response complete;  // the same route with its body whole, for handlers that read none
  };
  std::vector<Stalled> all;
  for (const StalledCase& c : StalledCases()) {
    for (bool chunked : {false, true}) {
      Stalled s{&c, chunked, app.Connect(), {}};
      // A first request on the connection shows it is kept alive before the stalled one.
      ASSERT_EQ(s.conn.Get("/api/v1/health").status, 200);
      ASSERT_TRUE(s.conn.Send(Framed(c, chunked)));
      if (c.error.empty()) s.complete = app.Connect().Request(c.method, c.target);
      all.push_back(std::move(s));
    }
  }

  for (Stalled& s : all) {
    SCOPED_TRACE(std::string(s.c->name) + (s.chunked ? ", chunked" : ", content-length"));
    const Response r = s.conn.Read(false, 20s);
    ASSERT_TRUE(r.error.empty()) << r.error;
    if (s.c->error.empty()) {
      EXPECT_EQ(r.status, s.complete.status);
      EXPECT_EQ(r.body, s.complete.body);
    } else {
      std::string message = s.c->error;
      if (auto at = message.find("%s"); at != std::string::npos)
        message.replace(at, 2,
                        "read tcp 127.0.0.1:" + std::to_string(app.Port()) +
                            "->127.0.0.1:" + std::to_string(s.conn.LocalPort()) + ": i/o timeout");
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, ErrorReply(message));
    }
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(s.conn.WaitClosed(5s));
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace e2e
