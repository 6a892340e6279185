/*
 * Holds what the server's connections share: the I/O contexts, the session registry, the TLS
 * context, and the limits on streams and body bytes. Sessions register on opening and unregister
 * on destruction, under one mutex that also orders them against shutdown. The counters are atomics
 * outside that mutex.
 */
#include "platform/http/core.h"

#include "platform/http/session.h"

#include <algorithm>

namespace ledvar::http {

namespace asio = boost::asio;

ServerCore::ServerCore(Handler h, const Router* r, ServerLimits l, unsigned io_threads,
                       uint32_t trace_every)
    : handler(std::move(h)),
      router(r),
      limits(l),
      stats(r != nullptr ? r->RouteCount() : 0, std::max(io_threads, 1u)),
      trace(trace_every, r != nullptr ? r->RouteCount() : 0, std::max(io_threads, 1u)) {
  // At least one context exists even for zero threads, which NextContext needs for its modulo. The
  // hint 1 tells Asio to expect a single thread per context.
  for (unsigned i = 0; i < std::max(io_threads, 1u); ++i)
    contexts_.push_back(std::make_unique<asio::io_context>(1));
}

ServerCore::~ServerCore() {
  // Destroying a context drops its pending handlers, and a session they kept alive then
  // unregisters, so this must happen while the mutex and registry still exist.
  contexts_.clear();
}

bool ServerCore::TakeStream() {
  // fetch_add returns the count before this stream: with a limit of 100, 99 is accepted, while 100
  // is refused and the increment undone.
  if (streams_.fetch_add(1, std::memory_order_relaxed) < stream_limit_) return true;
  streams_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool ServerCore::TakeBodyBytes(size_t bytes) {
  if (limits.max_large_bodies == 0) return true;
  size_t held = body_bytes_.load(std::memory_order_relaxed);
  // A failed exchange reloads the held total, so the limit is tested again before each attempt. A
  // refused request adds nothing.
  do {
    if (held + bytes > limits.max_large_bodies) return false;
  } while (!body_bytes_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

size_t ServerCore::NextContext() {
  return next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
}

std::shared_ptr<TlsContext> ServerCore::Tls() {
  MutexLock lock(mu_);
  // The caller gets its own reference, so a context replaced by SetTls lives on while someone
  // still uses it.
  return tls_;
}

void ServerCore::SetTls(std::shared_ptr<TlsContext> t) {
  MutexLock lock(mu_);
  tls_ = std::move(t);
}

bool ServerCore::Add(Session* s, std::weak_ptr<Session> w, uint64_t serial) {
  MutexLock lock(mu_);
  // Tested under the lock that BeginStop holds while setting the flag, so a session is either in
  // its list or refused here.
  if (stopping_.load()) return false;
  sessions_.emplace(s, Entry{std::move(w), serial});
  return true;
}

void ServerCore::Remove(Session* s) {
  MutexLock lock(mu_);
  sessions_.erase(s);
  closed_.fetch_add(1, std::memory_order_relaxed);
}

size_t ServerCore::OpenConnections() {
  MutexLock lock(mu_);
  return sessions_.size();
}

std::vector<std::weak_ptr<Session>> ServerCore::OldestQuiet(size_t n) {
  MutexLock lock(mu_);
  std::vector<std::pair<uint64_t, Session*>> quiet;
  // A registered session is alive: it unregisters first thing in its destructor.
  for (auto& [s, e] : sessions_)
    if (s->Quiet()) quiet.emplace_back(e.serial, s);
  n = std::min(n, quiet.size());
  // Orders only the n lowest serials: asking for two of 7, 3 and 9 gives 3, then 7.
  std::partial_sort(quiet.begin(), quiet.begin() + ptrdiff_t(n), quiet.end());
  std::vector<std::weak_ptr<Session>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(sessions_.at(quiet[i].second).session);
  return out;
}

std::vector<std::weak_ptr<Session>> ServerCore::BeginStop() {
  MutexLock lock(mu_);
  stopping_.store(true);
  return ConnectionsLocked();
}

std::vector<std::weak_ptr<Session>> ServerCore::Connections() {
  MutexLock lock(mu_);
  return ConnectionsLocked();
}

std::vector<std::weak_ptr<Session>> ServerCore::ConnectionsLocked() {
  // Callers already hold the mutex, so taking the list and setting the stop flag form one step.
  mu_.AssertHeld();
  std::vector<std::weak_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (auto& [_, e] : sessions_) out.push_back(e.session);
  return out;
}

}  // namespace ledvar::http
