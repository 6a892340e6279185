/*
 * Tests the bearer parsing and the route rules as plain functions, then the whole check through a
 * fixture. Check() builds a request, passes it to Admit() and folds the outcome into one number.
 * It leaves the response writer in w_, so a test can go on to look at the headers and body of the
 * latest reply.
 */
#include "access/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledvar::access {
namespace {

TEST(BearerKey, TakesOnlyTheBearerForm) {
  // Each pair is a header value and the key expected from it, with an empty key meaning refused.
  // "BEARER  abc" has two spaces, since a run of them is skipped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer abc", "abc"},  {"bearer abc", "abc"},
      {"BEARER  abc", "abc"}, {"Bearer a-b.c_d~e+f/g==", "a-b.c_d~e+f/g=="},
      {"Bearer", ""},         {"Bearer ", ""},
      {"Bearerabc", ""},      {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", ""},
      {"Bearer abc def", ""}, {"Bearer a=b", ""},
      {"Bearer ==", ""},      {"Bearer abc,", ""},
      {"Bearer\tabc", ""},    {"", ""},
  };
  for (const auto& [value, key] : cases) EXPECT_EQ(BearerKey(value), key) << value;
}

TEST(NeedsKey, EveryDataRouteButTheHealthCheck) {
  for (const char* p :
       {"GET /api/v1/departments", "POST /api/v1/budgets", "DELETE /api/v1/budgets/{id}",
        "GET /api/v1/variance/alerts", "GET /api/v1/export/budgets.csv", "GET /metrics",
        "GET /api/v2/departments/{code}", "PATCH /api/v2/budgets/{id}",
        "GET /api/v2/reports/variance"})
    EXPECT_TRUE(NeedsKey(p)) << p;
  for (const char* p : {"GET /api/v1/health", "GET /ui/", "GET /ui/app.js", "GET /"})
    EXPECT_FALSE(NeedsKey(p)) << p;
}

// The guard over a read key and a write key.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest()
      : guard_(Keys("reader read " + Hex(Sha256("r-key")) + "\nwriter write " +
                    Hex(Sha256("w-key")) + "\n")) {}

  // A function that returns a value can't use ASSERT_TRUE, so a bad text is reported and an empty
  // set stands in for it.
  static KeySet Keys(const std::string& text) {
    auto set = KeySet::Parse(text);
    EXPECT_TRUE(set);
    return set ? *set : KeySet{};
  }

  // The guard's verdict on METHOD of `pattern` with these Authorization values: 0 when it
  // lets the request on, else the status it wrote.
  int Check(const std::string& method, std::string_view pattern,
            const std::vector<std::string>& authorization) {
    http::Request r;
    r.method = method;
    // Each value becomes a field of its own, so two values give the request two Authorization
    // fields and an empty list gives none.
    for (const auto& a : authorization) r.headers.Add("Authorization", a);
    // A fresh writer keeps the status of an earlier call from being read as this one's.
    w_ = http::ResponseWriter{};
    return guard_.Admit(w_, r, pattern) ? 0 : w_.Status();
  }

  Guard guard_;
  http::ResponseWriter w_;
};

TEST_F(GuardTest, ReadKeysReadAndWriteKeysDoEverything) {
  struct Case {
    std::string method;
    std::string key;
    int want;
  };
  // The pattern stays a POST route throughout while the method varies, which shows that the role
  // is held against the request's method.
  const std::vector<Case> cases = {
      {"GET", "r-key", 0},   {"HEAD", "r-key", 0},     {"POST", "r-key", 403},
      {"PUT", "r-key", 403}, {"DELETE", "r-key", 403}, {"get", "r-key", 403},
      {"GET", "w-key", 0},   {"POST", "w-key", 0},     {"DELETE", "w-key", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Check(c.method, "POST /api/v1/budgets", {"Bearer " + c.key}), c.want)
        << c.method << " " << c.key;
  // The loop ended on an admitted request, so this call puts a 403 back into w_ for the two checks
  // below.
  EXPECT_EQ(Check("POST", "POST /api/v1/budgets", {"Bearer r-key"}), 403);
  EXPECT_EQ(w_.Headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w_.Body(), "{\"error\":\"forbidden: read-only key\"}\n");
}

TEST_F(GuardTest, RefusesWhatIsNotExactlyOneListedKey) {
  // "w-kez" is one letter off a listed key. The same key sent twice is refused as well, because
  // fields are counted, not compared.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"Basic dXNlcjpwYXNz"},
      {"Bearer"},
      {"Bearer "},
      {"Bearer unknown"},
      {"Bearer w-kez"},
      {"Bearer w-key", "Bearer w-key"},
      {"Bearer w-key", "Bearer r-key"},
  };
  for (const auto& authorization : cases) {
    SCOPED_TRACE(authorization.empty() ? "(none)" : authorization[0]);
    EXPECT_EQ(Check("GET", "GET /api/v1/departments", authorization), 401);
    EXPECT_EQ(w_.Headers().Get("WWW-Authenticate"), "Bearer realm=\"ledvar\"");
    EXPECT_EQ(w_.Headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w_.Body(), "{\"error\":\"unauthorized\"}\n");
  }
}

TEST_F(GuardTest, RoutesThatHoldNoDataNeedNoKey) {
  EXPECT_EQ(Check("GET", "GET /api/v1/health", {}), 0);
  // On an open route Admit() returns before it looks at the key, so even an unlisted one does no
  // harm.
  EXPECT_EQ(Check("HEAD", "GET /api/v1/health", {"Bearer nonsense"}), 0);
  EXPECT_EQ(Check("GET", "GET /ui/", {}), 0);
}

TEST_F(GuardTest, ReplacedKeysCountFromTheNextRequest) {
  EXPECT_EQ(Check("POST", "POST /api/v1/budgets", {"Bearer w-key"}), 0);
  guard_.Replace(Keys("other write " + Hex(Sha256("o-key"))));
  // The new set takes the place of the old one and is not merged with it: the former key is now
  // unknown, hence 401 and not 403.
  EXPECT_EQ(Check("POST", "POST /api/v1/budgets", {"Bearer w-key"}), 401);
  EXPECT_EQ(Check("POST", "POST /api/v1/budgets", {"Bearer o-key"}), 0);
}

}  // namespace
}  // namespace ledvar::access
