/*
 * Runs the migration on SQLite files and checks what they hold afterwards: seed rows, columns,
 * keys, table texts, the recorded version and the log lines. MigrateTest opens a new, unmigrated
 * file for each test, and VersionTest adds a log file for each migration and a reader of the
 * version. LaterSchema() adds two steps to this build's schema, so that upgrades, new files and
 * failing steps can be tried. One test needs no file and compares the step lists of both stores.
 * Expectations are exact texts, so a changed seed row, column or message shows up here.
 */
#include "database/migrate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "database/sqlite/test_db.h"

namespace ledvar::database {
namespace {

using testing::RawConn;
using testing::TempDir;

// Leaves the file empty and unmigrated, so that a test can first put tables or a version of its
// own into it.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::MustConnect(dir_.File("ledvar.db"));
    ASSERT_TRUE(db_);
  }

  // Every row of a query, each column as text, for comparing whole tables.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    auto r = db_->Query(bg_, sql);
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error().message;
      return out;
    }
    while (r->Next()) {
      // Four fields are read from every row, so each query passed in must select four columns.
      // Tests pad a shorter list with '' and join a longer one with ||.
      std::string a, b, c, d;
      if (auto st = r->Scan(a, b, c, d); !st) {
        ADD_FAILURE() << st.error().message;
        break;
      }
      out.push_back(a + "|" + b + "|" + c + "|" + d);
    }
    // Next() also ends the loop on a failure; this keeps a broken read from being taken for a
    // short table.
    EXPECT_TRUE(r->Status());
    return out;
  }

  // Covers the two seeded tables, ids included, so that a row replaced by an equal one under a new
  // id still counts as a change. The columns beyond three are joined into the fourth.
  std::vector<std::string> Snapshot() {
    auto all = Rows("SELECT id, code, name, cost_center || active || created_at FROM departments");
    for (auto& r : Rows("SELECT id, code, description, type || favour_high || active "
                        "FROM gl_accounts")) {
      all.push_back(r);
    }
    return all;
  }

  // Declared before db_ and so destroyed after it: the store is gone before the directory that
  // holds its file.
  TempDir dir_;
  Context bg_ = Context::Background();
  std::unique_ptr<DB> db_;
};

TEST_F(MigrateTest, SeedsAnEmptyFile) {
  ASSERT_TRUE(Migrate(*db_));
  // On an empty file the ids follow the order of the seed rows. The last column joins two values,
  // as "CC-100/1" for cost center CC-100 and active 1.
  EXPECT_EQ(
      Rows("SELECT id, code, name, cost_center || '/' || active FROM departments ORDER BY id"),
      (std::vector<std::string>{
          "1|ENG|Buildery|CC-100/1",
          "2|SALES|Sales|CC-200/1",
          "3|MKTG|Marketing|CC-300/1",
          "4|FINANCE|Finance & Operations|CC-400/1",
          "5|PRODUCT|Product|CC-500/1",
      }));
  EXPECT_EQ(Rows("SELECT id, code, description, type || '/' || favour_high || '/' || active "
                 "FROM gl_accounts ORDER BY id"),
            (std::vector<std::string>{
                "1|4000|Subscription Revenue|revenue/1/1",
                "2|4100|Professional Services|revenue/1/1",
                "3|5000|Cloud Infrastructure|cogs/0/1",
                "4|5100|Third-party Licenses|cogs/0/1",
                "5|6100|Salaries & Wages|headcount/0/1",
                "6|6110|Employer Payroll Tax|headcount/0/1",
                "7|6120|Employee Benefits|headcount/0/1",
                "8|6300|Software Subscriptions|opex/0/1",
                "9|6310|Travel & Entertainment|opex/0/1",
                "10|6400|Marketing & Advertising|opex/0/1",
                "11|6500|Consulting & Contractors|opex/0/1",
                "12|6600|Office & Facilities|opex/0/1",
            }));
  // Codes are texts, not numbers.
  EXPECT_EQ(Rows("SELECT DISTINCT typeof(code), '', '', '' FROM gl_accounts"),
            (std::vector<std::string>{"text|||"}));
  // Starts at a value that no count can give, so the 0 expected below must come from the query.
  int64_t figures = -1;
  ASSERT_TRUE(db_->QueryRow(
      bg_, "SELECT (SELECT count(*) FROM budgets) + (SELECT count(*) FROM actuals)", {}, figures));
  EXPECT_EQ(figures, 0);
  // The creation time is stored in the T form and reads as a point in time.
  TimePoint created;
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT created_at FROM departments WHERE id = 1", {}, created));
  // The stored time has whole seconds and so lies a little before the clock's; the minute leaves
  // room for that and for a slow run.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - created), std::chrono::minutes(1));
}

TEST_F(MigrateTest, ColumnsAndDefaults) {
  ASSERT_TRUE(Migrate(*db_));
  const std::string now = "strftime('%Y-%m-%dT%H:%M:%SZ','now')";
  struct Table {
    const char* name;
    std::vector<std::string> columns;  // name|type|notnull|default
  };
  // The id columns show notnull 0 because INTEGER PRIMARY KEY is declared without NOT NULL. A
  // default is given as SQL text, so a text default keeps its quotes: 'DKK' with them, and '' for
  // the empty text, while a column without a default ends in nothing at all.
  const Table tables[] = {
      {"departments",
       {"id|INTEGER|0|", "code|TEXT|1|", "name|TEXT|1|", "cost_center|TEXT|1|''",
        "active|INTEGER|1|1", "created_at|TEXT|1|" + now}},
      {"gl_accounts",
       {"id|INTEGER|0|", "code|TEXT|1|", "description|TEXT|1|", "type|TEXT|1|",
        "favour_high|INTEGER|1|0", "active|INTEGER|1|1"}},
      {"budgets",
       {"id|INTEGER|0|", "fiscal_year|INTEGER|1|", "fiscal_period|INTEGER|1|",
        "version|TEXT|1|'original'", "department_id|INTEGER|1|", "gl_account_id|INTEGER|1|",
        "amount|REAL|1|", "currency|TEXT|1|'DKK'", "notes|TEXT|1|''", "created_by|TEXT|1|",
        "created_at|TEXT|1|" + now, "updated_at|TEXT|1|" + now}},
      {"actuals",
       {"id|INTEGER|0|", "fiscal_year|INTEGER|1|", "fiscal_period|INTEGER|1|",
        "department_id|INTEGER|1|", "gl_account_id|INTEGER|1|", "amount|REAL|1|",
        "currency|TEXT|1|'DKK'", "source|TEXT|1|''", "ingested_at|TEXT|1|" + now}},
  };
  // The order by cid is the order of declaration, so a column that moved fails here too. The name
  // notnull is quoted because SQLite reads it as an operator otherwise.
  for (const auto& t : tables) {
    EXPECT_EQ(Rows(std::string("SELECT name, type, \"notnull\", coalesce(dflt_value, '') "
                               "FROM pragma_table_info('") +
                   t.name + "') ORDER BY cid"),
              t.columns)
        << t.name;
  }
  // The table keys, column by column, and the references.
  EXPECT_EQ(Rows("SELECT il.name, ii.seqno, ii.name, '' FROM pragma_index_list('budgets') il, "
                 "pragma_index_info(il.name) ii WHERE il.[unique] ORDER BY ii.seqno"),
            (std::vector<std::string>{
                "sqlite_autoindex_budgets_1|0|fiscal_year|",
                "sqlite_autoindex_budgets_1|1|fiscal_period|",
                "sqlite_autoindex_budgets_1|2|version|",
                "sqlite_autoindex_budgets_1|3|department_id|",
                "sqlite_autoindex_budgets_1|4|gl_account_id|",
            }));
  // The key of actuals has no version: one row for each year, period, department and account,
  // where budgets hold one for each version as well. The sqlite_autoindex names show that the
  // index comes from a constraint in the table text and not from a CREATE INDEX.
  EXPECT_EQ(Rows("SELECT il.name, ii.seqno, ii.name, '' FROM pragma_index_list('actuals') il, "
                 "pragma_index_info(il.name) ii WHERE il.[unique] ORDER BY ii.seqno"),
            (std::vector<std::string>{
                "sqlite_autoindex_actuals_1|0|fiscal_year|",
                "sqlite_autoindex_actuals_1|1|fiscal_period|",
                "sqlite_autoindex_actuals_1|2|department_id|",
                "sqlite_autoindex_actuals_1|3|gl_account_id|",
            }));
  // The two actions are joined without a separator, so "NO ACTIONNO ACTION" is NO ACTION on delete
  // followed by NO ACTION on update.
  for (const char* table : {"budgets", "actuals"}) {
    EXPECT_EQ(Rows(std::string("SELECT \"from\", \"table\", \"to\", on_delete || on_update "
                               "FROM pragma_foreign_key_list('") +
                   table + "') ORDER BY \"from\""),
              (std::vector<std::string>{"department_id|departments|id|NO ACTIONNO ACTION",
                                        "gl_account_id|gl_accounts|id|NO ACTIONNO ACTION"}))
        << table;
  }
  // SQLite stores a NULL text for the indexes it makes for constraints, so this counts those made
  // by CREATE INDEX. A step that adds one must change this number.
  EXPECT_EQ(Rows("SELECT count(*), '', '', '' FROM sqlite_master WHERE type = 'index' AND sql IS "
                 "NOT NULL"),
            (std::vector<std::string>{"0|||"}));
}

// A file keeps the table text it was created with; the text built from the list of account
// types must be that text to the byte.
TEST_F(MigrateTest, GLAccountsTableText) {
  ASSERT_TRUE(Migrate(*db_));
  // The expected text ends in ")|||": the parenthesis closes the table, and the three bars are
  // what Rows() puts between the text and the empty columns.
  EXPECT_EQ(Rows("SELECT sql, '', '', '' FROM sqlite_master WHERE name = 'gl_accounts'"),
            (std::vector<std::string>{R"(CREATE TABLE gl_accounts (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    code        TEXT    NOT NULL UNIQUE,
    description TEXT    NOT NULL,
    type        TEXT    NOT NULL CHECK (type IN ('revenue','cogs','opex','capex','headcount')),
    favour_high INTEGER NOT NULL DEFAULT 0,
    active      INTEGER NOT NULL DEFAULT 1
)|||)"}));
}

TEST_F(MigrateTest, RunningAgainChangesNothing) {
  ASSERT_TRUE(Migrate(*db_));
  // Changes a seeded row as a user would, so that a seed that overwrote the rows already there
  // would be noticed.
  ASSERT_TRUE(db_->Exec(bg_, "UPDATE departments SET name = 'Engineering' WHERE code = 'ENG'"));
  const auto before = Snapshot();
  ASSERT_TRUE(Migrate(*db_));
  EXPECT_EQ(Snapshot(), before);
  std::string name;
  ASSERT_TRUE(db_->QueryRow(bg_, "SELECT name FROM departments WHERE code = 'ENG'", {}, name));
  EXPECT_EQ(name, "Engineering");
}

TEST_F(MigrateTest, DeletedSeedRowsComeBackWithHigherIds) {
  ASSERT_TRUE(Migrate(*db_));
  ASSERT_TRUE(db_->Exec(bg_, "DELETE FROM departments WHERE code = 'PRODUCT'"));
  // Takes the first and the last account, ids 1 and 12, so that neither a gap at the start nor one
  // at the end may be filled with an old id.
  ASSERT_TRUE(db_->Exec(bg_, "DELETE FROM gl_accounts WHERE code IN ('4000', '6600')"));
  ASSERT_TRUE(Migrate(*db_));
  // The ids are new ones; which exactly depends on how many the skipped seed rows drew.
  EXPECT_EQ(Rows("SELECT id > 5, code, name, cost_center FROM departments WHERE id > 4 "
                 "ORDER BY id"),
            (std::vector<std::string>{"1|PRODUCT|Product|CC-500"}));
  // The first column is the comparison's result: a returned row that got its old id back would
  // read 0. Sorted by id, 4000 comes before 6600, as the seed rows are put back in their order.
  EXPECT_EQ(Rows("SELECT id > 12, code, description, type FROM gl_accounts WHERE id > 11 OR "
                 "code = '4000' ORDER BY id"),
            (std::vector<std::string>{"1|4000|Subscription Revenue|revenue",
                                      "1|6600|Office & Facilities|opex"}));
}

TEST_F(MigrateTest, ExistingTableWithOtherColumnsIsLeftAlone) {
  ASSERT_TRUE(db_->Exec(bg_, "CREATE TABLE departments (id INTEGER PRIMARY KEY, code TEXT)"));
  // The departments table counts as one of the contract's, so the file is taken for an existing
  // one and gets step 1 in a turn of its own. The failure comes after that turn's commit;
  // otherwise the three tables checked below would have been rolled back with it.
  auto st = Migrate(*db_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "migrate: SQL logic error: table departments has no column named name (1)");
  EXPECT_EQ(Rows("SELECT name, type, '', '' FROM pragma_table_info('departments') ORDER BY cid"),
            (std::vector<std::string>{"id|INTEGER||", "code|TEXT||"}));
  // The statements before the failing one stay done.
  EXPECT_EQ(Rows("SELECT count(*), '', '', '' FROM sqlite_master WHERE type = 'table' AND name IN "
                 "('gl_accounts', 'budgets', 'actuals')"),
            (std::vector<std::string>{"3|||"}));
}

// Both stores' steps are numbered 1, 2, ... and end at the same version: a step added to
// one store only would leave the other a version behind.
TEST(SchemaTest, BothStoresStepsAreNumberedInOrderToOneVersion) {
  for (const Schema* s : {&SqliteSchema(), &PostgresSchema()}) {
    for (size_t i = 0; i < s->steps.size(); ++i) {
      // The migration finds the step after version N at index N of the list, so the step at index
      // 0 must be number 1. It refuses a step whose number does not fit its place.
      EXPECT_EQ(s->steps[i].version, int64_t(i + 1));
      // A step without statements would raise the recorded version while changing nothing.
      EXPECT_FALSE(s->steps[i].statements.empty()) << "step " << i + 1;
    }
  }
  EXPECT_EQ(SqliteSchema().Latest(), PostgresSchema().Latest());
  EXPECT_GE(SqliteSchema().Latest(), 1);
}

// The schema of a later build: this one's steps and two more, each adding a table.
Schema LaterSchema() {
  Schema s = SqliteSchema();
  // Taken before steps are added, so that both new numbers count from this build's version: if
  // that is 1, the new steps are 2 and 3.
  const int64_t build = s.Latest();
  s.steps.push_back({build + 1,
                     {"CREATE TABLE budget_notes (id INTEGER PRIMARY KEY, "
                      "budget_id INTEGER NOT NULL REFERENCES budgets(id), text TEXT NOT NULL)"}});
  // Two statements in one step, so that a failure after them can show that both are undone
  // together. With the step before, they add three entries to the stored schema: two tables and an
  // index.
  s.steps.push_back({build + 2,
                     {"CREATE TABLE approvals (budget_id INTEGER PRIMARY KEY, by TEXT NOT NULL)",
                      "CREATE INDEX approvals_by ON approvals (by)"}});
  return s;
}

// Migrations of one file, with the log they write.
class VersionTest : public MigrateTest {
 protected:
  // Migrates with `schema`, and returns the log lines it wrote, without their time.
  Status MigrateLogged(const Schema& schema, std::vector<std::string>* lines) {
    // Each run writes a file of its own, log-1, log-2 and so on, so a run's lines do not mix with
    // those of an earlier one. The caller's vector is only added to, and a test that migrates
    // twice clears it in between.
    const std::string file = dir_.File("log-" + std::to_string(++runs_));
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    EXPECT_GE(fd, 0);
    const Logger log(fd);
    auto st = Migrate(*db_, {.log = &log, .schema = &schema});
    ::close(fd);
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const size_t level = line.find("\"level\"");
      // Cuts all that stands before the level, which differs from run to run, and puts the opening
      // brace back. A line without a level is kept whole, so that it fails the comparison visibly.
      lines->push_back(level == std::string::npos ? line : "{" + line.substr(level));
    }
    return st;
  }

  int64_t UserVersion() {
    int64_t v = -1;
    EXPECT_TRUE(db_->QueryRow(bg_, "PRAGMA user_version", {}, v));
    return v;
  }

  // The stored CREATE texts of every table and index, by name.
  std::vector<std::string> StoredSchema() {
    return Rows("SELECT type, name, coalesce(sql, ''), '' FROM sqlite_master ORDER BY name");
  }

  // Names the file that SetUp() opens, for a second connection to it. The base class, and with it
  // dir_, is constructed before this initializer runs.
  std::string path_ = dir_.File("ledvar.db");
  int runs_ = 0;
};

TEST_F(VersionTest, AFileWithoutAVersionIsVersion1AndIsUpgradedInPlace) {
  // A file as a build that kept no version made it: the contract's schema, user_version 0.
  ASSERT_TRUE(Migrate(*db_));
  ASSERT_TRUE(db_->Exec(bg_,
                        "INSERT INTO budgets (fiscal_year, fiscal_period, department_id, "
                        "gl_account_id, amount, created_by) VALUES (2025, 1, 1, 1, 10.5, 'ann')"));
  {
    // The block ends this connection before the migration starts. Version 0 with the tables
    // present is what makes the migration treat the file as one from before versions were kept.
    RawConn raw(path_);
    ASSERT_EQ(raw.Exec("PRAGMA user_version = 0"), "");
  }
  const auto contract = StoredSchema();
  std::vector<std::string> lines;
  // The first turn reads version 0, finds the contract's tables and runs step 1, which creates
  // only what is missing. Each later turn applies one step and records its number, until the
  // version is that of the later schema.
  auto st = MigrateLogged(LaterSchema(), &lines);
  ASSERT_TRUE(st) << st.error().message;
  // One line per step from version 1, each naming its two versions.
  const int64_t later = LaterSchema().Latest();
  std::vector<std::string> expected;
  // Starts at 1 because the turn from 0 to 1 is not logged. With a latest version of 3 the lines
  // are 1 to 2 and 2 to 3.
  for (int64_t v = 1; v < later; ++v) {
    expected.push_back(R"({"level":"INFO","msg":"migrated","from":")" + std::to_string(v) +
                       R"(","to":")" + std::to_string(v + 1) + R"("})");
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(UserVersion(), later);
  // The contract's tables as they were, to the byte, and their rows; the new ones beside.
  auto now = StoredSchema();
  for (const std::string& row : contract) {
    EXPECT_NE(std::find(now.begin(), now.end(), row), now.end()) << row;
  }
  // The three are the tables budget_notes and approvals and the index approvals_by. Their INTEGER
  // PRIMARY KEY columns need no index of their own, so no further entry appears.
  EXPECT_EQ(now.size(), contract.size() + 3);
  EXPECT_EQ(Rows("SELECT fiscal_period, amount, created_by, '' FROM budgets"),
            (std::vector<std::string>{"1|10.5|ann|"}));
  // Refers to budget 1, the row stored before the upgrade, so the new table works together with
  // the old data.
  ASSERT_TRUE(db_->Exec(bg_, "INSERT INTO budget_notes (budget_id, text) VALUES (1, 'n')"));
  // Up to date: nothing to do, nothing logged.
  lines.clear();
  // The first turn finds the latest version and applies nothing, which ends the loop; the seed
  // statements still run, as on every start.
  ASSERT_TRUE(MigrateLogged(LaterSchema(), &lines));
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(UserVersion(), later);
}

TEST_F(VersionTest, ANewFileIsMadeAtTheLatestVersionWithoutALogLine) {
  std::vector<std::string> lines;
  // With version 0 and none of the contract's tables, a single turn runs every step. The file does
  // not count as existing, so nothing is logged.
  ASSERT_TRUE(MigrateLogged(LaterSchema(), &lines));
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(UserVersion(), LaterSchema().Latest());
  EXPECT_EQ(Rows("SELECT count(*), '', '', '' FROM sqlite_master WHERE type = 'table' AND name "
                 "IN ('departments', 'gl_accounts', 'budgets', 'actuals', 'budget_notes', "
                 "'approvals')"),
            (std::vector<std::string>{"6|||"}));
  // This build's own schema is its latest step.
  TempDir other;
  // A second file, migrated with default options: no log, and the schema that the store's dialect
  // selects.
  auto plain = testing::MustConnect(other.File("ledvar.db"));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(Migrate(*plain));
  int64_t v = -1;
  ASSERT_TRUE(plain->QueryRow(bg_, "PRAGMA user_version", {}, v));
  EXPECT_EQ(v, SqliteSchema().Latest());
}

TEST_F(VersionTest, AFileNewerThanTheBuildIsRefusedAndLeftAsItIs) {
  ASSERT_TRUE(Migrate(*db_));
  // Leaves four of the five seeded departments, so that the count at the end tells whether the
  // seed statements ran.
  ASSERT_TRUE(db_->Exec(bg_, "DELETE FROM departments WHERE code = 'PRODUCT'"));
  // Must be higher than the schema's latest version; a build that reaches 7 needs a higher number
  // here and in the texts below.
  ASSERT_TRUE(db_->Exec(bg_, "PRAGMA user_version = 7"));
  std::vector<std::string> lines;
  // The version is compared before any step runs, and a failed turn returns before the seeds, so
  // the file is only read.
  auto st = MigrateLogged(SqliteSchema(), &lines);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "migrate: database schema version 7 is newer than this build's version " +
                std::to_string(SqliteSchema().Latest()));
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(UserVersion(), 7);
  // Not even the seed rows are put back.
  EXPECT_EQ(Rows("SELECT count(*), '', '', '' FROM departments"),
            (std::vector<std::string>{"4|||"}));
}

// A step is all or nothing: one that fails leaves the file at the version before it, with
// nothing of it stored, and the next start tries it again.
TEST_F(VersionTest, AFailedStepLeavesTheVersionBeforeIt) {
  // The file must exist at this build's version first. On a new file all steps share one turn, and
  // the failure below would undo them all instead of just the last.
  ASSERT_TRUE(Migrate(*db_));
  const int64_t build = SqliteSchema().Latest();
  // The log line of one step, from the given version to the next.
  auto migrated = [](int64_t from) {
    return R"({"level":"INFO","msg":"migrated","from":")" + std::to_string(from) + R"(","to":")" +
           std::to_string(from + 1) + R"("})";
  };
  Schema broken = LaterSchema();
  // The last step has already created this table in its first statement, so it fails at its third,
  // when there is a table and an index to undo.
  broken.steps.back().statements.push_back("CREATE TABLE approvals (x)");
  std::vector<std::string> lines;
  auto st = MigrateLogged(broken, &lines);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "migrate: SQL logic error: table approvals already exists (1)");
  // The step before the broken one had a turn of its own: it is committed, logged and recorded,
  // and stays so when the next one fails.
  EXPECT_EQ(lines, (std::vector<std::string>{migrated(build)}));
  EXPECT_EQ(UserVersion(), build + 1);
  // The pattern matches the table approvals and the index approvals_by, so 0 shows that neither
  // outlived the rollback.
  EXPECT_EQ(Rows("SELECT count(*), '', '', '' FROM sqlite_master WHERE name LIKE 'approvals%'"),
            (std::vector<std::string>{"0|||"}));
  lines.clear();
  // Goes on from the recorded version, so the step already stored is not run again and just one
  // line is written.
  ASSERT_TRUE(MigrateLogged(LaterSchema(), &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{migrated(build + 1)}));
  EXPECT_EQ(UserVersion(), build + 2);
}

// The budget versions' CHECK is made from the model's list; the text is the file's, as the
// GL accounts' is.
TEST_F(MigrateTest, BudgetsTableText) {
  ASSERT_TRUE(Migrate(*db_));
  // The versions allowed here do not include 'actual', the text that FigureRepo::Rows() uses to
  // select the actuals table, so no stored budget version can be hidden by it. A version added to
  // the list changes this text for new files only, since a file keeps the one it was made with.
  EXPECT_EQ(Rows("SELECT sql, '', '', '' FROM sqlite_master WHERE name = 'budgets'"),
            (std::vector<std::string>{R"(CREATE TABLE budgets (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    fiscal_year   INTEGER NOT NULL,
    fiscal_period INTEGER NOT NULL CHECK (fiscal_period BETWEEN 1 AND 12),
    version       TEXT    NOT NULL DEFAULT 'original'
                  CHECK (version IN ('original','forecast_1','forecast_2','forecast_3')),
    department_id INTEGER NOT NULL REFERENCES departments(id),
    gl_account_id INTEGER NOT NULL REFERENCES gl_accounts(id),
    amount        REAL    NOT NULL,
    currency      TEXT    NOT NULL DEFAULT 'DKK',
    notes         TEXT    NOT NULL DEFAULT '',
    created_by    TEXT    NOT NULL,
    created_at    TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at    TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (fiscal_year, fiscal_period, version, department_id, gl_account_id)
)|||)"}));
}

}  // namespace
}  // namespace ledvar::database
