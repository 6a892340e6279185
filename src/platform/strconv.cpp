#include "platform/strconv.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace ledvar::strconv {
namespace {

// Code points that are not graphic: controls, separators other than the ASCII space,
// format characters, surrogates, private use and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r <= 0xa0 || r == 0xad) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd || r == 0x70f) return false;
  if (r == 0x1680 || r == 0x180e) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
  if ((r >= 0x205f && r <= 0x206f) || r == 0x3000) return false;
  if (r >= 0xd800 && r <= 0xf8ff) return false;
  if (r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) || r == 0xfffe || r == 0xffff) return false;
  if (r >= 0xe0000) return false;
  if ((r & 0xfffe) == 0xfffe) return false;
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kLowerHexDigits[(v >> (4 * i)) & 0xf]);
}

bool IsDigitOf(char c, bool hex) {
  return hex ? IsHexDigit(c) : IsAsciiDigit(c);
}

// from_chars reports a value that rounds to zero and one that overflows alike. Tells them
// apart by the position of the leading non-zero digit and the exponent; both are far from
// zero whenever the conversion is out of range, so only the sign of the sum matters.
bool IsBeyondRange(std::string_view mantissa, int64_t exponent, bool hex) {
  const int64_t digit_weight = hex ? 4 : 1;
  int64_t order = 0;
  bool before_point = true;
  bool seen = false;
  for (char c : mantissa) {
    if (c == '.') {
      before_point = false;
      continue;
    }
    if (!seen && c == '0') {
      if (!before_point) order -= digit_weight;
      continue;
    }
    seen = true;
    if (before_point) order += digit_weight;
  }
  return seen && order + exponent > 0;
}

}  // namespace

int64_t ParseQueryInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  // The whole text is checked first, so a long number followed by junk reads as 0, not as
  // the saturated end: any text that is not a number is unreadable, whatever its length.
  for (size_t j = i; j < s.size(); ++j)
    if (!IsAsciiDigit(s[j])) return 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (; i < s.size(); ++i) {
    const auto d = static_cast<uint64_t>(s[i] - '0');
    if (n > (limit - d) / 10)
      return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    n = n * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  const bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  const std::string_view digits = sign ? s.substr(1) : s;
  // from_chars takes a '-' but not a '+'.
  const std::string_view text = sign && s[0] == '+' ? digits : s;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!IsAsciiDigit(c)) return std::nullopt;
  int64_t v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseThreshold(std::string_view s) {
  bool neg = false;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  const bool signed_text = rest.size() != s.size();
  if (EqualsIgnoreAsciiCase(rest, "inf") || EqualsIgnoreAsciiCase(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // A sign belongs to numbers and infinities only.
  if (!signed_text && EqualsIgnoreAsciiCase(rest, "nan"))
    return std::numeric_limits<double>::quiet_NaN();

  // "0x" is a prefix only when something follows it; alone it is a bad decimal.
  const bool hex = rest.size() > 2 && rest[0] == '0' && ToLowerAscii(rest[1]) == 'x';
  size_t p = hex ? 2 : 0;
  const size_t mantissa_start = p;
  bool prev_digit = hex;  // the prefix may be followed by an underscore
  bool saw_point = false, saw_digits = false, underscores = false;
  for (; p < rest.size(); ++p) {
    const char c = rest[p];
    if (IsDigitOf(c, hex)) {
      saw_digits = prev_digit = true;
    } else if (c == '_') {
      if (!prev_digit || p + 1 == rest.size() || !IsDigitOf(rest[p + 1], hex)) return std::nullopt;
      underscores = true;
      prev_digit = false;
    } else if (c == '.' && !saw_point) {
      saw_point = true;
      prev_digit = false;
    } else {
      break;
    }
  }
  if (!saw_digits) return std::nullopt;

  // The exponent is decimal in both forms; it is only needed here to tell an overflow from
  // an underflow, so its magnitude is capped well above any double's range.
  int64_t exponent = 0;
  if (p < rest.size() && ToLowerAscii(rest[p]) == (hex ? 'p' : 'e')) {
    ++p;
    bool neg_exp = false;
    if (p < rest.size() && (rest[p] == '+' || rest[p] == '-')) neg_exp = rest[p++] == '-';
    if (p == rest.size() || !IsAsciiDigit(rest[p])) return std::nullopt;
    for (; p < rest.size(); ++p) {
      const char c = rest[p];
      if (IsAsciiDigit(c)) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
      } else if (c == '_' && IsAsciiDigit(rest[p - 1]) && p + 1 < rest.size() &&
                 IsAsciiDigit(rest[p + 1])) {
        underscores = true;
      } else {
        return std::nullopt;
      }
    }
    if (neg_exp) exponent = -exponent;
  } else if (hex) {
    return std::nullopt;
  }
  if (p != rest.size()) return std::nullopt;

  std::string_view number = rest.substr(mantissa_start);
  std::string cleaned;
  if (underscores) {
    cleaned.reserve(number.size());
    for (char c : number)
      if (c != '_') cleaned.push_back(c);
    number = cleaned;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view mantissa = number.substr(0, number.find_first_of(hex ? "pP" : "eE"));
    if (IsBeyondRange(mantissa, exponent, hex)) return std::nullopt;
    v = 0;
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8::Decode(s.substr(i));
    if (width == 1 && r == utf8::kReplacement) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

}  // namespace ledvar::strconv
