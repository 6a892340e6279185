/*
 * Drives the service against a real, migrated SQLite database in a temporary directory, so each
 * result comes from the repository and the schema's own constraints. One budget is created,
 * updated and deleted in turn, with a refused creation in between, and the exact error texts show
 * that the service adds nothing to them.
 */
#include "service/budget_service.h"

#include <gtest/gtest.h>

#include <memory>

#include "database/migrate.h"
#include "database/sqlite/test_db.h"

namespace ledvar::service {
namespace {

class BudgetServiceTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the test can use db_ unchecked.
  void SetUp() override {
    db_ = database::testing::MustConnect(dir_.File("ledvar.db"));
    ASSERT_NE(db_, nullptr);
    auto st = database::Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message;
  }

  // Members are destroyed in reverse order: db_ goes before the directory its file lies in.
  database::testing::TempDir dir_;
  std::unique_ptr<database::DB> db_;
  Context ctx_ = Context::Background();
};

TEST_F(BudgetServiceTest, ForwardsToTheRepositoryUnchanged) {
  // The service keeps only a reference, so the repository is declared first and outlives it.
  auto repo = database::BudgetRepo(*db_);
  auto svc = BudgetService(repo);

  auto created = svc.Create(ctx_, {2025, 1, "original", 1, 1, 10, "DKK", "plan", "ann"});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->notes, "plan");

  // Amount 0 and empty notes are written, not taken as "unchanged".
  auto updated = svc.Update(ctx_, created->id, 0, "", "");
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->amount, 0);
  EXPECT_EQ(updated->notes, "");

  // Period 13 is just past the allowed 1 to 12.
  auto refused = svc.Create(ctx_, {2025, 13, "original", 1, 1, 10, "DKK", "", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "create budget: constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 "
            "AND 12 (275)");

  EXPECT_TRUE(svc.Delete(ctx_, created->id));
  // Deleting the same id again is an error, not a silent success.
  auto gone = svc.Delete(ctx_, created->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "budget " + std::to_string(created->id) + " not found");
}

}  // namespace
}  // namespace ledvar::service
