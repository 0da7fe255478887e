/*
 * Pins down how Settings behaves: the order in which validate() applies its rules, how
 * public_view() masks the key and orders its fields, which fields copy_live_fields moves, and
 * which TWS ports are tried for each mode and port. Each validation case starts from the defaults
 * plus a key and changes only what it tests, so a wrong verdict points at one rule.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "test_helpers.h"

namespace corvane {
namespace {

// The defaults plus a key are the smallest record that passes, as the first table case confirms.
Settings valid() {
  Settings s;
  s.api_key = "cv_key";
  return s;
}

// The message validate() gives, or "" when the record passes.
std::string verdict(const Settings& s) {
  return testing::error_of<ValidationError>([&] { s.validate(); });
}

constexpr const char* kUrlMsg = "Master URL must look like https://master.example.com";
constexpr const char* kHttpMsg =
    "Use an https:// master URL. Plain http would expose your API key.";
constexpr const char* kKeyMsg = "API key is required";
constexpr const char* kMultMsg = "Multiplier must be between 0 and 10";
constexpr const char* kDdMsg = "Max drawdown must be between 0 and 100";

TEST(SettingsValidate, AppliesTheRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"valid defaults with a key", [](Settings&) {}, ""},
      {"fresh record has no key", [](Settings& s) { s.api_key = ""; }, kKeyMsg},
      {"scheme in capitals", [](Settings& s) { s.master_url = "HTTPS://master.acme.com"; }, ""},
      {"http localhost", [](Settings& s) { s.master_url = "http://localhost"; }, ""},
      {"http localhost port", [](Settings& s) { s.master_url = "http://localhost:8000/"; }, ""},
      {"http 127.0.0.1", [](Settings& s) { s.master_url = "http://127.0.0.1:9000"; }, ""},
      {"http ipv6 loopback", [](Settings& s) { s.master_url = "http://[::1]"; }, ""},
      {"http ipv6 loopback port", [](Settings& s) { s.master_url = "http://[::1]:8000"; }, ""},
      {"http LAN", [](Settings& s) { s.master_url = "http://192.168.1.5:8000"; }, kHttpMsg},
      {"http other name", [](Settings& s) { s.master_url = "http://master.acme.com"; }, kHttpMsg},
      {"http LAN allowed",
       [](Settings& s) {
         // The same LAN address that fails above passes once allow_insecure is set.
         s.master_url = "http://192.168.1.5:8000";
         s.allow_insecure = true;
       },
       ""},
      {"no scheme", [](Settings& s) { s.master_url = "master.acme.com"; }, kUrlMsg},
      {"other scheme", [](Settings& s) { s.master_url = "ftp://master.acme.com"; }, kUrlMsg},
      {"scheme without host", [](Settings& s) { s.master_url = "https://"; }, kUrlMsg},
      {"unbalanced bracket", [](Settings& s) { s.master_url = "http://[::1"; }, kUrlMsg},
      {"empty url", [](Settings& s) { s.master_url = ""; }, kUrlMsg},
      {"multiplier 10", [](Settings& s) { s.multiplier = 10; }, ""},
      {"multiplier 0", [](Settings& s) { s.multiplier = 0; }, kMultMsg},
      {"multiplier 10.5", [](Settings& s) { s.multiplier = 10.5; }, kMultMsg},
      {"multiplier NaN", [](Settings& s) { s.multiplier = std::nan(""); }, kMultMsg},
      {"drawdown 100", [](Settings& s) { s.max_drawdown_pct = 100; }, ""},
      {"drawdown 0", [](Settings& s) { s.max_drawdown_pct = 0; }, kDdMsg},
      {"drawdown 101", [](Settings& s) { s.max_drawdown_pct = 101; }, kDdMsg},
      {"first fault wins",
       [](Settings& s) {
         // Both the key and the multiplier are wrong; getting the key message shows the key is
         // checked before the multiplier.
         s.api_key = "";
         s.multiplier = 20;
       },
       kKeyMsg},
      {"url before everything",
       [](Settings& s) {
         // A bad URL wins over a missing key, so the URL rule is applied first.
         s.master_url = "nope";
         s.api_key = "";
       },
       kUrlMsg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one case's changes out of the next.
    Settings s = valid();
    c.change(s);
    EXPECT_EQ(verdict(s), c.expected);
  }
}

TEST(SettingsValidate, DefaultsFailOnlyForTheMissingKey) {
  EXPECT_EQ(verdict(Settings{}), kKeyMsg);
  EXPECT_EQ(Settings{}.master_url.rfind("https://", 0), 0u);
}

// The mask is eight asterisks followed by the last four characters, or by the whole key when it
// has four or fewer; for example "cv_123456789" becomes "********6789". An empty key stays empty
// rather than becoming bare asterisks.
TEST(SettingsPublic, MasksTheKeyAndKeepsFieldOrder) {
  Settings s = valid();
  s.api_key = "abc";
  EXPECT_EQ(s.public_view()["api_key"], "********abc");
  s.api_key = "cv_123456789";
  EXPECT_EQ(s.public_view()["api_key"], "********6789");
  s.api_key = "abcd";
  EXPECT_EQ(s.public_view()["api_key"], "********abcd");
  s.api_key = "";
  EXPECT_EQ(s.public_view()["api_key"], "");

  std::vector<std::string> keys;
  Json view = s.public_view();
  // The check relies on items() yielding keys in the order the view holds them, which fixes the
  // public field order.
  for (auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "master_url", "api_key", "mode", "host", "port", "account", "multiplier",
                      "long_only", "max_drawdown_pct", "allow_insecure", "sidebar", "zoom"}));
}

TEST(SettingsFields, OnlyTheSizingAndRiskFieldsAreLive) {
  EXPECT_EQ(std::vector<std::string_view>(LIVE_FIELDS.begin(), LIVE_FIELDS.end()),
            (std::vector<std::string_view>{"multiplier", "long_only", "max_drawdown_pct"}));
}

// Every field of from is given a non-default value, and the loop checks this, so a field copied by
// mistake shows up as a mismatch: the live fields must equal the source and all others the
// defaults.
TEST(SettingsFields, CopyLiveFieldsLeavesEveryOtherFieldAlone) {
  Settings from;
  from.master_url = "https://other.example.com";
  from.api_key = "cv_other";
  from.mode = "live";
  from.host = "10.0.0.2";
  from.port = 4001;
  from.account = "U7";
  from.multiplier = 2.5;
  from.long_only = true;
  from.max_drawdown_pct = 3.0;
  from.allow_insecure = true;
  from.sidebar = "closed";
  from.zoom = 1.5;
  Settings to;
  copy_live_fields(from, to);

  Json got = to.to_json(), source = from.to_json(), defaults = Settings{}.to_json();
  for (const auto& [key, value] : got.items()) {
    SCOPED_TRACE(key);
    bool live = std::find(LIVE_FIELDS.begin(), LIVE_FIELDS.end(), key) != LIVE_FIELDS.end();
    EXPECT_EQ(value, live ? source[key] : defaults[key]);
    // Every field was given a value of its own above.
    EXPECT_NE(source[key], defaults[key]);
  }
}

// With port 0 the default mode tries 7497 then 4002 and live mode 7496 then 4001; a non-zero port
// replaces either list with that single port.
TEST(SettingsTwsPorts, UsesTheSetPortOrTheModesDefaults) {
  Settings s;
  EXPECT_EQ(s.tws_ports(), (std::vector<int>{7497, 4002}));
  s.mode = "live";
  EXPECT_EQ(s.tws_ports(), (std::vector<int>{7496, 4001}));
  s.port = 7497;
  EXPECT_EQ(s.tws_ports(), (std::vector<int>{7497}));
  // A hand-edited mode never picks live ports.
  s.port = 0;
  // The mode match is case-sensitive, so "LIVE" gets the default mode's ports.
  s.mode = "LIVE";
  EXPECT_EQ(s.tws_ports(), (std::vector<int>{7497, 4002}));
}

}  // namespace
}  // namespace corvane
