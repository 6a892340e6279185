#include "platform/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace ledvar {
namespace {

using U128 = UInt128;

// 10^38 billionths: the magnitude every value stays below (10^29).
constexpr U128 kLimit =
    U128(100'000'000'000'000'000ULL) * U128(100'000'000'000'000'000ULL) * U128(10'000);

constexpr U128 Pow10(int n) {
  U128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

std::unexpected<Error> OutOfRange() {
  return Fail(ErrorKind::kInvalid, "decimal out of range");
}

U128 Magnitude(Int128 v) {
  return v < 0 ? U128(0) - U128(v) : U128(v);
}

Result<Int128> Signed(U128 magnitude, bool negative) {
  if (magnitude >= kLimit) return OutOfRange();
  return negative ? -Int128(magnitude) : Int128(magnitude);
}

// q rounded half-even given the remainder r of a division by d: up when r > d/2, or
// r == d/2 and q is odd.
U128 RoundQuotient(U128 q, U128 r, U128 d) {
  const U128 twice = r * 2;  // r < d < 2^127, so no overflow
  if (twice > d || (twice == d && (q & 1) != 0)) ++q;
  return q;
}

// A 256-bit unsigned number as four 64-bit limbs, least significant first.
using U256 = std::array<uint64_t, 4>;

U256 Multiply(U128 a, U128 b) {
  const uint64_t x[2] = {uint64_t(a), uint64_t(a >> 64)};
  const uint64_t y[2] = {uint64_t(b), uint64_t(b >> 64)};
  U256 out{};
  for (int i = 0; i < 2; ++i) {
    U128 carry = 0;
    for (int j = 0; j < 2; ++j) {
      const U128 t = U128(x[i]) * y[j] + out[i + j] + carry;
      out[i + j] = uint64_t(t);
      carry = t >> 64;
    }
    out[i + 2] = uint64_t(carry);
  }
  return out;
}

// n / d with the remainder, for d < 2^127; fails when the quotient needs more than 128 bits.
bool Divide(const U256& n, U128 d, U128& quotient, U128& remainder) {
  // A dividend that fits in 128 bits (a product whose factors' values multiply to less than
  // 3.4 * 10^20, such as an amount of ten billion at a rate of ten billion) is divided
  // natively; the long division below takes many times as long.
  if (n[2] == 0 && n[3] == 0) {
    const U128 v = U128(n[1]) << 64 | n[0];
    quotient = v / d;
    remainder = v % d;
    return true;
  }
  U128 q_hi = 0, q = 0, r = 0;
  for (int bit = 255; bit >= 0; --bit) {
    r = r << 1 | ((n[bit / 64] >> (bit % 64)) & 1);
    const bool one = r >= d;
    if (one) r -= d;
    q_hi = q_hi << 1 | (q >> 127);
    q = q << 1 | U128(one);
  }
  if (q_hi != 0) return false;
  quotient = q;
  remainder = r;
  return true;
}

}  // namespace

Result<Decimal> Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return Fail(ErrorKind::kInvalid, "decimal out of range");
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return Fail(ErrorKind::kInternal, "decimal: cannot write a double");
  return Parse(std::string_view(buf, size_t(end - buf)));
}

Result<Decimal> Decimal::Parse(std::string_view text) {
  auto invalid = [&] {
    return Fail(ErrorKind::kInvalid, "not a decimal number: \"" + std::string(text) + "\"");
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // The significant digits (leading zeros dropped, so that only they count against the 128
  // bits), and how many of them stand before the point: negative for the zeros between the
  // point and the first of them.
  std::string digits;
  int64_t int_digits = 0;
  bool seen_point = false, any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    if (digits.empty() && c == '0') {
      if (seen_point) --int_digits;
      continue;
    }
    if (digits.size() >= 400) return OutOfRange();
    digits.push_back(c);
    if (!seen_point) ++int_digits;
  }
  if (!any) return invalid();
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) exp_negative = text[i++] == '-';
    if (i >= text.size()) return invalid();
    int64_t e = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return invalid();
      if (e < 100000) e = e * 10 + (text[i] - '0');
    }
    exponent = exp_negative ? -e : e;
  }
  if (i != text.size()) return invalid();
  if (digits.empty()) return Decimal();
  // The value is 0.digits * 10^(int_digits + exponent); its first `keep` digits are whole
  // billionths and the rest a fraction of one.
  const int64_t keep = int_digits + exponent + kScale;
  if (keep > 40) return OutOfRange();
  U128 units = 0;
  if (keep <= 0) {
    // Below half a billionth unless exactly at the next digit position.
    if (keep < 0) return Decimal();
    // keep == 0: every digit is a fraction of one unit: round on the first digit and the rest.
    const bool above_half = digits[0] > '5' || (digits[0] == '5' && digits.size() > 1);
    units = above_half ? 1 : 0;  // exactly half rounds to the even 0
    auto v = Signed(units, negative);
    if (!v) return std::unexpected(v.error());
    return Decimal(*v);
  }
  for (int64_t k = 0; k < keep; ++k) {
    const int d = k < int64_t(digits.size()) ? digits[size_t(k)] - '0' : 0;
    units = units * 10 + U128(d);
    if (units >= kLimit) return OutOfRange();
  }
  if (keep < int64_t(digits.size())) {
    // Half-even on the digits cut off.
    const char first = digits[size_t(keep)];
    bool rest = false;
    for (size_t k = size_t(keep) + 1; k < digits.size(); ++k) rest |= digits[k] != '0';
    if (first > '5' || (first == '5' && (rest || (units & 1) != 0))) ++units;
  }
  auto v = Signed(units, negative);
  if (!v) return std::unexpected(v.error());
  return Decimal(*v);
}

Result<Decimal> Decimal::Plus(Decimal o) const {
  // Both magnitudes are below 10^38, so their sum fits the unsigned 128 bits (not the signed).
  const U128 a = Magnitude(units_), b = Magnitude(o.units_);
  const bool a_neg = units_ < 0, b_neg = o.units_ < 0;
  if (a_neg == b_neg) {
    auto v = Signed(a + b, a_neg);
    if (!v) return std::unexpected(v.error());
    return Decimal(*v);
  }
  auto v = a >= b ? Signed(a - b, a_neg) : Signed(b - a, b_neg);
  if (!v) return std::unexpected(v.error());
  return Decimal(*v);
}

Result<Decimal> Decimal::Minus(Decimal o) const {
  return Plus(o.Negated());
}

Result<Decimal> Decimal::Times(Decimal o) const {
  const bool negative = (units_ < 0) != (o.units_ < 0);
  U128 q = 0, r = 0;
  if (!Divide(Multiply(Magnitude(units_), Magnitude(o.units_)), U128(kOne), q, r))
    return OutOfRange();
  auto v = Signed(RoundQuotient(q, r, U128(kOne)), negative);
  if (!v) return std::unexpected(v.error());
  return Decimal(*v);
}

Result<Decimal> Decimal::DividedBy(Decimal o) const {
  if (o.units_ == 0) return Fail(ErrorKind::kInvalid, "decimal division by zero");
  const bool negative = (units_ < 0) != (o.units_ < 0);
  const U128 d = Magnitude(o.units_);
  U128 q = 0, r = 0;
  if (!Divide(Multiply(Magnitude(units_), U128(kOne)), d, q, r)) return OutOfRange();
  auto v = Signed(RoundQuotient(q, r, d), negative);
  if (!v) return std::unexpected(v.error());
  return Decimal(*v);
}

Decimal Decimal::Rounded(int decimals) const {
  if (decimals >= kScale) return *this;
  if (decimals < 0) decimals = 0;
  const U128 step = Pow10(kScale - decimals);
  const U128 m = Magnitude(units_);
  const U128 rounded = RoundQuotient(m / step, m % step, step) * step;
  return Decimal(units_ < 0 ? -Int128(rounded) : Int128(rounded));
}

std::string Decimal::Format(int max_decimals) const {
  const Decimal r = Rounded(max_decimals);
  U128 m = Magnitude(r.units_);
  U128 whole = m / U128(kOne);
  auto frac = uint64_t(m % U128(kOne));
  std::string int_part;
  // 64-bit digits where they suffice: a 128-bit division is a call of its own.
  while (whole > U128(UINT64_MAX)) {
    int_part.insert(int_part.begin(), char('0' + int(whole % 10)));
    whole /= 10;
  }
  auto low = uint64_t(whole);
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = char('0' + int(low % 10));
    low /= 10;
  } while (low != 0);
  std::string head(digits, n);
  std::reverse(head.begin(), head.end());
  int_part.insert(0, head);
  std::string out = r.units_ < 0 ? "-" : "";
  out += int_part;
  if (frac != 0) {
    std::string f(kScale, '0');
    for (int k = kScale - 1; k >= 0; --k) {
      f[size_t(k)] = char('0' + int(frac % 10));
      frac /= 10;
    }
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

double Decimal::ToDouble() const {
  // units = m * 10^(9 - d) with |m| <= 2^53: m and 10^d are exact doubles, and their
  // quotient, rounded once as every IEEE division is, is the nearest double to the decimal.
  if (units_ > Int128(INT64_MIN) && units_ < Int128(INT64_MAX)) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    auto m = int64_t(units_);
    int d = kScale;
    while (d > 0 && m % 10 == 0) {
      m /= 10;
      --d;
    }
    if (m >= -(int64_t(1) << 53) && m <= (int64_t(1) << 53)) return double(m) / kPow10[d];
  }
  // Otherwise the exact text, which from_chars rounds correctly to the nearest double.
  const std::string text = Format();
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace ledvar
