/*
 * Checks query lookups and percent decoding against literal inputs. A table of raw query, name and
 * expected result covers splitting, decoding and skipped pieces, one lookup per row. Separate
 * tests cover the piece limit on both sides of its boundary, the empty default for an absent
 * member, and path decoding, where '+' is kept.
 */
#include "platform/http/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ledvar::http {
namespace {

// A want of nullopt means no such member, while "" means a member with an empty value. As raw is a
// C string, a zero byte can be given only as "%00".
struct QueryCase {
  const char* raw;
  const char* name;
  std::optional<std::string> want;
};

class QueryGetTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryGetTest, ReadsMember) {
  const QueryCase& c = GetParam();
  EXPECT_EQ(Query(c.raw).Get(c.name), c.want) << "query " << c.raw << ", member " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Members, QueryGetTest,
    ::testing::Values(
        QueryCase{"", "year", std::nullopt}, QueryCase{"year=2025", "year", "2025"},
        QueryCase{"year=2024&year=2025", "year", "2024"},
        QueryCase{"Year=2025", "year", std::nullopt}, QueryCase{"year=2025", "Year", std::nullopt},
        QueryCase{"yearx=1&year=2", "year", "2"}, QueryCase{"yea=1&year=2", "year", "2"},
        // A ';' spoils its whole piece, and without '&' the query is one piece.
        QueryCase{"year=2025;period=3", "year", std::nullopt},
        QueryCase{"year=2025;period=3", "period", std::nullopt},
        QueryCase{"year=1;&year=2", "year", "2"}, QueryCase{"year=%3B", "year", ";"},
        QueryCase{"dept=R%26D&x=1", "dept", "R&D"}, QueryCase{"year=%202025", "year", " 2025"},
        QueryCase{"v=a+b", "v", "a b"}, QueryCase{"v=a%2Bb", "v", "a+b"},
        QueryCase{"v=%e2%82%ac", "v", "\xe2\x82\xac"},
        QueryCase{"v=%00", "v", std::string(1, '\0')}, QueryCase{"my+name=1", "my name", "1"},
        QueryCase{"my%20name=1", "my name", "1"}, QueryCase{"%79ear=7", "year", "7"},
        // A bad escape skips only its own piece, in the name or in the value.
        QueryCase{"year=%zz&year=2025", "year", "2025"},
        QueryCase{"year=20%2&year=2025", "year", "2025"},
        QueryCase{"year=2025%", "year", std::nullopt}, QueryCase{"ye%ar=1&year=2", "year", "2"},
        QueryCase{"period=%&year=2025", "year", "2025"}, QueryCase{"&&year=5&", "year", "5"},
        QueryCase{"dept", "dept", ""}, QueryCase{"dept=&dept=ENG", "dept", ""},
        QueryCase{"=5", "", "5"}, QueryCase{"a=b=c", "a", "b=c"},
        QueryCase{"year=1&", "", std::nullopt}));

// Builds n pieces joined by n - 1 '&', with the year last so that finding it walks the whole text.
// n must be at least 1, since n - 1 would wrap around at 0.
std::string Members(size_t n) {
  std::string q;
  for (size_t i = 0; i < n - 1; ++i) q += "x=1&";
  return q + "year=2025";
}

TEST(QueryLimit, TenThousandMembersAreRead) {
  // 10000 pieces hold 9999 '&', one below the count at which the constructor gives up.
  const std::string q = Members(Query::kMaxMembers);
  EXPECT_EQ(Query(q).Get("year"), "2025");
  EXPECT_EQ(Query(q).Get("x"), "1");
}

TEST(QueryLimit, MoreThanTenThousandPiecesMeanNoMembers) {
  // 10001 pieces hold 10000 '&', which reaches the limit. The temporary string lives to the end of
  // the full expression, so the Query's view of it is still valid in Get().
  EXPECT_EQ(Query(Members(Query::kMaxMembers + 1)).Get("year"), std::nullopt);
  // Empty pieces count too: the limit is on '&' characters, not on members.
  EXPECT_EQ(Query("year=2025" + std::string(Query::kMaxMembers, '&')).Get("year"), std::nullopt);
  EXPECT_EQ(Query("year=2025" + std::string(Query::kMaxMembers - 1, '&')).Get("year"), "2025");
}

TEST(QueryValue, AbsentIsEmpty) {
  EXPECT_EQ(Query("dept=ENG").Value("dept"), "ENG");
  EXPECT_EQ(Query("dept=ENG").Value("version"), "");
}

TEST(PercentDecode, DecodesEscapesAndKeepsPlus) {
  EXPECT_EQ(PercentDecode("a+b%20c%2Fd"), "a+b c/d");
  EXPECT_EQ(PercentDecode(""), "");
  EXPECT_EQ(PercentDecode("%41%62"), "Ab");
  // These are escapes cut short by the end of the text, or with a character that is no hex digit.
  for (const char* bad : {"%", "%4", "a%zz", "%g1", "x%2"})
    EXPECT_EQ(PercentDecode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace ledvar::http
