// The currencies of ISO 4217 that carry money, with their minor units: the decimals in
// which each is written (2 for DKK, EUR and USD, 0 for JPY, 3 for KWD, 4 for CLF). The
// precious metals, the testing code and "no currency" (XAU, XTS, XXX and their like) have
// no minor unit and are not listed.
#pragma once

#include <optional>
#include <string_view>

namespace ledvar::currency {

// The minor unit of a listed code (three upper-case letters), or nullopt for any other text.
std::optional<int> MinorUnits(std::string_view code);

inline bool IsListed(std::string_view code) {
  return MinorUnits(code).has_value();
}

}  // namespace ledvar::currency
