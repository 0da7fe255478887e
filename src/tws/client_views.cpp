// How incoming messages change TwsClient's views.
#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "tws/client.h"

namespace corvane::tws {

namespace {

constexpr size_t MAX_NOTICES = 50;

// Errors after which TWS will not work the order: it was refused outright or
// cancelled. Warnings (399, 404, 2109, ...) leave the order working.
bool kills_order(int64_t code, const std::string& status) {
  switch (code) {
    case 103:  // duplicate order id
    case 200:  // no security definition
    case 201:  // rejected
    case 202:  // cancelled
    case 203:  // security not allowed for this account
    case 434:  // zero size
    case 10268:
    case 10269:
    case 10270:  // deprecated attributes set
      return true;
    case 110:  // price off the tick: fatal only for an order not yet accepted
      return status == "PendingSubmit" || status == "ApiPending";
    default:
      return false;
  }
}

}  // namespace

void TwsClient::handle_payload(std::string_view payload) { _dispatch(parse_message(payload)); }

void TwsClient::_dispatch(Message&& m) {
  std::visit(
      [this](auto&& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, NextValidIdMsg>) {
          next_id_ = std::max(next_id_, msg.order_id);
          got_next_id_ = true;
        } else if constexpr (std::is_same_v<T, ManagedAccountsMsg>) {
          accounts_ = std::move(msg.accounts);
          got_accounts_ = true;
        } else if constexpr (std::is_same_v<T, ErrorMsg>) {
          _on_error(msg);
        } else if constexpr (std::is_same_v<T, OrderStatusMsg>) {
          _on_status(msg);
        } else if constexpr (std::is_same_v<T, OpenOrderMsg>) {
          _on_open_order(std::forward<decltype(msg)>(msg));
        } else if constexpr (std::is_same_v<T, CompletedOrderMsg>) {
          _on_completed_order(msg);
        } else if constexpr (std::is_same_v<T, OrderBoundMsg>) {
          _on_order_bound(msg);
        } else if constexpr (std::is_same_v<T, AccountValueMsg>) {
          _on_account_value(std::forward<decltype(msg)>(msg));
        } else if constexpr (std::is_same_v<T, PositionMsg>) {
          _on_position(std::forward<decltype(msg)>(msg));
        } else if constexpr (std::is_same_v<T, EndMsg>) {
          if (msg.id == in::OPEN_ORDER_END) ++open_order_ends_;
          if (msg.id == in::POSITION_END) ++position_ends_;
          if (msg.id == in::COMPLETED_ORDERS_END) ++completed_ends_;
          if (msg.id == in::ACCT_DOWNLOAD_END) ++account_ends_;
        }
      },
      std::move(m));
}

void TwsClient::_on_error(const ErrorMsg& e) {
  notices_.push_back(e);
  ++notices_received_;
  if (notices_.size() > MAX_NOTICES) notices_.pop_front();
  switch (e.code) {
    case 1100:
    case 2110:
      link_up_ = false;
      return;
    case 1101:
    case 1102:
      // TWS is back in touch with IB; what it streamed may have gaps, so
      // everything is asked for again.
      link_up_ = true;
      resync_pending_ = true;
      return;
    default:
      break;
  }
  if (e.id <= 0) return;
  auto it = by_id_.find({client_id_, e.id});
  if (it == by_id_.end()) return;
  KnownOrder& k = orders_[it->second];
  k.last_error = std::to_string(e.code) + ": " + e.message;
  if (!k.finished && kills_order(e.code, k.status)) {
    k.status = "Cancelled";
    k.finished = true;
  }
}

void TwsClient::_on_status(const OrderStatusMsg& s) {
  if (s.order_id == 0 && s.perm_id == 0) return;
  ++order_updates_;
  KnownOrder& k = orders_[_slot(s.client_id, s.order_id, s.perm_id)];
  if (k.order.client_id == 0) k.order.client_id = s.client_id;
  k.status = s.status;
  if (s.filled != UNSET_DOUBLE) k.filled = s.filled;
  k.finished = is_done_status(s.status);
  _note_id(s.client_id, s.order_id);
}

void TwsClient::_on_open_order(OpenOrderMsg&& m) {
  ++order_updates_;
  size_t index = _slot(m.order.client_id, m.order.order_id, m.order.perm_id);
  KnownOrder& k = orders_[index];
  std::string ref = std::move(m.order.order_ref);
  k.contract = std::move(m.contract);
  k.order = std::move(m.order);
  k.order.order_ref.clear();
  _set_ref(index, ref);
  if (!m.status.empty()) {
    k.status = std::move(m.status);
    k.finished = is_done_status(k.status);
  }
  _note_id(k.order.client_id, k.order.order_id);
}

void TwsClient::_on_completed_order(const CompletedOrderMsg& m) {
  ++order_updates_;
  if (m.order.perm_id != 0) {
    auto [at, fresh] = completed_by_perm_.try_emplace(m.order.perm_id, completed_.size());
    if (fresh) {
      completed_.push_back(m);
    } else {
      completed_[at->second] = m;
    }
  }
  const std::string& ref = m.order.order_ref;
  if (!ref.empty()) {
    auto [it, fresh] = completed_refs_.try_emplace(ref, m.status);
    if (!fresh && m.status == "Filled") it->second = m.status;
  }
  // An order we know as working that TWS now lists as finished (cancelled
  // for another client by a global cancel, say) takes its final status.
  if (m.order.perm_id == 0 || !is_done_status(m.status)) return;
  auto p = by_perm_.find(m.order.perm_id);
  if (p == by_perm_.end()) return;
  KnownOrder& k = orders_[p->second];
  if (k.finished) return;
  k.status = m.status;
  k.finished = true;
}

void TwsClient::_on_order_bound(const OrderBoundMsg& b) {
  if (b.perm_id == 0) return;
  ++order_updates_;
  size_t index = _slot(b.client_id, b.order_id, b.perm_id);
  KnownOrder& k = orders_[index];
  k.order.client_id = b.client_id;
  k.order.order_id = b.order_id;
  if (b.order_id != 0) by_id_[{b.client_id, b.order_id}] = index;
  _note_id(b.client_id, b.order_id);
}

void TwsClient::_on_position(PositionMsg&& p) {
  auto key = std::make_tuple(p.account, p.contract.con_id, p.contract.symbol);
  Position pos{std::move(p.account), std::move(p.contract), p.position, p.avg_cost};
  positions_[key] = {++position_seq_, std::move(pos)};
}

void TwsClient::_on_account_value(AccountValueMsg&& v) {
  auto& list = values_[v.account];
  for (auto& existing : list) {
    if (existing.key == v.key && existing.currency == v.currency) {
      existing.value = std::move(v.value);
      return;
    }
  }
  list.push_back({std::move(v.key), std::move(v.value), std::move(v.currency)});
}

void TwsClient::_resync() {
  resync_pending_ = false;
  try {
    if (!subscribed_account_.empty()) _send(encode_req_account_updates(true, subscribed_account_));
    if (positions_requested_) _send(encode_req_positions());
    _send(encode_req_all_open_orders());
  } catch (const ConnectionLost&) {
    // The connection is gone; the owner reconnects and asks again.
  }
}

size_t TwsClient::_slot(int64_t client_id, int64_t order_id, int64_t perm_id) {
  if (perm_id != 0) {
    auto p = by_perm_.find(perm_id);
    if (p != by_perm_.end()) {
      if (order_id != 0) by_id_[{client_id, order_id}] = p->second;
      return p->second;
    }
  }
  if (order_id != 0) {
    auto it = by_id_.find({client_id, order_id});
    if (it != by_id_.end()) {
      KnownOrder& k = orders_[it->second];
      // An id reused for a different order (a new perm id) starts a new entry.
      if (perm_id == 0 || k.order.perm_id == 0 || k.order.perm_id == perm_id) {
        if (perm_id != 0) {
          k.order.perm_id = perm_id;
          by_perm_[perm_id] = it->second;
        }
        return it->second;
      }
    }
  }
  KnownOrder k;
  k.order.client_id = client_id;
  k.order.order_id = order_id;
  k.order.perm_id = perm_id;
  orders_.push_back(std::move(k));
  size_t index = orders_.size() - 1;
  if (order_id != 0) by_id_[{client_id, order_id}] = index;
  if (perm_id != 0) by_perm_[perm_id] = index;
  return index;
}

void TwsClient::_set_ref(size_t index, const std::string& ref) {
  std::string& current = orders_[index].order.order_ref;
  if (current == ref) return;
  if (!current.empty()) {
    auto it = ref_count_.find(current);
    if (it != ref_count_.end() && --it->second <= 0) ref_count_.erase(it);
  }
  current = ref;
  if (!ref.empty()) ++ref_count_[ref];
}

void TwsClient::_note_id(int64_t client_id, int64_t order_id) {
  // An id at the very top of the range leaves no next id; no real order has
  // one, so it is not taken as a hint.
  if (order_id == std::numeric_limits<int64_t>::max()) return;
  if (client_id == client_id_ && order_id >= next_id_) next_id_ = order_id + 1;
}

std::vector<AccountValue> TwsClient::account_values(const std::string& account) const {
  auto it = values_.find(account);
  return it == values_.end() ? std::vector<AccountValue>{} : it->second;
}

std::vector<Position> TwsClient::positions() const {
  std::vector<std::pair<uint64_t, const Position*>> order;
  order.reserve(positions_.size());
  for (const auto& [key, entry] : positions_) order.emplace_back(entry.first, &entry.second);
  std::sort(order.begin(), order.end());
  std::vector<Position> out;
  out.reserve(order.size());
  for (const auto& [seq, pos] : order) out.push_back(*pos);
  return out;
}

const KnownOrder* TwsClient::find(int64_t client_id, int64_t order_id) const {
  if (order_id == 0) return nullptr;
  auto it = by_id_.find({client_id, order_id});
  return it == by_id_.end() ? nullptr : &orders_[it->second];
}

bool TwsClient::has_ref(const std::string& ref) const { return ref_count_.count(ref) > 0; }

bool TwsClient::has_completed_ref(const std::string& ref) const {
  return completed_refs_.count(ref) > 0;
}

std::string TwsClient::completed_status(const std::string& ref) const {
  auto it = completed_refs_.find(ref);
  return it == completed_refs_.end() ? std::string() : it->second;
}

}  // namespace corvane::tws
