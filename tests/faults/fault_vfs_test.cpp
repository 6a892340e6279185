// The fault VFS keeps the promises the power-cut and disk-fault tests rest on: what was
// synced survives a cut and what was not is gone; a torn cut still leaves a database that
// SQLite opens whole; faults fail with the default VFS's codes and end when cleared.
#include "fault_vfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace ledvar::faults {
namespace {

class FaultVfsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(RegisterFaultVfs(), SQLITE_OK); }

  void SetUp() override {
    char tmpl[] = "/tmp/ledvar-vfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    InjectFault(Fault::kNone, 0);
    std::filesystem::remove_all(dir_);
  }

  // A connection in the server's journal mode, through the fault VFS (the default now).
  sqlite3* Open(const char* synchronous = "FULL") {
    sqlite3* db = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(Path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    sqlite3_extended_result_codes(db, 1);
    EXPECT_EQ(Exec(db, "PRAGMA journal_mode=WAL"), "");
    EXPECT_EQ(Exec(db, std::string("PRAGMA synchronous=") + synchronous), "");
    return db;
  }

  static std::string Exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    std::string out = rc == SQLITE_OK ? ""
                                      : std::string(msg ? msg : "") + " (" +
                                            std::to_string(sqlite3_extended_errcode(db)) + ")";
    sqlite3_free(msg);
    return out;
  }

  static std::string One(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      out = t != nullptr ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string Path() const { return dir_ + "/t.db"; }

  std::string dir_;
};

// In a child process: the schema and `synced` rows, committed durably; then `unsynced` more
// that never are, committed with synchronous=OFF or, with `tear`, left in a transaction
// whose pages spill into the log; then the power is cut.
void WriteThenCut(const std::string& path, int synced, int unsynced, bool tear, uint32_t seed) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(n INTEGER, pad TEXT)", nullptr, nullptr,
               nullptr);
  const std::string insert = "INSERT INTO t VALUES (1, printf('%.3000c', 'x'))";
  for (int i = 0; i < synced; ++i) sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
  // A torn write of a committed page is what synchronous=OFF risks, not what it tests.
  sqlite3_exec(db, tear ? "PRAGMA cache_size=10; BEGIN" : "PRAGMA synchronous=OFF", nullptr,
               nullptr, nullptr);
  for (int i = 0; i < unsynced; ++i) sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
  CutPower(tear, seed);
}

TEST_F(FaultVfsTest, PowerCutKeepsWhatWasSyncedAndLosesTheRest) {
  // Enough rows that the log passes its checkpoint size in both parts.
  EXPECT_EXIT(WriteThenCut(Path(), 1500, 1500, /*tear=*/false, 0),
              ::testing::KilledBySignal(SIGKILL), "");
  sqlite3* db = Open();
  EXPECT_EQ(One(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(One(db, "SELECT count(*) FROM t"), "1500");
  sqlite3_close(db);
}

TEST_F(FaultVfsTest, TornPowerCutsLeaveAWholeDatabase) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    const int synced = 700 + 97 * static_cast<int>(seed);
    EXPECT_EXIT(WriteThenCut(Path(), synced, 900, /*tear=*/true, seed),
                ::testing::KilledBySignal(SIGKILL), "");
    sqlite3* db = Open();
    EXPECT_EQ(One(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(One(db, "SELECT count(*) FROM t"), std::to_string(synced));
    sqlite3_close(db);
  }
}

TEST_F(FaultVfsTest, FaultsFailWithTheDiskCodesUntilCleared) {
  struct Case {
    Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {Fault::kWriteIo, "disk I/O error (778)"},
      {Fault::kSyncIo, "disk I/O error (1034)"},
      {Fault::kFull, "database or disk is full (13)"},
  };
  sqlite3* db = Open();
  ASSERT_EQ(Exec(db, "CREATE TABLE t(n INTEGER)"), "");
  int rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    InjectFault(c.fault, 100);
    EXPECT_EQ(Exec(db, "INSERT INTO t VALUES (1)"), c.error);
    EXPECT_EQ(One(db, "SELECT count(*) FROM t"), std::to_string(rows));
    InjectFault(Fault::kNone, 0);
    // The same connection writes again at once.
    EXPECT_EQ(Exec(db, "INSERT INTO t VALUES (1)"), "");
    EXPECT_EQ(One(db, "SELECT count(*) FROM t"), std::to_string(++rows));
  }

  // A read that must reach the disk: a fresh connection has nothing cached.
  sqlite3* other = Open();
  InjectFault(Fault::kReadIo, 100);
  EXPECT_EQ(Exec(other, "SELECT count(*) FROM t"), "disk I/O error (266)");
  InjectFault(Fault::kNone, 0);
  EXPECT_EQ(One(other, "SELECT count(*) FROM t"), std::to_string(rows));
  sqlite3_close(other);
  EXPECT_EQ(One(db, "PRAGMA integrity_check"), "ok");
  sqlite3_close(db);
}

}  // namespace
}  // namespace ledvar::faults
