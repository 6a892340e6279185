/*
 * Looks up a table of texts and expects the decimals of listed currency codes, and nothing for
 * metals, lower case, wrong lengths or unlisted letters.
 */
#include "platform/currency.h"

#include <gtest/gtest.h>

namespace ledvar::currency {
namespace {

TEST(Currency, MinorUnitsOfListedCodesOnly) {
  const struct {
    const char* code;
    std::optional<int> minor;
  } cases[] = {
      {"DKK", 2},
      {"EUR", 2},
      {"USD", 2},
      {"JPY", 0},
      {"KWD", 3},
      {"CLF", 4},
      {"ISK", 0},
      {"AED", 2},
      {"ZWG", 2},
      // Not money, not a code, not written as stored codes are.
      {"XAU", std::nullopt},
      {"XXX", std::nullopt},
      {"XTS", std::nullopt},
      {"dkk", std::nullopt},
      {"DK", std::nullopt},
      {"DKKK", std::nullopt},
      {"", std::nullopt},
      {"ABC", std::nullopt},
  };
  // Compares whole optionals, so JPY's 0 decimals stay distinct from a code that is not listed.
  for (const auto& c : cases) EXPECT_EQ(MinorUnits(c.code), c.minor) << c.code;
}

}  // namespace
}  // namespace ledvar::currency
