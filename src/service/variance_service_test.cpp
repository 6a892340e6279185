/*
 * Checks the period and range builders on hand-made rows and figures, then VarianceService on a
 * freshly migrated database. The builder tests share Row, WorkedRows, WorkedSums and
 * kWorkedFilter, so changing one of those shifts the expected values of several tests. Doubles are
 * compared exactly, which ties the tests to the order of operations in the builders. The service
 * tests write through the repositories and read back through the service, including cancelled
 * reads and writes that land in the middle of a report.
 */
#include "service/variance_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/migrate.h"
#include "database/sqlite/test_db.h"

namespace ledvar::service {
namespace {

using database::ActualSums;
using model::BudgetRow;

// The builder tests need only distinct ids. The service tests need the ids that the migrated
// database gives these codes, since they create budgets by id but ingest actuals by code, and a
// report has to match the two.
constexpr int64_t kENG = 1, kSALES = 2;
constexpr int64_t kGL4000 = 1, kGL5000 = 3, kGL6100 = 5, kGL6300 = 8, kGL6600 = 12;

// The type follows favour_high, and a department other than kENG is labelled SALES, so a third
// department would need a change here.
BudgetRow Row(const char* code, bool favour_high, double amount, int64_t dept, int64_t gl) {
  return BudgetRow{code,
                   std::string("desc ") + code,
                   favour_high ? "revenue" : "opex",
                   favour_high,
                   amount,
                   "DKK",
                   dept,
                   gl,
                   dept == kENG ? "ENG" : "SALES"};
}

// The ENG report of one period: three lines, and actuals that no row of it may pick up
// (another department on a budgeted account, and an account without a budget).
std::vector<BudgetRow> WorkedRows() {
  return {Row("4000", true, 1000, kENG, kGL4000), Row("5000", false, 500, kENG, kGL5000),
          Row("6100", false, 800, kENG, kGL6100)};
}
ActualSums WorkedSums() {
  // Keys are department, then GL account. The last two entries are the ones no row may take:
  // counting them would lift the total actual from 2683.5 to 7683.5 or 2725.5.
  return {{{kENG, kGL4000}, 1234.5},
          {{kENG, kGL5000}, 650},
          {{kENG, kGL6100}, 799},
          {{kSALES, kGL4000}, 5000},
          {{kENG, kGL6600}, 42}};
}
// BuildReport only copies these fields into the report and selects nothing by them, so the rows
// passed in must already fit.
const VarianceFilter kWorkedFilter{2025, 3, "ENG", "original"};

TEST(VarianceReport, WorkedExample) {
  model::VarianceReport r = BuildReport(kWorkedFilter, WorkedRows(), WorkedSums());
  EXPECT_EQ(r.department, "ENG");
  EXPECT_EQ(r.fiscal_year, 2025);
  EXPECT_EQ(r.fiscal_period, 3);
  EXPECT_EQ(r.version, "original");
  EXPECT_EQ(r.currency, "DKK");
  ASSERT_TRUE(r.lines);
  // Fatal, because the loop below indexes three lines without checking.
  ASSERT_EQ(r.lines->size(), 3u);

  struct Want {
    const char* code;
    double budget, actual, variance, pct;
    const char* status;
  };
  const Want want[] = {
      {"4000", 1000, 1234.5, 234.5, 23.45, "favourable"},
      {"5000", 500, 650, 150, 30, "unfavourable"},
      // -1 / 800 * 10000 is -12.5 exactly: halves round away from zero.
      {"6100", 800, 799, -1, -0.13, "favourable"},
  };
  // Matching by index also pins the order: lines must follow the rows.
  for (size_t i = 0; i < std::size(want); ++i) {
    const model::VarianceLine& l = (*r.lines)[i];
    SCOPED_TRACE(want[i].code);
    EXPECT_EQ(l.gl_code, want[i].code);
    EXPECT_EQ(l.gl_description, std::string("desc ") + want[i].code);
    EXPECT_EQ(l.gl_type, i == 0 ? "revenue" : "opex");
    EXPECT_EQ(l.budget, want[i].budget);
    EXPECT_EQ(l.actual, want[i].actual);
    EXPECT_EQ(l.variance_abs, want[i].variance);
    // Compares an optional with a plain number, so an absent percentage fails too. Exact equality
    // works because 2345 / 100 gives the same double as the literal 23.45.
    EXPECT_EQ(l.variance_pct, want[i].pct);
    EXPECT_EQ(l.status, want[i].status);
    EXPECT_EQ(l.currency, "DKK");
  }
  EXPECT_EQ(r.total_budget, 2300);
  EXPECT_EQ(r.total_actual, 2683.5);
  EXPECT_EQ(r.total_variance, 383.5);
  // 383.5 / 2300 is about 16.674 percent. Averaging the three lines' percentages would give about
  // 17.77 instead.
  EXPECT_EQ(r.variance_pct, 16.67);
}

// Each case builds a report of one row, so the line and the totals can be checked against the same
// numbers.
TEST(VarianceReport, SingleLines) {
  struct Case {
    double budget, actual;
    bool favour_high;
    double variance;
    std::optional<double> pct;
    const char* status;
  };
  // In double, 1000.01 - 1000 falls just short of 0.01 and stays in the band, while 1000.02 gives
  // a favourable line whose percentage still rounds to 0. In the third case the scaled ratio is
  // just short of -0.5, so it rounds to negative zero rather than to -1.
  const Case cases[] = {
      {1000, 1000.01, true, 0.009999999999990905, 0.0, "on_budget"},
      {1000, 1000.02, true, 0.01999999999998181, 0.0, "favourable"},
      {2000, 1999.9, false, -0.09999999999990905, -0.0, "favourable"},
      {0, 0.01, false, 0.01, std::nullopt, "unfavourable"},  // exactly 0.01 is outside the band
      {0, 250, false, 250, std::nullopt, "unfavourable"},
      {0, 0, true, 0, std::nullopt, "on_budget"},
      {-200, -100, false, 100, -50, "unfavourable"},  // the sign follows the division
      {1000, 0, false, -1000, -100, "favourable"},
      {800, 801, false, 1, 0.13, "unfavourable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "budget " << c.budget << " actual " << c.actual);
    ActualSums sums;
    // A zero actual is left out of the sums, so these cases also cover a row for which no sum is
    // found.
    if (c.actual != 0) sums[{kENG, kGL6300}] = c.actual;
    model::VarianceReport r =
        BuildReport(kWorkedFilter, {Row("6300", c.favour_high, c.budget, kENG, kGL6300)}, sums);
    ASSERT_TRUE(r.lines);
    ASSERT_EQ(r.lines->size(), 1u);
    const model::VarianceLine& l = r.lines->front();
    EXPECT_EQ(l.actual, c.actual);
    EXPECT_EQ(l.variance_abs, c.variance);
    // Fatal, so that the values below are read only when both sides agree on whether there is a
    // percentage.
    ASSERT_EQ(l.variance_pct.has_value(), c.pct.has_value());
    if (c.pct) {
      EXPECT_EQ(*l.variance_pct, *c.pct);
      // Needed because -0.0 equals 0.0 in the comparison above; only the sign bit tells them
      // apart.
      EXPECT_EQ(std::signbit(*l.variance_pct), std::signbit(*c.pct));
    }
    EXPECT_EQ(l.status, c.status);
    // One line: the totals repeat it.
    EXPECT_EQ(r.total_variance, c.variance);
    ASSERT_EQ(r.variance_pct.has_value(), c.pct.has_value());
    if (c.pct) {
      EXPECT_EQ(std::signbit(*r.variance_pct), std::signbit(*c.pct));
    }
  }
}

TEST(VarianceReport, ComputeStatus) {
  // Exactly 0.01 lies outside the band, because the band's comparison is strict, so here the sign
  // decides.
  EXPECT_EQ(ComputeStatus(0.01, true), "favourable");
  EXPECT_EQ(ComputeStatus(-0.01, true), "unfavourable");
  EXPECT_EQ(ComputeStatus(-0.009, false), "on_budget");
  EXPECT_EQ(ComputeStatus(-0.0, false), "on_budget");
  // NaN fails the band test and both sign tests, and so ends at the last return.
  EXPECT_EQ(ComputeStatus(std::numeric_limits<double>::quiet_NaN(), true), "unfavourable");
  EXPECT_EQ(ComputeStatus(std::numeric_limits<double>::infinity(), true), "favourable");
}

TEST(VarianceReport, NoRowsGivesAbsentLinesAndZeroTotals) {
  // Period 13 and an unknown department pass straight through, as the builder does not validate
  // the filter.
  const VarianceFilter f{2025, 13, "NOPE", "forecast_9"};
  model::VarianceReport r = BuildReport(f, {}, WorkedSums());
  EXPECT_EQ(r.department, "NOPE");
  EXPECT_EQ(r.fiscal_period, 13);
  EXPECT_EQ(r.version, "forecast_9");
  EXPECT_EQ(r.currency, "DKK");
  EXPECT_FALSE(r.lines);
  EXPECT_EQ(r.total_budget, 0);
  EXPECT_EQ(r.total_actual, 0);  // actuals without a budget row never count
  EXPECT_EQ(r.total_variance, 0);
  EXPECT_FALSE(r.variance_pct);
  // A threshold of -1 accepts any present percentage, so the absent result can come only from the
  // absent lines.
  EXPECT_FALSE(BuildAlerts(r, -1));
}

TEST(VarianceReport, BudgetsCancellingToZeroGiveNoTotalPct) {
  model::VarianceReport r =
      BuildReport(kWorkedFilter,
                  {Row("5000", false, 100, kENG, kGL5000), Row("6300", false, -100, kENG, kGL6300)},
                  {{{kENG, kGL5000}, 110}, {{kENG, kGL6300}, -90}});
  ASSERT_TRUE(r.lines);
  EXPECT_EQ((*r.lines)[0].variance_pct, 10);
  // The variance is -90 - (-100) = +10, as on the first line, but dividing by a negative budget
  // turns the percentage negative.
  EXPECT_EQ((*r.lines)[1].variance_pct, -10);
  EXPECT_EQ(r.total_budget, 0);
  EXPECT_EQ(r.total_actual, 20);
  EXPECT_EQ(r.total_variance, 20);
  // The variance of 20 has a zero total budget under it, so there is no percentage, although both
  // lines have one.
  EXPECT_FALSE(r.variance_pct);
}

// Two departments budget the same account: each line takes its own department's actual,
// so the totals count every actual once.
TEST(VarianceReport, AllDepartmentsMatchEachRowWithItsOwnDepartment) {
  const VarianceFilter all{2025, 3, "", "original"};
  model::VarianceReport r = BuildReport(
      all, {Row("6300", false, 100, kENG, kGL6300), Row("6300", false, 100, kSALES, kGL6300)},
      {{{kENG, kGL6300}, 120}, {{kSALES, kGL6300}, 80}});
  ASSERT_TRUE(r.lines);
  ASSERT_EQ(r.lines->size(), 2u);
  EXPECT_EQ((*r.lines)[0].actual, 120);
  EXPECT_EQ((*r.lines)[0].variance_pct, 20);
  EXPECT_EQ((*r.lines)[0].status, "unfavourable");
  EXPECT_EQ((*r.lines)[1].actual, 80);
  EXPECT_EQ((*r.lines)[1].variance_pct, -20);
  EXPECT_EQ((*r.lines)[1].status, "favourable");
  EXPECT_EQ(r.department, "");
  EXPECT_EQ(r.total_budget, 200);
  EXPECT_EQ(r.total_actual, 200);
  EXPECT_EQ(r.total_variance, 0);
  // Zero but present, unlike the case of a zero total budget: 0 / 200 is a valid percentage.
  EXPECT_EQ(r.variance_pct, 0);

  // One line is at +20 and the other at -20, so both meet the threshold exactly.
  auto alerts = BuildAlerts(r, 20);
  ASSERT_TRUE(alerts);
  ASSERT_EQ(alerts->size(), 2u);
  // Empty because these alerts take the department from the report, which has the filter's empty
  // code here, not from the line.
  EXPECT_EQ((*alerts)[0].department, "");
  EXPECT_EQ((*alerts)[1].variance_pct, -20);
}

// The three lines stand at 23.45, 30 and -0.13 percent, and each case lists the codes that must
// remain, in line order.
TEST(VarianceAlerts, Thresholds) {
  const model::VarianceReport r = BuildReport(kWorkedFilter, WorkedRows(), WorkedSums());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double threshold;
    std::optional<std::vector<std::string>> codes;
  };
  // Thresholds of 0 and -5 also take the 6100 line, since its -0.13 is compared by size. No finite
  // percentage reaches infinity.
  const Case cases[] = {
      {10, {{"4000", "5000"}}},
      {30, {{"5000"}}},
      {23.45, {{"4000", "5000"}}},  // equal qualifies
      {31, std::nullopt},
      {0, {{"4000", "5000", "6100"}}},
      {-5, {{"4000", "5000", "6100"}}},
      {nan, std::nullopt},
      {inf, std::nullopt},
  };
  for (const Case& c : cases) {
    auto alerts = BuildAlerts(r, c.threshold);
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold);
    // Checks absence itself: a present but empty list would fail for the cases that expect
    // nullopt.
    ASSERT_EQ(alerts.has_value(), c.codes.has_value());
    if (!alerts) continue;
    std::vector<std::string> codes;
    for (const auto& a : *alerts) codes.push_back(a.gl_code);
    EXPECT_EQ(codes, *c.codes);
  }

  // At 30 only the 5000 line is left, so front() is known to be that line.
  auto alerts = BuildAlerts(r, 30);
  ASSERT_TRUE(alerts);
  const model::AlertThreshold& a = alerts->front();
  EXPECT_EQ(a.description, "desc 5000");
  EXPECT_EQ(a.budget, 500);
  EXPECT_EQ(a.actual, 650);
  EXPECT_EQ(a.variance_pct, 30);
  EXPECT_EQ(a.status, "unfavourable");
  EXPECT_EQ(a.department, "ENG");
}

// The first line spends 250 against a zero budget and has no percentage, so even a negative
// threshold passes it over. The second is exactly on budget, and its 0 percent does meet -1.
TEST(VarianceAlerts, ZeroBudgetNeverAlerts) {
  model::VarianceReport r = BuildReport(
      kWorkedFilter, {Row("5000", false, 0, kENG, kGL5000), Row("6300", false, 100, kENG, kGL6300)},
      {{{kENG, kGL5000}, 250}, {{kENG, kGL6300}, 100}});
  auto alerts = BuildAlerts(r, -1);
  ASSERT_TRUE(alerts);
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ(alerts->front().gl_code, "6300");
}

// Gives each test its own database file, migrated before the body runs; a fatal failure in SetUp
// keeps the body from running.
class VarianceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = database::testing::MustConnect(dir_.File("ledvar.db"));
    ASSERT_NE(db_, nullptr);
    auto st = database::Migrate(*db_);
    ASSERT_TRUE(st) << st.error().message;
  }

  // Declared before db_ because members are destroyed in reverse order: the database is closed
  // before its directory goes.
  database::testing::TempDir dir_;
  std::unique_ptr<database::DB> db_;
  Context ctx_ = Context::Background();
};

TEST(RangeReport, SumsEachDepartmentAndAccountOverTheRange) {
  using model::RangeFigure;
  // Account 4000 is the one revenue account and favours high; all others are costs. The
  // description is the same for every figure.
  auto fig = [](const char* gl, const char* dept, bool actual, int64_t period, double amount,
                const char* currency = "DKK") {
    const bool revenue = std::string(gl) == "4000";
    return RangeFigure{
        gl, dept, actual, period, amount, currency, "d", revenue ? "revenue" : "opex", revenue};
  };
  const RangeFilter f{2025, 1, 3, "", "original"};
  // The order matters, as the builder does not sort: by GL code and department, then budgets
  // before actuals, then by period.
  const model::RangeReport r = BuildRangeReport(f, {
                                                       fig("4000", "ENG", false, 1, 100),
                                                       fig("4000", "ENG", false, 2, 100),
                                                       fig("4000", "ENG", true, 1, 90),
                                                       fig("4000", "ENG", true, 3, 150),
                                                       fig("6300", "ENG", true, 2, 40, "EUR"),
                                                       fig("6300", "ENG", true, 3, 2, "SEK"),
                                                       fig("6300", "SALES", false, 1, 0.1),
                                                       fig("6300", "SALES", false, 2, 0.2),
                                                   });
  EXPECT_EQ(r.fiscal_year, 2025);
  EXPECT_EQ(r.from_period, 1);
  EXPECT_EQ(r.to_period, 3);
  EXPECT_EQ(r.fiscal_period, 3);
  EXPECT_EQ(r.currency, "DKK");
  ASSERT_TRUE(r.lines);
  ASSERT_EQ(r.lines->size(), 3u);
  const model::RangeLine& rev = (*r.lines)[0];
  EXPECT_EQ(rev.department, "ENG");
  EXPECT_EQ(rev.budget, 200);
  EXPECT_EQ(rev.actual, 240);  // the period-3 actual counts although period 3 has no budget
  // 240 against 200 is 40 over, or 20 percent.
  EXPECT_EQ(rev.variance_pct, 20);
  EXPECT_EQ(rev.status, "favourable");
  EXPECT_FALSE(rev.unbudgeted);
  const model::RangeLine& unplanned = (*r.lines)[1];
  EXPECT_TRUE(unplanned.unbudgeted);
  EXPECT_EQ(unplanned.budget, 0);
  EXPECT_EQ(unplanned.actual, 42);
  EXPECT_FALSE(unplanned.variance_pct);
  // Without a budget the status still follows the variance: 42 more on a cost account.
  EXPECT_EQ(unplanned.status, "unfavourable");
  EXPECT_EQ(unplanned.currency, "SEK");  // the latest actual's
  const model::RangeLine& sales = (*r.lines)[2];
  EXPECT_EQ(sales.department, "SALES");
  // Written as a sum because 0.1 + 0.2 in double is not the literal 0.3.
  EXPECT_EQ(sales.budget, 0.1 + 0.2);  // added in period order, as the period reports would be
  EXPECT_EQ(sales.actual, 0);
  EXPECT_EQ(sales.status, "favourable");
  // Unbudgeted spending counts in the totals.
  EXPECT_EQ(r.total_budget, 200 + (0.1 + 0.2));
  // 90 + 150 + 40 + 2, taken in without regard to the figures' currencies.
  EXPECT_EQ(r.total_actual, 282);
  EXPECT_EQ(r.total_variance, r.total_actual - r.total_budget);
  EXPECT_EQ(r.variance_pct, VariancePct(r.total_variance, r.total_budget));

  // 4000 is at 20 percent and SALES at -100. The unbudgeted line lies between them but has no
  // percentage, so it is left out.
  const auto alerts = BuildRangeAlerts(r, 15);
  ASSERT_TRUE(alerts);
  ASSERT_EQ(alerts->size(), 2u);
  EXPECT_EQ((*alerts)[0].gl_code, "4000");
  EXPECT_EQ((*alerts)[0].department, "ENG");  // the line's department, not the filter's
  EXPECT_EQ((*alerts)[1].department, "SALES");
  // 101 is just above the largest size present, 100, so the list itself is absent.
  EXPECT_FALSE(BuildRangeAlerts(r, 101));

  const model::RangeReport empty = BuildRangeReport({2025, 4, 4, "X", "v"}, {});
  EXPECT_FALSE(empty.lines);
  EXPECT_EQ(empty.department, "X");
  EXPECT_EQ(empty.total_budget, 0);
  EXPECT_FALSE(empty.variance_pct);
}

TEST_F(VarianceServiceTest, RangeReadsBudgetsAndActualsOfTheRangeAndVersion) {
  auto budgets = database::BudgetRepo(*db_);
  auto actuals = database::ActualsRepo(*db_);
  // Three periods of 100 budgeted and 110 spent add up to the 300 and 330 expected below, a
  // variance of 10 percent.
  for (int64_t period : {1, 2, 3}) {
    ASSERT_TRUE(
        budgets.Create(ctx_, {2025, period, "original", kENG, kGL6300, 100, "DKK", "", ""}));
    ASSERT_TRUE(actuals.Ingest(ctx_, {2025, period, "ENG", "6300", 110, "DKK", ""}));
  }
  // Outside the range, of another version, or without any budget.
  ASSERT_TRUE(budgets.Create(ctx_, {2025, 4, "original", kENG, kGL6300, 1000, "DKK", "", ""}));
  ASSERT_TRUE(budgets.Create(ctx_, {2025, 2, "forecast_1", kSALES, kGL6300, 5, "DKK", "", ""}));
  ASSERT_TRUE(actuals.Ingest(ctx_, {2025, 2, "SALES", "6300", 7, "DKK", ""}));

  auto svc = VarianceService(*db_, budgets, actuals);
  auto r = svc.Range(ctx_, {2025, 1, 3, "", "original"});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->lines);
  ASSERT_EQ(r->lines->size(), 2u);
  EXPECT_EQ((*r->lines)[0].department, "ENG");
  EXPECT_EQ((*r->lines)[0].budget, 300);
  EXPECT_EQ((*r->lines)[0].actual, 330);
  EXPECT_EQ((*r->lines)[1].department, "SALES");
  EXPECT_TRUE((*r->lines)[1].unbudgeted);  // its only budget is another version's
  // 330 for ENG and the unbudgeted 7 for SALES. A period report would leave the 7 out, since it
  // starts from the budget rows.
  EXPECT_EQ(r->total_actual, 337);

  auto eng = svc.RangeAlerts(ctx_, {2025, 1, 3, "ENG", "original"}, 10);
  ASSERT_TRUE(eng) << eng.error().message;
  ASSERT_TRUE(*eng);
  ASSERT_EQ((*eng)->size(), 1u);
  // Equal to the threshold, so it also shows that the boundary is included on the way through the
  // service.
  EXPECT_EQ((*eng)->front().variance_pct, 10);

  // The expected text is the repository's own, which shows that neither Range nor RangeAlerts
  // rewrites the error.
  Context cancelled = Context::WithCancel();
  cancelled.Cancel();
  auto failed = svc.RangeAlerts(cancelled, {2025, 1, 3, "", "original"}, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "list range: context canceled");
}

TEST_F(VarianceServiceTest, ReportReadsThroughTheRepositories) {
  auto budgets = database::BudgetRepo(*db_);
  auto actuals = database::ActualsRepo(*db_);
  for (int64_t dept : {kENG, kSALES}) {
    ASSERT_TRUE(budgets.Create(ctx_, {2025, 3, "original", dept, kGL6300, 100, "DKK", "", ""}));
  }
  // Same department, account and period but another version: if the version filter let it through,
  // there would be a third line and a total budget of 1199.
  ASSERT_TRUE(budgets.Create(ctx_, {2025, 3, "forecast_1", kENG, kGL6300, 999, "DKK", "", ""}));
  ASSERT_TRUE(actuals.Ingest(ctx_, {2025, 3, "ENG", "6300", 120, "DKK", ""}));
  ASSERT_TRUE(actuals.Ingest(ctx_, {2025, 3, "SALES", "6300", 80, "DKK", ""}));
  ASSERT_TRUE(actuals.Ingest(ctx_, {2025, 3, "MKTG", "6300", 1000, "DKK", ""}));

  auto svc = VarianceService(*db_, budgets, actuals);
  auto all = svc.Report(ctx_, {2025, 3, "", "original"});
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_TRUE(all->lines);
  ASSERT_EQ(all->lines->size(), 2u);
  EXPECT_EQ(all->total_budget, 200);
  // 120 + 80; with MKTG counted it would be 1200.
  EXPECT_EQ(all->total_actual, 200);  // MKTG's actual has no budget row
  EXPECT_EQ(all->variance_pct, 0);

  auto eng = svc.Report(ctx_, {2025, 3, "ENG", "original"});
  ASSERT_TRUE(eng) << eng.error().message;
  ASSERT_TRUE(eng->lines);
  ASSERT_EQ(eng->lines->size(), 1u);
  EXPECT_EQ(eng->lines->front().actual, 120);
  // 20 over on a cost account. The SALES line, 20 under, cancels it in the report over all
  // departments but is not read here.
  EXPECT_EQ(eng->lines->front().status, "unfavourable");
  EXPECT_EQ(eng->variance_pct, 20);

  auto alerts = svc.Alerts(ctx_, {2025, 3, "ENG", "original"}, 20);
  ASSERT_TRUE(alerts) << alerts.error().message;
  ASSERT_TRUE(*alerts);
  EXPECT_EQ((*alerts)->front().department, "ENG");

  Context cancelled = Context::WithCancel();
  cancelled.Cancel();
  auto failed = svc.Alerts(cancelled, {2025, 3, "ENG", "original"}, 10);
  ASSERT_FALSE(failed);
  // Names the budget read because that one runs first; its failure ends the report before the
  // actuals are read.
  EXPECT_EQ(failed.error().message, "list budgets: context canceled");
}

TEST_F(VarianceServiceTest, ReportReadsOneMomentWhileWritesLandBetweenItsReads) {
  auto budgets = database::BudgetRepo(*db_);
  auto actuals = database::ActualsRepo(*db_);
  // Kept for its id, which the update inside the hook needs.
  auto created = budgets.Create(ctx_, {2025, 3, "original", kENG, kGL6300, 100, "DKK", "", ""});
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(actuals.Ingest(ctx_, {2025, 3, "ENG", "6300", 120, "DKK", ""}));

  auto svc = VarianceService(*db_, budgets, actuals);
  // Between the budget rows and the actual sums, another request changes both.
  svc.SetBetweenReadsHookForTest([&] {
    // The join makes both writes finish before the hook returns, so the actuals are read after
    // them. Without it the test could pass just because the writes came late.
    std::thread([&] {
      EXPECT_TRUE(budgets.Update(ctx_, created->id, 500, "", ""));
      EXPECT_TRUE(actuals.Ingest(ctx_, {2025, 3, "ENG", "6300", 900, "DKK", ""}));
    }).join();
  });
  auto r = svc.Report(ctx_, {2025, 3, "ENG", "original"});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->lines);
  // The values from before the hook. A mix such as 100 against 900 would mean that the two reads
  // saw different moments.
  EXPECT_EQ(r->lines->front().budget, 100);
  EXPECT_EQ(r->lines->front().actual, 120);

  // Leaves the hook empty; Report tests it before calling, so the next report runs without writes
  // in between.
  svc.SetBetweenReadsHookForTest(nullptr);
  r = svc.Report(ctx_, {2025, 3, "ENG", "original"});
  ASSERT_TRUE(r) << r.error().message;
  // Shows that the writes did land, so the old values above came from the snapshot and not from
  // writes that failed. The second ingest replaces the 120 rather than adding to it.
  EXPECT_EQ(r->lines->front().budget, 500);
  EXPECT_EQ(r->lines->front().actual, 900);
}

}  // namespace
}  // namespace ledvar::service
