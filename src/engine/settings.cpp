#include "engine/settings.h"

#include <algorithm>

#include "broker/ports.h"
#include "common/errors.h"
#include "common/url.h"

namespace corvane {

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
  j["master_url"] = master_url;
  j["api_key"] = api_key;
  j["mode"] = mode;
  j["host"] = host;
  j["port"] = port;
  j["account"] = account;
  j["multiplier"] = multiplier;
  j["long_only"] = long_only;
  j["max_drawdown_pct"] = max_drawdown_pct;
  j["allow_insecure"] = allow_insecure;
  j["sidebar"] = sidebar;
  j["zoom"] = zoom;
  return j;
}

Json Settings::public_view() const {
  Json j = to_json();
  j["api_key"] = mask_key(api_key);
  return j;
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
