// The watcher's orders: what TWS reports (known orders and today's finished
// ones) compared with what the database remembers, and the events that
// follow from it.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "server/watch/tws_watcher.h"

namespace corvane::server {

namespace {

// TWS leaves prices it has no use for unset; the events carry 0 then.
double price(double v) { return std::isfinite(v) && v != tws::UNSET_DOUBLE ? v : 0.0; }

OrderView view_of(const tws::Contract& c, const tws::Order& o, const std::string& status,
                  double filled) {
  OrderView v;
  v.perm_id = o.perm_id;
  v.client_id = o.client_id;
  v.order_id = o.order_id;
  v.account = o.account;
  v.sec_type = c.sec_type;
  v.symbol = c.symbol;
  v.exchange = c.exchange;
  v.currency = c.currency;
  v.action = o.action;
  v.order_type = o.order_type;
  v.quantity = price(o.total_quantity);
  v.limit_price = price(o.lmt_price);
  v.stop_price = price(o.aux_price);
  v.tif = o.tif;
  v.outside_rth = o.outside_rth;
  v.oca_group = o.oca_group;
  v.status = status;
  v.filled = price(filled);
  return v;
}

}  // namespace

std::vector<TwsWatcher::Report> TwsWatcher::_reports() {
  std::vector<Report> out;
  std::unordered_set<int64_t> seen;
  // An order without an account belongs to the login's only account.
  auto ours = [&](const std::string& account) { return account == account_ || account.empty(); };
  for (const auto& k : client_.known_orders()) {
    // An entry made by orderBound or orderStatus alone waits for its openOrder.
    if (k.order.perm_id == 0 || k.order.action.empty()) continue;
    if (k.order.order_id != 0) perm_by_id_[{k.order.client_id, k.order.order_id}] = k.order.perm_id;
    if (!ours(k.order.account)) continue;
    seen.insert(k.order.perm_id);
    Report r;
    r.view = view_of(k.contract, k.order, k.status, k.filled);
    r.parent_id = k.order.parent_id;
    out.push_back(std::move(r));
  }
  for (const auto& c : client_.completed_orders()) {
    if (c.order.perm_id == 0 || seen.count(c.order.perm_id) > 0 || !ours(c.order.account)) continue;
    Report r;
    r.view = view_of(c.contract, c.order, c.status, c.filled);
    r.view.client_id = -1;
    r.view.order_id = 0;
    r.parent_perm_id = c.parent_perm_id;
    out.push_back(std::move(r));
  }
  // A bracket's parent is published before its children.
  std::stable_partition(out.begin(), out.end(),
                        [](const Report& r) { return r.parent_id == 0 && r.parent_perm_id == 0; });
  return out;
}

std::optional<std::string> TwsWatcher::_parent_key(const Report& r) const {
  if (r.parent_perm_id != 0) return order_key(r.parent_perm_id);
  const tws::KnownOrder* parent = client_.find(r.view.client_id, r.parent_id);
  if (parent != nullptr && parent->order.perm_id != 0) return order_key(parent->order.perm_id);
  auto it = perm_by_id_.find({r.view.client_id, r.parent_id});
  if (it != perm_by_id_.end()) return order_key(it->second);
  return std::nullopt;
}

const Json& TwsWatcher::_state(const std::string& key) {
  auto it = states_.find(key);
  if (it == states_.end()) it = states_.emplace(key, store_.get_order_state(key)).first;
  return it->second;
}

void TwsWatcher::_apply(const Report& r, const MasterFigures& figures, bool record_only) {
  const std::string key = order_key(r.view.perm_id);
  const Json& previous = _state(key);
  OrderView view = r.view;
  bool has_parent = r.parent_id != 0 || r.parent_perm_id != 0;
  if (has_parent && previous.is_null() && !record_only) {
    view.parent_key = _parent_key(r);
    if (!view.parent_key) {
      // TWS reports a bracket parent first; a child that comes alone gets a
      // moment for its parent before it goes out without one.
      auto [since, fresh] = waiting_since_.try_emplace(r.view.perm_id, clock_.monotonic());
      if (clock_.monotonic() - since->second < opts_.parent_grace_seconds) {
        retry_ = true;
        return;
      }
      _say("Order " + key + " names parent order " + std::to_string(r.parent_id) +
           " of API client " + std::to_string(r.view.client_id) +
           ", which was never reported; it is published without its parent.");
    }
    waiting_since_.erase(r.view.perm_id);
  }
  Decision d = translate_order(view, previous, figures, record_only);
  if (!d.note.empty()) _say(d.note);
  if (d.event_type) {
    int64_t seq = store_.add_event_with_state(*d.event_type, key, d.payload, key, d.state);
    states_[key] = d.state;
    _say("Published " + *d.event_type + " " + key + ": " + describe_order(view) + " (event " +
         std::to_string(seq) + ").");
  } else if (d.store_state) {
    store_.set_order_state(key, d.state);
    states_[key] = d.state;
    if (record_only) ++recorded_;
  }
}

bool TwsWatcher::_sync(bool record_only) {
  seen_updates_ = client_.order_updates();
  retry_ = false;
  MasterFigures figures = _figures();
  for (const Report& r : _reports()) {
    try {
      _apply(r, figures, record_only);
    } catch (const std::exception& e) {
      // Later orders may be children of this one: all wait for the retry.
      _say("Could not store order " + order_key(r.view.perm_id) + ": " + e.what() +
           " Trying again.");
      retry_ = true;
      return false;
    }
  }
  return true;
}

}  // namespace corvane::server
