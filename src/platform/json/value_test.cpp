/*
 * Checks the JSON parser, the merge patch and the element walk by feeding them literal texts and
 * comparing what comes back as text. Text() renders a parsed Value compactly, so a single string
 * comparison covers structure, member order and number literals at once. Failures are matched on
 * their exact messages, which ties these tests to the wording of the errors.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledvar::json {
namespace {

// A Value back as compact JSON text, members in their order, for comparisons.
std::string Text(const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kNumber:
      return v.Text();
    case Value::Kind::kString:
      // No escaping is applied, so expected texts must keep to strings that need none.
      return "\"" + v.Text() + "\"";
    case Value::Kind::kArray: {
      std::string out = "[";
      // The size is 1 while only the bracket is there, so the comma starts with the second
      // element: "[", "[1", "[1,2".
      for (const Value& e : v.Elements()) out += (out.size() > 1 ? "," : "") + Text(e);
      return out + "]";
    }
    case Value::Kind::kObject: {
      std::string out = "{";
      for (const auto& [k, e] : v.GetMembers())
        out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":") + Text(e);
      return out + "}";
    }
  }
  return "?";
}

// RFC 7396's own examples, and the cases a partial update leans on.
TEST(ValueTest, MergePatchFollowsRfc7396) {
  struct Case {
    std::string target, patch, result;
  };
  // A null in the patch deletes a member, while a null already in the target stays. A patch that
  // is not an object replaces the target whole, and a target that is not an object counts as {}
  // under an object patch: [1,2] with {"a":"b","c":null} gives {"a":"b"}.
  const Case cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", "null", "null"},
      {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const Case& c : cases) {
    auto target = Parse(c.target, false);
    auto patch = Parse(c.patch, false);
    // ASSERT leaves the test at once, as the dereferences below need both values.
    ASSERT_TRUE(target && patch) << c.target << " " << c.patch;
    target->MergePatch(*patch);
    EXPECT_EQ(Text(*target), c.result) << c.target << " + " << c.patch;
  }
}

// A repeated member keeps its last value in its first place; numbers keep their literal.
TEST(ValueTest, ParseKeepsLiteralsAndTheLastOfRepeatedMembers) {
  // The word after the closing brace must not make this call fail.
  auto v = Parse(R"( {"a":1,"b":2.50,"a":1e3} trailing)", false);
  ASSERT_TRUE(v);
  EXPECT_EQ(Text(*v), R"({"a":1e3,"b":2.50})");
  EXPECT_EQ(Parse(R"({"a":)", false).error().message, "unexpected EOF");
}

TEST(ValueTest, NestingPastTheLimitIsRefused) {
  // The brackets balance, so depth is the one thing wrong here; 64 levels, tried last, still
  // parse.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  auto v = Parse(deep, false);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "value nested too deep");
  EXPECT_TRUE(v.error().IsInvalid());
  EXPECT_TRUE(Parse(std::string(64, '[') + std::string(64, ']'), false));
}

TEST(ValueTest, ForEachElementGivesEachElementWithItsIndex) {
  std::vector<std::string> seen;
  auto st = ForEachElement(R"([{"a":1},2,"x"])", false, [&](const Value& v, size_t i) -> Status {
    seen.push_back(std::to_string(i) + "=" + Text(v));
    return {};
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(0={"a":1})", "1=2", R"(2="x")"}));

  auto not_array =
      ForEachElement(R"({"a":1})", false, [](const Value&, size_t) { return Status{}; });
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().message, "the body must be an array, not object");
  // The syntax of the whole text is checked before any element is handed out.
  int calls = 0;
  // Two elements are complete before the text breaks off, so a walk that parsed as it went would
  // have counted 2.
  auto broken = ForEachElement("[1,2,", false, [&](const Value&, size_t) {
    ++calls;
    return Status{};
  });
  EXPECT_FALSE(broken);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ledvar::json
