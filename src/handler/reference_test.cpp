#include "handler/reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/migrate.h"
#include "database/sqlite/test_db.h"
#include "model/model.h"
#include "platform/utf8.h"

namespace ledvar::handler {
namespace {

std::string Utf8Of(char32_t c) {
  std::string s;
  utf8::Append(s, c);
  return s;
}

TEST(TrimSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  std::vector<char32_t> space = {0x09, 0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,
                                 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (char32_t c = 0x2000; c <= 0x200a; ++c) space.push_back(c);
  for (char32_t c : space) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const std::string s = Utf8Of(c);
    EXPECT_EQ(TrimSpace(s + "a" + s + "b" + s + s), "a" + s + "b");
    EXPECT_EQ(TrimSpace(s + s), "");
  }
}

TEST(TrimSpace, KeepsCharactersOutsideTheSet) {
  // Near misses: format characters and controls that other trims take for space.
  for (char32_t c : {0x00, 0x1c, 0x1f, 0x7f, 0x180e, 0x200b, 0x2060, 0xfeff}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const std::string s = Utf8Of(c);
    EXPECT_EQ(TrimSpace(s + "a" + s), s + "a" + s);
  }
  // Bytes of no valid sequence stay, even the continuation byte of a no-break space.
  EXPECT_EQ(TrimSpace("\xa0x\xc2"), "\xa0x\xc2");
  EXPECT_EQ(TrimSpace(""), "");
}

// The handler's test, its error text and the store's CHECK come from one list: every type
// the handler lets through is stored, and a type it refuses the store refuses as well.
TEST(GLAccountTypes, HandlerAndStoreAgree) {
  database::testing::TempDir dir;
  auto db = database::testing::MustConnect(dir.File("ledvar.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(database::Migrate(*db));
  database::ReferenceRepo repo(*db);
  ReferenceHandler handler(repo);
  const Context bg = Context::Background();
  auto post = [&](std::string_view code, std::string_view type) {
    http::Request r;
    r.body = R"({"code":")" + std::string(code) + R"(","description":"d","type":")" +
             std::string(type) + R"("})";
    http::ResponseWriter w;
    handler.CreateGLAccount(w, r);
    return w;
  };

  EXPECT_EQ(GLTypeMessage(), "type must be one of: revenue, cogs, opex, capex, headcount");
  int n = 0;
  for (std::string_view t : model::kGLAccountTypes) {
    const auto w = post("90" + std::to_string(n++), t);
    EXPECT_EQ(w.Status(), 201) << t << ": " << w.Body();
  }
  for (std::string_view t : {"Opex", "opex ", "asset", ""}) {
    const auto w = post("9999", t);
    EXPECT_EQ(w.Status(), 400) << t;
    EXPECT_EQ(w.Body(), "{\"error\":\"" + GLTypeMessage() + "\"}\n") << t;
    auto stored = db->Exec(bg, "INSERT INTO gl_accounts (code, description, type) VALUES (?,?,?)",
                           {"9999", "d", t});
    ASSERT_FALSE(stored) << t;
    EXPECT_TRUE(stored.error().IsConstraint()) << stored.error().message;
  }
}

}  // namespace
}  // namespace ledvar::handler
