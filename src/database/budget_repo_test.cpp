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
    db_ = testing::MustConnect(dir_.File("ledvar.db"));
    ASSERT_NE(db_, nullptr);
    auto st = Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message;
  }

  void Sql(std::string_view s) {
    auto r = db_->Exec(ctx_, s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }

  std::string StoredText(std::string_view query) {
    std::string out;
    auto st = db_->QueryRow(ctx_, query, {}, out);
    EXPECT_TRUE(st) << st.error().message;
    return out;
  }

  model::Budget MustCreate(const model::CreateBudgetRequest& req) {
    auto b = Repo().Create(ctx_, req);
    EXPECT_TRUE(b) << b.error().message;
    return b ? *b : model::Budget{};
  }

  BudgetRepo Repo() { return BudgetRepo(*db_); }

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
  EXPECT_EQ(b.amount, 1234.5);
  EXPECT_EQ(b.currency, "");  // no column default applies
  EXPECT_EQ(b.notes, "q1 plan");
  EXPECT_EQ(b.created_by, "ann");
  EXPECT_EQ(b.created_at, b.updated_at);
  EXPECT_LE(std::chrono::abs(b.created_at - std::chrono::system_clock::now()),
            std::chrono::minutes(1));
}

TEST_F(BudgetRepoTest, CreateFailuresCarryTheStoreText) {
  MustCreate({2025, 1, "original", 1, 1, 10, "DKK", "", "ann"});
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
    auto b = Repo().Create(ctx_, c.req);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message, c.want) << c.name;
  }
  EXPECT_EQ(StoredText("SELECT COUNT(*) FROM budgets"), "1");
}

TEST_F(BudgetRepoTest, UpdateChangesAmountAndNotesAndStampsUpdatedAt) {
  model::Budget b = MustCreate({2025, 1, "original", 1, 1, 10, "DKK", "first", "ann"});
  Sql("UPDATE budgets SET created_at = '2020-01-02T03:04:05Z', updated_at = "
      "'2020-01-02T03:04:05Z'");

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
  ASSERT_EQ(stored.size(), 19u) << stored;
  EXPECT_EQ(stored[10], ' ');
  EXPECT_EQ(rfc3339::ParseStored(stored), u->updated_at);

  auto missing = Repo().Update(ctx_, 42, 1, "x", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "fetch updated budget: sql: no rows in result set");
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(StoredText("SELECT COUNT(*) FROM budgets"), "1");
}

TEST_F(BudgetRepoTest, DeleteSucceedsOnceThenReportsNotFound) {
  model::Budget b = MustCreate({2025, 1, "original", 1, 1, 10, "DKK", "", ""});
  EXPECT_TRUE(Repo().Delete(ctx_, b.id));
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
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    std::sort(got.begin(), got.end());  // SQLite picks the order among equal GL codes
    EXPECT_EQ(got, c.want);
  }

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

  auto revenue = Repo().List(ctx_, 2025, 3, "ENG", "original");
  ASSERT_TRUE(revenue) << revenue.error().message;
  EXPECT_TRUE(revenue->front().favour_high);  // 4000
}

TEST_F(BudgetRepoTest, ListFailureIsPrefixed) {
  Context cancelled = Context::WithCancel();
  cancelled.Cancel();
  auto rows = Repo().List(cancelled, 2025, 3, "", "original");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "list budgets: context canceled");
}

}  // namespace
}  // namespace ledvar::database
