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
#include <string>
#include <vector>

#include "latency_run.h"
#include "master_latency.h"

namespace {

void report(const char* mode, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-32s no samples\n", mode);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  std::printf("%-32s n=%zu  p50 %.1f ms  p99 %.1f ms  max %.1f ms\n", mode, ms.size(), pct(0.5),
              pct(0.99), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 200;
  std::printf("end-to-end copy latency over %d events published 0.25 s apart\n", events);
  // Side by side: a master that holds requests (the client's news watcher
  // wakes the engine) and a plain one (the engine finds each event at its
  // next pass).
  report("corvane-master + watcher (TWS)", corvane::testing::corvane_master_latencies_ms(events));
  report("plain master (TWS)", corvane::testing::copy_latencies_ms(false, events));
  if (argc <= 2 || std::string(argv[2]) != "--no-dry-run") {
    report("plain master (dry-run)", corvane::testing::copy_latencies_ms(true, events));
  }
  std::printf("quiet master: %.2f watcher requests per client per minute (over 120 s)\n",
              corvane::testing::quiet_watcher_requests_per_minute(120));
  return 0;
}
