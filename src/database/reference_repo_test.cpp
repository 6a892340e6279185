#include "database/reference_repo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/migrate.h"
#include "database/test_db.h"

namespace ledvar::database {
namespace {

class ReferenceRepoTest : public ::testing::Test {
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

  std::vector<std::string> departmentCodes() {
    auto list = repo().ListDepartments(ctx);
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> codes;
    if (list) {
      for (const auto& d : *list) codes.push_back(d.Code);
    }
    return codes;
  }

  ReferenceRepo repo() { return NewReferenceRepo(*db); }

  testing::TempDir dir;
  std::unique_ptr<DB> db;
  Context ctx = Context::background();
};

// The calls run one after another on this thread, so the pool hands them the same idle
// connection: its last insert row id is whatever that connection inserted before.
TEST_F(ReferenceRepoTest, UpsertTellsInsertFromUpdateWithoutTheLastInsertID) {
  auto repo = this->repo();

  auto ops = repo.CreateDepartment(ctx, {0, "OPS", "Ops", "CC-600", true, "caller's text"});
  ASSERT_TRUE(ops) << ops.error().message;
  EXPECT_EQ(ops->ID, 6);
  EXPECT_EQ(ops->CreatedAt, "caller's text");  // an insert answers with the given record

  // Right after inserting OPS the connection's last insert id is OPS's own id: an update of
  // OPS must still be seen as an update and answer with the stored row.
  sql("UPDATE departments SET created_at = '2001-02-03T04:05:06Z' WHERE code = 'OPS'");
  auto again = repo.CreateDepartment(ctx, {99, "OPS", "Operations", "", false, ""});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->ID, 6);
  EXPECT_EQ(again->Name, "Operations");
  EXPECT_EQ(again->CostCenter, "");
  EXPECT_FALSE(again->Active);
  EXPECT_EQ(again->CreatedAt, "2001-02-03T04:05:06Z");

  // After an insert into another table the last insert id names that row (budget 1), not
  // the department being updated.
  sql("INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id,"
      " amount, currency, notes, created_by) VALUES (2025, 1, 'original', 3, 3, 1, '', '', '')");
  auto sales = repo.CreateDepartment(ctx, {0, "SALES", "Sales EMEA", "CC-201", true, ""});
  ASSERT_TRUE(sales) << sales.error().message;
  EXPECT_EQ(sales->ID, 2);
  EXPECT_EQ(sales->Name, "Sales EMEA");
  // The stored text, in the insert-time form.
  EXPECT_TRUE(rfc3339::parseStored(sales->CreatedAt)) << sales->CreatedAt;
  EXPECT_EQ(sales->CreatedAt.size(), 20u) << sales->CreatedAt;
  EXPECT_EQ(sales->CreatedAt.find('T'), 10u) << sales->CreatedAt;

  auto gl = repo.CreateGLAccount(ctx, {0, "4100", "Services", "opex", false, false});
  ASSERT_TRUE(gl) << gl.error().message;
  EXPECT_EQ(gl->ID, 2);
  EXPECT_EQ(gl->Description, "Services");
  EXPECT_EQ(gl->Type, "opex");
  EXPECT_FALSE(gl->FavourHigh);
  EXPECT_FALSE(gl->Active);

  auto newGL = repo.CreateGLAccount(ctx, {0, "7000", "Depreciation", "capex", true, true});
  ASSERT_TRUE(newGL) << newGL.error().message;
  EXPECT_GT(newGL->ID, 12);  // an upsert that updates also draws from the id sequence
  auto newGLAgain = repo.CreateGLAccount(ctx, {0, "7000", "Amortisation", "capex", false, true});
  ASSERT_TRUE(newGLAgain) << newGLAgain.error().message;
  EXPECT_EQ(newGLAgain->ID, newGL->ID);
  EXPECT_EQ(newGLAgain->Description, "Amortisation");

  // A deleted code comes back with an id above every id used before.
  ASSERT_TRUE(repo.DeleteDepartment(ctx, 6));
  auto ops2 = repo.CreateDepartment(ctx, {0, "OPS", "Ops", "", true, ""});
  ASSERT_TRUE(ops2) << ops2.error().message;
  EXPECT_GT(ops2->ID, 6);
  EXPECT_EQ(ops2->CreatedAt, "");
}

TEST_F(ReferenceRepoTest, UpsertFailuresCarryTheirPrefix) {
  auto gl = repo().CreateGLAccount(ctx, {0, "7000", "Odd", "asset", false, true});
  ASSERT_FALSE(gl);
  EXPECT_EQ(gl.error().message,
            "upsert gl_account: constraint failed: CHECK constraint failed: type IN "
            "('revenue','cogs','opex','capex','headcount') (275)");

  Context cancelled = Context::withCancel();
  cancelled.cancel();
  auto d = repo().CreateDepartment(cancelled, {0, "OPS", "Ops", "", true, ""});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "upsert department: context canceled");
}

TEST_F(ReferenceRepoTest, FlagsReadTrueOnlyForOne) {
  sql("UPDATE departments SET active = 2 WHERE code = 'ENG'");
  sql("UPDATE departments SET active = 0 WHERE code = 'SALES'");
  sql("UPDATE gl_accounts SET favour_high = 2, active = 2 WHERE code = '4000'");
  sql("UPDATE gl_accounts SET favour_high = -1 WHERE code = '4100'");

  auto depts = repo().ListDepartments(ctx);
  ASSERT_TRUE(depts) << depts.error().message;
  ASSERT_EQ(depts->size(), 5u);
  EXPECT_EQ((*depts)[0].Code, "ENG");
  EXPECT_FALSE((*depts)[0].Active);
  EXPECT_TRUE((*depts)[1].Active);   // FINANCE
  EXPECT_FALSE((*depts)[4].Active);  // SALES

  auto gls = repo().ListGLAccounts(ctx);
  ASSERT_TRUE(gls) << gls.error().message;
  ASSERT_EQ(gls->size(), 12u);
  EXPECT_EQ((*gls)[0].Code, "4000");
  EXPECT_FALSE((*gls)[0].FavourHigh);
  EXPECT_FALSE((*gls)[0].Active);
  EXPECT_FALSE((*gls)[1].FavourHigh);
  EXPECT_TRUE((*gls)[1].Active);
}

TEST_F(ReferenceRepoTest, ListsInByteOrderOfCode) {
  for (const char* code : {"eng", "9", "10", "Zed", "ENGX"}) {
    auto d = repo().CreateDepartment(ctx, {0, code, "x", "", true, ""});
    ASSERT_TRUE(d) << d.error().message;
  }
  EXPECT_EQ(departmentCodes(),
            (std::vector<std::string>{"10", "9", "ENG", "ENGX", "FINANCE", "MKTG", "PRODUCT",
                                      "SALES", "Zed", "eng"}));

  auto gls = repo().ListGLAccounts(ctx);
  ASSERT_TRUE(gls) << gls.error().message;
  ASSERT_EQ(gls->size(), 12u);
  const model::GLAccount& first = gls->front();
  EXPECT_EQ(first.ID, 1);
  EXPECT_EQ(first.Code, "4000");
  EXPECT_EQ(first.Description, "Subscription Revenue");
  EXPECT_EQ(first.Type, "revenue");
  EXPECT_TRUE(first.FavourHigh);
  EXPECT_TRUE(first.Active);
  EXPECT_EQ(gls->back().Code, "6600");
}

TEST_F(ReferenceRepoTest, DeleteIgnoresMissingIDsAndIsRefusedWhileReferenced) {
  auto repo = this->repo();
  EXPECT_TRUE(repo.DeleteDepartment(ctx, 999));
  EXPECT_TRUE(repo.DeleteGLAccount(ctx, 999));

  sql("INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount,"
      " currency, source) VALUES (2025, 1, 1, 8, 5, 'DKK', 'erp')");
  auto d = repo.DeleteDepartment(ctx, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "constraint failed: FOREIGN KEY constraint failed (787)");
  auto g = repo.DeleteGLAccount(ctx, 8);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "constraint failed: FOREIGN KEY constraint failed (787)");
  EXPECT_EQ(departmentCodes().front(), "ENG");

  sql("DELETE FROM actuals");
  for (int64_t id = 1; id <= 5; ++id) ASSERT_TRUE(repo.DeleteDepartment(ctx, id));
  auto list = repo.ListDepartments(ctx);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace ledvar::database
