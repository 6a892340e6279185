#include "platform/rfc3339.h"

#include <cstdint>

namespace ledvar::rfc3339 {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Reads exactly `n` decimal digits at `p`; -1 when any of them is not a digit.
int Digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) return -1;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

void Put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void Put4(std::string& out, unsigned v) {
  Put2(out, v / 100);
  Put2(out, v % 100);
}

}  // namespace

std::optional<TimePoint> ParseStored(std::string_view s) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SS Z   or   YYYY-MM-DD HH:MM:SS
  if (s.size() == 20) {
    if (s[10] != 'T' || s[19] != 'Z') return std::nullopt;
  } else if (s.size() == 19) {
    if (s[10] != ' ') return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const char* p = s.data();
  const int year = Digits(p, 4), month = Digits(p + 5, 2), day = Digits(p + 8, 2);
  const int hour = Digits(p + 11, 2), minute = Digits(p + 14, 2), second = Digits(p + 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  // sys_time<nanoseconds> spans about 1678 to 2262; outside that the value would wrap.
  if (year < 1678 || year > 2261) return std::nullopt;
  const auto secs = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(hour) +
                    std::chrono::minutes(minute) + std::chrono::seconds(second);
  return TimePoint(std::chrono::duration_cast<nanoseconds>(secs));
}

void Append(std::string& out, TimePoint t, std::chrono::seconds utc_offset) {
  const TimePoint local = t + utc_offset;
  const auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day ymd(day);
  const nanoseconds since_midnight = local - day;
  const int64_t ns = since_midnight.count();
  const auto sec_of_day = static_cast<unsigned>(ns / 1'000'000'000);
  auto frac = static_cast<uint32_t>(ns % 1'000'000'000);

  // A nanosecond time point spans the years 1677 to 2262, always four digits.
  Put4(out, static_cast<unsigned>(static_cast<int>(ymd.year())));
  out.push_back('-');
  Put2(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  Put2(out, static_cast<unsigned>(ymd.day()));
  out.push_back('T');
  Put2(out, sec_of_day / 3600);
  out.push_back(':');
  Put2(out, sec_of_day / 60 % 60);
  out.push_back(':');
  Put2(out, sec_of_day % 60);

  if (frac != 0) {
    char buf[9];
    for (int i = 8; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (buf[n - 1] == '0') --n;
    out.push_back('.');
    out.append(buf, static_cast<size_t>(n));
  }

  const int64_t off = utc_offset.count();
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  const auto mins = static_cast<unsigned>((off < 0 ? -off : off) / 60);
  out.push_back(off < 0 ? '-' : '+');
  Put2(out, mins / 60);
  out.push_back(':');
  Put2(out, mins % 60);
}

std::string Format(TimePoint t, std::chrono::seconds utc_offset) {
  std::string out;
  out.reserve(35);
  Append(out, t, utc_offset);
  return out;
}

}  // namespace ledvar::rfc3339
