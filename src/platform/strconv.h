// Text forms of values: quoting for messages and the number readers of query values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ledvar::strconv {

// The text in double quotes, with a backslash before '"' and '\\', and every character
// that is not printable written as an escape (\n, \t, \x01, \u00a0, ...). A byte that is
// not part of valid UTF-8 is written \xNN. This is the %q form of messages.
std::string quote(std::string_view s);

}  // namespace ledvar::strconv
