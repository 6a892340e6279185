// The JSON reader: one value from the front of a request body into a value or a described
// record (json/record.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "platform/json/record.h"
#include "platform/rfc3339.h"

namespace ledvar::json {

// Objects and arrays may nest this deep; one more level is a syntax fault.
inline constexpr size_t kMaxDepth = 10000;

// Reads the one JSON value at the front of body into out; whatever follows the value is
// never looked at. `truncated` tells that the body went on beyond the bytes given.
//
// The whole value's syntax is checked before anything is stored, so on a syntax fault out
// is untouched. Faults: "EOF" (no value, only white space), "unexpected EOF" (the body
// ends inside the value), "request body too large" (the value does not end within the
// bytes given and more followed), "invalid character 'X' CONTEXT", and the first type
// mismatch, "cannot read KIND into RECORD.member of type TYPE", reported once the whole
// value was read; out may then hold some members.
//
// null leaves out (or a member) as it was; unknown members are skipped; member names match
// exactly, else without regard to case; the last of repeated members wins.
template <class T>
Status read(std::string_view body, bool truncated, T& out);

namespace detail {

// The length of body up to the end of its first value, or the value's syntax fault.
Result<size_t> scanValue(std::string_view body, bool truncated);

enum class Kind : uint8_t { Object, Array, String, Number, Bool, Null };

// Walks a text whose syntax scanValue() has checked; it trusts that structure.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  // The kind of the next value, after white space.
  Kind peek();
  void skipValue();
  void skipNull() { pos_ += 4; }
  bool boolValue();
  std::string_view numberLiteral();
  // Replaces out with the decoded text.
  void readString(std::string& out);

  void beginObject() { ++pos_; }
  // Positions at the next member's value and gives its decoded name (valid until the next
  // call); false once the object has ended.
  bool nextMember(std::string_view& name);
  void beginArray() { ++pos_; }
  bool nextElement();

  bool failed() const { return error_.has_value(); }
  // Keeps only the first mismatch.
  void mismatch(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  Status status() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  void skipSpace();
  void skipString();

  std::string_view s_;
  size_t pos_ = 0;
  std::string name_;
  std::optional<std::string> error_;
};

bool parseInt(std::string_view literal, int64_t& out);
// False when the magnitude is beyond the double range; underflow reads as zero.
bool parseDouble(std::string_view literal, double& out);
bool parseTime(std::string_view text, TimePoint& out);
// Equal when each character's upper case of its lower case matches; name must be ASCII.
bool foldEqual(std::string_view key, std::string_view name);
std::string_view kindName(Kind k);

// Where a value goes, for messages: the record and member, both empty at the top.
struct Target {
  std::string_view record;
  std::string_view member;
};

std::string mismatchMessage(std::string_view found, const Target& t, std::string_view type);

template <class>
inline constexpr bool kUnreadable = false;

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "integer";
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
    return "double";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return "timestamp";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "array of " + typeName<typename T::value_type>();
  } else {
    return std::string(Record<T>::name);
  }
}

template <class T>
void noteMismatch(Decoder& d, std::string_view found, const Target& t) {
  if (!d.failed()) d.mismatch(mismatchMessage(found, t, typeName<T>()));
}

// A value of the wrong kind: noted, then passed over.
template <class T>
void reject(Decoder& d, Kind k, const Target& t) {
  noteMismatch<T>(d, kindName(k), t);
  d.skipValue();
}

template <class T>
void noteUnfit(Decoder& d, std::string_view literal, const Target& t) {
  if (d.failed()) return;
  std::string found = "number ";
  found.append(literal);
  noteMismatch<T>(d, found, t);
}

template <Described T>
consteval auto memberNames() {
  std::array<std::string_view, memberCount<T>()> names{};
  size_t i = 0;
  forEachMember<T>([&](const auto& m) { names[i++] = m.name; });
  return names;
}

template <Described T>
consteval bool asciiNames() {
  for (std::string_view n : memberNames<T>())
    for (char c : n)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

template <class T>
void decodeValue(Decoder& d, T& out, const Target& t);

template <Described T>
void decodeRecord(Decoder& d, T& out) {
  static_assert(asciiNames<T>(), "JSON member names must be ASCII");
  static constexpr auto names = memberNames<T>();
  d.beginObject();
  std::string_view name;
  while (d.nextMember(name)) {
    size_t idx = names.size();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) {
        idx = i;
        break;
      }
    if (idx == names.size())
      for (size_t i = 0; i < names.size(); ++i)
        if (foldEqual(name, names[i])) {
          idx = i;
          break;
        }
    if (idx == names.size()) {
      d.skipValue();
      continue;
    }
    size_t i = 0;
    forEachMember<T>([&](const auto& m) {
      if (i++ == idx) decodeValue(d, out.*(m.ptr), Target{Record<T>::name, m.name});
    });
  }
}

template <class T>
void decodeValue(Decoder& d, T& out, const Target& t) {
  const Kind k = d.peek();
  if (k == Kind::Null) {
    d.skipNull();
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (k != Kind::Bool) return reject<T>(d, k, t);
    out = d.boolValue();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (k != Kind::Number) return reject<T>(d, k, t);
    const auto lit = d.numberLiteral();
    if (!parseInt(lit, out)) noteUnfit<T>(d, lit, t);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
    if (k != Kind::Number) return reject<T>(d, k, t);
    const auto lit = d.numberLiteral();
    double v;
    if (parseDouble(lit, v))
      out = v;
    else
      noteUnfit<T>(d, lit, t);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (k != Kind::String) return reject<T>(d, k, t);
    d.readString(out);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (k != Kind::String) return reject<T>(d, k, t);
    std::string text;
    d.readString(text);
    if (!parseTime(text, out)) noteMismatch<T>(d, kindName(k), t);
  } else if constexpr (IsVector<T>::value) {
    if (k != Kind::Array) return reject<T>(d, k, t);
    out.clear();
    d.beginArray();
    while (d.nextElement()) decodeValue(d, out.emplace_back(), t);
  } else if constexpr (IsOptionalVector<T>::value) {
    if (k != Kind::Array) return reject<T>(d, k, t);
    if (!out) out.emplace();
    decodeValue(d, *out, t);
  } else if constexpr (Described<T>) {
    if (k != Kind::Object) return reject<T>(d, k, t);
    decodeRecord(d, out);
  } else {
    static_assert(kUnreadable<T>, "type has no JSON form to read");
  }
}

}  // namespace detail

template <class T>
Status read(std::string_view body, bool truncated, T& out) {
  const auto end = detail::scanValue(body, truncated);
  if (!end) return std::unexpected(end.error());
  detail::Decoder d(body.substr(0, *end));
  detail::decodeValue(d, out, detail::Target{});
  return d.status();
}

}  // namespace ledvar::json
