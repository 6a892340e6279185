#include "handler/v2/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledvar::handler::v2 {
namespace {

// The position a query's cursor names for a collection, or "refused".
std::string After(const std::string& query, char kind) {
  std::vector<InputError> errors;
  Params q(query, errors);
  const PageRequest p = ReadPage(q, kind);
  if (!errors.empty()) return "refused";
  return p.after;
}

// A position has one cursor: the encoder's text leads back to it, and only that text does.
TEST(Cursors, OnlyTheEncodersOwnTextLeadsToAPosition) {
  const std::string keys[] = {"1", "D1", "REV-100", std::string("\0\xff~", 3)};
  for (const std::string& key : keys) {
    const std::string c = MakeCursor('b', key);
    EXPECT_EQ(After("cursor=" + c, 'b'), key) << c;
    EXPECT_EQ(After("cursor=" + c, 'd'), "refused") << c;
  }
  EXPECT_EQ(MakeCursor('b', "10"), "YjoxMA");
  const struct {
    const char* cursor;
    const char* why;
  } refused[] = {
      {"YjoxMB", "bits set past the last byte"},
      {"YjoxMAx", "a length the encoder never gives"},
      {"Yjo", "no key"},
      {"Yjox+A", "not of the URL alphabet"},
      {"ZDpEMQ", "another collection's"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(After(std::string("cursor=") + r.cursor, 'b'), "refused") << r.why;
  }
}

// The next page's Link is the request's query but for its cursor, in the bytes a URI's query
// allows: a '#' sent raw must not turn the rest, the cursor with it, into a fragment.
TEST(Cursors, TheNextLinkKeepsTheQueryAndOnlyItsCursorChanges) {
  http::Request r;
  r.path = "/api/v2/budgets";
  r.raw_query = "dept=a#b&cursor=old&x={|}^`\\&name=caf\xc3\xa9 1&bad=%zz&limit=2";
  EXPECT_EQ(NextLink(r, "YjoxMA"),
            "</api/v2/budgets?dept=a%23b&x=%7B%7C%7D%5E%60%5C&name=caf%C3%A9%201&bad=%zz&limit=2&"
            "cursor=YjoxMA>; rel=\"next\"");
}

}  // namespace
}  // namespace ledvar::handler::v2
