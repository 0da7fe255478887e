// Helpers of the TWS executor: connecting to the first TWS API port that
// answers, and picking the net liquidation value out of account values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "broker/executor.h"
#include "broker/ports.h"
#include "tws/client.h"

namespace corvane {

// How long one connection attempt may take: the whole time-out with one
// port, 6 seconds each with several (so a paper setup gives up on both
// Trader Workstation and IB Gateway within 12 seconds).
double attempt_timeout(size_t port_count, double timeout);

// Connects `client` to the first of `ports` that accepts, in order. With one
// port its own error comes through unchanged; with several, one message
// lists every port tried.
void connect_any(tws::TwsClient& client, const std::string& host, const std::vector<int>& ports,
                 int64_t client_id, double timeout = 10.0);

// The account's net liquidation value and its currency: the "BASE" value
// labelled with the real currency that matches it within 0.01, else with
// "BASE"; without a "BASE" value the first real one; (0.0, "") without any.
NetLiq pick_netliq(const std::vector<tws::AccountValue>& values);

}  // namespace corvane
