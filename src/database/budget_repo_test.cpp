/*
 * Runs the budget repository against a real migrated SQLite file and checks stored values, row
 * order and the exact text of failures. The fixture opens and migrates a database of its own for
 * each test, so row counts and first ids are predictable. Tests write through the repository or
 * with raw SQL, then read back through the repository or with a direct query, which shows what the
 * table holds apart from what the repository reports. Expected ids and codes of departments and GL
 * accounts depend on the rows that exist after Migrate, so a change to those rows changes the
 * expectations here.
 */
#include "database/budget_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/migrate.h"
#include "database/sqlite/test_db.h"

namespace ledvar::database {
namespace {

class BudgetRepoTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so tests may use db_ without
  // checking it. The null check has to come before Migrate, which dereferences the pointer.
  void SetUp() override {
    db_ = testing::MustConnect(dir_.File("ledvar.db"));
    ASSERT_NE(db_, nullptr);
    auto st = Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message;
  }

  // The assertion returns from this helper only. A failed statement marks the test as failed, but
  // the calling test goes on with its next line.
  void Sql(std::string_view s) {
    auto r = db_->Exec(ctx_, s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }

  // Reads one column as text whatever its type, so a count compares as "1" and several values can
  // be joined in SQL and compared as one string. It uses EXPECT because the fatal ASSERT macros
  // need a function that returns void.
  std::string StoredText(std::string_view query) {
    std::string out;
    auto st = db_->QueryRow(ctx_, query, {}, out);
    EXPECT_TRUE(st) << st.error().message;
    return out;
  }

  // A failed create is recorded as a test failure and yields a default Budget, so the caller never
  // dereferences an empty result.
  model::Budget MustCreate(const model::CreateBudgetRequest& req) {
    auto b = Repo().Create(ctx_, req);
    EXPECT_TRUE(b) << b.error().message;
    return b ? *b : model::Budget{};
  }

  // Each call builds a new repository over the same database, so no state in a repository object
  // carries over from one step of a test to the next.
  BudgetRepo Repo() { return BudgetRepo(*db_); }

  // Members are destroyed in reverse order, so db_ goes before the directory object that its file
  // was opened through. Keep dir_ declared first.
  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
  Context ctx_ = Context::Background();
};

TEST_F(BudgetRepoTest, CreateReturnsTheStoredRow) {
  const model::CreateBudgetRequest req{2025, 3, "forecast_2", 2, 8, 1234.5, "", "q1 plan", "ann"};
  model::Budget b = MustCreate(req);
  EXPECT_EQ(b.id, 1);
  EXPECT_EQ(b.fiscal_year, 2025);
  EXPECT_EQ(b.fiscal_period, 3);
  EXPECT_EQ(b.version, "forecast_2");
  EXPECT_EQ(b.department_id, 2);
  EXPECT_EQ(b.gl_account_id, 8);
  // 1234.5 has an exact binary form, so comparing doubles with == is sound here.
  EXPECT_EQ(b.amount, 1234.5);
  EXPECT_EQ(b.currency, "");  // no column default applies
  EXPECT_EQ(b.notes, "q1 plan");
  EXPECT_EQ(b.created_by, "ann");
  EXPECT_EQ(b.created_at, b.updated_at);
  // The difference is taken as an absolute value because a time stored in whole seconds may lie
  // slightly before the clock reading. The minute leaves room for a slow run.
  EXPECT_LE(std::chrono::abs(b.created_at - std::chrono::system_clock::now()),
            std::chrono::minutes(1));
}

TEST_F(BudgetRepoTest, CreateFailuresCarryTheStoreText) {
  // This row is what the "duplicate key" case collides with, and the only one that should be left
  // at the end.
  MustCreate({2025, 1, "original", 1, 1, 10, "DKK", "", "ann"});
  struct Case {
    const char* name;
    model::CreateBudgetRequest req;
    const char* want;
  };
  // Each text is the repository's prefix, SQLite's message and SQLite's extended result code. That
  // code is the constraint error 19 plus a multiple of 256: 275 is 19 + 1*256 for CHECK, 787 is 19
  // + 3*256 for FOREIGN KEY, 2067 is 19 + 8*256 for UNIQUE. The duplicate case changes amount,
  // currency and notes, which shows that these are not part of the key.
  const Case cases[] = {
      {"period 13",
       {2025, 13, "original", 1, 1, 1, "DKK", "", ""},
       "create budget: constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND "
       "12 (275)"},
      {"no version",
       {2025, 1, "", 1, 1, 1, "DKK", "", ""},
       "create budget: constraint failed: CHECK constraint failed: version IN "
       "('original','forecast_1','forecast_2','forecast_3') (275)"},
      {"duplicate key",
       {2025, 1, "original", 1, 1, 99, "EUR", "again", ""},
       "create budget: constraint failed: UNIQUE constraint failed: budgets.fiscal_year, "
       "budgets.fiscal_period, budgets.version, budgets.department_id, budgets.gl_account_id "
       "(2067)"},
      {"missing department",
       {2025, 1, "original", 999, 1, 1, "DKK", "", ""},
       "create budget: constraint failed: FOREIGN KEY constraint failed (787)"},
  };
  for (const Case& c : cases) {
    auto b = Repo().Create(ctx_, c.req);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message, c.want) << c.name;
  }
  // The count is still that of the first row, so none of the refused requests left anything
  // behind.
  EXPECT_EQ(StoredText("SELECT COUNT(*) FROM budgets"), "1");
}

TEST_F(BudgetRepoTest, UpdateChangesAmountAndNotesAndStampsUpdatedAt) {
  model::Budget b = MustCreate({2025, 1, "original", 1, 1, 10, "DKK", "first", "ann"});
  // CURRENT_TIMESTAMP has a resolution of one second, so without an old starting value the update
  // could land in the same second and the "greater than" check below would fail. The T and Z form
  // also differs from the one the update writes.
  Sql("UPDATE budgets SET created_at = '2020-01-02T03:04:05Z', updated_at = "
      "'2020-01-02T03:04:05Z'");

  // Zero and the empty string are written as values; they do not mean "leave unchanged".
  auto u = Repo().Update(ctx_, b.id, 0, "", "bob");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->amount, 0);
  EXPECT_EQ(u->notes, "");
  EXPECT_EQ(u->currency, "DKK");
  EXPECT_EQ(u->created_by, "ann");  // who changed it is recorded nowhere
  EXPECT_EQ(rfc3339::Format(u->created_at), "2020-01-02T03:04:05Z");
  EXPECT_GT(u->updated_at, u->created_at);
  // CURRENT_TIMESTAMP writes the other stored form, which must read back as the same time.
  std::string stored = StoredText("SELECT updated_at FROM budgets");
  // "YYYY-MM-DD HH:MM:SS" has 19 characters with the separator at index 10. The size is asserted
  // first so that the index is within the string.
  ASSERT_EQ(stored.size(), 19u) << stored;
  EXPECT_EQ(stored[10], ' ');
  EXPECT_EQ(rfc3339::ParseStored(stored), u->updated_at);

  // An unknown id shows up when the updated row is fetched, hence the "fetch" prefix. The wrapped
  // error must still answer IsNotFound, and the count afterwards shows that updating an unknown id
  // does not insert a row.
  auto missing = Repo().Update(ctx_, 42, 1, "x", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "fetch updated budget: sql: no rows in result set");
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(StoredText("SELECT COUNT(*) FROM budgets"), "1");
}

TEST_F(BudgetRepoTest, DeleteSucceedsOnceThenReportsNotFound) {
  model::Budget b = MustCreate({2025, 1, "original", 1, 1, 10, "DKK", "", ""});
  EXPECT_TRUE(Repo().Delete(ctx_, b.id));
  // Deleting the same id again must fail with the not found kind, so a caller can tell a missing
  // budget from a store failure.
  auto again = Repo().Delete(ctx_, b.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "budget " + std::to_string(b.id) + " not found");
  EXPECT_TRUE(again.error().IsNotFound());
}

TEST_F(BudgetRepoTest, ListFiltersByDepartmentAndVersionInGLCodeOrder) {
  // Department ids 1 ENG, 2 SALES; GL ids 1 "4000", 3 "5000", 8 "6300", 12 "6600".
  // Amounts are unique so that each row can be told apart.
  struct Seed {
    int64_t year, period;
    const char* version;
    int64_t dept, gl;
    double amount;
  };
  // The last two rows differ from the listed ones only in period or year. Their amounts, 100 and
  // 200, appear in no expected list, so a listing that ignored either filter would fail.
  for (const Seed& s : std::initializer_list<Seed>{
           {2025, 3, "original", 1, 12, 1},
           {2025, 3, "original", 2, 8, 2},
           {2025, 3, "original", 1, 8, 3},
           {2025, 3, "original", 1, 1, 4},
           {2025, 3, "forecast_1", 1, 3, 5},
           {2025, 3, "forecast_1", 2, 1, 6},
           {2025, 4, "original", 1, 1, 100},  // other period
           {2024, 3, "original", 1, 1, 200},  // other year
       }) {
    MustCreate({s.year, s.period, s.version, s.dept, s.gl, s.amount, "DKK", "", ""});
  }

  struct Case {
    const char* dept;
    const char* version;
    std::vector<std::pair<std::string, double>> want;  // in order; ties by code any order
  };
  // An empty filter selects everything. Codes and versions match exactly: other case ("eng",
  // "Original") or a trailing space ("ENG ") finds nothing, and that is an empty list, not an
  // error.
  const Case cases[] = {
      {"", "", {{"4000", 4}, {"4000", 6}, {"5000", 5}, {"6300", 2}, {"6300", 3}, {"6600", 1}}},
      {"ENG", "", {{"4000", 4}, {"5000", 5}, {"6300", 3}, {"6600", 1}}},
      {"", "original", {{"4000", 4}, {"6300", 2}, {"6300", 3}, {"6600", 1}}},
      {"ENG", "original", {{"4000", 4}, {"6300", 3}, {"6600", 1}}},
      {"SALES", "forecast_1", {{"4000", 6}}},
      {"eng", "", {}},
      {"ENG ", "", {}},
      {"ENG", "Original", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("dept \"") + c.dept + "\" version \"" + c.version + "\"");
    auto rows = Repo().List(ctx_, 2025, 3, c.dept, c.version);
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<std::pair<std::string, double>> got;
    for (const auto& r : *rows) got.emplace_back(r.gl_code, r.amount);
    // The order has to be checked before the sort below, which would hide a wrong one. Only the
    // codes are compared, so rows with the same code may come in any order.
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    // Pairs sort by code and then by amount, so the two "4000" rows always end up as 4 then 6, as
    // the expected lists have them.
    std::sort(got.begin(), got.end());  // SQLite picks the order among equal GL codes
    EXPECT_EQ(got, c.want);
  }

  // Of the seeded rows only the one with amount 2 fits this department, version and period, so the
  // remaining columns can be checked against known values.
  auto rows = Repo().List(ctx_, 2025, 3, "SALES", "original");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const model::BudgetRow& r = rows->front();
  EXPECT_EQ(r.gl_code, "6300");
  EXPECT_EQ(r.gl_description, "Software Subscriptions");
  EXPECT_EQ(r.gl_type, "opex");
  EXPECT_FALSE(r.favour_high);
  EXPECT_EQ(r.amount, 2);
  EXPECT_EQ(r.currency, "DKK");
  EXPECT_EQ(r.department_id, 2);
  EXPECT_EQ(r.gl_account_id, 8);
  EXPECT_EQ(r.department_code, "SALES");

  auto revenue = Repo().List(ctx_, 2025, 3, "ENG", "original");
  ASSERT_TRUE(revenue) << revenue.error().message;
  EXPECT_TRUE(revenue->front().favour_high);  // 4000
}

TEST_F(BudgetRepoTest, ListFailureIsPrefixed) {
  // Cancelling before the call is a simple way to make the query fail while schema and data stay
  // intact.
  Context cancelled = Context::WithCancel();
  cancelled.Cancel();
  auto rows = Repo().List(cancelled, 2025, 3, "", "original");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "list budgets: context canceled");
}

TEST_F(BudgetRepoTest, ListRangeReadsBudgetsAndActualsInLineOrder) {
  // ENG 1, SALES 2; GL 1 "4000", 8 "6300". Ids are given so that the departments' id order
  // (ENG before SALES) differs from nothing and the GL ids' order from their codes' is kept.
  Sql("INSERT INTO departments (code, name) VALUES ('AAA', 'sorts first by code')");
  // The insert above names no id, so this value holds only as long as the migrated departments
  // make 6 the next one. By id this department sorts after SALES, by code before it, so the
  // expected lists can tell the two orders apart.
  const int64_t aaa = 6;
  // Period 2 is inserted before period 1 for the same line, so insertion order cannot pass for the
  // expected period order.
  for (const model::CreateBudgetRequest& b : std::initializer_list<model::CreateBudgetRequest>{
           {2025, 2, "original", 2, 8, 10, "DKK", "", ""},
           {2025, 1, "original", 2, 8, 20, "EUR", "", ""},
           {2025, 1, "original", aaa, 8, 30, "DKK", "", ""},
           {2025, 1, "forecast_1", 1, 1, 40, "DKK", "", ""},
           {2025, 4, "original", 1, 1, 50, "DKK", "", ""},  // after the range
           {2024, 1, "original", 1, 1, 60, "DKK", "", ""},  // another year
       }) {
    MustCreate(b);
  }
  // Actuals are inserted without a version. The one in period 3 lies on the upper bound of the
  // range and must be included; the one in period 5 must not.
  Sql("INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount, "
      "currency) VALUES (2025, 3, 2, 8, 7, 'SEK'), (2025, 1, 1, 1, 8, 'DKK'), "
      "(2025, 5, 1, 1, 9, 'DKK')");

  struct Want {
    std::string gl, dept;
    bool actual;
    int64_t period;
    double amount;
    std::string currency;
  };
  // The size is asserted before the loop so that indexing both lists stays in bounds. A fatal
  // failure leaves only this lambda, and the later checks still run.
  auto check = [&](std::string_view dept, std::string_view version, std::vector<Want> want) {
    SCOPED_TRACE(std::string("dept \"") + std::string(dept) + "\" version \"" +
                 std::string(version) + "\"");
    auto got = Repo().ListRange(ctx_, 2025, 1, 3, dept, version);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const model::RangeFigure& f = (*got)[i];
      EXPECT_EQ(f.gl_code, want[i].gl) << i;
      EXPECT_EQ(f.dept_code, want[i].dept) << i;
      EXPECT_EQ(f.is_actual, want[i].actual) << i;
      EXPECT_EQ(f.fiscal_period, want[i].period) << i;
      EXPECT_EQ(f.amount, want[i].amount) << i;
      EXPECT_EQ(f.currency, want[i].currency) << i;
    }
  };
  // Lines come by GL code, then department code; within the SALES line the budgets of periods 1
  // and 2 precede the actual of period 3. The forecast_1 budget of 40 is filtered out, yet the
  // actual of 8 stays: the version filter applies to budgets alone.
  check("", "original",
        {{"4000", "ENG", true, 1, 8, "DKK"},
         {"6300", "AAA", false, 1, 30, "DKK"},
         {"6300", "SALES", false, 1, 20, "EUR"},
         {"6300", "SALES", false, 2, 10, "DKK"},
         {"6300", "SALES", true, 3, 7, "SEK"}});
  // With no version given, the forecast_1 budget of 40 joins the same actual of 8, and the budget
  // comes first within the period.
  check("ENG", "", {{"4000", "ENG", false, 1, 40, "DKK"}, {"4000", "ENG", true, 1, 8, "DKK"}});
  check("eng", "", {});

  auto figures = Repo().ListRange(ctx_, 2025, 1, 1, "AAA", "original");
  ASSERT_TRUE(figures && figures->size() == 1);
  EXPECT_EQ(figures->front().gl_description, "Software Subscriptions");
  EXPECT_EQ(figures->front().gl_type, "opex");
  EXPECT_FALSE(figures->front().favour_high);

  Context cancelled = Context::WithCancel();
  cancelled.Cancel();
  auto failed = Repo().ListRange(cancelled, 2025, 1, 3, "", "original");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "list range: context canceled");
}

TEST_F(BudgetRepoTest, ExportListsTheSelectionInPeriodDepartmentGLOrder) {
  Sql("INSERT INTO departments (code, name) VALUES ('AAA', 'sorts first by code')");
  // Holds the new ids in insertion order, so the cases below can name rows by position instead of
  // by database id.
  std::vector<int64_t> ids;
  for (const model::CreateBudgetRequest& b : std::initializer_list<model::CreateBudgetRequest>{
           {2025, 2, "original", 1, 8, 1, "DKK", "n", "anna"},
           {2025, 1, "forecast_1", 2, 1, 2, "DKK", "", ""},
           {2025, 1, "original", 2, 1, 3, "DKK", "", ""},
           {2025, 1, "original", 6, 8, 4, "DKK", "", ""},
           {2024, 1, "original", 1, 1, 5, "DKK", "", ""},
       }) {
    ids.push_back(MustCreate(b).id);
  }
  struct Case {
    ExportFilter f;
    std::vector<int64_t> want;  // indexes into ids
  };
  // Period 0 means the whole year, while the year itself always filters: the 2024 row, index 4, is
  // in no list. Indexes 1 and 2 share period, department and GL account; 1 before 2 is both id
  // order and version order, so this data does not show which of them breaks the tie.
  const Case cases[] = {
      {{2025, 0, "", ""}, {3, 1, 2, 0}},  // AAA, then SALES's two versions, then period 2
      {{2025, 1, "", ""}, {3, 1, 2}},
      {{2025, 0, "SALES", ""}, {1, 2}},
      {{2025, 0, "", "original"}, {3, 2, 0}},
      {{2025, 3, "", ""}, {}},
      {{2026, 0, "", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "period " << c.f.period << " dept " << c.f.dept_code
                                      << " version " << c.f.version);
    std::vector<int64_t> got;
    // Rows arrive one at a time through the callback, and an empty Status asks for the next one.
    auto st = Repo().Export(ctx_, c.f, [&](const model::BudgetExport& b) -> Status {
      got.push_back(b.id);
      return {};
    });
    ASSERT_TRUE(st) << st.error().message;
    std::vector<int64_t> want;
    for (int64_t i : c.want) want.push_back(ids[size_t(i)]);
    EXPECT_EQ(got, want);
  }

  std::vector<model::BudgetExport> one;
  ASSERT_TRUE(Repo().Export(ctx_, {2025, 2, "", ""}, [&](const model::BudgetExport& b) -> Status {
    one.push_back(b);
    return {};
  }));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].dept_code, "ENG");
  EXPECT_EQ(one[0].department_id, 1);
  EXPECT_EQ(one[0].gl_code, "6300");
  EXPECT_EQ(one[0].gl_account_id, 8);
  EXPECT_EQ(one[0].notes, "n");
  EXPECT_EQ(one[0].created_by, "anna");
  EXPECT_EQ(one[0].created_at, one[0].updated_at);

  // A failure of the caller ends the listing at that row and comes back as it is.
  int calls = 0;
  // Four rows match, but the callback fails on the first, so it must be called once. Its error
  // comes back without the "export budgets: " prefix that the store's own failure carries further
  // down.
  auto st = Repo().Export(ctx_, {2025, 0, "", ""}, [&](const model::BudgetExport&) -> Status {
    ++calls;
    return Fail("client gone");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "client gone");
  EXPECT_EQ(calls, 1);

  Context cancelled = Context::WithCancel();
  cancelled.Cancel();
  st = Repo().Export(cancelled, {2025, 0, "", ""},
                     [](const model::BudgetExport&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "export budgets: context canceled");
}

}  // namespace
}  // namespace ledvar::database

namespace ledvar::database {
namespace {

// Put() keys a line by year, period, version and the two codes: a stored key keeps its id,
// created_by and created_at; any part of the key that differs makes a new row.
TEST_F(BudgetRepoTest, PutCreatesNewKeysAndReplacesStoredOnes) {
  const model::Budget first = MustCreate({2025, 3, "original", 1, 3, 10, "DKK", "n", "ann"});
  // Put takes codes where Create takes ids. Reading them from the database makes the lines below
  // address the same department and account as the row created above.
  const std::string code_of_1 = StoredText("SELECT code FROM departments WHERE id = 1");
  const std::string code_of_3 = StoredText("SELECT code FROM gl_accounts WHERE id = 3");
  Sql("UPDATE budgets SET created_at = '2020-01-01 00:00:00', updated_at = created_at");

  auto replaced =
      Repo().Put(ctx_, {2025, 3, "original", code_of_1, code_of_3, 20, "EUR", "", "bob"});
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_FALSE(*replaced);
  // One string compares all the columns at once. Amount, currency and notes are the new ones,
  // while id, creator and creation time are those of the first write, although "bob" made the
  // second. SQLite renders the stored real number 20 as "20.0".
  EXPECT_EQ(StoredText("SELECT id || ' ' || amount || ' ' || currency || ' [' || notes || '] ' || "
                       "created_by || ' ' || created_at FROM budgets"),
            std::to_string(first.id) + " 20.0 EUR [] ann 2020-01-01 00:00:00");
  EXPECT_NE(StoredText("SELECT updated_at FROM budgets"), "2020-01-01 00:00:00");

  // Only the version differs from the stored key, so the result is true, for a new row. The count
  // becomes 2, and max(created_by) gives "bob", which sorts after "ann".
  auto created = Repo().Put(ctx_, {2025, 3, "forecast_1", code_of_1, code_of_3, 5, "", "", "bob"});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(*created);
  EXPECT_EQ(StoredText("SELECT count(*) || ' ' || max(created_by) FROM budgets"), "2 bob");

  // The cases fail at successive steps. With both codes unknown the department is reported, as it
  // is looked up first; with a known department the GL account is reported; with both known the
  // store refuses period 13 under the same prefix that Create uses.
  const struct {
    model::ImportBudgetLine line;
    std::string_view fault;
  } refused[] = {
      {{2025, 3, "original", "NOPE", "NOPE", 1, "", "", ""},
       "department \"NOPE\" not found: sql: no rows in result set"},
      {{2025, 3, "original", code_of_1, "NOPE", 1, "", "", ""},
       "GL account \"NOPE\" not found: sql: no rows in result set"},
      {{2025, 13, "original", code_of_1, code_of_3, 1, "", "", ""},
       "create budget: constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND 12 "
       "(275)"},
  };
  for (const auto& c : refused) {
    auto r = Repo().Put(ctx_, c.line);
    ASSERT_FALSE(r) << c.fault;
    EXPECT_EQ(r.error().message, c.fault);
  }
  EXPECT_EQ(StoredText("SELECT count(*) FROM budgets"), "2");
}

}  // namespace
}  // namespace ledvar::database
