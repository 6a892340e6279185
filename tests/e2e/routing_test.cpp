// The route table's own replies as clients receive them, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// One service for the whole suite: these replies never touch the store.
class Routing : public ::testing::Test {
 protected:
  // Created once for the suite; the tests then reach it through the static pointer, by Send or by
  // a Connection of their own.
  static void SetUpTestSuite() { app = new Ledvar(); }
  static void TearDownTestSuite() {
    delete app;
    // Cleared so that no pointer to the deleted server stays behind.
    app = nullptr;
  }

  // Opens a new connection for each request, so a reply that closes its connection or leaves bytes
  // on it cannot disturb the next case. Tests about the connection itself call Connect and keep
  // the result.
  static Response Send(const std::string& method, const std::string& target) {
    return app->Connect().Request(method, target);
  }

  static Ledvar* app;
};

Ledvar* Routing::app = nullptr;

// Builds the whole expected reply, headers in their exact order, since the comparison is on raw
// text. The extra argument is either empty or complete header lines, each with its own \r\n, and
// lands before Content-Type. Date stands as <date>, the form RawWithoutDate leaves. Content-Length
// comes from the body: "404 page not found" and its newline make 19.
std::string TextReply(const std::string& status_line, const std::string& extra,
                      const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\n" + extra +
         "Content-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Date: <date>\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(Routing, NotFound) {
  // Near misses of real routes: wrong letter case, a slash too many, an empty or an extra segment.
  // Each must get 404 and not a redirect to the route it resembles. The last shows that a query
  // string does not change the outcome.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"},
           {"GET", "/api/v1"},
           {"GET", "/api/v1/Departments"},
           {"GET", "/api/v1/health/"},
           {"DELETE", "/api/v1/departments/"},
           {"DELETE", "/api/v1/departments/5/6"},
           {"GET", "/api/v1/nothing?x=1"},
       }) {
    SCOPED_TRACE(method + " " + target);
    Response r = Send(method, target);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.RawWithoutDate(), TextReply("404 Not Found", "", "404 page not found\n"));
  }
}

TEST_F(Routing, MethodNotAllowed) {
  // Here the path is known and only the method is wrong. Allow lists the methods in alphabetical
  // order, and HEAD appears wherever GET does. Methods are case-sensitive, so "get" is refused on
  // a route that serves GET.
  for (const auto& [method, target, allow] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/api/v1/departments", "GET, HEAD, POST"},
           {"OPTIONS", "/api/v1/departments", "GET, HEAD, POST"},
           {"GET", "/api/v1/departments/3", "DELETE"},
           {"PATCH", "/api/v1/gl-accounts", "GET, HEAD, POST"},
           {"PUT", "/api/v1/gl-accounts/3", "DELETE"},
           {"GET", "/api/v1/budgets", "POST"},
           {"GET", "/api/v1/budgets/7", "DELETE, PUT"},
           {"GET", "/api/v1/actuals/ingest", "POST"},
           {"POST", "/api/v1/variance", "GET, HEAD"},
           {"DELETE", "/api/v1/variance/alerts", "GET, HEAD"},
           {"POST", "/api/v1/health", "GET, HEAD"},
           {"get", "/api/v1/health", "GET, HEAD"},
       }) {
    SCOPED_TRACE(method + " " + target);
    Response r = Send(method, target);
    ASSERT_EQ(r.error, "");
    // The Allow line is passed with its own line end, because TextReply adds none after the extra
    // headers.
    EXPECT_EQ(r.RawWithoutDate(), TextReply("405 Method Not Allowed", "Allow: " + allow + "\r\n",
                                            "Method Not Allowed\n"));
  }
}

TEST_F(Routing, HeadRepliesCarryTheirLengthButNoBody) {
  // One connection serves all the requests of this test. If a HEAD reply did carry a body, its
  // bytes would be taken for the start of the next reply and a later check would fail.
  Connection c = app->Connect();
  // Written out in full because TextReply would append the body. The length of 19 is what GET
  // would send for either text: "404 page not found" and "Method Not Allowed" both have 18
  // characters plus a newline. The redirect gives 0.
  for (const auto& [target, want] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/nothing",
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: <date>\r\n"
            "Content-Length: 19\r\n\r\n"},
           {"/api/v1/budgets",
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Allow: POST\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: <date>\r\n"
            "Content-Length: 19\r\n\r\n"},
           {"/api//health",
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Location: /api/health\r\n"
            "Date: <date>\r\n"
            "Content-Length: 0\r\n\r\n"},
       }) {
    SCOPED_TRACE(target);
    Response r = c.Head(target);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.RawWithoutDate(), want);
  }
  // Every reply ended where its header did: the connection is still in step.
  EXPECT_EQ(c.Get("/api/v1/health").status, 200);
}

// The location is used unchanged in both the Location header and the link in the body, so it must
// hold no character that HTML escapes. RedirectLinkEscapesTheLocation covers those.
struct RedirectCase {
  std::string method, target, location;
};

TEST_F(Routing, RedirectsToTheCleanedPath) {
  // Cleaning joins double slashes and resolves dot segments, while the query and a final slash are
  // kept. The redirect comes before the route lookup: /api/v1/nothing has no route, yet the
  // uncleaned path gets 301 and not 404.
  for (const auto& c : std::vector<RedirectCase>{
           {"GET", "/api/v1//departments?x=1", "/api/v1/departments?x=1"},
           {"GET", "/api/v1/nothing/../health", "/api/v1/health"},
           {"GET", "/api/v1/x/../nothing", "/api/v1/nothing"},
           {"GET", "/api/v1/budgets/./", "/api/v1/budgets/"},
       }) {
    SCOPED_TRACE(c.target);
    Response r = Send(c.method, c.target);
    ASSERT_EQ(r.error, "");
    // A GET redirect carries this short HTML link, ended by two newlines. For /api/v1/health, 14
    // characters long, the body is 35 + 14 = 49 bytes, and Content-Length must say so.
    const std::string body = "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n";
    EXPECT_EQ(r.RawWithoutDate(),
              "HTTP/1.1 301 Moved Permanently\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Location: " +
                  c.location +
                  "\r\n"
                  "Date: <date>\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

TEST_F(Routing, RedirectOfOtherMethodsHasNoBodyAndServesNothing) {
  // On the clean path /api/v1/budgets, PUT and DELETE would get 405 and POST would go to the
  // create handler. All three get the same bare 301 here, so the redirect is decided before the
  // method is looked at.
  for (const std::string method : {"POST", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    Response r = Send(method, "/api/v1/./budgets");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.RawWithoutDate(),
              "HTTP/1.1 301 Moved Permanently\r\n"
              "Location: /api/v1/budgets\r\n"
              "Date: <date>\r\n"
              "Content-Length: 0\r\n\r\n");
  }
}

TEST_F(Routing, RedirectLinkEscapesTheLocation) {
  // The target starts with two slashes, so cleaning turns //q into /q and leaves the query alone.
  // The ampersand and quotes in that query are what the link has to escape.
  Response r = Send("GET", "//q?a=1&b='x'");
  ASSERT_EQ(r.error, "");
  // Only the HTML body is escaped, with &amp; and &#39;. The Location header below keeps the raw
  // characters, since a client follows it as it stands.
  const std::string body = "<a href=\"/q?a=1&amp;b=&#39;x&#39;\">Moved Permanently</a>.\n\n";
  EXPECT_EQ(r.RawWithoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Location: /q?a=1&b='x'\r\n"
            "Date: <date>\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(Routing, EncodedSegmentsMatchWithoutRedirect) {
  // %65 is the letter e, so the segment decodes to "health" and matches the route directly. The
  // status 200 shows that an encoded letter does not count as an unclean path.
  Response r = Send("GET", "/api/v1/h%65alth");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  // An escaped dot is no dot segment, so no redirect; the decoded path matches no route.
  EXPECT_EQ(Send("GET", "/api/v1/%2e%2e/health").status, 404);
  // An escaped slash stays inside its segment.
  EXPECT_EQ(Send("GET", "/api/v1%2Fhealth").status, 404);
}

TEST_F(Routing, TargetStar) {
  Connection c = app->Connect();
  // Sent as raw text because * is not a path. For GET the server answers 400 and announces that it
  // will close the connection.
  Response r = c.RoundTrip("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.RawWithoutDate(),
            "HTTP/1.1 400 Bad Request\r\n"
            "Date: <date>\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // Checks that the server really closes after saying so, and does not leave the client waiting.
  EXPECT_TRUE(c.WaitClosed());

  // Needs a new connection, as the first one is closed by now. OPTIONS is the method for which *
  // is a valid target: it gets 200 with an empty body and no Connection: close.
  Response options = app->Connect().RoundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(options.error, "");
  EXPECT_EQ(options.RawWithoutDate(),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace e2e
