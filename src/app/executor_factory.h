// Building the broker executor and the TWS client id. Kept in one place so
// the controller and its tests never depend on how the broker executor is
// constructed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/executor.h"

namespace corvane {

// 21 plus the host name's SHA-1 digest (one big-endian number of 160 bits)
// modulo 978: between 21 and 998, the same on one computer from run to run,
// and unlikely to clash with another program's id.
int tws_client_id(std::string_view host_name);

// This computer's host name ("" when the system does not tell it).
std::string this_host_name();

// The executor that trades through TWS or IB Gateway.
std::unique_ptr<Executor> make_broker_executor(const std::string& host,
                                               const std::vector<int>& ports, int client_id,
                                               const std::string& account);

}  // namespace corvane
