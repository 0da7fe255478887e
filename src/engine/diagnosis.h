// Turns a failed broker connection into one plain sentence that says the
// likely reason and what to do, from nothing but TCP probes of the four
// standard API ports. The probe never speaks the TWS API.
#pragma once

#include <array>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings.h"

namespace corvane {

struct KnownPort {
  int port;
  std::string_view name;
};

// In probe and listing order.
inline constexpr std::array<KnownPort, 4> KNOWN_PORTS = {{
    {7497, "Trader Workstation (paper)"},
    {7496, "Trader Workstation (live)"},
    {4002, "IB Gateway (paper)"},
    {4001, "IB Gateway (live)"},
}};

// The ports that accept a TCP connection, in the order given. Each connect
// waits at most `timeout` seconds and is closed at once without sending
// anything; any failure (refused, timed out, unresolved) counts as closed.
std::vector<int> open_ports(const std::string& host, const std::vector<int>& ports,
                            double timeout = 0.4);

std::vector<int> known_port_numbers();

// The sentence for the user. `probe_at` maps a standard port to the port
// actually probed (tests point the four names at ports of their own); a
// port missing from it is probed as itself.
std::string explain_connect_failure(const Settings& settings, const std::exception& error,
                                    const std::map<int, int>& probe_at = {});

}  // namespace corvane
