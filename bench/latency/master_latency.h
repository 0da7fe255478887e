// Copy latency with corvane-master and the client's news watcher: from the
// moment an event is stored in the master's database to its placeOrder at
// the fake TWS (both on the steady clock), through the real processes.
#pragma once

#include <vector>

namespace corvane::testing {

std::vector<double> corvane_master_latencies_ms(int events);

// Watcher requests a quiet client adds per minute, measured over `seconds`.
double quiet_watcher_requests_per_minute(double seconds);

}  // namespace corvane::testing
