/*
 * Tests the store of actual figures on a database file, and the hash table of its sums on its own.
 * Each database test gets a new, migrated file, writes figures through Ingest and reads them back
 * through the repo or with plain SQL. The tests do not create ENG, SALES or the GL accounts
 * themselves: those rows, and the fixed ids expected for them, come from the migrations, so a
 * change there can break expectations here.
 */
#include "database/actuals_repo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/migrate.h"
#include "database/sqlite/test_db.h"

namespace ledvar::database {
namespace {

class ActualsRepoTest : public ::testing::Test {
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

  // Starts from -1, which no COUNT returns, so a failed query is not mistaken for an empty table.
  int64_t StoredCount() {
    int64_t n = -1;
    auto st = db_->QueryRow(ctx_, "SELECT COUNT(*) FROM actuals", {}, n);
    EXPECT_TRUE(st) << st.error().message;
    return n;
  }

  void MustIngest(const model::IngestActualsRequest& req) {
    auto a = Repo().Ingest(ctx_, req);
    ASSERT_TRUE(a) << a.error().message;
  }

  ActualsRepo Repo() { return ActualsRepo(*db_); }

  // Declared before db_ and so destroyed after it: the database is closed before the directory
  // with its file goes.
  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
  Context ctx_ = Context::Background();
};

TEST_F(ActualsRepoTest, RepeatedIngestReplacesAmountSourceAndCurrency) {
  auto first = Repo().Ingest(ctx_, {2025, 3, "ENG", "6300", 120, "DKK", "erp"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, 1);
  EXPECT_EQ(first->fiscal_year, 2025);
  EXPECT_EQ(first->fiscal_period, 3);
  EXPECT_EQ(first->department_id, 1);
  EXPECT_EQ(first->gl_account_id, 8);
  EXPECT_EQ(first->gl_code, "");
  EXPECT_EQ(first->amount, 120);
  EXPECT_EQ(first->currency, "DKK");
  EXPECT_EQ(first->source, "erp");
  EXPECT_LE(std::chrono::abs(first->ingested_at - std::chrono::system_clock::now()),
            std::chrono::minutes(1));

  // An old stamp shows that the second ingest keeps the first one's.
  Sql("UPDATE actuals SET ingested_at = '2020-01-02T03:04:05Z'");
  // Same year, period, department and GL account as above, so this must hit the stored row: an
  // added amount would show as 215.5, a second row in the count.
  auto second = Repo().Ingest(ctx_, {2025, 3, "ENG", "6300", 95.5, "EUR", "manual"});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(rfc3339::Format(second->ingested_at), "2020-01-02T03:04:05Z");
  EXPECT_EQ(second->amount, 95.5);  // replaced, not added
  EXPECT_EQ(second->source, "manual");
  EXPECT_EQ(second->currency, "EUR");
  EXPECT_EQ(second->gl_code, "");
  EXPECT_EQ(StoredCount(), 1);
}

TEST_F(ActualsRepoTest, IngestFailuresNameTheirCause) {
  struct Case {
    model::IngestActualsRequest req;
    const char* want;
    ErrorKind kind = ErrorKind::kNotFound;
  };
  // The first case has both codes unknown and expects the department's message, which pins the
  // order of the lookups. The next ones show that codes match without folding case or trimming
  // blanks, and that the message escapes quotes, backslashes and line breaks. Periods 13 and 0
  // come with valid codes, so they get as far as the table's own CHECK.
  const Case cases[] = {
      {{2025, 3, "XYZ", "9999", 1, "DKK", ""},
       R"(department "XYZ" not found: sql: no rows in result set)"},
      {{2025, 3, "eng", "6300", 1, "DKK", ""},
       R"(department "eng" not found: sql: no rows in result set)"},
      {{2025, 3, "ENG ", "6300", 1, "DKK", ""},
       R"(department "ENG " not found: sql: no rows in result set)"},
      {{2025, 3, "E\"N\\G\n", "6300", 1, "DKK", ""},
       R"(department "E\"N\\G\n" not found: sql: no rows in result set)"},
      {{2025, 3, "ENG", "63 00", 1, "DKK", ""},
       R"(GL account "63 00" not found: sql: no rows in result set)"},
      {{2025, 13, "ENG", "6300", 1, "DKK", ""},
       "upsert actual: constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND "
       "12 (275)",
       ErrorKind::kConstraint},
      {{2025, 0, "ENG", "6300", 1, "DKK", ""},
       "upsert actual: constraint failed: CHECK constraint failed: fiscal_period BETWEEN 1 AND "
       "12 (275)",
       ErrorKind::kConstraint},
  };
  for (const Case& c : cases) {
    auto a = Repo().Ingest(ctx_, c.req);
    ASSERT_FALSE(a) << c.want;
    EXPECT_EQ(a.error().message, c.want);
    EXPECT_EQ(a.error().kind, c.kind) << c.want;
  }
  EXPECT_EQ(StoredCount(), 0);
}

// The sums of a report of every department: thousands of pairs, ids dense on both sides, the
// table grown while they are added or made room for first.
TEST(ActualSumsTest, ThousandsOfPairsAddUpAndAreFound) {
  // With 0 the table grows from nothing, with 10 it starts too small, with 5000 it must not grow:
  // a power of two that is at most half used means at least 16384 slots, as 8192 would be over
  // half full.
  for (size_t reserved : {size_t{0}, size_t{10}, size_t{5000}}) {
    SCOPED_TRACE(reserved);
    ActualSums sums;
    sums.Reserve(reserved);
    // The second pass must find the pairs of the first instead of adding them again. Department 3
    // and account 7 get 3007 twice, so 6014, and the size stays 5000.
    for (int pass = 0; pass < 2; ++pass)
      for (int64_t d = 1; d <= 100; ++d)
        for (int64_t g = 1; g <= 50; ++g) sums[{d, g}] += double(d * 1000 + g);
    EXPECT_EQ(sums.Size(), 5000u);
    bool all_found = true;
    for (int64_t d = 1; d <= 100; ++d) {
      for (int64_t g = 1; g <= 50; ++g) {
        const double* sum = sums.Find({d, g});
        all_found = all_found && sum != nullptr && *sum == 2.0 * double(d * 1000 + g);
      }
    }
    EXPECT_TRUE(all_found);
    // Keys just outside the filled ranges. {0, 0} is also the key a free slot holds by default, so
    // Find must go by the slot's used mark and not by the key alone.
    for (const ActualKey absent : {ActualKey{0, 0}, ActualKey{101, 1}, ActualKey{1, 51},
                                   ActualKey{50, 0}, ActualKey{-1, 7}}) {
      EXPECT_EQ(sums.Find(absent), nullptr) << absent.department_id << "/" << absent.gl_account_id;
    }
    // Equal whatever the order the pairs came in; a sum or a pair apart is not equal.
    ActualSums reversed;
    // Filled backwards and without Reserve, so colliding pairs can land in other slots than in
    // sums; equality has to go by key, not by position.
    for (int64_t d = 100; d >= 1; --d)
      for (int64_t g = 50; g >= 1; --g) reversed[{d, g}] = 2.0 * double(d * 1000 + g);
    EXPECT_TRUE(sums == reversed);
    reversed[{7, 7}] += 0.5;
    EXPECT_FALSE(sums == reversed);
    reversed[{7, 7}] -= 0.5;
    // A pair whose sum is 0 still counts as a pair: 5001 against 5000.
    reversed[{101, 1}] = 0;
    EXPECT_FALSE(sums == reversed);
  }
  // A default table has no slots and SlotOf needs at least one, so Find has to answer before it
  // gets there.
  EXPECT_EQ(ActualSums().Find({1, 1}), nullptr);
  EXPECT_TRUE(ActualSums() == ActualSums({}));
}

TEST_F(ActualsRepoTest, ListByPeriodSumsPerDepartmentAndGLAccount) {
  MustIngest({2025, 3, "ENG", "6300", 120, "DKK", ""});
  MustIngest({2025, 3, "SALES", "6300", 80, "DKK", ""});
  MustIngest({2025, 3, "ENG", "4000", 7.25, "DKK", ""});
  MustIngest({2025, 4, "ENG", "6300", 1000, "DKK", ""});    // other period
  MustIngest({2024, 3, "SALES", "6300", 5000, "DKK", ""});  // other year

  const ActualKey eng6300{1, 8}, sales6300{2, 8}, eng4000{1, 1};
  struct Case {
    const char* dept;
    ActualSums want;
  };
  // The empty code selects every department. The lower-case one matches none and gives empty sums,
  // not an error, unlike Ingest, which refuses an unknown code.
  const Case cases[] = {
      {"", {{eng6300, 120}, {sales6300, 80}, {eng4000, 7.25}}},
      {"ENG", {{eng6300, 120}, {eng4000, 7.25}}},
      {"SALES", {{sales6300, 80}}},
      {"eng", {}},
      {"MKTG", {}},
  };
  for (const Case& c : cases) {
    auto sums = Repo().ListByPeriod(ctx_, 2025, 3, c.dept);
    ASSERT_TRUE(sums) << sums.error().message;
    EXPECT_EQ(*sums, c.want) << "dept \"" << c.dept << "\"";
  }

  auto none = Repo().ListByPeriod(ctx_, 2025, 5, "");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->Empty());
}

TEST_F(ActualsRepoTest, ListByPeriodFailureIsPrefixed) {
  Context cancelled = Context::WithCancel();
  cancelled.Cancel();
  auto sums = Repo().ListByPeriod(cancelled, 2025, 3, "ENG");
  ASSERT_FALSE(sums);
  EXPECT_EQ(sums.error().message, "list actuals: context canceled");
}

TEST_F(ActualsRepoTest, ExportListsTheSelectionInPeriodDepartmentGLOrder) {
  // Gets a later id than ENG and SALES but sorts first by code, so an export ordered by department
  // id would fail the test.
  Sql("INSERT INTO departments (code, name) VALUES ('AAA', 'sorts first by code')");
  std::vector<int64_t> ids;
  for (const model::IngestActualsRequest& req : std::initializer_list<model::IngestActualsRequest>{
           {2025, 2, "ENG", "6300", 1, "DKK", "erp"},
           {2025, 1, "SALES", "6300", 2, "DKK", ""},
           {2025, 1, "SALES", "4000", 3, "DKK", ""},
           {2025, 1, "AAA", "6600", 4, "DKK", ""},
           {2024, 1, "ENG", "4000", 5, "DKK", ""},
       }) {
    auto a = Repo().Ingest(ctx_, req);
    ASSERT_TRUE(a) << a.error().message;
    ids.push_back(a->id);
  }
  struct Case {
    ExportFilter f;
    std::vector<int64_t> want;  // indexes into ids
  };
  // For 2025 the order is AAA 6600 (3), SALES 4000 (2) and SALES 6300 (1), all of period 1, then
  // ENG 6300 of period 2 (0); index 4 belongs to 2024 and stays out.
  const Case cases[] = {
      {{2025, 0, "", "forecast_1"}, {3, 2, 1, 0}},  // actuals have no version
      {{2025, 1, "SALES", ""}, {2, 1}},
      {{2025, 2, "SALES", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "period " << c.f.period << " dept " << c.f.dept_code);
    std::vector<int64_t> got;
    ASSERT_TRUE(Repo().Export(ctx_, c.f, [&](const model::ActualExport& a) -> Status {
      got.push_back(a.id);
      return {};
    }));
    std::vector<int64_t> want;
    for (int64_t i : c.want) want.push_back(ids[size_t(i)]);
    EXPECT_EQ(got, want);
  }

  std::vector<model::ActualExport> one;
  ASSERT_TRUE(Repo().Export(ctx_, {2025, 2, "", ""}, [&](const model::ActualExport& a) -> Status {
    one.push_back(a);
    return {};
  }));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].dept_code, "ENG");
  EXPECT_EQ(one[0].department_id, 1);
  EXPECT_EQ(one[0].gl_code, "6300");
  EXPECT_EQ(one[0].gl_account_id, 8);
  EXPECT_EQ(one[0].source, "erp");

  Context cancelled = Context::WithCancel();
  cancelled.Cancel();
  auto st = Repo().Export(cancelled, {2025, 0, "", ""},
                          [](const model::ActualExport&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "export actuals: context canceled");
}

}  // namespace
}  // namespace ledvar::database
