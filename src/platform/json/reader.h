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
Status Read(std::string_view body, bool truncated, T& out);

namespace detail {

// The length of body up to the end of its first value, or the value's syntax fault.
Result<size_t> ScanValue(std::string_view body, bool truncated);

enum class Kind : uint8_t { kObject, kArray, kString, kNumber, kBool, kNull };

// Walks a text whose syntax ScanValue() has checked; it trusts that structure.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : s_(text) {}

  // The kind of the next value, after white space.
  Kind Peek();
  void SkipValue();
  void SkipNull() { pos_ += 4; }
  bool BoolValue();
  std::string_view NumberLiteral();
  // Replaces out with the decoded text.
  void ReadString(std::string& out);

  void BeginObject() { ++pos_; }
  // Positions at the next member's value and gives its decoded name (valid until the next
  // call); false once the object has ended.
  bool NextMember(std::string_view& name);
  void BeginArray() { ++pos_; }
  bool NextElement();

  bool Failed() const { return error_.has_value(); }
  // Keeps only the first mismatch.
  void Mismatch(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  ledvar::Status Status() const {
    if (error_) return Fail(ErrorKind::kInvalid, *error_);
    return {};
  }

 private:
  void SkipSpace();
  void SkipString();

  std::string_view s_;
  size_t pos_ = 0;
  std::string name_;
  std::optional<std::string> error_;
};

bool ParseInt(std::string_view literal, int64_t& out);
// False when the magnitude is beyond the double range; underflow reads as zero.
bool ParseDouble(std::string_view literal, double& out);
// Equal when each character's upper case of its lower case matches the name's: ASCII
// letters without case, and also the Kelvin sign, the long s and the dotted and dotless i
// for K, S and I. The rule for member names; ascii_name must be ASCII.
bool EqualsIgnoreUnicodeCase(std::string_view key, std::string_view ascii_name);
std::string_view KindName(Kind k);

// Where a value goes, for messages: the record and member, both empty at the top.
struct Target {
  std::string_view record;
  std::string_view member;
};

std::string MismatchMessage(std::string_view found, const Target& t, std::string_view type);

template <class>
inline constexpr bool kUnreadable = false;

template <class T>
std::string TypeName() {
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
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "array of " + TypeName<typename T::value_type>();
  } else {
    return std::string(Record<T>::kName);
  }
}

template <class T>
void NoteMismatch(Decoder& d, std::string_view found, const Target& t) {
  if (!d.Failed()) d.Mismatch(MismatchMessage(found, t, TypeName<T>()));
}

// A value of the wrong kind: noted, then passed over.
template <class T>
void Reject(Decoder& d, Kind k, const Target& t) {
  NoteMismatch<T>(d, KindName(k), t);
  d.SkipValue();
}

template <class T>
void NoteUnfit(Decoder& d, std::string_view literal, const Target& t) {
  if (d.Failed()) return;
  std::string found = "number ";
  found.append(literal);
  NoteMismatch<T>(d, found, t);
}

template <Described T>
consteval auto MemberNames() {
  std::array<std::string_view, MemberCount<T>()> names{};
  size_t i = 0;
  ForEachMember<T>([&](const auto& m) { names[i++] = m.name; });
  return names;
}

template <Described T>
consteval bool AsciiNames() {
  for (std::string_view n : MemberNames<T>())
    for (char c : n)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

template <class T>
void DecodeValue(Decoder& d, T& out, const Target& t);

template <Described T>
void DecodeRecord(Decoder& d, T& out) {
  static_assert(AsciiNames<T>(), "JSON member names must be ASCII");
  static constexpr auto kNames = MemberNames<T>();
  d.BeginObject();
  std::string_view name;
  while (d.NextMember(name)) {
    size_t idx = kNames.size();
    for (size_t i = 0; i < kNames.size(); ++i)
      if (kNames[i] == name) {
        idx = i;
        break;
      }
    if (idx == kNames.size())
      for (size_t i = 0; i < kNames.size(); ++i)
        if (EqualsIgnoreUnicodeCase(name, kNames[i])) {
          idx = i;
          break;
        }
    if (idx == kNames.size()) {
      d.SkipValue();
      continue;
    }
    size_t i = 0;
    ForEachMember<T>([&](const auto& m) {
      if (i++ == idx) DecodeValue(d, out.*(m.ptr), Target{Record<T>::kName, m.name});
    });
  }
}

template <class T>
void DecodeValue(Decoder& d, T& out, const Target& t) {
  const Kind k = d.Peek();
  if (k == Kind::kNull) {
    d.SkipNull();
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (k != Kind::kBool) return Reject<T>(d, k, t);
    out = d.BoolValue();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (k != Kind::kNumber) return Reject<T>(d, k, t);
    const auto lit = d.NumberLiteral();
    if (!ParseInt(lit, out)) NoteUnfit<T>(d, lit, t);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
    if (k != Kind::kNumber) return Reject<T>(d, k, t);
    const auto lit = d.NumberLiteral();
    double v;
    if (ParseDouble(lit, v))
      out = v;
    else
      NoteUnfit<T>(d, lit, t);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (k != Kind::kString) return Reject<T>(d, k, t);
    d.ReadString(out);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (k != Kind::kString) return Reject<T>(d, k, t);
    std::string text;
    d.ReadString(text);
    if (auto time = rfc3339::Parse(text))
      out = *time;
    else
      NoteMismatch<T>(d, KindName(k), t);
  } else if constexpr (IsVector<T>::value) {
    if (k != Kind::kArray) return Reject<T>(d, k, t);
    out.clear();
    d.BeginArray();
    while (d.NextElement()) DecodeValue(d, out.emplace_back(), t);
  } else if constexpr (IsOptionalVector<T>::value) {
    if (k != Kind::kArray) return Reject<T>(d, k, t);
    if (!out) out.emplace();
    DecodeValue(d, *out, t);
  } else if constexpr (Described<T>) {
    if (k != Kind::kObject) return Reject<T>(d, k, t);
    DecodeRecord(d, out);
  } else {
    static_assert(kUnreadable<T>, "type has no JSON form to read");
  }
}

}  // namespace detail

template <class T>
Status Read(std::string_view body, bool truncated, T& out) {
  const auto end = detail::ScanValue(body, truncated);
  if (!end) return std::unexpected(end.error());
  detail::Decoder d(body.substr(0, *end));
  detail::DecodeValue(d, out, detail::Target{});
  return d.Status();
}

// Reads a JSON array one element at a time, each element by Read()'s rules for one value,
// so that a long array of records is taken in without a second copy of it.
class ArrayReader {
 public:
  // Checks the whole value's syntax first, with Read()'s faults; a value that is not an
  // array gives "cannot read KIND into array".
  static Result<ArrayReader> Open(std::string_view body, bool truncated);

  // Reads the next element into out; false after the last. A type mismatch inside the
  // element is its fault, with Read()'s text; the reader is done with after one.
  template <class T>
  Result<bool> Next(T& out) {
    if (!d_.NextElement()) return false;
    detail::DecodeValue(d_, out, detail::Target{});
    if (auto st = d_.Status(); !st) return std::unexpected(st.error());
    return true;
  }

  // Passes over the next element unread; false after the last.
  bool Skip() {
    if (!d_.NextElement()) return false;
    d_.SkipValue();
    return true;
  }

 private:
  explicit ArrayReader(std::string_view text) : d_(text) {}
  detail::Decoder d_;
};

}  // namespace ledvar::json
