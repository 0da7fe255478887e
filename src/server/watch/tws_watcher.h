// The TWS watcher: a long-running link to the manager's own Trader
// Workstation or IB Gateway that turns every stock order of the manager's
// account into events in the master's database, the same one `serve` reads.
//
// It connects as API client id 0, the one client that TWS lets bind and see
// the orders entered by hand, and asks for: automatic binding of orders
// entered from now on (reqAutoOpenOrders), the open orders entered by hand
// (reqOpenOrders, which binds them), every open order of every API client
// (reqAllOpenOrders, again every few seconds: orders of other API programs
// reach client 0 only that way unless TWS's "Master API client ID" is 0),
// today's finished orders (reqCompletedOrders, likewise), and the account's
// values (reqAccountUpdates). translate_order() decides what each report
// means; each event is stored with the order's new state in one transaction.
//
// Restarts publish nothing twice and catch up: an order placed and finished
// while the watcher was down is among today's finished orders, one modified
// or cancelled meanwhile differs from its stored state. The very first run
// on a database records the orders already in TWS without publishing them.
// A lost connection is retried after 3, 6, 12 and 24 seconds, then every 30
// seconds; every step is said in plain words on the error stream.
//
// One watcher per database: two at once would both publish.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "server/watch/order_events.h"
#include "store/store.h"
#include "tws/client.h"

namespace corvane::server {

// The meta entry that marks a database on which the watcher has run before.
inline constexpr const char* WATCH_META = "tws_watch";

struct WatchOptions {
  std::string host = "127.0.0.1";
  // 0: the standard ports, paper (7497, 4002) then live (7496, 4001).
  int port = 0;
  // With port 0: only the live ports.
  bool live = false;
  // The account whose orders are published; may be empty when the login
  // has exactly one.
  std::string account;
  // Time-out of a connection attempt with one port (6 s each with several).
  double connect_timeout = 10.0;
  // How long one pass handles TWS messages: the most a report waits.
  double pass_seconds = 0.05;
  // How often orders of other API programs and today's finished orders are
  // asked for again (Clock seconds).
  double refresh_seconds = 5.0;
  // The meta entry "master" is written at most this often (Clock seconds).
  double figures_seconds = 5.0;
  // How long a bracket child waits for its parent to be reported before it
  // is published without it (Clock seconds).
  double parent_grace_seconds = 2.0;
  // How long the first snapshot after a connect may take (real seconds).
  double snapshot_seconds = 10.0;
};

// The ports tried, in order.
std::vector<int> watch_ports(const WatchOptions& opts);

// Watches until `stop` is set; returns 0 then. Returns 1 at once, after
// saying why on `err`, when the account cannot be chosen: several accounts
// and none named, or the named one not managed by the login. Every other
// failure (TWS absent or gone, a database write refused) is said on `err`
// and retried. Waits between attempts go through `clock`. REQUIRES: `store`,
// `clock`, `stop` and `err` outlive the call.
int run_watch_tws(const WatchOptions& opts, Store& store, Clock& clock, const StopFlag& stop,
                  std::ostream& err);

// The state behind run_watch_tws(); one per run, used on one thread.
class TwsWatcher {
 public:
  TwsWatcher(const WatchOptions& opts, Store& store, Clock& clock, const StopFlag& stop,
             std::ostream& err);
  TwsWatcher(const TwsWatcher&) = delete;
  TwsWatcher& operator=(const TwsWatcher&) = delete;

  int run();

 private:
  // An order as reported, with what is needed to find its parent.
  struct Report {
    OrderView view;
    int64_t parent_id = 0;       // the parent's order id, same client id
    int64_t parent_perm_id = 0;  // completed orders name the parent so
  };

  // tws_watcher.cpp: the connection.
  void _connect();
  void _session();
  void _subscribe();
  void _await_snapshot();
  // Brings the events up to date with TWS's views; on the first run it
  // records them instead and marks the database.
  void _catch_up();
  void _notices();
  void _write_figures(bool now);
  [[nodiscard]] MasterFigures _figures() const;
  void _say(const std::string& line);

  // order_sync.cpp: from TWS's views to events.
  // Returns false when a database write failed (it is tried again).
  bool _sync(bool record_only);
  std::vector<Report> _reports();
  // The parent's key; nullopt while it is unknown.
  std::optional<std::string> _parent_key(const Report& r) const;
  const Json& _state(const std::string& key);
  void _apply(const Report& r, const MasterFigures& figures, bool record_only);

  WatchOptions opts_;
  Store& store_;
  Clock& clock_;
  const StopFlag& stop_;
  std::ostream& err_;
  tws::TwsClient client_;
  std::string account_;
  bool first_run_ = false;

  // Every order state read or written in this run, by key.
  std::unordered_map<std::string, Json> states_;
  // (client id, order id) -> perm id of every order seen in this run, so a
  // child finds a parent that finished before a reconnect.
  std::map<std::pair<int64_t, int64_t>, int64_t> perm_by_id_;
  // Children waiting for their parent: perm id -> when first seen.
  std::unordered_map<int64_t, double> waiting_since_;
  bool retry_ = false;
  int64_t seen_updates_ = -1;
  int64_t notices_seen_ = 0;
  int recorded_ = 0;
  double last_refresh_ = 0.0;
  std::optional<double> figures_at_;
  MasterFigures figures_written_;
};

}  // namespace corvane::server
