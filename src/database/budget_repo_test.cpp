#include "database/budget_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/migrate.h"
#include "database/test_db.h"

namespace ledvar::database {
namespace {

class BudgetRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testing::mustConnect(dir.file("ledvar.db"));
    ASSERT_NE(db, nullptr);
    auto st = Migrate(*db);
    ASSERT_TRUE(st) << st.error().message;
  }

  void sql(std::string_view s) {
    auto r = db->exec(ctx, s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }

  std::string storedText(std::string_view query) {
    std::string out;
    auto st = db->queryRow(ctx, query, {}, out);
    EXPECT_TRUE(st) << st.error().message;
    return out;
  }

  model::Budget mustCreate(const model::CreateBudgetRequest& req) {
    auto b = repo().Create(ctx, req);
    EXPECT_TRUE(b) << b.error().message;
    return b ? *b : model::Budget{};
  }

  BudgetRepo repo() { return NewBudgetRepo(*db); }

  testing::TempDir dir;
  std::unique_ptr<DB> db;
  Context ctx = Context::background();
};

TEST_F(BudgetRepoTest, CreateReturnsTheStoredRow) {
  const model::CreateBudgetRequest req{2025, 3, "forecast_2", 2, 8, 1234.5, "", "q1 plan", "ann"};
  model::Budget b = mustCreate(req);
  EXPECT_EQ(b.ID, 1);
  EXPECT_EQ(b.FiscalYear, 2025);
  EXPECT_EQ(b.FiscalPeriod, 3);
  EXPECT_EQ(b.Version, "forecast_2");
  EXPECT_EQ(b.DepartmentID, 2);
  EXPECT_EQ(b.GLAccountID, 8);
  EXPECT_EQ(b.Amount, 1234.5);
  EXPECT_EQ(b.Currency, "");  // no column default applies
  EXPECT_EQ(b.Notes, "q1 plan");
  EXPECT_EQ(b.CreatedBy, "ann");
  EXPECT_EQ(b.CreatedAt, b.UpdatedAt);
  EXPECT_LE(std::chrono::abs(b.CreatedAt - std::chrono::system_clock::now()),
            std::chrono::minutes(1));
}

TEST_F(BudgetRepoTest, CreateFailuresCarryTheStoreText) {
  mustCreate({2025, 1, "original", 1, 1, 10, "DKK", "", "ann"});
  struct Case {
    const char* name;
    model::CreateBudgetRequest req;
    const char* want;
  };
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
    auto b = repo().Create(ctx, c.req);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message, c.want) << c.name;
  }
  EXPECT_EQ(storedText("SELECT COUNT(*) FROM budgets"), "1");
}

TEST_F(BudgetRepoTest, UpdateChangesAmountAndNotesAndStampsUpdatedAt) {
  model::Budget b = mustCreate({2025, 1, "original", 1, 1, 10, "DKK", "first", "ann"});
  sql("UPDATE budgets SET created_at = '2020-01-02T03:04:05Z', updated_at = "
      "'2020-01-02T03:04:05Z'");

  auto u = repo().Update(ctx, b.ID, 0, "", "bob");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->Amount, 0);
  EXPECT_EQ(u->Notes, "");
  EXPECT_EQ(u->Currency, "DKK");
  EXPECT_EQ(u->CreatedBy, "ann");  // who changed it is recorded nowhere
  EXPECT_EQ(rfc3339::format(u->CreatedAt), "2020-01-02T03:04:05Z");
  EXPECT_GT(u->UpdatedAt, u->CreatedAt);
  // CURRENT_TIMESTAMP writes the other stored form, which must read back as the same time.
  std::string stored = storedText("SELECT updated_at FROM budgets");
  ASSERT_EQ(stored.size(), 19u) << stored;
  EXPECT_EQ(stored[10], ' ');
  EXPECT_EQ(rfc3339::parseStored(stored), u->UpdatedAt);

  auto missing = repo().Update(ctx, 42, 1, "x", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "fetch updated budget: sql: no rows in result set");
  EXPECT_EQ(storedText("SELECT COUNT(*) FROM budgets"), "1");
}

TEST_F(BudgetRepoTest, DeleteSucceedsOnceThenReportsNotFound) {
  model::Budget b = mustCreate({2025, 1, "original", 1, 1, 10, "DKK", "", ""});
  EXPECT_TRUE(repo().Delete(ctx, b.ID));
  auto again = repo().Delete(ctx, b.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "budget " + std::to_string(b.ID) + " not found");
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
    mustCreate({s.year, s.period, s.version, s.dept, s.gl, s.amount, "DKK", "", ""});
  }

  struct Case {
    const char* dept;
    const char* version;
    std::vector<std::pair<std::string, double>> want;  // in order; ties by code any order
  };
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
    auto rows = repo().List(ctx, 2025, 3, c.dept, c.version);
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<std::pair<std::string, double>> got;
    for (const auto& r : *rows) got.emplace_back(r.GLCode, r.Amount);
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    std::sort(got.begin(), got.end());  // SQLite picks the order among equal GL codes
    EXPECT_EQ(got, c.want);
  }

  auto rows = repo().List(ctx, 2025, 3, "SALES", "original");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const model::BudgetRow& r = rows->front();
  EXPECT_EQ(r.GLCode, "6300");
  EXPECT_EQ(r.GLDescription, "Software Subscriptions");
  EXPECT_EQ(r.GLType, "opex");
  EXPECT_FALSE(r.FavourHigh);
  EXPECT_EQ(r.Amount, 2);
  EXPECT_EQ(r.Currency, "DKK");
  EXPECT_EQ(r.DepartmentID, 2);
  EXPECT_EQ(r.GLAccountID, 8);

  auto revenue = repo().List(ctx, 2025, 3, "ENG", "original");
  ASSERT_TRUE(revenue) << revenue.error().message;
  EXPECT_TRUE(revenue->front().FavourHigh);  // 4000
}

TEST_F(BudgetRepoTest, ListFailureIsPrefixed) {
  Context cancelled = Context::withCancel();
  cancelled.cancel();
  auto rows = repo().List(cancelled, 2025, 3, "", "original");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "list budgets: context canceled");
}

}  // namespace
}  // namespace ledvar::database
