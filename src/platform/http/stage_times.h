// The time traced requests spend in each stage, by route, for the metrics reply.
//
// One request in `every` of each I/O thread is traced (trace::Trace): the connection stamps
// its moments, and the I/O thread that wrote the reply counts each stage's time into a
// histogram of its own, as RequestStats counts requests, without a lock or a locked
// instruction. The scrape sums the threads' histograms and reads each stage's median off
// them, to within a sixteenth.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/metrics/exposition.h"
#include "platform/trace.h"

namespace ledvar::http {

class Router;

class StageTimes {
 public:
  // `routes` routes, plus one slot for requests that matched none; `shards` writers. With
  // `every` 0 nothing is traced and nothing is kept.
  StageTimes(uint32_t every, size_t routes, size_t shards);
  ~StageTimes();
  StageTimes(const StageTimes&) = delete;
  StageTimes& operator=(const StageTimes&) = delete;

  bool On() const { return every_ != 0; }

  // On shard `shard`'s thread, as a request begins: whether to trace it.
  bool Sample(size_t shard) {
    if (every_ == 0) return false;
    Shard& s = *shards_[shard % shards_.size()];
    if (++s.seen < every_) return false;
    s.seen = 0;
    return true;
  }

  // On shard `shard`'s thread, once the traced request's reply is out. A stage's time runs
  // from the latest mark before it that was stamped; a stage not stamped is not counted.
  void Record(size_t shard, size_t route, const trace::Trace& t);

  // The families ledvar_http_traced_requests_total and ledvar_http_stage_median_seconds,
  // when on; nothing otherwise.
  void Write(metrics::Exposition& out, const Router* router) const;

  // The histogram's buckets: exact below 16 ns, then eight to each doubling.
  static constexpr size_t kBuckets = 16 + 8 * 33;
  static size_t Bucket(uint64_t nanos);
  // The middle of bucket `b`, in nanoseconds.
  static double Middle(size_t b);

 private:
  // The stages, and the whole request from its first mark to its last.
  static constexpr size_t kSeries = trace::kMarks + 1;
  struct RouteTimes {
    std::array<std::array<std::atomic<uint64_t>, kBuckets>, kSeries> counts{};
  };
  struct alignas(64) Shard {
    explicit Shard(size_t routes) : routes(routes) {}
    uint32_t seen = 0;
    // Made by the shard's thread when it first records the route; read by the scrape.
    std::vector<std::atomic<RouteTimes*>> routes;
  };

  const uint32_t every_;
  const size_t routes_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace ledvar::http
