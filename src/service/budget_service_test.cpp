#include "service/budget_service.h"

#include <gtest/gtest.h>

#include <memory>

#include "database/migrate.h"
#include "database/test_db.h"

namespace ledvar::service {
namespace {

class BudgetServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = database::testing::mustConnect(dir.file("ledvar.db"));
    ASSERT_NE(db, nullptr);
    auto st = database::Migrate(*db);
    ASSERT_TRUE(st) << st.error().message;
  }

  database::testing::TempDir dir;
  std::unique_ptr<database::DB> db;
  Context ctx = Context::background();
};

TEST_F(BudgetServiceTest, ForwardsToTheRepositoryUnchanged) {
  auto repo = database::NewBudgetRepo(*db);
  auto svc = NewBudgetService(repo);

  auto created = svc.Create(ctx, {2025, 1, "original", 1, 1, 10, "DKK", "plan", "ann"});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->Notes, "plan");

  // Amount 0 and empty notes are written, not taken as "unchanged".
  auto updated = svc.Update(ctx, created->ID, 0, "", "");
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->Amount, 0);
  EXPECT_EQ(updated->Notes, "");

  auto refused = svc.Create(ctx, {2025, 13, "original", 1, 1, 10, "DKK", "", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "create budget: constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 "
            "AND 12 (275)");

  EXPECT_TRUE(svc.Delete(ctx, created->ID));
  auto gone = svc.Delete(ctx, created->ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "budget " + std::to_string(created->ID) + " not found");
}

}  // namespace
}  // namespace ledvar::service
