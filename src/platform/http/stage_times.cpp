/*
 * Counts the stage times of traced requests into log-scaled histograms and reports a median for
 * each. Each shard has one writing thread, which fills that shard's own histograms through Record,
 * while Write may read them at the same time through atomics. Write adds the shards together route
 * by route, finds the bucket holding the median and turns it back into a time with Middle, so
 * Bucket and Middle must change together.
 */
#include "platform/http/stage_times.h"

#include <bit>
#include <string>

#include "platform/http/router.h"

namespace ledvar::http {

StageTimes::StageTimes(uint32_t every, size_t routes, size_t shards)
    : every_(every), routes_(routes) {
  if (every_ == 0) return;
  // At least one shard, because Sample and Record take the shard number modulo the count. With
  // tracing off there are none, so Record may be called only when it is on.
  for (size_t i = 0; i < std::max<size_t>(shards, 1); ++i)
    shards_.push_back(std::make_unique<Shard>(routes + 1));
}

StageTimes::~StageTimes() {
  // The slots own their tables through raw pointers; a route that was never recorded holds null.
  for (auto& shard : shards_)
    for (auto& r : shard->routes) delete r.load();
}

// The top bit picks the doubling and the next three bits one of its eight buckets. For 100, e is 6
// and 100 >> 3 is 12, whose low three bits are 4, giving 16 + 16 + 4 = 36. Times of 2^37 ns and
// more share the last bucket.
size_t StageTimes::Bucket(uint64_t nanos) {
  if (nanos < 16) return size_t(nanos);
  const int e = static_cast<int>(std::bit_width(nanos)) - 1;  // 4 and up
  const size_t b = 16 + size_t(e - 4) * 8 + size_t((nanos >> (e - 3)) & 7);
  return std::min(b, kBuckets - 1);
}

// Inverts Bucket: for 36, e is 6 and the width 8, so the bucket starts at 12 * 8 = 96 and its
// middle is 100.
double StageTimes::Middle(size_t b) {
  if (b < 16) return double(b);
  const int e = int(b - 16) / 8 + 4;
  const uint64_t width = uint64_t(1) << (e - 3);
  return double((8 + (b - 16) % 8) * width) + double(width) / 2;
}

void StageTimes::Record(size_t shard, size_t route, const trace::Trace& t) {
  Shard& s = *shards_[shard % shards_.size()];
  // Any route number out of range, as for an unmatched request, falls into the extra last slot.
  auto& slot = s.routes[route < routes_ ? route : routes_];
  RouteTimes* times = slot.load(std::memory_order_relaxed);
  if (times == nullptr) {
    times = new RouteTimes;
    // Release pairs with the acquire load in Write, so a reader that sees the pointer also sees
    // the zeroed counts.
    slot.store(times, std::memory_order_release);
  }
  // A separate load and store loses no count only because a single thread writes the shard.
  auto count = [](std::atomic<uint64_t>& v) {
    v.store(v.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  };
  int64_t first = 0;
  int64_t last = 0;
  for (size_t m = 0; m < trace::kMarks; ++m) {
    const int64_t at = t.At(trace::Mark(m));
    if (at == 0) continue;
    if (first == 0) {
      first = last = at;
      continue;
    }
    // A mark earlier than the one before it counts as zero time.
    count(times->counts[m][Bucket(uint64_t(std::max<int64_t>(at - last, 0)))]);
    last = at;
  }
  // A trace with a single mark still counts here, with time 0, which lets this series serve as the
  // number of traced requests.
  if (first != 0) count(times->counts[trace::kMarks][Bucket(uint64_t(last - first))]);
}

void StageTimes::Write(metrics::Exposition& out, const Router* router) const {
  if (every_ == 0) return;
  auto route_name = [&](size_t r) -> std::string {
    if (r < routes_ && router != nullptr) return router->Pattern(r);
    return "other";
  };
  // The routes' summed histograms, for the routes traced at all.
  struct Summed {
    size_t route;
    std::array<std::array<uint64_t, kBuckets>, kSeries> counts{};
  };
  std::vector<Summed> summed;
  for (size_t r = 0; r <= routes_; ++r) {
    Summed* into = nullptr;
    for (const auto& shard : shards_) {
      const RouteTimes* times = shard->routes[r].load(std::memory_order_acquire);
      if (times == nullptr) continue;
      // Added once per route, so the vector cannot grow while this pointer is in use.
      if (into == nullptr) into = &summed.emplace_back(Summed{r});
      for (size_t s = 0; s < kSeries; ++s)
        for (size_t b = 0; b < kBuckets; ++b)
          into->counts[s][b] += times->counts[s][b].load(std::memory_order_relaxed);
    }
  }
  auto total = [](const std::array<uint64_t, kBuckets>& c) {
    uint64_t n = 0;
    for (uint64_t v : c) n += v;
    return n;
  };

  out.Family("ledvar_http_traced_requests_total", "counter",
             "Requests traced to the end of their reply, by route.");
  for (const Summed& s : summed)
    out.Sample("ledvar_http_traced_requests_total", {{"route", route_name(s.route)}},
               total(s.counts[trace::kMarks]));

  out.Family("ledvar_http_stage_median_seconds", "gauge",
             "Median time of traced requests from the stage before to this one, by route; "
             "stage \"request\" is the whole request.");
  for (const Summed& s : summed) {
    const std::string name = route_name(s.route);
    for (size_t m = 0; m < kSeries; ++m) {
      const uint64_t n = total(s.counts[m]);
      if (n == 0) continue;
      // The lower median: the middle one of an odd count, the first of the two of an even.
      const uint64_t rank = (n + 1) / 2;
      // Walks up the buckets until the running count reaches the rank. With three times in bucket
      // 3 and two in bucket 9, the rank is 3 and the walk stops at 3. It ends within the array
      // because n is the sum of these same copied counts.
      uint64_t seen = 0;
      size_t b = 0;
      while ((seen += s.counts[m][b]) < rank) ++b;
      const std::string_view stage = m < trace::kMarks ? trace::kMarkNames[m] : "request";
      out.Sample("ledvar_http_stage_median_seconds", {{"route", name}, {"stage", stage}},
                 Middle(b) / 1e9);
    }
  }
}

}  // namespace ledvar::http
