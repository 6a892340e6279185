// Writes a browser makes on behalf of another site are refused; what a browser does not mark
// (curl, an ERP, every other caller) is served as before. And with a list of allowed hosts,
// a request for any other host is refused, as after a DNS rebinding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Ledvar;
using e2e::Response;

const std::string kRefused = "{\"error\":\"cross-origin request refused\"}\n";

std::string DepartmentCount(const Ledvar& app) {
  return app.Store()->Query("SELECT count(*) FROM departments")[0][0];
}

TEST(CrossSite, WritesMarkedAsFromAnotherSiteChangeNothing) {
  Ledvar app;
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(app.Port());
  const std::string dept = R"({"code":"XS1","name":"Cross"})";
  const std::string before = DepartmentCount(app);
  struct Case {
    const char* name;
    std::string method, target, body;
    std::vector<std::string> headers;
  } refused[] = {
      {"fetch from another site",
       "POST",
       "/api/v1/departments",
       dept,
       {"Content-Type: application/json", "Sec-Fetch-Site: cross-site"}},
      {"a text/plain form from another site",
       "POST",
       "/api/v1/departments",
       dept,
       {"Content-Type: text/plain", "Origin: http://evil.example"}},
      {"a sibling subdomain", "DELETE", "/api/v1/departments/1", "", {"Sec-Fetch-Site: same-site"}},
      {"an opaque origin", "PUT", "/api/v1/budgets/1", "{}", {"Origin: null"}},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    const Response r = app.Connect().Request(tc.method, tc.target, tc.body, tc.headers);
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, kRefused);
  }
  EXPECT_EQ(DepartmentCount(app), before);

  // The same write from the server's own page, from a caller that is no browser, and a
  // read from anywhere.
  EXPECT_EQ(app.Connect()
                .Request("POST", "/api/v1/departments", dept,
                         {"Content-Type: application/json", "Sec-Fetch-Site: same-origin", own})
                .status,
            201);
  EXPECT_EQ(app.Connect()
                .Request("POST", "/api/v1/departments", dept, {"Content-Type: application/json"})
                .status,
            201);
  EXPECT_EQ(app.Connect()
                .Request("GET", "/api/v1/departments", "", {"Sec-Fetch-Site: cross-site"})
                .status,
            200);
}

TEST(CrossSite, AllowedHostsRefuseEveryOtherHostWith421) {
  Ledvar app(Ledvar::Options{.env = {{"LEDVAR_ALLOWED_HOSTS", "ledvar.example,127.0.0.1"}}});
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"ledvar.example", 200},
      {"LEDVAR.example:" + std::to_string(app.Port()), 200},
      {"127.0.0.1:" + std::to_string(app.Port()), 200},
      {"rebound.evil.example", 421},
      {"localhost", 421},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    const Response r = app.Connect().RoundTrip(
        "GET /api/v1/departments HTTP/1.1\r\nHost: " + tc.host + "\r\n\r\n");
    EXPECT_EQ(r.status, tc.status) << r.raw;
    if (tc.status == 421) {
      EXPECT_EQ(r.body, "{\"error\":\"misdirected request\"}\n");
    }
  }
}

}  // namespace
