#include "app.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/migrate.h"
#include "database/sqlite/test_db.h"

namespace ledvar {
namespace {

using database::testing::MustConnect;
using database::testing::TempDir;

// Members are destroyed in reverse order: the App before the database it refers to, and the
// database before the directory that holds its file.
class AppTest : public ::testing::Test {
 protected:
  AppTest() : db_(MustConnect(dir_.File("ledvar.db"))) {
    // GoogleTest's ASSERT macros cannot be used in a constructor, hence EXPECT.
    EXPECT_TRUE(database::Migrate(*db_));
    app_ = std::make_unique<App>(*db_);
  }

  // Splits the target at the first '?': "/api/v1/variance?year=2024&period=1" gives the path
  // "/api/v1/variance" and the query "year=2024&period=1". Without a '?', substr(0, npos) keeps
  // the whole target as the path.
  http::ResponseWriter Serve(const std::string& method, const std::string& target,
                             const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.target = target;
    r.version = 11;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.body = body;
    http::ResponseWriter w;
    app_->Routes().Serve(w, r);
    return w;
  }

  TempDir dir_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<App> app_;
};

// Every route reaches its own handler: each request gets a reply that only that handler gives.
TEST_F(AppTest, EachRouteReachesItsHandler) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* reply_begins;
  };
  const Case cases[] = {
      {"POST", "/api/v1/departments", "", 400, R"({"error":"invalid body: )"},
      {"GET", "/api/v1/departments", "", 200, "["},
      {"DELETE", "/api/v1/departments/x", "", 400, R"({"error":"invalid id"})"},
      {"POST", "/api/v1/gl-accounts", "", 400, R"({"error":"invalid body: )"},
      {"GET", "/api/v1/gl-accounts", "", 200, "["},
      {"DELETE", "/api/v1/gl-accounts/x", "", 400, R"({"error":"invalid id"})"},
      {"POST", "/api/v1/budgets", "", 400, R"({"error":"invalid request body"})"},
      {"PUT", "/api/v1/budgets/x", "", 400, R"({"error":"invalid id"})"},
      {"DELETE", "/api/v1/budgets/x", "", 400, R"({"error":"invalid id"})"},
      {"POST", "/api/v1/actuals/ingest", "", 400, R"({"error":"invalid request body"})"},
      {"GET", "/api/v1/variance?year=2024&period=1", "", 200,
       R"({"department":"","fiscal_year":2024,)"},
      {"GET", "/api/v1/variance/alerts?year=2024&period=1", "", 200, "null"},
      {"GET", "/api/v1/health", "", 200, R"({"status":"ok"})"},
      {"HEAD", "/api/v1/health", "", 200, R"({"status":"ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const http::ResponseWriter w = Serve(c.method, c.target, c.body);
    EXPECT_EQ(w.Status(), c.status);
    // Only the beginning is compared, as the rest may vary. A body shorter than the prefix is
    // simply unequal, since substr stops at its end.
    EXPECT_EQ(w.Body().substr(0, std::string(c.reply_begins).size()), c.reply_begins) << w.Body();
  }
}

// The table holds those routes and no other: a method a route lacks gets 405 with the ones
// it has, and a path next to a route's gets 404.
TEST_F(AppTest, NothingElseIsRouted) {
  http::ResponseWriter w = Serve("POST", "/api/v1/health");
  EXPECT_EQ(w.Status(), 405);
  // HEAD is listed although the table registers only GET for this path.
  EXPECT_EQ(w.Headers().Get("Allow"), "GET, HEAD");
  w = Serve("GET", "/api/v1/budgets/1");
  EXPECT_EQ(w.Status(), 405);
  // The methods come in alphabetical order, not in the order of registration, where PUT is first.
  EXPECT_EQ(w.Headers().Get("Allow"), "DELETE, PUT");
  EXPECT_EQ(Serve("GET", "/api/v1/budget").Status(), 404);
  EXPECT_EQ(Serve("GET", "/api/v1/health/x").Status(), 404);
}

// A balancer reads the health check: while reads wait too long for a thread, it says so.
TEST_F(AppTest, HealthSaysOverloadedWhileReadsWaitTooLong) {
  bool overloaded = true;
  AppOptions options;
  options.overloaded = [&overloaded] { return overloaded; };
  app_ = std::make_unique<App>(*db_, options);
  http::ResponseWriter w = Serve("GET", "/api/v1/health");
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "{\"error\":\"overloaded\"}\n");
  overloaded = false;
  EXPECT_EQ(Serve("GET", "/api/v1/health").Status(), 200);
}

}  // namespace
}  // namespace ledvar
