#include "platform/http/core.h"

#include <algorithm>

namespace ledvar::http {

namespace asio = boost::asio;

ServerCore::ServerCore(Handler h, const Router* r, ServerLimits l, unsigned io_threads)
    : handler(std::move(h)),
      router(r),
      limits(l),
      stats(r != nullptr ? r->RouteCount() : 0, std::max(io_threads, 1u)) {
  for (unsigned i = 0; i < std::max(io_threads, 1u); ++i)
    contexts_.push_back(std::make_unique<asio::io_context>(1));
}

ServerCore::~ServerCore() {
  contexts_.clear();
}

size_t ServerCore::NextContext() {
  return next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
}

std::shared_ptr<TlsContext> ServerCore::Tls() {
  MutexLock lock(mu_);
  return tls_;
}

void ServerCore::SetTls(std::shared_ptr<TlsContext> t) {
  MutexLock lock(mu_);
  tls_ = std::move(t);
}

bool ServerCore::Add(Session* s, std::weak_ptr<Session> w) {
  MutexLock lock(mu_);
  if (stopping_.load()) return false;
  sessions_.emplace(s, std::move(w));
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
  mu_.AssertHeld();
  std::vector<std::weak_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (auto& [_, w] : sessions_) out.push_back(w);
  return out;
}

}  // namespace ledvar::http
