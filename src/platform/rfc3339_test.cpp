#include "platform/rfc3339.h"

#include <gtest/gtest.h>

namespace ledvar {
namespace {

using namespace std::chrono;

TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return TimePoint(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
                   nanoseconds(ns));
}

TEST(ParseStored, BothFormsReadAsTheSameUtcInstant) {
  auto a = rfc3339::ParseStored("2025-03-31T08:15:00Z");
  auto b = rfc3339::ParseStored("2025-03-31 08:15:00");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, At(2025, 3, 31, 8, 15, 0));
}

TEST(ParseStored, EdgesOfTheCalendarAndClock) {
  EXPECT_EQ(rfc3339::ParseStored("2024-02-29 23:59:59"), At(2024, 2, 29, 23, 59, 59));
  EXPECT_EQ(rfc3339::ParseStored("1970-01-01T00:00:00Z"), TimePoint{});
  EXPECT_EQ(rfc3339::ParseStored("1969-12-31T23:59:59Z"), TimePoint{} - seconds(1));
}

TEST(ParseStored, RejectsEveryOtherForm) {
  for (const char* text : {
           "",
           "2025-03-31",
           "2025-03-31T08:15:00",        // T form without its zone letter
           "2025-03-31 08:15:00Z",       // blank form with a zone letter
           "2025-03-31T08:15:00+00:00",  // offsets are not a stored form
           "2025-03-31T08:15:00.5Z",     // nor fractions
           "2025/03/31 08:15:00",
           "2025-03-31x08:15:00",
           "2025-3-31 08:15:000",
           "2025-03-31 8:15:00 ",
           "+025-03-31 08:15:00",
           "2025-13-01 00:00:00",
           "2025-00-01 00:00:00",
           "2025-02-29 00:00:00",  // not a leap year
           "2025-04-31 00:00:00",
           "2025-03-31 24:00:00",
           "2025-03-31 23:60:00",
           "2025-03-31 23:59:60",
           "0001-01-01 00:00:00",  // outside the span of a nanosecond time point
       }) {
    EXPECT_FALSE(rfc3339::ParseStored(text)) << text;
  }
}

TEST(Parse, ReadsTheFormsOfRfc3339) {
  struct Case {
    const char* text;
    TimePoint want;
  };
  const Case cases[] = {
      {"2026-03-20T13:05:09Z", At(2026, 3, 20, 13, 5, 9)},
      {"2026-03-20t13:05:09z", At(2026, 3, 20, 13, 5, 9)},
      {"2026-03-20T13:05:09.5+01:00", At(2026, 3, 20, 12, 5, 9, 500'000'000)},
      {"2026-03-20T13:05:09.000000001Z", At(2026, 3, 20, 13, 5, 9, 1)},
      // Digits past the nanosecond are dropped, not rounded.
      {"2026-03-20T13:05:09.1234567899Z", At(2026, 3, 20, 13, 5, 9, 123'456'789)},
      // An offset west of UTC moves the instant across midnight and the year.
      {"2025-12-31T23:30:00-01:30", At(2026, 1, 1, 1, 0, 0)},
      {"2026-03-20T13:05:09+00:00", At(2026, 3, 20, 13, 5, 9)},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339::Parse(c.text), c.want) << c.text;

  for (const char* text : {
           "2026-03-20T13:05:09",        // no zone
           "2026-03-20 13:05:09Z",       // the stored blank is not RFC 3339's
           "2026-03-20T13:05:09.Z",      // a point without digits
           "2026-03-20T13:05:09+0100",   // offset without its colon
           "2026-03-20T13:05:09+24:00",  // no such offset
           "2026-03-20T13:05:09+01:60",
           "2026-03-20T13:05:09Z ",
           "2026-02-29T00:00:00Z",
           "2026-03-20T24:00:00Z",
       }) {
    EXPECT_FALSE(rfc3339::Parse(text)) << text;
  }
}

// Both readers take exactly the whole seconds a TimePoint holds: the range ends where the
// nanosecond count would overflow, not at a year picked near it.
TEST(Parse, RangeIsThatOfATimePoint) {
  struct Case {
    const char* text;
    bool read;
  };
  const Case cases[] = {
      {"1677-09-21T00:12:43Z", false}, {"1677-09-21T00:12:44Z", true},
      {"2262-04-11T23:47:16Z", true},  {"2262-04-11T23:47:17Z", false},
      {"0001-01-01T00:00:00Z", false}, {"9999-12-31T23:59:59Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339::Parse(c.text).has_value(), c.read);
    EXPECT_EQ(rfc3339::ParseStored(c.text).has_value(), c.read);
    std::string blank_form = c.text;
    blank_form[10] = ' ';
    blank_form.pop_back();
    EXPECT_EQ(rfc3339::ParseStored(blank_form).has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(rfc3339::Format(*rfc3339::Parse(c.text)), c.text);
    }
  }
  // The last nanosecond of the span; one more is beyond it, as is the offset that puts the
  // wall clock's instant past it.
  EXPECT_EQ(rfc3339::Parse("2262-04-11T23:47:16.854775807Z"), TimePoint::max());
  EXPECT_FALSE(rfc3339::Parse("2262-04-11T23:47:16.854775808Z"));
  EXPECT_FALSE(rfc3339::Parse("2262-04-11T23:47:16-00:01"));
}

TEST(Format, FractionOffsetAndPadding) {
  struct Case {
    TimePoint t;
    seconds offset;
    const char* want;
  };
  const Case cases[] = {
      {At(2026, 3, 20, 13, 5, 9), seconds(0), "2026-03-20T13:05:09Z"},
      {At(2026, 3, 20, 13, 5, 9, 500'000'000), seconds(0), "2026-03-20T13:05:09.5Z"},
      {At(2026, 3, 20, 13, 5, 9, 120'000), seconds(0), "2026-03-20T13:05:09.00012Z"},
      {At(2026, 3, 20, 13, 5, 9, 1), seconds(0), "2026-03-20T13:05:09.000000001Z"},
      {At(2026, 3, 20, 13, 5, 9, 999'999'999), seconds(0), "2026-03-20T13:05:09.999999999Z"},
      {At(2026, 3, 20, 13, 5, 9), hours(1), "2026-03-20T14:05:09+01:00"},
      {At(2026, 3, 20, 13, 5, 9), -(hours(5) + minutes(30)), "2026-03-20T07:35:09-05:30"},
      // The offset moves the wall clock across midnight and the year.
      {At(2025, 12, 31, 23, 30, 0), hours(2), "2026-01-01T01:30:00+02:00"},
      {At(2026, 1, 1, 0, 15, 0), -hours(1), "2025-12-31T23:15:00-01:00"},
      // Before 1970 the fraction still counts forward from the second.
      {TimePoint{} - nanoseconds(1), seconds(0), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339::Format(c.t, c.offset), c.want);
  }
}

TEST(Format, AppendKeepsWhatIsThere) {
  std::string out = "at ";
  rfc3339::Append(out, At(2025, 3, 31, 8, 15, 0));
  EXPECT_EQ(out, "at 2025-03-31T08:15:00Z");
}

TEST(Format, StoredTextRoundTrips) {
  auto t = rfc3339::ParseStored("2025-03-31 08:15:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(rfc3339::Format(*t), "2025-03-31T08:15:00Z");
}

}  // namespace
}  // namespace ledvar
