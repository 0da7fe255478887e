// The engine's run loop, its commands, its log and issue queue, the state
// file and the snapshot.
#include "engine/engine.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/version.h"
#include "engine/diagnosis.h"
#include "master/master_client.h"

namespace corvane {
namespace {

// Waits while disconnected go 3, 6, 12, 24 and then 30 seconds on each further failure.
constexpr double FIRST_RETRY = 3.0;
constexpr double MAX_RETRY = 30.0;
constexpr double ERROR_WAIT = 2.0;
constexpr double STOP_WAIT = 10.0;

Json positions_json(const Positions& positions) {
  Json j = Json::object();
  // Produces an object of symbol to position size.
  for (const auto& [symbol, size] : positions) j[symbol] = size;
  return j;
}

}  // namespace

std::shared_ptr<Engine> Engine::create(Settings settings, std::unique_ptr<Executor> executor,
                                       std::filesystem::path state_path,
                                       std::unique_ptr<MasterFeed> master, EngineOptions options) {
  // Validation throws before construction, so invalid settings never produce an engine.
  settings.validate();
  return std::shared_ptr<Engine>(new Engine(std::move(settings), std::move(executor),
                                            std::move(state_path), std::move(master),
                                            std::move(options)));
}

Engine::Engine(Settings settings, std::unique_ptr<Executor> executor, std::filesystem::path path,
               std::unique_ptr<MasterFeed> feed, EngineOptions options)
    : cfg(std::move(settings)),
      ex(std::move(executor)),
      state_path(std::move(path)),
      master(std::move(feed)),
      clock_(options.clock != nullptr ? *options.clock : system_clock()),
      diagnose_(options.diagnose ? std::move(options.diagnose)
                                 : Diagnose([](const Settings& st, const std::exception& e) {
                                     return explain_connect_failure(st, e);
                                   })),
      sync_state_(options.sync_state) {
  if (!master) master = std::make_unique<MasterClient>(cfg.master_url, cfg.api_key);
  // The state file is read here, before start() can launch the thread.
  _load();
}

Engine::~Engine() {
  if (thread_.joinable()) {
    // The engine thread may hold the last reference; it cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Engine::start() {
  MutexLock lock(_lock);
  // A second call returns without making a second thread.
  if (started_) return;
  started_ = true;
  // News from the master ends the executor's wait, so a copy need not wait
  // for the rest of the pass. The feed dies before the executor (members
  // are destroyed in reverse), so the pointer outlives every call.
  master->set_news_handler([executor = ex.get()] { executor->wake(); });
  auto self = shared_from_this();
  // The thread owns a shared reference, so the engine outlives its owner until run returns.
  // finished_ is set only after run ends.
  thread_ = std::thread([self] {
    self->run();
    self->finished_.set();
  });
}

void Engine::stop() {
  // The flag is set before taking the lock, so the loop sees it even if the caller then returns
  // early.
  _stop.set();
  {
    MutexLock lock(_lock);
    // Not started, or asked from the engine thread itself: nothing to wait for.
    if (!started_ || thread_.get_id() == std::this_thread::get_id()) return;
  }
  // Returns after at most STOP_WAIT seconds whether or not the thread has finished.
  finished_.wait_for(STOP_WAIT);
}

bool Engine::wait_finished(double seconds) const { return finished_.wait_for(seconds); }

void Engine::command(const std::string& name) {
  MutexLock lock(cmds_mu_);
  // Commands are acted on only at the start of the next pass, by _drain.
  _cmds.push_back(name);
}

void Engine::update_settings(const LiveSettings& changes) {
  MutexLock lock(_lock);
  if (changes.multiplier) cfg.multiplier = *changes.multiplier;
  if (changes.long_only) cfg.long_only = *changes.long_only;
  if (changes.max_drawdown_pct) cfg.max_drawdown_pct = *changes.max_drawdown_pct;
}

std::string Engine::_status_locked() const {
  // Precedence: stopped, then connecting, then halted, then paused.
  if (_stop.is_set()) return "stopped";
  if (!ex->is_connected()) return "connecting";
  if (_halted) return "halted";
  if (_paused) return "paused";
  return "running";
}

std::string Engine::status() const {
  MutexLock lock(_lock);
  return _status_locked();
}

Json Engine::snapshot() const {
  MutexLock lock(_lock);
  Json j = Json::object();
  j["status"] = _status_locked();
  j["version"] = APP_VERSION;
  j["counts"] = Json{{"received", counts.received},
                     {"placed", counts.placed},
                     {"skipped", counts.skipped},
                     {"failed", counts.failed}};
  Json entries = Json::array();
  // Only the newest 150 entries of at most 300 go into a snapshot.
  size_t from = log.size() > SNAPSHOT_LOG ? log.size() - SNAPSHOT_LOG : 0;
  for (size_t i = from; i < log.size(); ++i) entries.push_back(log[i]);
  j["log"] = std::move(entries);
  j["settings"] = cfg.public_view();
  j["baseline"] = p.baseline.value;
  j["last_seq"] = p.last_seq ? Json(*p.last_seq) : Json(nullptr);
  j["netliq"] = s.netliq;
  j["currency"] = s.currency;
  j["master_netliq"] = s.master_netliq;
  j["master_currency"] = s.master_currency;
  j["drawdown"] = s.drawdown;
  j["master_ok"] = s.master_ok ? Json(*s.master_ok) : Json(nullptr);
  j["master_error"] = s.master_error;
  j["behind"] = s.behind;
  j["positions"] = positions_json(s.positions);
  j["account"] = s.account;
  j["manager_hold"] = s.manager_hold;
  j["connect_error"] = s.connect_error;
  return j;
}

void Engine::_log(const std::string& kind, const std::string& text, Json detail) {
  Json entry = Json::object();
  // The entry is built outside the lock. Detail keys are copied after ts, kind and text, so a
  // detail key with one of those names replaces it.
  entry["ts"] = clock_.now();
  entry["kind"] = kind;
  entry["text"] = text;
  if (detail.is_object()) {
    for (auto& [k, v] : detail.items()) entry[k] = v;
  }
  MutexLock lock(_lock);
  log.push_back(std::move(entry));
  while (log.size() > MAX_LOG) log.pop_front();
}

void Engine::_issue(const std::string& kind, const std::string& text) {
  // No lock: only the engine thread touches _issues.
  _issues.push_back(Issue{clock_.now(), kind, text});
  while (_issues.size() > MAX_ISSUES) _issues.pop_front();
}

void Engine::_load() {
  EngineState loaded;
  try {
    // A parse failure lands in the same catch as a missing file.
    loaded = EngineState::parse(read_file(state_path));
  } catch (const std::exception&) {
    // A missing or unreadable state file starts from nothing.
  }
  MutexLock lock(_lock);
  p = std::move(loaded);
}

void Engine::_save() {
  std::string text;
  {
    MutexLock lock(_lock);
    // Serialised under the lock with the replace handler, so invalid UTF-8 does not throw. The
    // disk write then happens outside the lock.
    text = p.to_json().dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  write_file_atomic(state_path, text, 0644, sync_state_);
}

void Engine::run() {
  _log("info", "Engine started");
  double retry = FIRST_RETRY;
  while (!_stop.is_set()) {
    try {
      // Commands come first, so a queued stop or pause takes effect before any reconnect attempt.
      _drain();
      if (!ex->is_connected()) {
        _connect();
        // The backoff resets only after a successful connect.
        retry = FIRST_RETRY;
      }
      _tick();
      ex->sleep(1);
      // What the broker said meanwhile that the user should know.
      for (const std::string& notice : ex->take_notices()) _log("warn", notice);
      _confirm_placed();
    } catch (const ConnectionLost& e) {
      // exchange always clears the flag, so it never carries over to a later loss.
      if (std::exchange(_lost_in_placement, false) && !ex->is_connected()) {
        // Reconnect at once; the event that met the lost connection is
        // fetched again and checked by its reference before any new
        // placement.
        continue;
      }
      // Lost anywhere else (right after the handshake, during close-all):
      // said, diagnosed and retried after a wait, never in a tight loop.
      _after_failure(e, retry);
    } catch (const std::exception& e) {
      _after_failure(e, retry);
    } catch (...) {
      // A non-standard exception still goes through _after_failure, with an empty message.
      _after_failure(Error(""), retry);
    }
  }
  try {
    ex->disconnect();
  } catch (...) {
    // A failing disconnect at the end changes nothing for the user.
  }
  _log("info", "Engine stopped");
}

void Engine::_after_failure(const std::exception& e, double& retry) {
  // Any ConnectionLost, or any failure while disconnected, is treated as a connection problem.
  if (!ex->is_connected() || dynamic_cast<const ConnectionLost*>(&e) != nullptr) {
    Settings settings;
    {
      MutexLock lock(_lock);
      // Settings are copied under the lock, and the slow TCP probing runs outside it.
      settings = cfg;
    }
    std::string reason = diagnose_(settings, e);
    {
      MutexLock lock(_lock);
      s.connect_error = reason;
    }
    _log("warn", "Cannot reach TWS: " + std::string(e.what()) + ". Retrying in " +
                     std::to_string(static_cast<int>(retry)) + "s");
    // Waiting on _stop lets a stop end the retry wait early.
    clock_.wait(_stop, retry);
    retry = std::min(retry * 2, MAX_RETRY);
  } else {
    _log("error", "Unexpected error: " + std::string(e.what()));
    clock_.wait(_stop, ERROR_WAIT);
  }
}

void Engine::_drain() {
  for (;;) {
    std::string name;
    {
      MutexLock lock(cmds_mu_);
      if (_cmds.empty()) return;
      // Each command is popped under cmds_mu_ and handled outside it, so command() never waits on
      // handling.
      name = std::move(_cmds.front());
      _cmds.pop_front();
    }
    if (name == "pause") {
      {
        MutexLock lock(_lock);
        _paused = true;
      }
      _log("warn", "Copying paused");
    } else if (name == "resume") {
      _resume();
    } else if (name == "close_all") {
      _close_all();
    } else if (name == "stop") {
      // Any other name is dropped without effect.
      _stop.set();
    }
  }
}

void Engine::_resume() {
  bool halted;
  {
    MutexLock lock(_lock);
    halted = _halted;
  }
  if (halted) {
    {
      MutexLock lock(_lock);
      _halted = false;
    }
    // Resuming from a halt resets the baseline to the current net liquidation, or to 0 when
    // disconnected.
    _set_baseline(ex->is_connected() ? ex->netliq().value : 0.0);
  }
  {
    MutexLock lock(_lock);
    _paused = false;
  }
  _log("info", "Copying resumed");
}

namespace {

std::string orders_text(int n) { return std::to_string(n) + (n == 1 ? " order" : " orders"); }

// What a close-all cut short by a lost connection did and did not do.
std::string cut_short(const CancelReport& cancels, const CloseReport& closing) {
  std::string text = "Close all was cut short: the connection to TWS was lost. ";
  if (!cancels.sent) {
    text += "No order was cancelled and no position was closed.";
  } else {
    text += "Cancelled " + std::to_string(cancels.cancelled) + " orders";
    if (cancels.pending > 0) text += " (" + orders_text(cancels.pending) + " not confirmed)";
    if (closing.total == 0) {
      text += "; no closing order was sent.";
    } else {
      text += "; sent " + std::to_string(closing.sent) + " of " + std::to_string(closing.total) +
              " closing orders.";
    }
  }
  return text + " Copying is paused; check TWS.";
}

}  // namespace

void Engine::_close_all() {
  if (!ex->is_connected()) {
    _log("error", "Not connected to TWS");
    return;
  }
  {
    MutexLock lock(_lock);
    // Pausing first leaves copying paused afterwards, even when close-all is cut short.
    _paused = true;
  }
  CancelReport cancels;
  CloseReport closing;
  try {
    ex->cancel_all(cancels);
    // Gives the executor a second to process broker messages between the cancels and the closing
    // orders.
    ex->sleep(1);
    ex->close_all_positions(closing);
  } catch (const ConnectionLost&) {
    _log("error", cut_short(cancels, closing));
    // Rethrown, so run's handler still reconnects or diagnoses.
    throw;
  }
  _log("warn", "Close all: cancelled " + std::to_string(cancels.cancelled) + " orders, sent " +
                   std::to_string(closing.sent) + " closing orders. Copying is paused.");
  if (cancels.pending > 0) {
    _log("warn", orders_text(cancels.pending) + (cancels.pending == 1 ? " was" : " were") +
                     " not confirmed as cancelled by TWS in time and may still be open");
  }
  if (cancels.outside > 0) {
    _log("warn", orders_text(cancels.outside) + " placed outside Corvane " +
                     (cancels.outside == 1 ? "is" : "are") + " still open in TWS");
  }
}

void Engine::_connect() {
  ex->connect();
  std::string account = ex->account();
  {
    MutexLock lock(_lock);
    s.account = account;
    s.connect_error.clear();
  }
  master->set_account(account);
  // Minus infinity makes the first tick after connecting refresh the account and send a heartbeat
  // at once.
  _t_acct = -std::numeric_limits<double>::infinity();
  _t_hb = -std::numeric_limits<double>::infinity();
  _log("info", "Connected to TWS, account " + account);
  // Runs on every new connection, to settle orders sent on the previous one.
  _check_unconfirmed();
}

void Engine::_tick() {
  // Intervals on the steady clock: a wall clock stepped back must not stop
  // the refreshes and the loss-limit check until it catches up.
  double now = clock_.monotonic();
  // The account refreshes every 5 s and the heartbeat is sent every 10 s, measured from when each
  // last ran.
  if (now - _t_acct >= 5.0) {
    _t_acct = now;
    _refresh_account();
  }
  if (now - _t_hb >= 10.0) {
    _t_hb = now;
    _heartbeat();
  }
  bool suspended;
  {
    MutexLock lock(_lock);
    suspended = _paused || _halted;
  }
  // While paused or halted, refreshes and heartbeats continue but the master is not polled.
  if (!suspended) _poll();
}

}  // namespace corvane
