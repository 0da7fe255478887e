#include "server/watch/order_events.h"

#include <cmath>

namespace corvane::server {

namespace {

// Prices and sizes as TWS reports them differ only by rounding noise when
// nothing changed.
constexpr double SAME = 1e-9;

bool differs(double a, double b) { return std::fabs(a - b) > SAME; }

// Whole sizes as JSON integers, as the clients' order log shows them.
Json number(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

// SSHORT and SLONG are institutional variants of selling and buying.
std::string our_action(const std::string& action) {
  if (action == "SSHORT") return "SELL";
  if (action == "SLONG") return "BUY";
  return action;
}

}  // namespace

std::string describe_order(const OrderView& v) {
  std::string text = our_action(v.action) + " " + number(v.quantity).dump() + " " + v.symbol;
  if (v.sec_type != "STK") text += " (" + v.sec_type + ")";
  text += " " + our_order_type(v.order_type);
  if (v.limit_price != 0.0) text += " limit " + number(v.limit_price).dump();
  if (v.stop_price != 0.0) text += " stop " + number(v.stop_price).dump();
  return text;
}

namespace {

// Every field of the order that a client reads, in the event table's order.
Json order_fields(const OrderView& v) {
  Json j = Json::object();
  j["symbol"] = v.symbol;
  j["action"] = our_action(v.action);
  j["order_type"] = our_order_type(v.order_type);
  j["quantity"] = number(v.quantity);
  j["limit_price"] = v.limit_price;
  j["stop_price"] = v.stop_price;
  j["sec_type"] = "STK";
  j["exchange"] = v.exchange.empty() ? "SMART" : v.exchange;
  j["currency"] = v.currency;
  j["tif"] = v.tif.empty() ? "DAY" : v.tif;
  j["outside_rth"] = v.outside_rth;
  j["oca_group"] = v.oca_group;
  j["parent_key"] = v.parent_key ? Json(*v.parent_key) : Json(nullptr);
  return j;
}

Json state_of(const OrderView& v, bool published, bool cancelled) {
  Json s = Json::object();
  s["perm_id"] = v.perm_id;
  s["client_id"] = v.client_id;
  s["order_id"] = v.order_id;
  s["symbol"] = v.symbol;
  s["sec_type"] = v.sec_type;
  s["action"] = v.action;
  s["quantity"] = v.quantity;
  s["limit_price"] = v.limit_price;
  s["stop_price"] = v.stop_price;
  s["status"] = v.status;
  s["filled"] = v.filled;
  s["published"] = published;
  s["cancelled"] = cancelled;
  return s;
}

Decision first_sight(const OrderView& v, const MasterFigures& figures, bool record_only) {
  Decision d;
  const std::string key = order_key(v.perm_id);
  if (v.sec_type != "STK") {
    d.state = state_of(v, false, false);
    d.store_state = true;
    d.note = "Not published: order " + key + " (" + describe_order(v) +
             ") is not a stock; clients copy stocks only.";
    return d;
  }
  if (record_only) {
    d.state = state_of(v, false, false);
    d.store_state = true;
    return d;
  }
  if (is_cancel_status(v.status) || v.status == "Inactive") {
    d.state = state_of(v, false, is_cancel_status(v.status));
    d.store_state = true;
    d.note = "Not published: order " + key + " (" + describe_order(v) + ") had ended (" + v.status +
             ") before it was seen.";
    return d;
  }
  d.event_type = "order_new";
  d.payload = order_fields(v);
  d.payload["master_netliq"] = figures.netliq;
  d.payload["master_currency"] = figures.currency;
  d.state = state_of(v, true, false);
  d.store_state = true;
  return d;
}

}  // namespace

std::string order_key(int64_t perm_id) { return "P" + std::to_string(perm_id); }

std::string our_order_type(const std::string& tws_type) {
  if (tws_type == "STPLMT") return "STP LMT";
  return tws_type;
}

bool is_cancel_status(const std::string& status) {
  return status == "Cancelled" || status == "ApiCancelled";
}

Decision translate_order(const OrderView& v, const Json& previous, const MasterFigures& figures,
                         bool record_only) {
  if (!previous.is_object()) return first_sight(v, figures, record_only);
  Decision d;
  const bool published = previous.value("published", false);
  const bool cancelled = previous.value("cancelled", false);
  const std::string old_status = previous.value("status", std::string());
  if (!published || cancelled) return d;
  if (is_cancel_status(v.status) && v.filled < v.quantity - SAME) {
    d.event_type = "order_cancel";
    d.payload = order_fields(v);
    d.state = state_of(v, true, true);
    d.store_state = true;
    return d;
  }
  const bool changed = differs(v.quantity, previous.value("quantity", 0.0)) ||
                       differs(v.limit_price, previous.value("limit_price", 0.0)) ||
                       differs(v.stop_price, previous.value("stop_price", 0.0));
  // A cancelled order's last report may still carry sizes the manager never
  // meant as a change; only a working or filled order is modified.
  if (changed && !is_cancel_status(v.status)) {
    d.event_type = "order_modify";
    d.payload = order_fields(v);
    d.state = state_of(v, true, false);
    d.store_state = true;
    return d;
  }
  if (v.status != old_status || differs(v.filled, previous.value("filled", 0.0))) {
    // Keep the size and prices that were published: they are what a later
    // report is compared with.
    d.state = previous;
    d.state["status"] = v.status;
    d.state["filled"] = v.filled;
    d.store_state = true;
  }
  return d;
}

}  // namespace corvane::server
