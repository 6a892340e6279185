// Cancellation of a request's work. A Context is a cheap, copyable handle on shared state;
// cancelling it is safe from any thread and wakes everything waiting on it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ledvar {

inline constexpr std::string_view kContextCanceled = "context canceled";

// The failure of work stopped because its context was cancelled.
inline Error CancelledError() {
  return Error{std::string(kContextCanceled), ErrorKind::kCancelled};
}

class Context {
 public:
  // A context that is never cancelled (start-up work, tests).
  static Context Background();
  // A fresh context that ends when Cancel() is called on it or on any copy.
  static Context WithCancel();

  // Marks the context cancelled and wakes all waiters. Idempotent.
  void Cancel() const;
  bool Cancelled() const;

  // Sleeps up to `d`; returns true at once (or as soon as it happens) when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Whose request the work is, for the record of what it changes: a copy that shares this
  // context's cancellation and carries the actor (a key's name), the request's id and
  // whether the actor may change what others wrote (an admin key, or no keys at all).
  Context WithOrigin(std::string actor, std::string request_id, bool admin = false) const;
  // Empty when no origin was given.
  std::string_view Actor() const { return origin_ ? std::string_view(origin_->actor) : ""; }
  bool IsAdmin() const { return origin_ && origin_->admin; }
  std::string_view RequestId() const {
    return origin_ ? std::string_view(origin_->request_id) : "";
  }

 private:
  struct State;
  struct Origin {
    std::string actor;
    std::string request_id;
    bool admin = false;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for background
  std::shared_ptr<const Origin> origin_;
};

}  // namespace ledvar
