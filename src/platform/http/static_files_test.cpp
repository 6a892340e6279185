/*
 * Tests the static file routes through a real Router, with no socket or server. The fixture mounts
 * two small files under /ui, and its Serve helper builds a request by hand, runs it through the
 * router and returns the writer, whose status, headers and body the tests check. The cases cover
 * plain replies, revalidation, the redirect of the bare prefix and the errors.
 */
#include "platform/http/static_files.h"

#include <gtest/gtest.h>

#include <string>

namespace ledvar::http {
namespace {

// Static storage, since the mounted handlers keep a view of this table. The two entries differ in
// every field, so serving the wrong one shows.
constexpr StaticFile kFiles[] = {
    {"index.html", "text/html; charset=utf-8", "\"i1\"", "no-cache", "<p>page</p>"},
    {"app.1a.js", "text/javascript; charset=utf-8", "\"a1\"", "public, max-age=31536000", "run()"},
};

class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    MountStaticFiles(router_, "/ui", kFiles);
    router_.Handle("GET /api/v1/health", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  }

  // Splits the target at its first question mark, as the path and query must be filled in before
  // routing. An empty if_none_match adds no header at all, so it stands for a request without the
  // field.
  ResponseWriter Serve(std::string method, std::string target, std::string if_none_match = "") {
    Request r;
    r.method = std::move(method);
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    if (!if_none_match.empty()) r.headers.Add("If-None-Match", if_none_match);
    ResponseWriter w;
    router_.Serve(w, r);
    return w;
  }

  Router router_;
};

TEST_F(StaticFilesTest, ServesEachFileWithItsHeaders) {
  struct Case {
    const char* target;
    const StaticFile& file;
  };
  // The index is reached both by the bare directory and by its own name, and a query does not
  // change which file is served.
  for (const Case& c : {Case{"/ui/", kFiles[0]}, Case{"/ui/index.html", kFiles[0]},
                        Case{"/ui/app.1a.js", kFiles[1]}, Case{"/ui/?year=2026", kFiles[0]}}) {
    SCOPED_TRACE(c.target);
    ResponseWriter w = Serve("GET", c.target);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), c.file.body);
    EXPECT_EQ(w.Headers().Get("Content-Type"), c.file.content_type);
    EXPECT_EQ(w.Headers().Get("ETag"), c.file.etag);
    EXPECT_EQ(w.Headers().Get("Cache-Control"), c.file.cache_control);
    EXPECT_EQ(w.Headers().Get("Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(w.Headers().Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(StaticFilesTest, RevalidatesWithIfNoneMatch) {
  struct Case {
    const char* if_none_match;
    int status;
  };
  // All cases ask for the index, whose tag is "i1". In "i1," the comma lies inside the quotes, so
  // it is one different tag and the full page is sent.
  for (const Case& c : {
           Case{"\"i1\"", 304},
           Case{"W/\"i1\"", 304},  // the weak comparison
           Case{"*", 304},
           Case{"\"x\", \"i1\"", 304},
           Case{" \"x\" ,\"i1\" ", 304},
           Case{"\"a,b\", \"i1\"", 304},  // a comma inside a tag does not split it
           Case{"\"i1,\"", 200},
           Case{"\"a1\"", 200},  // another file's tag
           Case{"i1", 200},      // unquoted: not the tag
           Case{"\"i\"", 200},
           Case{"", 200},
       }) {
    SCOPED_TRACE(c.if_none_match);
    ResponseWriter w = Serve("GET", "/ui/", c.if_none_match);
    EXPECT_EQ(w.Status(), c.status);
    // Checked for both statuses: a 304 must carry the validator and caching rule as well.
    EXPECT_EQ(w.Headers().Get("ETag"), "\"i1\"");
    EXPECT_EQ(w.Headers().Get("Cache-Control"), "no-cache");
    EXPECT_EQ(w.Body(), c.status == 304 ? "" : "<p>page</p>");
  }
}

TEST_F(StaticFilesTest, RedirectsThePrefixKeepingTheQuery) {
  ResponseWriter w = Serve("GET", "/ui");
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Headers().Get("Location"), "/ui/");
  EXPECT_EQ(w.Body(), "<a href=\"/ui/\">Moved Permanently</a>.\n\n");

  // The escape %26 must come through unchanged; decoded, it would split the dept value into two
  // parameters.
  w = Serve("GET", "/ui?year=2026&dept=R%26D");
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Headers().Get("Location"), "/ui/?year=2026&dept=R%26D");

  // No HEAD route is registered by name; the GET one answers it.
  w = Serve("HEAD", "/ui");
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Headers().Get("Location"), "/ui/");
}

TEST_F(StaticFilesTest, AnswersWhatIsNotAFileAsTheRouterDoes) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // The 404 cases come about differently: missing.js fits the file route but is not in the table,
  // a/b has one segment too many, and /UI/ differs in case from the prefix. The 405 cases name
  // paths that exist, but only for other methods.
  for (const Case& c : {
           Case{"GET", "/ui/missing.js", 404, "404 page not found\n"},
           Case{"GET", "/ui/app.1a.js/", 404, "404 page not found\n"},
           Case{"GET", "/ui/a/b", 404, "404 page not found\n"},
           Case{"GET", "/ui/%2e%2e", 404, "404 page not found\n"},  // stays one segment
           Case{"GET", "/UI/", 404, "404 page not found\n"},
           Case{"POST", "/ui/", 405, "Method Not Allowed\n"},
           Case{"DELETE", "/ui/app.1a.js", 405, "Method Not Allowed\n"},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ResponseWriter w = Serve(c.method, c.target);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
    // Allow lists HEAD although only GET patterns were mounted.
    if (c.status == 405) {
      EXPECT_EQ(w.Headers().Get("Allow"), "GET, HEAD");
    }
  }
}

}  // namespace
}  // namespace ledvar::http
