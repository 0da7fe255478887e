// The account watch: net liquidation, positions, the daily baseline and the
// loss limit, and the heartbeats that carry queued issues to the master.
#include <algorithm>
#include <iterator>
#include <vector>

#include "common/json.h"
#include "common/version.h"
#include "engine/engine.h"
#include "engine/sizing.h"

namespace corvane {

double Engine::loss_limit() const {
  MutexLock lock(_lock);
  double client = cfg.max_drawdown_pct;
  double manager = control.max_loss_pct;
  return manager > 0 ? std::min(client, manager) : client;
}

void Engine::_set_baseline(double value) {
  {
    MutexLock lock(_lock);
    p.baseline.date = clock_.today();
    p.baseline.value = value;
  }
  _save();
}

void Engine::_refresh_account() {
  NetLiq nl = ex->netliq();
  // No account values yet: leave everything as it is.
  if (!(nl.value > 0)) return;

  Baseline baseline;
  {
    MutexLock lock(_lock);
    baseline = p.baseline;
  }
  if (baseline.date != clock_.today() || !(baseline.value > 0)) {
    _set_baseline(nl.value);
    baseline.value = nl.value;
    _log("info", "Daily baseline set to " + format_money(nl.value) + " " + nl.currency);
  }
  double drawdown = drawdown_pct(baseline.value, nl.value);

  Positions positions = ex->positions();
  {
    MutexLock lock(_lock);
    s.netliq = nl.value;
    s.currency = nl.currency;
    s.drawdown = drawdown;
    s.positions = std::move(positions);
  }

  double limit = loss_limit();
  bool halt_now;
  {
    MutexLock lock(_lock);
    halt_now = !_halted && drawdown >= limit;
    if (halt_now) _halted = true;
  }
  if (halt_now) {
    _log("error", "Max drawdown " + format_g(limit) + "% reached (" + format_fixed(drawdown, 1) +
                      "% down today). Copying stopped. Press Resume after reviewing the account.");
    _issue("limit", "Daily loss limit " + format_g(limit) + "% reached (" +
                        format_fixed(drawdown, 1) + "% down). Copying stopped.");
  }
}

void Engine::_heartbeat() {
  std::vector<Issue> taken;
  while (!_issues.empty() && taken.size() < HEARTBEAT_ISSUES) {
    taken.push_back(std::move(_issues.front()));
    _issues.pop_front();
  }
  try {
    HeartbeatPayload payload;
    payload.account = ex->account();
    {
      MutexLock lock(_lock);
      payload.netliq = s.netliq;
      payload.currency = s.currency;
      payload.status = _status_locked();
      payload.last_seq = p.last_seq;
    }
    payload.version = APP_VERSION;
    payload.issues = taken;
    master->heartbeat(payload);
  } catch (...) {
    // Put the issues back in their order so the next heartbeat carries them;
    // if that overflows the queue, the newest are the ones dropped.
    _issues.insert(_issues.begin(), std::make_move_iterator(taken.begin()),
                   std::make_move_iterator(taken.end()));
    while (_issues.size() > MAX_ISSUES) _issues.pop_back();
  }
}

}  // namespace corvane
