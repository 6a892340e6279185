/*
 * Holds a per-thread pointer that nested scopes swap and restore.
 */
#include "platform/trace.h"

namespace ledvar::trace {
namespace {

constinit thread_local Trace* current = nullptr;

}  // namespace

Trace* Current() {
  return current;
}

Scope::Scope(Trace* t) : before_(current) {
  current = t;
}

Scope::~Scope() {
  // Correct only if scopes end innermost first, on their own thread.
  current = before_;
}

}  // namespace ledvar::trace
