/*
 * Checks the decimal type through its public operations, mostly as tables of input text and
 * expected output text. Comparing text shows rounding, sign and trailing zeros exactly, which a
 * comparison of doubles could hide. The tests go from sums and parsing through the range limit and
 * conversion to double, then to rounding, products and quotients. Two small helpers unwrap the
 * fallible constructors, so that the tables stay short.
 */
#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>

namespace ledvar {
namespace {

// A text that does not parse fails the test but yields zero, so the remaining cases still run.
Decimal D(std::string_view text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d) << text << ": " << d.error().message;
  return d ? *d : Decimal();
}

Decimal FromDouble(double v) {
  auto d = Decimal::FromDouble(v);
  EXPECT_TRUE(d) << v;
  return d ? *d : Decimal();
}

TEST(Decimal, SumsThatDoublesGetWrong) {
  const struct {
    double a, b;
    const char* sum;
    const char* difference;
  } cases[] = {
      {0.1, 0.2, "0.3", "-0.1"},
      {1000.01, 1000, "2000.01", "0.01"},
      {25034601.01, 0.000000017, "25034601.010000017", "25034601.009999983"},
      {-29208.97, 0, "-29208.97", "-29208.97"},
      {1e15, 0.01, "1000000000000000.01", "999999999999999.99"},
  };
  for (const auto& c : cases) {
    const Decimal a = FromDouble(c.a), b = FromDouble(c.b);
    EXPECT_EQ(a.Plus(b)->Format(), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(a.Minus(b)->Format(), c.difference) << c.a << " - " << c.b;
  }
  // A million lines of one cent.
  Decimal total;
  // One cent is 10,000,000 billionths, so a million of them make 10^13 units, exactly 10000. The
  // double 0.01 is already slightly off, and its error builds up.
  const Decimal cent = FromDouble(0.01);
  double binary = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    total = *total.Plus(cent);
    binary += 0.01;
  }
  EXPECT_EQ(total.Format(), "10000");
  EXPECT_NE(binary, 10000.0);  // what the exact sum is for
}

TEST(Decimal, ReadsWhatDoublesAndJsonNumbersWrite) {
  const struct {
    const char* text;
    const char* formatted;
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"12000", "12000"},
      {"13850.5", "13850.5"},
      {"1e3", "1000"},
      {"1.5E-3", "0.0015"},
      {"+7", "7"},
      {"0.000000001", "0.000000001"},
      // Past nine decimals, half-even.
      {"0.0000000005", "0"},
      {"0.0000000015", "0.000000002"},
      {"0.00000000051", "0.000000001"},
      {"-2.5e-9", "-0.000000002"},
      {"123456789012345678901234567.5", "123456789012345678901234567.5"},
  };
  // Ties look at the last digit kept: 0.0000000015 keeps 1, which is odd and goes up to 2, while
  // -2.5e-9 keeps 2, which is even and stays.
  for (const auto& c : cases) EXPECT_EQ(D(c.text).Format(), c.formatted) << c.text;

  for (const char* bad : {"", "-", ".", "1e", "1e+", "0x10", "1,5", "1.2.3", "NaN", " 1"}) {
    auto d = Decimal::Parse(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().kind, ErrorKind::kInvalid);
  }
  // -1e29 sits exactly on the limit, which is itself out of range. The infinity and NaN are
  // refused before any text is made, with the same message.
  for (double v : {1e300, -1e29, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    auto d = Decimal::FromDouble(v);
    ASSERT_FALSE(d) << v;
    EXPECT_EQ(d.error().message, "decimal out of range");
  }
  EXPECT_EQ(FromDouble(-0.0).Format(), "0");
  EXPECT_EQ(FromDouble(-0.0).Sign(), 0);
  EXPECT_EQ(FromDouble(26188619.199999996).Format(), "26188619.199999996");
  EXPECT_EQ(FromDouble(26188619.2).ToDouble(), 26188619.2);
}

TEST(Decimal, OverflowIsReportedNeverWrapped) {
  // In billionths this is 10^38 - 10^9, so adding 1 lands exactly on the excluded limit of 10^38.
  const Decimal big = D("99999999999999999999999999999");  // just below 10^29
  auto over = big.Plus(D("1"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "decimal out of range");
  EXPECT_FALSE(big.Negated().Minus(D("1")));
  EXPECT_EQ(big.Plus(big.Negated())->Format(), "0");
  // The product here and the quotient below come to about 10^39 units, more than 128 bits hold, so
  // the 256-bit division itself reports the failure.
  EXPECT_FALSE(big.Times(D("10")));
  EXPECT_FALSE(big.DividedBy(D("0.1")));
  EXPECT_FALSE(Decimal::Parse("1e29"));
  auto by_zero = D("1").DividedBy(Decimal());
  ASSERT_FALSE(by_zero);
  EXPECT_EQ(by_zero.error().message, "decimal division by zero");
}

// The nearest double, whichever way it is worked out: the text read back by from_chars.
TEST(Decimal, ToDoubleIsTheNearestDouble) {
  auto nearest = [](Decimal d) {
    const std::string text = d.Format();
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  };
  // These reach both ways of converting. 0.1 reduces to 1 / 10 and is divided directly;
  // 9007199.254740993 is 2^53 + 1 billionths, one too many for an exact double, and goes through
  // text.
  for (const char* text :
       {"0", "0.1", "-0.3", "26188619.2", "25034601.010000017", "9007199.254740993",
        "9007199254740993", "123456789012345678901234567.5", "-1e28", "0.000000001",
        "18446744073709551616.5", "-29208.969999999994"}) {
    EXPECT_EQ(D(text).ToDouble(), nearest(D(text))) << text;
  }
  uint64_t x = 88172645463325252ull;  // xorshift: amounts of every size and scale
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The varying shift gives magnitudes of many sizes; with no shift the top bit may be set,
    // which makes the amount negative.
    const int64_t units = int64_t(x >> (x % 40));
    // At most nine decimals and under 2^63 in magnitude, so the text parses without rounding or
    // leaving the range, and the result can be dereferenced unchecked.
    const Decimal d = *Decimal::Parse(std::to_string(units) + "e-" + std::to_string(x % 10));
    ASSERT_EQ(d.ToDouble(), nearest(d)) << d.Format();
    ASSERT_EQ(d.Negated().ToDouble(), -nearest(d)) << d.Format();
  }
}

TEST(Decimal, RoundsHalfEvenAtEachMinorUnit) {
  const struct {
    const char* value;
    int decimals;
    const char* rounded;
  } cases[] = {
      {"0.125", 2, "0.12"},
      {"0.135", 2, "0.14"},
      {"-0.125", 2, "-0.12"},
      {"0.1251", 2, "0.13"},
      {"2.5", 0, "2"},
      {"3.5", 0, "4"},
      {"-2.5", 0, "-2"},
      {"1.0005", 3, "1"},
      {"1.0015", 3, "1.002"},
      {"-0.004", 2, "0"},
      {"-0.005", 2, "0"},
      {"-0.0051", 2, "-0.01"},
      {"1234.5", 0, "1234"},
      {"0.000000001", 9, "0.000000001"},
      // Four decimals, as CLF and UYW are written.
      {"0.00005", 4, "0"},
      {"0.00015", 4, "0.0002"},
      {"-1.23445", 4, "-1.2344"},
      {"2.00025001", 4, "2.0003"},
  };
  // For -0.005 at two decimals the step is 10,000,000 units: the quotient is 0 and the remainder
  // exactly half, so it stays at the even 0 and prints without a minus sign.
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.value).Format(c.decimals), c.rounded) << c.value << " to " << c.decimals;
    // Rounding first and then formatting in full must give the same text as letting Format round.
    EXPECT_EQ(D(c.value).Rounded(c.decimals).Format(), c.rounded) << c.value;
  }
}

TEST(Decimal, ConvertsAndDividesExactly) {
  // 1,400 EUR at 7.4604 DKK each; a percentage of a variance.
  EXPECT_EQ(D("1400").Times(D("7.4604"))->Format(), "10444.56");
  EXPECT_EQ(D("-1400").Times(D("7.4604"))->Format(2), "-10444.56");
  // The quotient is cut to 0.154208333 before it is multiplied, giving 15.4208333, which shows as
  // 15.42.
  EXPECT_EQ(D("1850.5").DividedBy(D("12000"))->Times(D("100"))->Format(2), "15.42");
  EXPECT_EQ(D("1").DividedBy(D("3"))->Format(), "0.333333333");
  EXPECT_EQ(D("2").DividedBy(D("3"))->Format(), "0.666666667");
  EXPECT_EQ(D("-1").DividedBy(D("8"))->Format(), "-0.125");
  EXPECT_EQ(D("0.000000001").Times(D("0.5"))->Format(), "0");  // half of the last place: even
  EXPECT_EQ(D("0.000000003").Times(D("0.5"))->Format(), "0.000000002");
  // The raw product is 10^24 times 10^22 units, past 128 bits, so this takes the long division.
  EXPECT_EQ(D("1e15").Times(D("1e13"))->Format(), "10000000000000000000000000000");
}

}  // namespace
}  // namespace ledvar
