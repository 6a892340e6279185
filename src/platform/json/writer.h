// The JSON writer: values and described records (json/record.h) as compact JSON text with
// HTML-safe escaping, appended straight to a caller's buffer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/record.h"
#include "platform/rfc3339.h"

namespace ledvar::json {

// A JSON text kept as it is: written verbatim. The holder vouches that it is one JSON value.
struct RawJson {
  std::string text;
};

// Appends the JSON form of v to out. Fails with "unsupported value: +Inf" (or -Inf, NaN)
// when v holds a non-finite double; out then holds a partial text the caller must drop.
template <class T>
Status Append(std::string& out, const T& v);

// The JSON form of v, or the failure of Append().
template <class T>
Result<std::string> Encode(const T& v);

namespace detail {

// The quoted, escaped form of a text; invalid UTF-8 bytes become \ufffd.
void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, int64_t v);
// False (and nothing appended) when v is not finite.
bool AppendDouble(std::string& out, double v);
// The general form of a finite, non-zero v, which AppendDouble() shortcuts for common values.
void AppendDoubleDigits(std::string& out, double v);
std::string UnsupportedValue(double v);

template <class T>
struct IsStringMap : std::false_type {};
// Only maps ordered by plain byte order: the names must come out ascending.
template <class A>
struct IsStringMap<std::map<std::string, std::string, std::less<std::string>, A>> : std::true_type {
};
template <class A>
struct IsStringMap<std::map<std::string, std::string, std::less<>, A>> : std::true_type {};

template <class>
inline constexpr bool kUnsupported = false;

// Member names are written without escaping, so they must need none.
template <Described T>
consteval bool PlainNames() {
  bool ok = true;
  ForEachMember<T>([&](const auto& m) {
    for (char c : m.name)
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
        ok = false;
  });
  return ok;
}

// The text before a member's value: ,"name":
template <Described T, size_t I>
struct MemberKey {
  static constexpr std::string_view kName = std::get<I>(Record<T>::kMembers).name;
  static constexpr std::array<char, kName.size() + 4> kChars = [] {
    std::array<char, kName.size() + 4> t{};
    t[0] = ',';
    t[1] = '"';
    for (size_t i = 0; i < kName.size(); ++i) t[i + 2] = kName[i];
    t[kName.size() + 2] = '"';
    t[kName.size() + 3] = ':';
    return t;
  }();
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value) {
    return v.empty();
  } else if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else {
    return false;
  }
}

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  template <class T>
  void Value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      out_.append(v ? "true" : "false");
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>) {
      AppendInt(out_, static_cast<int64_t>(v));
    } else if constexpr (std::is_same_v<T, double>) {
      if (!AppendDouble(out_, v) && !failed_) {
        failed_ = true;
        bad_ = v;
      }
    } else if constexpr (std::is_same_v<T, RawJson>) {
      out_.append(v.text);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      AppendString(out_, v);
    } else if constexpr (std::is_same_v<T, TimePoint>) {
      out_.push_back('"');
      rfc3339::Append(out_, v);
      out_.push_back('"');
    } else if constexpr (IsOptional<T>::value) {
      if (v)
        Value(*v);
      else
        out_.append("null");
    } else if constexpr (IsVector<T>::value) {
      out_.push_back('[');
      const size_t start = out_.size();
      for (size_t i = 0; i < v.size() && !failed_; ++i) {
        if (i) out_.push_back(',');
        Value(v[i]);
        // Long lists are sized once from their first element rather than grown by copying.
        if (i == 0 && v.size() > 16)
          out_.reserve(out_.size() + (out_.size() - start + 8) * v.size());
      }
      out_.push_back(']');
    } else if constexpr (IsStringMap<T>::value) {
      // std::map keeps its names in ascending byte order, the order the reply needs.
      out_.push_back('{');
      bool first = true;
      for (const auto& [k, s] : v) {
        if (!first) out_.push_back(',');
        first = false;
        AppendString(out_, k);
        out_.push_back(':');
        AppendString(out_, s);
      }
      out_.push_back('}');
    } else if constexpr (Described<T>) {
      static_assert(PlainNames<T>(), "JSON member names must be plain ASCII");
      out_.push_back('{');
      bool first = true;
      [&]<size_t... I>(std::index_sequence<I...>) {
        (Member<T, I>(v, first), ...);
      }
      (std::make_index_sequence<MemberCount<T>()>{});
      out_.push_back('}');
    } else {
      static_assert(kUnsupported<T>, "type has no JSON form");
    }
  }

  ledvar::Status Status() const {
    if (failed_) return Fail(UnsupportedValue(bad_));
    return {};
  }

 private:
  template <class T, size_t I>
  void Member(const T& v, bool& first) {
    constexpr const auto& kMember = std::get<I>(Record<T>::kMembers);
    const auto& field = v.*(kMember.ptr);
    if (kMember.omit_empty && IsEmpty(field)) return;
    const std::string_view key = MemberKey<T, I>::kText;
    out_.append(first ? key.substr(1) : key);
    first = false;
    Value(field);
  }

  std::string& out_;
  bool failed_ = false;
  double bad_ = 0;
};

}  // namespace detail

template <class T>
Status Append(std::string& out, const T& v) {
  detail::Encoder e(out);
  e.Value(v);
  return e.Status();
}

template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  if (auto st = Append(out, v); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace ledvar::json
