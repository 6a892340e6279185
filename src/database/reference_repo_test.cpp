/*
 * Runs the reference repository against a real SQLite file that the fixture creates and migrates
 * before a test body starts. The expected ids, codes and row counts rest on the rows present after
 * migration: five departments with ids 1 to 5 and twelve GL accounts. Raw SQL sets up states the
 * repository's own writes would not produce, and the tests then read the results back through the
 * repository. Steps within a test build on each other, so their order matters.
 */
#include "database/reference_repo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/migrate.h"
#include "database/sqlite/test_db.h"

namespace ledvar::database {
namespace {

// GoogleTest builds a new fixture object for each test, so changes made by one test do not reach
// the next. Members are destroyed in reverse order of declaration: db_ goes before dir_, so the
// database is closed before the directory object is destroyed.
class ReferenceRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::MustConnect(dir_.File("ledvar.db"));
    // A fatal failure here ends SetUp before the null pointer is dereferenced, and GoogleTest then
    // skips the test body.
    ASSERT_NE(db_, nullptr);
    auto st = Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message;
  }

  // ASSERT_TRUE returns from this helper alone: a failed statement marks the test as failed, but
  // the calling test goes on.
  void Sql(std::string_view s) {
    auto r = db_->Exec(ctx_, s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }

  // Fatal assertions need a void function, so this one uses EXPECT_TRUE and checks the result
  // again before reading it. A failed listing yields an empty vector.
  std::vector<std::string> DepartmentCodes() {
    auto list = Repo().ListDepartments(ctx_);
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> codes;
    if (list) {
      for (const auto& d : *list) codes.push_back(d.code);
    }
    return codes;
  }

  ReferenceRepo Repo() { return ReferenceRepo(*db_); }

  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
  Context ctx_ = Context::Background();
};

// The calls run one after another on this thread, so the pool hands them the same idle
// connection: its last insert row id is whatever that connection inserted before.
TEST_F(ReferenceRepoTest, UpsertTellsInsertFromUpdateWithoutTheLastInsertID) {
  auto repo = this->Repo();

  auto ops = repo.CreateDepartment(ctx_, {0, "OPS", "Ops", "CC-600", true, "caller's text"});
  ASSERT_TRUE(ops) << ops.error().message;
  // Migration leaves departments 1 to 5, so the first insert gets 6.
  EXPECT_EQ(ops->id, 6);
  EXPECT_EQ(ops->created_at, "caller's text");  // an insert answers with the given record

  // Right after inserting OPS the connection's last insert id is OPS's own id: an update of
  // OPS must still be seen as an update and answer with the stored row.
  Sql("UPDATE departments SET created_at = '2001-02-03T04:05:06Z' WHERE code = 'OPS'");
  // The given id 99 must be ignored, while the empty cost centre and the false flag must overwrite
  // the stored values instead of meaning "leave as is".
  auto again = repo.CreateDepartment(ctx_, {99, "OPS", "Operations", "", false, ""});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->id, 6);
  EXPECT_EQ(again->name, "Operations");
  EXPECT_EQ(again->cost_center, "");
  EXPECT_FALSE(again->active);
  EXPECT_EQ(again->created_at, "2001-02-03T04:05:06Z");

  // After an insert into another table the last insert id names that row (budget 1), not
  // the department being updated.
  Sql("INSERT INTO budgets (fiscal_year, fiscal_period, version, department_id, gl_account_id,"
      " amount, currency, notes, created_by) VALUES (2025, 1, 'original', 3, 3, 1, '', '', '')");
  auto sales = repo.CreateDepartment(ctx_, {0, "SALES", "Sales EMEA", "CC-201", true, ""});
  ASSERT_TRUE(sales) << sales.error().message;
  EXPECT_EQ(sales->id, 2);
  EXPECT_EQ(sales->name, "Sales EMEA");
  // The stored text, in the insert-time form.
  EXPECT_TRUE(rfc3339::ParseStored(sales->created_at)) << sales->created_at;
  // For example, 2001-02-03T04:05:06Z has 20 characters with the T at index 10; a fraction of a
  // second or a numeric offset would change the length.
  EXPECT_EQ(sales->created_at.size(), 20u) << sales->created_at;
  EXPECT_EQ(sales->created_at.find('T'), 10u) << sales->created_at;

  auto gl = repo.CreateGLAccount(ctx_, {0, "4100", "Services", "opex", false, false});
  ASSERT_TRUE(gl) << gl.error().message;
  EXPECT_EQ(gl->id, 2);
  EXPECT_EQ(gl->description, "Services");
  EXPECT_EQ(gl->type, "opex");
  EXPECT_FALSE(gl->favour_high);
  EXPECT_FALSE(gl->active);

  auto new_gl = repo.CreateGLAccount(ctx_, {0, "7000", "Depreciation", "capex", true, true});
  ASSERT_TRUE(new_gl) << new_gl.error().message;
  EXPECT_GT(new_gl->id, 12);  // an upsert that updates also draws from the id sequence
  auto new_gl_again = repo.CreateGLAccount(ctx_, {0, "7000", "Amortisation", "capex", false, true});
  ASSERT_TRUE(new_gl_again) << new_gl_again.error().message;
  EXPECT_EQ(new_gl_again->id, new_gl->id);
  EXPECT_EQ(new_gl_again->description, "Amortisation");

  // A deleted code comes back with an id above every id used before.
  ASSERT_TRUE(repo.DeleteDepartment(ctx_, 6));
  // With row 6 deleted the highest remaining id is 5, so taking the largest id plus one would give
  // 6 again. Requiring more than 6 proves that ids are not reused.
  auto ops2 = repo.CreateDepartment(ctx_, {0, "OPS", "Ops", "", true, ""});
  ASSERT_TRUE(ops2) << ops2.error().message;
  EXPECT_GT(ops2->id, 6);
  EXPECT_EQ(ops2->created_at, "");
}

TEST_F(ReferenceRepoTest, UpsertFailuresCarryTheirPrefix) {
  // The type is outside the set the table's CHECK allows, so the store refuses the row. The whole
  // message is compared, which pins both the prefix and the store's text.
  auto gl = Repo().CreateGLAccount(ctx_, {0, "7000", "Odd", "asset", false, true});
  ASSERT_FALSE(gl);
  EXPECT_EQ(gl.error().message,
            "upsert gl_account: constraint failed: CHECK constraint failed: type IN "
            "('revenue','cogs','opex','capex','headcount') (275)");

  // The department itself is valid and new, so the cancelled context is the sole reason for the
  // failure.
  Context cancelled = Context::WithCancel();
  cancelled.Cancel();
  auto d = Repo().CreateDepartment(cancelled, {0, "OPS", "Ops", "", true, ""});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "upsert department: context canceled");
}

TEST_F(ReferenceRepoTest, FlagsReadTrueOnlyForOne) {
  // BoolToInt writes just 0 or 1, so other values have to be stored by raw SQL. Reading must
  // compare with 1 and not test for non-zero: 2 and -1 both come back false.
  Sql("UPDATE departments SET active = 2 WHERE code = 'ENG'");
  Sql("UPDATE departments SET active = 0 WHERE code = 'SALES'");
  Sql("UPDATE gl_accounts SET favour_high = 2, active = 2 WHERE code = '4000'");
  Sql("UPDATE gl_accounts SET favour_high = -1 WHERE code = '4100'");

  auto depts = Repo().ListDepartments(ctx_);
  ASSERT_TRUE(depts) << depts.error().message;
  ASSERT_EQ(depts->size(), 5u);
  EXPECT_EQ((*depts)[0].code, "ENG");
  EXPECT_FALSE((*depts)[0].active);
  EXPECT_TRUE((*depts)[1].active);   // FINANCE
  EXPECT_FALSE((*depts)[4].active);  // SALES

  auto gls = Repo().ListGLAccounts(ctx_);
  ASSERT_TRUE(gls) << gls.error().message;
  ASSERT_EQ(gls->size(), 12u);
  EXPECT_EQ((*gls)[0].code, "4000");
  EXPECT_FALSE((*gls)[0].favour_high);
  EXPECT_FALSE((*gls)[0].active);
  // Index 1 is account 4100, whose favour_high was set to -1; its active flag was left alone and
  // still reads true.
  EXPECT_FALSE((*gls)[1].favour_high);
  EXPECT_TRUE((*gls)[1].active);
}

TEST_F(ReferenceRepoTest, ListsInByteOrderOfCode) {
  // Byte order puts digits before capitals and capitals before small letters. "10" precedes "9"
  // because '1' is less than '9', and "ENG" precedes "ENGX" as its prefix. The codes are inserted
  // out of order, so a listing by id would fail.
  for (const char* code : {"eng", "9", "10", "Zed", "ENGX"}) {
    auto d = Repo().CreateDepartment(ctx_, {0, code, "x", "", true, ""});
    ASSERT_TRUE(d) << d.error().message;
  }
  EXPECT_EQ(DepartmentCodes(),
            (std::vector<std::string>{"10", "9", "ENG", "ENGX", "FINANCE", "MKTG", "PRODUCT",
                                      "SALES", "Zed", "eng"}));

  auto gls = Repo().ListGLAccounts(ctx_);
  ASSERT_TRUE(gls) << gls.error().message;
  ASSERT_EQ(gls->size(), 12u);
  const model::GLAccount& first = gls->front();
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.code, "4000");
  EXPECT_EQ(first.description, "Subscription Revenue");
  EXPECT_EQ(first.type, "revenue");
  EXPECT_TRUE(first.favour_high);
  EXPECT_TRUE(first.active);
  EXPECT_EQ(gls->back().code, "6600");
}

TEST_F(ReferenceRepoTest, DeleteIgnoresMissingIDsAndIsRefusedWhileReferenced) {
  auto repo = this->Repo();
  EXPECT_TRUE(repo.DeleteDepartment(ctx_, 999));
  EXPECT_TRUE(repo.DeleteGLAccount(ctx_, 999));

  // One row refers to both department 1 and account 8, so it blocks both deletions below.
  Sql("INSERT INTO actuals (fiscal_year, fiscal_period, department_id, gl_account_id, amount,"
      " currency, source) VALUES (2025, 1, 1, 8, 5, 'DKK', 'erp')");
  auto d = repo.DeleteDepartment(ctx_, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "constraint failed: FOREIGN KEY constraint failed (787)");
  auto g = repo.DeleteGLAccount(ctx_, 8);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "constraint failed: FOREIGN KEY constraint failed (787)");
  EXPECT_EQ(DepartmentCodes().front(), "ENG");

  // Once the referring row is gone, the same department can be deleted along with the others.
  Sql("DELETE FROM actuals");
  for (int64_t id = 1; id <= 5; ++id) ASSERT_TRUE(repo.DeleteDepartment(ctx_, id));
  // An empty table is a successful result with no elements, not an error.
  auto list = repo.ListDepartments(ctx_);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace ledvar::database
