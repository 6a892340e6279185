// The store on a failing disk: a failed transaction gives back its write turn and its lock,
// and a connection that could not be opened is not counted, so that the pool goes on
// serving as soon as the fault clears.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/sqlite/sqlite_db.h"
#include "fault_vfs.h"

namespace ledvar::faults {
namespace {

using database::DB;
using database::SqliteDB;

class StoreFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(RegisterFaultVfs(), SQLITE_OK); }

  void SetUp() override {
    char tmpl[] = "/tmp/ledvar-store-faults-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = SqliteDB::Connect(ctx_, Path());
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t(n INTEGER)"));
  }
  void TearDown() override {
    InjectFault(Fault::kNone, 0);
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string Path() const { return dir_ + "/t.db"; }

  int64_t Count() {
    int64_t n = -1;
    auto st = db_->QueryRow(ctx_, "SELECT count(*) FROM t", {}, n);
    EXPECT_TRUE(st) << st.error().message;
    return n;
  }

  // A write from a connection outside the pool: every pooled connection's cache is stale
  // after it, so their next reads go to the disk.
  void WriteBeside(int n) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Path().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    const std::string sql = "INSERT INTO t VALUES (" + std::to_string(n) + ")";
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
  }

  const Context ctx_ = Context::Background();
  std::string dir_;
  std::unique_ptr<SqliteDB> db_;
};

TEST_F(StoreFaultsTest, AFailedWriteTransactionLeavesNothingAndTheNextOneCommits) {
  struct Case {
    Fault fault;
    const char* text;
  };
  const Case cases[] = {
      {Fault::kWriteIo, "disk I/O error (778)"},
      {Fault::kSyncIo, "disk I/O error (1034)"},
      {Fault::kFull, "database or disk is full (13)"},
  };
  int64_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The fault comes after the inserts, so that it is the COMMIT that fails.
    auto failed = db_->WriteTransaction(ctx_, [&]() -> Status {
      for (int i = 0; i < 2; ++i) {
        if (auto r = db_->Exec(ctx_, "INSERT INTO t VALUES (1)"); !r)
          return std::unexpected(r.error());
      }
      InjectFault(c.fault, 100);
      return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.text);
    EXPECT_TRUE(failed.error().IsIOError());
    EXPECT_EQ(Count(), rows);
    InjectFault(Fault::kNone, 0);

    // No lock is left behind: another process's writer gets the file at once.
    WriteBeside(2);
    auto next = db_->WriteTransaction(ctx_, [&]() -> Status {
      auto r = db_->Exec(ctx_, "INSERT INTO t VALUES (3)");
      if (!r) return std::unexpected(r.error());
      return {};
    });
    EXPECT_TRUE(next) << next.error().message;
    rows += 2;
    EXPECT_EQ(Count(), rows);
  }
}

TEST_F(StoreFaultsTest, AConnectionThatCannotBeOpenedIsNotKeptNorCounted) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t VALUES (1), (2)"));
  // The cursor keeps the pool's one connection, so the next query needs a new one.
  auto rows = db_->Query(ctx_, "SELECT n FROM t");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  ASSERT_EQ(db_->OpenConnections(), 1u);
  InjectFault(Fault::kReadIo, 100);
  int64_t n = 0;
  auto failed = db_->QueryRow(ctx_, "SELECT count(*) FROM t", {}, n);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.ends_with("disk I/O error (266)")) << failed.error().message;
  EXPECT_EQ(db_->OpenConnections(), 1u);
  InjectFault(Fault::kNone, 0);
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(db_->OpenConnections(), 2u);
  rows->Close();
}

}  // namespace
}  // namespace ledvar::faults
