// UTF-8 decoding shared by the quoting, the JSON writer and the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ledvar::utf8 {

inline constexpr char32_t kReplacement = 0xfffd;

struct Decoded {
  char32_t rune;  // kReplacement with width 1 for a byte that starts no valid sequence
  size_t width;   // bytes consumed, at least 1 for non-empty input
};

// Decodes the first code point of a non-empty text. Overlong forms, surrogates and values
// beyond U+10FFFF are invalid and decode as (kReplacement, 1).
inline Decoded Decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xc0) == 0x80 ? (b & 0x3f) : -1;
  };
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    int c1 = cont(1);
    if (c1 < 0) return {kReplacement, 1};
    return {static_cast<char32_t>(((b0 & 0x1f) << 6) | c1), 2};
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {kReplacement, 1};
    char32_t r = ((b0 & 0x0f) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return {kReplacement, 1};
    return {r, 3};
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {kReplacement, 1};
    char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10ffff) return {kReplacement, 1};
    return {r, 4};
  }
  return {kReplacement, 1};
}

// Appends the UTF-8 form of a valid code point.
inline void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

}  // namespace ledvar::utf8
