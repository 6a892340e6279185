// How a record describes its JSON form, once, for both the reader and the writer.
//
// A record type T gets its form by specialising json::Record<T> with its name (used in
// fault messages) and its members in field order:
//
//   template <>
//   struct ledvar::json::Record<Budget> {
//     static constexpr std::string_view kName = "Budget";
//     static constexpr auto kMembers = std::tuple{
//         json::Member("id", &Budget::id),
//         json::Member("notes", &Budget::notes, json::kOmitEmpty),
//     };
//   };
//
// The member's kind follows from its C++ type: int64_t, double, std::string, bool,
// TimePoint, std::optional<double>, std::vector<R>, std::optional<std::vector<R>>, or
// another described record. JSON names must be ASCII.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ledvar::json {

template <class T>
struct Record;  // specialised per record type

// A member marked so is left out of the written object when its value is empty (empty
// text or list, absent optional, zero, false).
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

template <class T, class M>
struct MemberSpec {
  using Owner = T;
  using Type = M;
  std::string_view name;
  M T::*ptr;
  bool omit_empty = false;
};

template <class T, class M>
constexpr MemberSpec<T, M> Member(std::string_view name, M T::*ptr) {
  return {name, ptr, false};
}

template <class T, class M>
constexpr MemberSpec<T, M> Member(std::string_view name, M T::*ptr, OmitEmpty) {
  return {name, ptr, true};
}

template <class T>
concept Described = requires {
  { Record<T>::kName } -> std::convertible_to<std::string_view>;
  std::tuple_size<std::remove_cvref_t<decltype(Record<T>::kMembers)>>::value;
};

// Calls f(member) for each member of T in field order.
template <Described T, class F>
constexpr void ForEachMember(F&& f) {
  std::apply([&](const auto&... m) { (f(m), ...); }, Record<T>::kMembers);
}

template <Described T>
constexpr size_t MemberCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::kMembers)>>;
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptionalVector : std::false_type {};
template <class T, class A>
struct IsOptionalVector<std::optional<std::vector<T, A>>> : std::true_type {};

}  // namespace detail

}  // namespace ledvar::json
