/*
 * Pins the exact bytes, status and Content-Type of the shared replies, and which path identifiers
 * and bodies are taken. The reply tests run against a bare ResponseWriter and the input tests
 * against a hand-filled Request, so no server or store is needed. Tables of cases hold the edge
 * values, and most checks print the case at fault.
 */
#include "handler/helpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "model/json_forms.h"

namespace ledvar::handler {
namespace {

TEST(WriteJSONTest, WritesStatusTypeAndBodyWithNewline) {
  http::ResponseWriter w;
  // Set beforehand so that the test shows the reply replacing an earlier type; the single header
  // field checked below rules out a second one being added.
  w.Header().Set("Content-Type", "text/plain");
  model::GLAccount g;
  g.id = 3;
  g.code = "6100";
  g.description = "Salaries & Wages";
  g.type = "opex";
  g.active = true;
  WriteJSON(w, 201, g);
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.Headers().Fields().size(), 1u);
  EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(),
            R"({"id":3,"code":"6100","description":"Salaries \u0026 Wages","type":"opex",)"
            R"("favour_high":false,"active":true})"
            "\n");
}

TEST(WriteJSONTest, AbsentAndEmptyLists) {
  // An absent list and an empty one must stay apart for clients: the first is null, the second [].
  http::ResponseWriter absent;
  WriteJSON(absent, 200, std::optional<std::vector<model::AlertThreshold>>{});
  EXPECT_EQ(absent.Body(), "null\n");

  http::ResponseWriter empty;
  WriteJSON(empty, 200, std::vector<model::Department>{});
  EXPECT_EQ(empty.Body(), "[]\n");
}

// A reply that cannot be encoded must not go out as a success with an empty body.
TEST(WriteJSONTest, NonFiniteValueGivesServerError) {
  const struct {
    double v;
    const char* body;
  } cases[] = {
      {std::numeric_limits<double>::infinity(),
       R"({"error":"encode reply: unsupported value: +Inf"})"},
      {-std::numeric_limits<double>::infinity(),
       R"({"error":"encode reply: unsupported value: -Inf"})"},
      {std::numeric_limits<double>::quiet_NaN(),
       R"({"error":"encode reply: unsupported value: NaN"})"},
  };
  for (const auto& c : cases) {
    model::VarianceReport r;
    r.currency = "DKK";
    // Two lines, with the bad number in the second, so that the encoder has already written valid
    // text when it fails. None of that text may show in the reply.
    r.lines.emplace(2);
    (*r.lines)[0].budget = 100;
    (*r.lines)[1].variance_pct = c.v;
    http::ResponseWriter w;
    WriteJSON(w, 200, r);
    EXPECT_EQ(w.Status(), 500) << c.body;
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), std::string(c.body) + "\n");
  }
}

TEST(WriteErrorTest, ErrorReply) {
  const struct {
    int status;
    std::string_view message;
    const char* body;
  } cases[] = {
      {400, "invalid id", "{\"error\":\"invalid id\"}\n"},
      {400, R"(invalid body: name "x" <y>)",
       "{\"error\":\"invalid body: name \\\"x\\\" \\u003cy\\u003e\"}\n"},
      {500, "", "{\"error\":\"\"}\n"},
  };
  // The second case shows quotes and angle brackets escaped within the message, the last that an
  // empty message still gives the error member.
  for (const auto& c : cases) {
    http::ResponseWriter w;
    WriteError(w, c.status, c.message);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), c.body);
  }
}

// Only a request that cannot be read is the client's; whatever comes from below is 500,
// a missing record and a refused constraint included.
TEST(WriteFailureTest, StatusByKindAndPrefixedText) {
  // Only kInvalid gives 400 and only kTooLarge 413; the other kinds listed share 500. Cases with
  // an empty prefix expect the bare message, without a stray separator.
  const struct {
    ErrorKind kind;
    std::string_view prefix;
    int status;
    const char* body;
  } cases[] = {
      {ErrorKind::kInvalid, "invalid body: ", 400, "{\"error\":\"invalid body: boom\"}\n"},
      {ErrorKind::kInvalid, "", 400, "{\"error\":\"boom\"}\n"},
      {ErrorKind::kNotFound, "delete gl_account: ", 500,
       "{\"error\":\"delete gl_account: boom\"}\n"},
      {ErrorKind::kConstraint, "", 500, "{\"error\":\"boom\"}\n"},
      {ErrorKind::kBusy, "", 500, "{\"error\":\"boom\"}\n"},
      {ErrorKind::kCancelled, "", 500, "{\"error\":\"boom\"}\n"},
      {ErrorKind::kIO, "", 500, "{\"error\":\"boom\"}\n"},
      {ErrorKind::kTooLarge, "line 9: ", 413, "{\"error\":\"line 9: boom\"}\n"},
      {ErrorKind::kInternal, "list departments: ", 500, "{\"error\":\"list departments: boom\"}\n"},
  };
  for (const auto& c : cases) {
    http::ResponseWriter w;
    WriteFailure(w, Error{"boom", c.kind}, c.prefix);
    EXPECT_EQ(w.Status(), c.status) << ErrorKindName(c.kind);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), c.body) << ErrorKindName(c.kind);
  }
}

TEST(PathIDTest, Values) {
  // The values sit on both sides of each rule: the two int64_t limits pass and the numbers one
  // beyond them fail. A lone sign, a doubled sign, blanks, and forms other languages allow, such
  // as 0x7 or 1_000, are refused. Leading zeros are fine, and the value stays decimal.
  const struct {
    std::string_view value;
    std::optional<int64_t> want;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-3", -3},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"7a", std::nullopt},
      {"1.5", std::nullopt},
      {"0x7", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-7", std::nullopt},
      {"--7", std::nullopt},
      {"\xd9\xa7", std::nullopt},  // ARABIC-INDIC DIGIT SEVEN
  };
  for (const auto& c : cases) {
    http::Request r;
    r.path_values = {{"id", std::string(c.value)}};
    auto got = PathID(r, "id");
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line reads the value and must not run without
      // one.
      ASSERT_TRUE(got.has_value()) << c.value;
      EXPECT_EQ(*got, *c.want) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().message, "invalid id");
      EXPECT_TRUE(got.error().IsInvalid()) << c.value;
    }
  }

  // A route without that wildcard gives the empty value.
  http::Request r;
  r.path_values = {{"id", "7"}};
  EXPECT_FALSE(PathID(r, "other").has_value());
}

TEST(ReadBodyTest, ReadsAndBoundsTheBody) {
  http::Request r;
  // The members also show that names match whatever their case and that an unknown one, extra, is
  // passed over.
  r.body = R"({"fiscal_year":2025,"FISCAL_PERIOD":3,"amount":12,"extra":1})";
  model::CreateBudgetRequest req;
  ASSERT_TRUE(ReadBody(r, req));
  EXPECT_EQ(req.fiscal_year, 2025);
  EXPECT_EQ(req.fiscal_period, 3);
  EXPECT_EQ(req.amount, 12);

  // The server kept only a prefix of a longer body.
  r.body = R"({"notes":")" + std::string(http::kMaxBody - 10, 'x');
  // The opening text is ten bytes long, so with kMaxBody - 10 letters the body is exactly kMaxBody
  // bytes and ends inside the string, as a cut one would.
  r.body_truncated = true;
  model::CreateBudgetRequest big;
  auto st = ReadBody(r, big);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "request body too large");
  EXPECT_TRUE(st.error().IsInvalid());
  // The part of the string that did arrive must not be left in the record.
  EXPECT_EQ(big.notes, "");

  // A body that stopped arriving is as unreadable, though what came of it would parse.
  r.body = "{}";
  // Cleared so that body_error alone can cause the failure below; "{}" by itself would read
  // without fault.
  r.body_truncated = false;
  r.body_error = "read tcp 127.0.0.1:8080->127.0.0.1:5000: i/o timeout";
  model::CreateBudgetRequest stalled;
  st = ReadBody(r, stalled);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, r.body_error);
  EXPECT_TRUE(st.error().IsInvalid());
}

}  // namespace
}  // namespace ledvar::handler
