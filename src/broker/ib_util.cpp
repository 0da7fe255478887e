/*
 * Connects a TWS client to the first port that accepts and picks the account's net liquidation
 * value from the account values. connect_any() tries the ports in order, clearing each failed
 * attempt so the same client can try the next, and with several ports gives every try the same six
 * seconds. pick_netliq() prefers the "BASE" value and labels it with a real currency whose value
 * matches.
 */
#include "broker/ib_util.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "common/errors.h"

namespace corvane {

namespace {

double parse_value(const std::string& text) {
  double v = 0.0;
  // Text that does not parse, or parses to infinity or NaN, gives 0.0.
  if (tws::parse_double(text, v) && std::isfinite(v)) return v;
  return 0.0;
}

}  // namespace

double attempt_timeout(size_t port_count, double timeout) {
  // With several ports each try gets 6 seconds, whatever `timeout` is.
  return port_count == 1 ? timeout : 6.0;
}

void connect_any(tws::TwsClient& client, const std::string& host, const std::vector<int>& ports,
                 int64_t client_id, double timeout) {
  if (ports.empty()) throw TransportError("No TWS API port to connect to");
  double per_attempt = attempt_timeout(ports.size(), timeout);
  std::string tried;
  for (size_t k = 0; k < ports.size(); ++k) {
    try {
      client.connect(host, ports[k], client_id, per_attempt);
      return;
    } catch (const std::exception&) {
      try {
        // The failed attempt is cleared so the same client can try the next port.
        client.disconnect();
      } catch (...) {  // a failed attempt may leave nothing to close
      }
      if (ports.size() == 1) throw;
    }
    // A port is added to the message only after its attempt failed, since success returns above.
    tried += (k == 0 ? "" : ", ") + std::to_string(ports[k]);
  }
  throw TransportError("Could not reach Trader Workstation or IB Gateway (tried " + tried +
                       "). Open it, log in, and turn on API access.");
}

NetLiq pick_netliq(const std::vector<tws::AccountValue>& values) {
  std::optional<double> base;
  std::vector<const tws::AccountValue*> real;
  for (const auto& v : values) {
    if (v.key != "NetLiquidation") continue;
    if (v.currency == "BASE") {
      // Only the first "BASE" value counts.
      if (!base) base = parse_value(v.value);
    } else if (!v.currency.empty()) {
      real.push_back(&v);
    }
  }
  if (base) {
    for (const auto* v : real)
      if (std::fabs(parse_value(v->value) - *base) < 0.01) return {*base, v->currency};
    return {*base, "BASE"};
  }
  if (!real.empty()) return {parse_value(real.front()->value), real.front()->currency};
  return {0.0, ""};
}

}  // namespace corvane
