/*
 * Checks how ScanPgValue turns a column's text form into integers, booleans, doubles, strings and
 * times, and the exact text of its refusals. Each check goes through Scanned, which gives an empty
 * string on success and the message on failure, so both outcomes are compared the same way. Prefix
 * builds the part of the message that names the column; its index 2 and name c must match what
 * Scanned passes.
 */
#include "database/postgres/pg_cursor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace ledvar::database {
namespace {

// The OID decides how a text is read: "t" is 1 from a kBool column but a syntax error from a kText
// one.
constexpr unsigned kBool = 16, kInt8 = 20, kText = 25, kFloat8 = 701, kNumeric = 1700,
                   kTimestamptz = 1184;

// Scans `value` (null when nullptr) of a column of type `oid` into T; the value or the
// failure's text.
template <class T>
std::string Scanned(const char* value, unsigned oid, T& out) {
  // The null flag alone marks a NULL. The pointer is replaced by "" so that the scan gets a valid
  // string, and an empty text stays distinct from NULL.
  auto st = ScanPgValue(FieldOf(out), value != nullptr ? value : "", value == nullptr, oid, 2, "c");
  return st ? "" : st.error().message;
}

std::string Prefix(std::string_view inner) {
  return "sql: Scan error on column index 2, name \"c\": " + std::string(inner);
}

TEST(PgScanTest, Integers) {
  struct Case {
    const char* value;
    unsigned oid;
    int64_t want;
    std::string error;
  };
  // INT64_MIN still fits, while 9223372036854775808 is one above INT64_MAX and out of range. A
  // numeric passes only with a zero fraction: 12.00 gives 12, 1.5 is refused.
  const Case cases[] = {
      {"-9223372036854775808", kInt8, INT64_MIN, ""},
      {"t", kBool, 1, ""},
      {"f", kBool, 0, ""},
      {"12.00", kNumeric, 12, ""},
      {"1.5", kNumeric, 0, Prefix("converting real 1.5 to int64: not an integer")},
      {"x", kText, 0, Prefix("converting text \"x\" to int64: invalid syntax")},
      {"t", kText, 0, Prefix("converting text \"t\" to int64: invalid syntax")},
      {"9223372036854775808", kText, 0,
       Prefix("converting text \"9223372036854775808\" to int64: value out of range")},
      {nullptr, kInt8, 0, Prefix("converting NULL to int64 is unsupported")},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(Scanned(c.value, c.oid, v), c.error) << (c.value ? c.value : "NULL");
    // For a refused value only the message is compared; its want is a filler.
    if (c.error.empty()) {
      EXPECT_EQ(v, c.want) << c.value;
    }
  }
}

TEST(PgScanTest, BoolsRealsTextsAndTimes) {
  bool b = false;
  EXPECT_EQ(Scanned("t", kBool, b), "");
  EXPECT_TRUE(b);
  EXPECT_EQ(Scanned("2", kInt8, b), "");
  EXPECT_FALSE(b);  // only 1 is true, as in the SQLite store
  EXPECT_EQ(Scanned("1", kInt8, b), "");
  EXPECT_TRUE(b);
  EXPECT_EQ(Scanned(nullptr, kBool, b), Prefix("converting NULL to bool is unsupported"));

  double d = 0;
  EXPECT_EQ(Scanned("1e+300", kFloat8, d), "");
  EXPECT_EQ(d, 1e300);
  EXPECT_EQ(Scanned("0.1", kFloat8, d), "");
  EXPECT_EQ(d, 0.1);
  EXPECT_EQ(Scanned("Infinity", kFloat8, d), "");
  EXPECT_EQ(d, std::numeric_limits<double>::infinity());
  EXPECT_EQ(Scanned("abc", kText, d), Prefix("converting text \"abc\" to double: invalid syntax"));

  // Starts non-empty, so that the empty text is seen to overwrite it.
  std::string s = "old";
  EXPECT_EQ(Scanned("", kText, s), "");
  EXPECT_EQ(s, "");
  EXPECT_EQ(Scanned(nullptr, kText, s), Prefix("converting NULL to string is unsupported"));

  using std::chrono::sys_days;
  using namespace std::chrono;
  // The cases are this instant in UTC, some with a fraction added: 15:05:09+02 is 13:05:09 UTC,
  // and a text without a zone is read as UTC.
  const TimePoint at = sys_days{2026y / 3 / 20} + 13h + 5min + 9s;
  struct TimeCase {
    const char* value;
    TimePoint want;
  };
  const TimeCase times[] = {
      {"2026-03-20 13:05:09+00", at},
      {"2026-03-20 13:05:09.5+00", at + 500ms},
      {"2026-03-20 13:05:09.123456+00", at + 123456us},
      {"2026-03-20 15:05:09+02", at},
      {"2026-03-20 13:05:09", at},   // timestamp without zone, or the stored text form
      {"2026-03-20T13:05:09Z", at},  // the other stored text form
      {"2026-03-20 13:05:09.25", at + 250ms},
  };
  for (const auto& c : times) {
    // Fresh for each case, so that a value left by the one before cannot pass.
    TimePoint t{};
    EXPECT_EQ(Scanned(c.value, kTimestamptz, t), "") << c.value;
    EXPECT_EQ(t, c.want) << c.value;
  }
  TimePoint t{};
  EXPECT_EQ(Scanned("yesterday", kText, t),
            Prefix("converting text \"yesterday\" to time: not of the form "
                   "YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DD HH:MM:SS"));
  EXPECT_EQ(Scanned(nullptr, kTimestamptz, t), Prefix("converting NULL to time is unsupported"));
}

}  // namespace
}  // namespace ledvar::database
