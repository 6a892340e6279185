// What the reports' files share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ledvar::handler::v2 {

// The decimals a currency's amounts are shown with: its minor unit, 2 for a code unknown.
int MinorUnits(std::string_view currency);

// "3" for one period, "1-12" for a range.
std::string PeriodsText(int64_t from, int64_t to);

}  // namespace ledvar::handler::v2
