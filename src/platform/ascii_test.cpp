#include "platform/ascii.h"

#include <gtest/gtest.h>

namespace ledvar {
namespace {

// The bytes next to the letter and digit ranges are where a folding shortcut (c | 0x20)
// or a signed comparison would go wrong.
TEST(Ascii, OnlyLettersFoldAndOnlyHexDigitsHaveValues) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"ZAZ", "zaz", true},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, not folded
      {"abc", "abcd", false},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a;

  for (char c : {'/', ':', '@', 'G', '`', 'g', '\xff', '\0'}) {
    EXPECT_EQ(HexDigitValue(c), -1) << int(c);
    EXPECT_FALSE(IsHexDigit(c));
  }
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigitValue(kLowerHexDigits[v]), v);
    EXPECT_EQ(HexDigitValue(kUpperHexDigits[v]), v);
  }
  EXPECT_FALSE(IsAsciiDigit('\xb9'));  // superscript one in Latin-1
  EXPECT_FALSE(IsAsciiAlpha('\xe9'));
  EXPECT_EQ(TrimSpacesAndTabs(" \t a b\t "), "a b");
}

}  // namespace
}  // namespace ledvar
