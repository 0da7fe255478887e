// The user's settings record: where the master is, which TWS to use, and
// the client's own sizing and risk choices.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace corvane {

// The maker's master server, the default master URL.
inline constexpr const char* MANAGER_URL = "https://master.corvane.app";
// The sample shown when a master URL does not parse.
inline constexpr const char* MASTER_URL_EXAMPLE = "https://master.example.com";

// Settings a running engine takes at once.
inline constexpr std::array<std::string_view, 3> LIVE_FIELDS = {"multiplier", "long_only",
                                                                "max_drawdown_pct"};
// Hosts for which a plain http master URL is always accepted.
inline constexpr std::array<std::string_view, 3> LOCAL_HOSTS = {"::1", "localhost", "127.0.0.1"};

struct Settings {
  std::string master_url = MANAGER_URL;
  std::string api_key;
  std::string mode = "paper";
  std::string host = "127.0.0.1";
  int port = 0;
  std::string account;
  double multiplier = 1.0;
  bool long_only = false;
  double max_drawdown_pct = 10.0;
  bool allow_insecure = false;
  std::string sidebar;
  double zoom = 1.0;

  // Throws ValidationError with the message of the first broken rule.
  void validate() const;
  // The twelve fields in order with the key masked: the only form of the
  // settings that leaves the process towards the control page.
  [[nodiscard]] Json public_view() const;
  // All twelve fields in order, key in full (for config.json).
  [[nodiscard]] Json to_json() const;
  // The ports to try: the one set, or the mode's defaults in order.
  [[nodiscard]] std::vector<int> tws_ports() const;
};

// "********" followed by the last four characters (the whole key when it is
// four characters or fewer); "" for an empty key.
std::string mask_key(const std::string& key);

}  // namespace corvane
