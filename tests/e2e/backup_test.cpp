// `ledvar backup DEST`: a consistent copy of the live database while the server runs and
// writes go on; the copy restores by starting a server on it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

TEST(BackUp, ACopyUnderWriteLoadHoldsEveryWriteAcknowledgedBeforeIt) {
  if (OnPostgres()) GTEST_SKIP() << "ledvar backup copies the SQLite file";
  Ledvar app;
  const std::string copy = app.Dir() + "/copy.db";

  std::atomic<bool> backup_began{false}, stop{false};
  std::mutex mu;
  std::set<std::string> acknowledged_before;
  int acknowledged_after = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      Connection c = app.Connect();
      for (int n = 0; !stop; ++n) {
        // Appended: a literal + a temporary std::string draws a false -Wrestrict from g++ 12.
        const std::string code =
            std::string("B").append(std::to_string(w)).append("-").append(std::to_string(n));
        const Response r = c.Post("/api/v1/departments",
                                  R"({"code":")" + code + R"(","name":"n","cost_center":"c"})");
        // Acknowledged before the backup began: the reply was in before it was started.
        const bool before = !backup_began;
        if (r.status != 201) continue;
        std::lock_guard lock(mu);
        if (before) {
          acknowledged_before.insert(code);
        } else {
          ++acknowledged_after;
        }
      }
    });
  }
  // Counts under the lock, waited for rather than slept for: a sanitizer build on a busy
  // machine is slow.
  const auto wait_until = [&](auto done) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 20s) {
      {
        std::lock_guard lock(mu);
        if (done()) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  wait_until([&] { return acknowledged_before.size() >= 50; });
  backup_began = true;
  const CommandResult run = RunLedvarCommand({"backup", copy}, {{"DB_PATH", app.DbFile()}});
  wait_until([&] { return acknowledged_after > 0; });
  stop = true;
  for (auto& t : writers) t.join();

  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("backup: wrote " + copy + " (", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(" bytes), a copy of " + app.DbFile() + "\n"), std::string::npos)
      << run.out;
  ASSERT_GT(acknowledged_before.size(), 0u);
  EXPECT_GT(acknowledged_after, 0) << "the server took no write once the copy began";
  for (const auto& entry : std::filesystem::directory_iterator(app.Dir()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);

  std::set<std::string> in_copy;
  {
    Sqlite db(copy);
    EXPECT_EQ(db.Query("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    for (const auto& row : db.Query("SELECT code FROM departments")) in_copy.insert(row[0]);
  }
  for (const auto& code : acknowledged_before) EXPECT_TRUE(in_copy.count(code)) << code;

  // Restoring is starting a server on the copy.
  Ledvar restored(Ledvar::Options{{{"DB_PATH", copy}}});
  const Response listed = restored.Get("/api/v1/departments");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"code\":\"" + *acknowledged_before.begin() + "\""),
            std::string::npos);
}

TEST(BackUp, CommandLineAndFailures) {
  if (OnPostgres()) GTEST_SKIP() << "ledvar backup copies the SQLite file";
  Ledvar app;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string db_path;  // empty: the running server's
    int status;
    std::string err_start;
    std::string database_url = {};  // set: the store is PostgreSQL's, not a file
  };
  const std::vector<Case> cases = {
      {"no destination", {"backup"}, "", 2, "usage: ledvar"},
      {"two destinations", {"backup", "a.db", "b.db"}, "", 2, "usage: ledvar"},
      {"unknown command", {"frobnicate"}, "", 2, "usage: ledvar"},
      {"no database",
       {"backup", app.Dir() + "/c.db"},
       app.Dir() + "/none.db",
       1,
       "backup: no database file at " + app.Dir() + "/none.db\n"},
      {"destination cannot be written",
       {"backup", app.Dir() + "/no/such/dir/c.db"},
       "",
       1,
       "backup: write copy: unable to open database file"},
      {"a PostgreSQL store",
       {"backup", app.Dir() + "/c.db"},
       "",
       1,
       "backup: DATABASE_URL is set: back up PostgreSQL with its own tools (pg_dump, "
       "pg_basebackup)\n",
       "postgresql:///ledvar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> env = {
        {"DB_PATH", c.db_path.empty() ? app.DbFile() : c.db_path}};
    if (!c.database_url.empty()) env.emplace_back("DATABASE_URL", c.database_url);
    const CommandResult run = RunLedvarCommand(c.args, env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(app.Dir() + "/none.db"));
  EXPECT_FALSE(std::filesystem::exists(app.Dir() + "/c.db"));
}

}  // namespace
}  // namespace e2e
