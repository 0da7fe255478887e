// FakeTws's set-up, scripted events and inspection.
#include <algorithm>

#include "fake_tws.h"

namespace corvane::testing {

namespace {

// Terminal statuses: fill, modify_by_perm, cancel_by_perm and fill_by_perm refuse an order in any
// of them. Statuses such as "Submitted" are not terminal.
bool is_done(const std::string& status) {
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" ||
         status == "Inactive";
}

}  // namespace

// --- set-up and scripted events --------------------------------------------

void FakeTws::set_server_version(int v) {
  // Each setter and query here holds mu_ for its whole body, and the underscore-prefixed helpers
  // are called only while it is held.
  std::lock_guard lock(mu_);
  server_version_ = v;
}

void FakeTws::force_handshake_answer(const std::string& version, const std::string& detail) {
  std::lock_guard lock(mu_);
  forced_answer_ = {version, detail};
}

void FakeTws::set_accounts(std::vector<std::string> accounts) {
  std::lock_guard lock(mu_);
  accounts_ = std::move(accounts);
}

void FakeTws::set_next_order_id(int64_t id) {
  std::lock_guard lock(mu_);
  next_order_id_ = id;
}

// Upserts keyed by account, key and currency together. The same key in another currency becomes a
// separate entry.
void FakeTws::set_account_value(const std::string& account, const std::string& key,
                                const std::string& value, const std::string& currency) {
  std::lock_guard lock(mu_);
  for (auto& v : values_) {
    if (v.account == account && v.key == key && v.currency == currency) {
      v.value = value;
      return;
    }
  }
  values_.push_back({account, key, value, currency});
}

void FakeTws::clear_account_values() {
  std::lock_guard lock(mu_);
  values_.clear();
}

// Matches on account, symbol and con_id only. An existing entry keeps its other contract fields
// and gets just the new position and average cost.
void FakeTws::set_position(const std::string& account, const FakeContract& contract,
                           double position, double avg_cost) {
  std::lock_guard lock(mu_);
  for (auto& p : positions_) {
    if (p.account == account && p.contract.symbol == contract.symbol &&
        p.contract.con_id == contract.con_id) {
      p.position = position;
      p.avg_cost = avg_cost;
      return;
    }
  }
  positions_.push_back({account, contract, position, avg_cost});
}

// A perm_id of 0 means "assign the next one from the counter". Any nonzero id is kept as given,
// even if another order already uses it. Nothing is sent to clients here.
int64_t FakeTws::add_open_order(FakeOrder order) {
  std::lock_guard lock(mu_);
  if (order.perm_id == 0) order.perm_id = next_perm_id_++;
  orders_.push_back(order);
  return order.perm_id;
}

// Completed orders are kept apart from orders_, so order(), orders() and the *_by_perm calls never
// see them.
void FakeTws::add_completed_order(FakeOrder order) {
  std::lock_guard lock(mu_);
  if (order.perm_id == 0) order.perm_id = next_perm_id_++;
  completed_.push_back(std::move(order));
}

void FakeTws::set_auto_fill_market(bool on) {
  std::lock_guard lock(mu_);
  auto_fill_market_ = on;
}

void FakeTws::set_silent(bool on) {
  std::lock_guard lock(mu_);
  silent_ = on;
}

void FakeTws::set_taken_client_id(int64_t id) {
  std::lock_guard lock(mu_);
  taken_client_id_ = id;
}

void FakeTws::drop_after_next_place() {
  std::lock_guard lock(mu_);
  drop_after_place_ = true;
}

bool FakeTws::fill(int64_t client_id, int64_t order_id, double price) {
  std::lock_guard lock(mu_);
  FakeOrder* o = _find(client_id, order_id);
  // Returns false for an unknown order or one already terminal. Otherwise the owning client gets
  // the status first, then the open order.
  if (o == nullptr || is_done(o->status)) return false;
  _apply_fill(*o, price);
  _send_to_owner(client_id, {encode_order_status(*o), encode_open_order(*o)});
  return true;
}

bool FakeTws::reject(int64_t client_id, int64_t order_id, const std::string& reason) {
  std::lock_guard lock(mu_);
  FakeOrder* o = _find(client_id, order_id);
  // Unlike fill, this does not check for a terminal status. The owner gets an error message (code
  // "201", with the reason appended to the fixed text) before the "Cancelled" status.
  if (o == nullptr) return false;
  o->status = "Cancelled";
  _send_to_owner(client_id, {{"4", "2", std::to_string(order_id), "201",
                              "Order rejected - reason:" + reason, ""},
                             encode_order_status(*o)});
  return true;
}

// --- the manager's own trading ------------------------------------------------

void FakeTws::set_master_client_id(int64_t id) {
  std::lock_guard lock(mu_);
  master_client_id_ = id;
}

int64_t FakeTws::place_for_client(FakeOrder order) {
  std::lock_guard lock(mu_);
  if (order.perm_id == 0) order.perm_id = next_perm_id_++;
  orders_.push_back(order);
  // Safe to reference back() here: nothing else is pushed while the lock is held. Open order goes
  // out before status, the reverse of fill.
  const FakeOrder& o = orders_.back();
  _report(o, {encode_open_order(o), encode_order_status(o)});
  return o.perm_id;
}

bool FakeTws::modify_by_perm(int64_t perm_id, double quantity, double lmt_price, double aux_price) {
  std::lock_guard lock(mu_);
  FakeOrder* o = _find_perm(perm_id);
  if (o == nullptr || is_done(o->status)) return false;
  // filled is left as it was. A quantity lowered below filled therefore reports zero remaining
  // through the clamp in encode_order_status.
  o->quantity = quantity;
  o->lmt_price = lmt_price;
  o->aux_price = aux_price;
  _report(*o, {encode_open_order(*o), encode_order_status(*o)});
  return true;
}

bool FakeTws::cancel_by_perm(int64_t perm_id, const std::string& status) {
  std::lock_guard lock(mu_);
  FakeOrder* o = _find_perm(perm_id);
  if (o == nullptr || is_done(o->status)) return false;
  // The caller picks the status, for example "Cancelled" or "ApiCancelled". A non-terminal text is
  // stored too, and the order then stays modifiable.
  o->status = status;
  _report(*o, {encode_order_status(*o)});
  return true;
}

bool FakeTws::fill_by_perm(int64_t perm_id, double quantity, double price) {
  std::lock_guard lock(mu_);
  FakeOrder* o = _find_perm(perm_id);
  if (o == nullptr || is_done(o->status)) return false;
  // A quantity of zero or less, or one that reaches the order's total, is a full fill. Example:
  // quantity 100, filled 0, a fill of 30 at 10 gives filled 30, average 10 and "Submitted". A
  // following fill of 70 makes 30 + 70 >= 100, so the full-fill path runs.
  if (quantity <= 0.0 || o->filled + quantity >= o->quantity) {
    _apply_fill(*o, price);
  } else {
    o->filled += quantity;
    // The average becomes this fill's price; it is not weighted with earlier fills.
    o->avg_fill_price = price;
    o->status = "Submitted";
  }
  _report(*o, {encode_order_status(*o), encode_open_order(*o)});
  return true;
}

std::optional<FakeOrder> FakeTws::order_by_perm(int64_t perm_id) const {
  std::lock_guard lock(mu_);
  // Only live orders in orders_ are searched, and a copy is returned.
  for (const auto& o : orders_)
    if (o.perm_id == perm_id) return o;
  return std::nullopt;
}

// --- inspection --------------------------------------------------------------

std::vector<ReceivedMessage> FakeTws::received(int msg_id) const {
  std::lock_guard lock(mu_);
  std::vector<ReceivedMessage> out;
  // msg_id 0 returns every received message; either way, the order is the order of arrival.
  for (const auto& m : received_)
    if (msg_id == 0 || m.id() == msg_id) out.push_back(m);
  return out;
}

std::vector<FakeOrder> FakeTws::orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

std::optional<FakeOrder> FakeTws::order(int64_t client_id, int64_t order_id) const {
  std::lock_guard lock(mu_);
  // The first order matching both client id and order id wins.
  for (const auto& o : orders_)
    if (o.client_id == client_id && o.order_id == order_id) return o;
  return std::nullopt;
}

std::vector<FakePosition> FakeTws::positions() const {
  std::lock_guard lock(mu_);
  return positions_;
}

int FakeTws::handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

std::vector<std::string> FakeTws::announced_versions() const {
  std::lock_guard lock(mu_);
  return announced_;
}

}  // namespace corvane::testing
