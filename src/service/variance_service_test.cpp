#include "service/variance_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/migrate.h"
#include "database/test_db.h"

namespace ledvar::service {
namespace {

using database::ActualSums;
using model::BudgetRow;

constexpr int64_t kENG = 1, kSALES = 2;
constexpr int64_t kGL4000 = 1, kGL5000 = 3, kGL6100 = 5, kGL6300 = 8, kGL6600 = 12;

BudgetRow row(const char* code, bool favourHigh, double amount, int64_t dept, int64_t gl) {
  return BudgetRow{code,
                   std::string("desc ") + code,
                   favourHigh ? "revenue" : "opex",
                   favourHigh,
                   amount,
                   "DKK",
                   dept,
                   gl};
}

// The ENG report of one period: three lines, and actuals that no row of it may pick up
// (another department on a budgeted account, and an account without a budget).
std::vector<BudgetRow> workedRows() {
  return {row("4000", true, 1000, kENG, kGL4000), row("5000", false, 500, kENG, kGL5000),
          row("6100", false, 800, kENG, kGL6100)};
}
ActualSums workedSums() {
  return {{{kENG, kGL4000}, 1234.5},
          {{kENG, kGL5000}, 650},
          {{kENG, kGL6100}, 799},
          {{kSALES, kGL4000}, 5000},
          {{kENG, kGL6600}, 42}};
}
const VarianceFilter kWorkedFilter{2025, 3, "ENG", "original"};

TEST(VarianceReport, WorkedExample) {
  model::VarianceReport r = buildReport(kWorkedFilter, workedRows(), workedSums());
  EXPECT_EQ(r.Department, "ENG");
  EXPECT_EQ(r.FiscalYear, 2025);
  EXPECT_EQ(r.FiscalPeriod, 3);
  EXPECT_EQ(r.Version, "original");
  EXPECT_EQ(r.Currency, "DKK");
  ASSERT_TRUE(r.Lines);
  ASSERT_EQ(r.Lines->size(), 3u);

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
  for (size_t i = 0; i < std::size(want); ++i) {
    const model::VarianceLine& l = (*r.Lines)[i];
    SCOPED_TRACE(want[i].code);
    EXPECT_EQ(l.GLCode, want[i].code);
    EXPECT_EQ(l.GLDescription, std::string("desc ") + want[i].code);
    EXPECT_EQ(l.GLType, i == 0 ? "revenue" : "opex");
    EXPECT_EQ(l.Budget, want[i].budget);
    EXPECT_EQ(l.Actual, want[i].actual);
    EXPECT_EQ(l.VarianceAbs, want[i].variance);
    EXPECT_EQ(l.VariancePct, want[i].pct);
    EXPECT_EQ(l.Status, want[i].status);
    EXPECT_EQ(l.Currency, "DKK");
  }
  EXPECT_EQ(r.TotalBudget, 2300);
  EXPECT_EQ(r.TotalActual, 2683.5);
  EXPECT_EQ(r.TotalVariance, 383.5);
  EXPECT_EQ(r.VariancePct, 16.67);
}

TEST(VarianceReport, SingleLines) {
  struct Case {
    double budget, actual;
    bool favourHigh;
    double variance;
    std::optional<double> pct;
    const char* status;
  };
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
    if (c.actual != 0) sums[{kENG, kGL6300}] = c.actual;
    model::VarianceReport r =
        buildReport(kWorkedFilter, {row("6300", c.favourHigh, c.budget, kENG, kGL6300)}, sums);
    ASSERT_TRUE(r.Lines);
    ASSERT_EQ(r.Lines->size(), 1u);
    const model::VarianceLine& l = r.Lines->front();
    EXPECT_EQ(l.Actual, c.actual);
    EXPECT_EQ(l.VarianceAbs, c.variance);
    ASSERT_EQ(l.VariancePct.has_value(), c.pct.has_value());
    if (c.pct) {
      EXPECT_EQ(*l.VariancePct, *c.pct);
      EXPECT_EQ(std::signbit(*l.VariancePct), std::signbit(*c.pct));
    }
    EXPECT_EQ(l.Status, c.status);
    // One line: the totals repeat it.
    EXPECT_EQ(r.TotalVariance, c.variance);
    ASSERT_EQ(r.VariancePct.has_value(), c.pct.has_value());
    if (c.pct) {
      EXPECT_EQ(std::signbit(*r.VariancePct), std::signbit(*c.pct));
    }
  }
}

TEST(VarianceReport, ComputeStatus) {
  EXPECT_EQ(computeStatus(0.01, true), "favourable");
  EXPECT_EQ(computeStatus(-0.01, true), "unfavourable");
  EXPECT_EQ(computeStatus(-0.009, false), "on_budget");
  EXPECT_EQ(computeStatus(-0.0, false), "on_budget");
  EXPECT_EQ(computeStatus(std::numeric_limits<double>::quiet_NaN(), true), "unfavourable");
  EXPECT_EQ(computeStatus(std::numeric_limits<double>::infinity(), true), "favourable");
}

TEST(VarianceReport, NoRowsGivesAbsentLinesAndZeroTotals) {
  const VarianceFilter f{2025, 13, "NOPE", "forecast_9"};
  model::VarianceReport r = buildReport(f, {}, workedSums());
  EXPECT_EQ(r.Department, "NOPE");
  EXPECT_EQ(r.FiscalPeriod, 13);
  EXPECT_EQ(r.Version, "forecast_9");
  EXPECT_EQ(r.Currency, "DKK");
  EXPECT_FALSE(r.Lines);
  EXPECT_EQ(r.TotalBudget, 0);
  EXPECT_EQ(r.TotalActual, 0);  // actuals without a budget row never count
  EXPECT_EQ(r.TotalVariance, 0);
  EXPECT_FALSE(r.VariancePct);
  EXPECT_FALSE(buildAlerts(r, -1));
}

TEST(VarianceReport, BudgetsCancellingToZeroGiveNoTotalPct) {
  model::VarianceReport r =
      buildReport(kWorkedFilter,
                  {row("5000", false, 100, kENG, kGL5000), row("6300", false, -100, kENG, kGL6300)},
                  {{{kENG, kGL5000}, 110}, {{kENG, kGL6300}, -90}});
  ASSERT_TRUE(r.Lines);
  EXPECT_EQ((*r.Lines)[0].VariancePct, 10);
  EXPECT_EQ((*r.Lines)[1].VariancePct, -10);
  EXPECT_EQ(r.TotalBudget, 0);
  EXPECT_EQ(r.TotalActual, 20);
  EXPECT_EQ(r.TotalVariance, 20);
  EXPECT_FALSE(r.VariancePct);
}

// Two departments budget the same account: each line takes its own department's actual,
// so the totals count every actual once.
TEST(VarianceReport, AllDepartmentsMatchEachRowWithItsOwnDepartment) {
  const VarianceFilter all{2025, 3, "", "original"};
  model::VarianceReport r = buildReport(
      all, {row("6300", false, 100, kENG, kGL6300), row("6300", false, 100, kSALES, kGL6300)},
      {{{kENG, kGL6300}, 120}, {{kSALES, kGL6300}, 80}});
  ASSERT_TRUE(r.Lines);
  ASSERT_EQ(r.Lines->size(), 2u);
  EXPECT_EQ((*r.Lines)[0].Actual, 120);
  EXPECT_EQ((*r.Lines)[0].VariancePct, 20);
  EXPECT_EQ((*r.Lines)[0].Status, "unfavourable");
  EXPECT_EQ((*r.Lines)[1].Actual, 80);
  EXPECT_EQ((*r.Lines)[1].VariancePct, -20);
  EXPECT_EQ((*r.Lines)[1].Status, "favourable");
  EXPECT_EQ(r.Department, "");
  EXPECT_EQ(r.TotalBudget, 200);
  EXPECT_EQ(r.TotalActual, 200);
  EXPECT_EQ(r.TotalVariance, 0);
  EXPECT_EQ(r.VariancePct, 0);

  auto alerts = buildAlerts(r, 20);
  ASSERT_TRUE(alerts);
  ASSERT_EQ(alerts->size(), 2u);
  EXPECT_EQ((*alerts)[0].Department, "");
  EXPECT_EQ((*alerts)[1].VariancePct, -20);
}

TEST(VarianceAlerts, Thresholds) {
  const model::VarianceReport r = buildReport(kWorkedFilter, workedRows(), workedSums());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double threshold;
    std::optional<std::vector<std::string>> codes;
  };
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
    auto alerts = buildAlerts(r, c.threshold);
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold);
    ASSERT_EQ(alerts.has_value(), c.codes.has_value());
    if (!alerts) continue;
    std::vector<std::string> codes;
    for (const auto& a : *alerts) codes.push_back(a.GLCode);
    EXPECT_EQ(codes, *c.codes);
  }

  auto alerts = buildAlerts(r, 30);
  ASSERT_TRUE(alerts);
  const model::AlertThreshold& a = alerts->front();
  EXPECT_EQ(a.Description, "desc 5000");
  EXPECT_EQ(a.Budget, 500);
  EXPECT_EQ(a.Actual, 650);
  EXPECT_EQ(a.VariancePct, 30);
  EXPECT_EQ(a.Status, "unfavourable");
  EXPECT_EQ(a.Department, "ENG");
}

TEST(VarianceAlerts, ZeroBudgetNeverAlerts) {
  model::VarianceReport r = buildReport(
      kWorkedFilter, {row("5000", false, 0, kENG, kGL5000), row("6300", false, 100, kENG, kGL6300)},
      {{{kENG, kGL5000}, 250}, {{kENG, kGL6300}, 100}});
  auto alerts = buildAlerts(r, -1);
  ASSERT_TRUE(alerts);
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ(alerts->front().GLCode, "6300");
}

class VarianceServiceTest : public ::testing::Test {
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

TEST_F(VarianceServiceTest, ReportReadsThroughTheRepositories) {
  auto budgets = database::NewBudgetRepo(*db);
  auto actuals = database::NewActualsRepo(*db);
  for (int64_t dept : {kENG, kSALES}) {
    ASSERT_TRUE(budgets.Create(ctx, {2025, 3, "original", dept, kGL6300, 100, "DKK", "", ""}));
  }
  ASSERT_TRUE(budgets.Create(ctx, {2025, 3, "forecast_1", kENG, kGL6300, 999, "DKK", "", ""}));
  ASSERT_TRUE(actuals.Ingest(ctx, {2025, 3, "ENG", "6300", 120, "DKK", ""}));
  ASSERT_TRUE(actuals.Ingest(ctx, {2025, 3, "SALES", "6300", 80, "DKK", ""}));
  ASSERT_TRUE(actuals.Ingest(ctx, {2025, 3, "MKTG", "6300", 1000, "DKK", ""}));

  auto svc = NewVarianceService(budgets, actuals);
  auto all = svc.Report(ctx, {2025, 3, "", "original"});
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_TRUE(all->Lines);
  ASSERT_EQ(all->Lines->size(), 2u);
  EXPECT_EQ(all->TotalBudget, 200);
  EXPECT_EQ(all->TotalActual, 200);  // MKTG's actual has no budget row
  EXPECT_EQ(all->VariancePct, 0);

  auto eng = svc.Report(ctx, {2025, 3, "ENG", "original"});
  ASSERT_TRUE(eng) << eng.error().message;
  ASSERT_TRUE(eng->Lines);
  ASSERT_EQ(eng->Lines->size(), 1u);
  EXPECT_EQ(eng->Lines->front().Actual, 120);
  EXPECT_EQ(eng->Lines->front().Status, "unfavourable");
  EXPECT_EQ(eng->VariancePct, 20);

  auto alerts = svc.Alerts(ctx, {2025, 3, "ENG", "original"}, 20);
  ASSERT_TRUE(alerts) << alerts.error().message;
  ASSERT_TRUE(*alerts);
  EXPECT_EQ((*alerts)->front().Department, "ENG");

  Context cancelled = Context::withCancel();
  cancelled.cancel();
  auto failed = svc.Alerts(cancelled, {2025, 3, "ENG", "original"}, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "list budgets: context canceled");
}

}  // namespace
}  // namespace ledvar::service
