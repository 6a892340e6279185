// API keys as a client and an operator meet them: every route's answer without, with a wrong
// and with each role's key; what a refused request leaves alone; the keys file at start and
// at SIGHUP; and `ledvar keys new`.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "harness.h"

namespace e2e {
namespace {

constexpr std::string_view kUnauthorized = "{\"error\":\"unauthorized\"}\n";
constexpr std::string_view kForbidden = "{\"error\":\"forbidden: read-only key\"}\n";

struct NewKey {
  std::string key;
  std::string line;  // for the keys file, with its newline
};

// `ledvar keys new NAME ROLE`: the key, then the file's line.
NewKey MakeKey(const std::string& name, const std::string& role) {
  auto r = RunTool(Binary() + " keys new " + name + " " + role + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  const size_t nl = r.out.find('\n');
  return {r.out.substr(0, nl), r.out.substr(nl + 1)};
}

// A directory of the test's own for the keys file, which must exist before the service starts.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "ledvar-keys.XXXXXX").string();
    path_ = ::mkdtemp(t.data()) != nullptr ? t : "";
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every route, with a request that changes the store when a write key sends it.
struct RouteCase {
  std::string method, target, body;
};
const std::vector<RouteCase> kRoutes = {
    {"POST", "/api/v1/departments", R"({"code":"KEYS","name":"Keys"})"},
    {"GET", "/api/v1/departments", ""},
    {"HEAD", "/api/v1/departments", ""},
    {"DELETE", "/api/v1/departments/5", ""},
    {"POST", "/api/v1/gl-accounts", R"({"code":"7999","description":"Keys","type":"expense"})"},
    {"GET", "/api/v1/gl-accounts", ""},
    {"DELETE", "/api/v1/gl-accounts/1", ""},
    {"POST", "/api/v1/budgets",
     R"({"fiscal_year":2030,"fiscal_period":1,"department_id":1,"gl_account_id":1,"amount":5})"},
    {"PUT", "/api/v1/budgets/1", R"({"amount":6})"},
    {"DELETE", "/api/v1/budgets/1", ""},
    {"POST", "/api/v1/actuals/ingest",
     R"({"fiscal_year":2030,"fiscal_period":1,"dept_code":"ENG","gl_code":"6100","amount":1,"currency":"USD","source":"t"})"},
    {"GET", "/api/v1/variance?year=2030&period=1", ""},
    {"HEAD", "/api/v1/variance?year=2030&period=1", ""},
    {"GET", "/api/v1/variance/alerts?year=2030&period=1", ""},
    {"GET", "/api/v1/variance/range?year=2030&from=1&to=3", ""},
    {"GET", "/api/v1/variance/range/alerts?year=2030&from=1&to=3", ""},
    {"GET", "/api/v1/variance.csv?year=2030&period=1", ""},
    {"GET", "/api/v1/variance/alerts.csv?year=2030&period=1", ""},
    {"GET", "/api/v1/variance/range.csv?year=2030&from=1&to=3", ""},
    {"GET", "/api/v1/variance/range/alerts.csv?year=2030&from=1&to=3", ""},
    {"GET", "/metrics", ""},
    {"GET", "/api/v2/departments", ""},
    {"POST", "/api/v2/departments", R"({"code":"KEYS2","name":"Keys"})"},
    {"PATCH", "/api/v2/departments/ENG", R"({"name":"Engineering"})"},
    {"DELETE", "/api/v2/gl-accounts/6600", ""},
    {"GET", "/api/v2/budgets/1", ""},
    {"PUT", "/api/v2/budgets/1", R"({"amount":6})"},
    {"POST", "/api/v2/actuals",
     R"({"fiscal_year":2030,"fiscal_period":1,"dept_code":"ENG","gl_code":"6100","amount":1})"},
    {"POST", "/api/v2/budgets/import", "[]"},
    {"GET", "/api/v2/actuals.csv", ""},
    {"GET", "/api/v2/reports/variance?year=2030", ""},
};

bool Reads(const RouteCase& c) {
  return c.method == "GET" || c.method == "HEAD";
}

// A service with keys on: a write key and a read key in the file.
class Keys : public ::testing::Test {
 protected:
  Keys()
      : writer_(MakeKey("writer", "write")),
        reader_(MakeKey("reader", "read")),
        file_(dir_.File("keys")) {
    WriteTextFile(file_, "# test keys\n" + writer_.line + reader_.line);
    app_ = std::make_unique<Ledvar>(Ledvar::Options{.env = {{"LEDVAR_KEYS_FILE", file_}}});
  }

  Response Send(const RouteCase& c, const std::vector<std::string>& headers) {
    auto h = headers;
    if (!c.body.empty()) h.emplace_back("Content-Type: application/json");
    return app_->Connect().Request(c.method, c.target, c.body, h);
  }

  // Every table of the store, row by row.
  std::string Store() {
    const auto db = app_->Store();
    std::string out;
    for (const char* t : {"departments", "gl_accounts", "budgets", "actuals"}) {
      out.append(t).append(":");
      for (const auto& row : db->Query(std::string("SELECT * FROM ") + t + " ORDER BY id"))
        for (const auto& v : row) out.append(v).append("|");
      out.append("\n");
    }
    return out;
  }

  // Sends SIGHUP and waits for the reload's log line.
  void Reload(std::string_view msg) {
    const size_t before = app_->LogLines().size();
    app_->Signal(SIGHUP);
    for (int i = 0; i < 200 && app_->LogLines().size() == before; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GT(app_->LogLines().size(), before);
    EXPECT_EQ(app_->LogLines().back().Msg(), msg) << app_->Out();
  }

  TempDir dir_;
  NewKey writer_, reader_;
  std::string file_;
  std::unique_ptr<Ledvar> app_;
};

TEST_F(Keys, EveryRouteRefusesWhatIsNotAListedKeyAndLeavesTheStoreAlone) {
  std::string changed = writer_.key;
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
      {"no header", {}},
      {"another scheme", {"Authorization: Basic d3JpdGVyOnNlY3JldA=="}},
      {"Bearer without a key", {"Authorization: Bearer"}},
      {"Bearer and a blank", {"Authorization: Bearer "}},
      {"two headers",
       {"Authorization: Bearer " + writer_.key, "Authorization: Bearer " + writer_.key}},
      {"unknown key", {"Authorization: Bearer ledvar_unknownunknownunknownunknownunknown12"}},
      {"a byte changed", {"Authorization: Bearer " + changed}},
      {"the file's hash as the key", {"Authorization: Bearer " + writer_.line.substr(13, 64)}},
  };
  const std::string before = Store();
  for (const auto& route : kRoutes) {
    for (const auto& [what, headers] : refused) {
      SCOPED_TRACE(route.method + " " + route.target + ": " + what);
      const Response r = Send(route, headers);
      EXPECT_EQ(r.status, 401) << r.raw;
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer realm=\"ledvar\"");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, route.method == "HEAD" ? "" : kUnauthorized);
    }
    if (!Reads(route)) {
      SCOPED_TRACE(route.method + " " + route.target + ": read key");
      const Response r = Send(route, {"Authorization: Bearer " + reader_.key});
      EXPECT_EQ(r.status, 403) << r.raw;
      EXPECT_EQ(r.body, kForbidden);
      EXPECT_FALSE(r.Has("WWW-Authenticate"));
    }
  }
  EXPECT_EQ(Store(), before);
  // Keys never reach the log or the diagnostics.
  for (const std::string& out : {app_->Out(), app_->Err()}) {
    EXPECT_EQ(out.find(writer_.key), std::string::npos);
    EXPECT_EQ(out.find(reader_.key), std::string::npos);
  }
}

TEST_F(Keys, ListedKeysReachTheHandlersByRole) {
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.method + " " + route.target);
    const Response w = Send(route, {"Authorization: Bearer " + writer_.key});
    EXPECT_NE(w.status, 401);
    EXPECT_NE(w.status, 403);
    EXPECT_GT(w.status, 0) << w.error;
    if (Reads(route)) {
      // The scheme's name in any case, as the standard has it.
      const Response r = Send(route, {"authorization: bearer " + reader_.key});
      EXPECT_EQ(r.status, w.status) << r.raw;
    }
  }
  EXPECT_NE(Store().find("KEYS"), std::string::npos);
}

// What holds no data, and what no route takes, answers as without keys.
TEST_F(Keys, HealthRoutingRepliesAndStaticFilesNeedNoKey) {
  EXPECT_EQ(app_->Get("/api/v1/health").status, 200);
  EXPECT_EQ(app_->Head("/api/v1/health").status, 200);
  EXPECT_EQ(app_->Get("/api/v1/nothing").status, 404);
  EXPECT_EQ(app_->Get("/metrics/x").status, 404);
  const Response moved = app_->Get("/api/v1//departments");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/api/v1/departments");
  EXPECT_EQ(app_->Post("/api/v1/health", "").status, 405);
  EXPECT_EQ(app_->Connect().Request("PATCH", "/api/v1/budgets/1").status, 405);
  EXPECT_EQ(app_->Get("/ui/").status, 200);
}

// The refusal goes out on the header alone: neither a 1 MiB body nor 100-continue is waited
// for, and the connection then closes, since the rest of the body is not read.
TEST_F(Keys, ARefusedRequestDoesNotWaitForItsBody) {
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    Connection c = app_->Connect();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send("POST /api/v1/budgets HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n" +
                       expect + "Authorization: Bearer " + reader_.key + "\r\n\r\n{\"fiscal"));
    const Response r = c.Read(false, 3s);
    EXPECT_EQ(r.status, 403) << r.raw << r.error;
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // A refused request without a body keeps its connection.
  Connection c = app_->Connect();
  EXPECT_EQ(c.Get("/api/v1/departments").status, 401);
  EXPECT_EQ(
      c.Request("GET", "/api/v1/departments", "", {"Authorization: Bearer " + reader_.key}).status,
      200);
}

TEST_F(Keys, SighupAddsAndRemovesKeysFromTheNextRequest) {
  const NewKey late = MakeKey("late", "write");
  const RouteCase list{"GET", "/api/v1/departments", ""};
  Connection kept = app_->Connect();  // a kept-alive connection sees the change as well
  EXPECT_EQ(kept.Request("GET", list.target, "", {"Authorization: Bearer " + late.key}).status,
            401);

  WriteTextFile(file_, late.line + reader_.line);
  Reload("keys reloaded");
  EXPECT_EQ(app_->LogLines().back().Get("keys"), "2");
  EXPECT_EQ(kept.Request("GET", list.target, "", {"Authorization: Bearer " + late.key}).status,
            200);
  EXPECT_EQ(Send(list, {"Authorization: Bearer " + writer_.key}).status, 401);

  // A file that does not parse leaves the keys as they were, with one line saying why.
  WriteTextFile(file_, "late write not-a-hash\n");
  Reload("failed to reload keys");
  const LogLine failed = app_->LogLines().back();
  EXPECT_EQ(failed.Level(), "ERROR");
  EXPECT_EQ(failed.Get("error"), file_ + ": line 1: SHA256 must be 64 hex digits");
  EXPECT_EQ(Send(list, {"Authorization: Bearer " + late.key}).status, 200);
  std::filesystem::remove(file_);
  Reload("failed to reload keys");
  EXPECT_EQ(Send(list, {"Authorization: Bearer " + reader_.key}).status, 200);
  EXPECT_TRUE(app_->Running());
}

TEST(KeysFile, AFileThatCannotBeLoadedStopsTheStart) {
  TempDir dir;
  WriteTextFile(dir.File("bad"), "alice write 1234\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.File("missing"), "open " + dir.File("missing") + ": No such file or directory"},
      {dir.File("bad"), dir.File("bad") + ": line 1: SHA256 must be 64 hex digits"},
  };
  for (const auto& [file, error] : cases) {
    SCOPED_TRACE(file);
    Ledvar app({.env = {{"LEDVAR_KEYS_FILE", file}}, .wait_listening = false});
    EXPECT_EQ(app.WaitExit(), 1);
    const auto lines = app.LogLines();
    ASSERT_EQ(lines.size(), 1u) << app.Out();
    EXPECT_EQ(lines[0].Level(), "ERROR");
    EXPECT_EQ(lines[0].Msg(), "failed to load keys");
    EXPECT_EQ(lines[0].Get("error"), error);
    EXPECT_FALSE(app.Database()->Created());
  }
}

TEST(KeysFile, WithoutSettingsSighupChangesNothing) {
  Ledvar app;
  app.Signal(SIGHUP);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app.Running());
  EXPECT_EQ(app.Get("/api/v1/departments").status, 200);
  EXPECT_EQ(app.LogLines().size(), 1u) << app.Out();
  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(), 0);
}

TEST(KeysNew, PrintsAKeyAndItsLineAndRefusesBadArguments) {
  const NewKey a = MakeKey("alice", "write");
  const NewKey b = MakeKey("alice", "write");
  EXPECT_EQ(a.key.substr(0, 7), "ledvar_");
  EXPECT_GE(a.key.size(), 7u + 43u);
  EXPECT_NE(a.key, b.key);
  EXPECT_EQ(a.line.substr(0, 12), "alice write ");
  EXPECT_EQ(a.line.size(), 12u + 64u + 1u);
  EXPECT_EQ(a.line.find(a.key), std::string::npos);
  for (const char* args : {"keys", "keys new", "keys new alice", "keys new alice owner",
                           "keys new 'a b' read", "keys old alice read"}) {
    SCOPED_TRACE(args);
    const auto r = RunTool(Binary() + " " + args + " 2>/dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace e2e
