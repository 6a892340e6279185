#include "handler/reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace ledvar::handler
