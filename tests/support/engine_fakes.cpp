/*
 * Test doubles for driving a real Engine. MemoryMaster keeps an event log, scripted failures, raw
 * bodies and recorded calls behind one mutex. It answers each events call with the first of three
 * things that applies: a queued failure, a queued raw body, or the logged events after the given
 * seq. FlakyExecutor's overrides check their switches first. One-shot switches are used up by
 * exchange or by counting down, and otherwise each call goes to DryRunExecutor. order_event and
 * order_request build the Json event a test feeds in and the OrderRequest it expects the engine to
 * send.
 */
#include "engine_fakes.h"

#include <stdexcept>

#include "common/errors.h"

namespace corvane::testing {

// Every event gets ts 1.0 and the stock defaults; `extra` is applied last, so it can replace any
// of them.
Json order_event(const std::string& type, const std::string& key, const std::string& action,
                 const std::string& symbol, double quantity, const std::string& order_type,
                 double limit_price, double stop_price, Json extra) {
  Json e = Json::object();
  e["ts"] = 1.0;
  e["type"] = type;
  e["order_key"] = key;
  e["symbol"] = symbol;
  e["action"] = action;
  e["order_type"] = order_type;
  e["quantity"] = quantity;
  e["limit_price"] = limit_price;
  e["stop_price"] = stop_price;
  e["sec_type"] = "STK";
  e["exchange"] = "SMART";
  e["currency"] = "USD";
  e["tif"] = "DAY";
  e["outside_rth"] = false;
  e["oca_group"] = "";
  e["parent_key"] = nullptr;
  e["master_netliq"] = 10000.0;
  e["master_currency"] = "USD";
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

int64_t MemoryMaster::add(Json event) {
  std::scoped_lock lock(mu_);
  if (!event.contains("seq")) {
    // One more than the last appended event's seq, not the largest: after seqs 1 and 10 the next
    // is 11; an empty log starts at 1.
    int64_t last = events_.empty() ? 0 : events_.back()["seq"].get<int64_t>();
    event["seq"] = last + 1;
  }
  events_.push_back(event);
  return event["seq"].get<int64_t>();
}

void MemoryMaster::set_control(Json control) {
  std::scoped_lock lock(mu_);
  control_ = std::move(control);
}

void MemoryMaster::set_master(Json master) {
  std::scoped_lock lock(mu_);
  master_ = std::move(master);
}

void MemoryMaster::fail_next(std::function<void()> thrower, int times) {
  std::scoped_lock lock(mu_);
  // The same thrower is queued `times` times, one per events call.
  for (int i = 0; i < times; ++i) failures_.push_back(thrower);
}

void MemoryMaster::queue_raw(Json body) {
  std::scoped_lock lock(mu_);
  raw_.push_back(std::move(body));
}

void MemoryMaster::fail_heartbeats(bool on) {
  std::scoped_lock lock(mu_);
  fail_heartbeats_ = on;
}

void MemoryMaster::on_events(std::function<void(size_t)> hook) {
  std::scoped_lock lock(mu_);
  hook_ = std::move(hook);
}

EventsResponse MemoryMaster::events(int64_t after, int64_t limit) {
  // The hook is copied under the lock and called without it, so it may call add or other members
  // without deadlock; `call` counts from 1, because calls_ grows only after the hook.
  std::function<void(size_t)> hook;
  size_t call;
  {
    std::scoped_lock lock(mu_);
    hook = hook_;
    call = calls_.size() + 1;
  }
  if (hook) hook(call);
  std::function<void()> failure;
  {
    std::scoped_lock lock(mu_);
    calls_.push_back({after, limit});
    // Failures come before raw bodies; either way the call is recorded in calls_ first, and a raw
    // body skips all seq filtering.
    if (!failures_.empty()) {
      failure = failures_.front();
      failures_.pop_front();
    } else if (!raw_.empty()) {
      Json body = raw_.front();
      raw_.pop_front();
      return EventsResponse(body);
    }
  }
  if (failure) {
    // The thrower runs outside the lock; if it returns normally, a runtime_error is thrown anyway.
    failure();
    throw std::runtime_error("scripted failure");
  }
  std::scoped_lock lock(mu_);
  Json body = Json::object();
  Json list = Json::array();
  int64_t head = 0;
  // head is the largest seq in the whole log whatever after and limit are: seqs 1 to 5 with after
  // 2 and limit 2 give events 3 and 4 with head 5; an empty log gives no events and head 0.
  for (const auto& e : events_) {
    int64_t seq = e["seq"].get<int64_t>();
    head = std::max(head, seq);
    if (seq > after && static_cast<int64_t>(list.size()) < limit) list.push_back(e);
  }
  body["events"] = std::move(list);
  body["head"] = head;
  if (!master_.is_null()) body["master"] = master_;
  if (!control_.is_null()) body["control"] = control_;
  return EventsResponse(std::move(body));
}

void MemoryMaster::heartbeat(const HeartbeatPayload& payload) {
  std::scoped_lock lock(mu_);
  // Attempts count failing heartbeats too; only accepted payloads are stored.
  ++heartbeat_attempts_;
  if (fail_heartbeats_) throw TransportError("master unreachable");
  heartbeats_.push_back(payload);
}

void MemoryMaster::set_account(const std::string& account) {
  std::scoped_lock lock(mu_);
  accounts_.push_back(account);
}

std::vector<MemoryMaster::Call> MemoryMaster::calls() const {
  std::scoped_lock lock(mu_);
  return calls_;
}
size_t MemoryMaster::call_count() const {
  std::scoped_lock lock(mu_);
  return calls_.size();
}
std::vector<HeartbeatPayload> MemoryMaster::heartbeats() const {
  std::scoped_lock lock(mu_);
  return heartbeats_;
}
size_t MemoryMaster::heartbeat_attempts() const {
  std::scoped_lock lock(mu_);
  return heartbeat_attempts_;
}
std::vector<std::string> MemoryMaster::accounts() const {
  std::scoped_lock lock(mu_);
  return accounts_;
}

OrderRequest order_request(const Json& event, int64_t quantity, const std::string& ref,
                           std::optional<OrderId> parent) {
  // Missing text fields become empty strings; outside_rth is true only for a Json boolean true.
  auto text = [&](const char* key) { return str_or(event, key, ""); };
  OrderRequest r;
  r.action = text("action");
  r.symbol = text("symbol");
  r.quantity = quantity;
  r.order_type = text("order_type");
  r.limit_price = num_or(event, "limit_price", 0.0);
  r.stop_price = num_or(event, "stop_price", 0.0);
  r.tif = text("tif");
  const Json* rth = member(event, "outside_rth");
  r.outside_rth = rth != nullptr && rth->is_boolean() && rth->get<bool>();
  r.exchange = text("exchange");
  r.currency = text("currency");
  r.oca_group = text("oca_group");
  r.parent_id = parent;
  r.ref = ref;
  r.source = event;
  return r;
}

// connects counts failed attempts too. Clearing drop_now before the connect_lost check keeps an
// earlier drop from cutting the new connection; connect_lost throws without calling
// DryRunExecutor::connect.
void FlakyExecutor::connect() {
  ++connects;
  if (connect_always_fails) throw TransportError("connection refused");
  if (connect_failures > 0) {
    --connect_failures;
    throw TransportError("connection refused");
  }
  drop_now = false;
  if (connect_lost > 0) {
    --connect_lost;
    throw ConnectionLost("TWS closed the connection");
  }
  DryRunExecutor::connect();
}

void MemoryMaster::set_news_handler(std::function<void()> wake) {
  std::scoped_lock lock(mu_);
  news_ = std::move(wake);
}

void MemoryMaster::send_news() {
  std::function<void()> wake;
  {
    std::scoped_lock lock(mu_);
    // Copied under the lock and called without it, so the engine's handler may call back in.
    wake = news_;
  }
  if (wake) wake();
}

// drop_now stays set until the next connect clears it, so each sleep until then disconnects again.
void FlakyExecutor::sleep(double seconds) {
  ++sleeps;
  if (drop_now) DryRunExecutor::disconnect();
  DryRunExecutor::sleep(seconds);
}

NetLiq FlakyExecutor::netliq() {
  if (netliq_failures > 0) {
    --netliq_failures;
    throw std::runtime_error("account values unavailable");
  }
  NetLiq nl = DryRunExecutor::netliq();
  if (netliq_value >= 0) nl.value = netliq_value;
  return nl;
}

OrderId FlakyExecutor::place(const OrderRequest& order) {
  ++place_calls;
  if (on_place) on_place(order.ref);
  // exchange(false) reads and clears a one-shot switch in one step. A lost placement returns an id
  // from 1,000,000 upward without reaching DryRunExecutor and leaves the drop to the next sleep.
  if (lose_next_place.exchange(false)) {
    drop_now = true;
    return lost_id_++;
  }
  if (drop_on_place.exchange(false)) {
    DryRunExecutor::place(order);
    DryRunExecutor::disconnect();
    throw TransportError("connection lost while placing");
  }
  // A counted failure throws before DryRunExecutor sees the order.
  if (place_failures > 0) {
    --place_failures;
    throw std::runtime_error("order rejected: margin");
  }
  return DryRunExecutor::place(order);
}

void FlakyExecutor::cancel_all(CancelReport& report) {
  // Disconnects and throws before any cancel is sent.
  if (drop_before_cancels.exchange(false)) {
    DryRunExecutor::disconnect();
    throw ConnectionLost("TWS closed the connection");
  }
  DryRunExecutor::cancel_all(report);
}

void FlakyExecutor::close_all_positions(CloseReport& report) {
  // With the switch set, the report claims one order sent when positions exist, with total as the
  // position count, and then the connection drops before DryRunExecutor closes anything.
  if (!drop_after_first_close.exchange(false)) return DryRunExecutor::close_all_positions(report);
  report.total = static_cast<int>(positions().size());
  report.sent = report.total > 0 ? 1 : 0;
  DryRunExecutor::disconnect();
  throw ConnectionLost("TWS closed the connection");
}

}  // namespace corvane::testing
