/*
 * Checks conversion first by itself, then inside a report. The Conversion tests set a few rates,
 * convert amounts and compare the exact decimal texts, the pairs noted as missing and the rates
 * marked as used. The report test feeds ordered figures, a map from departments to parts and the
 * rates to BuildConvertedReport, and compares the resulting lines and totals.
 */
#include "service/money.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "service/variance_service.h"

namespace ledvar::service {
namespace {

// Dereferences the result unchecked, so `text` must be a valid decimal.
Decimal D(std::string_view text) {
  return *Decimal::Parse(text);
}

TEST(Conversion, EachFigureAtItsOwnPeriodsRate) {
  Conversion c("DKK");
  c.SetRate("EUR", 2026, 1, D("7.4604"));
  c.SetRate("EUR", 2026, 2, D("7.4581"));
  c.SetRate("JPY", 2026, 1, D("0.04567"));
  const struct {
    const char* amount;
    const char* currency;
    int64_t period;
    const char* converted;
  } cases[] = {
      {"1400", "EUR", 1, "10444.56"}, {"1400", "EUR", 2, "10441.34"},
      {"0.1", "EUR", 2, "0.74581"},   {"98765", "JPY", 1, "4510.59755"},
      {"-250.5", "DKK", 7, "-250.5"},  // the reporting currency needs no rate
  };
  // The first two cases differ only in period, so the second must not reuse the first one's rate:
  // 1400 x 7.4604 = 10444.56, 1400 x 7.4581 = 10441.34.
  for (const auto& k : cases) {
    auto v = c.Convert(D(k.amount), k.currency, 2026, k.period);
    ASSERT_TRUE(v) << k.amount << " " << k.currency;
    EXPECT_EQ(v->Format(), k.converted) << k.amount << " " << k.currency << " " << k.period;
  }
  EXPECT_FALSE(c.AnyMissing());
  // Used, in currency, year and period order; EUR of period 3 was never asked for.
  c.SetRate("EUR", 2026, 3, D("7.5"));
  const auto used = c.Used();
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(used[0].currency + std::to_string(used[0].period), "EUR1");
  EXPECT_EQ(used[1].currency + std::to_string(used[1].period), "EUR2");
  EXPECT_EQ(used[2].currency + std::to_string(used[2].period), "JPY1");
  EXPECT_EQ(used[2].rate.Format(), "0.04567");
}

// Each conversion here succeeds with zero, so a caller has to ask Missing or AnyMissing to learn
// that the figure is incomplete.
TEST(Conversion, MissingPairsAreListedOnceEachSortedNeverOne) {
  Conversion c("EUR");
  c.SetRate("DKK", 2026, 1, D("0.134"));
  // Another year's rate, and a text that is no code, are no rate for these.
  c.SetRate("USD", 2025, 3, D("0.91"));
  // USD 2026/3 and GBP 2026/3 each return after another pair, so comparing neighbours alone would
  // not remove the repeats. DKK has a rate for 2026/1 but not for 2027/1.
  for (auto [currency, year, period] : {std::tuple{"USD", 2026, 3},
                                        {"GBP", 2026, 3},
                                        {"USD", 2026, 3},
                                        {"USD", 2026, 1},
                                        {"dkk", 2026, 1},
                                        {"GBP", 2026, 3},
                                        {"DKK", 2027, 1}}) {
    auto v = c.Convert(D("100"), currency, year, period);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->IsZero()) << currency;
  }
  std::string listed;
  for (const MissingRate& m : c.Missing()) {
    listed += m.currency + "/" + std::to_string(m.year) + "/" + std::to_string(m.period) + " ";
  }
  // Upper-case letters sort before lower-case ones, which puts dkk last. It is listed as it was
  // given, not folded into DKK.
  EXPECT_EQ(listed, "DKK/2027/1 GBP/2026/3 USD/2026/1 USD/2026/3 dkk/2026/1 ");
  EXPECT_TRUE(c.Used().empty());
}

// Both factors are accepted on their own; only their product, close to 1e30, is out of range, and
// that is a failure rather than a missing rate.
TEST(Conversion, AProductOutOfRangeFails) {
  Conversion c("DKK");
  c.SetRate("EUR", 2026, 1, D("999999999"));
  auto v = c.Convert(D("1e21"), "EUR", 2026, 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "decimal out of range");
}

}  // namespace
}  // namespace ledvar::service

namespace ledvar::service {
namespace {

model::RangeFigure Figure(const char* gl, const char* dept, bool actual, const char* amount,
                          const char* currency) {
  model::RangeFigure f;
  f.gl_code = gl;
  f.dept_code = dept;
  f.is_actual = actual;
  f.fiscal_period = 1;
  f.amount = std::stod(amount);
  f.currency = currency;
  f.gl_description = "Account " + f.gl_code;
  f.gl_type = "opex";
  return f;
}

// Figures in the store's order (GL code, then department); parts that gather departments
// from both sides of another part's code still give one line each, in order.
TEST(ConvertedReport, PartsGatherTheirDepartmentsInOrder) {
  // ENG sits between AAA and ZED, which both belong to PRODUCT, so that part's figures are not
  // adjacent and a new line at each change of part would split it in two.
  const std::vector<model::RangeFigure> figures = {
      Figure("6300", "AAA", false, "100", "DKK"),   Figure("6300", "AAA", true, "10", "EUR"),
      Figure("6300", "ENG", false, "50", "DKK"),    Figure("6300", "ZED", false, "0.1", "DKK"),
      Figure("6300", "ZED", true, "0.2", "DKK"),    Figure("6400", "ENG", true, "7", "DKK"),
      Figure("6400", "OTHER", true, "1000", "DKK"),  // outside the node
  };
  // OTHER has no entry, which leaves its 1000 out of both the lines and the totals.
  const std::unordered_map<std::string, std::string> part_of = {
      {"AAA", "PRODUCT"}, {"ZED", "PRODUCT"}, {"ENG", "ENG"}};
  Conversion rates("DKK");
  rates.SetRate("EUR", 2026, 1, D("7.5"));
  RangeFilter f;
  f.fiscal_year = 2026;
  f.from_period = f.to_period = 1;
  auto r = BuildConvertedReport(f, figures, &part_of, rates);
  ASSERT_TRUE(r) << r.error().message;
  std::string lines;
  // Going through Decimal prints the doubles as short decimal text, and the joined string checks
  // order and number of lines at once.
  for (const model::ReportLine& l : r->lines) {
    lines += l.gl_code + "/" + l.department + " " + Decimal::FromDouble(l.budget)->Format() + " " +
             Decimal::FromDouble(l.actual)->Format() + "; ";
  }
  // PRODUCT: 100 + 0.1 against 10 x 7.5 + 0.2.
  EXPECT_EQ(lines, "6300/ENG 50 0; 6300/PRODUCT 100.1 75.2; 6400/ENG 0 7; ");
  // Budget 50 + 100.1 and actual 75.2 + 7. The comparison is exact, so a total that carried binary
  // rounding error would fail.
  EXPECT_EQ(r->total_budget, 150.1);
  EXPECT_EQ(r->total_actual, 82.2);
  // The PRODUCT line keeps the currencies its figures came in, although its amounts are all in
  // DKK.
  EXPECT_EQ(r->lines[1].original_currencies, (std::vector<std::string>{"DKK", "EUR"}));
  // 6400/ENG has an actual of 7 and no budget figure.
  EXPECT_TRUE(r->lines[2].unbudgeted);
}

}  // namespace
}  // namespace ledvar::service
