/*
 * Encodes sample values and compares the whole output text, so a stray comma, space or reordered
 * member fails a test. Two structs, one nested in the other, are described to the encoder through
 * Record specialisations, and most tests reach the encoder through Written(). Doubles are covered
 * twice: a table fixes the expected texts, then a large generated set checks the fast path against
 * the general one. The remaining tests cover integers, escaping, records, maps, failure on
 * non-finite values and appending to a used buffer.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

namespace ledvar::json {
namespace {

struct Line {
  std::string code;
  double amount = 0;
  std::optional<double> pct;
};

// The members cover different branches of the encoder: integer, text, bool, optional, list of
// records and time.
struct Sheet {
  int64_t id = 0;
  std::string notes;
  bool open = false;
  std::optional<std::vector<Line>> lines;
  std::vector<Line> extra;
  TimePoint at{};
};

}  // namespace

// A specialisation cannot be declared inside the unnamed namespace, so that namespace is closed
// above and reopened below. It must also come before the first Encode() of the type.
template <>
struct Record<Line> {
  static constexpr std::string_view kName = "Line";
  static constexpr auto kMembers = std::tuple{
      Member("code", &Line::code),
      Member("amount", &Line::amount),
      Member("pct", &Line::pct),
  };
};

template <>
struct Record<Sheet> {
  static constexpr std::string_view kName = "Sheet";
  // The tuple order is the output order. Only notes carries kOmitEmpty, so a false open, an absent
  // lines and an empty extra are still written.
  static constexpr auto kMembers = std::tuple{
      Member("id", &Sheet::id),       Member("notes", &Sheet::notes, kOmitEmpty),
      Member("open", &Sheet::open),   Member("lines", &Sheet::lines),
      Member("extra", &Sheet::extra), Member("at", &Sheet::at),
  };
};

namespace {

// A failed encoding is reported here and yields an empty string, which is no JSON text, so the
// caller's comparison fails as well. The error is read only when the expectation fails, because a
// successful result holds none.
std::string Written(const auto& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.value_or("");
}

// The rows sit around the switches in layout at 1e-6 and 1e21. For example, 1e20 is too large for
// the shortcut; its scientific form has one digit and exponent 20, so twenty zeros are padded on.
// At 1e21 the exponent form takes over.
TEST(WriterTest, Doubles) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1500, "1500"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345e22, "1.2345e+22"},
      {0.000001, "0.000001"},
      {-0.0000015, "-0.0000015"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.v), c.want) << c.want;
}

// Common values take a shortcut; it must give the same text as the general digits search.
TEST(WriterTest, DoubleShortcutAgreesWithGeneralForm) {
  // The fixed seed gives the same generator sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng(20260320);
  // 1.005 shows the shortcut at work: it scales to c = 10050, 10050 / 10000 gives the same double,
  // and dropping one zero leaves 1005 with three decimals. 9007199254740991 is the largest whole
  // number the shortcut takes; the literal ending in 993 has no double of its own and becomes
  // 2^53, which the shortcut refuses.
  std::vector<double> values = {0.1,
                                0.3,
                                0.0001,
                                0.00015,
                                1e-4,
                                9.995,
                                1.005,
                                2.675,
                                4503599627370497.0,
                                9007199254740991.0,
                                9007199254740993.0,
                                112589990684262.39,
                                112589990684262.4,
                                1125899906842623.9};
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = rng();
    // Up to six decimals, so some values need more than the four the shortcut can write and must
    // fall through to the general form.
    const int k = static_cast<int>(rng() % 7);
    const double scale = std::pow(10.0, k);
    switch (i % 4) {
      case 0:  // any bit pattern
        values.push_back(std::bit_cast<double>(bits));
        break;
      case 1:  // whole numbers on both sides of 2^53
        // Shifting by 9 to 28 leaves at most 55 down to 36 bits.
        values.push_back(static_cast<double>(bits >> (rng() % 20 + 9)));
        break;
      case 2:  // a few decimals, short and long
        // Shifting by 12 to 51 leaves at most 52 bits, so the conversion to double is exact and
        // the division is the first step that can round.
        values.push_back(static_cast<double>(bits >> (rng() % 40 + 12)) / scale);
        break;
      default:  // amounts computed the way the report computes them
        // The product can land a unit or so away from the nearest short decimal. The shortcut must
        // then refuse, since its text would read back as a different double.
        values.push_back(static_cast<double>(bits % 10'000'000) / 100.0 *
                         (1 + static_cast<double>(rng() % 200) / 1000.0));
    }
  }
  for (double v : values) {
    // AppendDoubleDigits() accepts only finite, non-zero values; AppendDouble() handles the others
    // before calling it.
    if (!std::isfinite(v) || v == 0) continue;
    for (double x : {v, -v}) {
      std::string fast, general;
      ASSERT_TRUE(detail::AppendDouble(fast, x));
      detail::AppendDoubleDigits(general, x);
      // The bit pattern identifies the failing double exactly.
      ASSERT_EQ(fast, general) << std::bit_cast<uint64_t>(x);
    }
  }
}

TEST(WriterTest, Integers) {
  EXPECT_EQ(Written(int64_t{0}), "0");
  EXPECT_EQ(Written(int64_t{-42}), "-42");
  // The longest integer text: 19 digits and a sign, 20 characters in AppendInt()'s 24-byte buffer.
  EXPECT_EQ(Written(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Written(std::numeric_limits<int64_t>::max()), "9223372036854775807");
}

TEST(WriterTest, TextEscapes) {
  const struct {
    // A std::string rather than a pointer, because one input starts with a NUL byte and needs its
    // explicit length of 3.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"Finance & Operations", R"("Finance \u0026 Operations")"},
      {"<script>", R"("\u003cscript\u003e")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"Kø\xc3\xa6 \xe2\x82\xac \xf0\x9f\x98\x80", "\"Kø\xc3\xa6 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      // A truncated three-byte sequence: each byte on its own is invalid.
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      // Encoded surrogates and overlong forms are not valid UTF-8.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.in), c.want) << c.want;
}

TEST(WriterTest, RecordMembersInFieldOrder) {
  Sheet s;
  s.id = 7;
  s.notes = "n";
  s.at = TimePoint(std::chrono::sys_days(std::chrono::year{2026} / 3 / 20)) +
         std::chrono::hours(13) + std::chrono::minutes(5) + std::chrono::seconds(9);
  EXPECT_EQ(Written(s), R"({"id":7,"notes":"n","open":false,"lines":null,"extra":[],)"
                        R"("at":"2026-03-20T13:05:09Z"})");

  s.notes.clear();  // left out when empty
  s.open = true;
  // Present but empty, which must give [] where the absent list above gave null.
  s.lines.emplace();
  s.extra = {{"4000", 1.5, 12.5}, {"5000", -2, std::nullopt}};
  EXPECT_EQ(Written(s), R"({"id":7,"open":true,"lines":[],"extra":[)"
                        R"({"code":"4000","amount":1.5,"pct":12.5},)"
                        R"({"code":"5000","amount":-2,"pct":null}],"at":"2026-03-20T13:05:09Z"})");
}

TEST(WriterTest, MappingInAscendingNameOrder) {
  // Listed out of order; the map sorts the names, and the quotes show that values are escaped too.
  std::map<std::string, std::string> m{{"error", "bad \"x\""}, {"b", "2"}, {"a", "1"}};
  EXPECT_EQ(Written(m), R"({"a":"1","b":"2","error":"bad \"x\""})");
}

TEST(WriterTest, NonFiniteFailsTheEncoding) {
  const struct {
    double v;
    const char* message;
  } cases[] = {
      {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "unsupported value: -Inf"},
      {std::nan(""), "unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    Sheet s;
    // The bad value first appears in an optional inside a record inside a list, so the failure
    // must travel up through all three. The list loop stops after that element.
    s.extra = {{"a", 1, 2}, {"b", 3, c.v}, {"c", c.v, 4}};
    auto r = Encode(s);
    // Must stop the test here: reading the error of a successful result is undefined.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The writer appends to the caller's buffer, keeping what is there.
TEST(WriterTest, AppendsToBuffer) {
  std::string out = "x=";
  ASSERT_TRUE(Append(out, std::vector<int64_t>{1, 2}).has_value());
  EXPECT_EQ(out, "x=[1,2]");
}

}  // namespace
}  // namespace ledvar::json
