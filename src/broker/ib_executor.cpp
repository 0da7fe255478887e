/*
 * Trades one Interactive Brokers account through a TWS API client that connect() builds, checks
 * against the login's accounts and only then swaps in under ib_mu_. Queries read the views kept by
 * the current client and return empty values, or Unknown, when there is none; orders go through
 * _ib(), which throws ConnectionLost instead. Broker messages are processed only inside connect(),
 * sleep() and the bounded waits of _process_until(), so the views change only there. wake() bumps
 * an eventfd that sleep() watches, which lets a sleep end early.
 */
#include "broker/ib_executor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "broker/ib_util.h"
#include "common/errors.h"

namespace corvane {

namespace {

// ['U1', 'U2']
std::string account_list(const std::vector<std::string>& accounts) {
  // An empty list gives "[]".
  std::string out = "[";
  for (size_t k = 0; k < accounts.size(); ++k) out += (k ? ", '" : "'") + accounts[k] + "'";
  return out + "]";
}

}  // namespace

IBExecutor::IBExecutor(std::string host, std::vector<int> ports, int64_t client_id,
                       std::string account)
    : host_(std::move(host)),
      ports_(std::move(ports)),
      client_id_(client_id),
      account_(std::move(account)),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Both sleep() and wake() use this descriptor, so construction throws rather than keep a
  // negative one.
  if (wake_fd_ < 0) throw Error("Cannot make a wake-up descriptor");
}

IBExecutor::~IBExecutor() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void IBExecutor::wake() {
  // Adds 1 to the eventfd counter; any nonzero count makes the descriptor readable to the wait in
  // sleep(), so the write's result is not needed.
  uint64_t one = 1;
  // A full counter means a wake-up is pending already.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void IBExecutor::connect() {
  // The new client is connected and checked in full before it replaces ib_, so every throw below
  // leaves the previous client in place.
  auto fresh = std::make_unique<tws::TwsClient>();
  connect_any(*fresh, host_, ports_, client_id_);
  const auto& accounts = fresh->managed_accounts();
  // An empty account is settled here only when the login manages exactly one; once set, account_
  // stays fixed for later reconnects.
  if (account_.empty()) {
    if (accounts.size() > 1) {
      fresh->disconnect();
      throw ValidationError("Several accounts found " + account_list(accounts) +
                            ". Choose one in Settings.");
    }
    if (accounts.empty()) {
      fresh->disconnect();
      throw ValidationError(
          "Trader Workstation reported no account for this login. Check the login, or name "
          "the account in Settings.");
    }
    account_ = accounts.front();
  }
  // An account from the settings must be one the login manages; after the sole account was picked
  // above, this check always passes.
  if (std::find(accounts.begin(), accounts.end(), account_) == accounts.end()) {
    fresh->disconnect();
    throw ValidationError("Account " + account_ +
                          " not found. Available: " + account_list(accounts));
  }
  // The reference stays valid after the move into ib_, so the rest of connect() uses the client
  // without taking ib_mu_ again.
  tws::TwsClient& ib = *fresh;
  std::unique_ptr<tws::TwsClient> old;
  {
    MutexLock lock(ib_mu_);
    old = std::exchange(ib_, std::move(fresh));
  }
  // The old client goes outside the lock, so is_connected() never waits for it.
  old.reset();
  // The new client counts its notices from zero, so the count already taken must restart too, or
  // fresh notices would look already seen.
  notices_taken_ = 0;
  // Views of the account, its positions and every open order, plus today's
  // finished orders so that an order that filled while we were away is
  // still recognised by its reference.
  ib.req_account_updates(account_);
  ib.req_positions();
  ib.req_all_open_orders();
  ib.req_completed_orders();
  ib.process(1.0);
  // What the engine checks right after connecting (was an order received,
  // did a parent fill) needs the full lists of open and completed orders.
  _process_until(ib, CONNECT_LISTS_SECONDS,
                 [&ib] { return ib.open_order_ends() > 0 && ib.completed_order_ends() > 0; });
}

// done is checked before each round, so a condition already met costs no processing; each round
// processes for at most 0.05 s, so the deadline is passed by about that much at most. It also
// stops when the connection ends, so callers look at is_connected() themselves.
template <typename Done>
void IBExecutor::_process_until(tws::TwsClient& ib, double seconds, Done done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && ib.is_connected() && std::chrono::steady_clock::now() < until) {
    ib.process(0.05);
  }
}

tws::TwsClient* IBExecutor::_client() const {
  MutexLock lock(ib_mu_);
  return ib_.get();
}

// The lock is held across the client's own call, so connect() cannot destroy this client
// meanwhile.
bool IBExecutor::is_connected() const {
  MutexLock lock(ib_mu_);
  return ib_ != nullptr && ib_->is_connected();
}

// The client stays in ib_, so its views remain readable and _ib() still returns it; only a later
// connect() replaces it.
void IBExecutor::disconnect() {
  if (tws::TwsClient* ib = _client()) ib->disconnect();
}

void IBExecutor::sleep(double seconds) {
  // With a client, the wait goes through process() so broker messages are handled while sleeping,
  // and wake_fd_ lets wake() end it early.
  if (tws::TwsClient* ib = _client()) {
    ib->process(seconds, wake_fd_);
    return;
  }
  pollfd p{wake_fd_, POLLIN, 0};
  // Negative seconds become a zero time-out; 0.25 s gives 250 ms.
  if (::poll(&p, 1, static_cast<int>(std::max(0.0, seconds) * 1000)) > 0) {
    uint64_t count = 0;
    // One read resets the eventfd counter to zero, so all pending wake-ups are spent at once and
    // the next sleep waits again.
    [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
  }
}

NetLiq IBExecutor::netliq() {
  const tws::TwsClient* ib = _client();
  if (ib == nullptr) return {};
  return pick_netliq(ib->account_values(account_));
}

Positions IBExecutor::positions() {
  Positions out;
  const tws::TwsClient* ib = _client();
  if (ib == nullptr) return out;
  for (const auto& p : ib->positions()) {
    // Rows of other accounts and flat positions are skipped; a symbol seen twice keeps the
    // quantity of its last row.
    if (p.account != account_ || p.position == 0.0) continue;
    out[p.contract.symbol] = p.position;
  }
  return out;
}

bool IBExecutor::has_ref(const std::string& ref) {
  const tws::TwsClient* ib = _client();
  // A reference counts when it names an order the client still lists or one among the completed
  // orders it has received.
  return ib != nullptr && (ib->has_ref(ref) || ib->has_completed_ref(ref));
}

namespace {

// Errors by which TWS refuses an order outright (not a cancel we asked for).
bool refuses_order(int64_t code) {
  return code == 103 || code == 201 || code == 203 || code == 434 ||
         (code >= 10268 && code <= 10270);
}

std::string shares(double qty) {
  char buf[32];
  // "%.0f" rounds to whole shares: 100.0 gives "100" and 2.6 gives "3".
  std::snprintf(buf, sizeof buf, "%.0f", qty);
  return buf;
}

}  // namespace

std::vector<std::string> IBExecutor::take_notices() {
  std::vector<std::string> out;
  const tws::TwsClient* ib = _client();
  if (ib == nullptr) return out;
  const auto& kept = ib->notices();
  int64_t fresh = ib->notices_received() - notices_taken_;
  // The count moves on even when nothing below is reported, so each notice is looked at once.
  notices_taken_ = ib->notices_received();
  if (fresh <= 0) return out;
  // Only the newest `fresh` entries are read: with 12 received, 9 taken and 10 kept, fresh is 3
  // and reading starts at index 7; if fewer are kept than are fresh, reading starts at 0.
  size_t start =
      kept.size() > static_cast<size_t>(fresh) ? kept.size() - static_cast<size_t>(fresh) : 0;
  for (size_t i = start; i < kept.size(); ++i) {
    const tws::ErrorMsg& e = kept[i];
    if (e.code == 1100) {
      out.emplace_back(
          "TWS lost its connection to Interactive Brokers. Orders wait in TWS until it is back.");
    } else if (e.code == 1101) {
      out.emplace_back(
          "TWS is connected to Interactive Brokers again; account data is being fetched again.");
    } else if (e.code == 1102) {
      out.emplace_back("TWS is connected to Interactive Brokers again.");
    } else if (e.id > 0 && refuses_order(e.code)) {
      const tws::KnownOrder* k = _trade(e.id);
      // _trade() finds only orders under this client id, so refusals of anything else are dropped.
      if (k == nullptr) continue;
      std::string what =
          k->order.order_ref.empty() ? "order " + std::to_string(e.id) : k->order.order_ref;
      out.push_back("TWS refused " + what + " (" + k->order.action + " " +
                    shares(k->order.total_quantity) + " " + k->contract.symbol + "): " + e.message);
    }
  }
  return out;
}

const tws::KnownOrder* IBExecutor::_trade(OrderId id) const {
  const tws::TwsClient* ib = _client();
  return ib != nullptr ? ib->find(client_id_, id) : nullptr;
}

// Order actions go through this so that they throw without a client, while queries return empty
// values instead.
tws::TwsClient& IBExecutor::_ib() {
  tws::TwsClient* ib = _client();
  if (ib == nullptr) throw ConnectionLost("Not connected to Trader Workstation or IB Gateway");
  return *ib;
}

bool IBExecutor::is_filled(OrderId id) {
  const auto* t = _trade(id);
  return t != nullptr && t->status == "Filled";
}

namespace {

OrderFate fate_of_status(const std::string& status) {
  if (status == "Filled") return OrderFate::Filled;
  // Our client's own mark for an order on its way; TWS has said nothing yet.
  if (status.empty() || status == "PendingSubmit" || status == "ApiPending") {
    return OrderFate::Pending;
  }
  if (status == "Cancelled" || status == "ApiCancelled" || status == "Inactive") {
    return OrderFate::Cancelled;
  }
  // Any status not listed counts as Working.
  return OrderFate::Working;
}

}  // namespace

OrderFate IBExecutor::fate(OrderId id, const std::string& ref) {
  const tws::TwsClient* ib = _client();
  if (ib == nullptr) return OrderFate::Unknown;
  // A known order decides by itself; the completed list is consulted only for orders this client
  // does not hold.
  if (const auto* t = _trade(id)) {
    // A finished order TWS ended on its own (an error) counts as cancelled.
    if (t->finished && t->status != "Filled") return OrderFate::Cancelled;
    return fate_of_status(t->status);
  }
  // An empty ref skips the lookup, and an empty status means the ref is not among the completed
  // orders.
  std::string done = ref.empty() ? std::string() : ib->completed_status(ref);
  if (!done.empty()) return done == "Filled" ? OrderFate::Filled : OrderFate::Cancelled;
  // Without both lists from TWS, not knowing an order proves nothing.
  if (ib->open_order_ends() == 0 || ib->completed_order_ends() == 0) return OrderFate::Pending;
  // Reached only when both lists have ended and neither holds the order.
  return OrderFate::Unknown;
}

OrderId IBExecutor::place(const OrderRequest& r) {
  tws::Contract c;
  c.symbol = r.symbol;
  c.sec_type = "STK";
  // An empty exchange becomes "SMART", and an empty time in force becomes "DAY" below.
  c.exchange = r.exchange.empty() ? "SMART" : r.exchange;
  c.currency = r.currency;

  tws::Order o;
  o.action = r.action;
  o.total_quantity = static_cast<double>(r.quantity);
  o.order_type = r.order_type;
  // The limit price is set only for LMT and STP LMT, and the stop price (aux_price) only for STP
  // and STP LMT; other types take neither price from the request.
  if (o.order_type == "LMT" || o.order_type == "STP LMT") o.lmt_price = r.limit_price;
  if (o.order_type == "STP" || o.order_type == "STP LMT") o.aux_price = r.stop_price;
  o.tif = r.tif.empty() ? "DAY" : r.tif;
  o.outside_rth = r.outside_rth;
  o.account = account_;
  o.order_ref = r.ref;
  o.e_trade_only = false;
  o.firm_quote_only = false;
  // The account is appended to the group name: group "g1" in account U1 becomes "g1-U1".
  if (!r.oca_group.empty()) o.oca_group = r.oca_group + "-" + account_;
  // A parent id of 0 counts as no parent.
  if (r.parent_id && *r.parent_id != 0) o.parent_id = *r.parent_id;
  // Throws ConnectionLost without a client; otherwise returns the id that place_order() gives the
  // order.
  return _ib().place_order(c, o);
}

// Sends the known order again under its own id with changed fields: the quantity always replaces,
// while a price of 0.0 keeps the old one. False, with nothing sent, for an unknown or finished
// order.
bool IBExecutor::modify(OrderId id, int64_t quantity, double limit_price, double stop_price) {
  const auto* t = _trade(id);
  if (t == nullptr || t->finished) return false;
  tws::Contract c = t->contract;
  tws::Order o = t->order;
  o.total_quantity = static_cast<double>(quantity);
  if (limit_price != 0.0) o.lmt_price = limit_price;
  if (stop_price != 0.0) o.aux_price = stop_price;
  o.transmit = true;
  _ib().place_order(c, o);
  return true;
}

bool IBExecutor::cancel(OrderId id) {
  const auto* t = _trade(id);
  // Nothing is sent for an unknown or finished order, and false tells the caller so.
  if (t == nullptr || t->finished) return false;
  _ib().cancel_order(id);
  return true;
}

void IBExecutor::cancel_all(CancelReport& report) {
  tws::TwsClient& ib = _ib();
  const bool global = ib.managed_accounts().size() == 1;
  // Open orders of the account, by position in the known orders (which
  // only grow): those we ask to cancel, and those we may not touch.
  std::vector<size_t> asked;
  std::vector<size_t> others;
  // Indices are kept instead of references because processing messages can add to this list while
  // we wait.
  const auto& known = ib.known_orders();
  for (size_t i = 0; i < known.size(); ++i) {
    const tws::KnownOrder& k = known[i];
    // Finished orders and those of other accounts are skipped; an order with no account counts as
    // this account's.
    if (k.finished || (!k.order.account.empty() && k.order.account != account_)) continue;
    // With a global cancel every open order is asked; otherwise only orders with this client id
    // and a nonzero order id, the rest counted as outside.
    bool ours = k.order.client_id == client_id_ && k.order.order_id != 0;
    (global || ours ? asked : others).push_back(i);
  }
  if (global) {
    ib.req_global_cancel();
  } else {
    // Collected first: sending may process incoming messages, which can
    // add known orders.
    for (size_t i : asked) ib.cancel_order(known[i].order.order_id);
  }
  report.sent = true;
  report.outside = static_cast<int>(others.size());
  auto settled = [&] {
    // True when asked is empty, so a cancel of nothing returns at once.
    return std::all_of(asked.begin(), asked.end(), [&](size_t i) { return known[i].finished; });
  };
  _process_until(ib, CANCEL_CONFIRM_SECONDS, settled);
  // Completed orders are fetched again and the wait lasts until one more end of that list arrives:
  // with 1 end before, it waits for 2.
  if (global && !settled() && ib.is_connected()) {
    // TWS tells each client only of its own orders; today's completed
    // orders tell the fate of the others.
    int ends = ib.completed_order_ends();
    ib.req_completed_orders();
    _process_until(ib, CANCEL_CONFIRM_SECONDS, [&] { return ib.completed_order_ends() > ends; });
  }
  for (size_t i : asked) {
    const tws::KnownOrder& k = known[i];
    // A cancelled order counts as cancelled; one finished with another status counts in neither
    // total; one still open counts as pending.
    if (k.status == "Cancelled" || k.status == "ApiCancelled") {
      ++report.cancelled;
    } else if (!k.finished) {
      ++report.pending;
    }
  }
  // The report is complete before this throw, so the caller still learns what was sent.
  if (!ib.is_connected()) throw ConnectionLost(ib.close_reason());
}

// Sends one DAY market order per nonzero position of the account, on the opposite side and for its
// absolute size: -50 shares give BUY 50. It does not wait for fills.
void IBExecutor::close_all_positions(CloseReport& report) {
  tws::TwsClient& ib = _ib();
  // Collected first, as sending may process incoming messages that change the positions list.
  std::vector<tws::Position> todo;
  for (const auto& p : ib.positions())
    if (p.account == account_ && p.position != 0.0) todo.push_back(p);
  report.total = static_cast<int>(todo.size());
  for (const auto& p : todo) {
    tws::Contract c = p.contract;
    // TWS reports most positions without an exchange, and an order needs one.
    if (c.exchange.empty()) c.exchange = "SMART";
    tws::Order o;
    o.action = p.position > 0 ? "SELL" : "BUY";
    o.total_quantity = std::fabs(p.position);
    o.order_type = "MKT";
    o.account = account_;
    o.tif = "DAY";
    o.e_trade_only = false;
    o.firm_quote_only = false;
    ib.place_order(c, o);
    ++report.sent;
  }
}

}  // namespace corvane
