/*
 * Checks JSON bodies, query strings and page cursors of requests, and gathers what is wrong in a
 * vector the caller owns instead of stopping at the first problem. The typed readers of Members go
 * through Take, which also notes the name as read; those of Params go through Get. Both write
 * `out` only once the value has passed, so a default set beforehand survives. On a Members,
 * RefuseOthers must come last, since it refuses whatever Take and ReadOnly have not noted by then.
 * For paging, ReadPage undoes what MakeCursor encodes, and NextLink puts that cursor on the
 * request's own query.
 */
#include "handler/v2/input.h"

#include <algorithm>
#include <cmath>

#include "platform/currency.h"
#include "platform/http/query.h"
#include "platform/json/reader.h"
#include "platform/strconv.h"
#include "platform/utf8.h"

namespace ledvar::handler::v2 {
namespace {

std::string Joined(std::span<const std::string_view> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(values[i]);
  }
  return out;
}

std::string RangeText(int64_t min, int64_t max) {
  return "must be an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

constexpr std::string_view kCodeRule = "must be 1 to 32 letters, digits, '-', '_' or '.'";
constexpr std::string_view kCurrencyRule = "must be a currency code of ISO 4217, such as DKK";
constexpr std::string_view kAmountRule = "must be a finite number of magnitude at most 1e15";

// Counts characters, not bytes: "é" is two bytes of UTF-8 but one here. The loop needs Decode to
// give a width of at least 1 for a string that is not empty.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(utf8::Decode(s).width);
    ++n;
  }
  return n;
}

// A character's place here is its six-bit value, for both directions. None of them needs an escape
// in a query, so NextLink can append a cursor as it is.
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `bits` counts the low bits of `acc` not yet written; older ones may shift off the top without
// harm. The four bytes "b:10" are 32 bits: five characters, then two bits left over, which are
// moved up into a sixth. The result is YjoxMA, with no '=' padding.
std::string Base64Url(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Unsigned, because a signed char of 0x80 or more would be sign-extended and overwrite the bits
  // still waiting in `acc`.
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64Url[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kBase64Url[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// Only the text Base64Url() gives: no length it never makes, no bits set past the last
// byte, so that a position has one cursor.
std::optional<std::string> FromBase64Url(std::string_view in) {
  // Past the last group of four characters, whole bytes leave none, two or three; a single one
  // would hold six bits, less than a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const size_t v = kBase64Url.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  // The bits left over are filler, which the encoder writes as zeros. YjoxMB has 0001 there and is
  // refused, though its whole bytes are the same as those of YjoxMA.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// RFC 3986's query characters: unreserved, sub-delims, ':', '@', '/', '?', and '%'.
bool IsQueryByte(char c) {
  constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/?%";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

std::optional<std::string> FormDecode(std::string_view s) {
  std::string plus(s);
  // Must come before the percent-decoding: a plus sent as %2B is then still a plus, while a bare
  // '+' has become a space.
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return http::PercentDecode(plus);
}

}  // namespace

bool IsCode(std::string_view s) {
  if (s.empty() || s.size() > kMaxCode) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool IsCurrency(std::string_view s) {
  return currency::IsListed(s);
}

// ---------------------------------------------------------------------------------------------
// Members

Members::Members(const json::Value& body, std::vector<InputError>& errors, std::string prefix)
    : body_(body), errors_(errors), prefix_(std::move(prefix)) {
  // Any other kind of body gives this one problem. Take then returns null without reporting, so
  // required members do not each add another.
  if (!body_.IsObject()) {
    errors_.push_back(AtPointer(
        prefix_, "must be an object, not " + std::string(json::KindName(body_.GetKind()))));
  }
}

void Members::Problem(std::string_view name, std::string detail) {
  // With the prefix "/lines/3", a problem of "amount" is reported at /lines/3/amount.
  errors_.push_back(AtPointer(prefix_ + "/" + json::PointerToken(name), std::move(detail)));
}

const json::Value* Members::Take(std::string_view name, bool required) {
  // Noted before any check, so that a member with a null or a wrong value is not also refused by
  // RefuseOthers. The view is kept, not a copy: the name's characters must live as long as this
  // object.
  read_.push_back(name);
  if (!body_.IsObject()) return nullptr;
  const json::Value* v = body_.Find(name);
  if (v != nullptr && v->IsNull()) v = nullptr;
  if (v == nullptr && required) Problem(name, "is required");
  return v;
}

bool Members::Integer(std::string_view name, int64_t& out, int64_t min, int64_t max,
                      bool required) {
  const json::Value* v = Take(name, required);
  if (v == nullptr) return false;
  int64_t n = 0;
  // A string such as "5" is refused, for the kind must be a number. Parsing goes into `n`, so
  // `out` keeps its value if the range test fails.
  if (v->GetKind() != json::Value::Kind::kNumber || !json::detail::ParseInt(v->Text(), n) ||
      n < min || n > max) {
    Problem(name, RangeText(min, max));
    return false;
  }
  out = n;
  return true;
}

bool Members::Amount(std::string_view name, double& out, bool required) {
  const json::Value* v = Take(name, required);
  if (v == nullptr) return false;
  double d = 0;
  // NaN would pass the comparison with kMaxAmount, since every such comparison is false for it;
  // hence the test for a finite value. Exactly 1e15 is accepted.
  if (v->GetKind() != json::Value::Kind::kNumber || !json::detail::ParseDouble(v->Text(), d) ||
      !std::isfinite(d) || std::fabs(d) > kMaxAmount) {
    Problem(name, std::string(kAmountRule));
    return false;
  }
  out = d;
  return true;
}

bool Members::Code(std::string_view name, std::string& out, bool required) {
  const json::Value* v = Take(name, required);
  if (v == nullptr) return false;
  if (v->GetKind() != json::Value::Kind::kString || !IsCode(v->Text())) {
    Problem(name, std::string(kCodeRule));
    return false;
  }
  out = v->Text();
  return true;
}

bool Members::Currency(std::string_view name, std::string& out, bool required) {
  const json::Value* v = Take(name, required);
  if (v == nullptr) return false;
  if (v->GetKind() != json::Value::Kind::kString || !IsCurrency(v->Text())) {
    Problem(name, std::string(kCurrencyRule));
    return false;
  }
  out = v->Text();
  return true;
}

bool Members::Rate(std::string_view name, Decimal& out, bool required) {
  const json::Value* v = Take(name, required);
  if (v == nullptr) return false;
  static const Decimal kMaxRate = Decimal::FromInt(1'000'000'000);
  // Starts out as a failure, so a member that is not a number falls into the same problem as one
  // that does not parse. The number's text is parsed straight to a Decimal, with no double between
  // to round it.
  Result<Decimal> d = std::unexpected(Error{});
  if (v->GetKind() == json::Value::Kind::kNumber) d = Decimal::Parse(v->Text());
  // Zero is refused, and so is 1000000000 itself.
  if (!d || d->Sign() <= 0 || *d >= kMaxRate) {
    Problem(name, "must be a positive number below 1000000000, of which nine decimals are kept");
    return false;
  }
  out = *d;
  return true;
}

bool Members::Text(std::string_view name, std::string& out, bool required, size_t max) {
  const json::Value* v = Take(name, required);
  if (v == nullptr) return false;
  if (v->GetKind() != json::Value::Kind::kString) {
    Problem(name, "must be a string");
    return false;
  }
  if (CodePoints(v->Text()) > max) {
    Problem(name, "must be at most " + std::to_string(max) + " characters");
    return false;
  }
  out = v->Text();
  return true;
}

bool Members::OneOf(std::string_view name, std::string& out,
                    std::span<const std::string_view> values, bool required) {
  const json::Value* v = Take(name, required);
  if (v == nullptr) return false;
  if (v->GetKind() != json::Value::Kind::kString ||
      std::find(values.begin(), values.end(), v->Text()) == values.end()) {
    Problem(name, "must be one of " + Joined(values));
    return false;
  }
  out = v->Text();
  return true;
}

bool Members::Flag(std::string_view name, bool& out, bool required) {
  const json::Value* v = Take(name, required);
  if (v == nullptr) return false;
  if (v->GetKind() != json::Value::Kind::kBool) {
    Problem(name, "must be true or false");
    return false;
  }
  out = v->AsBool();
  return true;
}

void Members::Fixed(std::string_view name, std::string_view value) {
  const json::Value* v = Take(name, false);
  // Leaving the member out, or giving null, is accepted; nothing is handed back, as the caller
  // knows the value already.
  if (v == nullptr) return;
  if (v->GetKind() != json::Value::Kind::kString || v->Text() != value) {
    Problem(name, "cannot be changed: must be " + strconv::Quote(value) + " as in the path");
  }
}

void Members::ReadOnly(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    read_.push_back(name);
    // Asks Find directly rather than Take, so that even a null is refused here. The name is still
    // noted above, or RefuseOthers would report it a second time.
    if (body_.IsObject() && body_.Find(name) != nullptr) Problem(name, "is read-only");
  }
}

void Members::RefuseOthers(std::string_view what) {
  if (!body_.IsObject()) return;
  for (const auto& [name, v] : body_.GetMembers()) {
    if (std::find(read_.begin(), read_.end(), name) == read_.end()) {
      Problem(name, "is not a member of " + std::string(what));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Params

Params::Params(std::string_view raw, std::vector<InputError>& errors) : errors_(errors) {
  while (!raw.empty()) {
    // The raw text is split before it is decoded, so an escaped separator stays inside its value:
    // "a=x%26y" gives "x&y" for "a". The first '=' ends the name, and later ones belong to the
    // value.
    const size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Skips the empty pieces of "a=1&&b=2" or of a trailing '&'.
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    auto name = FormDecode(piece.substr(0, eq));
    // A name without '=' is kept with an empty value, so Get finds it present, not absent.
    auto value =
        FormDecode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!name || !value) {
      // The name is reported as it was sent, since it may be the part that fails to decode. The
      // piece is not stored, so Get does not see it.
      errors_.push_back(AtParameter(std::string(piece.substr(0, eq)),
                                    "cannot be decoded: a '%' must start an escape of two hex "
                                    "digits"));
      continue;
    }
    params_.emplace_back(std::move(*name), std::move(*value));
  }
}

void Params::Problem(std::string_view name, std::string detail) {
  errors_.push_back(AtParameter(std::string(name), std::move(detail)));
}

std::optional<std::string> Params::Get(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : params_)
    if (k == name) out = v;  // the last one given wins, as in a body
  return out;
}

bool Params::Integer(std::string_view name, int64_t& out, int64_t min, int64_t max) {
  auto v = Get(name);
  // False stands for absent as well as for refused; a caller that must tell them apart asks Get.
  if (!v) return false;
  auto n = strconv::ParseInt(*v);
  if (!n || *n < min || *n > max) {
    Problem(name, RangeText(min, max));
    return false;
  }
  out = *n;
  return true;
}

bool Params::Code(std::string_view name, std::string& out) {
  auto v = Get(name);
  if (!v) return false;
  if (!IsCode(*v)) {
    Problem(name, std::string(kCodeRule));
    return false;
  }
  out = *v;
  return true;
}

bool Params::OneOf(std::string_view name, std::string& out,
                   std::span<const std::string_view> values) {
  auto v = Get(name);
  if (!v) return false;
  if (std::find(values.begin(), values.end(), *v) == values.end()) {
    Problem(name, "must be one of " + Joined(values));
    return false;
  }
  out = *v;
  return true;
}

bool Params::Number(std::string_view name, double& out) {
  auto v = Get(name);
  if (!v) return false;
  auto d = strconv::ParseThreshold(*v);
  if (!d || !std::isfinite(*d)) {
    Problem(name, "must be a finite number");
    return false;
  }
  out = *d;
  return true;
}

void Params::RefuseOthers(std::initializer_list<std::string_view> known) {
  // A name given several times is reported once. The views point into `params_`, which does not
  // change during the loop.
  std::vector<std::string_view> seen;
  for (const auto& [k, v] : params_) {
    if (std::find(known.begin(), known.end(), k) != known.end()) continue;
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(k);
    Problem(k, "is not a parameter of this resource");
  }
}

// ---------------------------------------------------------------------------------------------
// Pages

PageRequest ReadPage(Params& q, char kind) {
  PageRequest p;
  // The result is ignored on purpose: absent or refused, the limit stays at kDefaultLimit.
  q.Integer("limit", p.limit, 1, kMaxLimit);
  if (auto c = q.Get("cursor")) {
    auto raw = FromBase64Url(*c);
    // At least three bytes: the kind, the colon and one byte of key. An empty key would read as
    // the first page. The size is tested before the two bytes are looked at.
    if (!raw || raw->size() < 3 || (*raw)[0] != kind || (*raw)[1] != ':') {
      q.Problem("cursor", "is not a cursor of this collection");
    } else {
      p.after = raw->substr(2);
    }
  }
  return p;
}

std::string MakeCursor(char kind, std::string_view key) {
  // The kind in front ties the cursor to its collection: one made with 'b' is refused by a
  // ReadPage that expects 'd'.
  std::string raw(1, kind);
  raw.push_back(':');
  raw.append(key);
  return Base64Url(raw);
}

std::string NextLink(const http::Request& r, std::string_view cursor) {
  std::string link = "<";
  link.append(r.path);
  link.push_back('?');
  std::string_view raw = r.raw_query;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Drops the old cursor by its name as sent. One spelled with escapes would stay, but the new
    // cursor is appended last, and Get takes the last one given.
    if (piece.empty() || piece.substr(0, piece.find('=')) == "cursor") continue;
    // Only the bytes a URI's query allows go into the field, so that no query can break it
    // (a '#' would cut the cursor off as a fragment). A '%' stays as sent, so that the
    // query decodes as it did, its bad escapes too.
    for (char c : piece) {
      // Unsigned, so that the shift gives an index from 0 to 15 for bytes of 0x80 and up too: 0xC3
      // becomes %C3.
      const auto b = static_cast<unsigned char>(c);
      if (!IsQueryByte(c)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        link.push_back('%');
        link.push_back(kHex[b >> 4]);
        link.push_back(kHex[b & 0xf]);
      } else {
        link.push_back(c);
      }
    }
    // Each kept piece ends in '&', so the cursor can follow directly, also when no piece was kept.
    link.push_back('&');
  }
  link.append("cursor=").append(cursor).append(">; rel=\"next\"");
  return link;
}

}  // namespace ledvar::handler::v2
