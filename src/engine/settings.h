// The user's settings record: where the master is, which TWS to use, and
// the client's own sizing and risk choices.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"

namespace corvane {

// The maker's master server, the default master URL.
inline constexpr const char* MANAGER_URL = "https://master.corvane.app";
// The sample shown when a master URL does not parse.
inline constexpr const char* MASTER_URL_EXAMPLE = "https://master.example.com";

// Hosts for which a plain http master URL is always accepted.
inline constexpr std::array<std::string_view, 3> LOCAL_HOSTS = {"::1", "localhost", "127.0.0.1"};

// Every field is listed once more in SETTINGS_FIELDS below, which gives it
// its key and says how it is read, written and shown.
struct Settings {
  std::string master_url = MANAGER_URL;  // the master's address
  std::string api_key;                   // the client's key at the master
  std::string mode = "paper";            // "paper" or "live": which TWS ports to try
  std::string host = "127.0.0.1";        // where TWS or IB Gateway runs
  int port = 0;                          // 0: the mode's standard ports
  std::string account;                   // the account to trade; "": the only one
  double multiplier = 1.0;               // the client's own sizing factor
  bool long_only = false;                // copy buys only, never go short
  double max_drawdown_pct = 10.0;        // the day's loss limit in percent
  bool allow_insecure = false;           // accept a plain http master off this machine
  std::string sidebar;                   // the page's layout, kept for it
  double zoom = 1.0;                     // the window's zoom, kept for it

  // Throws ValidationError with the message of the first broken rule.
  void validate() const;
  // Every field in order with the key masked: the only form of the
  // settings that leaves the process towards the control page.
  [[nodiscard]] Json public_view() const;
  // Every field in order, key in full (for config.json).
  [[nodiscard]] Json to_json() const;
  // The ports to try: the one set, or the mode's defaults in order.
  [[nodiscard]] std::vector<int> tws_ports() const;
};

// Where a field lives in Settings; its type is the type of its value.
using SettingsMember =
    std::variant<std::string Settings::*, int Settings::*, double Settings::*, bool Settings::*>;

struct SettingsField {
  std::string_view name;   // the key in config.json, the page's form and the snapshot
  std::string_view label;  // how a message names it
  SettingsMember member;
  bool live = false;    // a running engine takes a new value at once
  bool secret = false;  // masked in the public form
};

// The fields of Settings in declared order, which is the order of
// config.json and of the public form. Defaults are those of the struct.
inline constexpr std::array<SettingsField, 12> SETTINGS_FIELDS = {{
    {"master_url", "Master URL", &Settings::master_url},
    {"api_key", "API key", &Settings::api_key, false, true},
    {"mode", "Mode", &Settings::mode},
    {"host", "Host", &Settings::host},
    {"port", "Port", &Settings::port},
    {"account", "Account", &Settings::account},
    {"multiplier", "Multiplier", &Settings::multiplier, true},
    {"long_only", "Long only", &Settings::long_only, true},
    {"max_drawdown_pct", "Max drawdown", &Settings::max_drawdown_pct, true},
    {"allow_insecure", "Allow insecure", &Settings::allow_insecure},
    {"sidebar", "Sidebar", &Settings::sidebar},
    {"zoom", "Zoom", &Settings::zoom},
}};

// The names of the fields a running engine takes at once, in table order.
inline constexpr auto LIVE_FIELDS = [] {
  constexpr size_t count = [] {
    size_t n = 0;
    for (const auto& f : SETTINGS_FIELDS) n += f.live ? 1 : 0;
    return n;
  }();
  std::array<std::string_view, count> names{};
  size_t i = 0;
  for (const auto& f : SETTINGS_FIELDS) {
    if (f.live) names[i++] = f.name;
  }
  return names;
}();

// Copies the live fields of `from` into `to` and leaves the others.
void copy_live_fields(const Settings& from, Settings& to);

// "********" followed by the last four characters (the whole key when it is
// four characters or fewer); "" for an empty key.
std::string mask_key(const std::string& key);

}  // namespace corvane
