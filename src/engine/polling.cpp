// Master polling: follows the master's event log from `last_seq`, takes in
// the manager's controls and figures, and hands each event to copying.
// `last_seq` is saved after every event, so whatever stops us, we go on
// exactly after the last event dealt with.
#include "common/errors.h"
#include "engine/engine.h"

namespace corvane {
namespace {

constexpr const char* KEY_IN_USE =
    "This key is already used by another account. Ask your manager for your own key.";

}  // namespace

void Engine::_poll() {
  std::optional<int64_t> after;
  {
    MutexLock lock(_lock);
    after = p.last_seq;
  }

  EventsResponse reply;
  try {
    reply = master->events(after.value_or(0), after ? POLL_LIMIT : 0);
  } catch (const std::exception& e) {
    const auto* status = dynamic_cast<const HttpStatusError*>(&e);
    std::string message = (status != nullptr && status->status() == 403) ? KEY_IN_USE : "";
    bool report;
    {
      MutexLock lock(_lock);
      report = s.master_ok != false || message != s.master_error;
      s.master_ok = false;
      s.master_error = message;
    }
    if (report) {
      _log("warn", message.empty() ? "Cannot reach master: " + std::string(e.what()) : message);
    }
    return;
  }

  bool was_ok;
  {
    MutexLock lock(_lock);
    was_ok = s.master_ok == true;
    s.master_ok = true;
    s.master_error.clear();
  }
  if (!was_ok) _log("info", "Master connected");

  int64_t head = reply.head();

  ManagerControl latest = ManagerControl::from_json(reply.control());
  MasterInfo info = MasterInfo::from_json(reply.master());
  {
    MutexLock lock(_lock);
    control = latest;
    s.manager_hold = latest.halt || latest.paused;
    s.master_netliq = info.netliq;
    s.master_currency = info.currency;
  }

  if (!after || head < *after) {
    if (after) _log("warn", "Master history was reset, resyncing to the latest trade");
    {
      MutexLock lock(_lock);
      p.last_seq = head;
    }
    _save();
    master->watch_after(head);
    return;
  }

  for (const OrderEvent& event : reply.events()) {
    const Json* seq_field = event.get("seq");
    if (seq_field == nullptr || !seq_field->is_number_integer()) {
      // No number, no place in the log to resume from: pass it over, and
      // say so once rather than at every poll that returns it again.
      std::optional<int64_t> at;
      {
        MutexLock lock(_lock);
        at = p.last_seq;
      }
      if (_seqless_reported != at) {
        _seqless_reported = at;
        _reject(event, event.type() == "order_cancel" ? "cancel" : "place",
                "the master sent it without a sequence number");
      }
      continue;
    }
    bool hold;
    {
      MutexLock lock(_lock);
      if (_paused || _halted || _stop.is_set()) break;
      hold = s.manager_hold;
    }
    std::string type = event.type();
    if (hold && type != "order_cancel") {
      if (type == "order_new") {
        {
          MutexLock lock(_lock);
          counts.received += 1;
        }
        _skip(event, "paused by your manager");
      }
    } else {
      _handle(event);
    }
    int64_t seq = event.seq();
    {
      MutexLock lock(_lock);
      p.last_seq = seq;
    }
    _save();
  }

  int64_t done;
  {
    MutexLock lock(_lock);
    done = p.last_seq.value_or(0);
    int64_t behind = head - done;
    s.behind = behind > 0 ? behind : 0;
  }
  master->watch_after(done);
}

void Engine::_handle(const OrderEvent& event) {
  std::string type = event.type();
  if (type == "order_new") {
    _on_new(event);
  } else if (type == "order_modify") {
    _on_modify(event);
  } else if (type == "order_cancel") {
    _on_cancel(event);
  }
}

}  // namespace corvane
