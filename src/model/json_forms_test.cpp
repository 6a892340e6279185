#include "model/json_forms.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace ledvar::model {
namespace {

std::string written(const auto& v) {
  auto r = json::encode(v);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

TimePoint at(int h, int m, int s) {
  using namespace std::chrono;
  return TimePoint(sys_days(year{2026} / 3 / 20)) + hours(h) + minutes(m) + seconds(s);
}

VarianceLine line(std::string code, std::string type, double budget, double actual,
                  std::optional<double> pct) {
  VarianceLine l;
  l.GLCode = code;
  l.GLDescription = "GL " + code;
  l.GLType = std::move(type);
  l.Budget = budget;
  l.Actual = actual;
  l.VarianceAbs = actual - budget;
  l.VariancePct = pct;
  l.Status = "favourable";
  l.Currency = "DKK";
  return l;
}

TEST(JSONFormsTest, BudgetLeavesOutEmptyNotes) {
  Budget b;
  b.ID = 1;
  b.FiscalYear = 2026;
  b.FiscalPeriod = 3;
  b.Version = "original";
  b.DepartmentID = 2;
  b.GLAccountID = 4;
  b.Amount = 1500;
  b.Currency = "DKK";
  b.CreatedBy = "ana";
  b.CreatedAt = at(13, 5, 9);
  b.UpdatedAt = at(14, 0, 0);
  EXPECT_EQ(written(b), R"({"id":1,"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                        R"("department_id":2,"gl_account_id":4,"amount":1500,"currency":"DKK",)"
                        R"("created_by":"ana","created_at":"2026-03-20T13:05:09Z",)"
                        R"("updated_at":"2026-03-20T14:00:00Z"})");
  b.Notes = "q1";
  EXPECT_EQ(written(b), R"({"id":1,"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                        R"("department_id":2,"gl_account_id":4,"amount":1500,"currency":"DKK",)"
                        R"("notes":"q1","created_by":"ana","created_at":"2026-03-20T13:05:09Z",)"
                        R"("updated_at":"2026-03-20T14:00:00Z"})");
}

TEST(JSONFormsTest, ReferenceRecords) {
  Department d;
  d.ID = 1;
  d.Code = "FINANCE";
  d.Name = "Finance & Operations";
  d.Active = true;
  d.CreatedAt = "2026-03-20T13:05:09Z";
  EXPECT_EQ(written(d), R"({"id":1,"code":"FINANCE","name":"Finance \u0026 Operations",)"
                        R"("cost_center":"","active":true,"created_at":"2026-03-20T13:05:09Z"})");
  GLAccount g;
  g.ID = 2;
  g.Code = "4000";
  g.Description = "Revenue";
  g.Type = "revenue";
  g.FavourHigh = true;
  EXPECT_EQ(written(g), R"({"id":2,"code":"4000","description":"Revenue","type":"revenue",)"
                        R"("favour_high":true,"active":false})");
}

TEST(JSONFormsTest, ActualKeepsEmptyGLCode) {
  Actual a;
  a.ID = 9;
  a.FiscalYear = 2026;
  a.FiscalPeriod = 1;
  a.DepartmentID = 1;
  a.GLAccountID = 2;
  a.Amount = 0.1;
  a.Currency = "EUR";
  a.Source = "erp";
  a.IngestedAt = at(0, 0, 1);
  EXPECT_EQ(written(a), R"({"id":9,"fiscal_year":2026,"fiscal_period":1,"department_id":1,)"
                        R"("gl_account_id":2,"gl_code":"","amount":0.1,"currency":"EUR",)"
                        R"("source":"erp","ingested_at":"2026-03-20T00:00:01Z"})");
}

TEST(JSONFormsTest, VarianceReportAndAlerts) {
  VarianceReport r;
  r.FiscalYear = 2026;
  r.FiscalPeriod = 3;
  r.Version = "original";
  r.Currency = "DKK";
  EXPECT_EQ(written(r),
            R"({"department":"","fiscal_year":2026,"fiscal_period":3,"version":"original",)"
            R"("currency":"DKK","lines":null,"total_budget":0,"total_actual":0,)"
            R"("total_variance":0,"total_variance_pct":null})");

  r.Department = "ENG";
  r.Lines = std::vector<VarianceLine>{line("4000", "revenue", 0, 5, std::nullopt),
                                      line("6100", "opex", 200, 150, -25)};
  r.TotalBudget = 200;
  r.TotalActual = 155;
  r.TotalVariance = -45;
  r.VariancePct = -22.5;
  EXPECT_EQ(written(r),
            R"({"department":"ENG","fiscal_year":2026,"fiscal_period":3,"version":"original",)"
            R"("currency":"DKK","lines":[)"
            R"({"gl_code":"4000","gl_description":"GL 4000","gl_type":"revenue","budget":0,)"
            R"("actual":5,"variance_abs":5,"variance_pct":null,"status":"favourable",)"
            R"("currency":"DKK"},)"
            R"({"gl_code":"6100","gl_description":"GL 6100","gl_type":"opex","budget":200,)"
            R"("actual":150,"variance_abs":-50,"variance_pct":-25,"status":"favourable",)"
            R"("currency":"DKK"}],)"
            R"("total_budget":200,"total_actual":155,"total_variance":-45,)"
            R"("total_variance_pct":-22.5})");

  std::optional<std::vector<AlertThreshold>> alerts;
  EXPECT_EQ(written(alerts), "null");
  AlertThreshold a;
  a.GLCode = "6100";
  a.Description = "Salaries";
  a.Budget = 200;
  a.Actual = 150;
  a.VariancePct = -25;
  a.Status = "favourable";
  alerts = std::vector<AlertThreshold>{a};
  EXPECT_EQ(written(alerts),
            R"([{"gl_code":"6100","description":"Salaries","budget":200,"actual":150,)"
            R"("variance_pct":-25,"status":"favourable","department":""}])");
}

TEST(JSONFormsTest, RequestBodies) {
  CreateBudgetRequest c;
  ASSERT_TRUE(json::read(
      R"({"fiscal_year":2026,"fiscal_period":3,"version":"forecast_1","department_id":2,)"
      R"("gl_account_id":4,"amount":1500.5,"currency":"DKK","notes":"n","created_by":"ana"})",
      false, c));
  EXPECT_EQ(c.FiscalYear, 2026);
  EXPECT_EQ(c.FiscalPeriod, 3);
  EXPECT_EQ(c.Version, "forecast_1");
  EXPECT_EQ(c.DepartmentID, 2);
  EXPECT_EQ(c.GLAccountID, 4);
  EXPECT_EQ(c.Amount, 1500.5);
  EXPECT_EQ(c.Currency, "DKK");
  EXPECT_EQ(c.Notes, "n");
  EXPECT_EQ(c.CreatedBy, "ana");

  // No default version: a missing member stays empty.
  CreateBudgetRequest bare;
  ASSERT_TRUE(json::read(R"({"amount":1})", false, bare));
  EXPECT_EQ(bare.Version, "");

  auto st = json::read(R"({"fiscal_year":2025.5})", false, bare);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "cannot read number 2025.5 into CreateBudgetRequest.fiscal_year of type integer");

  IngestActualsRequest in;
  ASSERT_TRUE(json::read(R"({"FISCAL_YEAR":2026,"dept_code":"ENG","gl_code":"4000",)"
                         R"("amount":-3,"currency":"DKK","source":"erp"})",
                         false, in));
  EXPECT_EQ(in.FiscalYear, 2026);
  EXPECT_EQ(in.DeptCode, "ENG");
  EXPECT_EQ(in.GLCode, "4000");
  EXPECT_EQ(in.Amount, -3);

  Department d;
  st = json::read("[]", false, d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "cannot read array into Department");
}

}  // namespace
}  // namespace ledvar::model
