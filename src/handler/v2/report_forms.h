// What the reports' files share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handler/v2/downloads.h"
#include "model/rates.h"

namespace ledvar::handler::v2 {

// The decimals a currency's amounts are shown with: its minor unit, 2 for a code unknown.
int MinorUnits(std::string_view currency);

// "3" for one period, "1-12" for a range.
std::string PeriodsText(int64_t from, int64_t to);

// The rates a report converted at, one entry each: "rate EUR 2026-03" -> "7.4604".
void AddRates(Selection& s, const std::vector<model::RateUsed>& rates);

}  // namespace ledvar::handler::v2
