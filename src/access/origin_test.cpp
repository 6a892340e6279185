#include "access/origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledvar::access {
namespace {

http::Request Req(std::string method, const std::vector<std::pair<std::string, std::string>>& h) {
  http::Request r;
  r.method = std::move(method);
  r.headers.Add("Host", "ledvar.example:8080");
  for (const auto& [name, value] : h) r.headers.Add(name, value);
  return r;
}

TEST(CrossSiteWrite, WhatABrowserMarksAsAnotherSitesWrite) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {"no browser fields", "POST", {}, false},
      {"cross-site", "POST", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site: another port or subdomain", "DELETE", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"same-origin", "PUT", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"typed by the user", "POST", {{"Sec-Fetch-Site", "none"}}, false},
      // The fetch metadata decides when sent: a proxy may rewrite Host, not it.
      {"same-origin beside a foreign Origin",
       "POST",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
       false},
      {"a foreign Origin", "PATCH", {{"Origin", "http://evil.example"}}, true},
      {"the Origin of another port", "POST", {{"Origin", "http://ledvar.example:9090"}}, true},
      {"an opaque Origin", "POST", {{"Origin", "null"}}, true},
      {"the request's own Origin, other case",
       "POST",
       {{"Origin", "http://LEDVAR.example:8080"}},
       false},
      {"a read is never refused", "GET", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"nor a HEAD", "HEAD", {{"Origin", "http://evil.example"}}, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CrossSiteWrite(Req(tc.method, tc.headers)), tc.refused) << tc.name;
  }
  // A scheme's own port may be left out on either side.
  http::Request r;
  r.method = "POST";
  r.headers.Add("Host", "ledvar.example:443");
  r.headers.Add("Origin", "https://ledvar.example");
  EXPECT_FALSE(CrossSiteWrite(r));
}

TEST(HostAllowed, NamesWithOrWithoutPortInAnyCase) {
  const std::vector<std::string> allowed = {"ledvar.example", "10.0.0.5:8080", "[::1]"};
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"ledvar.example", true},
      {"LEDVAR.example:8080", true},
      {"10.0.0.5:8080", true},
      {"10.0.0.5:9090", false},
      {"10.0.0.5", false},
      {"[::1]:8080", true},
      {"evil.example", false},
      {"ledvar.example.evil", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(HostAllowed(tc.host, allowed), tc.allowed) << tc.host;
  EXPECT_TRUE(HostAllowed("anything", {}));
}

}  // namespace
}  // namespace ledvar::access
