// From what TWS reports about one of the manager's orders to the event that
// the clients copy: a pure decision, so every rule is tested without a
// socket or a database.
//
// An order is keyed by its perm id ("P" followed by it), which TWS keeps for
// the order across client ids and restarts. What the watcher remembers of an
// order between reports (and between runs) is its state, the JSON document
// kept in `order_state` under that key; translate_order() reads the previous
// state and hands back the next one together with the event, if any, so that
// the caller can store the two in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace corvane::server {

// One order as TWS reports it, with unset prices already made 0.
struct OrderView {
  int64_t perm_id = 0;
  int64_t client_id = 0;  // -1 when unknown (completed orders carry none)
  int64_t order_id = 0;   // 0 when unknown or not bound
  std::string account;
  std::string sec_type;
  std::string symbol;
  std::string exchange;
  std::string currency;
  std::string action;      // as TWS writes it ("BUY", "SELL", "SSHORT")
  std::string order_type;  // as TWS writes it ("LMT", "STP LMT", "TRAIL", ...)
  double quantity = 0.0;
  double limit_price = 0.0;
  double stop_price = 0.0;
  std::string tif;
  bool outside_rth = false;
  std::string oca_group;
  // The parent's order key for a bracket child, found by the caller; empty
  // when the order has no parent or its parent is not known.
  std::optional<std::string> parent_key;
  std::string status;  // TWS's status text
  double filled = 0.0;
};

// The manager's account figures at the time of the report.
struct MasterFigures {
  double netliq = 0.0;
  std::string currency;
};

// What to do about one report.
struct Decision {
  // "order_new", "order_modify" or "order_cancel"; nullopt: publish nothing.
  std::optional<std::string> event_type;
  Json payload = Json::object();
  // The order's next state, to be stored when `store_state` is true (always
  // together with the event when there is one).
  Json state;
  bool store_state = false;
  // A line for the manager's log (standard error); empty for none.
  std::string note;
};

// The order key of a perm id: "P" followed by it.
std::string order_key(int64_t perm_id);

// TWS's order type in the words the clients use ("STPLMT" -> "STP LMT");
// other types pass unchanged.
std::string our_order_type(const std::string& tws_type);

// "BUY 10 AAPL LMT limit 150", for the manager's log.
std::string describe_order(const OrderView& view);

// Whether TWS considers the order cancelled (by the manager, TWS or IB).
bool is_cancel_status(const std::string& status);

// The decision for one report of an order of the manager's account, given
// the order's previous state (null when it was never seen).
//
// First sight (no previous state):
//  - not a stock: nothing published, a note says so; the state records it so
//    that the note is written once;
//  - `record_only` (the watcher's very first run on a database): recorded,
//    nothing published;
//  - already cancelled or inactive: recorded, nothing published (a partial
//    fill before the cancel is not copied);
//  - otherwise "order_new" with every field a client reads, also when TWS
//    reports it filled already.
// Later reports of a published order:
//  - cancelled (Cancelled or ApiCancelled) with less than the whole size
//    filled: "order_cancel", once;
//  - quantity, limit price or stop price changed: "order_modify" with the
//    new values;
//  - a new status alone (fills included) publishes nothing; the state keeps
//    the status.
// Orders recorded without publishing, and orders already cancelled, publish
// nothing ever after.
Decision translate_order(const OrderView& view, const Json& previous, const MasterFigures& figures,
                         bool record_only);

}  // namespace corvane::server
