// Engine: the copy engine. One engine exists per start of copying; it runs
// on its own thread, which alone calls the executor and the master feed.
//
// Each pass takes the queued commands, makes sure the broker connection is
// up, refreshes the account every 5 s, sends a heartbeat every 10 s, polls
// the master unless paused or halted, and lets the executor process broker
// messages for a second.
//
// Threads: the public operations may be called from any thread. One mutex
// (`_lock`) guards everything a snapshot reads; it is held only for short
// copies, never while calling the executor, the master feed or the disk.
// The fields say which lock guards them (GUARDED_BY), and a clang build
// checks it; fields without one belong to the engine thread alone.
// Lifetime: build with Engine::create(); the engine thread holds a shared
// reference, so the engine stays valid until its thread ends even when the
// owner lets go first.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/executor.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "engine/engine_state.h"
#include "engine/settings.h"
#include "master/master_feed.h"

namespace corvane {

// At most this many mapping entries are kept; the oldest go first.
inline constexpr size_t MAX_MAPPING = 500;
inline constexpr size_t MAX_LOG = 300;
inline constexpr size_t SNAPSHOT_LOG = 150;
inline constexpr size_t MAX_ISSUES = 50;
inline constexpr size_t HEARTBEAT_ISSUES = 20;
inline constexpr int64_t POLL_LIMIT = 200;

struct Counts {
  int64_t received = 0;
  int64_t placed = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
};

// The figures a snapshot shows at its top level.
struct StatusFigures {
  double netliq = 0.0;
  std::string currency;
  double master_netliq = 0.0;
  std::string master_currency;
  double drawdown = 0.0;
  std::optional<bool> master_ok;
  std::string master_error;
  int64_t behind = 0;
  Positions positions;
  std::string account;
  bool manager_hold = false;
  std::string connect_error;
};

// The live settings a running engine takes at once; unset ones stay.
struct LiveSettings {
  std::optional<double> multiplier;
  std::optional<bool> long_only;
  std::optional<double> max_drawdown_pct;
};

using Diagnose = std::function<std::string(const Settings&, const std::exception&)>;

struct EngineOptions {
  Clock* clock = nullptr;  // the system clock when null
  Diagnose diagnose;       // explain_connect_failure when empty
  bool sync_state = true;  // fsync the state file on every save
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Validates the settings first (ValidationError reaches the caller and no
  // engine is made), loads the state file, and makes a MasterClient on the
  // settings when no feed is given. Starts nothing.
  static std::shared_ptr<Engine> create(Settings settings, std::unique_ptr<Executor> executor,
                                        std::filesystem::path state_path,
                                        std::unique_ptr<MasterFeed> master = nullptr,
                                        EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the engine thread. Once per engine.
  void start();
  // Sets the stop flag and waits for the thread, at most 10 s (real time).
  void stop();
  // Queues a command ("pause", "resume", "close_all", "stop"); never blocks.
  void command(const std::string& name);
  void update_settings(const LiveSettings& changes) EXCLUDES(_lock);
  [[nodiscard]] Json snapshot() const EXCLUDES(_lock);
  [[nodiscard]] std::string status() const EXCLUDES(_lock);
  [[nodiscard]] bool stop_requested() const { return _stop.is_set(); }
  // Waits up to `seconds` (real time) for the engine thread to end.
  bool wait_finished(double seconds) const;
  // The loss limit in percent: the client's, or the manager's when tighter.
  [[nodiscard]] double loss_limit() const EXCLUDES(_lock);

 private:
  Engine(Settings settings, std::unique_ptr<Executor> executor, std::filesystem::path state_path,
         std::unique_ptr<MasterFeed> master, EngineOptions options);

  // Run loop and commands (engine.cpp).
  void run();
  // Logs a failed pass and waits: the retry wait while not connected,
  // 2 s otherwise.
  void _after_failure(const std::exception& e, double& retry);
  void _drain();
  void _connect();
  void _tick();
  void _close_all();
  void _resume();
  void _log(const std::string& kind, const std::string& text, Json detail = nullptr)
      EXCLUDES(_lock);
  void _issue(const std::string& kind, const std::string& text);
  void _load();
  void _save() EXCLUDES(_lock);
  [[nodiscard]] std::string _status_locked() const REQUIRES(_lock);

  // Account watch (account_watch.cpp).
  void _refresh_account();
  void _set_baseline(double value);
  void _heartbeat();

  // Polling (polling.cpp).
  void _poll();
  void _handle(const OrderEvent& event);

  // Order copying (copying.cpp).
  void _on_new(const OrderEvent& event);
  void _on_modify(const OrderEvent& event);
  void _on_cancel(const OrderEvent& event);
  void _skip(const OrderEvent& event, const std::string& reason);
  // An event the master sent without what a step needs: counted as failed,
  // logged and reported once, and passed over. `what` is "place", "change"
  // or "cancel".
  void _reject(const OrderEvent& event, const std::string& what, const std::string& reason);
  // Drops from `_unconfirmed` the orders the broker has acknowledged.
  void _confirm_placed();
  // After a new connection: orders sent on the old one that the broker
  // never received are reported as failed and leave the mapping.
  void _check_unconfirmed();
  void _order_log(const OrderEvent& event, const std::string& result,
                  std::optional<int64_t> qty = std::nullopt, const std::string& reason = "");
  [[nodiscard]] OrderEvent _known(const OrderEvent& event, const MappingEntry& entry) const;
  OrderId _place(const OrderRequest& order);
  // A copy of the mapping entry for a master order key, if any.
  [[nodiscard]] std::optional<MappingEntry> _mapped(const std::string& key) const EXCLUDES(_lock);

  // The settings (live values change under the lock while copying).
  Settings cfg GUARDED_BY(_lock);
  // The executor and the master feed: made at construction, called only
  // from the engine thread (and start(), before it runs).
  std::unique_ptr<Executor> ex;
  std::filesystem::path state_path;
  std::unique_ptr<MasterFeed> master;
  Clock& clock_;
  Diagnose diagnose_;
  bool sync_state_;

  // The persisted state: last sequence number, daily baseline, mapping.
  EngineState p GUARDED_BY(_lock);
  // The engine log, newest last.
  std::deque<Json> log GUARDED_BY(_lock);
  // Problems waiting for the next heartbeat (engine thread only).
  std::deque<Issue> _issues;
  Counts counts GUARDED_BY(_lock);
  // The figures a snapshot shows at its top level.
  StatusFigures s GUARDED_BY(_lock);
  // The manager's controls from the latest events reply.
  ManagerControl control GUARDED_BY(_lock);
  bool _paused GUARDED_BY(_lock) = false;
  bool _halted GUARDED_BY(_lock) = false;
  StopFlag _stop;
  // Steady-clock times of the last account refresh and heartbeat; minus
  // infinity makes both due at once.
  double _t_acct = -std::numeric_limits<double>::infinity();
  double _t_hb = -std::numeric_limits<double>::infinity();
  // Mapping keys of orders placed by this engine that the broker has not
  // acknowledged yet, oldest first.
  std::vector<std::string> _unconfirmed;
  // The ConnectionLost on its way up came from an order placement, which
  // reconnects at once.
  bool _lost_in_placement = false;
  // `last_seq` when an event without a sequence number was last reported.
  std::optional<std::optional<int64_t>> _seqless_reported;

  Mutex cmds_mu_;
  std::deque<std::string> _cmds GUARDED_BY(cmds_mu_);

  mutable Mutex _lock;
  std::thread thread_ GUARDED_BY(_lock);
  bool started_ GUARDED_BY(_lock) = false;
  StopFlag finished_;
};

}  // namespace corvane
