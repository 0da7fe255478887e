// One end-to-end latency run: the real app between fake_master, which
// publishes `events` new orders 0.25 s apart, and the broker (fake_tws, or
// the app's own dry-run executor). Returns one latency in milliseconds per
// order that arrived, from publication to arrival at the broker (dry-run:
// to the app's placed count, watched every 2 ms). Steady clock throughout.
#pragma once

#include <vector>

namespace corvane::testing {

std::vector<double> copy_latencies_ms(bool dry_run, int events);

}  // namespace corvane::testing
