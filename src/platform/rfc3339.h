// Points in time: reading the store's two UTC text forms and writing RFC 3339.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ledvar {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

namespace rfc3339 {

// Both readers accept every instant a TimePoint holds, from 1677-09-21T00:12:44Z to
// 2262-04-11T23:47:16Z, and nothing beyond: the store writes the time of the write, and a
// time read back is written out again, so a wider range would only hold instants that
// cannot be written. Dates are checked against the calendar; no leap second.

// Reads "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DD HH:MM:SS" as a UTC point in time.
std::optional<TimePoint> ParseStored(std::string_view text);

// Reads an RFC 3339 date-time: "2026-03-20T13:05:09.5+01:00", T and Z of either case, any
// number of fraction digits (those past the ninth dropped), Z or an offset of +hh:mm/-hh:mm.
std::optional<TimePoint> Parse(std::string_view text);

// Appends t in RFC 3339 with the given offset from UTC: the fraction's trailing zeros
// dropped (no point when it is zero), "Z" for a zero offset, else +hh:mm / -hh:mm.
void Append(std::string& out, TimePoint t,
            std::chrono::seconds utc_offset = std::chrono::seconds(0));

std::string Format(TimePoint t, std::chrono::seconds utc_offset = std::chrono::seconds(0));

}  // namespace rfc3339
}  // namespace ledvar
