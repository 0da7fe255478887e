// End-to-end copy latency: from the moment the master publishes an order to
// the moment it reaches the broker, with the real app in between.
//
//   latency_bench [EVENTS]      (default 200; one event every 0.25 s)
//
// With the TWS executor the broker is the fake TWS, which stamps each
// placeOrder as it arrives. With the dry-run executor the order is placed in
// the app itself; the run watches the app's placed count every 2 ms. Prints
// p50, p99 and max per mode.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "latency_run.h"

namespace {

void report(const char* mode, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-10s no samples\n", mode);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  std::printf("%-10s n=%zu  p50 %.0f ms  p99 %.0f ms  max %.0f ms\n", mode, ms.size(), pct(0.5),
              pct(0.99), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 200;
  std::printf("end-to-end copy latency over %d events published 0.25 s apart\n", events);
  report("TWS", corvane::testing::copy_latencies_ms(false, events));
  report("dry-run", corvane::testing::copy_latencies_ms(true, events));
  return 0;
}
