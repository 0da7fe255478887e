// How incoming messages change TwsClient's views.
#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "tws/client.h"

namespace corvane::tws {

namespace {

// Caps the notices deque: the 51st notice pushes out the oldest, while notices_received keeps
// counting every one.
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
    // A tick error cancels the order only while it still has PendingSubmit or ApiPending status;
    // once TWS has accepted the order, code 110 only records last_error.
    case 110:  // price off the tick: fatal only for an order not yet accepted
      return status == "PendingSubmit" || status == "ApiPending";
    default:
      return false;
  }
}

}  // namespace

// parse_message throws ProtocolError when the first field is not an integer, so a bad payload
// never reaches _dispatch.
void TwsClient::handle_payload(std::string_view payload) { _dispatch(parse_message(payload)); }

void TwsClient::_dispatch(Message&& m) {
  // Alternatives with no branch here, such as CurrentTimeMsg and OtherMsg, pass through without
  // changing anything.
  std::visit(
      [this](auto&& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, NextValidIdMsg>) {
          // Taking the max keeps next_id from moving backwards when nextValidId reports less than
          // _note_id has already seen.
          conn_.next_id = std::max(conn_.next_id, msg.order_id);
          conn_.got_next_id = true;
        } else if constexpr (std::is_same_v<T, ManagedAccountsMsg>) {
          conn_.accounts = std::move(msg.accounts);
          conn_.got_accounts = true;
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
          // These are running counts, not flags, so a caller can tell that a new end marker
          // arrived by comparing against an earlier count.
          if (msg.id == in::OPEN_ORDER_END) ++conn_.open_order_ends;
          if (msg.id == in::POSITION_END) ++conn_.position_ends;
          if (msg.id == in::COMPLETED_ORDERS_END) ++conn_.completed_ends;
          if (msg.id == in::ACCT_DOWNLOAD_END) ++conn_.account_ends;
        }
      },
      std::move(m));
}

void TwsClient::_on_error(const ErrorMsg& e) {
  conn_.notices.push_back(e);
  ++conn_.notices_received;
  if (conn_.notices.size() > MAX_NOTICES) conn_.notices.pop_front();
  switch (e.code) {
    case 1100:
    case 2110:
      conn_.link_up = false;
      return;
    case 1101:
    case 1102:
      // TWS is back in touch with IB; what it streamed may have gaps, so
      // everything is asked for again.
      conn_.link_up = true;
      conn_.resync_pending = true;
      return;
    default:
      break;
  }
  // An id of zero or below belongs to no order, so such notices only reach the deque and the link
  // codes above.
  if (e.id <= 0) return;
  // The lookup uses this connection's own client id, so an error is matched only to this client's
  // orders.
  auto it = conn_.by_id.find({conn_.client_id, e.id});
  if (it == conn_.by_id.end()) return;
  KnownOrder& k = conn_.orders[it->second];
  k.last_error = std::to_string(e.code) + ": " + e.message;
  // The finished check keeps a Filled or already cancelled order from being relabelled by a late
  // error.
  if (!k.finished && kills_order(e.code, k.status)) {
    k.status = "Cancelled";
    k.finished = true;
  }
}

void TwsClient::_on_status(const OrderStatusMsg& s) {
  // With neither id, _slot would create an entry that no later message could find.
  if (s.order_id == 0 && s.perm_id == 0) return;
  ++conn_.order_updates;
  KnownOrder& k = conn_.orders[_slot(s.client_id, s.order_id, s.perm_id)];
  if (k.order.client_id == 0) k.order.client_id = s.client_id;
  k.status = s.status;
  // When filled is UNSET_DOUBLE, the earlier filled size is kept.
  if (s.filled != UNSET_DOUBLE) k.filled = s.filled;
  // finished follows each status, so a later working status clears it again.
  k.finished = is_done_status(s.status);
  _note_id(s.client_id, s.order_id);
}

void TwsClient::_on_open_order(OpenOrderMsg&& m) {
  ++conn_.order_updates;
  size_t index = _slot(m.order.client_id, m.order.order_id, m.order.perm_id);
  KnownOrder& k = conn_.orders[index];
  // The ref is set aside and the stored field cleared, so that _set_ref writes it and counts it in
  // ref_count.
  std::string ref = std::move(m.order.order_ref);
  k.contract = std::move(m.contract);
  k.order = std::move(m.order);
  k.order.order_ref.clear();
  _set_ref(index, ref);
  // An empty status keeps the one from the last orderStatus.
  if (!m.status.empty()) {
    k.status = std::move(m.status);
    k.finished = is_done_status(k.status);
  }
  _note_id(k.order.client_id, k.order.order_id);
}

void TwsClient::_on_completed_order(const CompletedOrderMsg& m) {
  ++conn_.order_updates;
  if (m.order.perm_id != 0) {
    // The new slot index is the current size, which push_back then fills. For example, with 3
    // completed orders a new perm id gets index 3, while a repeated perm id overwrites its old
    // slot.
    auto [at, fresh] = conn_.completed_by_perm.try_emplace(m.order.perm_id, conn_.completed.size());
    if (fresh) {
      conn_.completed.push_back(m);
    } else {
      conn_.completed[at->second] = m;
    }
  }
  const std::string& ref = m.order.order_ref;
  if (!ref.empty()) {
    // The first status seen for a ref is kept, and only Filled replaces it. So "Cancelled" then
    // "Filled" gives Filled, but "Filled" then "Cancelled" stays Filled.
    auto [it, fresh] = conn_.completed_refs.try_emplace(ref, m.status);
    if (!fresh && m.status == "Filled") it->second = m.status;
  }
  // An order we know as working that TWS now lists as finished (cancelled
  // for another client by a global cancel, say) takes its final status.
  if (m.order.perm_id == 0 || !is_done_status(m.status)) return;
  auto p = conn_.by_perm.find(m.order.perm_id);
  if (p == conn_.by_perm.end()) return;
  KnownOrder& k = conn_.orders[p->second];
  if (k.finished) return;
  k.status = m.status;
  k.finished = true;
}

void TwsClient::_on_order_bound(const OrderBoundMsg& b) {
  // orderBound without a perm id has nothing to bind, so it is dropped before it is counted.
  if (b.perm_id == 0) return;
  ++conn_.order_updates;
  size_t index = _slot(b.client_id, b.order_id, b.perm_id);
  KnownOrder& k = conn_.orders[index];
  k.order.client_id = b.client_id;
  k.order.order_id = b.order_id;
  if (b.order_id != 0) conn_.by_id[{b.client_id, b.order_id}] = index;
  _note_id(b.client_id, b.order_id);
}

void TwsClient::_on_position(PositionMsg&& p) {
  // One entry per account, con_id and symbol. A repeat replaces it and takes a fresh sequence
  // number, which moves it to the end of positions().
  auto key = std::make_tuple(p.account, p.contract.con_id, p.contract.symbol);
  Position pos{std::move(p.account), std::move(p.contract), p.position, p.avg_cost};
  conn_.positions[key] = {++conn_.position_seq, std::move(pos)};
}

void TwsClient::_on_account_value(AccountValueMsg&& v) {
  // operator[] creates an empty list the first time an account is seen.
  auto& list = conn_.values[v.account];
  for (auto& existing : list) {
    // Key and currency together identify a value, so the same key can be held once per currency.
    if (existing.key == v.key && existing.currency == v.currency) {
      existing.value = std::move(v.value);
      return;
    }
  }
  list.push_back({std::move(v.key), std::move(v.value), std::move(v.currency)});
}

void TwsClient::_resync() {
  // The flag is cleared before sending, so a lost connection does not leave a resync queued.
  conn_.resync_pending = false;
  try {
    if (!conn_.subscribed_account.empty())
      _send(encode_req_account_updates(true, conn_.subscribed_account));
    if (conn_.positions_requested) _send(encode_req_positions());
    _send(encode_req_all_open_orders());
  } catch (const ConnectionLost&) {
    // The connection is gone; the owner reconnects and asks again.
  }
}

// Finds the entry by perm id first, then by client and order id, and otherwise appends a new one;
// each path keeps by_id and by_perm pointing at the index it returns.
size_t TwsClient::_slot(int64_t client_id, int64_t order_id, int64_t perm_id) {
  if (perm_id != 0) {
    auto p = conn_.by_perm.find(perm_id);
    if (p != conn_.by_perm.end()) {
      // A perm-id hit also rebinds the order id to that entry, so find() reaches it afterwards.
      if (order_id != 0) conn_.by_id[{client_id, order_id}] = p->second;
      return p->second;
    }
  }
  if (order_id != 0) {
    auto it = conn_.by_id.find({client_id, order_id});
    if (it != conn_.by_id.end()) {
      KnownOrder& k = conn_.orders[it->second];
      // An id reused for a different order (a new perm id) starts a new entry.
      if (perm_id == 0 || k.order.perm_id == 0 || k.order.perm_id == perm_id) {
        if (perm_id != 0) {
          k.order.perm_id = perm_id;
          conn_.by_perm[perm_id] = it->second;
        }
        return it->second;
      }
    }
  }
  KnownOrder k;
  k.order.client_id = client_id;
  k.order.order_id = order_id;
  k.order.perm_id = perm_id;
  conn_.orders.push_back(std::move(k));
  size_t index = conn_.orders.size() - 1;
  if (order_id != 0) conn_.by_id[{client_id, order_id}] = index;
  if (perm_id != 0) conn_.by_perm[perm_id] = index;
  return index;
}

void TwsClient::_set_ref(size_t index, const std::string& ref) {
  std::string& current = conn_.orders[index].order.order_ref;
  if (current == ref) return;
  if (!current.empty()) {
    auto it = conn_.ref_count.find(current);
    // The ref is forgotten once its count drops to zero.
    if (it != conn_.ref_count.end() && --it->second <= 0) conn_.ref_count.erase(it);
  }
  current = ref;
  if (!ref.empty()) ++conn_.ref_count[ref];
}

void TwsClient::_note_id(int64_t client_id, int64_t order_id) {
  // An id at the very top of the range leaves no next id; no real order has
  // one, so it is not taken as a hint.
  if (order_id == std::numeric_limits<int64_t>::max()) return;
  // Only this client's ids advance next_id. With next_id 10, seeing 12 gives 13, while seeing 5
  // leaves 10.
  if (client_id == conn_.client_id && order_id >= conn_.next_id) conn_.next_id = order_id + 1;
}

std::vector<AccountValue> TwsClient::account_values(const std::string& account) const {
  auto it = conn_.values.find(account);
  // Returns a copy, and an empty list for an unknown account.
  return it == conn_.values.end() ? std::vector<AccountValue>{} : it->second;
}

std::vector<Position> TwsClient::positions() const {
  // Sorting by sequence lists positions oldest update first.
  std::vector<std::pair<uint64_t, const Position*>> order;
  order.reserve(conn_.positions.size());
  for (const auto& [key, entry] : conn_.positions) order.emplace_back(entry.first, &entry.second);
  std::sort(order.begin(), order.end());
  std::vector<Position> out;
  out.reserve(order.size());
  for (const auto& [seq, pos] : order) out.push_back(*pos);
  return out;
}

const KnownOrder* TwsClient::find(int64_t client_id, int64_t order_id) const {
  // Order id 0 is never put in by_id, so it cannot match.
  if (order_id == 0) return nullptr;
  auto it = conn_.by_id.find({client_id, order_id});
  return it == conn_.by_id.end() ? nullptr : &conn_.orders[it->second];
}

bool TwsClient::has_ref(const std::string& ref) const { return conn_.ref_count.count(ref) > 0; }

bool TwsClient::has_completed_ref(const std::string& ref) const {
  return conn_.completed_refs.count(ref) > 0;
}

std::string TwsClient::completed_status(const std::string& ref) const {
  auto it = conn_.completed_refs.find(ref);
  // An unknown ref yields an empty string, the same as has_completed_ref being false.
  return it == conn_.completed_refs.end() ? std::string() : it->second;
}

}  // namespace corvane::tws
