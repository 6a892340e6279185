/*
 * Formats a time as HTTP date text in GMT and keeps the latest text per thread, so that calls
 * within one second reuse it without a lock.
 */
#include "platform/http/date.h"

#include <chrono>
#include <cstdio>

namespace ledvar::http {

std::string FormatHTTPDate(std::time_t t) {
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); fixed English names keep the text
  // independent of the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

std::string_view HttpDateNow() {
  // Every reply needs the date; formatting it once per second keeps it off the hot path.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // A clock set back also differs and reformats. The assignment overwrites the text that earlier
  // views point to.
  if (now != cached_second) {
    cached = FormatHTTPDate(now);
    cached_second = now;
  }
  return cached;
}

}  // namespace ledvar::http
