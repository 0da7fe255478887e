// Order copying: replays the master's new, modified and cancelled orders in
// the client's account. Every placement carries the reference "CV{seq}", so
// an event that is handled again (after a lost connection or a restart) is
// recognised at the broker and never placed twice.
#include <cmath>
#include <optional>
#include <stdexcept>

#include "common/errors.h"
#include "engine/decide.h"
#include "engine/engine.h"
#include "engine/sizing.h"

namespace corvane {
namespace {

// Anything but a string becomes null, so each field of the order log's detail has one JSON type or
// null.
Json string_or_null(const OrderEvent& e, const char* key) {
  const Json* v = e.get(key);
  return (v != nullptr && v->is_string()) ? *v : Json(nullptr);
}

Json number_or_null(const OrderEvent& e, const char* key) {
  const Json* v = e.get(key);
  return (v != nullptr && v->is_number()) ? *v : Json(nullptr);
}

}  // namespace

// Builds the logged form of a change or cancellation from the mapping entry's action and the
// symbol that was placed. The entry's symbol is used when it is not empty, otherwise the event's
// own. An event that is not an object starts from an empty object.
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
  // The limit price wins, then the stop price. A stop order with limit 0 and stop 505 logs 505.
  detail["price"] = limit != 0.0 ? limit : (stop != 0.0 ? stop : 0.0);
  detail["reason"] = reason;
  // From the master's event time to now, in whole milliseconds. Both
  // machines keep NTP time; clocks a little out of step show 0, not less.
  const Json* ts = event.get("ts");
  if (ts != nullptr && ts->is_number()) {
    double ms = (clock_.now() - ts->get<double>()) * 1000.0;
    // With ts 100.0 and now 100.25 this gives 250. A now of 99.9 gives a negative value, which is
    // logged as 0, and NaN is logged as 0 too.
    detail["delay_ms"] = std::isfinite(ms) && ms > 0 ? whole_part(std::round(ms)) : int64_t{0};
  } else {
    detail["delay_ms"] = nullptr;
  }
  _log("order", text, std::move(detail));
}

void Engine::_skip(const OrderEvent& event, const std::string& reason) {
  {
    MutexLock lock(_lock);
    counts.skipped += 1;
  }
  _order_log(event, "skipped", std::nullopt, reason);
  // A pause by the manager is logged but not queued as an issue. Every other skip reason is
  // queued.
  if (reason != "paused by your manager") {
    _issue("skipped", "Skipped " + event.str("action") + " " + event.str("symbol") + ": " + reason);
  }
}

void Engine::_reject(const OrderEvent& event, const std::string& what, const std::string& reason) {
  {
    MutexLock lock(_lock);
    counts.failed += 1;
  }
  _order_log(event, "failed", std::nullopt, reason);
  _issue("failed", "Could not " + what + " " + event.str("action") + " " + event.str("symbol") +
                       ": " + reason);
}

// Places at most twice, one second apart. When the link is gone, the error becomes ConnectionLost
// and _lost_in_placement is set, so the failure is not counted and the run loop reconnects.
OrderId Engine::_place(const OrderRequest& order) {
  for (int attempt = 1;; ++attempt) {
    try {
      return ex->place(order);
    } catch (const std::exception& e) {
      if (!ex->is_connected()) {
        _lost_in_placement = true;
        throw ConnectionLost(e.what());
      }
      if (attempt >= 2) throw;
      ex->sleep(1);
    }
  }
}

void Engine::_on_new(const OrderEvent& event) {
  {
    MutexLock lock(_lock);
    counts.received += 1;
  }
  AccountFigures figures;
  // Tells decide_new whether a placement with this event's reference already exists at the broker.
  // A repeated event then gives AlreadyPlaced.
  figures.ref_known = ex->has_ref(order_ref(event.seq()));
  figures.netliq = ex->netliq();
  figures.positions = ex->positions();
  std::optional<MappingEntry> parent;
  {
    MutexLock lock(_lock);
    if (const MappingEntry* found = p.mapping.find(event.str("parent_key"))) parent = *found;
  }
  // A parent's fate is looked up only when the event's parent_key is in the mapping.
  if (parent) figures.parent_fate = ex->fate(parent->oid, parent->ref);
  Decision decision;
  {
    // Deciding is quick and calls nothing outside: it reads the settings,
    // the manager's controls and the mapping where they are.
    MutexLock lock(_lock);
    decision = decide_new(event, figures, cfg, control, p.mapping);
  }

  if (const auto* skip = std::get_if<Skip>(&decision)) return _skip(event, skip->reason);
  if (const auto* bad = std::get_if<Reject>(&decision)) return _reject(event, "place", bad->reason);
  if (const auto* done = std::get_if<AlreadyPlaced>(&decision)) {
    _log("info", done->ref + " was already placed, not repeating");
    return;
  }
  Place& place = std::get<Place>(decision);
  const OrderRequest& order = place.order;
  if (place.cap) {
    std::string was = std::to_string(place.cap->was);
    std::string cap = std::to_string(place.cap->cap);
    _log("info", "Size capped at " + cap + " shares by your manager (was " + was + ")");
    _issue("capped",
           order.action + " " + order.symbol + " capped at " + cap + " shares (was " + was + ")");
  }

  OrderId oid;
  try {
    oid = _place(order);
  } catch (const ConnectionLost&) {
    throw;
  } catch (const std::exception& e) {
    {
      MutexLock lock(_lock);
      counts.failed += 1;
    }
    _order_log(event, "failed", order.quantity, e.what());
    _issue("failed", "Could not place " + order.action + " " + order.symbol + ": " + e.what());
    return;
  }

  {
    MutexLock lock(_lock);
    p.mapping.put(place.order_key, MappingEntry{oid, order.ref, place.master_qty, order.quantity,
                                                order.action, order.symbol});
    // Trimming bounds the mapping at MAX_MAPPING. A change or cancellation for a trimmed key is
    // later ignored as unmapped.
    p.mapping.trim(MAX_MAPPING);
    counts.placed += 1;
  }
  // The key is held until the broker's fate for it leaves Pending. _confirm_placed and
  // _check_unconfirmed read this list.
  _unconfirmed.push_back(place.order_key);
  _order_log(event, "placed", order.quantity);
}

void Engine::_on_modify(const OrderEvent& event) {
  std::string key = event.str("order_key");
  if (key.empty())
    return _reject(event, "change", "the master sent the change without an order key");
  std::optional<MappingEntry> entry = _mapped(key);
  // A key that was never copied, or was trimmed, is ignored without a log entry.
  if (!entry) return;
  OrderEvent known = _known(event, *entry);
  if (std::string bad = check_modify(event); !bad.empty()) return _reject(known, "change", bad);
  double master_qty = event.num("quantity");
  double limit = event.num("limit_price");
  double stop = event.num("stop_price");
  // Scales the copy by the master's change. For a copy of 10 made from a master 100 and a master
  // now at 150, the new size is whole_shares(10 * 150 / 100) = 15.
  int64_t qty = whole_shares(static_cast<double>(entry->qty) * master_qty / entry->master_qty);
  if (qty < 1) {
    // A copy that would drop below one share is cancelled. Its mapping entry is kept.
    ex->cancel(entry->oid);
    _order_log(known, "cancelled", std::nullopt, "modified below 1 share");
    return;
  }
  // The stored quantities change only when modify reports success, so the next change scales from
  // the pair the broker holds.
  if (ex->modify(entry->oid, qty, limit, stop)) {
    {
      MutexLock lock(_lock);
      if (MappingEntry* stored = p.mapping.find(key)) {
        stored->master_qty = master_qty;
        stored->qty = qty;
      }
    }
    _order_log(known, "modified", qty);
  }
}

void Engine::_on_cancel(const OrderEvent& event) {
  std::string key = event.str("order_key");
  if (key.empty()) {
    return _reject(event, "cancel", "the master sent the cancellation without an order key");
  }
  std::optional<MappingEntry> entry = _mapped(key);
  if (!entry) return;
  // Logged only when the broker accepts the cancellation.
  if (ex->cancel(entry->oid)) _order_log(_known(event, *entry), "cancelled", entry->qty);
}

std::optional<MappingEntry> Engine::_mapped(const std::string& key) const {
  MutexLock lock(_lock);
  const MappingEntry* entry = p.mapping.find(key);
  return entry != nullptr ? std::optional<MappingEntry>(*entry) : std::nullopt;
}

// Does nothing while disconnected. Drops keys no longer mapped and keys whose fate is known and
// not Pending.
void Engine::_confirm_placed() {
  if (_unconfirmed.empty() || !ex->is_connected()) return;
  std::erase_if(_unconfirmed, [this](const std::string& key) {
    std::optional<MappingEntry> entry = _mapped(key);
    if (!entry) return true;
    OrderFate fate = ex->fate(entry->oid, entry->ref);
    return fate != OrderFate::Pending && fate != OrderFate::Unknown;
  });
}

void Engine::_check_unconfirmed() {
  if (_unconfirmed.empty()) return;
  std::vector<std::string> keys;
  // The swap empties the list, so only keys still Pending go back in. Known fates are dropped, and
  // Unknown is taken as never received.
  keys.swap(_unconfirmed);
  bool changed = false;
  for (const std::string& key : keys) {
    std::optional<MappingEntry> entry = _mapped(key);
    if (!entry) continue;
    OrderFate fate = ex->fate(entry->oid, entry->ref);
    if (fate == OrderFate::Pending) {
      _unconfirmed.push_back(key);
      continue;
    }
    if (fate != OrderFate::Unknown) continue;
    // Sent in the instant the link dropped, and never received: the copy
    // does not exist, so it must not go on looking placed.
    MappingEntry lost = *entry;
    Json j = Json::object();
    j["order_key"] = key;
    j["action"] = lost.action;
    j["symbol"] = lost.symbol;
    // The master's quantity, so the log's master_qty matches the original event.
    j["quantity"] = lost.master_qty;
    OrderEvent event(std::move(j));
    std::string reason =
        "TWS never received " + lost.ref + "; the connection was lost as it was sent";
    {
      MutexLock lock(_lock);
      // Undoes the placed count from _on_new, moving the order to failed, and forgets its mapping.
      counts.placed -= 1;
      counts.failed += 1;
      p.mapping.erase(key);
    }
    _order_log(event, "failed", lost.qty, reason);
    _issue("failed", "Could not place " + lost.action + " " + lost.symbol + ": " + reason);
    changed = true;
  }
  // Saved once after all keys, and only when a mapping entry was erased.
  if (changed) _save();
}

}  // namespace corvane
