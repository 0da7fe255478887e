// The master feed of the demo mode: a master inside the application that
// releases one event every few seconds from a fixed six-step script (a SPY
// bracket, an NVDA buy too small for a small account, an AAPL market buy,
// and a change of the bracket entry's limit price), starting the script over
// for as long as it runs.
//
// The controller builds one per start of the demo and hands it to the
// engine, which owns it; only the engine thread calls it afterwards, so its
// counter needs no lock (its store serialises itself).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "master/master_feed.h"
#include "store/store.h"

namespace corvane {

// Seconds between two demo events.
inline constexpr double STEP_SECONDS = 5.0;
// Seconds from creation to the first demo event.
inline constexpr double FIRST_AFTER = 4.0;
// The order fields every demo event carries unless its step sets them.
extern const Json BASE;

class DemoMaster : public MasterFeed {
 public:
  // `clock` gives all timing and must outlive the demo master. Throws
  // ValidationError unless `interval` is positive.
  explicit DemoMaster(Clock& clock = system_clock(), double interval_seconds = STEP_SECONDS,
                      double first_after_seconds = FIRST_AFTER);
  ~DemoMaster() override;
  DemoMaster(const DemoMaster&) = delete;
  DemoMaster& operator=(const DemoMaster&) = delete;

  // Stores every event that has fallen due, then answers with exactly three
  // keys: `events` (none when `limit` is 0), `head` and `master`. There is
  // no `control`, so the engine applies the manager's defaults.
  EventsResponse events(int64_t after, int64_t limit) override;
  // Accepts any heartbeat and discards it.
  void heartbeat(const HeartbeatPayload& payload) override;
  // Calls `wake` as each event falls due, from a thread of its own, so the
  // demo copies at once as a master with news does.
  void set_news_handler(std::function<void()> wake) override;

 private:
  struct Step {
    std::string type;
    std::string order_key;
    Json payload;
  };
  // Stores the events due by now, in script order.
  void _advance();
  // The event with index `i` (stored with seq i + 1).
  [[nodiscard]] static Step _step(int64_t i);

  Clock& clock_;
  Store store;
  double t0;
  double interval;
  double first_after;
  int64_t n = 0;  // events produced so far; the index of the next step
  StopFlag closing_;
  std::thread news_;
};

}  // namespace corvane
