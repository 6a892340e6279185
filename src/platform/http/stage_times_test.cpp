#include "platform/http/stage_times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace ledvar::http {
namespace {

using trace::Mark;
using namespace std::chrono_literals;

// A trace whose marks lie these many nanoseconds after a common start; negative: not stamped.
trace::Trace At(std::initializer_list<std::pair<Mark, int64_t>> marks) {
  const auto start = trace::Trace::Clock::now();
  trace::Trace t;
  for (auto [m, ns] : marks) t.Stamp(m, start + std::chrono::nanoseconds(ns));
  return t;
}

TEST(StageTimes, BucketsKeepEveryTimeWithinASixteenthOfItself) {
  size_t before = 0;
  for (uint64_t ns = 1; ns < (uint64_t(1) << 36); ns += 1 + ns / 37) {
    const size_t b = StageTimes::Bucket(ns);
    ASSERT_GE(b, before) << ns;
    before = b;
    ASSERT_LE(std::abs(StageTimes::Middle(b) - double(ns)), double(ns) / 16 + 0.5) << ns;
  }
  // Beyond the last bucket's range everything counts in it.
  EXPECT_EQ(StageTimes::Bucket(~uint64_t(0)), StageTimes::kBuckets - 1);
}

TEST(StageTimes, AStageRunsFromTheLatestMarkStampedBeforeIt) {
  StageTimes times(1, 0, 1);
  // Answered where it was read: no handler marks between routing and the reply.
  times.Record(0, 0, At({{Mark::kAccepted, 0}, {Mark::kHeaderRead, 8}, {Mark::kReplyWritten, 14}}));
  metrics::Exposition out;
  times.Write(out, nullptr);
  const std::string& text = out.Text();
  EXPECT_NE(text.find("ledvar_http_traced_requests_total{route=\"other\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("stage=\"header_read\"} 8e-09\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stage=\"reply_written\"} 6e-09\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stage=\"request\"} 1.4e-08\n"), std::string::npos) << text;
  for (const char* absent : {"\"accepted\"", "\"routed\"", "\"handler_started\""})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST(StageTimes, TheMedianOfTheShardsTogether) {
  StageTimes times(1, 0, 2);
  // Two slow header reads on one shard and three fast ones on the other: the fast one is
  // the median of the five.
  for (int i = 0; i < 2; ++i)
    times.Record(0, 0, At({{Mark::kAccepted, 0}, {Mark::kHeaderRead, 9}}));
  for (int i = 0; i < 3; ++i)
    times.Record(1, 0, At({{Mark::kAccepted, 0}, {Mark::kHeaderRead, 3}}));
  metrics::Exposition out;
  times.Write(out, nullptr);
  EXPECT_NE(out.Text().find("stage=\"header_read\"} 3e-09\n"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("{route=\"other\"} 5\n"), std::string::npos) << out.Text();
}

TEST(StageTimes, SamplesOneInEveryNAndNothingWhenOff) {
  StageTimes every_third(3, 0, 1);
  int sampled = 0;
  for (int i = 0; i < 9; ++i) sampled += every_third.Sample(0) ? 1 : 0;
  EXPECT_EQ(sampled, 3);

  StageTimes off(0, 0, 1);
  EXPECT_FALSE(off.On());
  EXPECT_FALSE(off.Sample(0));
  metrics::Exposition out;
  off.Write(out, nullptr);
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
}  // namespace ledvar::http
