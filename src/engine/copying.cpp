// Order copying: replays the master's new, modified and cancelled orders in
// the client's account. Every placement carries the reference "CV{seq}", so
// an event that is handled again (after a lost connection or a restart) is
// recognised at the broker and never placed twice.
#include <cmath>
#include <stdexcept>

#include "common/errors.h"
#include "engine/engine.h"
#include "engine/sizing.h"

namespace corvane {
namespace {

Json string_or_null(const OrderEvent& e, const char* key) {
  const Json* v = e.get(key);
  return (v != nullptr && v->is_string()) ? *v : Json(nullptr);
}

Json number_or_null(const OrderEvent& e, const char* key) {
  const Json* v = e.get(key);
  return (v != nullptr && v->is_number()) ? *v : Json(nullptr);
}

}  // namespace

OrderEvent Engine::_known(const OrderEvent& event, const MappingEntry& entry) const {
  Json j = event.json().is_object() ? event.json() : Json::object();
  j["action"] = entry.action;
  j["symbol"] = entry.symbol.empty() ? Json(event.str("symbol")) : Json(entry.symbol);
  j["order_type"] = event.str("order_type");
  return OrderEvent(std::move(j));
}

void Engine::_order_log(const OrderEvent& event, const std::string& result,
                        std::optional<int64_t> qty, const std::string& reason) {
  std::string text = result + " " + event.str("action") + " " + event.str("symbol");
  if (!reason.empty()) text += ": " + reason;
  double limit = event.num("limit_price");
  double stop = event.num("stop_price");
  Json detail = Json::object();
  detail["result"] = result;
  detail["action"] = string_or_null(event, "action");
  detail["symbol"] = string_or_null(event, "symbol");
  detail["master_qty"] = number_or_null(event, "quantity");
  detail["qty"] = qty ? Json(*qty) : Json(nullptr);
  detail["order_type"] = string_or_null(event, "order_type");
  detail["price"] = limit != 0.0 ? limit : (stop != 0.0 ? stop : 0.0);
  detail["reason"] = reason;
  _log("order", text, std::move(detail));
}

void Engine::_skip(const OrderEvent& event, const std::string& reason) {
  {
    std::scoped_lock lock(_lock);
    counts.skipped += 1;
  }
  _order_log(event, "skipped", std::nullopt, reason);
  if (reason != "paused by your manager") {
    _issue("skipped",
           "Skipped " + event.str("action") + " " + event.str("symbol") + ": " + reason);
  }
}

OrderId Engine::_place(const OrderEvent& event, int64_t qty, const std::string& ref,
                       std::optional<OrderId> parent) {
  for (int attempt = 1;; ++attempt) {
    try {
      return ex->place(event, qty, ref, parent);
    } catch (const std::exception& e) {
      if (!ex->is_connected()) throw ConnectionLost(e.what());
      if (attempt >= 2) throw;
      ex->sleep(1);
    }
  }
}

void Engine::_on_new(const OrderEvent& event) {
  {
    std::scoped_lock lock(_lock);
    counts.received += 1;
  }
  const Json* sec = event.get("sec_type");
  if (sec != nullptr && !(sec->is_string() && sec->get<std::string>() == "STK")) {
    return _skip(event, "only stocks are copied");
  }
  std::string order_type = event.require_str("order_type");
  if (!is_supported_type(order_type)) {
    return _skip(event, order_type + " orders are not supported");
  }

  std::string ref = "CV" + std::to_string(event.seq());
  if (ex->has_ref(ref)) {
    _log("info", ref + " was already placed, not repeating");
    return;
  }

  int64_t qty = 0;
  double exact = 0.0;
  std::optional<OrderId> parent;
  std::string parent_key = event.str("parent_key");
  double master_qty = event.require_num("quantity");

  if (!parent_key.empty()) {
    MappingEntry* entry = p.mapping.find(parent_key);
    if (entry == nullptr) return _skip(event, "its parent order was not copied");
    if (!ex->is_filled(entry->oid)) parent = entry->oid;
    qty = whole_shares(static_cast<double>(entry->qty) * master_qty / entry->master_qty);
    exact = static_cast<double>(qty);
  } else {
    NetLiq mine = ex->netliq();
    double master_netliq = event.num("master_netliq");
    std::string master_currency = event.str("master_currency");
    if (!(mine.value > 0) || !(master_netliq > 0)) {
      return _skip(event, "account values not available yet");
    }
    if (!master_currency.empty() && !mine.currency.empty() && master_currency != mine.currency) {
      return _skip(event,
                   "master is in " + master_currency + ", this account is in " + mine.currency);
    }
    double client_mult;
    bool long_only;
    {
      std::scoped_lock lock(_lock);
      client_mult = cfg.multiplier;
      long_only = cfg.long_only;
    }
    double mult = client_mult * control.multiplier;
    qty = calc_quantity(master_qty, mine.value, master_netliq, mult);
    exact = master_qty * mine.value / master_netliq * client_mult * control.multiplier;

    std::string action = event.str("action");
    if (long_only && action == "SELL") {
      Positions pos = ex->positions();
      auto it = pos.find(event.str("symbol"));
      double held = it == pos.end() ? 0.0 : it->second;
      if (!(held > 0)) return _skip(event, "long only mode: would open a short");
      qty = std::min(qty, whole_shares(std::floor(held)));
    }

    if (control.max_shares != 0 && qty > control.max_shares) {
      std::string was = std::to_string(qty);
      std::string cap = std::to_string(control.max_shares);
      _log("info", "Size capped at " + cap + " shares by your manager (was " + was + ")");
      _issue("capped", action + " " + event.str("symbol") + " capped at " + cap +
                           " shares (was " + was + ")");
      qty = control.max_shares;
    }
  }

  if (qty < 1) {
    return _skip(event, "too small for this account (" + format_fixed(exact, 2) + " shares)");
  }

  // Fields placement and the mapping need; a missing one fails the pass
  // before anything reaches the broker.
  std::string order_key = event.require_str("order_key");
  std::string action = event.require_str("action");
  std::string symbol = event.require_str("symbol");

  OrderId oid;
  try {
    oid = _place(event, qty, ref, parent);
  } catch (const ConnectionLost&) {
    throw;
  } catch (const std::exception& e) {
    {
      std::scoped_lock lock(_lock);
      counts.failed += 1;
    }
    _order_log(event, "failed", qty, e.what());
    _issue("failed", "Could not place " + action + " " + symbol + ": " + e.what());
    return;
  }

  p.mapping.put(order_key, MappingEntry{oid, ref, master_qty, qty, action, symbol});
  p.mapping.trim(MAX_MAPPING);
  {
    std::scoped_lock lock(_lock);
    counts.placed += 1;
  }
  _order_log(event, "placed", qty);
}

void Engine::_on_modify(const OrderEvent& event) {
  MappingEntry* entry = p.mapping.find(event.require_str("order_key"));
  if (entry == nullptr) return;
  double master_qty = event.require_num("quantity");
  // Both prices must be present; null or 0 leaves the broker's price alone.
  for (const char* key : {"limit_price", "stop_price"}) {
    if (event.get(key) == nullptr) throw std::runtime_error(std::string("event lacks ") + key);
  }
  double limit = event.num("limit_price");
  double stop = event.num("stop_price");
  int64_t qty = whole_shares(static_cast<double>(entry->qty) * master_qty / entry->master_qty);
  OrderEvent known = _known(event, *entry);
  if (qty < 1) {
    ex->cancel(entry->oid);
    _order_log(known, "cancelled", std::nullopt, "modified below 1 share");
    return;
  }
  if (ex->modify(entry->oid, qty, limit, stop)) {
    entry->master_qty = master_qty;
    entry->qty = qty;
    _order_log(known, "modified", qty);
  }
}

void Engine::_on_cancel(const OrderEvent& event) {
  MappingEntry* entry = p.mapping.find(event.require_str("order_key"));
  if (entry == nullptr) return;
  if (ex->cancel(entry->oid)) _order_log(_known(event, *entry), "cancelled", entry->qty);
}

}  // namespace corvane
