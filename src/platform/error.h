// Error values that cross layers. Every fallible operation returns Result<T> or Status;
// nothing is thrown across a layer boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ledvar {

// What went wrong, for the code; the message says it for people. The kind is set where the
// failure is born and kept by every layer that adds context.
enum class ErrorKind {
  kInternal,      // a fault of this program or one it cannot place
  kNotFound,      // the record asked for does not exist
  kInvalid,       // the caller's input cannot be read or fails a field test
  kConstraint,    // the store refused a row: UNIQUE, CHECK, FOREIGN KEY, NOT NULL
  kBusy,          // the store's lock wait ran out
  kCancelled,     // the request's context was cancelled
  kIO,            // the disk or file failed: unreadable, full, corrupt, cannot open
  kTooLarge,      // the caller's input is past a limit on its size
  kConflict,      // the request contradicts what is stored: a key that exists, a record in use
  kPrecondition,  // the caller's condition on the stored state (If-Match) does not hold
  kUnavailable,   // the store cannot be reached now; a later retry may succeed
  kClosed,        // the record lies in a closed period or an approved budget version
  kForbidden,     // the caller's key may not change this record (another's comment)
};

// One failure, described by its full message and its kind. Layers add context in front of
// the message.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kInternal;

  bool IsInternal() const { return kind == ErrorKind::kInternal; }
  bool IsNotFound() const { return kind == ErrorKind::kNotFound; }
  bool IsInvalid() const { return kind == ErrorKind::kInvalid; }
  bool IsConstraint() const { return kind == ErrorKind::kConstraint; }
  bool IsBusy() const { return kind == ErrorKind::kBusy; }
  bool IsCancelled() const { return kind == ErrorKind::kCancelled; }
  bool IsIOError() const { return kind == ErrorKind::kIO; }
  bool IsTooLarge() const { return kind == ErrorKind::kTooLarge; }
  bool IsConflict() const { return kind == ErrorKind::kConflict; }
  bool IsPrecondition() const { return kind == ErrorKind::kPrecondition; }
  bool IsUnavailable() const { return kind == ErrorKind::kUnavailable; }
  bool IsClosed() const { return kind == ErrorKind::kClosed; }
  bool IsForbidden() const { return kind == ErrorKind::kForbidden; }
};

// The kind's name, for logs and tests: "internal", "not found", ...
constexpr std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal:
      return "internal";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kConstraint:
      return "constraint";
    case ErrorKind::kBusy:
      return "busy";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kIO:
      return "I/O";
    case ErrorKind::kTooLarge:
      return "too large";
    case ErrorKind::kConflict:
      return "conflict";
    case ErrorKind::kPrecondition:
      return "precondition";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kClosed:
      return "closed";
    case ErrorKind::kForbidden:
      return "forbidden";
  }
  return "internal";
}

// A value or the failure that stopped it. Ignoring one is a compile error: a failure that
// nobody looks at is a failure reported as success.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;  // NOLINT(modernize-use-equals-default)
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// A failure of kind internal.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}

// "prefix" + inner message, as in "create budget: " + the store's text; the kind stays.
inline Error Prefixed(std::string_view prefix, const Error& inner) {
  std::string m;
  m.reserve(prefix.size() + inner.message.size());
  m.append(prefix).append(inner.message);
  return Error{std::move(m), inner.kind};
}

inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& inner) {
  return std::unexpected(Prefixed(prefix, inner));
}

}  // namespace ledvar
