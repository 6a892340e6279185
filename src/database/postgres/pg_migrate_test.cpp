/*
 * Runs Migrate() against a real PostgreSQL cluster: on an empty database, again on one already
 * migrated, from several instances at once, and on one with a newer version than the build knows.
 * The changes go through PostgresDB or the cluster helper, and the outcome is read back with plain
 * SQL through the helper, where each value arrives as text. The tests lean on the seed rows and
 * their ids, so a change to the seed or to a constraint has to be matched here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "database/migrate.h"
#include "database/postgres/postgres_db.h"
#include "support/pg_cluster.h"

namespace ledvar::database {
namespace {

// Each test on a database of its own in the test process's cluster.
class PostgresMigrateTest : public ::testing::Test {
 protected:
  // The database name goes into CREATE DATABASE unquoted, where PostgreSQL folds it to lower case,
  // but into the URL as it stands, so it is lowered first to be the same in both. PostgreSQL cuts
  // identifiers at 63 bytes; "migrate_" takes 8, which leaves 55 for a test's name.
  void SetUp() override {
    std::string why;
    pg_ = ledvar::testing::PgCluster::Shared(&why);
    if (pg_ == nullptr) GTEST_SKIP() << why;
    name_ =
        std::string("migrate_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A collation that orders "a" before "Z", as a production database's usually does.
    ASSERT_TRUE(pg_->Exec("postgres", "CREATE DATABASE " + name_ +
                                          " TEMPLATE template0 LOCALE_PROVIDER icu "
                                          "ICU_LOCALE 'en-US' LOCALE 'C.UTF-8'"));
  }
  // GoogleTest calls this after a skipped SetUp() too, hence the null check. The test body's
  // PostgresDB objects are destroyed by now and their idle connections closed, which matters
  // because PostgreSQL refuses a plain DROP DATABASE while sessions are connected.
  void TearDown() override {
    if (pg_ != nullptr) (void)pg_->DropDatabase(name_);
  }

  // ASSERT macros need a function returning void, so a failure is recorded here and null returned;
  // the caller must check the pointer before using it.
  std::unique_ptr<PostgresDB> Connect() {
    auto db = PostgresDB::Connect(Context::Background(), pg_->Url(name_), {});
    if (!db) {
      ADD_FAILURE() << db.error().message;
      return nullptr;
    }
    return std::move(*db);
  }

  // A failed query is recorded and gives no rows, so a comparison with expected rows fails as
  // well.
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    auto rows = pg_->Query(name_, sql);
    if (!rows) {
      ADD_FAILURE() << sql << ": " << rows.error().message;
      return {};
    }
    return *rows;
  }

  // Stays null when the test is skipped; the fixture never deletes it.
  ledvar::testing::PgCluster* pg_ = nullptr;
  std::string name_;
};

// Instances starting at once on an empty database: every one comes up, with the seed rows
// once.
TEST_F(PostgresMigrateTest, InstancesStartingAtOnceTakeTurns) {
  constexpr int kInstances = 6;
  std::vector<std::unique_ptr<PostgresDB>> dbs;
  // All instances are connected before the first thread starts, so that the threads contend in
  // Migrate() and not in connecting.
  for (int i = 0; i < kInstances; ++i) {
    dbs.push_back(Connect());
    ASSERT_TRUE(dbs.back());
  }
  // Sized up front: each thread writes its own element, so no lock is needed and nothing is
  // reallocated under them. The elements are read only after the joins.
  std::vector<Status> results(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    // The index is captured by value, since the loop goes on changing its own copy while the
    // thread runs.
    threads.emplace_back([&, i] { results[i] = Migrate(*dbs[i]); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
  // Five rows with ids from 1 to 5 leave no room for a gap, so this also fails if a repeated
  // seeding used up ids without adding rows.
  EXPECT_EQ(Query("SELECT count(*), min(id), max(id) FROM departments"),
            (std::vector<std::vector<std::string>>{{"5", "1", "5"}}));
  EXPECT_EQ(Query("SELECT count(*), min(id), max(id) FROM gl_accounts"),
            (std::vector<std::vector<std::string>>{{"12", "1", "12"}}));
  EXPECT_EQ(
      Query("SELECT code, name, cost_center, active FROM departments ORDER BY id"),
      (std::vector<std::vector<std::string>>{{"ENG", "Buildery", "CC-100", "1"},
                                             {"SALES", "Sales", "CC-200", "1"},
                                             {"MKTG", "Marketing", "CC-300", "1"},
                                             {"FINANCE", "Finance & Operations", "CC-400", "1"},
                                             {"PRODUCT", "Product", "CC-500", "1"}}));
}

// The second Migrate() finds the schema up to date and must still go over the seed rows: a code
// that is present keeps its edited columns, a missing one is inserted again.
TEST_F(PostgresMigrateTest, RunningAgainKeepsRenamesAndRestoresDeletions) {
  auto db = Connect();
  ASSERT_TRUE(db);
  ASSERT_TRUE(Migrate(*db));
  ASSERT_TRUE(pg_->Exec(name_, "UPDATE departments SET name = 'Engineering' WHERE code = 'ENG'"));
  ASSERT_TRUE(pg_->Exec(name_, "DELETE FROM gl_accounts WHERE code = '6600'"));
  ASSERT_TRUE(Migrate(*db));
  EXPECT_EQ(Query("SELECT name FROM departments WHERE code = 'ENG'"),
            (std::vector<std::vector<std::string>>{{"Engineering"}}));
  // The seed took ids 1 to 12, and an identity column does not hand out a deleted row's number
  // again, so the restored account has an id above 12.
  EXPECT_EQ(Query("SELECT count(*), bool_and(id > 12) FROM gl_accounts WHERE code = '6600'"),
            (std::vector<std::vector<std::string>>{{"1", "t"}}));
}

// The schema holds what the service's checks hold, with PostgreSQL's texts.
TEST_F(PostgresMigrateTest, TheSchemaRefusesWhatTheServiceWould) {
  auto db = Connect();
  ASSERT_TRUE(db);
  ASSERT_TRUE(Migrate(*db));
  const Context ctx = Context::Background();
  // Each statement breaks one constraint and meets the others, with department 1 and account 1
  // coming from the seed, so the name in the message is certain. The names are PostgreSQL's
  // defaults, made of table, column and a suffix: renaming a column changes the text.
  const struct {
    const char* sql;
    std::string message;
  } cases[] = {
      {"INSERT INTO departments (code, name) VALUES ('ENG', 'x')",
       "duplicate key value violates unique constraint \"departments_code_key\" (SQLSTATE 23505)"},
      {"INSERT INTO gl_accounts (code, description, type) VALUES ('9', 'x', 'asset')",
       "new row for relation \"gl_accounts\" violates check constraint \"gl_accounts_type_check\" "
       "(SQLSTATE 23514)"},
      {"INSERT INTO budgets (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
       "created_by) VALUES (2026, 13, 1, 1, 1, 'x')",
       "new row for relation \"budgets\" violates check constraint \"budgets_fiscal_period_check\" "
       "(SQLSTATE 23514)"},
      {"INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount) "
       "VALUES (2026, 1, 99, 1, 1)",
       "insert or update on table \"actuals\" violates foreign key constraint "
       "\"actuals_department_id_fkey\" (SQLSTATE 23503)"},
      {"INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id, "
       "amount, created_by) VALUES (2026, 1, 'draft', 1, 1, 1, 'x')",
       "new row for relation \"budgets\" violates check constraint \"budgets_version_check\" "
       "(SQLSTATE 23514)"},
  };
  for (const auto& c : cases) {
    // No transaction is pinned to this thread, so each statement stands alone and a refused one
    // does not abort those after it.
    auto r = db->Exec(ctx, c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().message, c.message);
    // 23505, 23514 and 23503 share the class 23, which PgKind maps to kConstraint.
    EXPECT_EQ(r.error().kind, ErrorKind::kConstraint) << c.sql;
  }
  // Codes sort byte by byte whatever the database's collation.
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO departments (code, name) VALUES ('a', 'x'), ('Z', 'y')"));
  // In bytes "Z" (0x5A) comes before "a" (0x61). The en-US collation given to the database in
  // SetUp() would put "a" first, so the order shows that the column does not follow it.
  EXPECT_EQ(Query("SELECT string_agg(code, ',' ORDER BY code) FROM departments"),
            (std::vector<std::vector<std::string>>{{"ENG,FINANCE,MKTG,PRODUCT,SALES,Z,a"}}));
}

// The schema of a later build: this one's steps and two more, each adding a table.
Schema LaterSchema() {
  Schema s = PostgresSchema();
  // Read before any step is added, so both new versions count from this build's: if it is 3, they
  // are 4 and 5.
  const int64_t build = s.Latest();
  // Neither new table is created with IF NOT EXISTS, so a step applied twice fails instead of
  // passing unnoticed.
  s.steps.push_back({build + 1,
                     {"CREATE TABLE budget_notes (id BIGINT GENERATED BY DEFAULT AS IDENTITY "
                      "PRIMARY KEY, budget_id BIGINT NOT NULL REFERENCES budgets(id), "
                      "text TEXT NOT NULL)"}});
  s.steps.push_back(
      {build + 2, {"CREATE TABLE approvals (budget_id BIGINT PRIMARY KEY, by TEXT NOT NULL)"}});
  return s;
}

// Log lines written to a file, read back without their time.
class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)) {
    // O_TRUNC drops what an earlier run left under the same name. The check is an EXPECT because
    // ASSERT cannot be used in a constructor.
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    EXPECT_GE(fd_, 0);
  }
  // The file goes with the object, so Lines() has to be read before this, and a Logger on Fd()
  // must be done writing.
  ~LogFile() {
    ::close(fd_);
    std::remove(path_.c_str());
  }
  // A copy would close the same descriptor and remove the same file a second time.
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  int Fd() const { return fd_; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      // Cuts whatever precedes the level and puts the brace back: {"time":"x","level":"INFO"}
      // becomes {"level":"INFO"}. A line without a level is kept whole, so an unexpected one shows
      // up in the comparison.
      const size_t level = line.find("\"level\"");
      out.push_back(level == std::string::npos ? line : "{" + line.substr(level));
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Two instances of a later build start at once on a database made before versions were
// kept: each step is applied once, by one of them, and logged by that one.
TEST_F(PostgresMigrateTest, TwoInstancesUpgradeOneDatabaseAtOnce) {
  {
    // The block ends this instance before the version table is dropped, so only the two later ones
    // are at work during the upgrade.
    auto db = Connect();
    ASSERT_TRUE(db);
    ASSERT_TRUE(Migrate(*db));
  }
  // What a build without versions made: the four tables, seeded, with data.
  ASSERT_TRUE(pg_->Exec(name_, "DROP TABLE schema_migrations"));
  ASSERT_TRUE(pg_->Exec(name_,
                        "INSERT INTO budgets (fiscal_year, fiscal_period, department_id, "
                        "gl_account_id, amount, created_by) VALUES (2025, 1, 1, 1, 10.5, 'ann')"));
  // Both threads read this one schema through a pointer, so it must outlive them.
  const Schema later = LaterSchema();
  constexpr int kInstances = 2;
  std::vector<std::unique_ptr<PostgresDB>> dbs;
  std::vector<std::unique_ptr<LogFile>> logs;
  for (int i = 0; i < kInstances; ++i) {
    dbs.push_back(Connect());
    ASSERT_TRUE(dbs.back());
    logs.push_back(std::make_unique<LogFile>(::testing::TempDir() + "/" + name_ + "-" +
                                             std::to_string(i) + ".log"));
  }
  std::vector<Status> results(kInstances);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) {
      threads.emplace_back([&, i] {
        // Passed by pointer, so it is declared in the thread's own scope and lives until Migrate()
        // returns.
        const Logger log(logs[i]->Fd());
        results[i] = Migrate(*dbs[i], {.log = &log, .schema = &later});
      });
    }
    for (auto& t : threads) t.join();
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
  std::vector<std::string> lines;
  for (const auto& l : logs) {
    for (auto& line : l->Lines()) lines.push_back(line);
  }
  // Which instance applies which step differs from run to run, so the lines of both files are
  // pooled and compared in sorted order.
  std::sort(lines.begin(), lines.end());
  // Each step from version 1 once, whichever instance applied it.
  std::vector<std::string> expected;
  std::string versions = "1";
  for (int64_t v = 1; v < later.Latest(); ++v) {
    expected.push_back(R"({"level":"INFO","msg":"migrated","from":")" + std::to_string(v) +
                       R"(","to":")" + std::to_string(v + 1) + R"("})");
    versions += "," + std::to_string(v + 1);
  }
  // Sorted as text like the lines read, since text order parts from numeric order at two digits:
  // "10" comes before "2".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(Query("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"),
            (std::vector<std::vector<std::string>>{{versions}}));
  // The budget entered before the upgrade must come through it unchanged.
  EXPECT_EQ(Query("SELECT fiscal_period, amount, created_by FROM budgets"),
            (std::vector<std::vector<std::string>>{{"1", "10.5", "ann"}}));
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE tablename IN ('budget_notes', "
                  "'approvals')"),
            (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_F(PostgresMigrateTest, ADatabaseNewerThanTheBuildIsRefusedAndLeftAsItIs) {
  auto db = Connect();
  ASSERT_TRUE(db);
  ASSERT_TRUE(Migrate(*db));
  // The 7 must stay above PostgresSchema().Latest(); once the schema reaches it, this row no
  // longer makes the database newer and another number is needed.
  ASSERT_TRUE(pg_->Exec(name_, "INSERT INTO schema_migrations (version) VALUES (7)"));
  // A migration that went on to the seed rows would put this department back, so the 4 rows
  // counted at the end, of 5 seeded, show that the refusal came before any seeding.
  ASSERT_TRUE(pg_->Exec(name_, "DELETE FROM departments WHERE code = 'PRODUCT'"));
  auto st = Migrate(*db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "migrate: database schema version 7 is newer than this build's version " +
                std::to_string(PostgresSchema().Latest()));
  EXPECT_EQ(Query("SELECT count(*) FROM departments"),
            (std::vector<std::vector<std::string>>{{"4"}}));
}

}  // namespace
}  // namespace ledvar::database
