// Points in time: reading the store's two UTC text forms and writing RFC 3339.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ledvar {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

namespace rfc3339 {

// Reads "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DD HH:MM:SS" as a UTC point in time.
std::optional<TimePoint> ParseStored(std::string_view text);

// Appends t in RFC 3339 with the given offset from UTC: the fraction's trailing zeros
// dropped (no point when it is zero), "Z" for a zero offset, else +hh:mm / -hh:mm.
void Append(std::string& out, TimePoint t,
            std::chrono::seconds utc_offset = std::chrono::seconds(0));

std::string Format(TimePoint t, std::chrono::seconds utc_offset = std::chrono::seconds(0));

}  // namespace rfc3339
}  // namespace ledvar
