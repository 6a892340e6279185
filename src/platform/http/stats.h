// Requests counted by route and status, and their durations, for the metrics reply.
//
// Each I/O thread records into a shard of its own, so that counting takes no lock and no
// locked instruction: a shard's figures are atomics that only its thread writes (a relaxed
// load and store) and the scrape reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/metrics/exposition.h"

namespace ledvar::http {

class Router;

class RequestStats {
 public:
  // Statuses counted one by one; any other counts as "other".
  static constexpr std::array<int, 12> kStatuses = {200, 201, 204, 301, 400, 401,
                                                    403, 404, 405, 431, 500, 503};
  // Upper bounds of the duration histogram's buckets, in seconds.
  static constexpr std::array<double, 16> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                     0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                     1,      2.5,     5,      10};

  // `routes` routes, plus one slot for requests that matched none; `shards` writers.
  RequestStats(size_t routes, size_t shards);

  // On shard `shard`'s thread only. `route` is Request::route (kNoRoute for none).
  void Record(size_t shard, size_t route, int status, std::chrono::nanoseconds took);

  // The families ledvar_http_requests_total and ledvar_http_request_duration_seconds, the
  // route label the router's pattern ("other" for none); sums of all shards.
  void Write(metrics::Exposition& out, const Router* router) const;

 private:
  static constexpr size_t kStatusSlots = kStatuses.size() + 1;
  static constexpr size_t kBucketSlots = kBounds.size() + 1;
  struct RouteFigures {
    std::array<std::atomic<uint64_t>, kStatusSlots> by_status{};
    std::array<std::atomic<uint64_t>, kBucketSlots> buckets{};
    std::atomic<uint64_t> nanos{0};
  };
  struct alignas(64) Shard {
    explicit Shard(size_t routes) : routes(routes) {}
    std::vector<RouteFigures> routes;
  };

  size_t routes_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace ledvar::http
