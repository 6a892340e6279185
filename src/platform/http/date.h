// The Date header's text (IMF-fixdate), formatted once per second per thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace ledvar::http {

// "Tue, 22 Dec 2026 03:20:00 GMT" for the given second since the epoch.
std::string FormatHTTPDate(std::time_t t);

// The current time in that form; valid until the calling thread's next call.
std::string_view HttpDateNow();

}  // namespace ledvar::http
