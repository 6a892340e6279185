#include "platform/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace ledvar::json::detail {
namespace {

// What a byte needs inside a JSON text: 0 nothing, 1 an ASCII escape, 2 a look at the
// UTF-8 sequence it starts (invalid bytes and U+2028/U+2029 are escaped).
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xf]};
      out.append(esc, sizeof esc);
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned cls = kByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out.append(s.data() + run, i - run);
      AppendEscape(out, c);
      run = ++i;
      continue;
    }
    const auto d = utf8::Decode(std::string_view(s.data() + i, s.size() - i));
    if (d.width == 1) {  // not part of a valid sequence
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = ++i;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + run, i - run);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.width;
      run = i;
    } else {
      i += d.width;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

// Amounts are mostly whole or have a few decimals; those are written without the general
// shortest-digits search. A whole number below 2^53 is its own shortest text. A value with
// a text of at most four decimals is found through c = round(|v| * 10^4): c / 10^4 == |v|
// tells exactly whether that text reads back as v (c and 10^4 are exact doubles and the
// division rounds correctly, as reading the text does). With c below 2^50 no other such
// text lies within half a unit in the last place, so c without its trailing zeros gives
// the shortest text.
bool AppendFewDecimals(std::string& out, double v) {
  const double a = std::fabs(v);
  if (a >= 9007199254740992.0) return false;  // 2^53
  if (a == std::floor(a)) {
    AppendInt(out, static_cast<int64_t>(v));
    return true;
  }
  const double scaled = a * 10000;
  if (scaled >= 1125899906842624.0) return false;  // 2^50
  const double rounded = std::nearbyint(scaled);
  if (rounded / 10000 != a) return false;
  auto c = static_cast<uint64_t>(rounded);
  int k = 4;
  while (c % 10 == 0) {  // c is not a multiple of 10^4: a is not whole
    c /= 10;
    --k;
  }
  char digits[20];
  const int nd = static_cast<int>(std::to_chars(digits, digits + sizeof digits, c).ptr - digits);
  char buf[32];
  char* o = buf;
  if (v < 0) *o++ = '-';
  if (nd <= k) {
    *o++ = '0';
    *o++ = '.';
    for (int i = nd; i < k; ++i) *o++ = '0';
    for (int i = 0; i < nd; ++i) *o++ = digits[i];
  } else {
    for (int i = 0; i < nd - k; ++i) *o++ = digits[i];
    *o++ = '.';
    for (int i = nd - k; i < nd; ++i) *o++ = digits[i];
  }
  out.append(buf, o);
  return true;
}

}  // namespace

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  if (AppendFewDecimals(out, v)) return true;
  AppendDoubleDigits(out, v);
  return true;
}

// The shortest digits that read back as v come from to_chars' scientific form; they are
// then laid out plainly for magnitudes in [1e-6, 1e21) and with an exponent otherwise.
void AppendDoubleDigits(std::string& out, double v) {
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;

  // sci is [-]d[.ddd]e(+|-)dd
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int nd = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  ++p;
  const bool neg_exp = *p == '-';
  ++p;
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (neg_exp) exp = -exp;

  char buf[64];
  char* o = buf;
  if (negative) *o++ = '-';
  const double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    if (exp >= 0) {
      for (int i = 0; i <= exp; ++i) *o++ = i < nd ? digits[i] : '0';
      if (nd > exp + 1) {
        *o++ = '.';
        for (int i = exp + 1; i < nd; ++i) *o++ = digits[i];
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      for (int i = 0; i < nd; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      for (int i = 1; i < nd; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, buf + sizeof buf, std::abs(exp)).ptr;
  }
  out.append(buf, o);
}

std::string UnsupportedValue(double v) {
  if (std::isnan(v)) return "unsupported value: NaN";
  return v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf";
}

}  // namespace ledvar::json::detail
