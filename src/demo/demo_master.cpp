#include "demo/demo_master.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"

namespace corvane {

const Json BASE = {
    {"sec_type", "STK"},        {"exchange", "SMART"},
    {"currency", "USD"},        {"tif", "DAY"},
    {"outside_rth", false},     {"oca_group", ""},
    {"parent_key", nullptr},    {"limit_price", 0.0},
    {"stop_price", 0.0},        {"master_netliq", 10000.0},
    {"master_currency", "USD"},
};

namespace {

constexpr int64_t STEPS_PER_LOOP = 6;
constexpr double MASTER_NETLIQ = 10000.0;

struct ScriptLine {
  const char* type;
  char key_letter;
  const char* symbol;
  const char* action;
  const char* order_type;
  int quantity;
  double limit_price;
  double stop_price;
  bool child_of_entry;  // names the entry as parent and joins the loop's group
};

// One loop of the script: a SPY bracket (entry, stop, target), an NVDA buy
// that comes to less than a share for an account a tenth of the master's
// size, an AAPL market buy, and a new limit price for the entry.
constexpr ScriptLine SCRIPT[STEPS_PER_LOOP] = {
    {"order_new", 'a', "SPY", "BUY", "LMT", 100, 512.4, 0.0, false},
    {"order_new", 's', "SPY", "SELL", "STP", 100, 0.0, 505.0, true},
    {"order_new", 't', "SPY", "SELL", "LMT", 100, 524.0, 0.0, true},
    {"order_new", 'b', "NVDA", "BUY", "MKT", 4, 0.0, 0.0, false},
    {"order_new", 'c', "AAPL", "BUY", "MKT", 50, 0.0, 0.0, false},
    {"order_modify", 'a', "SPY", "BUY", "LMT", 100, 512.9, 0.0, false},
};

}  // namespace

DemoMaster::DemoMaster(Clock& clock, double interval_seconds, double first_after_seconds)
    : clock_(clock), store(":memory:", clock) {
  // A zero or negative step would make every moment "due" without end.
  if (!(interval_seconds > 0.0)) throw ValidationError("The demo's step must be positive.");
  interval = interval_seconds;
  first_after = first_after_seconds;
  store.set_meta("master", {{"netliq", MASTER_NETLIQ}, {"currency", "USD"}, {"ts", clock_.now()}});
  t0 = clock_.now();
}

DemoMaster::~DemoMaster() {
  closing_.set();
  if (news_.joinable()) news_.join();
}

void DemoMaster::set_news_handler(std::function<void()> wake) {
  if (!wake || news_.joinable()) return;
  news_ = std::thread([this, wake = std::move(wake)] {
    for (int64_t next = 0; !closing_.is_set();) {
      double due = t0 + first_after + static_cast<double>(next) * interval;
      double left = due - clock_.now();
      if (left <= 0) {
        wake();
        ++next;
        continue;
      }
      // Real-time waits of at most a tenth of a second: the clock may be a
      // test's virtual one, which moves by itself.
      closing_.wait_for(std::min(left, 0.1));
    }
  });
}

DemoMaster::Step DemoMaster::_step(int64_t i) {
  const std::string loop = std::to_string(i / STEPS_PER_LOOP);
  const ScriptLine& line = SCRIPT[i % STEPS_PER_LOOP];
  const std::string entry_key = "d" + loop + "a";
  Step step{line.type, "d" + loop + line.key_letter, BASE};
  Json& p = step.payload;
  p["symbol"] = line.symbol;
  p["action"] = line.action;
  p["order_type"] = line.order_type;
  p["quantity"] = line.quantity;
  p["limit_price"] = line.limit_price;
  p["stop_price"] = line.stop_price;
  p["parent_key"] = line.child_of_entry ? Json(entry_key) : Json(nullptr);
  p["oca_group"] = line.child_of_entry ? "g" + loop : "";
  return step;
}

void DemoMaster::_advance() {
  // The mathematical floor: before the first event is due the quotient lies
  // in (-1, 0) and nothing is due yet; truncation would make it 1.
  double slots = std::floor((clock_.now() - t0 - first_after) / interval);
  int64_t due = whole_part(slots) + 1;
  while (n < due) {
    Step s = _step(n);
    store.add_event(s.type, s.order_key, s.payload);
    ++n;
  }
}

EventsResponse DemoMaster::events(int64_t after, int64_t limit) {
  _advance();
  Json reply = Json::object();
  reply["events"] = limit != 0 ? Json(store.events_after(after, limit)) : Json::array();
  reply["head"] = store.head();
  reply["master"] = store.get_meta("master", Json::object());
  return EventsResponse(std::move(reply));
}

void DemoMaster::heartbeat(const HeartbeatPayload& payload) { (void)payload; }

}  // namespace corvane
