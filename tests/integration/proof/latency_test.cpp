// A short form of the end-to-end latency run (bench/latency has the full
// one and the figures): a few orders through the real app to each kind of
// broker. It checks that every order arrives once; it does not judge times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "latency_run.h"

namespace corvane::testing {
namespace {

TEST(CopyLatency, EveryPublishedOrderArrivesWithAMeasuredLatency) {
  for (bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "dry-run" : "TWS");
    std::vector<double> ms = copy_latencies_ms(dry_run, 8);
    ASSERT_EQ(ms.size(), 8u);
    for (double m : ms) EXPECT_GE(m, 0.0);
    std::sort(ms.begin(), ms.end());
    std::printf("%s: p50 %.0f ms, max %.0f ms over %zu orders\n", dry_run ? "dry-run" : "TWS",
                ms[ms.size() / 2], ms.back(), ms.size());
  }
}

}  // namespace
}  // namespace corvane::testing
