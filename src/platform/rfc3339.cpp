#include "platform/rfc3339.h"

#include <cstdint>

#include "platform/ascii.h"

namespace ledvar::rfc3339 {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Reads exactly `n` decimal digits at s[i], moving i past them; -1 when there are fewer.
int Digits(std::string_view s, size_t& i, int n) {
  if (s.size() - i < static_cast<size_t>(n)) return -1;
  int v = 0;
  for (int k = 0; k < n; ++k, ++i) {
    if (!IsAsciiDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool Skip(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// The wall clock read from a text, before it becomes a point in time.
struct Fields {
  std::chrono::year_month_day date;
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  std::chrono::seconds utc_offset{0};
};

// "YYYY-MM-DD", one byte that `separator` accepts, "HH:MM:SS"; a real date and time of day.
template <class Separator>
bool ReadDateTime(std::string_view s, size_t& i, Separator separator, Fields& f) {
  const int y = Digits(s, i, 4);
  if (y < 0 || !Skip(s, i, '-')) return false;
  const int mo = Digits(s, i, 2);
  if (mo < 0 || !Skip(s, i, '-')) return false;
  const int d = Digits(s, i, 2);
  if (d < 0 || i >= s.size() || !separator(s[i++])) return false;
  f.hour = Digits(s, i, 2);
  if (f.hour < 0 || !Skip(s, i, ':')) return false;
  f.minute = Digits(s, i, 2);
  if (f.minute < 0 || !Skip(s, i, ':')) return false;
  f.second = Digits(s, i, 2);
  if (f.second < 0) return false;
  f.date = std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                       std::chrono::day(unsigned(d))};
  return f.date.ok() && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// The point in time, or nothing when it lies beyond what a TimePoint holds (see rfc3339.h).
std::optional<TimePoint> ToTimePoint(const Fields& f) {
  const int64_t secs = std::chrono::sys_days(f.date).time_since_epoch().count() * int64_t{86400} +
                       f.hour * 3600 + f.minute * 60 + f.second - f.utc_offset.count();
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, f.nanos, &ns))
    return std::nullopt;
  return TimePoint(nanoseconds(ns));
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
  // YYYY-MM-DDTHH:MM:SSZ   or   YYYY-MM-DD HH:MM:SS
  const char separator = s.size() == 20 ? 'T' : ' ';
  size_t i = 0;
  Fields f;
  if (!ReadDateTime(
          s, i, [separator](char c) { return c == separator; }, f))
    return std::nullopt;
  if (separator == 'T' && !Skip(s, i, 'Z')) return std::nullopt;
  if (i != s.size()) return std::nullopt;
  return ToTimePoint(f);
}

std::optional<TimePoint> Parse(std::string_view s) {
  size_t i = 0;
  Fields f;
  if (!ReadDateTime(
          s, i, [](char c) { return c == 'T' || c == 't'; }, f))
    return std::nullopt;
  if (Skip(s, i, '.')) {
    // Digits past the ninth are beyond a nanosecond and dropped.
    int digits = 0;
    for (; i < s.size() && IsAsciiDigit(s[i]); ++i, ++digits)
      if (digits < 9) f.nanos = f.nanos * 10 + (s[i] - '0');
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 9; ++k) f.nanos *= 10;
  }
  if (!Skip(s, i, 'Z') && !Skip(s, i, 'z')) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
    const bool west = s[i++] == '-';
    const int oh = Digits(s, i, 2);
    if (oh < 0 || !Skip(s, i, ':')) return std::nullopt;
    const int om = Digits(s, i, 2);
    if (om < 0 || oh > 23 || om > 59) return std::nullopt;
    f.utc_offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (west) f.utc_offset = -f.utc_offset;
  }
  if (i != s.size()) return std::nullopt;
  return ToTimePoint(f);
}

void Append(std::string& out, TimePoint t, std::chrono::seconds utc_offset) {
  const TimePoint local = t + utc_offset;
  // Whole seconds first: the midnight before the earliest instant lies outside what a
  // nanosecond count can hold, so the day is reckoned in seconds.
  const auto whole = std::chrono::floor<std::chrono::seconds>(local);
  const auto day = std::chrono::floor<days>(whole);
  const std::chrono::year_month_day ymd(day);
  const auto sec_of_day = static_cast<unsigned>((whole - day).count());
  auto frac = static_cast<uint32_t>((local - whole).count());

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
