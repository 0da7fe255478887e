// The watcher's connection to TWS: connecting and choosing the account,
// subscribing, the waits between attempts, TWS's notices about its own link
// to IB, and the manager's account figures. Orders are in order_sync.cpp.
#include "server/watch/tws_watcher.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "broker/ib_util.h"
#include "broker/ports.h"
#include "common/errors.h"

namespace corvane::server {

namespace {

// The API client id that TWS lets bind and see orders entered by hand.
constexpr int64_t MANAGER_CLIENT_ID = 0;

// Seconds before the next attempt: 3, 6, 12, 24, then 30 each time.
double retry_wait(int failures) {
  // The index is the count of failures in a row, which run() resets to 0 after each successful
  // connect: 0 gives 3 s, 3 gives 24 s, and 4 or more give 30 s.
  static constexpr double WAITS[] = {3, 6, 12, 24};
  return failures < 4 ? WAITS[failures] : 30.0;
}

// ['DU1', 'DU2'], as the client's own messages list accounts.
std::string account_list(const std::vector<std::string>& accounts) {
  // {"DU1", "DU2"} becomes ['DU1', 'DU2']; an empty list gives "[]".
  std::string out = "[";
  for (size_t k = 0; k < accounts.size(); ++k) out += (k == 0 ? "'" : ", '") + accounts[k] + "'";
  return out + "]";
}

// The account cannot be chosen: waiting will not mend it.
class AccountChoiceError : public ValidationError {
 public:
  using ValidationError::ValidationError;
};

// Truncates toward zero, so 2.9 reads "2 seconds", 1.0 reads "1 second" and 0.5 reads "0 seconds".
std::string seconds_text(double s) {
  int whole = static_cast<int>(s);
  return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
}

}  // namespace

// An explicit port is the only one tried; otherwise the PORTS entries are taken in their own
// order, and `live` keeps only the entries whose mode is "live".
std::vector<int> watch_ports(const WatchOptions& opts) {
  if (opts.port != 0) return {opts.port};
  std::vector<int> out;
  for (const auto& entry : PORTS)
    if (!opts.live || entry.mode == "live")
      out.insert(out.end(), entry.ports.begin(), entry.ports.end());
  return out;
}

int run_watch_tws(const WatchOptions& opts, Store& store, Clock& clock, const StopFlag& stop,
                  std::ostream& err) {
  TwsWatcher watcher(opts, store, clock, stop, err);
  return watcher.run();
}

TwsWatcher::TwsWatcher(const WatchOptions& opts, Store& store, Clock& clock, const StopFlag& stop,
                       std::ostream& err)
    : opts_(opts), store_(store), clock_(clock), stop_(stop), err_(err), account_(opts.account) {}

void TwsWatcher::_say(const std::string& line) { err_ << line << std::endl; }

int TwsWatcher::run() {
  // The mark is written by _catch_up() only once the whole first snapshot is recorded, so a run
  // stopped before that counts as a first run again.
  first_run_ = store_.get_meta(WATCH_META).is_null();
  if (first_run_) {
    _say(
        "First run on this database: the orders already in TWS (open ones and today's "
        "finished ones) are recorded, not published. Orders entered from now on reach the "
        "clients.");
  }
  int failures = 0;
  while (!stop_.is_set()) {
    try {
      _connect();
      // Reset only after a connect succeeds, so a session lost after a good connect waits 3 s,
      // while refused connects climb the scale.
      failures = 0;
      _session();
      if (stop_.is_set()) break;
      std::string why =
          client_.close_reason().empty() ? "the connection closed" : client_.close_reason();
      _say("Lost the connection to Trader Workstation or IB Gateway (" + why + ").");
    } catch (const AccountChoiceError& e) {
      _say(e.what());
      client_.disconnect();
      return 1;
    } catch (const ConnectionLost& e) {
      _say(std::string("Lost the connection to Trader Workstation or IB Gateway (") + e.what() +
           ").");
    } catch (const std::exception& e) {
      // The connect's own words: which ports were tried, or what TWS said.
      _say(e.what());
    }
    client_.disconnect();
    double wait = retry_wait(failures++);
    _say("Trying again in " + seconds_text(wait) + ".");
    // A true result from the wait ends the loop without another attempt.
    if (clock_.wait(stop_, wait)) break;
  }
  client_.disconnect();
  _say("Stopped watching TWS.");
  return 0;
}

void TwsWatcher::_connect() {
  connect_any(client_, opts_.host, watch_ports(opts_), MANAGER_CLIENT_ID, opts_.connect_timeout);
  const auto& accounts = client_.managed_accounts();
  // On the first connect an unnamed account is taken from a one-account login; later reconnects
  // keep account_ and only check that the login still manages it.
  if (account_.empty()) {
    if (accounts.size() == 1) {
      account_ = accounts.front();
    } else if (accounts.empty()) {
      throw AccountChoiceError("TWS reports no account for this login; name one with --account.");
    } else {
      throw AccountChoiceError("This login manages several accounts " + account_list(accounts) +
                               ". Name the one whose orders are published with --account.");
    }
  } else if (std::find(accounts.begin(), accounts.end(), account_) == accounts.end()) {
    throw AccountChoiceError("Account " + account_ +
                             " not found. Available: " + account_list(accounts));
  }
  _say("Connected to Trader Workstation or IB Gateway at " + opts_.host +
       " as API client 0; watching account " + account_ + ".");
}

void TwsWatcher::_subscribe() {
  client_.req_account_updates(account_);
  client_.req_auto_open_orders(true);
  client_.req_open_orders();
  client_.req_all_open_orders();
  client_.req_completed_orders();
}

void TwsWatcher::_await_snapshot() {
  // reqOpenOrders and reqAllOpenOrders each end with openOrderEnd.
  auto done = [&] {
    // Two openOrderEnd counts because _subscribe() sends two open-order requests, plus one
    // completed-orders end and one account download end.
    return client_.open_order_ends() >= 2 && client_.completed_order_ends() >= 1 &&
           client_.account_download_ends() >= 1;
  };
  // Real time from steady_clock, not Clock, as snapshot_seconds is documented.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(opts_.snapshot_seconds));
  while (!done() && client_.is_connected() && !stop_.is_set() &&
         std::chrono::steady_clock::now() < deadline)
    client_.process(opts_.pass_seconds);
  // The warning is given only when time ran out, not when the link dropped or a stop was asked
  // for.
  if (!done() && client_.is_connected() && !stop_.is_set())
    _say("TWS did not report every open and finished order within " +
         seconds_text(opts_.snapshot_seconds) + "; going on with what it reported.");
}

void TwsWatcher::_session() {
  // -1 never equals an update count, so the loop's first comparison cannot skip a sync just
  // because the counter matches.
  seen_updates_ = -1;
  notices_seen_ = 0;
  // The subscription is itself a fresh snapshot of every order.
  last_refresh_ = clock_.monotonic();
  _subscribe();
  _await_snapshot();
  if (!client_.is_connected() || stop_.is_set()) return;
  // `true` skips the figures_seconds wait, but zero or unchanged figures are still not written.
  _write_figures(true);
  if (_figures().netliq == 0.0)
    _say("TWS reported no net liquidation value for " + account_ +
         " yet; clients skip orders published without it.");
  _catch_up();
  _say("Publishing every stock order of " + account_ + " from now on.");
  while (!stop_.is_set() && client_.is_connected()) {
    client_.process(opts_.pass_seconds);
    _notices();
    // Syncs again when TWS sent order updates since the last _sync(), or when a child is waiting
    // for its parent or a write failed.
    if (client_.order_updates() != seen_updates_ || retry_) _catch_up();
    _write_figures(false);
    // Uses Clock time, so orders of other API programs and finished orders are asked for again
    // every refresh_seconds.
    if (clock_.monotonic() - last_refresh_ >= opts_.refresh_seconds) {
      last_refresh_ = clock_.monotonic();
      client_.req_all_open_orders();
      client_.req_completed_orders();
    }
  }
}

void TwsWatcher::_catch_up() {
  // On a failed write the first-run mark is not written, and retry_ makes the session loop call
  // here again after the one-second pause.
  if (!_sync(first_run_)) {
    // A failed database write is tried again, without spinning.
    clock_.wait(stop_, 1.0);
    return;
  }
  if (!first_run_) return;
  // Only once every order of the first snapshot is recorded: a first run cut
  // short records them again on the next start instead of publishing them.
  Json mark = Json::object();
  // On a retry of a first run, orders already recorded have a stored state, so translate_order()
  // publishes nothing for them.
  mark["since"] = clock_.now();
  mark["account"] = account_;
  try {
    store_.set_meta(WATCH_META, mark);
  } catch (const std::exception& e) {
    _say(std::string("Could not mark the database as watched: ") + e.what() + " Trying again.");
    // The loop calls _catch_up() again; since first_run_ is still true, _sync() keeps recording
    // instead of publishing.
    retry_ = true;
    clock_.wait(stop_, 1.0);
    return;
  }
  first_run_ = false;
  // recorded_ counts states stored with record_only; 1 gives the singular sentence.
  _say("Recorded " + std::to_string(recorded_) +
       (recorded_ == 1 ? " order that was already in TWS; it is not published."
                       : " orders that were already in TWS; they are not published."));
}

void TwsWatcher::_notices() {
  int64_t total = client_.notices_received();
  // New notices since the last look, capped at what the list still holds. Example: seen 5, total
  // 8, list of 2 gives fresh 2, and the loop starts at index 0.
  int64_t fresh =
      std::min<int64_t>(total - notices_seen_, static_cast<int64_t>(client_.notices().size()));
  notices_seen_ = total;
  const auto& list = client_.notices();
  // A negative `fresh` is clamped to 0, so the loop then reads nothing.
  for (size_t k = list.size() - static_cast<size_t>(std::max<int64_t>(fresh, 0)); k < list.size();
       ++k) {
    switch (list[k].code) {
      case 1100:
      case 2110:
        _say("TWS lost its connection to Interactive Brokers (" + std::to_string(list[k].code) +
             "). Orders entered meanwhile are published once it is back.");
        break;
      case 1101:
        _say(
            "TWS is connected to Interactive Brokers again, but its data was lost (1101); "
            "asking for the orders and account values again.");
        // TWS dropped every subscription; the account values and the open
        // orders of every client are asked for again by the client itself.
        client_.req_auto_open_orders(true);
        // Same requests as _subscribe() except reqAllOpenOrders, which the periodic refresh sends
        // again anyway.
        client_.req_open_orders();
        client_.req_completed_orders();
        break;
      case 1102:
        _say("TWS is connected to Interactive Brokers again; nothing was lost (1102).");
        break;
      default:
        break;
    }
  }
}

MasterFigures TwsWatcher::_figures() const {
  NetLiq n = pick_netliq(client_.account_values(account_));
  return {n.value, n.currency};
}

void TwsWatcher::_write_figures(bool now) {
  MasterFigures f = _figures();
  // A zero value is never written, so "master" keeps its last known figures.
  if (f.netliq == 0.0) return;
  // Figures equal to the last ones written are skipped even when `now` is true.
  if (figures_at_ && f.netliq == figures_written_.netliq && f.currency == figures_written_.currency)
    return;
  // Without `now`, changed figures wait until figures_seconds have passed since the last write.
  if (!now && figures_at_ && clock_.monotonic() - *figures_at_ < opts_.figures_seconds) return;
  Json master = Json::object();
  master["netliq"] = f.netliq;
  master["currency"] = f.currency;
  master["ts"] = clock_.now();
  try {
    store_.set_meta("master", master);
  } catch (const std::exception& e) {
    _say(std::string("Could not store the account figures: ") + e.what());
    return;
  }
  // Updated only after a successful write, so after a failure the next pass tries again.
  figures_at_ = clock_.monotonic();
  figures_written_ = f;
}

}  // namespace corvane::server
