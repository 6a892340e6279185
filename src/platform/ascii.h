// ASCII character tests, case folding and hex digits for the protocols' text (HTTP tokens,
// percent escapes, JSON, numbers). Locale-free: bytes 0x80 and above are never letters or
// digits, and only A-Z and a-z have a case. The tests take unsigned char, which a char
// converts to without loss, so that bytes read either way need no cast.
#pragma once

#include <array>
#include <string_view>

namespace ledvar {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr bool IsAsciiDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

constexpr bool IsAsciiAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Each byte's value as a hex digit, -1 for a byte that is none: one lookup instead of a
// chain of comparisons, for escapes that come by the thousand.
inline constexpr std::array<signed char, 256> kHexDigitValues = [] {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                  : static_cast<signed char>(-1);
  }
  return t;
}();

// The value of a hex digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(unsigned char c) {
  return kHexDigitValues[c];
}

constexpr bool IsHexDigit(unsigned char c) {
  return HexDigitValue(c) >= 0;
}

constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr char ToUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Equal once A-Z are folded to a-z; every other byte, 0x80 and above included, must match
// exactly. HTTP's rule for header names and tokens.
constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  return true;
}

// Without the spaces and tabs at either end: HTTP's optional whitespace.
constexpr std::string_view TrimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace ledvar
