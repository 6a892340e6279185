/*
 * Pins the text forms of strconv with tables of inputs and expected results, each walked by a loop
 * that goes on after a failing row. The integer and quoting tables compare values directly. The
 * floating-point tables pass through ExpectThresholds and Same, which compare bit patterns, so
 * that the sign of a zero and the last bit of a fraction count. Each failure message carries the
 * input, which identifies the row.
 */
#include "platform/strconv.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace ledvar::strconv {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// This reader has no separate failure result: 0 is the answer for "-0" and for junk alike, while
// overflow stops at kMax or kMin. Forty zeros before 42 show that a long text is not by itself an
// overflow.
TEST(ParseQueryInt, Cases) {
  // Twenty digits are one more than kMax has, so the run overflows with either sign.
  const std::string nines(20, '9');
  const struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {"2025", 2025},
      {"+2025", 2025},
      {"002025", 2025},
      {"-17", -17},
      {"-0", 0},
      {std::string(40, '0') + "42", 42},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"abc", 0},
      {"2025.0", 0},
      {" 2025", 0},
      {"2025 ", 0},
      {"1e3", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"+-1", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {nines, kMax},
      {"+" + nines, kMax},
      {"-" + nines, kMin},
      // Junk after an overflowing run is still junk.
      {nines + "x", 0},
      {"-" + nines + " ", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQueryInt(c.in), c.want) << '"' << c.in << '"';
}

// Takes the same texts as the query reader, but overflow is refused like junk:
// 9223372036854775808, one above kMax, gives kMax there and nullopt here.
TEST(ParseInt, AcceptsOnlyWholeIntegersInRange) {
  const struct {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"2025", 2025},
      {"+7", 7},
      {"007", 7},
      {"-3", -3},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << '"' << c.in << '"';
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The smallest positive double, 2^-1074. Values between half of it and itself round up to it;
// exactly half goes to zero, the even neighbour.
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();

// Bit-exact, so that -0 differs from 0; every NaN equals every NaN.
bool Same(std::optional<double> got, std::optional<double> want) {
  // When either side is empty, they match only if both are. Past this line both can be
  // dereferenced.
  if (!got || !want) return got.has_value() == want.has_value();
  // NaN has many bit patterns, so it must be recognised before the bits are compared.
  if (std::isnan(*want)) return std::isnan(*got);
  return std::bit_cast<uint64_t>(*got) == std::bit_cast<uint64_t>(*want);
}

std::string Show(std::optional<double> v) {
  if (!v) return "unreadable";
  char buf[64];
  // %a prints the exact bits in hexadecimal, so two doubles that differ only in the last place, or
  // -0 and 0, look different in a failure message.
  std::snprintf(buf, sizeof buf, "%a", *v);
  return buf;
}

struct ThresholdCase {
  // A borrowed pointer: a row made from a std::string needs that string to live until
  // ExpectThresholds returns.
  const char* in;
  std::optional<double> want;
};

void ExpectThresholds(std::initializer_list<ThresholdCase> cases) {
  for (const auto& c : cases) {
    const auto got = ParseThreshold(c.in);
    EXPECT_TRUE(Same(got, c.want))
        << '"' << c.in << "\": got " << Show(got) << ", want " << Show(c.want);
  }
}

// One side of the point needs digits, so ".5" and "5." read but "." does not. An exponent needs
// digits of its own, which refuses "1e" and "1e+".
TEST(ParseThreshold, Decimal) {
  ExpectThresholds({
      {"10", 10.0},
      {"12.5", 12.5},
      {"+12.5", 12.5},
      {"-3", -3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e1", 10.0},
      {"1E+1", 10.0},
      {"25e-1", 2.5},
      {"-.5e-1", -0.05},
      {"0.1", 0.1},
      {"-0", -0.0},
      {"007", 7.0},
      {"5.e1", 50.0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"abc", std::nullopt},
      {"10%", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e1", std::nullopt},
      {".e1", std::nullopt},
      {"1d", std::nullopt},
      {"0b1", std::nullopt},
      {"1e1.5", std::nullopt},
      {"++1", std::nullopt},
  });
}

// The digits are base 16, the exponent a decimal power of two: 0x1.4p3 is 1.25 * 8 = 10. An 'e' is
// a digit here, so 0xe1p0 is 14 * 16 + 1 = 225, and 0x1e1 is refused for want of a 'p'.
TEST(ParseThreshold, Hexadecimal) {
  ExpectThresholds({
      {"0x1.4p3", 10.0},
      {"0X1P+2", 4.0},
      {"0x1p-2", 0.25},
      {"-0xAp0", -10.0},
      {"0x.8p1", 1.0},
      {"0x1.p0", 1.0},
      {"0xe1p0", 225.0},
      // Ties round to even.
      {"0x1.00000000000008p0", 1.0},
      {"0x1.00000000000018p0", 0x1.0000000000002p0},
      {"0x1.8", std::nullopt},
      {"0x1", std::nullopt},
      {"0x", std::nullopt},
      {"0x0", std::nullopt},
      {"0xp1", std::nullopt},
      {"0x.p1", std::nullopt},
      {"0x1p", std::nullopt},
      {"0x1pa", std::nullopt},
      {"0x1e1", std::nullopt},
      {"0x1p1.5", std::nullopt},
      {"0xg", std::nullopt},
  });
}

// Only the whole words count, so "infin" and "infinityy" are refused, and so is "nan(1)", a form
// that C's strtod accepts.
TEST(ParseThreshold, InfinityAndNaN) {
  ExpectThresholds({
      {"inf", kInf},
      {"+INF", kInf},
      {"-Inf", -kInf},
      {"infinity", kInf},
      {"-Infinity", -kInf},
      {"nan", kNaN},
      {"NaN", kNaN},
      {"NAN", kNaN},
      {"+nan", std::nullopt},
      {"-nan", std::nullopt},
      {"in", std::nullopt},
      {"infin", std::nullopt},
      {"infinityy", std::nullopt},
      {"nan(1)", std::nullopt},
      {"nana", std::nullopt},
  });
}

// What counts as a digit depends on the base: the underscore in "0xa_bp0" stands between two
// digits (10 * 16 + 11 = 171), but the one in "1_e5" touches an exponent letter and is refused.
TEST(ParseThreshold, Underscores) {
  ExpectThresholds({
      {"1_000", 1000.0},        {"-1_0.2_5", -10.25},     {"1e1_0", 1e10},
      {"0x_1p0", 1.0},          {"0x1_0p0", 16.0},        {"0xa_bp0", 171.0},
      {"0x1p1_0", 1024.0},      {"+0x_1p0", 1.0},         {"_1", std::nullopt},
      {"1_", std::nullopt},     {"1__0", std::nullopt},   {"1_.5", std::nullopt},
      {"1._5", std::nullopt},   {"1_e5", std::nullopt},   {"1e_5", std::nullopt},
      {"1e+_5", std::nullopt},  {"1e5_", std::nullopt},   {"-_1", std::nullopt},
      {"0_x1p0", std::nullopt}, {"0x1_p1", std::nullopt}, {"0x1p_1", std::nullopt},
      {"0x_", std::nullopt},    {"_", std::nullopt},
  });
}

TEST(ParseThreshold, RangeEdges) {
  // The 1 stands at 10^-501, and the exponent lifts it to 10^-101. Neither the digits nor the
  // exponent alone fits a double, so they must be weighed together.
  const std::string long_tiny = "0." + std::string(500, '0') + "1e400";
  const std::string long_huge = "1" + std::string(400, '0');
  const std::string long_zero = "0." + std::string(2000, '0') + "e99999";
  // Both ends turn on ties. 0x1.fffffffffffff8p1023 lies halfway between the largest double and
  // 2^1024, rounds up and is refused. 0x1p-1075 is half of kDenormMin and goes to zero, while
  // 0x1.8p-1075 is three quarters of it and rounds up.
  ExpectThresholds({
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      // Rounds up to infinity, so beyond the range.
      {"1.7976931348623159e308", std::nullopt},
      {"0x1.fffffffffffffp1023", std::numeric_limits<double>::max()},
      {"0x1.fffffffffffff8p1023", std::nullopt},
      {"0x1p1024", std::nullopt},
      {"1e99999999999999999999999", std::nullopt},
      {long_huge.c_str(), std::nullopt},
      // Too small for a double: the nearest double, never unreadable.
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-99999999999999999999999", 0.0},
      {"0.0000000001e-320", 0.0},
      {"1e-310", 1e-310},
      {"5e-324", kDenormMin},
      {"3e-324", kDenormMin},
      {"2.4703282292062327e-324", 0.0},
      {"2.4703282292062328e-324", kDenormMin},
      {"0x1p-1074", kDenormMin},
      {"0x1p-1075", 0.0},
      {"0x1.8p-1075", kDenormMin},
      {"-0x1p-2000", -0.0},
      {"0e999999999999999999", 0.0},
      {"0x0p99999999999", 0.0},
      {long_tiny.c_str(), 1e-101},
      {long_zero.c_str(), 0.0},
  });
}

TEST(Quote, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"ENG", R"("ENG")"},
      {R"(say "hi" \ ok)", R"("say \"hi\" \\ ok")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string(1, '\0'), R"("\x00")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u2028", R"("\u200b\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Printable characters beyond ASCII, U+FFFD written as such among them, stay as they are.
      {"Kø-Æblé", "\"Kø-Æblé\""},
      {"\u20ac \U0001F600", "\"\u20ac \U0001F600\""},
      {"\ufffd", "\"\ufffd\""},
      {"\u0301", "\"\u0301\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ledvar::strconv
