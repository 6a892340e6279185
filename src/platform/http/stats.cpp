/*
 * Tallies answered requests and their durations, and reports the sums. Record() picks a shard and
 * a route's row, then raises one status slot, one bucket and the row's nanoseconds; Write() walks
 * the same rows and adds the shards together. Routes, statuses and buckets each have one extra
 * last slot that takes whatever fits no other.
 */
#include "platform/http/stats.h"

#include <string>

#include "platform/http/message.h"
#include "platform/http/router.h"

namespace ledvar::http {
namespace {

// The load and the store are two steps, so a second writer to the same figure could lose a count.
void Bump(std::atomic<uint64_t>& v, uint64_t n) {
  v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

RequestStats::RequestStats(size_t routes, size_t shards) : routes_(routes) {
  // At least one shard is made even for zero, as Record() takes the shard number modulo their
  // count.
  for (size_t i = 0; i < std::max<size_t>(shards, 1); ++i)
    shards_.push_back(std::make_unique<Shard>(routes + 1));
}

void RequestStats::Record(size_t shard, size_t route, int status, std::chrono::nanoseconds took) {
  RouteFigures& f = shards_[shard % shards_.size()]->routes[route < routes_ ? route : routes_];
  size_t s = 0;
  while (s < kStatuses.size() && kStatuses[s] != status) ++s;
  Bump(f.by_status[s], 1);
  const double seconds = std::chrono::duration<double>(took).count();
  // Bounds are inclusive: 0.0003 s passes 0.0001 and 0.00025 and lands in slot 2 (0.0005); above
  // 10 s the loop ends at slot 16.
  size_t b = 0;
  while (b < kBounds.size() && seconds > kBounds[b]) ++b;
  Bump(f.buckets[b], 1);
  // A negative duration adds nothing; cast to unsigned it would wrap to a huge value.
  Bump(f.nanos, uint64_t(took.count() > 0 ? took.count() : 0));
}

void RequestStats::Write(metrics::Exposition& out, const Router* router) const {
  auto route_name = [&](size_t r) -> std::string {
    if (r < routes_ && router != nullptr) return router->Pattern(r);
    return "other";
  };
  auto sum = [&](size_t r, auto member, size_t i) {
    uint64_t n = 0;
    for (const auto& shard : shards_)
      n += (shard->routes[r].*member)[i].load(std::memory_order_relaxed);
    return n;
  };

  out.Family("ledvar_http_requests_total", "counter",
             "HTTP requests answered, by route and status.");
  for (size_t r = 0; r <= routes_; ++r) {
    const std::string name = route_name(r);
    for (size_t s = 0; s < kStatusSlots; ++s) {
      const uint64_t n = sum(r, &RouteFigures::by_status, s);
      if (n == 0) continue;
      const std::string code = s < kStatuses.size() ? std::to_string(kStatuses[s]) : "other";
      out.Sample("ledvar_http_requests_total", {{"route", name}, {"code", code}}, n);
    }
  }

  out.Family("ledvar_http_request_duration_seconds", "histogram",
             "Time from a request's header to its reply, by route.");
  for (size_t r = 0; r <= routes_; ++r) {
    std::array<uint64_t, kBucketSlots> counts{};
    uint64_t total = 0;
    for (size_t b = 0; b < kBucketSlots; ++b)
      total += counts[b] = sum(r, &RouteFigures::buckets, b);
    if (total == 0) continue;
    uint64_t nanos = 0;
    for (const auto& shard : shards_)
      nanos += shard->routes[r].nanos.load(std::memory_order_relaxed);
    out.Histogram("ledvar_http_request_duration_seconds", {{"route", route_name(r)}}, kBounds,
                  counts, double(nanos) / 1e9);
  }
}

}  // namespace ledvar::http
