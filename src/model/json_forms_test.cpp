/*
 * Pins the exact JSON text that the model records are written as, and what reading a request body
 * accepts or reports. The writing tests fill a record by hand, pass it through Written and compare
 * the whole string, so that member names, their order and the form of unset values are all fixed
 * at once. The reading test goes the other way through json::Read and checks fields or the error
 * message. No state is shared between tests; a change to a record's JSON form shows up here as a
 * changed string.
 */
#include "model/json_forms.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace ledvar::model {
namespace {

// A failed encoding is recorded by EXPECT_TRUE and then gives an empty string, so the caller's
// comparison still runs and no missing value is read. The auto parameter lets plain records and an
// optional list take the same path.
std::string Written(const auto& v) {
  auto r = json::Encode(v);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

// A time on one fixed day. sys_days counts in UTC, so At(13, 5, 9) is expected as
// 2026-03-20T13:05:09Z whatever the machine's time zone.
TimePoint At(int h, int m, int s) {
  using namespace std::chrono;
  return TimePoint(sys_days(year{2026} / 3 / 20)) + hours(h) + minutes(m) + seconds(s);
}

// Only variance_abs is worked out here: a budget of 200 and an actual of 150 give -50. The
// percentage is passed in, so that a line can go without one, and the status is the same text
// whatever the sign.
VarianceLine Line(std::string code, std::string type, double budget, double actual,
                  std::optional<double> pct) {
  VarianceLine l;
  l.gl_code = code;
  l.gl_description = "GL " + code;
  l.gl_type = std::move(type);
  l.budget = budget;
  l.actual = actual;
  l.variance_abs = actual - budget;
  l.variance_pct = pct;
  l.status = "favourable";
  l.currency = "DKK";
  return l;
}

TEST(JSONFormsTest, BudgetLeavesOutEmptyNotes) {
  Budget b;
  b.id = 1;
  b.fiscal_year = 2026;
  b.fiscal_period = 3;
  b.version = "original";
  b.department_id = 2;
  b.gl_account_id = 4;
  // The amount is a double, yet a whole number is expected without a fraction: 1500, not 1500.0.
  b.amount = 1500;
  b.currency = "DKK";
  b.created_by = "ana";
  b.created_at = At(13, 5, 9);
  b.updated_at = At(14, 0, 0);
  EXPECT_EQ(Written(b), R"({"id":1,"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                        R"("department_id":2,"gl_account_id":4,"amount":1500,"currency":"DKK",)"
                        R"("created_by":"ana","created_at":"2026-03-20T13:05:09Z",)"
                        R"("updated_at":"2026-03-20T14:00:00Z"})");
  // Once set, the notes take their place between currency and created_by, not at the end of the
  // object.
  b.notes = "q1";
  EXPECT_EQ(Written(b), R"({"id":1,"fiscal_year":2026,"fiscal_period":3,"version":"original",)"
                        R"("department_id":2,"gl_account_id":4,"amount":1500,"currency":"DKK",)"
                        R"("notes":"q1","created_by":"ana","created_at":"2026-03-20T13:05:09Z",)"
                        R"("updated_at":"2026-03-20T14:00:00Z"})");
}

TEST(JSONFormsTest, ReferenceRecords) {
  Department d;
  d.id = 1;
  d.code = "FINANCE";
  d.name = "Finance & Operations";
  d.active = true;
  d.created_at = "2026-03-20T13:05:09Z";
  EXPECT_EQ(Written(d), R"({"id":1,"code":"FINANCE","name":"Finance \u0026 Operations",)"
                        R"("cost_center":"","active":true,"created_at":"2026-03-20T13:05:09Z"})");
  // The active flag is left at its default and must still be written as false. The empty
  // cost_center above is likewise kept, unlike a budget's empty notes.
  GLAccount g;
  g.id = 2;
  g.code = "4000";
  g.description = "Revenue";
  g.type = "revenue";
  g.favour_high = true;
  EXPECT_EQ(Written(g), R"({"id":2,"code":"4000","description":"Revenue","type":"revenue",)"
                        R"("favour_high":true,"active":false})");
}

TEST(JSONFormsTest, ActualKeepsEmptyGLCode) {
  Actual a;
  a.id = 9;
  a.fiscal_year = 2026;
  a.fiscal_period = 1;
  a.department_id = 1;
  a.gl_account_id = 2;
  // 0.1 has no exact binary form; the short text must come out, not the longer digits of the
  // nearest double.
  a.amount = 0.1;
  a.currency = "EUR";
  a.source = "erp";
  a.ingested_at = At(0, 0, 1);
  EXPECT_EQ(Written(a), R"({"id":9,"fiscal_year":2026,"fiscal_period":1,"department_id":1,)"
                        R"("gl_account_id":2,"gl_code":"","amount":0.1,"currency":"EUR",)"
                        R"("source":"erp","ingested_at":"2026-03-20T00:00:01Z"})");
}

TEST(JSONFormsTest, VarianceReportAndAlerts) {
  VarianceReport r;
  r.fiscal_year = 2026;
  r.fiscal_period = 3;
  r.version = "original";
  r.currency = "DKK";
  // With no lines set, the member is null and not an empty array. The unset percentage is null
  // too, while the zero totals are written as 0.
  EXPECT_EQ(Written(r),
            R"({"department":"","fiscal_year":2026,"fiscal_period":3,"version":"original",)"
            R"("currency":"DKK","lines":null,"total_budget":0,"total_actual":0,)"
            R"("total_variance":0,"total_variance_pct":null})");

  r.department = "ENG";
  // The first line has a budget of 0, which gives no percentage to state, so null is expected
  // inside a line as well. The second has -50 of 200, which is -25.
  r.lines = std::vector<VarianceLine>{Line("4000", "revenue", 0, 5, std::nullopt),
                                      Line("6100", "opex", 200, 150, -25)};
  r.total_budget = 200;
  r.total_actual = 155;
  r.total_variance = -45;
  // The totals agree with the two lines: 0 + 200 budgeted, 5 + 150 actual, and -45 of 200 is -22.5
  // percent.
  r.variance_pct = -22.5;
  EXPECT_EQ(Written(r),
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

  // An unset list is null at the top level too, not only as a member of a record.
  std::optional<std::vector<AlertThreshold>> alerts;
  EXPECT_EQ(Written(alerts), "null");
  AlertThreshold a;
  a.gl_code = "6100";
  a.description = "Salaries";
  a.budget = 200;
  a.actual = 150;
  a.variance_pct = -25;
  a.status = "favourable";
  // The department was never set on this record, and it must appear as an empty string. A variance
  // line's department, in contrast, is absent from the report text above.
  alerts = std::vector<AlertThreshold>{a};
  EXPECT_EQ(Written(alerts),
            R"([{"gl_code":"6100","description":"Salaries","budget":200,"actual":150,)"
            R"("variance_pct":-25,"status":"favourable","department":""}])");
}

TEST(JSONFormsTest, RequestBodies) {
  CreateBudgetRequest c;
  // ASSERT ends the test here if the read fails, so that the checks below do not run on a
  // half-filled request.
  ASSERT_TRUE(json::Read(
      R"({"fiscal_year":2026,"fiscal_period":3,"version":"forecast_1","department_id":2,)"
      R"("gl_account_id":4,"amount":1500.5,"currency":"DKK","notes":"n","created_by":"ana"})",
      false, c));
  EXPECT_EQ(c.fiscal_year, 2026);
  EXPECT_EQ(c.fiscal_period, 3);
  EXPECT_EQ(c.version, "forecast_1");
  EXPECT_EQ(c.department_id, 2);
  EXPECT_EQ(c.gl_account_id, 4);
  EXPECT_EQ(c.amount, 1500.5);
  EXPECT_EQ(c.currency, "DKK");
  EXPECT_EQ(c.notes, "n");
  EXPECT_EQ(c.created_by, "ana");

  // No default version: a missing member stays empty.
  CreateBudgetRequest bare;
  ASSERT_TRUE(json::Read(R"({"amount":1})", false, bare));
  EXPECT_EQ(bare.version, "");

  // A fraction is refused for an integer field, not rounded. The message names the record and the
  // member, so both names are part of what is pinned.
  auto st = json::Read(R"({"fiscal_year":2025.5})", false, bare);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "cannot read number 2025.5 into CreateBudgetRequest.fiscal_year of type integer");

  IngestActualsRequest in;
  // The upper-case FISCAL_YEAR must still find its field, and a negative amount is accepted at
  // this level.
  ASSERT_TRUE(json::Read(R"({"FISCAL_YEAR":2026,"dept_code":"ENG","gl_code":"4000",)"
                         R"("amount":-3,"currency":"DKK","source":"erp"})",
                         false, in));
  EXPECT_EQ(in.fiscal_year, 2026);
  EXPECT_EQ(in.dept_code, "ENG");
  EXPECT_EQ(in.gl_code, "4000");
  EXPECT_EQ(in.amount, -3);

  Department d;
  // The fault lies in the outermost value, so the message names the record alone, with no member.
  st = json::Read("[]", false, d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "cannot read array into Department");
}

}  // namespace
}  // namespace ledvar::model
