/*
 * Looks up each amount's rate under one packed integer key, marks the rate as used and multiplies.
 * Rates must be set before the conversions that need them: a pair without one yields 0 and is
 * noted. The reports of missing and used rates are sorted only when asked for, the latter by
 * unpacking the keys again.
 */
#include "service/money.h"

#include <algorithm>
#include <tuple>

namespace ledvar::service {

// Period stays below 13 and the letter code below 17576, so no two inputs share a key. EUR in
// 2026/1: code 3241, (2026 * 13 + 1) * 17576 + 3241 + 1 = 462937506.
uint64_t Conversion::KeyOf(std::string_view currency, int64_t year, int64_t period) {
  if (currency.size() != 3 || year < 0 || year > 99999 || period < 1 || period > 12) return 0;
  uint64_t code = 0;
  for (char c : currency) {
    if (c < 'A' || c > 'Z') return 0;
    code = code * 26 + uint64_t(c - 'A');
  }
  // 17576 codes; +1 keeps 0 free for "no key".
  return ((uint64_t(year) * 13 + uint64_t(period)) * 17576 + code) + 1;
}

// Setting a pair again replaces its rate and clears its used mark; a pair without a key is
// ignored.
void Conversion::SetRate(std::string_view currency, int64_t year, int64_t period, Decimal rate) {
  const uint64_t key = KeyOf(currency, year, period);
  if (key == 0) return;
  rates_[key] = Entry{rate, false};
  last_key_ = 0;
  last_ = nullptr;
}

Result<Decimal> Conversion::Convert(Decimal amount, std::string_view currency, int64_t year,
                                    int64_t period) {
  if (currency == reporting_) return amount;
  const uint64_t key = KeyOf(currency, year, period);
  Entry* e = nullptr;
  // Successive figures of the same pair skip the map lookup.
  if (key != 0 && key == last_key_) {
    e = last_;
  } else if (key != 0) {
    auto it = rates_.find(key);
    if (it != rates_.end()) {
      e = &it->second;
      last_key_ = key;
      last_ = e;
    }
  }
  if (e == nullptr) {
    MissingRate m{std::string(currency), year, period};
    // Only the latest entry is compared, which is cheap; repeats further apart wait for Missing to
    // drop them.
    if (missing_.empty() || missing_.back() != m) missing_.push_back(std::move(m));
    return Decimal();
  }
  // Marked before the product, so a rate counts as used even if the multiplication fails.
  e->used = true;
  return amount.Times(e->rate);
}

std::vector<MissingRate> Conversion::Missing() const {
  std::vector<MissingRate> out = missing_;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<UsedRate> Conversion::Used() const {
  std::vector<UsedRate> out;
  for (const auto& [key, e] : rates_) {
    if (!e.used) continue;
    uint64_t k = key - 1;
    uint64_t code = k % 17576;
    k /= 17576;
    UsedRate u;
    u.period = int64_t(k % 13);
    u.year = int64_t(k / 13);
    u.currency.resize(3);
    // The last letter is the lowest base-26 digit: 3241 gives R, then U, then E.
    for (int i = 2; i >= 0; --i) {
      u.currency[size_t(i)] = char('A' + code % 26);
      code /= 26;
    }
    u.rate = e.rate;
    out.push_back(std::move(u));
  }
  std::sort(out.begin(), out.end(), [](const UsedRate& a, const UsedRate& b) {
    return std::tie(a.currency, a.year, a.period) < std::tie(b.currency, b.year, b.period);
  });
  return out;
}

std::string MissingRatesDetail(size_t pairs) {
  return "the report needs " + std::to_string(pairs) +
         (pairs == 1 ? " exchange rate that is" : " exchange rates that are") +
         " missing (listed in missing_rates); load them through /api/v2/rates";
}

}  // namespace ledvar::service
