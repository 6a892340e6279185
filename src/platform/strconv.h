// Text forms of values: quoting for messages and the number readers of query values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ledvar::strconv {

// The text in double quotes, with a backslash before '"' and '\\', and every character
// that is not printable written as an escape (\n, \t, \x01, \u00a0, ...). A byte that is
// not part of valid UTF-8 is written \xNN. Messages quote codes and names this way: department
// "OPS".
std::string Quote(std::string_view s);

// Reads a base-10 integer query value: an optional '+' or '-' and one or more ASCII digits,
// leading zeros allowed, nothing else. Returns 0 for any other text, the empty text included.
// A number beyond the int64 range returns the nearest end of the range.
int64_t ParseQueryInt(std::string_view s);

// Reads a base-10 integer strictly: the same text as ParseQueryInt() accepts, and a value in
// the int64 range. nullopt for every other text, the empty text included.
std::optional<int64_t> ParseInt(std::string_view s);

// Reads a floating-point query value. Accepted forms, whole text only, letters in any case:
//   [sign] digits [. [digits]] [e [sign] digits], or the same with digits after the point only
//   [sign] 0x hexdigits [. [hexdigits]] p [sign] digits   (the binary exponent is required)
//   [sign] inf | [sign] infinity | nan   (no sign on nan)
// An underscore may stand only between two digits, or between "0x" and a digit; it is ignored.
// Returns the nearest double; a value too small for a double reads as the nearest one (a
// subnormal or a zero of the same sign). Returns nullopt for a value beyond the double range
// and for every other text.
std::optional<double> ParseThreshold(std::string_view s);

}  // namespace ledvar::strconv
