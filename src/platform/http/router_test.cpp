/*
 * Drives the router with requests built by hand, with no socket or threads, and compares what the
 * response writer then holds with the expected status, headers and body. The fixture registers a
 * fixed route table whose handlers note which pattern ran, and its helper turns a method and
 * target into a request, passes it through the whole serving path and returns the writer. Two
 * standalone tests build their own routers, one of them calling Dispatch() directly to see where a
 * reply is made. CleanPath() is tested on its own and then used as the reference for when a
 * redirect is due.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledvar::http {
namespace {

// The service's route table, each handler recording that it ran and with which id.
class RouterTest : public ::testing::Test {
 protected:
  // The order of the table matters little here: no two of its patterns match the same method and
  // path. Expected Allow values do not depend on it either, since Dispatch() sorts the methods it
  // collected.
  RouterTest() {
    for (const char* p : {
             "POST /api/v1/departments",
             "GET /api/v1/departments",
             "DELETE /api/v1/departments/{id}",
             "POST /api/v1/gl-accounts",
             "GET /api/v1/gl-accounts",
             "DELETE /api/v1/gl-accounts/{id}",
             "POST /api/v1/budgets",
             "PUT /api/v1/budgets/{id}",
             "DELETE /api/v1/budgets/{id}",
             "POST /api/v1/actuals/ingest",
             "GET /api/v1/variance",
             "GET /api/v1/variance/alerts",
             "GET /api/v1/health",
         }) {
      // Each handler captures its own copy of the pattern, because it runs long after this loop
      // iteration has ended.
      std::string name = p;
      router_.Handle(p, [this, name](ResponseWriter& w, Request& r) {
        served_ = name;
        // Copied into the fixture, since the request that holds the path values is a local of
        // Serve() and is gone when a test looks. Routes without {id} are expected to leave this
        // empty.
        id_ = std::string(r.PathValue("id"));
        w.Write("served");
      });
    }
  }

  // Serves method + target, splitting the target the way the server does.
  ResponseWriter Serve(std::string method, std::string target, unsigned version = 11) {
    Request r;
    r.method = std::move(method);
    r.target = target;
    r.version = version;
    // For "*" the path stays empty. That is harmless because Dispatch() answers this target before
    // it looks at the path; otherwise the empty path would be redirected to "/".
    if (target != "*") {
      size_t q = target.find('?');
      // Without a question mark q is npos, and substr(0, npos) takes the whole target.
      r.path = target.substr(0, q);
      if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    }
    ResponseWriter w;
    // Tests call this repeatedly, so the record of the previous request must go first; an empty
    // served_ then proves that no handler ran for this one.
    served_.clear();
    id_.clear();
    router_.Serve(w, r);
    return w;
  }

  Router router_;
  std::string served_;  // the pattern whose handler ran, empty when none
  std::string id_;
};

// Here handler is the pattern expected in served_, empty when no handler may run, and id is the
// wildcard's value after decoding.
struct RouteCase {
  std::string method, target, handler, id;
};

// Splitting comes before decoding: "1%2F2" is one raw segment and only then becomes "1/2", so it
// still fills {id}. A plus sign stays a plus, as this is a path and not a form. HEAD requests are
// expected to reach the GET route's handler.
TEST_F(RouterTest, MatchesMethodAndDecodedSegments) {
  const std::vector<RouteCase> cases = {
      {"POST", "/api/v1/departments", "POST /api/v1/departments", ""},
      {"GET", "/api/v1/departments", "GET /api/v1/departments", ""},
      {"HEAD", "/api/v1/departments", "GET /api/v1/departments", ""},
      {"DELETE", "/api/v1/departments/5", "DELETE /api/v1/departments/{id}", "5"},
      {"DELETE", "/api/v1/gl-accounts/abc", "DELETE /api/v1/gl-accounts/{id}", "abc"},
      {"PUT", "/api/v1/budgets/7", "PUT /api/v1/budgets/{id}", "7"},
      {"DELETE", "/api/v1/budgets/%31%32", "DELETE /api/v1/budgets/{id}", "12"},
      {"DELETE", "/api/v1/budgets/1%2F2", "DELETE /api/v1/budgets/{id}", "1/2"},
      {"DELETE", "/api/v1/budgets/a+b%20c", "DELETE /api/v1/budgets/{id}", "a+b c"},
      {"POST", "/api/v1/actuals/ingest", "POST /api/v1/actuals/ingest", ""},
      {"GET", "/api/v1/variance?year=2025", "GET /api/v1/variance", ""},
      {"HEAD", "/api/v1/variance/alerts", "GET /api/v1/variance/alerts", ""},
      {"GET", "/api/v1/h%65alth", "GET /api/v1/health", ""},
      {"GET", "/api/v1/health?verbose=1", "GET /api/v1/health", ""},
      {"GET", "/api/v1/health?", "GET /api/v1/health", ""},
      {"GET", "/api%2Fv1/health", "", ""},  // an escaped slash does not split
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseWriter w = Serve(c.method, c.target);
    EXPECT_EQ(served_, c.handler);
    EXPECT_EQ(id_, c.id);
    // The case without a handler splits into "api/v1" and "health", two segments, and no route in
    // the table has two. The reply it gets instead is left to the NotFound test.
    if (!c.handler.empty()) {
      EXPECT_EQ(w.Status(), 200);
      EXPECT_EQ(w.Body(), "served");
    }
  }
}

// Match() collects methods in registration order and adds HEAD after GET, so departments yields
// POST, GET, HEAD; the header must come out sorted, as "GET, HEAD, POST". The budget item's PUT
// and DELETE likewise become "DELETE, PUT".
TEST_F(RouterTest, MethodNotAllowedListsEveryMethodOfThePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/departments", "GET, HEAD, POST"},
      {"/api/v1/departments/9", "DELETE"},
      {"/api/v1/gl-accounts", "GET, HEAD, POST"},
      {"/api/v1/gl-accounts/9", "DELETE"},
      {"/api/v1/budgets", "POST"},
      {"/api/v1/budgets/9", "DELETE, PUT"},
      {"/api/v1/actuals/ingest", "POST"},
      {"/api/v1/variance", "GET, HEAD"},
      {"/api/v1/variance/alerts", "GET, HEAD"},
      {"/api/v1/health", "GET, HEAD"},
  };
  // PATCH is no route's method; OPTIONS gets no automatic reply; lower-case names are other
  // methods.
  for (const char* method : {"PATCH", "OPTIONS", "get", "post", "delete"}) {
    for (const auto& [path, allow] : cases) {
      SCOPED_TRACE(std::string(method) + " " + path);
      ResponseWriter w = Serve(method, path);
      EXPECT_EQ(served_, "");
      EXPECT_EQ(w.Status(), 405);
      EXPECT_EQ(w.Headers().Get("Allow"), allow);
      EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.Body(), "Method Not Allowed\n");
    }
  }
}

// GET and POST are methods the table does use, but on other paths. Only routes whose path matches
// may count towards the Allow list.
TEST_F(RouterTest, RoutesOfOtherMethodsOnTheSamePathStillAnswer405) {
  ResponseWriter w = Serve("GET", "/api/v1/budgets/7");
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.Headers().Get("Allow"), "DELETE, PUT");
  w = Serve("POST", "/api/v1/health");
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.Headers().Get("Allow"), "GET, HEAD");
}

// The check sees each matched request with its route's pattern before any handler runs, and
// its refusal is the reply; what no route matches never reaches it.
TEST_F(RouterTest, CheckRunsOnceARouteHasMatched) {
  std::vector<std::string> checked;
  // The router keeps this closure, which refers to a local vector, so no request may be served
  // through router_ once the test body has returned.
  router_.SetCheck([&checked](std::string_view pattern, ResponseWriter& w, const Request& r) {
    checked.emplace_back(pattern);
    // Refusing whatever is not GET or HEAD makes a 403 the sign that the check ran, which the
    // later requests with DELETE and PATCH rely on.
    if (r.method == "GET" || r.method == "HEAD") return true;
    w.WriteHeader(403);
    w.Write("refused");
    return false;
  });
  bool fast_ran = false;
  // The fast handler declines without touching the writer, so the body "slow" can come only from
  // the second handler, while the flag shows that the first was tried.
  router_.Handle(
      "GET /fast",
      [&fast_ran](ResponseWriter&, Request&) {
        fast_ran = true;
        return false;
      },
      [](ResponseWriter& w, Request&) { w.Write("slow"); });

  // Admit() returns false here and Serve() stops before Dispatch(), which is why the handler
  // leaves no trace.
  ResponseWriter w = Serve("DELETE", "/api/v1/budgets/7");
  EXPECT_EQ(served_, "");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), "refused");
  w = Serve("HEAD", "/api/v1/variance/alerts");
  EXPECT_EQ(served_, "GET /api/v1/variance/alerts");
  EXPECT_EQ(Serve("GET", "/fast").Body(), "slow");
  EXPECT_TRUE(fast_ran);
  EXPECT_EQ(checked, (std::vector<std::string>{"DELETE /api/v1/budgets/{id}",
                                               "GET /api/v1/variance/alerts", "GET /fast"}));

  // These methods would all be refused with 403 if the check saw them. A missing method, an
  // unknown path and an unclean path each make Admit() return true before the check is called,
  // leaving the answer to Dispatch().
  checked.clear();
  EXPECT_EQ(Serve("PATCH", "/api/v1/budgets/7").Status(), 405);
  EXPECT_EQ(Serve("DELETE", "/api/v1/nothing").Status(), 404);
  EXPECT_EQ(Serve("DELETE", "/api/v1//budgets/7").Status(), 301);
  EXPECT_TRUE(checked.empty());
}

// A trailing slash adds an empty last segment: "/api/v1/departments/" has four, as many as the
// {id} route, but a wildcard refuses an empty segment. So even DELETE gets 404 there, and not 405.
// Literal segments are compared with case, which rules out "Departments".
TEST_F(RouterTest, NotFound) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"},
           {"GET", "/api/v1"},
           {"GET", "/api/v1/Departments"},
           {"GET", "/api/v1/departments/"},
           {"DELETE", "/api/v1/departments/"},
           {"DELETE", "/api/v1/departments/5/6"},
           {"GET", "/api/v1/nothing"},
           {"GET", "/api/v1/healthz"},
           {"HEAD", "/api/v1/budgets/"},
       }) {
    SCOPED_TRACE(method + " " + target);
    ResponseWriter w = Serve(method, target);
    EXPECT_EQ(served_, "");
    EXPECT_EQ(w.Status(), 404);
    // An Allow header would mean that some route matched the path alone, which is the 405 case.
    EXPECT_FALSE(w.Headers().Has("Allow"));
    EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.Body(), "404 page not found\n");
  }
}

struct RedirectCase {
  std::string method, target, location;
};

// The redirect is decided before routes are matched, so it applies to POST and DELETE too, and
// "/api/v1/x/../nothing" is sent on to a path that no route serves. Leading ".." segments have
// nothing to remove and vanish.
TEST_F(RouterTest, RedirectsToTheCleanedPath) {
  const std::vector<RedirectCase> cases = {
      {"GET", "/api/v1//departments?x=1", "/api/v1/departments?x=1"},
      {"GET", "/api/v1/./budgets", "/api/v1/budgets"},
      {"POST", "/api/v1/./budgets", "/api/v1/budgets"},
      {"HEAD", "//api/v1/health", "/api/v1/health"},
      {"GET", "/api/v1/nothing/../health", "/api/v1/health"},
      {"GET", "/api/v1/x/../nothing", "/api/v1/nothing"},
      {"DELETE", "/../../api/v1/budgets/1", "/api/v1/budgets/1"},
      {"GET", "/api/v1//departments/", "/api/v1/departments/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseWriter w = Serve(c.method, c.target);
    EXPECT_EQ(served_, "");
    EXPECT_EQ(w.Status(), 301);
    EXPECT_EQ(w.Headers().Get("Location"), c.location);
    if (c.method == "GET" || c.method == "HEAD") {
      EXPECT_EQ(w.Headers().Get("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_FALSE(w.Headers().Has("Content-Type"));
    }
    if (c.method == "GET") {
      // Comparing with the plain location works because none of the cases holds a character that
      // HTML escaping would change; the next test covers those.
      EXPECT_EQ(w.Body(), "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(w.Body(), "");
    }
  }
}

// The doubled slash is there to force a redirect. The header carries the query's characters as
// received, and only the copy inside the HTML attribute is escaped, so a quote in the query cannot
// end the attribute.
TEST_F(RouterTest, RedirectEscapesTheLocationInItsLink) {
  ResponseWriter w = Serve("GET", "//a?q=<b>&c=\"d'");
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Headers().Get("Location"), "/a?q=<b>&c=\"d'");
  EXPECT_EQ(w.Body(), "<a href=\"/a?q=&lt;b&gt;&amp;c=&#34;d&#39;\">Moved Permanently</a>.\n\n");
}

// The two raw bytes 0xC3 0xA9 become %C3%A9, one escape per byte. The existing "%41" is ASCII and
// passes through unchanged, neither decoded nor escaped a second time.
TEST_F(RouterTest, RedirectKeepsHeaderValuesASCII) {
  ResponseWriter w = Serve("GET", "//caf\xc3\xa9/%41");
  EXPECT_EQ(w.Headers().Get("Location"), "/caf%C3%A9/%41");
  EXPECT_EQ(w.Body(), "<a href=\"/caf%C3%A9/%41\">Moved Permanently</a>.\n\n");
}

// A browser reads "/\evil.com" as "//evil.com", another host.
TEST_F(RouterTest, RedirectEscapesABackslashInThePath) {
  // Each doubled backslash in the source is a single one in the target. The one before the
  // question mark becomes %5C, while the one in the query stays as sent.
  ResponseWriter w = Serve("GET", "//\\evil.com/a?q=\\");
  EXPECT_EQ(w.Headers().Get("Location"), "/%5Cevil.com/a?q=\\");
  EXPECT_EQ(w.Body(), "<a href=\"/%5Cevil.com/a?q=\\\">Moved Permanently</a>.\n\n");
}

// The helper leaves raw_query empty both for "?" at the end and for no question mark at all, so
// the router cannot tell them apart and adds none.
TEST_F(RouterTest, EmptyQueryAddsNoQuestionMark) {
  ResponseWriter w = Serve("GET", "/a//b?");
  EXPECT_EQ(w.Headers().Get("Location"), "/a/b");
}

TEST_F(RouterTest, TargetStarIsRefusedWithoutBody) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    ResponseWriter w = Serve(method, "*");
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(w.Headers().Get("Connection"), "close");
    EXPECT_EQ(served_, "");
  }
  // The close header is set from version 11 upwards, so 10 must go without it while the status
  // stays the same.
  ResponseWriter w = Serve("GET", "*", 10);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_FALSE(w.Headers().Has("Connection"));
}

// The input's last character decides on the trailing slash: "/a/./" ends in one and gives "/a/",
// but "/./a/." ends in a dot and gives "/a". Only segments equal to "." or ".." are special, so
// "..." and "..b" are kept. An input without a leading slash gains one.
TEST(CleanPath, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a", "/a"},
      {"/a/", "/a/"},
      {"/a//b///c", "/a/b/c"},
      {"/./a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/../..//a/../../b/", "/b/"},
      {"/a/%2e/b", "/a/%2e/b"},  // an escaped dot is not a dot
      {"/a/%2E%2E/b", "/a/%2E%2E/b"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"a/b", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "path " << in;
}

// Paths are checked before any is cleaned: over every short path of these characters, the
// router redirects exactly when cleaning changes the path.
TEST_F(RouterTest, RedirectsExactlyWhenCleaningChangesThePath) {
  constexpr std::string_view kChars = "/.a%";
  std::vector<std::string> paths{""};
  // Builds the strings length by length, from the empty one up to seven characters. Each round
  // extends the slice [from, to) of the previous length by each of the four characters: 0 to 1,
  // then 1 to 5, then 5 to 21. The sum of 4^0 to 4^7 makes 21845 paths.
  for (size_t from = 0; paths.back().size() < 7;) {
    const size_t to = paths.size();
    // Works by index, with the end fixed beforehand, because the vector grows and may reallocate
    // inside the loop.
    for (size_t i = from; i < to; ++i)
      for (char c : kChars) paths.push_back(paths[i] + c);
    from = to;
  }
  // IsClean() and CleanPath() state the same rules separately; this loop catches a change made to
  // one and not the other. Paths without a leading slash and the empty path count as unclean, so
  // they must redirect as well.
  for (const std::string& p : paths) {
    Request r;
    r.method = "GET";
    r.target = r.path = p;
    ResponseWriter w;
    router_.Serve(w, r);
    // Stops at the first mismatch, as one broken rule would otherwise be reported for a great many
    // paths.
    ASSERT_EQ(w.Status() == 301, CleanPath(p) != p) << "path \"" << p << "\"";
  }
}

// The server routes on its I/O threads: what needs no handler thread is answered there, and
// the matched route's handler comes back to be run elsewhere, its path values set.
TEST(RouterDispatch, AnswersInPlaceOrHandsBackTheHandler) {
  Router router;
  std::string ran;
  router.Handle("DELETE /b/{id}", [&](ResponseWriter&, Request&) { ran = "delete"; });
  router.Handle(
      "GET /health",
      [&](ResponseWriter& w, Request& r) {
        if (r.raw_query == "busy") return false;
        ran = "fast";
        w.Write("ok");
        return true;
      },
      [&](ResponseWriter& w, Request&) {
        ran = "slow";
        w.Write("ok");
      });
  // With handed_back set, ran is empty because Dispatch() itself must not have called any handler.
  // The query "busy" makes the fast handler decline, which gives the same route both outcomes.
  struct Case {
    std::string method, path, query;
    bool handed_back;  // else answered in place
    int status;        // when answered in place
    std::string ran;   // by dispatch itself
  } cases[] = {
      {"DELETE", "/b/7", "", true, 0, ""},         {"GET", "/health", "", false, 200, "fast"},
      {"HEAD", "/health", "", false, 200, "fast"}, {"GET", "/health", "busy", true, 0, ""},
      {"GET", "/b/7", "", false, 405, ""},         {"GET", "//health", "", false, 301, ""},
      {"GET", "/nothing", "", false, 404, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.raw_query = c.query;
    r.target = c.path + (c.query.empty() ? "" : "?" + c.query);
    ResponseWriter w;
    // The handlers share this variable, so it is emptied before each case to show what this call
    // alone did.
    ran.clear();
    const Handler* h = router.Dispatch(w, r);
    SCOPED_TRACE(c.method + " " + r.target);
    EXPECT_EQ(h != nullptr, c.handed_back);
    EXPECT_EQ(ran, c.ran);
    if (!h) {
      EXPECT_EQ(w.Status(), c.status);
      continue;
    }
    // The returned handler writes its reply to this same writer, so a declined fast handler must
    // not have started one.
    EXPECT_FALSE(w.StatusWritten());
    (*h)(w, r);
    EXPECT_EQ(ran, c.method == "DELETE" ? "delete" : "slow");
    // The path values live in the request, so they are still there when the handler runs after
    // Dispatch() has returned.
    if (c.method == "DELETE") {
      EXPECT_EQ(r.PathValue("id"), "7");
    }
  }
}

// The names are the pattern's wildcard segments without their braces, and the values follow in
// path order, decoded: "two%20" arrives as "two " with its space.
TEST(RouterWildcard, EmptySegmentDoesNotMatchAndNamesComeFromThePattern) {
  Router router;
  std::vector<std::pair<std::string, std::string>> got;
  router.Handle("GET /x/{a}/y/{b}", [&](ResponseWriter&, Request& r) { got = r.path_values; });
  Request r;
  r.method = "GET";
  r.target = r.path = "/x/1/y/two%20";
  ResponseWriter w;
  router.Serve(w, r);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "two "}}));

  // The path splits into "x", "1", "y" and "", the same four segments in number as the pattern, so
  // it is the empty last one alone that prevents a match.
  Request empty;
  empty.method = "GET";
  empty.target = empty.path = "/x/1/y/";
  ResponseWriter w2;
  router.Serve(w2, empty);
  EXPECT_EQ(w2.Status(), 404);
}

}  // namespace
}  // namespace ledvar::http
