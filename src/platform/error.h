// Error values that cross layers. Every fallible operation returns Result<T> or Status;
// nothing is thrown across a layer boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ledvar {

// One failure, described by its full message. Layers add context in front of the message.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// "prefix" + inner message, as in "create budget: " + the store's text.
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& inner) {
  std::string m;
  m.reserve(prefix.size() + inner.message.size());
  m.append(prefix).append(inner.message);
  return std::unexpected(Error{std::move(m)});
}

}  // namespace ledvar
