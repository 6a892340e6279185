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
  w.header().set("Content-Type", "text/plain");
  model::GLAccount g;
  g.ID = 3;
  g.Code = "6100";
  g.Description = "Salaries & Wages";
  g.Type = "opex";
  g.Active = true;
  writeJSON(w, 201, g);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.headers().fields().size(), 1u);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            R"({"id":3,"code":"6100","description":"Salaries \u0026 Wages","type":"opex",)"
            R"("favour_high":false,"active":true})"
            "\n");
}

TEST(WriteJSONTest, AbsentAndEmptyLists) {
  http::ResponseWriter absent;
  writeJSON(absent, 200, std::optional<std::vector<model::AlertThreshold>>{});
  EXPECT_EQ(absent.body(), "null\n");

  http::ResponseWriter empty;
  writeJSON(empty, 200, std::vector<model::Department>{});
  EXPECT_EQ(empty.body(), "[]\n");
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
    r.Currency = "DKK";
    r.Lines.emplace(2);
    (*r.Lines)[0].Budget = 100;
    (*r.Lines)[1].VariancePct = c.v;
    http::ResponseWriter w;
    writeJSON(w, 200, r);
    EXPECT_EQ(w.status(), 500) << c.body;
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), std::string(c.body) + "\n");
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
  for (const auto& c : cases) {
    http::ResponseWriter w;
    writeError(w, c.status, c.message);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(PathIDTest, Values) {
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
    r.pathValues = {{"id", std::string(c.value)}};
    auto got = pathID(r, "id");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.value;
      EXPECT_EQ(*got, *c.want) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().message, "invalid id");
    }
  }

  // A route without that wildcard gives the empty value.
  http::Request r;
  r.pathValues = {{"id", "7"}};
  EXPECT_FALSE(pathID(r, "other").has_value());
}

TEST(ReadBodyTest, ReadsAndBoundsTheBody) {
  http::Request r;
  r.body = R"({"fiscal_year":2025,"FISCAL_PERIOD":3,"amount":12,"extra":1})";
  model::CreateBudgetRequest req;
  ASSERT_TRUE(readBody(r, req));
  EXPECT_EQ(req.FiscalYear, 2025);
  EXPECT_EQ(req.FiscalPeriod, 3);
  EXPECT_EQ(req.Amount, 12);

  // The server kept only a prefix of a longer body.
  r.body = R"({"notes":")" + std::string(http::kMaxBody - 10, 'x');
  r.bodyTruncated = true;
  model::CreateBudgetRequest big;
  auto st = readBody(r, big);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "request body too large");
  EXPECT_EQ(big.Notes, "");
}

}  // namespace
}  // namespace ledvar::handler
