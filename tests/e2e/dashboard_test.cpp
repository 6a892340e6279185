// The dashboard as the real binary serves it: the page and every file it names, built in,
// with the headers a browser needs to trust and cache them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace {

// The files the page loads: the src and href values that name a file beside it (no slash,
// no fragment, a dot before the extension).
std::vector<std::string> NamedFiles(const std::string& page) {
  std::vector<std::string> names;
  for (std::string_view attr : {"src=\"", "href=\""}) {
    for (size_t at = page.find(attr); at != std::string::npos; at = page.find(attr, at + 1)) {
      const size_t start = at + attr.size();
      const std::string value = page.substr(start, page.find('"', start) - start);
      if (value.find_first_of("/#:") == std::string::npos && value.find('.') != std::string::npos)
        names.push_back(value);
    }
  }
  return names;
}

TEST(Dashboard, ServesThePageAndEveryFileItNames) {
  e2e::Ledvar app;
  e2e::Response page = app.Get("/ui/");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_NE(page.body.find("<table id=\"lines\">"), std::string::npos);
  // No inline script or style: the policy would refuse them.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_EQ(page.body.find("style="), std::string::npos);

  const std::vector<std::string> files = NamedFiles(page.body);
  ASSERT_EQ(files.size(), 3u) << page.body;
  std::vector<std::string> types;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    e2e::Response f = app.Get("/ui/" + name);
    ASSERT_EQ(f.status, 200) << f.raw;
    EXPECT_FALSE(f.body.empty());
    EXPECT_EQ(f.Header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(f.Header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(f.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(f.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(f.Header("ETag"), page.Header("ETag"));
    types.emplace_back(f.Header("Content-Type"));
  }
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"image/svg+xml", "text/css; charset=utf-8",
                                             "text/javascript; charset=utf-8"}));
}

TEST(Dashboard, RevalidatesRedirectsAndRefusesWhatIsNotThere) {
  e2e::Ledvar app;
  e2e::Response page = app.Get("/ui/");
  ASSERT_EQ(page.status, 200);
  const std::string etag(page.Header("ETag"));
  ASSERT_FALSE(etag.empty());

  e2e::Response again = app.Connect().Request("GET", "/ui/", {}, {"If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Header("ETag"), etag);

  e2e::Response head = app.Head("/ui/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("ETag"), etag);

  e2e::Response moved = app.Get("/ui?year=2026&period=3");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/ui/?year=2026&period=3");

  for (const char* target : {"/ui/nothing.js", "/ui/index.html/", "/ui/a/b"}) {
    SCOPED_TRACE(target);
    e2e::Response missing = app.Get(target);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
  }
  e2e::Response post = app.Connect().Request("POST", "/ui/", "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");

  // Serving files logs nothing: the start line is the only one.
  EXPECT_EQ(app.LogLines().size(), 1u);
}

}  // namespace
