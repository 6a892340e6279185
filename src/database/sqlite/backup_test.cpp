/*
 * Runs BackUp on database files in a temporary directory, once while a second connection keeps
 * inserting and once towards a path that cannot be opened. The helpers reopen a file by path on a
 * fresh connection for each query, so the checks see what the file holds, not the state of the
 * connection that was backed up.
 */
#include "database/sqlite/backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "database/sqlite/test_db.h"

namespace ledvar::database {
namespace {

using testing::RawConn;
using testing::TempDir;

// Gives -1 when the query yields no row, a failed prepare included, so a missing table is not
// mistaken for an empty one.
int64_t CountRows(const std::string& path) {
  RawConn conn(path);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn.Get(), "SELECT count(*) FROM t", -1, &stmt, nullptr);
  int64_t n = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return n;
}

// First column of the first row, or an empty string without a row. The text is copied before the
// finalize, which frees SQLite's buffer.
std::string QueryText(const std::string& path, const std::string& sql) {
  RawConn conn(path);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn.Get(), sql.c_str(), -1, &stmt, nullptr);
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return out;
}

// A copy taken while another connection keeps writing holds every row written before it
// began, is whole on its own (no -wal beside it), and passes the integrity check.
TEST(BackUpTest, CopiesALiveDatabaseWhileWritesGoOn) {
  TempDir dir;
  const std::string live = dir.File("live.db");
  const std::string copy = dir.File("copy.db");
  auto db = testing::MustConnect(live);
  ASSERT_TRUE(db);
  const Context bg = Context::Background();
  ASSERT_TRUE(db->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(db->Exec(bg, "INSERT INTO t (v) VALUES ('before')"));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    RawConn w(live);
    w.Exec("PRAGMA busy_timeout = 5000");
    while (!stop) w.Exec("INSERT INTO t (v) VALUES ('during')");
  });
  auto written = BackUp(bg, *db, copy);
  // Stop and join come before any ASSERT: a failed one returns from the test, and destroying a
  // joinable std::thread terminates the process.
  stop = true;
  writer.join();

  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, static_cast<int64_t>(std::filesystem::file_size(copy)));
  EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));
  EXPECT_EQ(QueryText(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(copy, "SELECT count(*) FROM t WHERE v = 'before'"), "500");
  // The writer has been joined, so the live count is final; 'during' rows committed after the
  // copy's snapshot make it larger.
  EXPECT_LE(CountRows(copy), CountRows(live));
  EXPECT_EQ(QueryText(copy, "PRAGMA journal_mode"), "delete");
}

// A copy that cannot be written leaves nothing behind and replaces nothing.
TEST(BackUpTest, AFailedCopyLeavesNoFile) {
  TempDir dir;
  auto db = testing::MustConnect(dir.File("live.db"));
  ASSERT_TRUE(db);
  const std::string dest = dir.File("missing-dir/copy.db");
  auto written = BackUp(Context::Background(), *db, dest);
  ASSERT_FALSE(written);
  // rfind from position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(written.error().message.rfind("write copy: unable to open database file", 0), 0u)
      << written.error().message;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("")))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
}

}  // namespace
}  // namespace ledvar::database
