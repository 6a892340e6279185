// Exact decimal arithmetic for money: a count of billionths (10^-9) in a 128-bit integer.
//
// Amounts are stored as doubles; each is read back as the decimal it was written as (the
// shortest text that gives the same double, which is what the client sent), so that sums,
// differences and conversions carry no binary noise, and the same data gives the same
// figures whatever store held it. Results are rounded half-even only where they are shown.
// Every operation that would leave the range (a magnitude below 10^29) fails with kind
// kInvalid and the text "decimal out of range" rather than wrap.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ledvar {

// The compilers' 128-bit integers, which ISO C++ does not name.
__extension__ typedef __int128 Int128;            // NOLINT(modernize-use-using)
__extension__ typedef unsigned __int128 UInt128;  // NOLINT(modernize-use-using)

class Decimal {
 public:
  static constexpr int kScale = 9;  // decimal places held

  constexpr Decimal() = default;

  // The decimal the double was written as: its shortest round-trip text, exactly, with
  // digits past the ninth decimal rounded half-even. Fails for NaN, an infinity and a
  // magnitude of 10^29 or more. -0 is 0.
  static Result<Decimal> FromDouble(double v);
  // Reads [-]digits[.digits][(e|E)[+|-]digits] (a JSON number; a leading '+' too), digits
  // past the ninth decimal rounded half-even. Fails for other text and out of range.
  static Result<Decimal> Parse(std::string_view text);
  static constexpr Decimal FromInt(int64_t v) { return Decimal(Int128(v) * kOne); }

  // Exact sum and difference; fail only out of range.
  Result<Decimal> Plus(Decimal o) const;
  Result<Decimal> Minus(Decimal o) const;
  // The product and the quotient, rounded half-even to nine decimals. Dividing by zero
  // fails with kind kInvalid.
  Result<Decimal> Times(Decimal o) const;
  Result<Decimal> DividedBy(Decimal o) const;
  Decimal Negated() const { return Decimal(-units_); }
  Decimal Abs() const { return units_ < 0 ? Negated() : *this; }

  // Rounded half-even to `decimals` places (0 to 9).
  Decimal Rounded(int decimals) const;
  // The shortest text: no exponent, no trailing zeros after the point, no point for a whole
  // number, "-" only before a value that is not zero. Rounds to `max_decimals` first.
  std::string Format(int max_decimals = kScale) const;
  // The nearest double to the decimal.
  double ToDouble() const;

  bool IsZero() const { return units_ == 0; }
  int Sign() const { return units_ < 0 ? -1 : units_ > 0 ? 1 : 0; }
  auto operator<=>(const Decimal&) const = default;

 private:
  static constexpr Int128 kOne = 1'000'000'000;
  constexpr explicit Decimal(Int128 units) : units_(units) {}

  Int128 units_ = 0;
};

}  // namespace ledvar
