// The TWS API ports tried for each account mode, in order.
#pragma once

#include <array>
#include <string_view>

namespace corvane {

struct ModePorts {
  std::string_view mode;
  std::array<int, 2> ports;
};

// paper: Trader Workstation 7497, then IB Gateway 4002.
// live:  Trader Workstation 7496, then IB Gateway 4001.
inline constexpr std::array<ModePorts, 2> PORTS = {{
    {"paper", {7497, 4002}},
    {"live", {7496, 4001}},
}};

}  // namespace corvane
