/*
 * Checks the exposition writer by comparing everything an Exposition has accumulated with one
 * literal, so line order, escapes and number spelling all count.
 */
#include "platform/metrics/exposition.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace ledvar::metrics {
namespace {

TEST(Exposition, FamiliesSamplesAndEscapedLabels) {
  Exposition e;
  e.Family("jobs_total", "counter", "Jobs done.\nBy queue \\ name.");
  // The cast picks an overload: a plain int converts equally well to double and uint64_t, so the
  // call would be ambiguous.
  e.Sample("jobs_total", {{"queue", "a\"b\\c\nd"}, {"code", "200"}}, uint64_t(3));
  e.Sample("jobs_total", uint64_t(0));
  e.Family("temp", "gauge", "Temperature.");
  e.Sample("temp", 0.5);
  e.Sample("temp", {{"x", "y"}}, std::numeric_limits<double>::infinity());
  EXPECT_EQ(e.Text(),
            "# HELP jobs_total Jobs done.\\nBy queue \\\\ name.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{queue=\"a\\\"b\\\\c\\nd\",code=\"200\"} 3\n"
            "jobs_total 0\n"
            "# HELP temp Temperature.\n"
            "# TYPE temp gauge\n"
            "temp 0.5\n"
            "temp{x=\"y\"} +Inf\n");
}

TEST(Exposition, HistogramBucketsAreCumulative) {
  Exposition e;
  const std::array<double, 3> bounds = {0.001, 0.01, 1};
  // One more count than bounds. The running totals are 2, 2+0=2, 2+5=7 and 7+1=8, the last serving
  // both +Inf and _count.
  const std::array<uint64_t, 4> counts = {2, 0, 5, 1};
  // No Family call precedes this, so the expected text has no HELP or TYPE lines.
  e.Histogram("took_seconds", {{"route", "GET /x"}}, bounds, counts, 2.25);
  EXPECT_EQ(e.Text(),
            "took_seconds_bucket{route=\"GET /x\",le=\"0.001\"} 2\n"
            "took_seconds_bucket{route=\"GET /x\",le=\"0.01\"} 2\n"
            "took_seconds_bucket{route=\"GET /x\",le=\"1\"} 7\n"
            "took_seconds_bucket{route=\"GET /x\",le=\"+Inf\"} 8\n"
            "took_seconds_sum{route=\"GET /x\"} 2.25\n"
            "took_seconds_count{route=\"GET /x\"} 8\n");
}

}  // namespace
}  // namespace ledvar::metrics
