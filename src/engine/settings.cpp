#include "engine/settings.h"

#include <algorithm>

#include "broker/ports.h"
#include "common/errors.h"
#include "common/url.h"

namespace corvane {
namespace {

// SETTINGS_FIELDS names every field of Settings exactly once: a field added
// to the struct and not to the table (or the other way round) stops the
// build on one of these lines.
static_assert(SETTINGS_FIELDS.size() == 12);
[[maybe_unused]] void every_field_has_a_row(const Settings& s) {
  [[maybe_unused]] const auto& [f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12] = s;
}
constexpr bool rows_are_distinct() {
  for (size_t i = 0; i < SETTINGS_FIELDS.size(); ++i) {
    for (size_t j = i + 1; j < SETTINGS_FIELDS.size(); ++j) {
      if (SETTINGS_FIELDS[i].member == SETTINGS_FIELDS[j].member) return false;
      if (SETTINGS_FIELDS[i].name == SETTINGS_FIELDS[j].name) return false;
    }
  }
  return true;
}
static_assert(rows_are_distinct());

}  // namespace

void Settings::validate() const {
  auto url = parse_url(master_url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    throw ValidationError(std::string("Master URL must look like ") + MASTER_URL_EXAMPLE);
  }
  bool local = std::find(LOCAL_HOSTS.begin(), LOCAL_HOSTS.end(), url->host) != LOCAL_HOSTS.end();
  if (url->scheme == "http" && !local && !allow_insecure) {
    throw ValidationError("Use an https:// master URL. Plain http would expose your API key.");
  }
  if (api_key.empty()) throw ValidationError("API key is required");
  // Written as "not inside" so that NaN fails too.
  if (!(multiplier > 0 && multiplier <= 10)) {
    throw ValidationError("Multiplier must be between 0 and 10");
  }
  if (!(max_drawdown_pct > 0 && max_drawdown_pct <= 100)) {
    throw ValidationError("Max drawdown must be between 0 and 100");
  }
}

std::string mask_key(const std::string& key) {
  if (key.empty()) return "";
  if (key.size() <= 4) return "********" + key;
  return "********" + key.substr(key.size() - 4);
}

Json Settings::to_json() const {
  Json j = Json::object();
  for (const auto& f : SETTINGS_FIELDS) {
    std::visit([&](auto field) { j[std::string(f.name)] = this->*field; }, f.member);
  }
  return j;
}

Json Settings::public_view() const {
  Json j = to_json();
  for (const auto& f : SETTINGS_FIELDS) {
    if (f.secret) j[std::string(f.name)] = mask_key(j[std::string(f.name)].get<std::string>());
  }
  return j;
}

void copy_live_fields(const Settings& from, Settings& to) {
  for (const auto& f : SETTINGS_FIELDS) {
    if (f.live) std::visit([&](auto field) { to.*field = from.*field; }, f.member);
  }
}

std::vector<int> Settings::tws_ports() const {
  if (port != 0) return {port};
  for (const auto& entry : PORTS) {
    if (entry.mode == mode) return {entry.ports.begin(), entry.ports.end()};
  }
  // Only a hand-edited config.json gets here. Paper ports are the safe
  // choice: they can never reach a live account by accident.
  return {PORTS[0].ports.begin(), PORTS[0].ports.end()};
}

}  // namespace corvane
